#include "convert/pipelines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.hpp"
#include "convert/elevation_cog.hpp"
#include "convert/input_format.hpp"
#include "convert/large_tiles.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"
#include "convert/terrain_pipeline.hpp"
#include "convert/tile_levels.hpp"
#include "lib/log.hpp"
#include "mbtiles/mbtiles_merge.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// The GDAL tools' name for the web map's coordinate system.
const std::string kWebMercatorSrs = "EPSG:" + std::to_string(kWebMercatorEpsg);

// Share of the reprojected COG taken by the warp; the COG writing covers the rest.
constexpr double kCogWarpShare = 0.6;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return text;
}

// The warp's resampling: the user's, else nearest for palette indexes and bilinear for the rest.
std::string warp_resampling(const PipelineContext& ctx, bool palette) {
  if (ctx.req.advanced.resampling) return gdal_resampling(*ctx.req.advanced.resampling);
  return palette ? "near" : "bilinear";
}

// The COG creation options; PREDICTOR is lossless and measured 5-40 % smaller on imagery
// and data rasters, and means nothing to the lossy codecs.
std::vector<std::string> cog_options(const PipelineContext& ctx) {
  const AdvancedOptions& adv = ctx.req.advanced;
  const std::string compression = adv.compression.value_or("deflate");
  std::vector<std::string> options = {
      "-co", "COMPRESS=" + upper(compression),
      "-co", "OVERVIEW_RESAMPLING=" + (adv.resampling ? gdal_resampling(*adv.resampling, true) : "AVERAGE"),
      "-co", "NUM_THREADS=" + std::to_string(ctx.threads)};
  if (ctx.cog_predictor && !is_lossy_compression(compression)) options.insert(options.end(), {"-co", "PREDICTOR=YES"});
  if (adv.tile_size) options.insert(options.end(), {"-co", "BLOCKSIZE=" + std::to_string(*adv.tile_size)});
  if (compression == "webp" && adv.webp_quality) {
    options.insert(options.end(), {"-co", "QUALITY=" + std::to_string(*adv.webp_quality)});
  }
  return options;
}

// The tiler's options for the tiles themselves: quality and resampling when chosen.
std::vector<std::string> tile_options(const PipelineContext& ctx) {
  const AdvancedOptions& adv = ctx.req.advanced;
  std::vector<std::string> options;
  if (adv.webp_quality) options.insert(options.end(), {"-co", "QUALITY=" + std::to_string(*adv.webp_quality)});
  if (adv.resampling) options.insert(options.end(), {"-co", "RESAMPLING=" + gdal_resampling(*adv.resampling, true)});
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

std::string number_text(double value) {
  // Shortest text that reads back to the same double, whatever the locale.
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

std::string resolution_text(uint32_t zoom) { return number_text(web_mercator_resolution(zoom)); }

// The warp's extent for a raster cut at the projection's latitudes; without a resolution of its
// own the warp keeps the raster's width in pixels.
std::vector<std::string> clip_arguments(const RasterTiling& tiling, bool sized) {
  if (!tiling.clip) return {};
  const MercatorClip& c = *tiling.clip;
  std::vector<std::string> args = {"-te", number_text(c.min_x), number_text(c.min_y), number_text(c.max_x),
                                   number_text(c.max_y)};
  if (!sized) args.insert(args.end(), {"-ts", std::to_string(c.width), "0"});
  return args;
}

// The packer's zoom filter: only the bounds the user chose.
std::vector<std::string> packer_arguments(const ZoomChoice& zoom, const std::string& from, const std::string& to) {
  std::vector<std::string> args = {"convert"};
  if (zoom.min) args.insert(args.end(), {"--minzoom", std::to_string(*zoom.min)});
  if (zoom.max) args.insert(args.end(), {"--maxzoom", std::to_string(*zoom.max)});
  args.insert(args.end(), {from, to});
  return args;
}

// Share of the chain taken by each stage of the raster to PMTiles chain.
constexpr double kRenderStart = 0.45;
constexpr double kRenderSpan = 0.25;

// Tile columns per band: a few bands per worker, so one slow band does not hold up the rest.
constexpr std::size_t kBandsPerWorker = 3;
constexpr const char* kBandCacheMegabytes = "64";

// The tileset's name and description in the scratch MBTiles: the input's stem, never the scratch name.
std::vector<std::string> naming_options(const ConvertRequest& req) {
  const std::string stem = utf8_lossy(conversion_stem(path_from_utf8(req.input_path)));
  return {"-co", "NAME=" + stem, "-co", "DESCRIPTION=" + stem};
}

std::vector<std::string> render_arguments(const PipelineContext& ctx, const RasterTiling& tiling) {
  return concat(
      concat(concat({"-of", "MBTiles", "-co", "TILE_FORMAT=WEBP"}, naming_options(ctx.req)), tile_options(ctx)),
      tiling.stretch);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

Result<Json> read_report(const PipelineContext& ctx, std::vector<std::string> args) {
  args = concat(args, kOpenAsGeoTiff);
  args.push_back(tool_path_argument(ctx.req.input_path));
  auto text = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"), args, ctx.env, &ctx.job);
  if (!text && text.code() == FailureCode::kCancelled) return std::move(text).failure();
  if (!text) return fail("gdalinfo failed: " + text.error());
  if (ctx.job.cancelled()) return cancel_failure();
  Json report = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return fail("could not parse gdalinfo output");
  return report;
}

std::string report_wkt(const Json& report) {
  const auto cs = report.find("coordinateSystem");
  if (cs == report.end() || !cs->is_object()) return "";
  const auto wkt = cs->find("wkt");
  return wkt != cs->end() && wkt->is_string() ? wkt->get<std::string>() : "";
}

}  // namespace

// A report that cannot be had leaves the tools to say what is wrong with the input.
Result<RasterTiling> plan_raster(const PipelineContext& ctx, bool tiles) {
  auto report = read_report(ctx, {"-json"});
  if (!report) {
    if (report.code() == FailureCode::kCancelled) return std::move(report).failure();
    return raster_tiling(ctx.req.zoom, std::nullopt, {});
  }
  if (is_other_world(report_wkt(*report))) return fail(other_world_message(display_name(ctx.req.input_path)));
  if (!tiles) {
    RasterTiling cut;
    cut.clip = mercator_clip(*report);
    return cut;
  }
  std::vector<std::string> stretch;
  if (holds_data_values(*report)) {
    auto stats = read_report(ctx, {"-json", "-mm"});
    if (!stats) return std::move(stats).failure();
    stretch = stretch_arguments(*stats);
  }
  RasterTiling tiling = raster_tiling(ctx.req.zoom, native_web_zoom(*report), std::move(stretch));
  if (tiling.top_zoom) {
    const auto oversized = oversized_warp_text(*report, *tiling.top_zoom, display_name(ctx.req.input_path));
    if (oversized) return Failure{*oversized, FailureCode::kUnusableChoice};
  }
  tiling.palette = is_palette_picture(*report);
  tiling.clip = mercator_clip(*report);
  return tiling;
}

namespace {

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

// A failed side-by-side run's text with the band files read as the scratch tiles.
std::string without_band_names(std::string text, const PipelineContext& ctx, std::size_t bands) {
  for (std::size_t i = 0; i < bands; ++i) {
    replace_all(text, path_to_text(band_tiles_path(ctx.names, i)), path_to_text(ctx.names.scratch_tiles));
    replace_all(text, display_name(band_tiles_path(ctx.names, i)), display_name(ctx.names.scratch_tiles));
  }
  return text;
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

}  // namespace

RasterTiling raster_tiling(const ZoomChoice& zoom, std::optional<uint32_t> native_zoom,
                           std::vector<std::string> stretch) {
  RasterTiling tiling;
  tiling.stretch = std::move(stretch);
  tiling.low_zoom = zoom.min;
  if (zoom.max) {
    tiling.top_zoom = zoom.max;
  } else if (native_zoom) {
    // The raster's own top, or the lowest level asked for when that is finer. Warping straight
    // to the top zoom's pixels leaves the tiler nothing to resample.
    tiling.top_zoom = std::max(zoom.min.value_or(0), *native_zoom);
  }
  return tiling;
}

std::optional<RasterGrid> warped_grid(const Json& report, uint32_t zoom) {
  if (!report.is_object()) return std::nullopt;
  const auto size = report.find("size");
  const auto transform = report.find("geoTransform");
  if (size == report.end() || !size->is_array() || size->size() != 2 || transform == report.end() ||
      !transform->is_array() || transform->size() != 6) {
    return std::nullopt;
  }
  for (const Json& v : *size) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() == 0 || v.get<uint64_t>() > UINT32_MAX) return std::nullopt;
  }
  for (const Json& v : *transform) {
    if (!v.is_number()) return std::nullopt;
  }
  const double res = web_mercator_resolution(zoom);
  const double x_res = (*transform)[1].get<double>();
  const double y_res = -(*transform)[5].get<double>();
  // A north-up raster at the zoom's own pixel size, its corner on a pixel edge of the zoom.
  constexpr double kTolerance = 1e-6;
  if ((*transform)[2].get<double>() != 0 || (*transform)[4].get<double>() != 0 ||
      std::abs(x_res / res - 1) > kTolerance || std::abs(y_res / res - 1) > kTolerance) {
    return std::nullopt;
  }
  const double half_world = web_mercator_resolution(0) * 128;
  const double column = ((*transform)[0].get<double>() + half_world) / res;
  const double row = (half_world - (*transform)[3].get<double>()) / res;
  if (column < -0.5 || std::abs(column - std::round(column)) > 1e-3 || std::abs(row - std::round(row)) > 1e-3) {
    return std::nullopt;
  }
  if (row < -0.5) return std::nullopt;
  return RasterGrid{(*size)[0].get<uint32_t>(), (*size)[1].get<uint32_t>(), static_cast<uint64_t>(std::llround(column)),
                    static_cast<uint64_t>(std::llround(row))};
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

std::string without_scratch_names(std::string text, const ConversionNames& names, const std::string& input_path) {
  const std::string input = display_name(input_path);
  // The chain's output is what the user will get; say so by its final name.
  replace_all(text, path_to_text(names.scratch_output), path_to_text(names.output));
  replace_all(text, display_name(names.scratch_output), display_name(names.output));
  for (const auto& scratch : {names.scratch_raster, names.scratch_tiles}) {
    // Statements about the tiles read as statements about the input; paths as its working copy.
    replace_all(text, curly_quoted(display_name(scratch)), curly_quoted(input));
    replace_all(text, path_to_text(scratch), "the working copy of " + curly_quoted(input));
    replace_all(text, display_name(scratch), "the working copy of " + curly_quoted(input));
  }
  return text;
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

bool report_has_colour_table(std::string_view gdalinfo_json) {
  const Json report = Json::parse(gdalinfo_json, nullptr, false);
  if (!report.is_object() || !report.contains("bands") || !report["bands"].is_array()) return false;
  for (const Json& band : report["bands"]) {
    if (band.is_object() && band.contains("colorTable")) return true;
  }
  return false;
}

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

Status check_lossy_choice(const PipelineContext& ctx, std::string_view report_text) {
  const auto& compression = ctx.req.advanced.compression;
  if (!compression || !is_lossy_compression(*compression)) return ok();
  const Json report = Json::parse(report_text, nullptr, false);
  // No report: the tool's own run says what is wrong with the input.
  if (report.is_discarded()) return ok();
  if (holds_data_values(report) || is_palette_picture(report)) {
    return fail(curly_quoted(display_name(ctx.req.input_path)) + " is not an 8-bit picture, and " +
                upper(*compression) + " would change its values; choose DEFLATE or ZSTD for it.");
  }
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
    if (raster_chain && i == 1) {
      st = render_top_zoom(ctx, tiling, stages[i]);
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
