#include "convert/pipelines.hpp"

#include "base/text.hpp"
#include "convert/process.hpp"
#include "lib/log.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// The GDAL tools' name for the web map's coordinate system.
const std::string kWebMercatorSrs = "EPSG:" + std::to_string(kWebMercatorEpsg);

// Share of the reprojected COG taken by the warp; the COG writing covers the rest.
constexpr double kCogWarpShare = 0.6;

// The COG creation options; PREDICTOR is lossless and measured 5-40 % smaller on imagery
// and data rasters.
std::vector<std::string> cog_options(const PipelineContext& ctx) {
  std::vector<std::string> options = {"-co", "COMPRESS=DEFLATE",
                                      "-co", "OVERVIEW_RESAMPLING=AVERAGE",
                                      "-co", "NUM_THREADS=" + std::to_string(ctx.threads)};
  if (ctx.cog_predictor) options.insert(options.end(), {"-co", "PREDICTOR=YES"});
  return options;
}

// Multi-threaded warping: the output is the same as with one thread.
std::vector<std::string> warp_threads(const PipelineContext& ctx) {
  return {"-multi", "-wo", "NUM_THREADS=" + std::to_string(ctx.threads)};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

std::vector<Stage> pipeline_stages(Pipeline pipeline, const PipelineContext& ctx) {
  // Every chain writes the scratch output; the planner puts it in place once all went well.
  const std::string input = tool_path_argument(ctx.req.input_path);
  const std::string output = tool_path_argument(ctx.names.scratch_output);
  const std::string raster = tool_path_argument(ctx.names.scratch_raster);
  const std::string tiles = tool_path_argument(ctx.names.scratch_tiles);
  auto gdal = [&](std::string_view tool) { return gdal_tool_path(ctx.app, tool); };
  const auto packer = pmtiles_tool_path(ctx.app);
  const EnvironmentList none;
  // The tools' block encoders and decoders (COG, GTiff, WebP tiles) use this many threads.
  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", std::to_string(ctx.threads));

  switch (pipeline) {
    case Pipeline::kCog:
      if (ctx.req.reproject) {
        // Two steps: the COG driver warps on one thread whatever it is told, a GeoTIFF does not.
        return {{gdal("gdalwarp"),
                 concat(concat({"-t_srs", kWebMercatorSrs, "-r", "bilinear"}, warp_threads(ctx)),
                        {"-of", "GTiff", "-overwrite", input, raster}),
                 env, "Reprojecting to Web Mercator + writing COG", 0, kCogWarpShare},
                {gdal("gdal_translate"), concat(concat({"-of", "COG"}, cog_options(ctx)), {raster, output}), env,
                 "Reprojecting to Web Mercator + writing COG", kCogWarpShare, 1.0 - kCogWarpShare}};
      }
      return {{gdal("gdal_translate"), concat(concat({"-of", "COG"}, cog_options(ctx)), {input, output}), env,
               "Writing Cloud-Optimized GeoTIFF", 0, 1.0}};
    case Pipeline::kRasterToPmtiles:
      return {
          {gdal("gdalwarp"),
           concat(concat({"-t_srs", kWebMercatorSrs, "-r", "bilinear"}, warp_threads(ctx)),
                  {"-of", "GTiff", "-overwrite", input, raster}),
           env, "Reprojecting to Web Mercator", 0, 0.45},
          {gdal("gdal_translate"),
           {"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", raster, tiles},
           env,
           "Rendering tile pyramid",
           0.45,
           0.25},
          {gdal("gdaladdo"), {tiles}, env, "Building overviews", 0.7, 0.1},
          {packer, {"convert", tiles, output}, none, "Packing PMTiles", 0.8, 0.2},
      };
    case Pipeline::kTpkToPmtiles:
    case Pipeline::kTpkxToPmtiles:
      return {{packer, {"convert", tiles, output}, none, "Packing PMTiles", kTpkReadShare, 1.0 - kTpkReadShare}};
    case Pipeline::kMbtilesToPmtiles:
      return {{packer, {"convert", input, output}, none, "Repacking to PMTiles", 0, 1.0}};
    case Pipeline::kNone:
      break;
  }
  return {};
}

bool report_has_colour_table(std::string_view gdalinfo_json) {
  const Json report = Json::parse(gdalinfo_json, nullptr, false);
  if (!report.is_object() || !report.contains("bands") || !report["bands"].is_array()) return false;
  for (const Json& band : report["bands"]) {
    if (band.is_object() && band.contains("colorTable")) return true;
  }
  return false;
}

Status run_pipeline(Pipeline pipeline, const PipelineContext& given) {
  PipelineContext ctx = given;
  if (pipeline == Pipeline::kCog) {
    // A report that cannot be had leaves the predictor on; the tool's own run then says what is wrong.
    auto report =
        run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"), {"-json", tool_path_argument(ctx.req.input_path)}, ctx.env);
    ctx.cog_predictor = !(report && report_has_colour_table(*report));
  }
  if (pipeline == Pipeline::kTpkToPmtiles) {
    ctx.job.progress(0, kTpkReadStage);
    auto stored = convert_tpk_to_mbtiles(ctx.req.input_path, ctx.names.scratch_tiles, ctx.job);
    if (!stored) return std::move(stored).failure();
    log_info("convert", "tpk: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  } else if (pipeline == Pipeline::kTpkxToPmtiles) {
    ctx.job.progress(0, kTpkxReadStage);
    auto stored = convert_tpkx_to_mbtiles(ctx.req.input_path, ctx.names.scratch_tiles, ctx.job);
    if (!stored) return std::move(stored).failure();
    log_info("convert", "tpkx: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  }
  for (const Stage& stage : pipeline_stages(pipeline, ctx)) {
    if (auto st = run_engine_stage(ctx.job, stage); !st) return st;
  }
  return ok();
}

}  // namespace quillet
