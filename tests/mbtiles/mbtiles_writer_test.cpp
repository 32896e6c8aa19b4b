/*
 * Runs the MBTiles writing functions end to end: `create_mbtiles` opens a writer, `put_tile` adds
 * rows, `finish_mbtiles` writes the metadata, and a `SqliteProbe` then reads the file back.
 * Writers live in an inner block, a loop body or a lambda, so they are destroyed before a second
 * connection looks at the file. Tile rows go in counted from the north and come back as TMS rows
 * counted from the south.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <clocale>
#include <fstream>
#include <locale>
#include <string>

#include "base/text.hpp"
#include "mbtiles/mbtiles_merge.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "mbtiles/sqlite_probe.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

using test::TempDir;
using testing::SqliteProbe;
using testing::TileRow;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(MbtilesWriter, stores_tms_rows_replaces_duplicates_and_writes_seven_metadata_rows) {
  TempDir dir;
  const auto path = dir / "out.mbtiles";
  {
    auto writer = create_mbtiles(path);
    ASSERT_TRUE(writer) << writer.error();
    // A row turns into 2^zoom - 1 - row: at zoom 3 row 0 is stored as 7 and row 7 as 0. The same
    // place is written again below, and the later bytes win.
    ASSERT_TRUE(put_tile(*writer, 3, 2, 0, bytes("top")));
    ASSERT_TRUE(put_tile(*writer, 0, 0, 0, bytes("world")));
    ASSERT_TRUE(put_tile(*writer, 3, 5, 7, bytes("bottom")));
    ASSERT_TRUE(put_tile(*writer, 3, 2, 0, bytes("top again")));
    // The extent holds the lowest column and row, then the highest. Columns 2 to 5 of 8 span 2/8 *
    // 360 - 180 = -90 to 6/8 * 360 - 180 = 90 degrees, and rows 0 to 7 cover the full height.
    ASSERT_TRUE(finish_mbtiles(*writer, "Harbor", "jpg", 0, 3, TileExtent{2, 0, 5, 7}));
    auto again = finish_mbtiles(*writer, "Harbor", "jpg", 0, 3, std::nullopt);
    EXPECT_FALSE(again);
  }
  SqliteProbe probe(path);
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{0, 0, 0, "world"}, {3, 2, 7, "top again"}, {3, 5, 0, "bottom"}}));
  EXPECT_EQ(probe.metadata(), (std::vector<std::pair<std::string, std::string>>{
                                  {"name", "Harbor"},
                                  {"format", "jpg"},
                                  {"type", "overlay"},
                                  {"version", "1.2"},
                                  {"minzoom", "0"},
                                  {"maxzoom", "3"},
                                  {"bounds", "-90.000000,-85.051129,90.000000,85.051129"},
                              }));
}

TEST(MbtilesWriter, rows_the_caller_adds_follow_the_seven) {
  test::TempDir dir;
  const auto path = dir / "out.mbtiles";
  {
    auto writer = create_mbtiles(path);
    ASSERT_TRUE(writer) << writer.error();
    const MetadataRow extra[] = {{"encoding", "terrarium"}, {"attribution", "it's ours"}};
    ASSERT_TRUE(finish_mbtiles(*writer, "n", "webp", 0, 0, std::nullopt, extra));
  }
  const auto rows = SqliteProbe(path).metadata();
  ASSERT_EQ(rows.size(), 9U);
  EXPECT_EQ(rows[6].first, "bounds");
  EXPECT_EQ(rows[7], (std::pair<std::string, std::string>{"encoding", "terrarium"}));
  EXPECT_EQ(rows[8], (std::pair<std::string, std::string>{"attribution", "it's ours"}));
}

TEST(MbtilesWriter, merging_keeps_present_tiles_and_widens_the_zoom_range) {
  TempDir dir;
  // A folder name beyond ASCII: SQLite is handed the other file's name as UTF-8 text.
  const auto folder = dir.path() / path_from_utf8("Karten \xC3\xA9 \xE5\x9C\xB0\xE5\x9B\xB3");
  std::filesystem::create_directory(folder);
  const auto write = [](const std::filesystem::path& path, uint32_t min_zoom, std::vector<TileRow> tiles) {
    auto writer = create_mbtiles(path);
    ASSERT_TRUE(writer) << writer.error();
    for (const auto& t : tiles) {
      // `tms_row` is handed over as a row from the north here, so the stored row differs: 2/1/1 is
      // stored with row 4 - 1 - 1 = 2, and 1/0/0 with row 1.
      ASSERT_TRUE(put_tile(*writer, static_cast<uint32_t>(t.zoom), static_cast<uint32_t>(t.column),
                           static_cast<uint32_t>(t.tms_row), bytes(t.data)));
    }
    ASSERT_TRUE(finish_mbtiles(*writer, "m", "png", min_zoom, 2, std::nullopt));
  };
  write(folder / "into.mbtiles", 2, {{2, 1, 1, "kept"}});
  write(folder / "from.mbtiles", 1, {{2, 1, 1, "not taken"}, {1, 0, 0, "added"}});
  // The source comes first, the target second. Both hold 2/1/1 and the target's bytes stay, while
  // the minimum zoom becomes the lower of 2 and 1.
  ASSERT_TRUE(merge_mbtiles_tiles(folder / "from.mbtiles", folder / "into.mbtiles"));
  SqliteProbe probe(folder / "into.mbtiles");
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{1, 0, 1, "added"}, {2, 1, 2, "kept"}}));
  EXPECT_EQ(probe.meta("minzoom"), "1");
}

TEST(MbtilesWriter, replaces_an_existing_file_completely) {
  TempDir dir;
  const auto path = dir / "out.mbtiles";
  std::ofstream(path, std::ios::binary) << "not a database";
  for (const char* data : {"first run", "second run"}) {
    auto writer = create_mbtiles(path);
    ASSERT_TRUE(writer) << writer.error();
    // The two runs use different columns, so a row left from the first run would show up beside
    // the second instead of being overwritten by it.
    ASSERT_TRUE(put_tile(*writer, 1, std::string(data) == "first run" ? 0 : 1, 0, bytes(data)));
    ASSERT_TRUE(finish_mbtiles(*writer, "n", "png", 1, 1, std::nullopt));
  }
  SqliteProbe probe(path);
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{1, 1, 1, "second run"}}));
  EXPECT_EQ(probe.metadata().size(), 7u);
  EXPECT_EQ(probe.meta("bounds"), "-180,-85.05112878,180,85.05112878");
}

TEST(MbtilesWriter, an_abandoned_writer_commits_nothing_and_closes) {
  TempDir dir;
  const auto path = dir / "out.mbtiles";
  {
    auto writer = create_mbtiles(path);
    ASSERT_TRUE(writer) << writer.error();
    ASSERT_TRUE(put_tile(*writer, 0, 0, 0, bytes("x")));
  }
  // The connection is closed: another connection can take an exclusive lock at once.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_utf8(path).c_str(), &db), SQLITE_OK);
  // A lock still held elsewhere would give SQLITE_BUSY here at once, as no busy timeout is set.
  EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE; COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(MbtilesWriter, reports_failures_with_their_prefixes) {
  TempDir dir;
  auto nowhere = create_mbtiles(dir / "no" / "such" / "dir.mbtiles");
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().starts_with("can't create MBTiles: ")) << nowhere.error();

  // A directory at the path survives the delete and cannot be opened as a database.
  std::filesystem::create_directories(dir / "taken.mbtiles" / "child");
  auto taken = create_mbtiles(dir / "taken.mbtiles");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("can't create MBTiles: ") || taken.error().starts_with("MBTiles schema: "))
      << taken.error();
}

TEST(MbtilesWriter, bounds_describe_the_outer_tile_edges) {
  // At zoom 2 a tile is 90 degrees wide, so column 1 runs from -90 to 0; row 1 from the north
  // reaches from the equator up to 66.51. Without an extent the text is the whole world, written
  // with other digits.
  struct Case {
    uint32_t zoom;
    std::optional<TileExtent> extent;
    const char* text;
  } cases[] = {
      {1, TileExtent{0, 0, 1, 1}, "-180.000000,-85.051129,180.000000,85.051129"},
      {2, TileExtent{1, 1, 1, 1}, "-90.000000,0.000000,0.000000,66.513260"},
      {0, TileExtent{0, 0, 0, 0}, "-180.000000,-85.051129,180.000000,85.051129"},
      {5, std::nullopt, "-180,-85.05112878,180,85.05112878"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounds_text(c.zoom, c.extent), c.text) << c.zoom;
}

TEST(MbtilesWriter, bounds_text_ignores_a_decimal_comma_locale) {
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // The new locale owns the facet. It has no name, so making it global leaves the C locale alone,
  // which is why `setlocale` is called as well.
  const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  const bool c_locale_set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  const std::string text = bounds_text(2, TileExtent{1, 1, 1, 1});
  // Both locales go back before the first assertion, so a failure can't leave them changed for
  // later tests.
  std::setlocale(LC_ALL, "C");
  std::locale::global(previous);
  EXPECT_EQ(text, "-90.000000,0.000000,0.000000,66.513260");
  if (!c_locale_set) GTEST_SKIP() << "de_DE.UTF-8 is not installed; only the C++ global locale was changed";
}

}  // namespace
}  // namespace quillet
