#pragma once
// 512-pixel tiles from a pyramid of 256-pixel ones: a 512-pixel tile at zoom z shows what four
// 256-pixel tiles at z + 1 do, so each is the four stitched together, no resampling.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/progress.hpp"

namespace quillet {

inline constexpr uint32_t kLargeTileSide = 512;

// The RGBA pixels of a 512 × 512 WebP tile; empty when every pixel is transparent.
Result<std::vector<uint8_t>> encode_large_webp_tile(std::span<const uint8_t> rgba, float quality);

struct LargeTiles {
  std::filesystem::path tiles;  // MBTiles of 256-pixel WebP tiles; its tiles are replaced
  float quality = 75;
  std::string_view stage;  // progress text
  double start = 0;
  double span = 0;
};

// Replaces the 256-pixel tiles of every zoom z + 1 by 512-pixel ones at z (zoom 0's own tile
// has no parent and goes), and the declared zoom range with theirs. A cancel stops it before
// the next tile and leaves the database as it was.
Status stitch_large_tiles(const JobContext& job, const LargeTiles& request);

}  // namespace quillet
