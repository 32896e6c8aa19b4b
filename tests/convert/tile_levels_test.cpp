/*
 * Checks how lower zoom levels of an MBTiles file are made from its highest one: first the
 * reduction of four child tiles into one parent, then the WebP coding, then the whole build on a
 * real database. The pixel tests work on raw RGBA buffers made by the small helpers. The build
 * tests store a top level with write_tiles, run build_lower_levels through the fixture and read
 * the file back with read_tiles and metadata. Lossy colours are compared within a tolerance, while
 * alpha values, tile addresses and the output of different thread counts must match exactly.
 */
#include "convert/tile_levels.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "mbtiles/mbtiles_writer.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using Pixel = std::array<uint8_t, 4>;
using Pixels = std::vector<uint8_t>;

// Fills a whole tile with one colour. The loop steps by four bytes, so a buffer length that is a
// multiple of four is needed for the last copy to stay inside.
Pixels uniform(Pixel p) {
  Pixels out(kTileRgbaBytes);
  for (std::size_t i = 0; i < out.size(); i += 4) std::copy(p.begin(), p.end(), out.begin() + i);
  return out;
}

// Rows run from the north and pixels from the west, four bytes each. Widening y to size_t first
// keeps the whole index calculation in that type.
Pixel at(const Pixels& tile, uint32_t x, uint32_t y) {
  const std::size_t i = (std::size_t{y} * kTileSide + x) * 4;
  return {tile[i], tile[i + 1], tile[i + 2], tile[i + 3]};
}

// A picture with edges and gradients, so the encoder has something to lose.
Pixels pattern(uint32_t seed, uint8_t alpha = 255) {
  // Red is a ramp along x, green a steeper one along y, and blue a board of 16-pixel squares that
  // are 0 or 200. The casts wrap at 256, which adds hard edges. The seed shifts all three: with
  // seed 1 the first pixel is 40, 1, 200.
  Pixels out(kTileRgbaBytes);
  for (uint32_t y = 0; y < kTileSide; ++y) {
    for (uint32_t x = 0; x < kTileSide; ++x) {
      const std::size_t i = (std::size_t{y} * kTileSide + x) * 4;
      out[i] = static_cast<uint8_t>(x + seed * 40);
      out[i + 1] = static_cast<uint8_t>(y * 3 + seed);
      out[i + 2] = static_cast<uint8_t>(((x / 16 + y / 16 + seed) % 2) * 200);
      out[i + 3] = alpha;
    }
  }
  return out;
}

// The tolerance holds for each channel separately, alpha included, and a difference equal to it
// still passes. The channels become int first so that a negative difference reaches abs intact.
bool near(Pixel a, Pixel b, int tolerance) {
  for (int c = 0; c < 4; ++c) {
    if (std::abs(int{a[c]} - int{b[c]}) > tolerance) return false;
  }
  return true;
}

// A WebP file starts with "RIFF", a four-byte size and "WEBP", so bytes 12 to 15 name the first
// chunk. That name tells the plain lossy form from the extended one. Data too short to hold it
// gives an empty string.
std::string chunk(const std::vector<uint8_t>& webp) {
  return webp.size() < 16 ? "" : std::string(webp.begin() + 12, webp.begin() + 16);
}

// Alpha is the plain mean of four, colour is the sum of colour times alpha divided by the sum of
// alpha, and halves round up. In "weighted by alpha" red is 255 * 200 / 250 = 204, blue 255 * 50 /
// 250 = 51, and alpha 250 / 4 = 62.5 becomes 63. With no alpha at all there is nothing to divide
// by, and the result is all zero.
TEST(TileLevels, each_pixel_is_the_mean_of_four_with_colours_weighted_by_alpha) {
  struct Case {
    const char* name;
    std::array<Pixel, 4> in;  // north-west, north-east, south-west, south-east
    Pixel out;
  };
  const Case cases[] = {
      {"opaque, rounded",
       {{{10, 20, 30, 255}, {11, 20, 30, 255}, {12, 21, 31, 255}, {13, 21, 31, 255}}},
       {12, 21, 31, 255}},
      {"transparent pixels add no colour",
       {{{255, 0, 0, 255}, {0, 255, 0, 0}, {255, 0, 0, 255}, {0, 255, 0, 0}}},
       {255, 0, 0, 128}},
      {"weighted by alpha", {{{255, 0, 0, 200}, {0, 0, 255, 50}, {0, 0, 0, 0}, {0, 0, 0, 0}}}, {204, 0, 51, 63}},
      {"all transparent", {{{9, 9, 9, 0}, {200, 1, 1, 0}, {3, 3, 3, 0}, {4, 4, 4, 0}}}, {0, 0, 0, 0}},
      {"a faint pixel keeps its colour",
       {{{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {90, 80, 70, 6}}},
       {90, 80, 70, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pixels child(kTileRgbaBytes);
    // Every 2 × 2 block of the child holds the case's four pixels.
    for (uint32_t y = 0; y < kTileSide; ++y) {
      for (uint32_t x = 0; x < kTileSide; ++x) {
        // The index follows the order of the case: y % 2 picks north or south, x % 2 west or east,
        // so odd x on an even row gives entry 1, the north-east.
        const Pixel& p = c.in[(y % 2) * 2 + x % 2];
        std::copy(p.begin(), p.end(), child.begin() + (std::size_t{y} * kTileSide + x) * 4);
      }
    }
    // The fill of 77 occurs in none of the expected results, so a pixel outside the target quarter
    // that was touched shows up.
    Pixels parent(kTileRgbaBytes, 77);
    reduce_into_quarter(child.data(), 0, 0, parent);
    EXPECT_EQ(at(parent, 0, 0), c.out);
    // 127, 127 is the last pixel of the north-western quarter and 128, 0 the first one beyond it,
    // so the two checks together pin down the edge.
    EXPECT_EQ(at(parent, 127, 127), c.out);
    EXPECT_EQ(at(parent, 128, 0), (Pixel{77, 77, 77, 77})) << "another quarter was written";
  }
}

// The four pixels differ in colour and alpha, so a mean could not pass for the first one: the mean
// alpha would be 259 / 4, about 65, where 200 is expected. This time the target is the
// south-eastern quarter, which starts at 128, 128.
TEST(TileLevels, nearest_takes_each_blocks_north_western_pixel_as_it_is) {
  const std::array<Pixel, 4> block = {{{255, 0, 0, 200}, {0, 0, 255, 50}, {0, 0, 0, 0}, {9, 9, 9, 9}}};
  Pixels child(kTileRgbaBytes);
  for (uint32_t y = 0; y < kTileSide; ++y) {
    for (uint32_t x = 0; x < kTileSide; ++x) {
      const Pixel& p = block[(y % 2) * 2 + x % 2];
      std::copy(p.begin(), p.end(), child.begin() + (std::size_t{y} * kTileSide + x) * 4);
    }
  }
  Pixels parent(kTileRgbaBytes, 77);
  reduce_into_quarter(child.data(), 1, 1, parent, true);
  EXPECT_EQ(at(parent, 128, 128), block[0]);
  EXPECT_EQ(at(parent, 255, 255), block[0]);
  EXPECT_EQ(at(parent, 0, 0), (Pixel{77, 77, 77, 77})) << "another quarter was written";
}

// Only sizes are compared: the same picture must take fewer bytes at quality 5 than at 95, and
// leaving the quality out must match passing the default.
TEST(TileLevels, the_quality_asked_for_shapes_the_encoded_tile) {
  const auto low = encode_webp_tile(pattern(3), 5);
  const auto high = encode_webp_tile(pattern(3), 95);
  ASSERT_TRUE(low && high);
  EXPECT_LT(low->size(), high->size());
  EXPECT_EQ(encode_webp_tile(pattern(3))->size(), encode_webp_tile(pattern(3), kDefaultWebpQuality)->size());
}

// The parent starts filled with 1, not 0, so the last quarter passes only if a null child actively
// clears it. Quarter q lies in column q % 2 and row q / 2: q = 2 is column 0, row 1, the
// south-west.
TEST(TileLevels, each_child_fills_its_own_quarter_and_a_missing_one_leaves_it_transparent) {
  const Pixel colours[4] = {{200, 0, 0, 255}, {0, 200, 0, 255}, {0, 0, 200, 255}, {50, 50, 50, 255}};
  Pixels parent(kTileRgbaBytes, 1);
  for (uint32_t q = 0; q < 4; ++q) {
    const Pixels child = uniform(colours[q]);
    reduce_into_quarter(q == 3 ? nullptr : child.data(), q % 2, q / 2, parent);
  }
  EXPECT_EQ(at(parent, 0, 0), colours[0]);
  EXPECT_EQ(at(parent, 127, 127), colours[0]);
  EXPECT_EQ(at(parent, 128, 0), colours[1]);
  EXPECT_EQ(at(parent, 255, 127), colours[1]);
  EXPECT_EQ(at(parent, 0, 128), colours[2]);
  EXPECT_EQ(at(parent, 127, 255), colours[2]);
  EXPECT_EQ(at(parent, 128, 128), (Pixel{0, 0, 0, 0}));
  EXPECT_EQ(at(parent, 255, 255), (Pixel{0, 0, 0, 0}));
}

TEST(TileLevels, tiles_are_encoded_as_the_tiler_stores_them) {
  // Opaque: no alpha plane, the plain lossy form.
  const auto opaque = encode_webp_tile(pattern(1));
  ASSERT_TRUE(opaque) << opaque.error();
  EXPECT_EQ(chunk(*opaque), "VP8 ");
  auto back = decode_webp_tile(*opaque);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(near(at(*back, 100, 100), at(pattern(1), 100, 100), 12));
  EXPECT_EQ(at(*back, 100, 100)[3], 255);

  // Partly transparent: an alpha plane that comes back exactly.
  Pixels half = pattern(2);
  // Half of the bytes are the northern half of the rows, so alpha becomes 0 there and stays 255 in
  // the south. That is why y = 5 is checked for 0 and y = 200 for 255.
  for (std::size_t i = 3; i < half.size() / 2; i += 4) half[i] = 0;
  const auto with_alpha = encode_webp_tile(half);
  ASSERT_TRUE(with_alpha) << with_alpha.error();
  EXPECT_EQ(chunk(*with_alpha), "VP8X");
  back = decode_webp_tile(*with_alpha);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(at(*back, 5, 5)[3], 0);
  EXPECT_EQ(at(*back, 5, 200)[3], 255);

  // The colour under a transparent pixel is not part of the picture.
  Pixels blackened = half;
  for (std::size_t i = 0; i < blackened.size(); i += 4) {
    if (blackened[i + 3] == 0) blackened[i] = blackened[i + 1] = blackened[i + 2] = 0;
  }
  const auto same = encode_webp_tile(blackened);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *with_alpha);

  // Nothing visible: no tile.
  const auto none = encode_webp_tile(uniform({30, 40, 50, 0}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(TileLevels, what_is_not_a_tile_is_refused_with_a_reason) {
  EXPECT_FALSE(encode_webp_tile(Pixels(100, 0)));
  // Twelve bytes with the right signature but no chunk after them: the signature alone is not
  // enough to count as an image.
  const std::vector<uint8_t> junk = {'R', 'I', 'F', 'F', 1, 2, 3, 4, 'W', 'E', 'B', 'P'};
  auto decoded = decode_webp_tile(junk);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "not a WebP image");
  // A truncated tile: the header reads, the picture does not.
  auto whole = encode_webp_tile(pattern(3));
  ASSERT_TRUE(whole);
  whole->resize(whole->size() / 2);
  decoded = decode_webp_tile(*whole);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "the WebP data is damaged");
}

// Tiles by zoom, column and row from the north.
using TileKey = std::tuple<uint32_t, uint32_t, uint32_t>;

// Stores tiles of a single zoom: pictures are encoded first, while raw bytes go in unchanged,
// which lets a test plant damaged data or reuse encoded tiles. Rows count from the north. A
// failing ASSERT returns from this helper only, and the calling test runs on.
void write_tiles(const fs::path& path, uint32_t zoom, const std::map<std::pair<uint32_t, uint32_t>, Pixels>& tiles,
                 const std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>>& raw = {}) {
  auto writer = create_mbtiles(path);
  ASSERT_TRUE(writer) << writer.error();
  for (const auto& [place, pixels] : tiles) {
    auto webp = encode_webp_tile(pixels);
    ASSERT_TRUE(webp) << webp.error();
    ASSERT_TRUE(put_tile(*writer, zoom, place.first, place.second, *webp));
  }
  for (const auto& [place, bytes] : raw) ASSERT_TRUE(put_tile(*writer, zoom, place.first, place.second, bytes));
  ASSERT_TRUE(finish_mbtiles(*writer, "t", "webp", zoom, zoom, std::nullopt));
}

// Reads every tile into a map, whose key order makes the result independent of the row order
// SQLite returns. EXPECT is used because ASSERT needs a function returning void.
std::map<TileKey, std::vector<uint8_t>> read_tiles(const fs::path& path) {
  std::map<TileKey, std::vector<uint8_t>> out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(
      sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &stmt, nullptr),
      SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto z = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
    const auto tms = static_cast<uint32_t>(sqlite3_column_int64(stmt, 2));
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 3));
    // MBTiles counts rows from the south, so the row is flipped: at zoom 5 a stored row of 27
    // becomes 31 - 27 = 4. The blob is copied here because SQLite's pointer is good only until the
    // next step.
    out[{z, static_cast<uint32_t>(sqlite3_column_int64(stmt, 1)), (1U << z) - 1 - tms}] =
        std::vector<uint8_t>(data, data + sqlite3_column_bytes(stmt, 3));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

// Gives one metadata value as text, or an empty string when the name has no row. The text is
// copied before finalize, which ends the life of SQLite's pointer.
std::string metadata(const fs::path& path, const std::string& name) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT value FROM metadata WHERE name = ?1", -1, &stmt, nullptr);
  sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::string value;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return value;
}

// Holds the job and the database path for one build. The members depend on their order: m_tiles is
// made from m_dir, and m_job is given m_sink and m_state, which therefore come before it.
class TileLevelsBuild : public ::testing::Test {
 protected:
  Status build(uint32_t top, uint32_t lowest, unsigned threads) {
    LowerLevels request{m_tiles, top, lowest, threads, "Building overviews", 0.7, {}};
    // One span of progress per level to be made, adding up to 0.1 after the start at 0.7. From
    // zoom 5 to 3 that is two spans of 0.05, ending at 0.8. With top equal to lowest the loop
    // doesn't run, so nothing is divided by zero.
    for (uint32_t z = top; z > lowest; --z) request.spans.push_back(0.1 / (top - lowest));
    return build_lower_levels(m_job, request);
  }

  test::TempDir m_dir{"quillet-levels"};
  fs::path m_tiles = m_dir / "t.mbtiles";
  test::RecordingSink m_sink;
  ConvertState m_state;
  JobContext m_job{"j", m_sink, m_state};
};

// A parent's address is the child's halved, and the bits dropped choose the quarter. Tile 31, 0
// goes to 15, 0 and then 7, 0, in the north-eastern quarter both times, which leaves it in the
// corner where x = 250, y = 5 is sampled.
TEST_F(TileLevelsBuild, parents_come_from_their_four_children_down_to_the_lowest_level) {
  // At zoom 5: three of the four children of 4/2/2 (the south-east one missing), and a lone
  // tile far away in the north-east.
  const Pixel red{220, 0, 0, 255}, green{0, 220, 0, 255}, blue{0, 0, 220, 255}, grey{128, 128, 128, 255};
  write_tiles(m_tiles, 5,
              {{{4, 4}, uniform(red)}, {{5, 4}, uniform(green)}, {{4, 5}, uniform(blue)}, {{31, 0}, uniform(grey)}});
  {
    const Status built = build(5, 3, 2);
    ASSERT_TRUE(built) << built.error();
  }

  const auto tiles = read_tiles(m_tiles);
  std::vector<TileKey> keys;
  for (const auto& entry : tiles) keys.push_back(entry.first);
  EXPECT_EQ(keys, (std::vector<TileKey>{
                      {3, 1, 1}, {3, 7, 0}, {4, 2, 2}, {4, 15, 0}, {5, 4, 4}, {5, 4, 5}, {5, 5, 4}, {5, 31, 0}}));
  auto parent = decode_webp_tile(tiles.at({4, 2, 2}));
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_TRUE(near(at(*parent, 60, 60), red, 6));
  EXPECT_TRUE(near(at(*parent, 190, 60), green, 6));
  EXPECT_TRUE(near(at(*parent, 60, 190), blue, 6));
  // Exact equality works despite the lossy coding, because the quarter of the missing child is
  // fully transparent.
  EXPECT_EQ(at(*parent, 190, 190), (Pixel{0, 0, 0, 0}));
  // Two levels down the three colours share one quarter, the rest is empty.
  auto grandparent = decode_webp_tile(tiles.at({3, 1, 1}));
  ASSERT_TRUE(grandparent);
  EXPECT_TRUE(near(at(*grandparent, 10, 10), red, 6));
  EXPECT_EQ(at(*grandparent, 200, 10)[3], 0);
  auto lone = decode_webp_tile(tiles.at({3, 7, 0}));
  ASSERT_TRUE(lone);
  EXPECT_TRUE(near(at(*lone, 250, 5), grey, 6));
  EXPECT_EQ(at(*lone, 5, 5)[3], 0);
  EXPECT_EQ(metadata(m_tiles, "minzoom"), "3");
  EXPECT_EQ(metadata(m_tiles, "maxzoom"), "5");

  // The bar rises from the stage's start to its end and never goes back.
  double last = 0.7;
  for (const auto& e : m_sink.events()) {
    EXPECT_EQ(e.stage, "Building overviews");
    EXPECT_GE(e.fraction, last);
    last = e.fraction;
  }
  // The spans are sums of doubles, so the end is compared within a tiny margin and not exactly.
  EXPECT_NEAR(last, 0.8, 1e-12);
}

// The tiles are encoded once and stored as raw bytes before each build, so all runs start from the
// same input. The map comparison covers both the addresses and the encoded bytes.
TEST_F(TileLevelsBuild, any_number_of_threads_gives_the_bytes_of_one) {
  // Partial tiles at the edges of an odd block, half-transparent ones inside.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> top;
  for (uint32_t x = 3; x < 14; ++x) {
    for (uint32_t y = 5; y < 12; ++y) {
      Pixels p = pattern(x * 7 + y, (x + y) % 3 == 0 ? 128 : 255);
      if (x == 3 || y == 11) {
        for (std::size_t i = 3; i < p.size(); i += 8) p[i] = 0;
      }
      auto webp = encode_webp_tile(p);
      ASSERT_TRUE(webp);
      top[{x, y}] = std::move(*webp);
    }
  }
  write_tiles(m_tiles, 6, {}, top);
  {
    const Status built = build(6, 2, 1);
    ASSERT_TRUE(built) << built.error();
  }
  const auto one = read_tiles(m_tiles);
  for (unsigned threads : {3U, 8U}) {
    SCOPED_TRACE(threads);
    write_tiles(m_tiles, 6, {}, top);
    {
      const Status built = build(6, 2, threads);
      ASSERT_TRUE(built) << built.error();
    }
    EXPECT_EQ(read_tiles(m_tiles), one);
  }
  // Columns 3 to 13 and rows 5 to 11 make 11 * 7 = 77 tiles. Halving the addresses gives 6 * 4 =
  // 24, then 4 * 2 = 8, then 2 * 2 = 4, and a single tile at zoom 2.
  EXPECT_EQ(one.size(), 77U + 24U + 8U + 4U + 1U);
}

// The bad tile 5, 5 shares its parent with 4, 4, while 6, 9 belongs to another parent that could
// be made. Still, the file must end with its three original tiles and its old minzoom.
TEST_F(TileLevelsBuild, a_damaged_tile_fails_with_its_name_and_adds_no_level) {
  write_tiles(m_tiles, 5, {{{4, 4}, pattern(1)}, {{6, 9}, pattern(2)}}, {{{5, 5}, {'n', 'o', 't'}}});
  const Status st = build(5, 3, 4);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "tile 5/5/5 can't be read: not a WebP image");
  EXPECT_EQ(read_tiles(m_tiles).size(), 3U);
  EXPECT_EQ(metadata(m_tiles, "minzoom"), "5");
}

TEST_F(TileLevelsBuild, a_cancel_stops_every_thread_and_writes_nothing_more) {
  // One picture stored many times: enough parents that the cancel comes before the end.
  auto webp = encode_webp_tile(pattern(4));
  ASSERT_TRUE(webp);
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> raw;
  for (uint32_t x = 0; x < 48; ++x) {
    for (uint32_t y = 0; y < 48; ++y) raw[{x, y}] = *webp;
  }
  write_tiles(m_tiles, 7, {}, raw);
  std::atomic<int> seen{0};
  m_sink.on_event = [&](const test::SeenEvent& e) {
    // The cancel waits for the first event past the starting fraction, so work on the level has
    // begun. The counter lets one request through, and being atomic it would do so even if events
    // came from several threads.
    if (e.fraction > 0.7 && seen++ == 0) m_state.request_cancel("j");
  };
  const Status st = build(7, 4, 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.code(), FailureCode::kCancelled);
  const auto tiles = read_tiles(m_tiles);
  // The 2304 original tiles must be all there is. A finished first level would have added 24 * 24
  // = 576 parents.
  EXPECT_EQ(tiles.size(), 48U * 48U) << "a level was written after the cancel";
  double last = 0;
  for (const auto& e : m_sink.events()) last = e.fraction;
  // Three levels share the 0.1, so the first would end at about 0.733. Staying below that shows
  // the cancel took effect within the level.
  EXPECT_LT(last, 0.7 + 0.1 / 3) << "the level ran to its end";
}

}  // namespace
}  // namespace quillet
