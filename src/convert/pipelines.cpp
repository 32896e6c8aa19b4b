// The stage runner: runs a chain's stages in order, the raster chain's render and overviews by
// their own steps, and ends at the first failure with its text.
#include "convert/pipelines.hpp"

#include <system_error>

#include "base/text.hpp"
#include "convert/band_render.hpp"
#include "convert/elevation_cog.hpp"
#include "convert/input_format.hpp"
#include "convert/large_tiles.hpp"
#include "convert/pipeline_messages.hpp"
#include "convert/pipeline_tools.hpp"
#include "convert/process.hpp"
#include "convert/terrain_pipeline.hpp"
#include "convert/tile_levels.hpp"
#include "lib/log.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
using namespace chain;

bool keeps_cog_as_it_is(const PipelineContext& ctx) {
  return ctx.req.kind == "cog" && !ctx.req.reproject && ctx.source_srs.empty() && !ctx.req.advanced.any();
}

Status copy_cog(const PipelineContext& ctx) {
  ctx.job.progress(0, kKeptCogStage);
  std::error_code ec;
  std::filesystem::copy_file(path_from_utf8(ctx.req.input_path), ctx.names.scratch_output,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return fail("can't copy " + curly_quoted(display_name(ctx.req.input_path)) + ": " + ec.message());
  if (ctx.job.cancelled()) return cancel_failure();
  return ok();
}

namespace {

// The chain; with `large_zoom` (the user's range for 512-pixel tiles) the 256-pixel pyramid it
// builds one level deeper is stitched into 512-pixel tiles before the packer runs.
Status run_chain(Pipeline pipeline, const PipelineContext& given, const ZoomChoice* large_zoom) {
  PipelineContext ctx = given;
  RasterTiling tiling;
  const bool raster = ctx.req.kind == "geotiff" || ctx.req.kind == "cog";
  if (pipeline == Pipeline::kRasterToPmtiles || (pipeline == Pipeline::kCog && ctx.req.reproject && raster)) {
    auto planned = plan_raster(ctx, pipeline == Pipeline::kRasterToPmtiles);
    if (!planned) return std::move(planned).failure();
    tiling = std::move(*planned);
  }
  if (pipeline == Pipeline::kCog && keeps_cog_as_it_is(ctx)) return copy_cog(ctx);
  if (pipeline == Pipeline::kCog) {
    // A report that cannot be had leaves the predictor on; the tool's own run then says what is wrong.
    auto report = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"),
                                {"-json", "-if", "GTiff", tool_path_argument(ctx.req.input_path)}, ctx.env, &ctx.job);
    if (!report && report.code() == FailureCode::kCancelled) return std::move(report).failure();
    ctx.cog_predictor = !(report && report_has_colour_table(*report));
    if (auto st = check_lossy_choice(ctx, report ? *report : std::string()); !st) return st;
  }
  if (pipeline == Pipeline::kTpkToPmtiles) {
    ctx.job.progress(0, kTpkReadStage);
    auto stored = convert_tpk_to_mbtiles(path_from_utf8(ctx.req.input_path), ctx.names.scratch_tiles, ctx.job);
    if (!stored) return std::move(stored).failure();
    log_info("convert", "tpk: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  } else if (pipeline == Pipeline::kTpkxToPmtiles) {
    ctx.job.progress(0, kTpkxReadStage);
    auto stored = convert_tpkx_to_mbtiles(path_from_utf8(ctx.req.input_path), ctx.names.scratch_tiles, ctx.job);
    if (!stored) return std::move(stored).failure();
    log_info("convert", "tpkx: read " + std::to_string(*stored) + " tiles from " + ctx.req.input_path);
  }
  std::vector<Stage> stages = pipeline_stages(pipeline, ctx, tiling);
  // The packer keeps the levels the user chose, counted in 512-pixel tiles.
  if (large_zoom != nullptr && !stages.empty()) {
    stages.back().arguments = packer_arguments(*large_zoom, tool_path_argument(ctx.names.scratch_tiles),
                                               tool_path_argument(ctx.names.scratch_output));
  }
  for (std::size_t i = 0; i < stages.size(); ++i) {
    Status st = ok();
    const bool raster_chain = pipeline == Pipeline::kRasterToPmtiles;
    if (raster_chain && i == 0 && stages.size() > 1) {
      // The warp and the render of the top zoom, band by band from the input.
      st = warp_and_render_top_zoom(ctx, tiling, stages[0], stages[1]);
      ++i;
    } else if (raster_chain && stages[i].text == "Building overviews") {
      st = build_overviews(ctx, tiling, stages[i]);
    } else {
      // Without an overview stage (the top is the lowest level chosen) this adds nothing.
      if (raster_chain && i + 1 == stages.size()) st = fill_low_levels(ctx, tiling);
      if (st && raster_chain && large_zoom != nullptr && i + 1 == stages.size()) {
        const float quality =
            static_cast<float>(ctx.req.advanced.webp_quality.value_or(static_cast<uint32_t>(kDefaultWebpQuality)));
        st = stitch_large_tiles(ctx.job, {ctx.names.scratch_tiles, quality, kLargeTilesStage, stages[i].start, 0});
      }
      if (st) st = run_engine_stage(ctx.job, stages[i]);
    }
    if (st) continue;
    if (st.code() == FailureCode::kCancelled) return std::move(st).failure();
    return fail(without_scratch_names(std::move(st).error(), ctx.names, ctx.req.input_path));
  }
  return ok();
}

}  // namespace

Status run_pipeline(Pipeline pipeline, const PipelineContext& given) {
  if (pipeline == Pipeline::kRasterToPmtiles) {
    if (const auto terrain = requested_terrain(given.req)) return run_terrain_pipeline(given, *terrain);
  }
  if (pipeline == Pipeline::kCog && is_elevation_package_request(given.req)) return run_elevation_cog(given);
  const bool large = given.req.advanced.tile_size.value_or(kDefaultTileSize) == kLargeTileSize;
  if (!large || pipeline == Pipeline::kCog) return run_chain(pipeline, given, nullptr);
  if (pipeline != Pipeline::kRasterToPmtiles) {
    return fail("512-pixel tiles are made from rasters; a tile package keeps the tiles it holds.");
  }
  // A 512-pixel tile at zoom z shows what four 256-pixel tiles at z + 1 do: the pyramid is built
  // a level deeper, then stitched.
  ConvertRequest deeper = given.req;
  if (deeper.zoom.min) ++*deeper.zoom.min;
  if (deeper.zoom.max) ++*deeper.zoom.max;
  deeper.advanced.tile_size.reset();
  PipelineContext inner{given.app,     given.job,           deeper,          given.names, given.env,
                        given.threads, given.cog_predictor, given.source_srs};
  return run_chain(pipeline, inner, &given.req.zoom);
}

}  // namespace quillet
