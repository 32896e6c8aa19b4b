// pmtiles_testgen CASE OUT.mbtiles: writes one of the generated MBTiles cases
// that the read-back test converts; `--list` names them.

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "support/mbtiles_builder.hpp"

namespace {

using quillet::Status;
using quillet::pmtiles::testing::fake_tile;
using quillet::pmtiles::testing::Layout;
using quillet::pmtiles::testing::MbtilesBuilder;
using quillet::pmtiles::testing::Random;

// Every zoom 0 to `top` in full, z/x/y order, until `limit` tiles are written.
Status pyramid(MbtilesBuilder& b, std::uint32_t top, std::uint64_t limit,
               const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t, std::uint32_t)>& content) {
  // The limit is tested before a tile is made, so exactly `limit` tiles are written and 0 writes
  // none. Content is asked for in writing order, which keeps random draws repeatable.
  std::uint64_t count = 0;
  for (std::uint32_t z = 0; z <= top; ++z) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = 0; x < n; ++x) {
      for (std::uint32_t y = 0; y < n; ++y) {
        if (count++ == limit) return quillet::ok();
        if (auto s = b.tile(z, x, y, content(z, x, y)); !s) return s;
      }
    }
  }
  return quillet::ok();
}

// Each writer seeds its own Random, so a case produces the same tiles whichever other cases exist.
Status single_z0(MbtilesBuilder& b) {
  Random r(1);
  if (auto s = b.metadata("name", "one tile"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  return b.tile(0, 0, 0, fake_tile("png", 200, r));
}

// Zooms 0 to 9 would hold 349525 tiles. Zooms 0 to 8 take 87381 of the 300000, and the other
// 212619 fill columns 0 to 414 of zoom 9 and the first 139 rows of column 415. Sizes run from 9 to
// 64 bytes, so at least one random byte follows the PNG signature.
Status leaves(MbtilesBuilder& b) {
  Random r(2);
  if (auto s = b.metadata("name", "many unique tiles"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  // Random lengths make the directory incompressible enough to need leaves.
  return pyramid(b, 9, 300000,
                 [&](std::uint32_t, std::uint32_t, std::uint32_t) { return fake_tile("png", 9 + r.below(56), r); });
}

// Long stretches of identical tiles with one patch of varied ones. The two shared tiles are made
// once up front, so their bytes repeat exactly.
Status runs(MbtilesBuilder& b) {
  Random r(3);
  const auto ocean = fake_tile("png", 300, r);
  const auto ice = fake_tile("png", 120, r);
  if (auto s = b.metadata("name", "mostly ocean"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  if (auto s = b.metadata("bounds", "-180,-85.05112878,180,85.05112878"); !s) return s;
  return pyramid(b, 8, ~std::uint64_t{0}, [&](std::uint32_t z, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t n = 1u << z;
    if (y == 0) return ice;
    // At zoom 8 the patch spans columns 32 to 63 and rows 85 to 127, which is 1376 tiles. It first
    // appears at zoom 2 as the single tile 2/0/1, because n / 8 and n / 4 are both 0 below that.
    if (x >= n / 8 && x < n / 4 && y >= n / 3 && y < n / 2) return fake_tile("png", 50 + r.below(200), r);
    return ocean;
  });
}

Status zoom0_20(MbtilesBuilder& b) {
  Random r(4);
  if (auto s = b.metadata("name", "every zoom"); !s) return s;
  if (auto s = b.metadata("format", "jpg"); !s) return s;
  for (std::uint32_t z = 0; z <= 20; ++z) {
    const std::uint32_t n = 1u << z;
    // The set removes cells that coincide at low zooms, which the unique index would reject. Zoom
    // 0 has one cell, zoom 1 three and later zooms four, 80 tiles in all. Its sorted order also
    // fixes the order of the random draws.
    std::set<std::pair<std::uint32_t, std::uint32_t>> cells = {{0, 0}, {n - 1, n - 1}, {n / 2, n / 3}, {n - 1, 0}};
    for (const auto& [x, y] : cells) {
      if (auto s = b.tile(z, x, y, fake_tile("jpeg", 40 + r.below(100), r)); !s) return s;
    }
  }
  return quillet::ok();
}

// The tiles table exists but has no rows, unlike no_tiles_table, where the table itself is absent.
Status empty(MbtilesBuilder& b) { return b.metadata("name", "no tiles"); }

Status mvt_gzip(MbtilesBuilder& b) {
  Random r(5);
  if (auto s = b.metadata("name", "vector"); !s) return s;
  if (auto s = b.metadata("format", "pbf"); !s) return s;
  // The JSON carries a name that competes with the plain name row above.
  if (auto s = b.metadata("json", R"({"vector_layers":[{"id":"water","fields":{"kind":"String"}}],"name":"ignored"})");
      !s)
    return s;
  return pyramid(b, 2, ~std::uint64_t{0},
                 [&](std::uint32_t, std::uint32_t, std::uint32_t) { return fake_tile("gzip", 30 + r.below(60), r); });
}

// The bytes and the format row disagree on purpose, so a reader that trusts the row gets the wrong
// type.
Status webp_as_png(MbtilesBuilder& b) {
  Random r(6);
  if (auto s = b.metadata("name", "webp labelled png"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  return pyramid(b, 1, ~std::uint64_t{0},
                 [&](std::uint32_t, std::uint32_t, std::uint32_t) { return fake_tile("webp", 100, r); });
}

Status mixed(MbtilesBuilder& b) {
  Random r(7);
  if (auto s = b.metadata("name", "mostly jpeg"); !s) return s;
  // One PNG at zoom 0 against four JPEGs at zoom 1, with no format row to settle it.
  return pyramid(b, 1, ~std::uint64_t{0}, [&](std::uint32_t z, std::uint32_t, std::uint32_t) {
    return fake_tile(z == 0 ? "png" : "jpeg", 100, r);
  });
}

// The bounds enclose no area and lie away from the tiles: at zoom 3 a column is 45 degrees wide,
// so columns 1 and 2 cover longitudes -135 to -45.
Status zero_bounds(MbtilesBuilder& b) {
  Random r(8);
  if (auto s = b.metadata("name", "zero-area bounds"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  if (auto s = b.metadata("bounds", "0,0,0,0"); !s) return s;
  for (std::uint32_t x = 1; x <= 2; ++x) {
    for (std::uint32_t y = 1; y <= 2; ++y) {
      if (auto s = b.tile(3, x, y, fake_tile("png", 90, r)); !s) return s;
    }
  }
  return quillet::ok();
}

// Written in three view layouts. The 85 tiles of zooms 0 to 3 share three images, whose lengths of
// 150, 160 and 170 bytes keep their ids apart.
Status view_dedup(MbtilesBuilder& b) {
  Random r(9);
  std::vector<std::vector<std::uint8_t>> pool;
  for (int i = 0; i < 3; ++i) pool.push_back(fake_tile("jpeg", 150 + 10 * static_cast<std::size_t>(i), r));
  if (auto s = b.metadata("name", "view over images"); !s) return s;
  if (auto s = b.metadata("format", "jpeg"); !s) return s;
  if (auto s = b.metadata("bounds", "-180,-85,180,85"); !s) return s;
  if (auto s = b.metadata("center", "10,20,2"); !s) return s;
  // Columns 0 and 1 get the same image in a row, as do 2 and 3; tile x 5, y 3 takes (2 + 3) % 3 =
  // image 2.
  return pyramid(b, 3, ~std::uint64_t{0},
                 [&](std::uint32_t, std::uint32_t x, std::uint32_t y) { return pool[(x / 2 + y) % 3]; });
}

// Needs a layout without the unique index, which would refuse the second row.
Status no_index_dups(MbtilesBuilder& b) {
  Random r(10);
  if (auto s = b.metadata("name", "repeated rows"); !s) return s;
  if (auto s = pyramid(b, 1, ~std::uint64_t{0},
                       [&](std::uint32_t, std::uint32_t, std::uint32_t) { return fake_tile("png", 80, r); });
      !s) {
    return s;
  }
  // A second row for z1 0/0: readers must get this one.
  return b.tile(1, 0, 0, fake_tile("png", 81, r));
}

// A valid tile comes first, then one at zoom 32, so the bad row is not the only one in the table.
Status zoom_out_of_range(MbtilesBuilder& b) {
  Random r(11);
  if (auto s = b.tile(0, 0, 0, fake_tile("png", 50, r)); !s) return s;
  return b.tile_tms(32, 0, 0, fake_tile("png", 50, r));
}

Status row_out_of_range(MbtilesBuilder& b) {
  Random r(12);
  // Zoom 2 has rows 0 to 3, so row 4 is one past the end. tile() cannot produce it, as its flip
  // would need y to be -1.
  return b.tile_tms(2, 1, 4, fake_tile("png", 50, r));
}

Status no_tiles_table(MbtilesBuilder& b) { return b.metadata("name", "metadata only"); }

Status empty_blobs(MbtilesBuilder& b) {
  Random r(13);
  if (auto s = b.metadata("format", "png"); !s) return s;
  // Column 1 is empty, which makes two tiles at zoom 1 and four at zoom 2, 6 of the 21. Empty
  // tiles take no random draws.
  return pyramid(b, 2, ~std::uint64_t{0}, [&](std::uint32_t, std::uint32_t x, std::uint32_t) {
    return x == 1 ? std::vector<std::uint8_t>{} : fake_tile("png", 60, r);
  });
}

// Rows far from tile-id order (highest zoom first, columns and rows backwards), with shared
// contents whose later tiles in tile-id order come first in the table.
Status backwards_shared(MbtilesBuilder& b) {
  Random r(14);
  std::vector<std::vector<std::uint8_t>> pool;
  // Pool tiles have 200 to 290 bytes and unique ones 100 to 149, so a unique tile never equals a
  // pooled one.
  for (int i = 0; i < 4; ++i) pool.push_back(fake_tile("png", 200 + 30 * static_cast<std::size_t>(i), r));
  if (auto s = b.metadata("name", "backwards"); !s) return s;
  if (auto s = b.metadata("format", "png"); !s) return s;
  // Testing before the decrement lets an unsigned counter run from 3 down to 0 and stop there; the
  // two inner loops do the same.
  for (std::uint32_t z = 4; z-- > 0;) {
    const std::uint32_t n = 1u << z;
    for (std::uint32_t x = n; x-- > 0;) {
      for (std::uint32_t y = n; y-- > 0;) {
        // Every third tile unique, the others from the pool.
        const auto content = (x + y) % 3 == 0 ? fake_tile("png", 100 + r.below(50), r) : pool[(x * 7 + y) % 4];
        if (auto s = b.tile(z, x, y, content); !s) return s;
      }
    }
  }
  return quillet::ok();
}

// Pairs a schema with the function that fills it, so one writer can serve several layouts, as
// view_dedup does.
struct Case {
  Layout layout;
  Status (*write)(MbtilesBuilder&);
};

const std::map<std::string, Case>& cases() {
  // Built on first use and kept until exit, so main() can hold a reference into it. The map's
  // order makes --list print names alphabetically.
  static const std::map<std::string, Case> kCases = {
      {"single_z0", {Layout::kTable, single_z0}},
      {"leaves", {Layout::kTable, leaves}},
      {"runs", {Layout::kTable, runs}},
      {"zoom0_20", {Layout::kTable, zoom0_20}},
      {"empty", {Layout::kTable, empty}},
      {"mvt_gzip", {Layout::kTable, mvt_gzip}},
      {"webp_as_png", {Layout::kTable, webp_as_png}},
      {"mixed", {Layout::kTable, mixed}},
      {"zero_bounds", {Layout::kTable, zero_bounds}},
      {"view_dedup", {Layout::kView, view_dedup}},
      {"view_unindexed", {Layout::kViewNoIndex, view_dedup}},
      {"view_aliased_unindexed", {Layout::kViewAliasNoIndex, view_dedup}},
      {"no_index_dups", {Layout::kTableNoIndex, no_index_dups}},
      {"zoom_out_of_range", {Layout::kTable, zoom_out_of_range}},
      {"row_out_of_range", {Layout::kTable, row_out_of_range}},
      {"no_tiles_table", {Layout::kNoTiles, no_tiles_table}},
      {"empty_blobs", {Layout::kTable, empty_blobs}},
      {"backwards_shared", {Layout::kTable, backwards_shared}},
  };
  return kCases;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--list") {
    for (const auto& [name, unused] : cases()) std::printf("%s\n", name.c_str());
    return 0;
  }
  // Checked before create(), which deletes the output path, so a mistyped case leaves an existing
  // file alone. Wrong usage exits with 2, a failed write with 1.
  if (argc != 3 || cases().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: pmtiles_testgen CASE OUT.mbtiles (see --list)\n");
    return 2;
  }
  const Case& c = cases().at(argv[1]);
  auto builder = MbtilesBuilder::create(argv[2], c.layout);
  if (!builder) {
    std::fprintf(stderr, "%s\n", builder.error().c_str());
    return 1;
  }
  if (auto s = c.write(*builder); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  // The rows sit in an open transaction until this commit, so its failure counts as a failed case.
  if (auto s = builder->finish(); !s) {
    std::fprintf(stderr, "%s\n", s.error().c_str());
    return 1;
  }
  return 0;
}
