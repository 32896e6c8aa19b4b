// The band render and overviews of the raster to PMTiles chain: the top zoom rendered in column
// bands side by side, the levels below reduced from it, and the lowest levels warped and merged.
#include "convert/band_render.hpp"

#include <algorithm>
#include <system_error>

#include "base/text.hpp"
#include "convert/input_format.hpp"
#include "convert/pipeline_messages.hpp"
#include "convert/pipeline_tools.hpp"
#include "convert/process.hpp"
#include "convert/tile_levels.hpp"
#include "mbtiles/mbtiles_merge.hpp"

namespace quillet {
using namespace chain;
namespace {

// Tile columns per band: a few bands per worker, so one slow band does not hold up the rest.
constexpr std::size_t kBandsPerWorker = 3;

}  // namespace

// Overviews stop where the raster fits in a tile or two; the levels below that the user chose
// are each warped from the level above into the scratch raster's place and merged in, until
// the raster has shrunk below a pixel and a level comes out empty.
Status fill_low_levels(const PipelineContext& ctx, const RasterTiling& tiling) {
  if (!tiling.low_zoom || !tiling.top_zoom) return ok();
  auto levels = mbtiles_zoom_levels(ctx.names.scratch_tiles);
  if (!levels) return std::move(levels).failure();
  if (levels->empty()) return ok();
  const std::string tiles = tool_path_argument(ctx.names.scratch_tiles);
  const std::string part = tool_path_argument(ctx.names.scratch_raster);
  for (uint32_t z = levels->front(); z > *tiling.low_zoom; --z) {
    std::error_code ec;
    std::filesystem::remove(ctx.names.scratch_raster, ec);
    const std::string res = resolution_text(z - 1);
    const std::string resampling =
        ctx.req.advanced.resampling ? gdal_resampling(*ctx.req.advanced.resampling) : "average";
    const Stage stage{gdal_tool_path(ctx.app, "gdalwarp"),
                      concat(concat({"-if", "MBTiles", "-oo", "ZOOM_LEVEL=" + std::to_string(z), "-r", resampling,
                                     "-tr", res, res, "-tap", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP"},
                                    tile_options(ctx)),
                             {tiles, part}),
                      ctx.env,
                      "Building overviews",
                      0.8,
                      0};
    if (auto st = run_engine_stage(ctx.job, stage); !st) return st;
    auto added = mbtiles_zoom_levels(ctx.names.scratch_raster);
    if (!added) return std::move(added).failure();
    if (added->empty()) break;
    if (auto st = merge_mbtiles_tiles(ctx.names.scratch_raster, ctx.names.scratch_tiles); !st) return st;
  }
  return ok();
}

// Renders the top zoom in column bands, `ctx.threads` runs at once, then gathers the bands into
// the scratch tiles. One worker, a raster whose pixels are not the zoom's or one band: one run.
Status render_top_zoom(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole) {
  if (ctx.threads < 2 || !tiling.top_zoom) return run_engine_stage(ctx.job, whole);
  auto info = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"),
                            {"-json", "-if", "GTiff", tool_path_argument(ctx.names.scratch_raster)}, ctx.env, &ctx.job);
  if (ctx.job.cancelled()) return cancel_failure();
  // No report: the whole run says what is wrong with the raster.
  if (!info) return run_engine_stage(ctx.job, whole);
  const auto grid = warped_grid(Json::parse(*info, nullptr, false), *tiling.top_zoom);
  if (!grid) return run_engine_stage(ctx.job, whole);
  const auto bands = tile_column_bands(*grid, std::size_t{ctx.threads} * kBandsPerWorker);
  if (bands.size() < 2) return run_engine_stage(ctx.job, whole);

  const std::vector<Stage> stages = band_render_stages(ctx, tiling, *grid, bands);
  const auto remove_bands = [&] {
    std::error_code ec;
    for (std::size_t i = 0; i < bands.size(); ++i) std::filesystem::remove(band_tiles_path(ctx.names, i), ec);
  };
  if (Status st = run_engine_stages_together(ctx.job, stages, ctx.threads); !st) {
    remove_bands();
    if (st.code() == FailureCode::kCancelled) return st;
    // A band's file reads as the tiles the whole run would have written.
    return fail(without_band_names(std::move(st).error(), ctx, bands.size()));
  }
  // The first band keeps the tool's own metadata; the others add their tiles and widen its bounds.
  std::error_code ec;
  std::filesystem::rename(band_tiles_path(ctx.names, 0), ctx.names.scratch_tiles, ec);
  if (ec) {
    remove_bands();
    return fail("can't write " + curly_quoted(display_name(ctx.names.scratch_tiles)) + ": " + ec.message());
  }
  for (std::size_t i = 1; i < bands.size(); ++i) {
    const auto band = band_tiles_path(ctx.names, i);
    Status st = merge_mbtiles_tiles(band, ctx.names.scratch_tiles);
    if (st) st = widen_mbtiles_bounds(band, ctx.names.scratch_tiles);
    if (!st) {
      remove_bands();
      return st;
    }
    std::filesystem::remove(band, ec);
    if (ctx.job.cancelled()) {
      remove_bands();
      return cancel_failure();
    }
  }
  return ok();
}

// The levels below the top, each reduced from the one above tile by tile on `ctx.threads`
// threads: down to the lowest level chosen (or until a level comes out empty), else until a
// level fits in a tile. Without a readable top level, the whole stage and the low-level fill
// run instead.
Status build_overviews(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& whole) {
  const auto in_one_run = [&]() -> Status {
    if (Status st = run_engine_stage(ctx.job, whole); !st) return st;
    return fill_low_levels(ctx, tiling);
  };
  if (!tiling.top_zoom) return in_one_run();
  const uint32_t top = *tiling.top_zoom;
  auto info = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"),
                            {"-json", "-if", "MBTiles", "-oo", "ZOOM_LEVEL=" + std::to_string(top),
                             tool_path_argument(ctx.names.scratch_tiles)},
                            ctx.env);
  if (ctx.job.cancelled()) return cancel_failure();
  if (!info) return in_one_run();
  const auto top_grid = warped_grid(Json::parse(*info, nullptr, false), top);
  if (!top_grid) return in_one_run();

  constexpr uint32_t kTile = 256;
  std::vector<RasterGrid> grids;
  for (RasterGrid g = *top_grid; top - grids.size() > 0;) {
    const uint32_t z = top - static_cast<uint32_t>(grids.size());
    if (tiling.low_zoom ? z <= *tiling.low_zoom : g.width <= kTile && g.height <= kTile) break;
    g = level_below(g);
    grids.push_back(g);
  }
  double pixels = 0;
  for (const RasterGrid& g : grids) pixels += static_cast<double>(g.width) * g.height;
  LowerLevels levels{
      ctx.names.scratch_tiles,
      top,
      top - static_cast<uint32_t>(grids.size()),
      ctx.threads,
      whole.text,
      whole.start,
      {},
      static_cast<float>(ctx.req.advanced.webp_quality.value_or(static_cast<uint32_t>(kDefaultWebpQuality))),
      ctx.req.advanced.resampling == "nearest"};
  for (const RasterGrid& g : grids)
    levels.spans.push_back(whole.span * static_cast<double>(g.width) * g.height / pixels);
  ctx.job.progress(whole.start, whole.text);
  if (Status st = build_lower_levels(ctx.job, levels); !st) return st;
  ctx.job.progress(whole.start + whole.span, whole.text);
  return ok();
}

std::vector<ColumnBand> tile_column_bands(const RasterGrid& grid, std::size_t count) {
  constexpr uint64_t kTile = 256;
  if (grid.width == 0) return {};
  const uint64_t first_tile = grid.first_column / kTile;
  const uint64_t end_tile = (grid.first_column + grid.width + kTile - 1) / kTile;
  const uint64_t tiles = end_tile - first_tile;
  const uint64_t bands = std::clamp<uint64_t>(count, 1, tiles);
  std::vector<ColumnBand> out;
  out.reserve(bands);
  uint64_t start = 0;  // raster column where the band begins
  for (uint64_t b = 1; b <= bands; ++b) {
    // Tiles [first_tile + tiles * (b - 1) / bands, first_tile + tiles * b / bands).
    const uint64_t edge_tile = first_tile + tiles * b / bands;
    const uint64_t end = std::min<uint64_t>(edge_tile * kTile - grid.first_column, grid.width);
    out.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
    start = end;
  }
  return out;
}

RasterGrid level_below(const RasterGrid& grid) {
  const uint64_t column = grid.first_column / 2;
  const uint64_t row = grid.first_row / 2;
  return {static_cast<uint32_t>((grid.first_column + grid.width + 1) / 2 - column),
          static_cast<uint32_t>((grid.first_row + grid.height + 1) / 2 - row), column, row};
}

std::filesystem::path band_tiles_path(const ConversionNames& names, std::size_t n) {
  return names.scratch_tiles.parent_path() /
         path_from_utf8(names.scratch_prefix + std::string(kScratchMark) + "band" + std::to_string(n) + ".mbtiles");
}

}  // namespace quillet
