#pragma once
// The arithmetic of an output estimate: which tiles a raster covers at each zoom, and how the
// bytes measured on a sample scale up to the whole output and the space its run needs. Pure
// functions over parsed values; the tool runs that measure live in estimate.cpp.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet {

// Which cells of a coarse Web Mercator grid hold any visible pixel of the warped raster. A cell
// is `cell_pixels` pixels of the top zoom wide and high; `first_column`/`first_row` place the
// grid's first cell among the top zoom's cells, counted from the world's north-west corner.
struct CoverageGrid {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t first_column = 0;
  uint64_t first_row = 0;
  uint32_t cell_pixels = 1;      // a power of two
  std::vector<uint8_t> visible;  // width * height, rows from the north
  bool at(uint32_t x, uint32_t y) const { return visible[std::size_t{y} * width + x] != 0; }
};

// The grid from an Arc/Info ASCII grid of the warped raster's mask (0 = nothing there). `origin_x`
// and `origin_y` are the world's north-west corner in metres; `top_resolution` the top zoom's
// metres per pixel. Refuses text that is not such a grid, or whose cells are not whole powers of
// two of the top zoom's pixels on its pixel edges.
Result<CoverageGrid> parse_coverage_grid(std::string_view text, double top_resolution);

// A tile at some zoom, by column and row from the north-west.
struct GridTile {
  uint64_t column = 0;
  uint64_t row = 0;
  auto operator<=>(const GridTile&) const = default;
};

// The tiles of `zoom` (at or below `top`) that hold a visible cell. Above the zoom where a
// tile is one cell, each visible cell counts as every tile inside it.
uint64_t covered_tiles(const CoverageGrid& grid, uint32_t top, uint32_t zoom);

// The covered tiles of `zoom` themselves, for choosing where to sample; only for zooms whose
// tiles are at least one cell.
std::vector<GridTile> covered_tile_list(const CoverageGrid& grid, uint32_t top, uint32_t zoom);

// Up to `count` blocks of `side` × `side` tiles of the top zoom (their corner a multiple of
// `side`) that hold covered tiles, spread evenly over all such blocks in row order.
std::vector<GridTile> sample_blocks(const std::vector<GridTile>& covered_top, uint32_t side, std::size_t count);

// What a sample measured at one zoom: the bytes its tiles came to and how many covered
// tiles it stood for, per sampled block.
struct LevelSample {
  std::vector<uint64_t> bytes;    // per block
  std::vector<uint64_t> covered;  // per block, the same order
  uint64_t total_bytes() const;
  uint64_t total_covered() const;
};

struct SizeRange {
  uint64_t bytes = 0;  // the figure to show
  uint64_t low = 0;
  uint64_t high = 0;
};

// Scales a sample up to `covered` tiles: the bytes per covered tile of the sample times the
// count, with a range from the spread between blocks (none when the sample was every tile).
SizeRange scale_sample(const LevelSample& sample, uint64_t covered, bool whole);

// The packer's directories and header beside the tiles.
uint64_t pmtiles_overhead(uint64_t tiles);

// The tiles of a tile set at one zoom, as its own index states them.
struct LevelBytes {
  uint64_t tiles = 0;
  uint64_t bytes = 0;
};

// The levels of `levels` from `min` to `max` (either unset: no bound), summed.
LevelBytes levels_in_range(const std::map<uint32_t, LevelBytes>& levels, std::optional<uint32_t> min,
                           std::optional<uint32_t> max);

// What a run writes in its output folder beyond the output, at the moment it holds the most.
struct ScratchPlan {
  uint64_t raster = 0;     // the warped raster, uncompressed, as the chain writes it
  uint64_t top_tiles = 0;  // the top zoom's tiles (written once in bands, then gathered)
  uint64_t all_tiles = 0;  // every level's tiles in the scratch tile database
  uint64_t output = 0;     // the output, first written under its scratch name
  bool gathers_bands = false;
};

// Peak bytes in the folder while the run goes: the scratch and the output together.
uint64_t peak_bytes(const ScratchPlan& plan);

}  // namespace quillet
