/*
 * Exercises `TileStore` on small files that the local `write` helper builds with the MBTiles
 * writer. Results are checked through the store itself or, once it is closed, through a
 * `SqliteProbe`. Keys here use TMS rows, unlike `put_tile`. Replacement is a sequence of begin,
 * stage and commit, and the tests check it both completed and dropped halfway.
 */
#include "mbtiles/tile_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "mbtiles/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

using testing::SqliteProbe;
using testing::TileRow;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Tiles given with their TMS rows; `put_tile` takes rows from the north.
void write(const std::filesystem::path& path, uint32_t min_zoom, uint32_t max_zoom, const std::vector<TileRow>& tiles) {
  auto writer = create_mbtiles(path);
  ASSERT_TRUE(writer) << writer.error();
  for (const TileRow& t : tiles) {
    const auto z = static_cast<uint32_t>(t.zoom);
    // The flip undoes the one in `put_tile`: at zoom 3 TMS row 7 is passed as 8 - 1 - 7 = 0 and
    // stored as 7 again.
    ASSERT_TRUE(put_tile(*writer, z, static_cast<uint32_t>(t.column), (1U << z) - 1 - static_cast<uint32_t>(t.tms_row),
                         bytes(t.data)));
  }
  ASSERT_TRUE(finish_mbtiles(*writer, "t", "webp", min_zoom, max_zoom, std::nullopt));
}

TEST(TileStore, lists_a_levels_tiles_with_bytes_and_reads_them_by_place) {
  test::TempDir dir;
  const auto path = dir / "t.mbtiles";
  // The tiles go in unsorted, so the order checked below comes from the store.
  write(path, 2, 3, {{3, 5, 1, "b"}, {3, 4, 7, "a"}, {3, 4, 2, ""}, {3, 5, 0, "c"}, {2, 1, 1, "up"}});
  auto store = TileStore::open(path, TileStore::Access::kRead);
  ASSERT_TRUE(store) << store.error();

  auto level = store->keys_at(3);
  ASSERT_TRUE(level) << level.error();
  // By column then row; the tile without bytes is left out.
  EXPECT_EQ(*level, (std::vector<TileKey>{{3, 4, 7}, {3, 5, 0}, {3, 5, 1}}));
  auto above = store->keys_above(2);
  ASSERT_TRUE(above) << above.error();
  EXPECT_EQ(above->size(), 4U) << "every tile above zoom 2, the empty one too";
  auto none = store->keys_at(9);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  // The buffer starts longer than the tile, so the check for exactly "b" shows that `read`
  // replaces the old contents, size included.
  std::vector<uint8_t> out = {'x', 'y', 'z', 'w'};
  auto found = store->read({3, 5, 1}, out);
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(*found);
  EXPECT_EQ(text(out), "b");
  // An absent tile is no failure: the call succeeds and holds false.
  auto missing = store->read({3, 6, 1}, out);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);
  // TMS row 1 at zoom 3 is row 8 - 1 - 1 = 6 from the north.
  EXPECT_EQ(xyz_name({3, 5, 1}), "3/5/6") << "named with rows from the north";
}

TEST(TileStore, added_tiles_replace_those_at_their_places_and_widen_the_declared_minzoom) {
  test::TempDir dir;
  const auto path = dir / "t.mbtiles";
  write(path, 3, 3, {{3, 0, 0, "old"}, {3, 1, 0, "kept"}});
  {
    auto store = TileStore::open(path, TileStore::Access::kWrite);
    ASSERT_TRUE(store) << store.error();
    // The tiles only view these bytes, so the strings are named and outlive `add`.
    const std::string a = "new", b = "parent";
    const StoredTile tiles[] = {{{3, 0, 0}, bytes(a)}, {{2, 0, 0}, bytes(b)}};
    ASSERT_TRUE(store->add(tiles));
  }
  SqliteProbe probe(path);
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{2, 0, 0, "parent"}, {3, 0, 0, "new"}, {3, 1, 0, "kept"}}));
  EXPECT_EQ(probe.meta("minzoom"), "2");
  EXPECT_EQ(probe.meta("maxzoom"), "3");
}

TEST(TileStore, a_replacement_takes_effect_only_when_committed) {
  test::TempDir dir;
  const auto path = dir / "t.mbtiles";
  // Listed in the probe's order, by zoom, column and row, so it can be compared as it is.
  const std::vector<TileRow> before = {{1, 0, 0, "a"}, {1, 1, 1, "b"}, {2, 3, 3, "c"}};
  write(path, 1, 2, before);
  const std::string big = "big";
  {
    // Dropped before the commit: the file is as it was.
    auto store = TileStore::open(path, TileStore::Access::kWrite);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->begin_replacement());
    ASSERT_TRUE(store->stage_replacement({{0, 0, 0}, bytes(big)}));
  }
  EXPECT_EQ(SqliteProbe(path).tiles(), before);
  {
    auto store = TileStore::open(path, TileStore::Access::kWrite);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->begin_replacement());
    // Reads still see the tiles being replaced.
    std::vector<uint8_t> out;
    auto found = store->read({2, 3, 3}, out);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(text(out), "c");
    ASSERT_TRUE(store->stage_replacement({{0, 0, 0}, bytes(big)}));
    ASSERT_TRUE(store->commit_replacement());
  }
  SqliteProbe probe(path);
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{0, 0, 0, "big"}}));
  // Both limits follow the new set: merely widening the old range of 1 to 2 would have left the
  // maximum at 2.
  EXPECT_EQ(probe.meta("minzoom"), "0");
  EXPECT_EQ(probe.meta("maxzoom"), "0");
}

TEST(TileStore, failures_name_the_file_or_the_step) {
  test::TempDir dir;
  auto missing = TileStore::open(dir / "none.mbtiles", TileStore::Access::kRead);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("can't open “none.mbtiles”: ")) << missing.error();

  // A database without the tiles table: every step says which one failed.
  const auto path = dir / "empty.mbtiles";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_utf8(path).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  // Opening succeeds without the table, so the failure shows up in the first statement that uses
  // it.
  auto store = TileStore::open(path, TileStore::Access::kWrite);
  ASSERT_TRUE(store) << store.error();
  auto keys = store->keys_at(0);
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().starts_with("reading tiles: ")) << keys.error();
  std::vector<uint8_t> out;
  // The key has TMS row 1; the message names the tile with its row from the north, 2 - 1 - 1 = 0.
  auto read = store->read({1, 0, 1}, out);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("reading tile 1/0/0: ")) << read.error();
  const std::string a = "a";
  const StoredTile tile{{0, 0, 0}, bytes(a)};
  Status added = store->add({&tile, 1});
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().starts_with("writing tiles: ")) << added.error();
  EXPECT_FALSE(store->stage_replacement(tile)) << "nothing was begun";
}

}  // namespace
}  // namespace quillet
