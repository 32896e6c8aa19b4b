#pragma once
// The levels below a WebP tile set's top zoom, each tile reduced from the four tiles under it,
// the tiles of a level spread over worker threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/progress.hpp"

namespace quillet {

inline constexpr uint32_t kTileSide = 256;
inline constexpr std::size_t kTileRgbaBytes = std::size_t{kTileSide} * kTileSide * 4;

// The RGBA pixels of a 256 × 256 WebP tile, rows from the north; fully opaque when it has no alpha.
Result<std::vector<uint8_t>> decode_webp_tile(std::span<const uint8_t> webp);

// The tiler's lossy WebP quality when the user chose none.
inline constexpr float kDefaultWebpQuality = 75;

// The tile as the tiler encodes it: lossy at `quality` (the tiler's 75 unless chosen), without
// alpha when every pixel is opaque. Empty when every pixel is transparent: such tiles are not stored.
Result<std::vector<uint8_t>> encode_webp_tile(std::span<const uint8_t> rgba, float quality = kDefaultWebpQuality);

// Square RGBA pixels of side `side` as lossy WebP at `quality`, as the tiler encodes them:
// RGB only when `opaque`, so the tile carries no alpha plane.
Result<std::vector<uint8_t>> encode_webp_pixels(std::span<const uint8_t> rgba, uint32_t side, float quality,
                                                bool opaque);

// Writes the child tile halved into quarter (qx, qy) of the parent, both RGBA 256 × 256; each
// pixel the mean of four, colours weighted by their alpha so transparent pixels add no colour.
// No child leaves the quarter transparent. `nearest` takes each block's north-western pixel instead,
// for the user who chose nearest-neighbour resampling.
void reduce_into_quarter(const uint8_t* child, uint32_t qx, uint32_t qy, std::span<uint8_t> parent,
                         bool nearest = false);

struct LowerLevels {
  std::filesystem::path tiles;  // MBTiles holding the top zoom's WebP tiles; the levels are added to it
  uint32_t top = 0;
  uint32_t lowest = 0;  // levels top - 1 down to this one
  unsigned threads = 1;
  std::string_view stage;  // progress text
  double start = 0;
  std::vector<double> spans;            // share of the bar per level, top - 1 first
  float quality = kDefaultWebpQuality;  // WebP quality of the new tiles
  bool nearest = false;                 // reduce by nearest neighbour rather than the mean
};

// Builds the levels one after another, each from the one above; the tiles of one level are
// computed side by side and written together, so any thread count gives the same bytes. A
// cancel stops every thread before the next tile and writes nothing more.
Status build_lower_levels(const JobContext& job, const LowerLevels& request);

}  // namespace quillet
