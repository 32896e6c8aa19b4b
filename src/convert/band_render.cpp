// The band render and overviews of the raster to PMTiles chain: the top zoom rendered in column
// bands side by side, the levels below reduced from it, and the lowest levels warped and merged.
#include "convert/band_render.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>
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

// A band warped from the input holds at most about this many pixels (64 MiB of RGBA), so the
// bands a render holds at once stay small beside the output.
constexpr uint64_t kBandPixels = uint64_t{4096} * 4096;
// The planning warp is a description only; the render is the rest of both stages' share.
constexpr double kPlanShare = 0.02;
// Of a band warped to a raster and then rendered, the warp's share.
constexpr double kBandWarpShare = 0.45;
constexpr const char* kBandCacheMegabytes = "64";
constexpr uint32_t kTile = 256;

const std::string kWebMercatorSrs = "EPSG:" + std::to_string(kWebMercatorEpsg);

std::filesystem::path scratch_path(const ConversionNames& names, const std::string& rest) {
  return names.scratch_tiles.parent_path() / path_from_utf8(names.scratch_prefix + std::string(kScratchMark) + rest);
}

std::filesystem::path band_raster_path(const ConversionNames& names, std::size_t n) {
  return scratch_path(names, "band" + std::to_string(n) + ".tif");
}

// The warp's common part: the input's system, the web map's, the resampling. The exact
// transform puts every pixel where the whole raster's warp would, whichever band it falls in,
// so the tiles do not depend on how the level was cut.
std::vector<std::string> warp_basis(const PipelineContext& ctx, const RasterTiling& tiling) {
  std::vector<std::string> args;
  if (!ctx.source_srs.empty()) args = {"-s_srs", ctx.source_srs};
  const std::string resampling = warp_resampling(ctx, tiling.palette);
  args = concat(args, {"-t_srs", kWebMercatorSrs, "-r", resampling, "-et", "0"});
  // At the raster's own zoom its pixels shrink by at most √2, and GDAL's bilinear kernel widened
  // for that came out no closer to the full-resolution average (40.55 against 40.56 dB on an RGB
  // mosaic) for three times the warp's processor time; the plain kernel is kept there.
  if (resampling == "bilinear" && tiling.native_zoom && tiling.top_zoom && *tiling.top_zoom >= *tiling.native_zoom) {
    args = concat(args, {"-wo", "XSCALE=1", "-wo", "YSCALE=1"});
  }
  return args;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't read " + curly_quoted(display_name(path)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The grid the whole level would have, from a warp that only describes it.
std::optional<RasterGrid> planned_grid(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& warp,
                                       const std::filesystem::path& vrt, Status& status) {
  std::vector<std::string> args = warp_basis(ctx, tiling);
  const std::string res = resolution_text(*tiling.top_zoom);
  args = concat(concat(args, {"-tr", res, res, "-tap"}), clip_arguments(tiling, true));
  args = concat(
      concat(args, kOpenAsGeoTiff),
      {"-of", "VRT", "-overwrite", tool_path_argument(path_from_utf8(ctx.req.input_path)), tool_path_argument(vrt)});
  Stage plan = warp;
  plan.arguments = std::move(args);
  plan.span = 0;
  status = run_engine_stage(ctx.job, plan);
  auto text = status ? read_text(vrt) : Result<std::string>(fail(""));
  std::error_code ec;
  std::filesystem::remove(vrt, ec);
  if (!status || !text) return std::nullopt;
  ctx.job.progress(warp.start + kPlanShare, warp.text);
  return warped_grid(vrt_grid_report(*text), *tiling.top_zoom);
}

// West, south, east, north of rows [first, first + height) of the grid.
// West, south, east, north of rows [first, first + height) of the grid; `whole_tiles` widens them
// to the edges of the tiles they touch.
std::array<double, 4> band_extent(const RasterGrid& grid, uint32_t zoom, const ColumnBand& rows, bool whole_tiles) {
  const double res = web_mercator_resolution(zoom);
  const double half_world = web_mercator_resolution(0) * 128;
  uint64_t x0 = grid.first_column;
  uint64_t x1 = grid.first_column + grid.width;
  uint64_t y0 = grid.first_row + rows.first;
  uint64_t y1 = y0 + rows.width;
  if (whole_tiles) {
    x0 = x0 / kTile * kTile;
    y0 = y0 / kTile * kTile;
    x1 = (x1 + kTile - 1) / kTile * kTile;
    y1 = (y1 + kTile - 1) / kTile * kTile;
  }
  return {static_cast<double>(x0) * res - half_world, half_world - static_cast<double>(y1) * res,
          static_cast<double>(x1) * res - half_world, half_world - static_cast<double>(y0) * res};
}

// West, south, east, north in degrees of the level's pixels.
std::array<double, 4> level_bounds(const RasterGrid& grid, uint32_t zoom) {
  constexpr double kPi = 3.141592653589793;
  const double side = static_cast<double>(uint64_t{kTile} << zoom);
  const auto longitude = [&](uint64_t column) { return static_cast<double>(column) / side * 360.0 - 180.0; };
  const auto latitude = [&](uint64_t row) {
    return std::atan(std::sinh(kPi * (1.0 - 2.0 * static_cast<double>(row) / side))) * 180.0 / kPi;
  };
  // A level may reach past the world's square; its tiles do not.
  const uint64_t edge = uint64_t{kTile} << zoom;
  const auto within = [edge](uint64_t v) { return std::min(v, edge); };
  return {longitude(within(grid.first_column)), latitude(within(grid.first_row + grid.height)),
          longitude(within(grid.first_column + grid.width)), latitude(within(grid.first_row))};
}

// Copies the band files into the scratch tiles: the first keeps the tool's own metadata, the
// others add their tiles and widen its bounds.
Status gather_bands(const PipelineContext& ctx, std::size_t bands) {
  std::error_code ec;
  std::filesystem::rename(band_tiles_path(ctx.names, 0), ctx.names.scratch_tiles, ec);
  if (ec) return fail("can't write " + curly_quoted(display_name(ctx.names.scratch_tiles)) + ": " + ec.message());
  for (std::size_t i = 1; i < bands; ++i) {
    const auto band = band_tiles_path(ctx.names, i);
    Status st = merge_mbtiles_tiles(band, ctx.names.scratch_tiles);
    if (st) st = widen_mbtiles_bounds(band, ctx.names.scratch_tiles);
    if (!st) return st;
    std::filesystem::remove(band, ec);
    if (ctx.job.cancelled()) return cancel_failure();
  }
  return ok();
}

bool warps_straight_into_tiles(const RasterTiling& tiling) { return tiling.stretch.empty() && !tiling.palette; }

}  // namespace

std::vector<ColumnBand> top_zoom_row_bands(const RasterGrid& grid, unsigned threads) {
  // Bands of whole tile rows: a band reads the input's strips or tiles of its own rows only.
  const uint64_t pixels = uint64_t{grid.width} * grid.height;
  const std::size_t wanted = std::max<std::size_t>(std::size_t{std::max(threads, 1U)} * kBandsPerWorker,
                                                   (pixels + kBandPixels - 1) / kBandPixels);
  return tile_column_bands({grid.height, grid.width, grid.first_row, grid.first_column}, wanted);
}

uint64_t band_raster_bytes(const RasterTiling& tiling, const RasterGrid& grid, unsigned threads, uint64_t pixel_bytes) {
  std::vector<ColumnBand> bands = top_zoom_row_bands(grid, threads);
  std::sort(bands.begin(), bands.end(), [](const ColumnBand& a, const ColumnBand& b) { return a.width > b.width; });
  // Two groups of `threads` bands: one being rendered, the next being warped.
  const std::size_t at_once = std::min<std::size_t>(bands.size(), std::size_t{2} * std::max(threads, 1U));
  if (!warps_straight_into_tiles(tiling)) {
    uint64_t rows = 0;
    for (std::size_t i = 0; i < at_once; ++i) rows += bands[i].width;
    return rows * grid.width * pixel_bytes;
  }
  // Straight into tiles: whole tiles only, nothing parked.
  return 0;
}

std::vector<std::string> band_warp_arguments(const PipelineContext& ctx, const RasterTiling& tiling,
                                             const std::array<double, 4>& extent, const std::string& output,
                                             bool tiles) {
  const std::string res = resolution_text(*tiling.top_zoom);
  std::vector<std::string> args = concat(warp_basis(ctx, tiling), {"-te"});
  for (double v : extent) args.push_back(number_text(v));
  args = concat(concat(args, {"-tr", res, res}), kOpenAsGeoTiff);
  if (tiles) {
    // The extent is whole tiles, each written in one piece: a tile the band covered only in part
    // would wait, as raw pixels in the tile writer's scratch database, for the rest (measured: most
    // of a band's tiles, 20 MB a run). Pixels the raster does not reach are transparent.
    args = concat(
        concat(concat(args, {"-dstalpha", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP"}), naming_options(ctx.req)),
        tile_options(ctx));
  } else {
    args = concat(args, {"-of", "GTiff", "-overwrite"});
  }
  return concat(args, {tool_path_argument(path_from_utf8(ctx.req.input_path)), output});
}

Json vrt_grid_report(std::string_view text) {
  // <VRTDataset rasterXSize="W" rasterYSize="H" ...> and <GeoTransform> a, b, c, d, e, f </GeoTransform>.
  const auto attribute = [&](std::string_view name) -> std::optional<uint64_t> {
    const std::string key = std::string(name) + "=\"";
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    uint64_t value = 0;
    const char* begin = text.data() + at + key.size();
    const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
    if (ec != std::errc() || end == begin || *end != '"') return std::nullopt;
    return value;
  };
  const auto width = attribute("rasterXSize");
  const auto height = attribute("rasterYSize");
  const std::size_t open = text.find("<GeoTransform>");
  const std::size_t close = text.find("</GeoTransform>");
  if (!width || !height || open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return Json();
  }
  std::string numbers(text.substr(open + 14, close - open - 14));
  Json transform = Json::array();
  for (std::size_t at = 0; at < numbers.size();) {
    while (at < numbers.size() && (numbers[at] == ' ' || numbers[at] == ',' || numbers[at] == '\n')) ++at;
    if (at >= numbers.size()) break;
    double value = 0;
    const auto [end, ec] = std::from_chars(numbers.data() + at, numbers.data() + numbers.size(), value);
    if (ec != std::errc()) return Json();
    transform.push_back(value);
    at = static_cast<std::size_t>(end - numbers.data());
  }
  if (transform.size() != 6) return Json();
  return Json{{"size", {*width, *height}}, {"geoTransform", transform}};
}

Status warp_and_render_top_zoom(const PipelineContext& ctx, const RasterTiling& tiling, const Stage& warp,
                                const Stage& render) {
  const auto as_they_are = [&]() -> Status {
    if (Status st = run_engine_stage(ctx.job, warp); !st) return st;
    return render_top_zoom(ctx, tiling, render);
  };
  if (!tiling.top_zoom) return as_they_are();
  const uint32_t zoom = *tiling.top_zoom;
  Status planned = ok();
  const auto grid = planned_grid(ctx, tiling, warp, scratch_path(ctx.names, "warp.vrt"), planned);
  if (!planned) return planned;
  if (!grid) return as_they_are();

  const std::vector<ColumnBand> bands = top_zoom_row_bands(*grid, ctx.threads);
  if (bands.empty()) return as_they_are();

  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", "1");
  // Each band reads only its own rows: a small block cache each keeps the many runs' sum low.
  env.emplace_back("GDAL_CACHEMAX", kBandCacheMegabytes);
  const double start = warp.start + kPlanShare;
  const double span = render.start + render.span - start;
  const auto share = [&](const ColumnBand& b) { return span * b.width / grid->height; };
  const auto remove_scratch = [&] {
    std::error_code ec;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      for (std::filesystem::path p : {band_tiles_path(ctx.names, i), band_raster_path(ctx.names, i)}) {
        std::filesystem::remove(p, ec);
        // The warp's side file of what the tile file cannot hold.
        p += ".aux.xml";
        std::filesystem::remove(p, ec);
      }
    }
  };
  const auto failed = [&](Status st) -> Status {
    remove_scratch();
    if (st.code() == FailureCode::kCancelled) return st;
    // A band's file reads as the tiles the whole run would have written.
    return fail(without_band_names(std::move(st).error(), ctx, bands.size()));
  };
  remove_scratch();

  // A picture the tiler takes as it is is warped straight into tiles; a stretch or a palette
  // needs the tiler's own options, so such a band is warped into a raster of its own first,
  // `ctx.threads` bands at a time.
  const bool straight = warps_straight_into_tiles(tiling);
  if (straight) {
    std::vector<Stage> stages;
    double at = start;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      stages.push_back({gdal_tool_path(ctx.app, "gdalwarp"),
                        band_warp_arguments(ctx, tiling, band_extent(*grid, zoom, bands[i], true),
                                            tool_path_argument(band_tiles_path(ctx.names, i)), true),
                        env, render.text, at, share(bands[i])});
      at += share(bands[i]);
    }
    if (Status st = run_engine_stages_together(ctx.job, stages, ctx.threads); !st) return failed(std::move(st));
  } else {
    // Group k's renders run beside group k + 1's warps, so no core waits for the slowest band of
    // a group; at most two groups' rasters are on disk.
    double at = start;
    const std::size_t group = std::max<std::size_t>(ctx.threads, 1);
    std::vector<Stage> pending_renders;
    std::size_t pending_first = 0;
    std::size_t pending_end = 0;
    for (std::size_t next = 0;; next += group) {
      // Past the last band: only the last group's renders are left.
      const std::size_t first = std::min(next, bands.size());
      const std::size_t end = std::min(bands.size(), next + group);
      std::vector<Stage> stages = std::move(pending_renders);
      std::vector<Stage> renders;
      double group_span = 0;
      for (std::size_t i = first; i < end; ++i) group_span += share(bands[i]);
      double w = at;
      double r = at + group_span * kBandWarpShare;
      for (std::size_t i = first; i < end; ++i) {
        const std::string raster = tool_path_argument(band_raster_path(ctx.names, i));
        stages.push_back({gdal_tool_path(ctx.app, "gdalwarp"),
                          band_warp_arguments(ctx, tiling, band_extent(*grid, zoom, bands[i], false), raster, false),
                          env, render.text, w, share(bands[i]) * kBandWarpShare});
        w += share(bands[i]) * kBandWarpShare;
        renders.push_back({gdal_tool_path(ctx.app, "gdal_translate"),
                           concat(concat(render_arguments(ctx, tiling), kOpenAsGeoTiff),
                                  {raster, tool_path_argument(band_tiles_path(ctx.names, i))}),
                           env, render.text, r, share(bands[i]) * (1 - kBandWarpShare)});
        r += share(bands[i]) * (1 - kBandWarpShare);
      }
      if (stages.empty()) break;
      if (Status st = run_engine_stages_together(ctx.job, stages, ctx.threads); !st) return failed(std::move(st));
      std::error_code ec;
      for (std::size_t i = pending_first; i < pending_end; ++i)
        std::filesystem::remove(band_raster_path(ctx.names, i), ec);
      pending_renders = std::move(renders);
      pending_first = first;
      pending_end = end;
      at += group_span;
    }
  }
  Status gathered = gather_bands(ctx, bands.size());
  // Bands of whole tiles declare the tiles' edges; the tile set lies where the level does.
  if (gathered && straight) gathered = set_mbtiles_bounds(ctx.names.scratch_tiles, level_bounds(*grid, zoom));
  remove_scratch();
  return gathered;
}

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
