#pragma once
// Terrain tiles from a raster of heights: the top zoom cut from the warped heights, each level
// below averaged from the heights of the level above (never from colours), every tile encoded
// losslessly, the tiles of a level spread over worker threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "convert/terrain_encoding.hpp"
#include "lib/progress.hpp"

namespace quillet {

inline constexpr uint32_t kTerrainTileSide = 256;
inline constexpr std::size_t kTerrainTilePixels = std::size_t{kTerrainTileSide} * kTerrainTileSide;

// A raster of Float32 heights on a zoom's pixel grid: rows from the north, no-data as NaN,
// stored row after row in the machine's byte order. The first pixel's place among the zoom's
// pixels is counted from the world's western and northern edges.
struct HeightGrid {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t first_column = 0;
  uint64_t first_row = 0;
  bool operator==(const HeightGrid&) const = default;
};

// The grid of the level below: pixels halved, its edges out to whole pixels.
HeightGrid height_grid_below(const HeightGrid& grid);

// One tile of heights (kTerrainTilePixels, rows from the north) as lossless, opaque WebP;
// no-data pixels get kNoDataFillHeight. Empty when no pixel holds data: such tiles are not
// stored. `clamped` grows by the heights the encoding could not hold.
Result<std::vector<uint8_t>> encode_terrain_tile(std::span<const float> heights, TerrainEncoding encoding,
                                                 uint64_t& clamped);

// The heights a map reads from such a tile.
Result<std::vector<double>> decode_terrain_tile(std::span<const uint8_t> webp, TerrainEncoding encoding);

// Halves a square of side 2 × kTerrainTileSide into one tile: each pixel the mean of the heights
// among its four that hold data, NaN when none does.
void halve_heights(std::span<const float> square, std::span<float> tile);

struct TerrainPyramid {
  std::filesystem::path heights;  // the top zoom's heights
  HeightGrid grid;
  uint32_t top = 0;
  uint32_t lowest = 0;  // levels top down to this one
  TerrainEncoding encoding = TerrainEncoding::kTerrainRgb;
  unsigned threads = 1;
  std::filesystem::path tiles;  // the MBTiles written, replacing any file there
  std::string name;             // the tileset's name in it
  // Scratch prefix for the heights of the levels below: "{prefix}{zoom}.f32"; deleted when done.
  std::filesystem::path level_prefix;
  std::string_view stage;  // progress text
  double start = 0;
  double span = 0;
};

struct TerrainOutcome {
  uint64_t tiles = 0;    // tiles stored
  uint64_t clamped = 0;  // top-level heights outside the encoding's range, set to its nearest end
};

// Writes every level, its metadata naming the encoding ("encoding": "mapbox" or "terrarium")
// beside the tile format. A cancel stops every thread before its next tile.
Result<TerrainOutcome> build_terrain_pyramid(const JobContext& job, const TerrainPyramid& request);

}  // namespace quillet
