#pragma once
// The top level of a LERC elevation package (.tpkx or a V2 .tpk) as one raster of heights on
// that zoom's Web Mercator pixels, read bundle by bundle, so that a bundle is the most the
// package ever puts in memory.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "lib/progress.hpp"
#include "tpk/lerc_tile.hpp"

namespace quillet {

// Decodes the package's tiles one at a time; the program's decoder is a child process.
class LercTileDecoder {
 public:
  virtual ~LercTileDecoder() = default;
  // The failure says why in a few words; the raster names the tile.
  virtual Result<LercTile> decode(std::span<const uint8_t> blob) = 0;
  // The same, told the blob asked for next (held by the caller until then), so that a decoder
  // elsewhere can start on it while this one's heights are placed.
  virtual Result<LercTile> decode_ahead(std::span<const uint8_t> blob, std::span<const uint8_t> next) {
    (void)next;
    return decode(blob);
  }
};

inline constexpr double kWebMercatorHalfWorld = 20037508.342789244;

struct ElevationRaster {
  uint32_t zoom = 0;
  uint32_t width = 0;  // pixels
  uint32_t height = 0;
  // Heights a tile holds a side: the tile size, or one more where neighbours share their edge
  // heights (then each height lies on a tile corner's grid, half a pixel from a pixel's edge).
  uint32_t tile_samples = 0;
  double west = 0;  // Web Mercator metres of the raster's outer pixel edges
  double north = 0;
  double resolution = 0;  // metres per pixel
  uint64_t tiles = 0;     // tiles placed
  // Float64 where the first tile's values are 32-bit integers or doubles, which Float32 would
  // round; Float32 for the smaller types, which it holds exactly.
  bool float64 = false;
  // The LERC data type every tile declared; where they differ, the float type stored.
  uint32_t data_type = kLercFloat;
  // The lowest and highest height with data (both NaN when none has).
  double lowest = std::numeric_limits<double>::quiet_NaN();
  double highest = std::numeric_limits<double>::quiet_NaN();
};

// Writes the heights of the package's highest level that holds bundles into `heights` (replaced
// if there), rows from the north, in this machine's byte order, NaN where no tile or the tile's
// mask says no data. Progress runs from 0 to `share` under `stage`. A tile that does not decode
// fails with a sentence naming it and the package.
Result<ElevationRaster> write_elevation_raster(const std::filesystem::path& package, std::string_view package_kind,
                                               const std::filesystem::path& heights, LercTileDecoder& decoder,
                                               const JobContext& job, std::string_view stage, double share);

}  // namespace quillet
