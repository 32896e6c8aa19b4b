/*
 * Runs a raster of heights through to packed terrain tiles. run_terrain_pipeline first refuses
 * inputs that can't become terrain, then has gdalwarp lay the heights on the top zoom's pixel
 * grid, in parallel bands when the grid can be planned and in one warp otherwise. The raw Float32
 * result is checked against the tile grid, handed to build_terrain_pyramid for tiling and
 * encoding, and the tiles are packed by the last stage of the ordinary raster chain. Scratch files
 * share the conversion's prefix and are removed on failure as well as success.
 */
#include "convert/terrain_pipeline.hpp"

#include <bit>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "convert/band_render.hpp"
#include "convert/inspect_report.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"
#include "lib/log.hpp"

namespace quillet {
namespace {

// Shares of the progress bar: the warp fills 0 to 0.45, the tiles 0.45 to 0.80, and packing takes
// what is left.
constexpr double kWarpSpan = 0.45;
constexpr double kTileSpan = 0.35;
constexpr std::string_view kTileStage = "Rendering terrain tiles";

// to_chars writes the shortest text that reads back as the same double, with a point whatever the
// locale, so gdalwarp gets the exact resolution and extent. An empty string stands for a failed
// conversion.
std::string number_text(double value) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string();
}

// Scratch files lie in the folder of the scratch tiles and start with the conversion's prefix and
// mark.
std::filesystem::path scratch_path(const ConversionNames& names, std::string_view rest) {
  return names.scratch_tiles.parent_path() /
         path_from_utf8(names.scratch_prefix + std::string(kScratchMark) + std::string(rest));
}

// `driver`: the one GDAL may open the file with (the input's GTiff, our scratch heights' ENVI).
Result<Json> report_of(const PipelineContext& ctx, const std::filesystem::path& path, const char* driver) {
  auto text = run_tool_once(gdal_tool_path(ctx.app, "gdalinfo"), {"-json", "-if", driver, tool_path_argument(path)},
                            ctx.env, &ctx.job);
  // A cancel keeps its own code so that callers can tell it from a failure; other errors are put
  // under gdalinfo's name.
  if (!text && text.code() == FailureCode::kCancelled) return std::move(text).failure();
  if (!text) return fail("gdalinfo failed: " + text.error());
  if (ctx.job.cancelled()) return cancel_failure();
  // With exceptions off, malformed output comes back as a discarded value, tested on the next
  // line.
  Json report = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (report.is_discarded()) return fail("could not parse gdalinfo output");
  return report;
}

// A report without a "bands" array counts as zero bands, which the single-band check in
// run_terrain_pipeline refuses.
std::size_t band_count(const Json& report) {
  const auto bands = report.find("bands");
  return bands != report.end() && bands->is_array() ? bands->size() : 0;
}

// The raw heights are read in this machine's byte order: the header must say so.
bool header_in_machine_order(const std::filesystem::path& header) {
  std::ifstream in(header);
  std::stringstream text;
  text << in.rdbuf();
  const std::string wanted = std::endian::native == std::endian::little ? "byte order = 0" : "byte order = 1";
  // A header that can't be opened gives empty text, so it too is reported as not in machine order.
  return text.str().find(wanted) != std::string::npos;
}

// The warp's arguments without its extent and output: heights as heights, exact transform.
std::vector<std::string> height_warp_basis(const PipelineContext& ctx) {
  // Shared by the planning warp and the band warps, so that the bands are made with the same
  // transform and resampling the grid was planned with. The source system is named when the
  // context gives one, else gdalwarp takes it from the file.
  std::vector<std::string> args;
  if (!ctx.source_srs.empty()) args.insert(args.end(), {"-s_srs", ctx.source_srs});
  args.insert(args.end(), {"-t_srs", "EPSG:" + std::to_string(kWebMercatorEpsg), "-r", "bilinear", "-et", "0", "-ot",
                           "Float32", "-dstnodata", "nan"});
  return args;
}

Result<std::string> text_of(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't read " + curly_quoted(display_name(path)));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Appends the file's bytes to `out`.
Status append_file(std::ofstream& out, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("can't read " + curly_quoted(display_name(path)));
  std::vector<char> buffer(std::size_t{1} << 20);
  // The last read usually comes up short and ends the loop; gcount still tells how many bytes it
  // got, so the tail is written too. A failed write leaves `out` in its error state, which the
  // check after the loop sees.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    out.write(buffer.data(), in.gcount());
  }
  if (!out) return fail("can't write the reprojected heights");
  return ok();
}

// The top zoom's heights warped in bands of tile rows side by side, one warp per band on its
// own core (one warp on many threads spent most of the chain waiting on its reads and writes),
// then laid one after another into `heights` with the header of a whole level. Empty result: the
// level's grid could not be told beforehand, and the caller warps it whole.
Result<bool> warp_heights_in_bands(const PipelineContext& ctx, const RasterTiling& tiling,
                                   const std::filesystem::path& heights, const std::filesystem::path& header) {
  // Needs tiling.top_zoom to be set; run_terrain_pipeline returns earlier when it isn't.
  const uint32_t zoom = *tiling.top_zoom;
  const std::string res = number_text(web_mercator_resolution(zoom));
  const std::string input = tool_path_argument(path_from_utf8(ctx.req.input_path));
  const std::filesystem::path vrt = scratch_path(ctx.names, "warp.vrt");
  std::vector<std::string> plan = height_warp_basis(ctx);
  // -tap widens the extent to whole multiples of the resolution, which puts the output on the
  // zoom's pixel grid.
  plan.insert(plan.end(), {"-tr", res, res, "-tap"});
  if (tiling.clip) {
    const MercatorClip& c = *tiling.clip;
    plan.insert(plan.end(),
                {"-te", number_text(c.min_x), number_text(c.min_y), number_text(c.max_x), number_text(c.max_y)});
  }
  // A VRT output describes the warp without computing its pixels, so the size and origin of the
  // level are learned cheaply. The extents of the bands are derived from it.
  plan.insert(plan.end(), {"-of", "VRT", "-overwrite", "-if", "GTiff", input, tool_path_argument(vrt)});
  const Stage planning{gdal_tool_path(ctx.app, "gdalwarp"), plan, ctx.env, "Reprojecting to Web Mercator", 0, 0};
  Status planned = run_engine_stage(ctx.job, planning);
  // The description is read before the file is deleted. The empty failure is not shown to anyone:
  // the stage's own failure is returned first.
  auto text = planned ? text_of(vrt) : Result<std::string>(fail(""));
  std::error_code ec;
  std::filesystem::remove(vrt, ec);
  // A plan that gdalwarp refuses ends the run, while a plan that can't be read or isn't on the
  // zoom's grid only gives up the bands and returns false.
  if (!planned) return std::move(planned).failure();
  if (!text) return false;
  const auto grid = warped_grid(vrt_grid_report(*text), zoom);
  if (!grid) return false;

  const std::vector<ColumnBand> bands = top_zoom_row_bands(*grid, ctx.threads);
  if (bands.empty()) return false;
  const auto band_file = [&](std::size_t i, const char* ext) {
    return scratch_path(ctx.names, "heights-b" + std::to_string(i) + ext);
  };
  // Called before the warps to clear leftovers, and again on the ways out after them. Files that
  // are already gone are no error here.
  const auto remove_bands = [&] {
    for (std::size_t i = 0; i < bands.size(); ++i) {
      for (const char* ext : {".f32", ".hdr", ".f32.aux.xml"}) std::filesystem::remove(band_file(i, ext), ec);
    }
  };
  // The bands run side by side, so each process is held to one thread and a 64 MB block cache;
  // otherwise their threads and memory would multiply by the number of bands.
  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", "1");
  env.emplace_back("GDAL_CACHEMAX", "64");
  // Zoom 0 shows the world in 256 pixels, so 128 of them reach from the centre to the edge, in
  // metres.
  const double half_world = web_mercator_resolution(0) * 128;
  const double r = web_mercator_resolution(zoom);
  const double west = static_cast<double>(grid->first_column) * r - half_world;
  const double east = static_cast<double>(grid->first_column + grid->width) * r - half_world;
  std::vector<Stage> stages;
  double at = 0;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    // Rows count down from the north edge while Mercator y grows northwards, hence the
    // subtraction. With first_row 1000, a band of rows 0 to 299 runs from the top of row 1000 to
    // the top of row 1300. A band starting at 300 computes its north from that same row number, so
    // the two meet without gap or overlap.
    const double north = half_world - static_cast<double>(grid->first_row + bands[i].first) * r;
    const double south = half_world - static_cast<double>(grid->first_row + bands[i].first + bands[i].width) * r;
    std::vector<std::string> args = height_warp_basis(ctx);
    args.insert(args.end(),
                {"-te", number_text(west), number_text(south), number_text(east), number_text(north), "-tr", res, res,
                 "-of", "ENVI", "-overwrite", "-if", "GTiff", input, tool_path_argument(band_file(i, ".f32"))});
    // A band's share of the progress follows its rows: 250 of 1000 rows get 0.45 * 0.25 = 0.1125.
    const double span = kWarpSpan * bands[i].width / grid->height;
    stages.push_back(
        {gdal_tool_path(ctx.app, "gdalwarp"), std::move(args), env, "Reprojecting to Web Mercator", at, span});
    at += span;
  }
  remove_bands();
  if (Status st = run_engine_stages_together(ctx.job, stages, ctx.threads); !st) {
    remove_bands();
    return std::move(st).failure();
  }
  // The first band's header, for the whole level's rows.
  auto first_header = text_of(band_file(0, ".hdr"));
  if (!first_header) {
    remove_bands();
    return std::move(first_header).failure();
  }
  std::string whole = *first_header;
  // The bands have the same columns and differ only in rows, so the first header describes the
  // whole level once its line count is changed. Three bands of 300, 300 and 200 rows give "lines
  // = 800". A header without a complete "lines" entry sends the caller to the single warp.
  const std::size_t lines = whole.find("lines");
  const std::size_t line_end = lines == std::string::npos ? lines : whole.find('\n', lines);
  if (lines == std::string::npos || line_end == std::string::npos) {
    remove_bands();
    return false;
  }
  whole.replace(lines, line_end - lines, "lines   = " + std::to_string(grid->height));
  {
    // The files hold bare rows of floats for one band of heights, so laying them end to end in
    // band order, north to south, gives the raster a single warp would write.
    std::ofstream out(heights, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      if (Status st = append_file(out, band_file(i, ".f32")); !st) {
        remove_bands();
        return std::move(st).failure();
      }
      // Each band goes once it is laid, so the bands and the level are held once, not twice.
      std::filesystem::remove(band_file(i, ".f32"), ec);
      if (ctx.job.cancelled()) {
        remove_bands();
        return cancel_failure();
      }
    }
    // Written after the heights are laid, next to them, because gdalinfo and the byte order check
    // read the joined level through this header.
    std::ofstream(header, std::ios::binary | std::ios::trunc) << whole;
  }
  remove_bands();
  return true;
}

}  // namespace

// "picture" and unknown words alike give nothing, so a caller can't tell them apart from this
// result.
std::optional<TerrainEncoding> requested_terrain(const ConvertRequest& req) {
  const auto content = parse_tile_content(req.tiles);
  if (content == TileContent::kTerrainRgb) return TerrainEncoding::kTerrainRgb;
  if (content == TileContent::kTerrarium) return TerrainEncoding::kTerrarium;
  return std::nullopt;
}

Stage terrain_warp_stage(const PipelineContext& ctx, const RasterTiling& tiling, const std::filesystem::path& heights) {
  std::vector<std::string> args;
  if (!ctx.source_srs.empty()) args.insert(args.end(), {"-s_srs", ctx.source_srs});
  args.insert(args.end(), {"-t_srs", "EPSG:" + std::to_string(kWebMercatorEpsg), "-r", "bilinear", "-et", "0"});
  // Without a top zoom gdalwarp would choose its own resolution, which need not fit a tile grid;
  // run_terrain_pipeline makes sure a zoom is set before it asks for this stage.
  if (tiling.top_zoom) {
    const std::string res = number_text(web_mercator_resolution(*tiling.top_zoom));
    args.insert(args.end(), {"-tr", res, res, "-tap"});
  }
  if (tiling.clip) {
    const MercatorClip& c = *tiling.clip;
    args.insert(args.end(),
                {"-te", number_text(c.min_x), number_text(c.min_y), number_text(c.max_x), number_text(c.max_y)});
  }
  // One process does the whole level here, so it may use all the run's threads for warping and for
  // reading and writing.
  args.insert(args.end(), {"-multi", "-wo", "NUM_THREADS=" + std::to_string(ctx.threads), "-ot", "Float32",
                           "-dstnodata", "nan", "-of", "ENVI", "-overwrite", "-if", "GTiff",
                           tool_path_argument(path_from_utf8(ctx.req.input_path)), tool_path_argument(heights)});
  EnvironmentList env = ctx.env;
  env.emplace_back("GDAL_NUM_THREADS", std::to_string(ctx.threads));
  return {gdal_tool_path(ctx.app, "gdalwarp"),
          std::move(args),
          std::move(env),
          "Reprojecting to Web Mercator",
          0,
          kWarpSpan};
}

// Halves the grid with the same height_grid_below the pyramid uses, so both agree on sizes. From
// zoom 10, a 3000 × 2000 grid at the origin shrinks to 1500, 750, 375 and 188 columns and stops at
// zoom 6, the first where both sides are at most 256. A chosen minimum at or above `top` gives
// `top` itself.
uint32_t terrain_lowest_zoom(const HeightGrid& top_grid, uint32_t top, const ZoomChoice& zoom) {
  HeightGrid g = top_grid;
  uint32_t z = top;
  while (z > 0) {
    if (zoom.min ? z <= *zoom.min : g.width <= kTerrainTileSide && g.height <= kTerrainTileSide) break;
    g = height_grid_below(g);
    --z;
  }
  return z;
}

Status run_terrain_pipeline(const PipelineContext& ctx, TerrainEncoding encoding) {
  const std::string name = display_name(ctx.req.input_path);
  // The plan's report of the input; a run without a plan reads it here.
  auto report =
      ctx.input_report ? Result<Json>(*ctx.input_report) : report_of(ctx, path_from_utf8(ctx.req.input_path), "GTiff");
  if (!report) return std::move(report).failure();
  if (is_other_world(crs_wkt_of(*report))) return fail(other_world_message(name));
  const std::size_t bands = band_count(*report);
  // Several bands or a palette mean the values are colours or indexes, which can't be averaged and
  // encoded as one height.
  if (bands != 1 || is_palette_picture(*report)) {
    return fail("Terrain tiles are made from a single band of heights, and " + curly_quoted(name) + " has " +
                (is_palette_picture(*report) ? std::string("a colour palette") : std::to_string(bands) + " bands") +
                ". Choose picture tiles for it.");
  }
  RasterTiling tiling = raster_tiling(ctx.req.zoom, native_web_zoom(*report), {});
  tiling.clip = mercator_clip(*report);
  // Neither the request nor the raster's own resolution gave a zoom.
  if (!tiling.top_zoom) {
    return fail("The resolution of " + curly_quoted(name) +
                " can't be told, so its terrain tiles have no zoom level to start from. Choose a highest zoom level.");
  }
  const uint32_t top = *tiling.top_zoom;
  // Checked before any scratch file is made, and given its own code so that the caller can treat
  // it as a choice to change.
  if (const auto oversized = oversized_warp_text(*report, top, name)) {
    return Failure{*oversized, FailureCode::kUnusableChoice};
  }

  const std::filesystem::path heights = scratch_path(ctx.names, "heights.f32");
  const std::filesystem::path header = scratch_path(ctx.names, "heights.hdr");
  const auto cleanup = [&] {
    std::error_code ec;
    for (const auto& p : {heights, header, scratch_path(ctx.names, "heights.f32.aux.xml")}) {
      std::filesystem::remove(p, ec);
    }
  };
  // Cleans up before answering, so each early return after the warp has begun can go through it. A
  // cancel passes through untouched; other texts have scratch names replaced by the input's.
  const auto tool_failure = [&](Failure f) -> Status {
    cleanup();
    if (f.code == FailureCode::kCancelled) return f;
    return fail(without_scratch_names(std::move(f.text), ctx.names, ctx.req.input_path));
  };

  auto banded = warp_heights_in_bands(ctx, tiling, heights, header);
  if (!banded) return tool_failure(std::move(banded).failure());
  // False is no failure: the level couldn't be split, so one warp writes the same two files
  // instead.
  if (!*banded) {
    if (Status st = run_engine_stage(ctx.job, terrain_warp_stage(ctx, tiling, heights)); !st) {
      return tool_failure(std::move(st).failure());
    }
  }
  // The result is read back whichever way it was made, since the tiler computes byte offsets from
  // this grid and would read wrong pixels without any error if the file were laid out differently.
  auto warped = report_of(ctx, heights, "ENVI");
  if (!warped) return tool_failure(std::move(warped).failure());
  const auto grid = warped_grid(*warped, top);
  if (!grid || !header_in_machine_order(header)) {
    cleanup();
    return fail("the reprojected heights of " + curly_quoted(name) + " are not on the tiles' pixel grid");
  }
  const HeightGrid top_grid{grid->width, grid->height, grid->first_column, grid->first_row};
  TerrainPyramid pyramid;
  pyramid.heights = heights;
  pyramid.grid = top_grid;
  pyramid.top = top;
  // The top grid, not the input's size, decides the lowest zoom.
  pyramid.lowest = terrain_lowest_zoom(top_grid, top, ctx.req.zoom);
  pyramid.encoding = encoding;
  pyramid.threads = ctx.threads;
  pyramid.tiles = ctx.names.scratch_tiles;
  pyramid.name = conversion_stem(path_from_utf8(ctx.req.input_path));
  pyramid.level_prefix = scratch_path(ctx.names, "heights-z");
  pyramid.stage = kTileStage;
  pyramid.start = kWarpSpan;
  pyramid.span = kTileSpan;
  ctx.job.progress(kWarpSpan, kTileStage);
  auto built = build_terrain_pyramid(ctx.job, pyramid);
  // The tiles are in the scratch MBTiles by now, so the heights can go before packing needs room.
  // A later tool_failure cleans up again, which does nothing to missing files.
  cleanup();
  if (!built) return tool_failure(std::move(built).failure());
  log_info("convert", "terrain: " + std::to_string(built->tiles) + " tiles from " + ctx.req.input_path);
  // Out-of-range heights don't fail the run; the user is told how many there were and the limits
  // they were set to.
  if (built->clamped > 0) {
    const std::string note = std::to_string(built->clamped) + " heights of " + curly_quoted(name) +
                             " lay outside what " + std::string(encoding_display_name(encoding)) + " tiles hold (" +
                             number_text(lowest_height(encoding)) + " to " + number_text(highest_height(encoding)) +
                             " m) and were set to the nearest height they hold.";
    ctx.job.note(kWarpSpan + kTileSpan, kTileStage, note);
  }
  // Only the packing stage at the end of the picture chain is used, with its progress moved to the
  // last 0.20.
  const std::vector<Stage> stages = pipeline_stages(Pipeline::kRasterToPmtiles, ctx, tiling);
  Stage pack = stages.back();
  pack.start = kWarpSpan + kTileSpan;
  pack.span = 1.0 - pack.start;
  if (Status st = run_engine_stage(ctx.job, pack); !st) return tool_failure(std::move(st).failure());
  return ok();
}

}  // namespace quillet
