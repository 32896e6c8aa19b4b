/*
 * Checks the mapping between z/x/y tiles and PMTiles ids in both directions. Known pairs pin the
 * numbering, a full sweep of low zooms and a walk along one zoom check its shape, and corner tiles
 * test the 64-bit limits.
 */
#include "pmtiles/tile_id.hpp"

#include <gtest/gtest.h>

namespace quillet::pmtiles {
namespace {

struct IdCase {
  TileCoord coord;
  std::uint64_t id;
};

TEST(PmtilesTileId, matches_the_published_examples) {
  const IdCase cases[] = {
      {{0, 0, 0}, 0},
      {{1, 0, 0}, 1},
      {{1, 0, 1}, 2},
      {{1, 1, 1}, 3},
      {{1, 1, 0}, 4},
      {{2, 0, 0}, 5},
      {{12, 3423, 1763}, 19078479},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zxy_to_tile_id(c.coord), c.id) << c.coord.z << "/" << c.coord.x << "/" << c.coord.y;
    EXPECT_EQ(tile_id_to_zxy(c.id), c.coord) << c.id;
  }
}

TEST(PmtilesTileId, every_tile_up_to_zoom_eight_round_trips_and_ids_are_dense) {
  for (std::uint32_t z = 0; z <= 8; ++z) {
    const std::uint32_t n = 1u << z;
    // Zoom 8 owns ids 21845 to 87380, as many as its 65536 tiles. With every id in range and none
    // shared, no gap can remain.
    std::vector<bool> seen(std::size_t{n} * n, false);
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t y = 0; y < n; ++y) {
        const std::uint64_t id = zxy_to_tile_id({z, x, y});
        // These range checks must precede the lookups in seen, which they keep inside the vector.
        ASSERT_GE(id, first_tile_id(z));
        ASSERT_LT(id, first_tile_id(z + 1));
        ASSERT_FALSE(seen[id - first_tile_id(z)]) << "two tiles share id " << id;
        seen[id - first_tile_id(z)] = true;
        ASSERT_EQ(tile_id_to_zxy(id), (TileCoord{z, x, y}));
      }
    }
  }
}

TEST(PmtilesTileId, consecutive_ids_are_neighbouring_tiles) {
  // The Hilbert curve property that makes runs of equal tiles likely.
  for (std::uint64_t id = first_tile_id(6); id + 1 < first_tile_id(7); ++id) {
    const TileCoord a = tile_id_to_zxy(id);
    const TileCoord b = tile_id_to_zxy(id + 1);
    const auto dx = a.x > b.x ? a.x - b.x : b.x - a.x;
    const auto dy = a.y > b.y ? a.y - b.y : b.y - a.y;
    ASSERT_EQ(dx + dy, 1u) << id;
  }
}

TEST(PmtilesTileId, the_highest_zooms_fit_in_sixty_four_bits) {
  const std::uint32_t top = kMaxZoom;
  const std::uint32_t last = (1u << top) - 1;
  const TileCoord corners[] = {{top, 0, 0},    {top, last, last}, {top, last, 0},
                               {top, 0, last}, {20, 1048575, 0},  {26, 12345678, 3456789}};
  for (const auto& c : corners) {
    const std::uint64_t id = zxy_to_tile_id(c);
    EXPECT_EQ(tile_id_to_zxy(id), c);
    EXPECT_EQ(tile_id_zoom(id), c.z);
  }
  // The start of zoom 32 is the end of zoom 31, 6148914691236517205. It fits in 64 bits, but 4^32
  // on the way there does not, and a wrapped result would come out too small.
  EXPECT_GT(first_tile_id(32), first_tile_id(31));
  EXPECT_EQ(tile_id_zoom(first_tile_id(31) - 1), 30u);
  EXPECT_EQ(tile_id_zoom(first_tile_id(31)), 31u);
}

}  // namespace
}  // namespace quillet::pmtiles
