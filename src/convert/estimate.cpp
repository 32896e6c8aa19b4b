#include "convert/estimate.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "convert/band_render.hpp"
#include "convert/classify.hpp"
#include "convert/estimate_model.hpp"
#include "convert/free_space.hpp"
#include "convert/output_names.hpp"
#include "convert/pipeline_choice.hpp"
#include "convert/pipelines.hpp"
#include "convert/planner.hpp"
#include "convert/process.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"
#include "convert/space.hpp"
#include "convert/terrain_pipeline.hpp"
#include "convert/tile_levels.hpp"
#include "tpk/bundle.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace fs = std::filesystem;
namespace {

// The coverage grid stays this many cells across at most: a few megabytes of text.
constexpr uint64_t kCoverageCells = 1024;
// Sampled blocks of the top zoom: 4 × 4 tiles each, so the level below gets whole 2 × 2 tiles.
constexpr uint32_t kBlockTiles = 4;
constexpr std::size_t kSampleBlocks = 4;
// COG blocks are sampled in windows of this many pixels, on a grid of 4 × 4 of them;
// a raster up to kWholeCogPixels is written whole instead.
constexpr uint32_t kCogWindow = 1024;
constexpr uint32_t kCogWindowsPerSide = 4;
constexpr uint64_t kWholeCogPixels = uint64_t{2048} * 2048;
// Warped heights up to this many pixels (16 MB of them) are tiled whole to measure terrain tiles.
constexpr uint64_t kWholeTerrainPixels = uint64_t{2048} * 2048;
// SQLite's pages and index around the tiles of a tile database.
constexpr double kTileDatabaseShare = 1.05;
// A V1 bundle's header and its table of a length per slot, before the first tile.
constexpr uint64_t kV1BundleHeader = 60 + kTileLengthBytes * kBundleSlots;
// Bytes per tile assumed for the directory of a tile set whose tiles are not counted.
constexpr uint64_t kTypicalTileBytes = 20000;

// A scratch folder of its own for the estimate's files, removed with everything in it.
class SampleFolder {
 public:
  static Result<SampleFolder> make() {
    static std::atomic<uint64_t> serial{0};
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail("no folder for scratch files: " + ec.message());
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path dir = base / path_from_utf8("quillet-estimate-" + std::to_string(stamp) + "-" + std::to_string(++serial));
    fs::create_directories(dir, ec);
    if (ec) return fail("can't make a scratch folder: " + ec.message());
    return SampleFolder(std::move(dir));
  }
  SampleFolder(SampleFolder&& other) noexcept : m_dir(std::exchange(other.m_dir, {})) {}
  SampleFolder& operator=(SampleFolder&&) = delete;
  SampleFolder(const SampleFolder&) = delete;
  SampleFolder& operator=(const SampleFolder&) = delete;
  ~SampleFolder() {
    std::error_code ec;
    if (!m_dir.empty()) fs::remove_all(m_dir, ec);
  }
  fs::path file(const std::string& name) const { return m_dir / path_from_utf8(name); }

 private:
  explicit SampleFolder(fs::path dir) : m_dir(std::move(dir)) {}
  fs::path m_dir;
};

Result<Json> tool_json(const fs::path& tool, const std::vector<std::string>& args, const EnvironmentList& env,
                       const JobContext& job) {
  auto text = run_tool_once(tool, args, env, &job);
  if (!text) return std::move(text).failure();
  Json report = Json::parse(*text, nullptr, false);
  if (report.is_discarded()) return fail("could not parse " + display_name(tool) + " output");
  return report;
}

Result<std::string> read_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("the coverage grid was not written");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Status run_tool(const fs::path& tool, const std::vector<std::string>& args, const EnvironmentList& env,
                const JobContext& job) {
  auto text = run_tool_once(tool, args, env, &job);
  if (!text) return std::move(text).failure();
  return ok();
}

// The warp of a chain turned into a virtual raster at `resolution` (the chain's own when unset):
// the same options, nothing computed until read.
std::vector<std::string> virtual_warp(std::vector<std::string> args, const fs::path& vrt,
                                      std::optional<double> resolution) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-of") args[i + 1] = "VRT";
    if (args[i] == "-co") {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      --i;
      continue;
    }
    if (resolution && args[i] == "-tr" && i + 2 < args.size()) {
      char text[64];
      std::snprintf(text, sizeof text, "%.17g", *resolution);
      args[i + 1] = text;
      args[i + 2] = text;
    }
  }
  args.back() = tool_path_argument(vrt);
  return args;
}

// A chain step's arguments with the scratch raster it reads replaced by our virtual one: the
// driver it names for that input becomes VRT.
std::vector<std::string> reading_virtual(std::vector<std::string> args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-if") args[i + 1] = "VRT";
  }
  return args;
}

// Bytes one pixel takes in an uncompressed raster with the report's bands.
uint64_t pixel_bytes(const Json& report) {
  uint64_t bytes = 0;
  const auto bands = report.find("bands");
  if (bands == report.end() || !bands->is_array()) return 0;
  for (const Json& band : *bands) {
    const std::string type = band.is_object() ? band.value("type", "Byte") : "Byte";
    if (type == "Byte" || type == "Int8") {
      bytes += 1;
    } else if (type == "UInt16" || type == "Int16") {
      bytes += 2;
    } else if (type == "Float64" || type == "CInt32" || type == "CFloat32" || type == "UInt64" || type == "Int64") {
      bytes += 8;
    } else if (type == "CFloat64") {
      bytes += 16;
    } else {
      bytes += 4;
    }
  }
  return bytes;
}

std::pair<uint64_t, uint64_t> report_size(const Json& report) {
  const auto size = report.find("size");
  if (size == report.end() || !size->is_array() || size->size() != 2 || !(*size)[0].is_number_unsigned() ||
      !(*size)[1].is_number_unsigned()) {
    return {0, 0};
  }
  return {(*size)[0].get<uint64_t>(), (*size)[1].get<uint64_t>()};
}

struct SampleTile {
  GridTile key;
  std::vector<uint8_t> data;
};

// The tiles of one zoom in a tile database the sample wrote, rows from the north.
Result<std::vector<SampleTile>> read_sample_tiles(const fs::path& path, uint32_t zoom) {
  sqlite3* db = nullptr;
  std::vector<SampleTile> tiles;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return tiles;  // a sample with nothing visible writes no database worth reading
  }
  sqlite3_stmt* select = nullptr;
  const char* sql = "SELECT tile_column, tile_row, tile_data FROM tiles WHERE zoom_level = ?1";
  if (sqlite3_prepare_v2(db, sql, -1, &select, nullptr) == SQLITE_OK) {
    sqlite3_bind_int64(select, 1, zoom);
    const int64_t rows = int64_t{1} << zoom;
    while (sqlite3_step(select) == SQLITE_ROW) {
      const auto* blob = static_cast<const uint8_t*>(sqlite3_column_blob(select, 2));
      const int size = sqlite3_column_bytes(select, 2);
      SampleTile tile;
      tile.key = {static_cast<uint64_t>(sqlite3_column_int64(select, 0)),
                  static_cast<uint64_t>(rows - 1 - sqlite3_column_int64(select, 1))};
      if (blob != nullptr && size > 0) tile.data.assign(blob, blob + size);
      tiles.push_back(std::move(tile));
    }
  }
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  return tiles;
}

// One level down from decoded tiles, as the chain reduces them; the parents keyed by place.
std::map<GridTile, std::vector<uint8_t>> reduce_level(const std::map<GridTile, std::vector<uint8_t>>& children) {
  std::map<GridTile, std::vector<uint8_t>> parents;
  for (const auto& [key, rgba] : children) {
    auto& parent = parents[{key.column / 2, key.row / 2}];
    if (parent.empty()) parent.assign(kTileRgbaBytes, 0);
    reduce_into_quarter(rgba.data(), static_cast<uint32_t>(key.column % 2), static_cast<uint32_t>(key.row % 2), parent);
  }
  return parents;
}

// Encodes the level's tiles as the chain does; the bytes of those it would store, per block.
uint64_t encoded_bytes(const std::map<GridTile, std::vector<uint8_t>>& level, const GridTile& block, uint32_t side,
                       uint64_t* stored) {
  uint64_t bytes = 0;
  for (const auto& [key, rgba] : level) {
    if (key.column < block.column || key.column >= block.column + side || key.row < block.row ||
        key.row >= block.row + side) {
      continue;
    }
    auto webp = encode_webp_tile(rgba);
    if (!webp || webp->empty()) continue;
    bytes += webp->size();
    if (stored != nullptr) ++*stored;
  }
  return bytes;
}

uint64_t covered_in_block(const std::vector<GridTile>& covered, const GridTile& block, uint32_t side) {
  return static_cast<uint64_t>(std::count_if(covered.begin(), covered.end(), [&](const GridTile& t) {
    return t.column >= block.column && t.column < block.column + side && t.row >= block.row && t.row < block.row + side;
  }));
}

Result<std::map<uint32_t, LevelBytes>> mbtiles_levels(const fs::path& path);

// The archive of the levels in [low, high]: their tiles' bytes and the directories addressing them.
SizeRange archive_size(const std::map<uint32_t, SizeRange>& levels, const std::map<uint32_t, uint64_t>& level_tiles,
                       uint32_t low, uint32_t high) {
  SizeRange size;
  uint64_t tiles = 0;
  for (const auto& [z, level] : levels) {
    if (z < low || z > high) continue;
    size.bytes += level.bytes;
    size.low += level.low;
    size.high += level.high;
    if (const auto found = level_tiles.find(z); found != level_tiles.end()) tiles += found->second;
  }
  const uint64_t overhead = pmtiles_overhead(tiles);
  size.bytes += overhead;
  size.low += overhead;
  size.high += overhead;
  return size;
}

struct Estimated {
  SizeRange size;
  std::string basis;
  ScratchPlan scratch;
};

Result<Estimated> estimate_raster_pmtiles(const PipelineContext& ctx, const SampleFolder& folder) {
  auto planned = plan_raster(ctx, true);
  if (!planned) return std::move(planned).failure();
  RasterTiling tiling = *planned;
  const fs::path gdalinfo = gdal_tool_path(ctx.app, "gdalinfo");
  const fs::path translate = gdal_tool_path(ctx.app, "gdal_translate");
  if (!tiling.top_zoom) {
    // Without a footprint the tiler takes the zoom nearest the warped pixels' size: so do we.
    const std::vector<Stage> free_stages = pipeline_stages(Pipeline::kRasterToPmtiles, ctx, tiling);
    if (free_stages.empty()) return fail("no chain for this raster");
    const fs::path natural = folder.file("natural.vrt");
    if (auto st = run_tool(free_stages[0].tool, virtual_warp(free_stages[0].arguments, natural, std::nullopt),
                           free_stages[0].environment, ctx.job);
        !st) {
      return std::move(st).failure();
    }
    auto report = tool_json(gdalinfo, {"-json", tool_path_argument(natural)}, ctx.env, ctx.job);
    if (!report) return std::move(report).failure();
    const auto transform = report->find("geoTransform");
    if (transform == report->end() || !transform->is_array() || transform->size() != 6 ||
        !(*transform)[1].is_number() || (*transform)[1].get<double>() <= 0) {
      return fail("the raster's place on the map is not known");
    }
    const double zoom = std::log2(web_mercator_resolution(0) / (*transform)[1].get<double>());
    tiling.top_zoom = static_cast<uint32_t>(std::clamp(std::lround(zoom), 0L, long{kMaxChosenZoom}));
  }
  const uint32_t top = *tiling.top_zoom;
  const std::vector<Stage> stages = pipeline_stages(Pipeline::kRasterToPmtiles, ctx, tiling);
  if (stages.size() < 2) return fail("no chain for this raster");
  const fs::path warp_tool = stages[0].tool;
  const EnvironmentList& env = stages[0].environment;

  const fs::path top_vrt = folder.file("top.vrt");
  if (auto st = run_tool(warp_tool, virtual_warp(stages[0].arguments, top_vrt, std::nullopt), env, ctx.job); !st) {
    return std::move(st).failure();
  }
  auto top_report = tool_json(gdalinfo, {"-json", tool_path_argument(top_vrt)}, env, ctx.job);
  if (!top_report) return std::move(top_report).failure();
  const auto grid = warped_grid(*top_report, top);
  if (!grid) return fail("the warped raster is not on the zoom's pixels");

  // Cells of 2^s top-zoom pixels, the fewest that keep the grid small.
  uint32_t shift = 0;
  while ((std::max(grid->width, grid->height) >> shift) > kCoverageCells) ++shift;
  const fs::path coverage_vrt = folder.file("coverage.vrt");
  const fs::path coverage_text = folder.file("coverage.asc");
  const double top_resolution = web_mercator_resolution(top);
  const double cell = top_resolution * static_cast<double>(uint64_t{1} << shift);
  if (auto st = run_tool(warp_tool, virtual_warp(stages[0].arguments, coverage_vrt, cell), env, ctx.job); !st) {
    return std::move(st).failure();
  }
  if (auto st = run_tool(
          translate,
          {"-q", "-b", "mask", "-of", "AAIGrid", tool_path_argument(coverage_vrt), tool_path_argument(coverage_text)},
          env, ctx.job);
      !st) {
    return std::move(st).failure();
  }
  auto coverage_bytes = read_file_text(coverage_text);
  if (!coverage_bytes) return std::move(coverage_bytes).failure();
  auto coverage = parse_coverage_grid(*coverage_bytes, top_resolution);
  if (!coverage) return std::move(coverage).failure();

  // The levels the chain makes: down to the lowest chosen, else until the raster fits a tile.
  uint32_t lowest = top;
  for (RasterGrid g = *grid; lowest > 0;) {
    if (tiling.low_zoom ? lowest <= *tiling.low_zoom : g.width <= kTileSide && g.height <= kTileSide) break;
    g = level_below(g);
    --lowest;
  }
  const uint32_t kept_low = std::max(lowest, ctx.req.zoom.min.value_or(0));
  const uint32_t kept_high = std::min(top, ctx.req.zoom.max.value_or(top));

  std::vector<GridTile> covered_top = covered_tile_list(*coverage, top, top);
  if (covered_top.empty()) {
    // Cells larger than tiles: each visible cell's first tile stands for it.
    for (uint32_t y = 0; y < coverage->height; ++y) {
      for (uint32_t x = 0; x < coverage->width; ++x) {
        if (coverage->at(x, y)) {
          covered_top.push_back({(coverage->first_column + x) * coverage->cell_pixels / kTileSide,
                                 (coverage->first_row + y) * coverage->cell_pixels / kTileSide});
        }
      }
    }
  }
  if (covered_top.empty()) return fail("nothing of the raster is visible");
  const bool whole = sample_blocks(covered_top, kBlockTiles, kSampleBlocks + 1).size() <= kSampleBlocks;
  const std::vector<GridTile> blocks = sample_blocks(covered_top, kBlockTiles, kSampleBlocks);

  // Each block rendered as the chain renders the top zoom, one run per block side by side.
  EnvironmentList one_thread = stages[1].environment;
  one_thread.emplace_back("GDAL_NUM_THREADS", "1");
  const std::vector<std::string> render = reading_virtual({stages[1].arguments.begin(), stages[1].arguments.end() - 2});
  std::vector<Stage> runs;
  std::vector<fs::path> outputs;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const uint64_t x0 = std::max<uint64_t>(blocks[i].column * kTileSide, grid->first_column);
    const uint64_t y0 = std::max<uint64_t>(blocks[i].row * kTileSide, grid->first_row);
    const uint64_t x1 =
        std::min<uint64_t>((blocks[i].column + kBlockTiles) * kTileSide, grid->first_column + grid->width);
    const uint64_t y1 = std::min<uint64_t>((blocks[i].row + kBlockTiles) * kTileSide, grid->first_row + grid->height);
    if (x1 <= x0 || y1 <= y0) continue;
    outputs.push_back(folder.file("block" + std::to_string(i) + ".mbtiles"));
    std::vector<std::string> args = render;
    args.insert(args.end(), {"-srcwin", std::to_string(x0 - grid->first_column), std::to_string(y0 - grid->first_row),
                             std::to_string(x1 - x0), std::to_string(y1 - y0), tool_path_argument(top_vrt),
                             tool_path_argument(outputs.back())});
    runs.push_back({translate, std::move(args), one_thread, "Estimating", 0, 0});
  }
  if (auto st = run_engine_stages_together(ctx.job, runs, std::max(1U, ctx.threads)); !st) {
    return std::move(st).failure();
  }

  // Top tiles as written, and the level below reduced from them as the chain will.
  std::vector<GridTile> covered_below = covered_tile_list(*coverage, top, top > 0 ? top - 1 : 0);
  LevelSample top_sample;
  LevelSample below_sample;
  std::map<GridTile, std::vector<uint8_t>> decoded;
  bool decodable = true;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    auto tiles = read_sample_tiles(outputs[i], top);
    if (!tiles) return std::move(tiles).failure();
    uint64_t bytes = 0;
    for (const SampleTile& t : *tiles) {
      bytes += t.data.size();
      if (!decodable) continue;
      auto rgba = decode_webp_tile(t.data);
      if (!rgba) {
        decodable = false;
        continue;
      }
      decoded[t.key] = std::move(*rgba);
    }
    top_sample.bytes.push_back(bytes);
    top_sample.covered.push_back(
        std::max<uint64_t>(covered_in_block(covered_top, blocks[i], kBlockTiles), tiles->size()));
  }
  const uint64_t top_covered = std::max<uint64_t>(covered_tiles(*coverage, top, top), top_sample.total_covered());

  std::map<uint32_t, SizeRange> levels;
  std::map<uint32_t, uint64_t> level_tiles;
  levels[top] = scale_sample(top_sample, top_covered, whole);
  level_tiles[top] = top_covered;
  if (top > lowest && decodable) {
    auto below = reduce_level(decoded);
    for (std::size_t i = 0; i < blocks.size() && i < outputs.size(); ++i) {
      const GridTile parent_block{blocks[i].column / 2, blocks[i].row / 2};
      uint64_t stored = 0;
      below_sample.bytes.push_back(encoded_bytes(below, parent_block, kBlockTiles / 2, &stored));
      below_sample.covered.push_back(
          std::max<uint64_t>(covered_in_block(covered_below, parent_block, kBlockTiles / 2), stored));
    }
    if (whole) {
      // Every tile is at hand: each level made exactly as the chain makes it.
      for (uint32_t z = top - 1;; --z) {
        uint64_t stored = 0;
        const uint64_t bytes = encoded_bytes(below, {0, 0}, UINT32_MAX, &stored);
        levels[z] = {bytes, bytes, bytes};
        level_tiles[z] = stored;
        if (z == lowest) break;
        below = reduce_level(below);
      }
    } else {
      const uint64_t below_sampled = below_sample.total_covered();
      for (uint32_t z = top - 1;; --z) {
        const uint64_t count = covered_tiles(*coverage, top, z);
        LevelSample scaled = below_sample;
        levels[z] = scale_sample(scaled, std::max<uint64_t>(count, z == top - 1 ? below_sampled : 0), false);
        level_tiles[z] = count;
        if (z == lowest) break;
      }
    }
  } else if (top > lowest) {
    // Tiles the sample cannot decode: the lower levels at the top's bytes per tile.
    for (uint32_t z = top - 1;; --z) {
      const uint64_t count = covered_tiles(*coverage, top, z);
      levels[z] = scale_sample(top_sample, count, false);
      level_tiles[z] = count;
      if (z == lowest) break;
    }
  }

  Estimated out;
  out.basis = whole ? "whole" : "sample";
  uint64_t all_tiles = 0;
  for (const auto& [z, size] : levels) all_tiles += size.bytes;
  out.size = archive_size(levels, level_tiles, kept_low, kept_high);
  // The level is warped band by band: only the bands being rendered hold warped pixels.
  out.scratch.raster = band_raster_bytes(tiling, *grid, ctx.threads, pixel_bytes(*top_report));
  out.scratch.top_tiles = static_cast<uint64_t>(static_cast<double>(levels[top].bytes) * kTileDatabaseShare);
  out.scratch.all_tiles = static_cast<uint64_t>(static_cast<double>(all_tiles) * kTileDatabaseShare);
  out.scratch.output = out.size.high;
  out.scratch.gathers_bands = top_zoom_row_bands(*grid, ctx.threads).size() >= 2;
  return out;
}

// Terrain tiles measured as the terrain chain makes them: the heights warped as it warps them
// (a virtual raster here), cut into tiles, encoded losslessly and averaged down level by level
// by the chain's own tiler. A small raster is tiled whole; a larger one in sampled blocks of the
// top zoom, whose level below the same tiler makes from their heights.
Result<Estimated> estimate_terrain_pmtiles(const PipelineContext& ctx, TerrainEncoding encoding,
                                           const SampleFolder& folder) {
  const fs::path gdalinfo = gdal_tool_path(ctx.app, "gdalinfo");
  const fs::path translate = gdal_tool_path(ctx.app, "gdal_translate");
  auto input_report =
      tool_json(gdalinfo, {"-json", "-if", "GTiff", tool_path_argument(ctx.req.input_path)}, ctx.env, ctx.job);
  if (!input_report) return std::move(input_report).failure();
  RasterTiling tiling = raster_tiling(ctx.req.zoom, native_web_zoom(*input_report), {});
  tiling.clip = mercator_clip(*input_report);
  if (!tiling.top_zoom) return fail("the raster's resolution can't be told");
  const uint32_t top = *tiling.top_zoom;
  const Stage warp = terrain_warp_stage(ctx, tiling, folder.file("heights.f32"));

  const fs::path top_vrt = folder.file("top.vrt");
  if (auto st = run_tool(warp.tool, virtual_warp(warp.arguments, top_vrt, std::nullopt), warp.environment, ctx.job);
      !st) {
    return std::move(st).failure();
  }
  auto top_report = tool_json(gdalinfo, {"-json", tool_path_argument(top_vrt)}, ctx.env, ctx.job);
  if (!top_report) return std::move(top_report).failure();
  const auto grid = warped_grid(*top_report, top);
  if (!grid) return fail("the warped heights are not on the zoom's pixels");
  const HeightGrid top_grid{grid->width, grid->height, grid->first_column, grid->first_row};
  const uint32_t lowest = terrain_lowest_zoom(top_grid, top, ctx.req.zoom);

  // Cuts a window of the warped heights into a raw raster and tiles it from `top` down to `low`.
  const auto tile_window = [&](uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, uint32_t low,
                               const std::string& name) -> Result<fs::path> {
    const fs::path heights = folder.file(name + ".f32");
    if (auto st = run_tool(translate,
                           {"-q", "-of", "ENVI", "-ot", "Float32", "-srcwin", std::to_string(x0 - grid->first_column),
                            std::to_string(y0 - grid->first_row), std::to_string(x1 - x0), std::to_string(y1 - y0),
                            tool_path_argument(top_vrt), tool_path_argument(heights)},
                           warp.environment, ctx.job);
        !st) {
      return std::move(st).failure();
    }
    TerrainPyramid pyramid;
    pyramid.heights = heights;
    pyramid.grid = {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0), x0, y0};
    pyramid.top = top;
    pyramid.lowest = low;
    pyramid.encoding = encoding;
    pyramid.threads = ctx.threads;
    pyramid.tiles = folder.file(name + ".mbtiles");
    pyramid.name = name;
    pyramid.level_prefix = folder.file(name + "-z");
    pyramid.stage = "Estimating";
    auto built = build_terrain_pyramid(ctx.job, pyramid);
    if (!built) return std::move(built).failure();
    return pyramid.tiles;
  };

  Estimated out;
  std::map<uint32_t, SizeRange> levels;
  std::map<uint32_t, uint64_t> level_tiles;
  if (uint64_t{grid->width} * grid->height <= kWholeTerrainPixels) {
    // Every tile of every level made as the run will make it.
    auto tiles = tile_window(grid->first_column, grid->first_row, grid->first_column + grid->width,
                             grid->first_row + grid->height, lowest, "whole");
    if (!tiles) return std::move(tiles).failure();
    auto counted = mbtiles_levels(*tiles);
    if (!counted) return std::move(counted).failure();
    for (const auto& [z, level] : *counted) {
      levels[z] = {level.bytes, level.bytes, level.bytes};
      level_tiles[z] = level.tiles;
    }
    out.basis = "whole";
  } else {
    uint32_t shift = 0;
    while ((std::max(grid->width, grid->height) >> shift) > kCoverageCells) ++shift;
    const fs::path coverage_vrt = folder.file("coverage.vrt");
    const fs::path coverage_text = folder.file("coverage.asc");
    const double top_resolution = web_mercator_resolution(top);
    const double cell = top_resolution * static_cast<double>(uint64_t{1} << shift);
    if (auto st = run_tool(warp.tool, virtual_warp(warp.arguments, coverage_vrt, cell), warp.environment, ctx.job);
        !st) {
      return std::move(st).failure();
    }
    if (auto st = run_tool(
            translate,
            {"-q", "-b", "mask", "-of", "AAIGrid", tool_path_argument(coverage_vrt), tool_path_argument(coverage_text)},
            warp.environment, ctx.job);
        !st) {
      return std::move(st).failure();
    }
    auto coverage_bytes = read_file_text(coverage_text);
    if (!coverage_bytes) return std::move(coverage_bytes).failure();
    auto coverage = parse_coverage_grid(*coverage_bytes, top_resolution);
    if (!coverage) return std::move(coverage).failure();
    const std::vector<GridTile> covered_top = covered_tile_list(*coverage, top, top);
    if (covered_top.empty()) return fail("nothing of the raster holds heights");
    const std::vector<GridTile> covered_below = covered_tile_list(*coverage, top, top > 0 ? top - 1 : 0);
    const std::vector<GridTile> blocks = sample_blocks(covered_top, kBlockTiles, kSampleBlocks);
    const uint32_t sampled_low = top > lowest ? top - 1 : top;
    LevelSample top_sample;
    LevelSample below_sample;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const uint64_t x0 = std::max<uint64_t>(blocks[i].column * kTileSide, grid->first_column);
      const uint64_t y0 = std::max<uint64_t>(blocks[i].row * kTileSide, grid->first_row);
      const uint64_t x1 =
          std::min<uint64_t>((blocks[i].column + kBlockTiles) * kTileSide, grid->first_column + grid->width);
      const uint64_t y1 = std::min<uint64_t>((blocks[i].row + kBlockTiles) * kTileSide, grid->first_row + grid->height);
      if (x1 <= x0 || y1 <= y0) continue;
      auto tiles = tile_window(x0, y0, x1, y1, sampled_low, "block" + std::to_string(i));
      if (!tiles) return std::move(tiles).failure();
      auto counted = mbtiles_levels(*tiles);
      if (!counted) return std::move(counted).failure();
      const LevelBytes at_top = (*counted)[top];
      top_sample.bytes.push_back(at_top.bytes);
      top_sample.covered.push_back(std::max(covered_in_block(covered_top, blocks[i], kBlockTiles), at_top.tiles));
      if (sampled_low < top) {
        const GridTile parent{blocks[i].column / 2, blocks[i].row / 2};
        const LevelBytes at_below = (*counted)[sampled_low];
        below_sample.bytes.push_back(at_below.bytes);
        below_sample.covered.push_back(
            std::max(covered_in_block(covered_below, parent, kBlockTiles / 2), at_below.tiles));
      }
    }
    const uint64_t top_count = std::max(covered_tiles(*coverage, top, top), top_sample.total_covered());
    levels[top] = scale_sample(top_sample, top_count, false);
    level_tiles[top] = top_count;
    // The levels further down at the bytes per tile of the one below the top: averaged heights
    // are as smooth there as further down.
    for (uint32_t z = top; z > lowest;) {
      --z;
      const uint64_t count =
          std::max(covered_tiles(*coverage, top, z), z + 1 == top ? below_sample.total_covered() : 0);
      levels[z] = scale_sample(below_sample, count, false);
      level_tiles[z] = count;
    }
    out.basis = "sample";
  }
  out.size = archive_size(levels, level_tiles, 0, std::numeric_limits<uint32_t>::max());
  // The raw heights stay until every level is tiled; the tile database beside the packed output.
  out.scratch.raster = uint64_t{grid->width} * grid->height * sizeof(float);
  out.scratch.all_tiles = static_cast<uint64_t>(static_cast<double>(out.size.high) * kTileDatabaseShare);
  out.scratch.output = out.size.high;
  return out;
}

Result<Estimated> estimate_cog(const PipelineContext& given, const SampleFolder& folder) {
  PipelineContext ctx = given;
  const fs::path gdalinfo = gdal_tool_path(ctx.app, "gdalinfo");
  const fs::path translate = gdal_tool_path(ctx.app, "gdal_translate");
  // The plan's report of the input: its size and bands, and the predictor already decided from it.
  if (ctx.input_report == nullptr) return fail("the raster could not be read");
  const Json* input_report = ctx.input_report;
  RasterTiling tiling;
  const bool raster = is_raster_kind(ctx.req.kind);
  const bool warps = ctx.req.reproject && raster;
  if (warps) {
    auto planned = plan_raster(ctx, false);
    if (!planned) return std::move(planned).failure();
    tiling = std::move(*planned);
  }
  const std::vector<Stage> stages = pipeline_stages(Pipeline::kCog, ctx, tiling);
  if (stages.empty()) return fail("no chain for this raster");
  // The COG step's own options; its source is the input, or the warp's virtual raster.
  const Stage& writer = stages.back();
  std::vector<std::string> options(writer.arguments.begin(), writer.arguments.end() - 2);
  std::string source = tool_path_argument(ctx.req.input_path);
  Json report = *input_report;
  Estimated out;
  if (warps) {
    const fs::path vrt = folder.file("warp.vrt");
    if (auto st = run_tool(stages[0].tool, virtual_warp(stages[0].arguments, vrt, std::nullopt), stages[0].environment,
                           ctx.job);
        !st) {
      return std::move(st).failure();
    }
    auto warped = tool_json(gdalinfo, {"-json", tool_path_argument(vrt)}, ctx.env, ctx.job);
    if (!warped) return std::move(warped).failure();
    report = std::move(*warped);
    source = tool_path_argument(vrt);
    options = reading_virtual(std::move(options));
    const auto [w, h] = report_size(report);
    out.scratch.raster = w * h * pixel_bytes(report);
  }
  const auto [width, height] = report_size(report);
  if (width == 0 || height == 0) return fail("the raster has no pixels");

  if (width * height <= kWholeCogPixels) {
    const fs::path whole = folder.file("whole.tif");
    std::vector<std::string> args = options;
    args.insert(args.end(), {source, tool_path_argument(whole)});
    if (auto st = run_tool(writer.tool, args, writer.environment, ctx.job); !st) return std::move(st).failure();
    std::error_code ec;
    const auto size = fs::file_size(whole, ec);
    if (ec) return fail("the sample could not be measured");
    out.size = {size, size, size};
    out.basis = "whole";
    out.scratch.output = size;
    return out;
  }

  // Windows at the middles of a grid over the raster, each written as the COG step writes, once
  // without overviews and once with its first one: the base's bytes per pixel and what the
  // overview adds.
  // Windows that overlap little on a raster a few of them across, each still large enough to get
  // an overview of its own.
  constexpr uint64_t kLeastWindow = 768;
  const uint64_t w =
      std::min<uint64_t>(std::clamp<uint64_t>(width / kCogWindowsPerSide, kLeastWindow, kCogWindow), width);
  const uint64_t h =
      std::min<uint64_t>(std::clamp<uint64_t>(height / kCogWindowsPerSide, kLeastWindow, kCogWindow), height);
  EnvironmentList one_thread = writer.environment;
  one_thread.emplace_back("GDAL_NUM_THREADS", "1");
  std::vector<Stage> runs;
  std::vector<fs::path> outputs;
  for (uint32_t j = 0; j < kCogWindowsPerSide; ++j) {
    for (uint32_t i = 0; i < kCogWindowsPerSide; ++i) {
      const auto place = [](uint64_t size, uint64_t window, uint32_t n) {
        const double middle = (n + 0.5) * static_cast<double>(size) / kCogWindowsPerSide;
        return static_cast<uint64_t>(
            std::clamp(middle - static_cast<double>(window) / 2, 0.0, static_cast<double>(size - window)));
      };
      const std::vector<std::string> window = {"-srcwin", std::to_string(place(width, w, i)),
                                               std::to_string(place(height, h, j)), std::to_string(w),
                                               std::to_string(h)};
      for (const bool overview : {false, true}) {
        outputs.push_back(folder.file("window" + std::to_string(outputs.size()) + ".tif"));
        std::vector<std::string> args = options;
        if (!overview) args.insert(args.end(), {"-co", "OVERVIEWS=NONE"});
        args.insert(args.end(), window.begin(), window.end());
        args.insert(args.end(), {source, tool_path_argument(outputs.back())});
        runs.push_back({writer.tool, std::move(args), one_thread, "Estimating", 0, 0});
      }
    }
  }
  if (auto st = run_engine_stages_together(ctx.job, runs, std::max(1U, ctx.threads)); !st) {
    return std::move(st).failure();
  }
  LevelSample sample;
  uint64_t base_bytes = 0;
  uint64_t overview_bytes = 0;
  for (std::size_t i = 0; i + 1 < outputs.size(); i += 2) {
    std::error_code ec;
    const auto base = fs::file_size(outputs[i], ec);
    const auto with_overview = ec ? 0 : fs::file_size(outputs[i + 1], ec);
    if (ec) return fail("the sample could not be measured");
    sample.bytes.push_back(base);
    sample.covered.push_back(w * h);
    base_bytes += base;
    overview_bytes += with_overview > base ? with_overview - base : 0;
  }
  // Each overview assumed to add to its level what the first adds to the base.
  constexpr double kMostShare = 0.6;
  const double share =
      base_bytes > 0 ? std::min(kMostShare, static_cast<double>(overview_bytes) / static_cast<double>(base_bytes)) : 0;
  const double with_overviews = 1 + share / (1 - share);
  SizeRange full = scale_sample(sample, width * height, false);
  out.size = {static_cast<uint64_t>(static_cast<double>(full.bytes) * with_overviews),
              static_cast<uint64_t>(static_cast<double>(full.low) * with_overviews),
              static_cast<uint64_t>(static_cast<double>(full.high) * with_overviews)};
  out.basis = "sample";
  out.scratch.output = out.size.high;
  return out;
}

// Tiles per zoom of an MBTiles file, from its own table.
Result<std::map<uint32_t, LevelBytes>> mbtiles_levels(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return fail("can't read the tile database");
  }
  std::map<uint32_t, LevelBytes> levels;
  sqlite3_stmt* select = nullptr;
  const char* sql = "SELECT zoom_level, COUNT(*), SUM(LENGTH(tile_data)) FROM tiles GROUP BY zoom_level";
  const bool prepared = sqlite3_prepare_v2(db, sql, -1, &select, nullptr) == SQLITE_OK;
  while (prepared && sqlite3_step(select) == SQLITE_ROW) {
    const int64_t zoom = sqlite3_column_int64(select, 0);
    if (zoom < 0 || zoom > kMaxChosenZoom + 2) continue;
    levels[static_cast<uint32_t>(zoom)] = {static_cast<uint64_t>(sqlite3_column_int64(select, 1)),
                                           static_cast<uint64_t>(sqlite3_column_int64(select, 2))};
  }
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  if (!prepared) return fail("can't read the tile database");
  return levels;
}

// Bytes per level of a tile package, from the sizes of its bundles; the tiles are not read.
Result<std::map<uint32_t, LevelBytes>> package_levels(const fs::path& path, std::string_view package) {
  auto archive = open_tpk(path);
  if (!archive) return std::move(archive).failure();
  auto check = check_package(*archive, package);
  if (!check) return std::move(check).failure();
  std::map<uint32_t, LevelBytes> levels;
  const auto add = [&](const std::string& name, uint32_t level, uint64_t header) -> Status {
    auto info = stat_tpk_entry(*archive, name);
    if (!info) return std::move(info).failure();
    const uint64_t bytes = info->size > header ? info->size - header : 0;
    levels[level].bytes += bytes;
    levels[level].tiles += (bytes + kTypicalTileBytes - 1) / kTypicalTileBytes;
    return ok();
  };
  if (check->classic) {
    for (const std::string& name : list_bundles(*archive)) {
      const auto address = parse_bundle_path(name);
      if (!address) continue;
      if (auto st = add(name, address->level, kV1BundleHeader); !st) return std::move(st).failure();
    }
  } else {
    for (const V2Bundle& bundle : check->v2.bundles) {
      if (auto st = add(bundle.name, bundle.address.level, kV2IndexEnd); !st) return std::move(st).failure();
    }
  }
  return levels;
}

Result<Estimated> estimate_tile_set(const ConvertRequest& req, Pipeline pipeline) {
  const fs::path input = path_from_utf8(req.input_path);
  auto levels = pipeline == Pipeline::kMbtilesToPmtiles
                    ? mbtiles_levels(input)
                    : package_levels(input, pipeline == Pipeline::kTpkToPmtiles ? kTpkPackage : kTpkxPackage);
  if (!levels) return std::move(levels).failure();
  const LevelBytes kept = levels_in_range(*levels, req.zoom.min, req.zoom.max);
  Estimated out;
  const uint64_t bytes = kept.bytes + pmtiles_overhead(kept.tiles);
  out.size = {bytes, bytes, bytes};
  out.basis = "index";
  out.scratch.output = bytes;
  // A package goes straight into the archive; until the end its kept tiles' contents wait in a
  // spill file beside it, at most their bytes.
  if (pipeline != Pipeline::kMbtilesToPmtiles) out.scratch.all_tiles = kept.bytes;
  return out;
}

}  // namespace

Result<OutputEstimate> estimate_output(const Resources& app, const ConvertRequest& req, const JobContext& job,
                                       unsigned threads, const FreeSpaceSource& free_space) {
  // Planned as the run plans it: the same inspection, report, borrowed system and predictor.
  auto plan = plan_conversion(app, req, job);
  if (!plan) return std::move(plan).failure();
  const Pipeline pipeline = plan->pipeline;
  const ConversionNames& names = plan->names;
  const EnvironmentList env = engine_environment(app);
  const PipelineContext ctx = plan_context(*plan, app, job, names, env, std::max(1U, threads));

  Result<Estimated> estimated = fail("");
  if (const auto terrain = requested_terrain(req); terrain && pipeline == Pipeline::kRasterToPmtiles) {
    auto folder = SampleFolder::make();
    if (!folder) return std::move(folder).failure();
    estimated = estimate_terrain_pmtiles(ctx, *terrain, *folder);
  } else if (pipeline == Pipeline::kCog && keeps_cog_as_it_is(ctx)) {
    // Its bytes are copied, not written again.
    std::error_code ec;
    const uint64_t bytes = fs::file_size(path_from_utf8(req.input_path), ec);
    if (ec)
      return fail("can't read " + curly_quoted(display_name(path_from_utf8(req.input_path))) + ": " + ec.message());
    Estimated kept;
    kept.size = {bytes, bytes, bytes};
    kept.basis = "whole";
    kept.scratch.output = bytes;
    estimated = kept;
  } else if (pipeline == Pipeline::kRasterToPmtiles || pipeline == Pipeline::kCog) {
    auto folder = SampleFolder::make();
    if (!folder) return std::move(folder).failure();
    estimated = pipeline == Pipeline::kCog ? estimate_cog(ctx, *folder) : estimate_raster_pmtiles(ctx, *folder);
  } else {
    estimated = estimate_tile_set(plan->request, pipeline);
  }
  if (!estimated) {
    if (estimated.code() == FailureCode::kCancelled || job.cancelled()) return cancel_failure();
    std::string why = without_scratch_names(std::move(estimated).error(), names, req.input_path);
    // The samples are written to the system's scratch folder: a full one is said in our words.
    std::error_code ec;
    if (auto full = out_of_space_message(why, display_name(path_from_utf8(req.input_path)), fs::temp_directory_path(ec),
                                         false)) {
      why = std::move(*full);
    }
    return fail("can't estimate the output of " + curly_quoted(display_name(names.output)) + ": " + why);
  }

  OutputEstimate out;
  out.output_path = path_to_text(names.output);
  out.bytes = estimated->size.bytes;
  out.low = std::min(estimated->size.low, out.bytes);
  out.high = std::max(estimated->size.high, out.bytes);
  out.basis = estimated->basis;
  out.needed_bytes = peak_bytes(estimated->scratch);
  out.scratch_bytes = out.needed_bytes > estimated->scratch.output ? out.needed_bytes - estimated->scratch.output : 0;
  const fs::path folder = names.output.parent_path();
  if (auto free = free_space(folder)) {
    out.free_bytes = *free;
    if (out.needed_bytes > *free) {
      out.no_room = no_room_message(display_name(path_from_utf8(req.input_path)), folder, out.needed_bytes, *free,
                                    req.output_format == "pmtiles");
    }
  }
  return out;
}

Json to_json(const OutputEstimate& e, const ConvertRequest& req) {
  Json j = Json::object();
  j["input"] = req.input_path;
  j["output"] = e.output_path;
  j["estimatedBytes"] = e.bytes;
  j["lowBytes"] = e.low;
  j["highBytes"] = e.high;
  j["basis"] = e.basis;
  j["scratchBytes"] = e.scratch_bytes;
  j["neededBytes"] = e.needed_bytes;
  j["freeBytes"] = e.free_bytes ? Json(*e.free_bytes) : Json(nullptr);
  j["fits"] = !e.no_room.has_value();
  j["message"] = e.no_room ? Json(*e.no_room) : Json(nullptr);
  return j;
}

}  // namespace quillet
