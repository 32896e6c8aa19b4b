#include "convert/pipelines.hpp"

#include "base/text.hpp"
#include "convert/process.hpp"
#include "lib/log.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// The GDAL tools' name for the web map's coordinate system.
const std::string kWebMercatorSrs = "EPSG:" + std::to_string(kWebMercatorEpsg);

std::vector<std::string> cog_options() {
  return {"-co", "COMPRESS=DEFLATE", "-co", "OVERVIEW_RESAMPLING=AVERAGE", "-co", "NUM_THREADS=ALL_CPUS"};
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

  switch (pipeline) {
    case Pipeline::kCog:
      if (ctx.req.reproject) {
        return {{gdal("gdalwarp"),
                 concat(concat({"-t_srs", kWebMercatorSrs, "-r", "bilinear", "-of", "COG"}, cog_options()),
                        {"-overwrite", input, output}),
                 ctx.env, "Reprojecting to Web Mercator + writing COG", 0, 1.0}};
      }
      return {{gdal("gdal_translate"), concat(concat({"-of", "COG"}, cog_options()), {input, output}), ctx.env,
               "Writing Cloud-Optimized GeoTIFF", 0, 1.0}};
    case Pipeline::kRasterToPmtiles:
      return {
          {gdal("gdalwarp"),
           {"-t_srs", kWebMercatorSrs, "-r", "bilinear", "-of", "GTiff", "-overwrite", input, raster},
           ctx.env,
           "Reprojecting to Web Mercator",
           0,
           0.45},
          {gdal("gdal_translate"),
           {"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", raster, tiles},
           ctx.env,
           "Rendering tile pyramid",
           0.45,
           0.25},
          {gdal("gdaladdo"), {tiles}, ctx.env, "Building overviews", 0.7, 0.1},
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

Status run_pipeline(Pipeline pipeline, const PipelineContext& ctx) {
  if (pipeline == Pipeline::kTpkToPmtiles) {
    ctx.job.progress(0, kTpkReadStage);
    auto stored = convert_tpk_to_mbtiles(ctx.req.input_path, ctx.names.scratch_tiles, ctx.job);
    if (!stored) return fail(std::move(stored).error());
    log_info("convert", "tpk: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  } else if (pipeline == Pipeline::kTpkxToPmtiles) {
    ctx.job.progress(0, kTpkxReadStage);
    auto stored = convert_tpkx_to_mbtiles(ctx.req.input_path, ctx.names.scratch_tiles, ctx.job);
    if (!stored) return fail(std::move(stored).error());
    log_info("convert", "tpkx: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  }
  for (const Stage& stage : pipeline_stages(pipeline, ctx)) {
    if (auto st = run_engine_stage(ctx.job, stage); !st) return st;
  }
  return ok();
}

}  // namespace quillet
