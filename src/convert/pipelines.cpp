// The stage runner: runs a chain's stages in order, the raster chain's render and overviews by
// their own steps, and ends at the first failure with its text.
#include "convert/pipelines.hpp"

#include <system_error>

#include "base/text.hpp"
#include "convert/band_render.hpp"
#include "convert/classify.hpp"
#include "convert/elevation_cog.hpp"
#include "convert/input_format.hpp"
#include "convert/inspect.hpp"
#include "convert/large_tiles.hpp"
#include "convert/package_chain.hpp"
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
  if (pipeline == Pipeline::kTpkToPmtiles) return run_package_chain(given, kTpkPackage);
  if (pipeline == Pipeline::kTpkxToPmtiles) return run_package_chain(given, kTpkxPackage);
  PipelineContext ctx = given;
  RasterTiling tiling;
  const bool raster = is_raster_kind(ctx.req.kind);
  // A chain run without a plan reads the input's report itself, once; one that cannot be had
  // leaves the predictor on and the tools to say what is wrong with the input.
  std::optional<Json> own_report;
  if (raster && ctx.input_report == nullptr) {
    auto report = read_raster_report(ctx.app, path_from_utf8(ctx.req.input_path), &ctx.job);
    if (!report && report.code() == FailureCode::kCancelled) return std::move(report).failure();
    if (report) {
      own_report = std::move(*report);
      ctx.input_report = &*own_report;
      ctx.cog_predictor = !has_colour_table(*own_report);
    }
  }
  if (pipeline == Pipeline::kRasterToPmtiles || (pipeline == Pipeline::kCog && ctx.req.reproject && raster)) {
    auto planned = plan_raster(ctx, pipeline == Pipeline::kRasterToPmtiles);
    if (!planned) return std::move(planned).failure();
    tiling = std::move(*planned);
  }
  if (pipeline == Pipeline::kCog) {
    if (auto st = check_lossy_choice(ctx, ctx.input_report); !st) return st;
  }
  std::vector<Stage> stages = pipeline_stages(pipeline, ctx, tiling);
  // The packer keeps the levels the user chose, counted in 512-pixel tiles.
  if (large_zoom != nullptr && !stages.empty() && stages.back().id == StageId::kPack) {
    stages.back().arguments = packer_arguments(*large_zoom, tool_path_argument(ctx.names.scratch_tiles),
                                               tool_path_argument(ctx.names.scratch_output));
  }
  const bool raster_chain = pipeline == Pipeline::kRasterToPmtiles;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const Stage& stage = stages[i];
    Status st = ok();
    if (raster_chain && stage.id == StageId::kWarp && i + 1 < stages.size() && stages[i + 1].id == StageId::kRender) {
      // The warp and the render of the top zoom, band by band from the input.
      st = warp_and_render_top_zoom(ctx, tiling, stage, stages[i + 1]);
      ++i;
    } else if (raster_chain && stage.id == StageId::kOverviews) {
      st = build_overviews(ctx, tiling, stage);
    } else {
      // Without an overview stage (the top is the lowest level chosen) this adds nothing.
      if (raster_chain && stage.id == StageId::kPack) st = fill_low_levels(ctx, tiling);
      if (st && raster_chain && large_zoom != nullptr && stage.id == StageId::kPack) {
        const float quality =
            static_cast<float>(ctx.req.advanced.webp_quality.value_or(static_cast<uint32_t>(kDefaultWebpQuality)));
        st = stitch_large_tiles(ctx.job, {ctx.names.scratch_tiles, quality, kLargeTilesStage, stage.start, 0});
      }
      if (st) st = run_engine_stage(ctx.job, stage);
    }
    if (st) continue;
    if (st.code() == FailureCode::kCancelled) return std::move(st).failure();
    return fail(without_scratch_names(std::move(st).error(), ctx.names, ctx.req.input_path));
  }
  return ok();
}

}  // namespace

Result<Chain> chain_for(Pipeline pipeline, const PipelineContext& ctx) {
  const bool large = ctx.req.advanced.tile_size.value_or(kDefaultTileSize) == kLargeTileSize;
  switch (pipeline) {
    case Pipeline::kCog:
      if (is_elevation_package_request(ctx.req)) return Chain::kElevationCog;
      return keeps_cog_as_it_is(ctx) ? Chain::kKeptCog : Chain::kCog;
    case Pipeline::kRasterToPmtiles:
      if (requested_terrain(ctx.req)) return Chain::kTerrainTiles;
      return large ? Chain::kLargeRasterTiles : Chain::kRasterTiles;
    case Pipeline::kTpkToPmtiles:
    case Pipeline::kTpkxToPmtiles:
    case Pipeline::kMbtilesToPmtiles:
      if (large) return fail("512-pixel tiles are made from rasters; a tile package keeps the tiles it holds.");
      return Chain::kTileSet;
    case Pipeline::kNone:
      break;
  }
  return fail("no chain for this conversion");
}

Status run_chain_of(Pipeline pipeline, Chain chain, const PipelineContext& given) {
  switch (chain) {
    case Chain::kTerrainTiles:
      return run_terrain_pipeline(given, *requested_terrain(given.req));
    case Chain::kElevationCog:
      return run_elevation_cog(given);
    case Chain::kKeptCog:
      return copy_cog(given);
    case Chain::kCog:
    case Chain::kRasterTiles:
    case Chain::kTileSet:
      return run_chain(pipeline, given, nullptr);
    case Chain::kLargeRasterTiles:
      break;
  }
  // A 512-pixel tile at zoom z shows what four 256-pixel tiles at z + 1 do: the pyramid is built
  // a level deeper, then stitched.
  ConvertRequest deeper = given.req;
  if (deeper.zoom.min) ++*deeper.zoom.min;
  if (deeper.zoom.max) ++*deeper.zoom.max;
  deeper.advanced.tile_size.reset();
  PipelineContext inner{given.app,     given.job,           deeper,           given.names,       given.env,
                        given.threads, given.cog_predictor, given.source_srs, given.input_report};
  return run_chain(pipeline, inner, &given.req.zoom);
}

Status run_pipeline(Pipeline pipeline, const PipelineContext& given) {
  auto chain = chain_for(pipeline, given);
  if (!chain) return std::move(chain).failure();
  return run_chain_of(pipeline, *chain, given);
}

}  // namespace quillet
