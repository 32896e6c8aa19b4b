/*
 * Turns a text grid of which ground cells have data into tile counts, and a few measured tiles
 * into byte figures. Parsing yields a grid in whole cells counted from the north-west corner of
 * the Web Mercator world, and the counting functions rely on the alignment it checks. Covered
 * top-zoom tiles feed the choice of sample blocks; the bytes measured for those are then scaled up
 * to a level's covered count, with a range. The remaining functions add archive overhead, sum
 * levels and find the disk peak. They are plain arithmetic on their arguments and keep no state
 * between calls.
 */
#include "convert/estimate_model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <string>

#include "convert/raster_report.hpp"

namespace quillet {
namespace {

constexpr uint32_t kTilePixels = 256;

// Moves `at` past the word it returns, so repeated calls walk the text. An empty word means the
// text has ended.
std::string_view next_word(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  const std::size_t start = at;
  while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n') ++at;
  return text.substr(start, at - start);
}

// The number must fill the word, so "12x" gives none. from_chars also accepts "inf" and "nan",
// hence the finite check.
std::optional<double> number_of(std::string_view word) {
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// A count near a whole number, as a whole number; none when it is not one.
std::optional<uint64_t> whole(double value) {
  constexpr double kTolerance = 1e-3;
  // The tolerance absorbs decimal rounding: 63.9996 becomes 64, while 63.99 gives none. Clearly
  // negative values are refused before the cast to unsigned.
  if (value < -0.5 || std::abs(value - std::round(value)) > kTolerance) return std::nullopt;
  return static_cast<uint64_t>(std::llround(value));
}

}  // namespace

Result<CoverageGrid> parse_coverage_grid(std::string_view text, double top_resolution) {
  const auto refused = fail("the coverage grid could not be read");
  std::size_t at = 0;
  std::optional<double> ncols, nrows, xll, yll, cell;
  // Header lines until the first value.
  std::size_t values_at = 0;
  while (true) {
    // Only reading a word shows whether the header is over, so its start is kept and the value
    // loop goes back to it.
    values_at = at;
    const std::string key = lower(next_word(text, at));
    if (key.empty()) return refused;
    if (key != "ncols" && key != "nrows" && key != "xllcorner" && key != "yllcorner" && key != "cellsize" &&
        key != "nodata_value") {
      break;
    }
    const auto value = number_of(next_word(text, at));
    if (!value) return refused;
    if (key == "ncols") ncols = value;
    if (key == "nrows") nrows = value;
    if (key == "xllcorner") xll = value;
    if (key == "yllcorner") yll = value;
    if (key == "cellsize") cell = value;
  }
  // `nodata_value` is the one header key that may be absent. The positive checks also protect the
  // divisions below.
  if (!ncols || !nrows || !xll || !yll || !cell || *cell <= 0 || top_resolution <= 0) return refused;
  const auto width = whole(*ncols);
  const auto height = whole(*nrows);
  constexpr uint64_t kMaxCells = uint64_t{1} << 24;
  if (!width || !height || *width == 0 || *height == 0 || *width * *height > kMaxCells) return refused;
  const auto pixels = whole(*cell / top_resolution);
  // Cell size in top-zoom pixels must be a power of two, so that cells and tiles nest evenly at
  // each zoom: 64 & 63 is 0 and passes, 96 & 95 is 64 and is refused. The upper bound keeps it
  // within uint32_t.
  if (!pixels || *pixels == 0 || (*pixels & (*pixels - 1)) != 0 || *pixels > (uint64_t{1} << 30)) return refused;
  const double half_world = web_mercator_resolution(0) * kTilePixels / 2;
  const auto column = whole((*xll + half_world) / *cell);
  // Rows count down from the north edge while `yllcorner` is the south edge, so the grid's height
  // is added first. A grid touching the north edge gets row 0.
  const auto row = whole((half_world - (*yll + *height * *cell)) / *cell);
  if (!column || !row) return refused;

  CoverageGrid grid;
  grid.width = static_cast<uint32_t>(*width);
  grid.height = static_cast<uint32_t>(*height);
  grid.first_column = *column;
  grid.first_row = *row;
  grid.cell_pixels = static_cast<uint32_t>(*pixels);
  grid.visible.reserve(*width * *height);
  at = values_at;
  for (uint64_t i = 0; i < *width * *height; ++i) {
    const auto value = number_of(next_word(text, at));
    if (!value) return refused;
    grid.visible.push_back(*value != 0 ? 1 : 0);
  }
  return grid;
}

// An empty list can also mean that tiles at this zoom are smaller than a cell; covered_tiles
// counts that case by itself.
std::vector<GridTile> covered_tile_list(const CoverageGrid& grid, uint32_t top, uint32_t zoom) {
  std::vector<GridTile> tiles;
  if (zoom > top) return tiles;
  const uint64_t tile_pixels = uint64_t{kTilePixels} << (top - zoom);
  if (tile_pixels < grid.cell_pixels) return tiles;
  for (uint32_t y = 0; y < grid.height; ++y) {
    for (uint32_t x = 0; x < grid.width; ++x) {
      if (!grid.at(x, y)) continue;
      // Integer division finds the tile holding the cell: with 64-pixel cells and 256-pixel tiles,
      // columns 5, 6 and 7 fall in tile 1 and column 8 in tile 2. Several cells can thus give the
      // same tile, and the sort below brings these together for std::unique.
      tiles.push_back({(grid.first_column + x) * grid.cell_pixels / tile_pixels,
                       (grid.first_row + y) * grid.cell_pixels / tile_pixels});
    }
  }
  std::sort(tiles.begin(), tiles.end(),
            [](const GridTile& a, const GridTile& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  return tiles;
}

uint64_t covered_tiles(const CoverageGrid& grid, uint32_t top, uint32_t zoom) {
  if (zoom > top) return 0;
  const uint64_t tile_pixels = uint64_t{kTilePixels} << (top - zoom);
  if (tile_pixels >= grid.cell_pixels) return covered_tile_list(grid, top, zoom).size();
  // Each visible cell holds a square of whole tiles: a 1024-pixel cell at the top zoom is 4 tiles
  // a side, so it counts as 16.
  const uint64_t per_side = grid.cell_pixels / tile_pixels;
  const auto visible = static_cast<uint64_t>(std::count(grid.visible.begin(), grid.visible.end(), uint8_t{1}));
  return visible * per_side * per_side;
}

std::vector<GridTile> sample_blocks(const std::vector<GridTile>& covered_top, uint32_t side, std::size_t count) {
  std::vector<GridTile> blocks;
  if (side == 0 || count == 0) return blocks;
  // Rounds each tile down to its block's north-west tile: with `side` 8, column 21 becomes 16.
  for (const GridTile& t : covered_top) blocks.push_back({t.column / side * side, t.row / side * side});
  std::sort(blocks.begin(), blocks.end(),
            [](const GridTile& a, const GridTile& b) { return a.row != b.row ? a.row < b.row : a.column < b.column; });
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  if (blocks.size() <= count) return blocks;
  std::vector<GridTile> chosen;
  // The middle of each of `count` equal runs of blocks, so both edges and the centre are seen.
  for (std::size_t i = 0; i < count; ++i) chosen.push_back(blocks[(2 * i + 1) * blocks.size() / (2 * count)]);
  return chosen;
}

// std::accumulate adds in the type of its start value, so the uint64_t zero keeps the sum in 64
// bits.
uint64_t LevelSample::total_bytes() const { return std::accumulate(bytes.begin(), bytes.end(), uint64_t{0}); }
uint64_t LevelSample::total_covered() const { return std::accumulate(covered.begin(), covered.end(), uint64_t{0}); }

// Entries at the same index of `bytes` and `covered` belong together. The mean is total bytes over
// total covered tiles, so fuller blocks weigh more.
SizeRange scale_sample(const LevelSample& sample, uint64_t covered, bool whole_level) {
  const uint64_t sampled = sample.total_covered();
  if (sampled == 0 || covered == 0) return {};
  const double per_tile = static_cast<double>(sample.total_bytes()) / static_cast<double>(sampled);
  const double bytes = per_tile * static_cast<double>(covered);
  if (whole_level) {
    const auto exact = static_cast<uint64_t>(std::llround(bytes));
    return {exact, exact, exact};
  }
  // The spread of bytes per tile between blocks, as a share of the mean, narrowed by their count.
  constexpr double kOneBlock = 0.5;
  constexpr double kLeast = 0.15;
  constexpr double kMost = 0.6;
  // Stays in use when fewer than two blocks hold covered tiles, since one block shows no spread.
  double half_width = kOneBlock;
  std::size_t n = 0;
  double sum_sq = 0;
  for (std::size_t i = 0; i < sample.bytes.size() && i < sample.covered.size(); ++i) {
    if (sample.covered[i] == 0) continue;
    const double r = static_cast<double>(sample.bytes[i]) / static_cast<double>(sample.covered[i]) - per_tile;
    sum_sq += r * r;
    ++n;
  }
  if (n >= 2 && per_tile > 0) {
    const double sd = std::sqrt(sum_sq / static_cast<double>(n - 1));
    // Blocks of 100 and 300 bytes with 10 tiles each give a mean of 20, a deviation of about 14.1
    // and a half width of 14.1 / (20 * 1.41) = 0.5. For 100 covered tiles that is 2000 bytes, from
    // 1000 to 3000. The clamp keeps a few similar blocks from promising too narrow a range.
    half_width = std::clamp(sd / (per_tile * std::sqrt(static_cast<double>(n))), kLeast, kMost);
  }
  return {static_cast<uint64_t>(std::llround(bytes)), static_cast<uint64_t>(std::llround(bytes * (1 - half_width))),
          static_cast<uint64_t>(std::llround(bytes * (1 + half_width)))};
}

// An approximation that grows with the tile count: 1000 tiles give 16896 + 6000 = 22896 bytes.
uint64_t pmtiles_overhead(uint64_t tiles) {
  // The packer keeps 16 KiB for header and root directory, then metadata and a few compressed
  // bytes per directory entry.
  constexpr uint64_t kFixed = 16384 + 512;
  constexpr uint64_t kPerTile = 6;
  return kFixed + tiles * kPerTile;
}

// Both bounds are inclusive and a missing one leaves that end open. With no level in range the sum
// stays as LevelBytes starts out.
LevelBytes levels_in_range(const std::map<uint32_t, LevelBytes>& levels, std::optional<uint32_t> min,
                           std::optional<uint32_t> max) {
  LevelBytes sum;
  for (const auto& [zoom, level] : levels) {
    if ((min && zoom < *min) || (max && zoom > *max)) continue;
    sum.tiles += level.tiles;
    sum.bytes += level.bytes;
  }
  return sum;
}

uint64_t peak_bytes(const ScratchPlan& plan) {
  // Bands and the gathered top level stand side by side until the bands are removed; later the
  // tile database and the packed output do.
  const uint64_t rendering = plan.gathers_bands ? 2 * plan.top_tiles : plan.top_tiles;
  // The two stages do not overlap, so the larger one counts, while the raster is added to both.
  // With a raster of 100, top tiles 10 in bands, all tiles 14 and output 15, the peak is 100 +
  // max(20, 29) = 129.
  return plan.raster + std::max(rendering, plan.all_tiles + plan.output);
}

}  // namespace quillet
