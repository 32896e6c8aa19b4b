/*
 * Converts between tile coordinates and PMTiles tile ids. Ids count all tiles of the lower zooms
 * first, then follow a Hilbert curve within the zoom, so an id is first_tile_id() plus a position
 * on the curve. The two directions must stay exact inverses.
 */
#include "pmtiles/tile_id.hpp"

#include <utility>

namespace quillet::pmtiles {

namespace {

// Reflects and transposes the quadrant so that the sub-curve has the orientation of the whole.
void rotate(std::uint64_t n, std::uint64_t& x, std::uint64_t& y, std::uint64_t rx, std::uint64_t ry) {
  if (ry == 0) {
    if (rx == 1) {
      x = n - 1 - x;
      y = n - 1 - y;
    }
    std::swap(x, y);
  }
}

}  // namespace

std::uint64_t first_tile_id(std::uint32_t z) {
  // (4^z - 1) / 3; z = 32 would need 65 bits, so 32 is computed from 31.
  if (z == 0) return 0;
  // Sums the tiles of all lower zooms: for z = 3 this is 5 for zooms 0 and 1, plus 16 for zoom 2,
  // giving 21.
  const std::uint64_t below = ((std::uint64_t{1} << (2 * (z - 1))) - 1) / 3;
  return below + (std::uint64_t{1} << (2 * (z - 1)));
}

std::uint64_t zxy_to_tile_id(TileCoord coord) {
  const std::uint64_t n = std::uint64_t{1} << coord.z;
  std::uint64_t x = coord.x;
  std::uint64_t y = coord.y;
  std::uint64_t d = 0;
  // Goes from the largest quadrant down, adding the tiles of the quadrants passed. At zoom 1, x =
  // 1 and y = 0 give d = 3, so the id is 1 + 3 = 4.
  for (std::uint64_t s = n / 2; s > 0; s /= 2) {
    const std::uint64_t rx = (x & s) != 0 ? 1 : 0;
    const std::uint64_t ry = (y & s) != 0 ? 1 : 0;
    d += s * s * ((3 * rx) ^ ry);
    rotate(n, x, y, rx, ry);
  }
  return first_tile_id(coord.z) + d;
}

std::uint32_t tile_id_zoom(std::uint64_t id) {
  std::uint32_t z = 0;
  while (z < kMaxZoom && id >= first_tile_id(z + 1)) ++z;
  return z;
}

TileCoord tile_id_to_zxy(std::uint64_t id) {
  const std::uint32_t z = tile_id_zoom(id);
  const std::uint64_t n = std::uint64_t{1} << z;
  std::uint64_t t = id - first_tile_id(z);
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  // Undoes the loop above from the smallest quadrant up, two bits of t at a time; id 4 gives t = 3
  // and returns to x = 1, y = 0.
  for (std::uint64_t s = 1; s < n; s *= 2) {
    const std::uint64_t rx = 1 & (t / 2);
    const std::uint64_t ry = 1 & (t ^ rx);
    rotate(s, x, y, rx, ry);
    x += s * rx;
    y += s * ry;
    t /= 4;
  }
  return TileCoord{z, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
}

}  // namespace quillet::pmtiles
