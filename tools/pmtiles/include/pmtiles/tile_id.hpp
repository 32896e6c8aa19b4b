#pragma once
// Tile ids of the archive: the position of a tile on the chain of Hilbert curves
// that starts at zoom 0 and counts every tile of every lower zoom first.

#include <cstdint>

namespace quillet::pmtiles {

// Highest zoom whose ids still fit in 64 bits.
inline constexpr std::uint32_t kMaxZoom = 31;
// Deeper tiles have ids, but readers of archives refuse them; we never write them.
inline constexpr std::uint32_t kMaxReadableZoom = 26;

struct TileCoord {
  std::uint32_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;  // counted from the north (XYZ)
  friend bool operator==(const TileCoord&, const TileCoord&) = default;
};

// Number of tiles on all zooms below z: the id of the first tile of zoom z.
std::uint64_t first_tile_id(std::uint32_t z);

// Requires z <= kMaxZoom and x, y < 2^z.
std::uint64_t zxy_to_tile_id(TileCoord coord);

// Any id below first_tile_id(kMaxZoom + 1) maps back to its tile.
TileCoord tile_id_to_zxy(std::uint64_t id);

// The zoom an id belongs to.
std::uint32_t tile_id_zoom(std::uint64_t id);

}  // namespace quillet::pmtiles
