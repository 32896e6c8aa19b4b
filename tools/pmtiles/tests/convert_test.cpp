/*
 * Runs convert_mbtiles on small MBTiles files written to the temp directory and checks the archive
 * header, the metadata, the warnings and the error texts. ZoomFilterTest writes a common input
 * before its tests and covers zoom filters and the bounds that follow from them. LayoutTest leaves
 * the input to the test and gathers warnings, to compare storage layouts, scan thread counts, row
 * limits and the choice of tile type. Inputs with oddly typed rows or hand-made views are built
 * through SQLite directly, the others through MbtilesBuilder.
 */
#include "pmtiles/convert.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pmtiles/format.hpp"
#include "pmtiles/gzip.hpp"
#include "pmtiles/stop_cleanup.hpp"
#include "support/mbtiles_builder.hpp"

namespace quillet::pmtiles {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes unchanged on systems that translate line ends. A file that cannot be
// opened reads as an empty string rather than failing.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(PmtilesConvert, the_temp_file_sits_beside_the_output_with_the_pid) {
  EXPECT_EQ(temp_path_for("/out/map.pmtiles", 4242), std::filesystem::path("/out/map.pmtiles.tmp-4242"));
  // A bare file name has no parent, and the temp path must not gain one.
  EXPECT_EQ(temp_path_for("map.pmtiles", 7).parent_path(), std::filesystem::path());
}

// SetUp writes the input, convert packs it with a zoom filter, and metadata_of reads the metadata
// back out of the archive that convert left at output(). The directory name holds the process id
// and the test name, so tests running side by side do not share files.
class ZoomFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() / ("pmtiles-zoom-" + std::to_string(process_id()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left.
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
    // WebP tiles under a format row that says png; zooms 2 to 5 over the north-west quarter,
    // declared bounds a little inside it.
    auto b = testing::MbtilesBuilder::create(input(), testing::Layout::kTable);
    ASSERT_TRUE(b) << b.error();
    testing::Random r(11);
    for (std::uint32_t z = 2; z <= 5; ++z) {
      // Half the columns and half the rows of a level: 2 by 2 tiles at zoom 2, 4 by 4 at zoom 3, 8
      // by 8 at zoom 4 and 16 by 16 at zoom 5. The tests' tile counts of 4, 16, 64 and 256 come
      // from here.
      const std::uint32_t half = (1u << z) / 2;
      for (std::uint32_t x = 0; x < half; ++x) {
        for (std::uint32_t y = 0; y < half; ++y) ASSERT_TRUE(b->tile(z, x, y, testing::fake_tile("webp", 40, r)));
      }
    }
    ASSERT_TRUE(b->metadata("name", "quarter"));
    ASSERT_TRUE(b->metadata("format", "png"));
    ASSERT_TRUE(b->metadata("minzoom", "2"));
    ASSERT_TRUE(b->metadata("maxzoom", "5"));
    // The tiles reach from -180 to 0 and from 0 to about 85.05 degrees, so this box lies well
    // inside them.
    ASSERT_TRUE(b->metadata("bounds", "-170,10,-10,80"));
    ASSERT_TRUE(b->finish());
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::filesystem::path input() const { return m_dir / "in.mbtiles"; }
  std::filesystem::path output() const { return m_dir / "out.pmtiles"; }

  Result<ConvertSummary> convert(const ZoomFilter& zoom) {
    return convert_mbtiles(input(), output(), temp_path_for(output(), 1), {}, zoom);
  }

  // Cuts the metadata out of the archive by the header's offset and length and unpacks it. ASSERT
  // macros need a function returning void, so a failed unpacking is recorded with EXPECT and a
  // null value is returned. Call it after a successful convert, with that run's header.
  nlohmann::json metadata_of(const Header& h) {
    std::ifstream in(output(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    auto plain = gzip_decompress(std::span(bytes).subspan(h.metadata_offset, h.metadata_length), 1 << 20);
    EXPECT_TRUE(plain) << plain.error();
    return plain ? nlohmann::json::parse(plain->begin(), plain->end()) : nlohmann::json();
  }

  std::filesystem::path m_dir;
};

TEST_F(ZoomFilterTest, keeps_the_chosen_levels_and_says_so_everywhere) {
  struct Case {
    ZoomFilter zoom;
    std::uint8_t min, max;
    std::uint64_t tiles;
  };
  // Limits are inclusive and an unset one leaves its side open. The expected zooms are those of
  // the tiles kept, not those asked for: 0 to 3 gives 2 to 3, because the input starts at zoom 2.
  const Case cases[] = {
      {{3, 4}, 3, 4, 16 + 64}, {{std::nullopt, 2}, 2, 2, 4},  {{5, std::nullopt}, 5, 5, 256},
      {{0, 3}, 2, 3, 4 + 16},  {{}, 2, 5, 4 + 16 + 64 + 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zoom.min.value_or(99)) + "-" + std::to_string(c.zoom.max.value_or(99)));
    auto done = convert(c.zoom);
    ASSERT_TRUE(done) << done.error();
    const Header& h = done->header;
    EXPECT_EQ(h.min_zoom, c.min);
    EXPECT_EQ(h.max_zoom, c.max);
    EXPECT_EQ(h.addressed_tiles, c.tiles);
    EXPECT_EQ(h.tile_type, TileType::kWebp);
    const auto meta = metadata_of(h);
    // The bytes decide the format, filter or not.
    EXPECT_EQ(meta["format"], "webp");
    EXPECT_EQ(meta["name"], "quarter");
    // With a filter, the input's rows "2" and "5" no longer hold, so the metadata must carry the
    // kept range. The values are strings and are compared as text.
    if (c.zoom.active()) {
      EXPECT_EQ(meta["minzoom"], std::to_string(c.min));
      EXPECT_EQ(meta["maxzoom"], std::to_string(c.max));
    }
    // The kept tiles cover the north-west quarter; the declared bounds lie inside it and stay.
    EXPECT_NEAR(h.min_lon_e7 / 1e7, -170, 1e-6);
    EXPECT_NEAR(h.max_lon_e7 / 1e7, -10, 1e-6);
    EXPECT_NEAR(h.max_lat_e7 / 1e7, 80, 1e-6);
  }
}

TEST_F(ZoomFilterTest, bounds_shrink_to_the_kept_tiles) {
  // World-wide declared bounds over one kept tile: the bounds become that tile's.
  auto b = testing::MbtilesBuilder::create(input(), testing::Layout::kTable);
  ASSERT_TRUE(b) << b.error();
  testing::Random r(3);
  ASSERT_TRUE(b->tile(0, 0, 0, testing::fake_tile("png", 30, r)));
  // The tile that {2, 2} keeps: column 0 of 4 spans -180 to -90, and row 1 of 4 spans 0 to 66.51
  // degrees north. The zoom 0 tile above must not count, or the extent would be the whole world.
  ASSERT_TRUE(b->tile(2, 0, 1, testing::fake_tile("png", 30, r)));
  ASSERT_TRUE(b->metadata("bounds", "-180,-85,180,85"));
  ASSERT_TRUE(b->finish());
  auto done = convert({2, 2});
  ASSERT_TRUE(done) << done.error();
  const Header& h = done->header;
  EXPECT_NEAR(h.min_lon_e7 / 1e7, -180, 1e-6);
  EXPECT_NEAR(h.max_lon_e7 / 1e7, -90, 1e-6);
  const auto meta = metadata_of(h);
  double w = 0, south = 0, e = 0, n = 0;
  // The metadata holds the bounds as one text, west, south, east, north. Fewer than four numbers
  // read would leave zeros in the variables, so the test stops there.
  ASSERT_EQ(std::sscanf(meta["bounds"].get<std::string>().c_str(), "%lf,%lf,%lf,%lf", &w, &south, &e, &n), 4);
  EXPECT_NEAR(w, -180, 1e-9);
  EXPECT_NEAR(south, 0, 1e-9);
  EXPECT_NEAR(e, -90, 1e-9);
  EXPECT_NEAR(n, 66.51326044, 1e-6);
  EXPECT_EQ(meta["format"], "png");
}

TEST_F(ZoomFilterTest, a_range_outside_the_input_is_refused_with_its_own_range) {
  struct Case {
    ZoomFilter zoom;
    std::string error;
  };
  // One case for each wording: a range, only a lower limit, only an upper limit, and a single
  // level where both limits are equal.
  const Case cases[] = {
      {{0, 1}, "\u201cin.mbtiles\u201d holds zoom 2\u20135; nothing in 0\u20131"},
      {{6, std::nullopt}, "\u201cin.mbtiles\u201d holds zoom 2\u20135; nothing at 6 or above"},
      {{std::nullopt, 1}, "\u201cin.mbtiles\u201d holds zoom 2\u20135; nothing at 1 or below"},
      {{7, 7}, "\u201cin.mbtiles\u201d holds zoom 2\u20135; nothing at 7"},
  };
  for (const auto& c : cases) {
    auto done = convert(c.zoom);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_FALSE(std::filesystem::exists(output()));
  }
}

// An MBTiles file with one tile row given as SQL literals, typed as the literal says.
fs::path mbtiles_with_row(const fs::path& dir, const std::string& values) {
  const fs::path path = dir / "rows.mbtiles";
  // The path is the same for each call, and CREATE TABLE would fail on a file that already has the
  // tables.
  fs::remove(path);
  sqlite3* db = nullptr;
  const std::u8string name = path.u8string();  // SQLite takes UTF-8 on every system
  EXPECT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db), SQLITE_OK);
  // The zoom 0 row is a valid PNG tile, so a refusal comes from the second row and not from an
  // empty file. The values are pasted into the SQL unquoted, so that 1.7, '1' and x'01' keep their
  // own types until the column's affinity applies.
  const std::string sql =
      "CREATE TABLE metadata (name text, value text);"
      "CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);"
      "INSERT INTO tiles VALUES (0, 0, 0, x'89504e470d0a1a0a00');"
      "INSERT INTO tiles VALUES (" +
      values + ");";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  return path;
}

TEST(PmtilesConvert, rows_that_are_not_whole_numbers_and_blobs_are_refused) {
  const fs::path dir = fs::temp_directory_path() / ("quillet-pmtiles-rows-" + std::to_string(process_id()));
  fs::create_directories(dir);
  struct Case {
    std::string values;
    std::string error;  // empty: converted
  };
  // Integer affinity changes a value only if nothing is lost: '1' becomes 1, while 1.7 stays a
  // real, '1abc' stays text and x'01' stays a blob. Zoom 26 is the highest accepted, and 27 is the
  // first refused.
  const Case cases[] = {
      {"1, 1, 1, x'89504e470d0a1a0a01'", ""},
      // Text that the column's integer affinity turns into a number is a number.
      {"'1', '0', '1', x'89504e470d0a1a0a01'", ""},
      {"1.7, 1, 1, x'89504e470d0a1a0a01'", "has a tile whose zoom level, column or row is not a whole number (1.7)"},
      {"'1abc', 1, 1, x'89504e470d0a1a0a01'",
       "has a tile whose zoom level, column or row is not a whole number (1abc)"},
      {"1, 0.5, 1, x'89504e470d0a1a0a01'", "has a tile whose zoom level, column or row is not a whole number (0.5)"},
      {"1, 1, x'01', x'89504e470d0a1a0a01'", "is not a whole number"},
      {"1, 1, 1, 'a text tile'", "has a tile whose data is not a blob (at zoom 1, column 1)"},
      {"1, 1, 1, 42", "has a tile whose data is not a blob (at zoom 1, column 1)"},
      {"26, 0, 0, x'89504e470d0a1a0a01'", ""},
      {"27, 0, 0, x'89504e470d0a1a0a01'", "has a tile at zoom 27, out of range (0 to 26)"},
      {"31, 0, 0, x'89504e470d0a1a0a01'", "has a tile at zoom 31, out of range (0 to 26)"},
  };
  for (const auto& c : cases) {
    const fs::path input = mbtiles_with_row(dir, c.values);
    const fs::path output = dir / "out.pmtiles";
    auto converted = convert_mbtiles(input, output, temp_path_for(output, process_id()), ConvertHooks{});
    if (c.error.empty()) {
      EXPECT_TRUE(converted) << c.values << ": " << converted.error();
    } else {
      ASSERT_FALSE(converted) << c.values;
      // Only part of the message is compared, since the cases leave out its beginning.
      EXPECT_NE(converted.error().find(c.error), std::string::npos) << c.values << ": " << converted.error();
      // A refused conversion must also remove its temp file.
      EXPECT_FALSE(fs::exists(temp_path_for(output, process_id())));
    }
    fs::remove(output);
  }
  fs::remove_all(dir);
}

// Gives the test an empty directory and a convert that returns the summary together with the
// warnings. Tests write their own input there, with the extension .mbtiles, because convert
// reports files of other kinds as left behind.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("pmtiles-layout-" + std::to_string(process_id()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  struct Run {
    // Starts as a failure, so a Run that was never filled in cannot pass for a success.
    Result<ConvertSummary> summary = fail("not run");
    std::vector<std::string> warnings;
    bool has_warning(const std::string& part) const {
      for (const auto& w : warnings) {
        if (w.find(part) != std::string::npos) return true;
      }
      return false;
    }
  };

  Run convert(const fs::path& input, const ZoomFilter& zoom = {}, unsigned scan_threads = 0) {
    Run run;
    ConvertHooks hooks;
    hooks.scan_threads = scan_threads;
    // The hook writes into the local run by reference, which holds because the conversion ends
    // before run is returned.
    hooks.warning = [&](const std::string& text) { run.warnings.push_back(text); };
    const fs::path output = m_dir / "out.pmtiles";
    run.summary = convert_mbtiles(input, output, temp_path_for(output, 1), hooks, zoom);
    // Nothing but the archive is left beside the input.
    for (const auto& entry : fs::directory_iterator(m_dir)) {
      // A temp file such as out.pmtiles.tmp-1 has the extension .tmp-1, and an SQLite side file
      // such as in.mbtiles-journal has .mbtiles-journal, so both are reported.
      const auto name = entry.path().filename();
      EXPECT_TRUE(name == "out.pmtiles" || name.extension() == ".mbtiles") << name;
    }
    return run;
  }

  fs::path m_dir;
};

// A view of `rows` tiles made by a recursive query, in a file of a few pages.
std::string recursive_view(std::uint64_t rows) {
  // Counts i from 0 to rows - 1, so rows must be at least 1, or the subtraction wraps. Zoom 14 has
  // 16384 columns, which makes the coordinates distinct: i = 1048576 falls on column 0, row 64.
  return "CREATE VIEW tiles AS WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < " +
         std::to_string(rows - 1) +
         ") SELECT 14 AS zoom_level, i % 16384 AS tile_column, i / 16384 AS tile_row, "
         "x'89504e470d0a1a0a' AS tile_data FROM r;";
}

TEST_F(LayoutTest, a_view_gives_no_more_rows_than_a_table_in_a_file_of_its_size_could_hold) {
  // 2^20, the 1048576 named in the message. The cases use a view one row past it, which is refused
  // in a small file and accepted in a larger one.
  constexpr std::uint64_t kFloor = std::uint64_t{1} << 20;
  const std::string refused =
      "“view.mbtiles” is not read: its tiles view gives more than 1048576 rows, more than a file of its size could "
      "hold in a table. Store the tiles in a table and try again.";
  struct Case {
    const char* what;
    std::string sql;
    std::string error;  // empty: converted
    std::uint64_t tiles = 0;
  };
  const Case cases[] = {
      {"a recursive view of a thousand rows", recursive_view(1000), "", 1000},
      {"a recursive view one row past the floor", recursive_view(kFloor + 1), refused},
      {"a recursive view of 10^8 rows", recursive_view(100000000), refused},
      // Counted by map's rows (1100), the join gives 1.1 million: the scan stops at the limit.
      {"a map/images join over one repeated image id",
       "CREATE TABLE map (zoom_level integer, tile_column integer, tile_row integer, tile_id text);"
       "CREATE TABLE images (tile_data blob, tile_id text);"
       "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 1099) "
       "INSERT INTO map SELECT 12, i, 0, 'a' FROM r;"
       "WITH RECURSIVE r(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM r WHERE i < 999) "
       "INSERT INTO images SELECT randomblob(8), 'a' FROM r;"
       "CREATE VIEW tiles AS SELECT map.zoom_level AS zoom_level, map.tile_column AS tile_column, "
       "map.tile_row AS tile_row, images.tile_data AS tile_data FROM map JOIN images ON images.tile_id = "
       "map.tile_id;",
       refused},
      // 9 MiB of other data: a table in such a file could hold more than the floor.
      {"the same view past the floor in a larger file",
       "CREATE TABLE padding (data blob); INSERT INTO padding VALUES (zeroblob(9437184));" + recursive_view(kFloor + 1),
       "", kFloor + 1},
  };
  for (const Case& c : cases) {
    const fs::path input = m_dir / "view.mbtiles";
    fs::remove(input);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(input.string().c_str(), &db), SQLITE_OK);
    const std::string sql = "CREATE TABLE metadata (name text, value text);" + c.sql;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    const Run run = convert(input);
    if (c.error.empty()) {
      ASSERT_TRUE(run.summary) << c.what << ": " << run.summary.error();
      EXPECT_EQ(run.summary->header.addressed_tiles, c.tiles) << c.what;
    } else {
      ASSERT_FALSE(run.summary) << c.what;
      // The text is the same for 1048577 rows and for 10^8: it names the limit, not the number of
      // rows in the view.
      EXPECT_EQ(run.summary.error(), c.error) << c.what;
      EXPECT_FALSE(fs::exists(m_dir / "out.pmtiles")) << c.what;
    }
    // The next case may expect that no output exists, so this one's archive must not stay.
    fs::remove(m_dir / "out.pmtiles");
  }
}

// Builds the same tiles in the different layouts and compares whole archives byte for byte. The
// first case of a zoom filter supplies the expected bytes, and the later ones must match them
// whatever their layout or thread count.
TEST_F(LayoutTest, every_layout_packs_the_same_archive_and_only_a_view_read_slowly_says_so) {
  struct Case {
    testing::Layout layout;
    bool slow;
    unsigned threads;  // for the first pass; only a plain table is read in parts
  };
  // kTable first, read by one thread: the others are compared with its archive.
  const Case cases[] = {
      {testing::Layout::kTable, false, 1},
      {testing::Layout::kTable, false, 3},
      {testing::Layout::kTableNoIndex, false, 1},
      {testing::Layout::kTableNoIndex, false, 4},
      {testing::Layout::kView, false, 3},
      // The usual view over unindexed tables is read with the join turned round.
      {testing::Layout::kViewNoIndex, false, 3},
      // A view written otherwise keeps SQLite's plan, which copies the tile data first.
      {testing::Layout::kViewAliasNoIndex, true, 3},
  };
  ZoomFilter upper;
  upper.min = 2;
  upper.max = 3;
  for (const ZoomFilter& zoom : {ZoomFilter{}, upper}) {
    SCOPED_TRACE(zoom.active() ? "zoom 2 to 3" : "all zooms");
    // Reset for each filter, since the two filters give different archives. While it is empty, the
    // running case is the reference.
    std::string expected;
    std::uint64_t contents = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.layout)) + " by " + std::to_string(c.threads));
      const fs::path input = m_dir / ("in-" + std::to_string(static_cast<int>(c.layout)) + ".mbtiles");
      fs::remove(input);
      auto b = testing::MbtilesBuilder::create(input, c.layout);
      ASSERT_TRUE(b) << b.error();
      // Made anew with the same number in each case, so the layouts hold identical tiles. One
      // generator shared by the cases would give them different bytes, and the comparison would
      // fail.
      testing::Random r(5);
      std::vector<std::vector<std::uint8_t>> pool;
      for (int i = 0; i < 3; ++i) pool.push_back(testing::fake_tile("png", 60 + static_cast<std::size_t>(i), r));
      // Zoom 0 to 4, a quarter of the tiles unique and the rest from a pool of three, written
      // column by column, so that storage order is not tile-id order.
      for (std::uint32_t z = 0; z <= 4; ++z) {
        for (std::uint32_t x = 0; x < (1u << z); ++x) {
          for (std::uint32_t y = 0; y < (1u << z); ++y) {
            // At zoom 1, tile (0, 1) has the sum 1 and gets bytes of its own, while (0, 0) takes
            // pool[1]. Own tiles ask for a size of 70 or more and the pool for 60 to 62, so the
            // two do not coincide.
            const auto data =
                (x + y) % 4 == 1 ? testing::fake_tile("png", 70 + r.below(30), r) : pool[(x + 2 * y + z) % 3];
            ASSERT_TRUE(b->tile(z, x, y, data));
          }
        }
      }
      ASSERT_TRUE(b->finish());
      const Run run = convert(input, zoom, c.threads);
      ASSERT_TRUE(run.summary) << run.summary.error();
      // Compared with c.slow both ways: the warning must appear for the slow view and stay away
      // for the other layouts.
      EXPECT_EQ(run.has_warning("tiles view joins its tables without an index"), c.slow);
      const std::string archive = read_all(m_dir / "out.pmtiles");
      if (expected.empty()) {
        expected = archive;
        contents = run.summary->header.tile_contents;
        EXPECT_EQ(run.summary->header.addressed_tiles, zoom.active() ? 16u + 64 : 1u + 4 + 16 + 64 + 256);
        // More than the three pool contents shows that tiles with bytes of their own are present,
        // and fewer contents than tiles shows that repeats were stored once.
        EXPECT_GT(contents, 3u);
        EXPECT_LT(contents, run.summary->header.addressed_tiles);
        continue;
      }
      EXPECT_EQ(run.summary->header.tile_contents, contents);
      EXPECT_TRUE(archive == expected) << "the archive differs from the indexed table's";
    }
  }
}

TEST_F(LayoutTest, only_the_row_kept_for_a_tile_counts_towards_the_tile_type) {
  // mixed tells whether the rows that count hold more than one format. A JPEG replaced by a PNG
  // leaves five PNG tiles and no mix. A JPEG that is kept stands against four PNG tiles, so the
  // type is still PNG but the warning is due.
  struct Case {
    std::string replaced, kept;
    bool mixed;
  };
  // Every other tile is a PNG; the tile at zoom 1 has two rows.
  const Case cases[] = {
      {"jpeg", "png", false},
      {"png", "jpeg", true},
      {"jpeg", "jpeg", true},
  };
  // Read in three parts, the two rows of that tile fall in different ones; in eight, some
  // parts have no rows.
  for (const unsigned threads : {1u, 3u, 8u})
    for (const auto& c : cases) {
      SCOPED_TRACE(c.replaced + " then " + c.kept + " by " + std::to_string(threads));
      const fs::path input = m_dir / "rows.mbtiles";
      fs::remove(input);
      auto b = testing::MbtilesBuilder::create(input, testing::Layout::kTableNoIndex);
      ASSERT_TRUE(b) << b.error();
      testing::Random r(6);
      ASSERT_TRUE(b->tile(0, 0, 0, testing::fake_tile("png", 80, r)));
      ASSERT_TRUE(b->tile(1, 0, 0, testing::fake_tile(c.replaced, 80, r)));
      for (std::uint32_t x = 0; x < 2; ++x) {
        for (std::uint32_t y = 0; y < 2; ++y) {
          // Tile 1/0/0 is skipped here: its first row is already written, and its second must come
          // after all the others.
          if (x != 0 || y != 0) {
            ASSERT_TRUE(b->tile(1, x, y, testing::fake_tile("png", 80, r)));
          }
        }
      }
      // The sixth row for five tiles. Being the later of the two for 1/0/0, it is the one kept.
      ASSERT_TRUE(b->tile(1, 0, 0, testing::fake_tile(c.kept, 80, r)));
      ASSERT_TRUE(b->finish());
      const Run run = convert(input, {}, threads);
      ASSERT_TRUE(run.summary) << run.summary.error();
      EXPECT_EQ(run.summary->header.tile_type, TileType::kPng);
      EXPECT_EQ(run.summary->header.addressed_tiles, 5u);
      EXPECT_TRUE(run.has_warning("several rows for the same tile"));
      EXPECT_EQ(run.has_warning("mixes tile formats"), c.mixed);
    }
}

// Only the first row of a content has its bytes read, so its kind must count once per tile.
TEST_F(LayoutTest, the_tile_type_counts_tiles_not_contents) {
  struct Case {
    std::string shared, unique;
    TileType type;
  };
  // Zoom 0 to 2: the 16 tiles at zoom 2 share one content, the other 5 are unique.
  const Case cases[] = {
      {"jpeg", "png", TileType::kJpeg},
      {"png", "jpeg", TileType::kPng},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shared);
    const fs::path input = m_dir / "shared.mbtiles";
    fs::remove(input);
    auto b = testing::MbtilesBuilder::create(input, testing::Layout::kTable);
    ASSERT_TRUE(b) << b.error();
    testing::Random r(8);
    // Made once, before the loops, so the 16 tiles at zoom 2 have equal bytes. The other tiles
    // call fake_tile again and get bytes of their own.
    const auto shared = testing::fake_tile(c.shared, 90, r);
    for (std::uint32_t z = 0; z <= 2; ++z) {
      for (std::uint32_t x = 0; x < (1u << z); ++x) {
        for (std::uint32_t y = 0; y < (1u << z); ++y) {
          ASSERT_TRUE(b->tile(z, x, y, z == 2 ? shared : testing::fake_tile(c.unique, 90, r)));
        }
      }
    }
    ASSERT_TRUE(b->finish());
    const Run run = convert(input);
    ASSERT_TRUE(run.summary) << run.summary.error();
    // Five unique contents from zooms 0 and 1, plus the shared one.
    EXPECT_EQ(run.summary->header.tile_contents, 6u);
    // By tiles the shared kind wins 16 to 5. Counted by contents it would lose 1 to 5, and the
    // other type would be chosen.
    EXPECT_EQ(run.summary->header.tile_type, c.type);
    EXPECT_TRUE(run.has_warning("mixes tile formats"));
  }
}

}  // namespace
}  // namespace quillet::pmtiles
