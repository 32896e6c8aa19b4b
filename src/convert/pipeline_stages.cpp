// The stage table: each chain's tool runs as data, and the render stage cut into column bands.
#include "base/text.hpp"
#include "convert/input_format.hpp"
#include "convert/pipeline_tools.hpp"
#include "convert/pipelines.hpp"
#include "convert/process.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
using namespace chain;
namespace {

// The GDAL tools' name for the web map's coordinate system.
const std::string kWebMercatorSrs = "EPSG:" + std::to_string(kWebMercatorEpsg);

// Share of the reprojected COG taken by the warp; the COG writing covers the rest.
constexpr double kCogWarpShare = 0.6;

// Share of the chain taken by each stage of the raster to PMTiles chain.
constexpr double kRenderStart = 0.45;
constexpr double kRenderSpan = 0.25;

constexpr const char* kBandCacheMegabytes = "64";

}  // namespace

std::vector<Stage> band_render_stages(const PipelineContext& ctx, const RasterTiling& tiling, const RasterGrid& grid,
                                      const std::vector<ColumnBand>& bands) {
  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", "1");
  // Each band reads only its own columns: a small block cache each keeps the many runs' sum low.
  env.emplace_back("GDAL_CACHEMAX", kBandCacheMegabytes);
  std::vector<Stage> stages;
  stages.reserve(bands.size());
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const ColumnBand& band = bands[i];
    std::vector<std::string> args =
        concat(render_arguments(ctx, tiling),
               {"-if", "GTiff", "-srcwin", std::to_string(band.first), "0", std::to_string(band.width),
                std::to_string(grid.height), tool_path_argument(ctx.names.scratch_raster),
                tool_path_argument(band_tiles_path(ctx.names, i))});
    stages.push_back({gdal_tool_path(ctx.app, "gdal_translate"), std::move(args), env, "Rendering tile pyramid",
                      kRenderStart, kRenderSpan * band.width / grid.width});
  }
  return stages;
}

std::vector<Stage> pipeline_stages(Pipeline pipeline, const PipelineContext& ctx, const RasterTiling& tiling) {
  // Every chain writes the scratch output; the planner puts it in place once all went well.
  const std::string input = tool_path_argument(path_from_utf8(ctx.req.input_path));
  const std::string output = tool_path_argument(ctx.names.scratch_output);
  const std::string raster = tool_path_argument(ctx.names.scratch_raster);
  const std::string tiles = tool_path_argument(ctx.names.scratch_tiles);
  auto gdal = [&](std::string_view tool) { return gdal_tool_path(ctx.app, tool); };
  // The packer says on standard error when a file will be slow to read; the user sees it.
  const auto packer_stage = [&](const std::string& from, std::string text, double start, double span) {
    return Stage{pmtiles_tool_path(ctx.app),
                 packer_arguments(ctx.req.zoom, from, output),
                 {},
                 std::move(text),
                 start,
                 span,
                 true};
  };
  // The tools' block decoders (a warp's DEFLATE source: 1.2-1.4x faster) use this many threads.
  // The COG writer goes without: its NUM_THREADS option compresses in parallel already, and
  // with both it ran 1.7x slower from a DEFLATE source, the same bytes.
  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", std::to_string(ctx.threads));
  const EnvironmentList& cog_env = ctx.env;
  // A borrowed system goes in as the source of a warp and as the assigned one of a translate.
  std::vector<std::string> source_srs;
  std::vector<std::string> assign_srs;
  if (!ctx.source_srs.empty()) {
    source_srs = {"-s_srs", ctx.source_srs};
    assign_srs = {"-a_srs", ctx.source_srs};
  }

  switch (pipeline) {
    case Pipeline::kCog:
      if (ctx.req.reproject) {
        // Two steps: the COG driver warps on one thread whatever it is told, a GeoTIFF does not.
        return {
            {gdal("gdalwarp"),
             concat(concat(concat(concat(source_srs, {"-t_srs", kWebMercatorSrs, "-r", warp_resampling(ctx, false)}),
                                  clip_arguments(tiling, false)),
                           warp_threads(ctx)),
                    concat(kOpenAsGeoTiff, {"-of", "GTiff", "-overwrite", input, raster})),
             env, "Reprojecting to Web Mercator + writing COG", 0, kCogWarpShare},
            {gdal("gdal_translate"),
             concat(concat(concat(kOpenAsGeoTiff, {"-of", "COG"}), cog_options(ctx)), {raster, output}), cog_env,
             "Reprojecting to Web Mercator + writing COG", kCogWarpShare, 1.0 - kCogWarpShare}};
      }
      return {{gdal("gdal_translate"),
               concat(concat(concat(concat(kOpenAsGeoTiff, assign_srs), {"-of", "COG"}), cog_options(ctx)),
                      {input, output}),
               cog_env, "Writing Cloud-Optimized GeoTIFF", 0, 1.0}};
    case Pipeline::kRasterToPmtiles: {
      std::vector<std::string> warp =
          concat(source_srs, {"-t_srs", kWebMercatorSrs, "-r", warp_resampling(ctx, tiling.palette)});
      if (tiling.top_zoom) {
        // The tiler takes its zoom from the resolution; aligned pixels need no second resampling.
        const std::string res = resolution_text(*tiling.top_zoom);
        warp.insert(warp.end(), {"-tr", res, res, "-tap"});
      }
      warp = concat(warp, clip_arguments(tiling, tiling.top_zoom.has_value()));
      // Tiled, so a band of columns reads its own blocks and not every row of the raster.
      warp = concat(concat(concat(warp, warp_threads(ctx)), kOpenAsGeoTiff),
                    {"-of", "GTiff", "-co", "TILED=YES", "-overwrite", input, raster});
      std::vector<Stage> stages = {
          {gdal("gdalwarp"), warp, env, "Reprojecting to Web Mercator", 0, kRenderStart},
          {gdal("gdal_translate"), concat(concat(render_arguments(ctx, tiling), kOpenAsGeoTiff), {raster, tiles}), env,
           "Rendering tile pyramid", kRenderStart, kRenderSpan},
      };
      std::vector<std::string> overview_resampling;
      if (ctx.req.advanced.resampling) overview_resampling = {"-r", gdal_resampling(*ctx.req.advanced.resampling)};
      if (tiling.top_zoom && tiling.low_zoom) {
        // One overview per level from just below the top down to the chosen lowest, and no further.
        std::vector<std::string> levels = concat(overview_resampling, {tiles});
        for (uint32_t z = *tiling.top_zoom; z > *tiling.low_zoom; --z) {
          levels.push_back(std::to_string(uint64_t{1} << (*tiling.top_zoom - z + 1)));
        }
        if (levels.size() > overview_resampling.size() + 1) {
          stages.push_back({gdal("gdaladdo"), levels, env, "Building overviews", 0.7, 0.1});
        }
      } else {
        stages.push_back({gdal("gdaladdo"), concat(overview_resampling, {tiles}), env, "Building overviews", 0.7, 0.1});
      }
      stages.push_back(packer_stage(tiles, "Packing PMTiles", 0.8, 0.2));
      return stages;
    }
    case Pipeline::kTpkToPmtiles:
    case Pipeline::kTpkxToPmtiles:
      return {packer_stage(tiles, "Packing PMTiles", kTpkReadShare, 1.0 - kTpkReadShare)};
    case Pipeline::kMbtilesToPmtiles:
      return {packer_stage(input, "Repacking to PMTiles", 0, 1.0)};
    case Pipeline::kNone:
      break;
  }
  return {};
}

}  // namespace quillet
