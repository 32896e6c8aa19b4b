/*
 * Takes heights through the colour bytes of terrain tiles and back, first one by one, then as
 * single tiles, then as whole zoom pyramids. The pyramid tests write a raw Float32 grid to a file,
 * run build_terrain_pyramid on it and read the resulting MBTiles with SQLite. Lower levels are
 * compared with averages the test works out itself, so the tile builder is not measured against
 * its own results. Grid positions are global pixels counted from the world's north-west corner,
 * 256 to a tile, and NaN stands for no data throughout.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "convert/terrain_encoding.hpp"
#include "convert/terrain_tiles.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Half of one encoding step: 0.1 m for Terrain-RGB and 1/256 m for Terrarium. The small addition
// leaves room for floating-point error when a height lies exactly between two steps.
double tolerance(TerrainEncoding e) { return e == TerrainEncoding::kTerrainRgb ? 0.05 + 1e-9 : 1.0 / 512 + 1e-9; }

// Terrain-RGB counts tenths of a metre from -10000: -432.77 is code 95672.3, stored as 95672 and
// read back as -432.8. Terrarium counts 1/256 m from -32768, so the same height comes back as
// -432.76953125. A height past either end must stop at that end, since a wrapped code would turn a
// peak into a pit.
TEST(TerrainEncoding, heights_come_back_within_half_a_step_and_ends_clamp_without_wrapping) {
  struct Case {
    TerrainEncoding encoding;
    double height;
    double expected;  // what a map decodes
    // Judged after rounding: -10000.04 rounds to the lowest code and is not clamped, while -10001
    // is ten codes too low. NaN takes the fill height and does not count as clamped.
    bool clamped;
  };
  const auto rgb = TerrainEncoding::kTerrainRgb;
  const auto tr = TerrainEncoding::kTerrarium;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {rgb, -10000, -10000, false},
      {rgb, 1667721.5, 1667721.5, false},  // the highest code, 0xFFFFFF
      {rgb, -10000.04, -10000, false},     // rounds to the lowest code
      {rgb, -10001, -10000, true},
      {rgb, 1e7, 1667721.5, true},
      {rgb, -432.77, -432.8, false},
      {rgb, 0.04, 0, false},
      {rgb, 0.06, 0.1, false},
      {rgb, 8848.86, 8848.9, false},
      {rgb, nan, kNoDataFillHeight, false},
      {tr, -32768, -32768, false},
      {tr, 32767.99609375, 32767.99609375, false},
      {tr, -32769, -32768, true},
      {tr, 40000, 32767.99609375, true},
      {tr, -432.77, -432.76953125, false},
      {tr, 0.001, 0, false},
      {tr, 0.003, 0.00390625, false},
      {tr, 8848.86, 8848.859375, false},
      {tr, nan, kNoDataFillHeight, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(encoding_display_name(c.encoding)) + " " + std::to_string(c.height));
    const EncodedHeight e = encode_height(c.encoding, c.height);
    EXPECT_EQ(e.clamped, c.clamped);
    const double back = decode_height(c.encoding, e.rgb[0], e.rgb[1], e.rgb[2]);
    EXPECT_NEAR(back, c.expected, 1e-6);
    // Clamped heights and NaN come back far from the input by design, so the half-step limit holds
    // only for the others.
    if (!c.clamped && !std::isnan(c.height)) {
      EXPECT_LE(std::abs(back - c.height), tolerance(c.encoding));
    }
  }
  EXPECT_DOUBLE_EQ(highest_height(rgb), 1667721.5);
  EXPECT_DOUBLE_EQ(lowest_height(tr), -32768);
}

TEST(TerrainEncoding, every_step_across_a_byte_boundary_decodes_to_its_own_height) {
  // A carry between the colour bytes must not jump: 255 -> 256 steps and 65535 -> 65536.
  for (const TerrainEncoding e : {TerrainEncoding::kTerrainRgb, TerrainEncoding::kTerrarium}) {
    const double step = e == TerrainEncoding::kTerrainRgb ? 0.1 : 1.0 / 256;
    for (const double code : {254.0, 255.0, 256.0, 65535.0, 65536.0, 65537.0}) {
      // Builds the height from the wanted code: 255 fills the blue byte, 256 carries into green,
      // and 65536 carries into red. The tolerance below is far smaller than a step, so a result
      // one code off would fail.
      const double h = lowest_height(e) + code * step;
      const EncodedHeight enc = encode_height(e, h);
      EXPECT_NEAR(decode_height(e, enc.rgb[0], enc.rgb[1], enc.rgb[2]), h, 1e-6) << code;
    }
  }
}

// The words are matched exactly, capitals included, and an unknown or empty word gives no value
// instead of falling back to a picture.
TEST(TerrainEncoding, request_words) {
  EXPECT_EQ(parse_tile_content("picture"), TileContent::kPicture);
  EXPECT_EQ(parse_tile_content("terrain-rgb"), TileContent::kTerrainRgb);
  EXPECT_EQ(parse_tile_content("terrarium"), TileContent::kTerrarium);
  EXPECT_EQ(parse_tile_content("Terrarium"), std::nullopt);
  EXPECT_EQ(parse_tile_content(""), std::nullopt);
  EXPECT_EQ(tile_content_word(TileContent::kTerrainRgb), "terrain-rgb");
}

TEST(TerrainTiles, a_tile_round_trips_losslessly_with_no_data_filled_and_empty_tiles_dropped) {
  std::vector<float> heights(kTerrainTilePixels);
  // The factor and the modulus scatter the values between -120 m and about 3570 m, with neighbours
  // some 760 m or 2930 m apart.
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // Steep, rough and negative: lossy coding would move these by metres.
    heights[i] = static_cast<float>(-120.0 + static_cast<double>((i * 7919) % 9973) * 0.37);
  }
  heights[5] = kNaN;
  heights[1000] = 50000;  // beyond Terrarium, inside Terrain-RGB
  for (const TerrainEncoding e : {TerrainEncoding::kTerrainRgb, TerrainEncoding::kTerrarium}) {
    SCOPED_TRACE(std::string(encoding_display_name(e)));
    uint64_t clamped = 0;
    auto tile = encode_terrain_tile(heights, e, clamped);
    ASSERT_TRUE(tile) << tile.error();
    ASSERT_FALSE(tile->empty());
    // The single height of 50000 m is above Terrarium's top of just under 32768 m but well inside
    // Terrain-RGB, so the count differs between the two. The NaN pixel must not add to it.
    EXPECT_EQ(clamped, e == TerrainEncoding::kTerrarium ? 1u : 0u);
    auto back = decode_terrain_tile(*tile, e);
    ASSERT_TRUE(back) << back.error();
    for (std::size_t i = 0; i < heights.size(); ++i) {
      if (i == 5) {
        EXPECT_EQ((*back)[i], kNoDataFillHeight);
      } else if (i == 1000 && e == TerrainEncoding::kTerrarium) {
        EXPECT_NEAR((*back)[i], highest_height(e), 1e-6);
      } else {
        // In Terrain-RGB pixel 1000 also comes here, since 50000 m fits. The assertion stops at
        // the first bad pixel, so a broken tile does not report thousands of them.
        ASSERT_LE(std::abs((*back)[i] - static_cast<double>(heights[i])), tolerance(e)) << "pixel " << i;
      }
    }
  }
  uint64_t clamped = 0;
  // A tile of nothing but NaN is a success with no bytes, which lets a caller tell a tile to leave
  // out from one that failed.
  const std::vector<float> empty(kTerrainTilePixels, kNaN);
  auto none = encode_terrain_tile(empty, TerrainEncoding::kTerrarium, clamped);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A height list of the wrong length is an error; reading on as if it were a full tile would run
  // past its end.
  EXPECT_FALSE(encode_terrain_tile(std::vector<float>(10), TerrainEncoding::kTerrarium, clamped));
}

TEST(TerrainTiles, halving_averages_only_the_heights_that_hold_data) {
  // Four tiles' worth of pixels, two tiles wide and two high, which halving turns into one tile.
  std::vector<float> square(kTerrainTilePixels * 4, 10);
  const std::size_t side = 2 * kTerrainTileSide;
  // Pixel (0, 0): 10, 20, NaN, 30 -> 20; pixel (1, 0): all NaN -> NaN.
  square[1] = 20;
  square[side] = kNaN;
  square[side + 1] = 30;
  for (const std::size_t i : {std::size_t{2}, std::size_t{3}, side + 2, side + 3}) square[i] = kNaN;
  std::vector<float> tile(kTerrainTilePixels);
  halve_heights(square, tile);
  // The three valid heights 10, 20 and 30 are divided by three; dividing by four would give 15 and
  // pull heights down beside every hole.
  EXPECT_FLOAT_EQ(tile[0], 20);
  EXPECT_TRUE(std::isnan(tile[1]));
  EXPECT_FLOAT_EQ(tile[2], 10);
}

// Reads the tiles of an MBTiles file: (zoom, column, row from the north) -> bytes.
using Stored = std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>>;
// The result is a map ordered by key, so two files compare equal whatever order their tiles were
// written in. The metadata is read only if the caller passes a map for it.
Stored stored_tiles(const fs::path& path, std::map<std::string, std::string>* metadata = nullptr) {
  Stored out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    const auto z = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
    // MBTiles counts rows from the south, so the row is turned round here: at zoom 2 the stored
    // row 0 is row 3 from the north.
    const auto row = (uint32_t{1} << z) - 1 - static_cast<uint32_t>(sqlite3_column_int64(s, 2));
    const auto* d = static_cast<const uint8_t*>(sqlite3_column_blob(s, 3));
    // The bytes are copied because SQLite's blob pointer is valid only until the next step.
    out[{z, static_cast<uint32_t>(sqlite3_column_int64(s, 1)), row}] =
        std::vector<uint8_t>(d, d + sqlite3_column_bytes(s, 3));
  }
  sqlite3_finalize(s);
  if (metadata != nullptr) {
    sqlite3_prepare_v2(db, "SELECT name, value FROM metadata", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      (*metadata)[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close_v2(db);
  return out;
}

// The heights of a level, kept in the test by its own plain averaging, NaN outside the grid.
struct Level {
  // Holds the size and the global pixel position of the first column and row, not a position
  // within a tile.
  HeightGrid grid;
  std::vector<double> h;  // width × height
  // Takes global pixel positions. Outside the grid it answers NaN, so averaging at an edge and
  // filling the rest of a tile need no case of their own. The range check comes first because the
  // unsigned subtractions below would wrap for a position before the grid.
  double at(uint64_t gx, uint64_t gy) const {
    if (gx < grid.first_column || gy < grid.first_row || gx >= grid.first_column + grid.width ||
        gy >= grid.first_row + grid.height) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return h[(gy - grid.first_row) * grid.width + (gx - grid.first_column)];
  }
};

// Each new pixel is the mean of the four above it at twice its position, leaving out NaN. In a
// grid that begins at column 10317, new column 5158 covers 10316 and 10317; the first lies
// outside, so only the second counts.
Level halved(const Level& above) {
  // The bounds come from the same function the program offers; only the averaging is the test's
  // own.
  Level out{height_grid_below(above.grid), {}};
  out.h.resize(std::size_t{out.grid.width} * out.grid.height);
  for (uint32_t y = 0; y < out.grid.height; ++y) {
    for (uint32_t x = 0; x < out.grid.width; ++x) {
      const uint64_t gx = (out.grid.first_column + x) * 2;
      const uint64_t gy = (out.grid.first_row + y) * 2;
      double sum = 0;
      int n = 0;
      for (const double v : {above.at(gx, gy), above.at(gx + 1, gy), above.at(gx, gy + 1), above.at(gx + 1, gy + 1)}) {
        if (!std::isnan(v)) sum += v, ++n;
      }
      // NaN when none of the four holds data, so a hole is passed down and does not become a
      // height of zero.
      out.h[std::size_t{y} * out.grid.width + x] = n == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / n;
    }
  }
  return out;
}

TEST(TerrainTiles, every_level_decodes_to_the_averaged_heights_and_empty_tiles_are_not_stored) {
  test::TempDir dir{"quillet-terrain"};
  // Off the tile edges at both ends, with a hole of no data that covers a whole tile at the top.
  Level top{{700, 530, 256 * 40 + 77, 256 * 90 + 201}, {}};
  top.h.resize(std::size_t{top.grid.width} * top.grid.height);
  std::vector<float> raw(top.h.size());
  for (uint32_t y = 0; y < top.grid.height; ++y) {
    for (uint32_t x = 0; x < top.grid.width; ++x) {
      const std::size_t i = std::size_t{y} * top.grid.width + x;
      // The hole spans x 170 to 499 and y 40 to 419. Tile 41/91 covers x 179 to 434 and y 55 to
      // 310 of this grid, so it lies wholly inside and must be missing at zoom 14.
      const bool hole = x >= 170 && x < 500 && y >= 40 && y < 420;
      // The formula gives slopes, ripples and fractions, and stays between about -39 m and 1200 m.
      // Both encodings hold that range, hence the expected clamped count of zero.
      raw[i] = hole ? kNaN : static_cast<float>(-35.25 + 0.731 * x + 3.1 * std::sin(y * 0.05) + 0.013 * y * x / 7);
      // Copied back from the float, so the expected heights begin with exactly the values in the
      // file.
      top.h[i] = static_cast<double>(raw[i]);
    }
  }
  const fs::path heights = dir.path() / "top.f32";
  // The stream is a temporary and closes here, so all bytes are on disk before the pyramid reads
  // them. The file has no header, just four bytes a height, row by row.
  std::ofstream(heights, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size() * 4);

  test::RecordingSink sink;
  ConvertState state;
  const JobContext job{"job", sink, state};
  for (const TerrainEncoding e : {TerrainEncoding::kTerrainRgb, TerrainEncoding::kTerrarium}) {
    SCOPED_TRACE(std::string(encoding_display_name(e)));
    Stored by_threads[2];
    for (const unsigned threads : {1u, 4u}) {
      TerrainPyramid p;
      p.heights = heights;
      p.grid = top.grid;
      p.top = 14;
      p.lowest = 11;
      p.encoding = e;
      p.threads = threads;
      // All four runs use this same path, so each has to replace the tiles and metadata the one
      // before it left.
      p.tiles = dir.path() / "out.mbtiles";
      p.name = "dem";
      p.level_prefix = dir.path() / "level-";
      p.stage = "Rendering terrain tiles";
      p.span = 1;
      auto built = build_terrain_pyramid(job, p);
      ASSERT_TRUE(built) << built.error();
      std::map<std::string, std::string> meta;
      by_threads[threads == 1 ? 0 : 1] = stored_tiles(p.tiles, &meta);
      EXPECT_EQ(built->tiles, by_threads[threads == 1 ? 0 : 1].size());
      EXPECT_EQ(built->clamped, 0u);
      EXPECT_EQ(meta["encoding"], encoding_metadata_name(e));
      EXPECT_EQ(meta["format"], "webp");
      EXPECT_EQ(meta["minzoom"], "11");
      EXPECT_EQ(meta["maxzoom"], "14");
    }
    // Compares the tile bytes themselves, so neither the split of work nor the order of finishing
    // may influence a tile.
    EXPECT_EQ(by_threads[0], by_threads[1]) << "the thread count changed the tiles";
    // Only the heights file the caller made stays.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir.path())) ++files;
    // The two are top.f32 and out.mbtiles; level files and leftovers of the database would raise
    // the count.
    EXPECT_EQ(files, 2u);

    Level level = top;
    for (uint32_t z = 14; z >= 11; --z) {
      SCOPED_TRACE("zoom " + std::to_string(z));
      // The tile range includes both ends. At zoom 14 the columns run from 10317 / 256 = 40 to
      // 11016 / 256 = 43 and the rows from 90 to 92: twelve places, of which eleven hold data.
      const uint64_t c0 = level.grid.first_column / 256, c1 = (level.grid.first_column + level.grid.width - 1) / 256;
      const uint64_t r0 = level.grid.first_row / 256, r1 = (level.grid.first_row + level.grid.height - 1) / 256;
      std::size_t expected_tiles = 0;
      for (uint64_t c = c0; c <= c1; ++c) {
        for (uint64_t r = r0; r <= r1; ++r) {
          bool any = false;
          for (uint64_t y = 0; y < 256 && !any; ++y) {
            // Stops at the first pixel with data, as one is enough for the tile to be stored.
            for (uint64_t x = 0; x < 256 && !any; ++x) any = !std::isnan(level.at(c * 256 + x, r * 256 + y));
          }
          const auto found = by_threads[0].find({z, static_cast<uint32_t>(c), static_cast<uint32_t>(r)});
          if (!any) {
            EXPECT_EQ(found, by_threads[0].end()) << "a tile without data was stored: " << c << "/" << r;
            continue;
          }
          ++expected_tiles;
          ASSERT_NE(found, by_threads[0].end()) << c << "/" << r;
          auto decoded = decode_terrain_tile(found->second, e);
          ASSERT_TRUE(decoded) << decoded.error();
          double worst = 0;
          for (uint64_t y = 0; y < 256; ++y) {
            for (uint64_t x = 0; x < 256; ++x) {
              const double want = level.at(c * 256 + x, r * 256 + y);
              const double got = (*decoded)[y * 256 + x];
              // Pixels without data inside a stored tile have to carry the fill height, including
              // those beyond the grid's edge.
              worst = std::max(worst, std::abs(got - (std::isnan(want) ? kNoDataFillHeight : want)));
            }
          }
          // The levels keep Float32 heights: a few units in the last place on top of the step.
          EXPECT_LE(worst, tolerance(e) + 5e-4) << "tile " << c << "/" << r;
        }
      }
      // The loop above looks only at places the grid touches; this count also finds tiles stored
      // anywhere else at this zoom.
      std::size_t at_zoom = 0;
      for (const auto& [key, bytes] : by_threads[0]) at_zoom += std::get<0>(key) == z;
      EXPECT_EQ(at_zoom, expected_tiles);
      // Halved only after the level has been compared, and not after the lowest, which has no
      // level below it in the pyramid.
      if (z > 11) level = halved(level);
    }
  }
}

TEST(TerrainTiles, heights_beyond_the_encoding_are_counted_once_at_the_top_and_kept_at_its_end) {
  test::TempDir dir{"quillet-terrain"};
  // Begins exactly on a tile corner, so the raster's first pixel is the first pixel of tile 3/5 at
  // zoom 10.
  const HeightGrid grid{300, 20, 256 * 3, 256 * 5};
  std::vector<float> raw(std::size_t{grid.width} * grid.height, 100.0F);
  // Alternates beyond both ends of Terrarium over the first three rows and a third of the fourth.
  for (std::size_t i = 0; i < 1000; ++i) raw[i] = i % 2 == 0 ? 40000.0F : -40000.0F;
  const fs::path heights = dir.path() / "top.f32";
  std::ofstream(heights, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size() * 4);
  test::RecordingSink sink;
  ConvertState state;
  TerrainPyramid p;
  p.heights = heights;
  p.grid = grid;
  p.top = 10;
  p.lowest = 9;
  p.encoding = TerrainEncoding::kTerrarium;
  p.threads = 2;
  p.tiles = dir.path() / "out.mbtiles";
  p.level_prefix = dir.path() / "level-";
  auto built = build_terrain_pyramid(JobContext{"job", sink, state}, p);
  ASSERT_TRUE(built) << built.error();
  // This is the number of source pixels out of range. At zoom 9 each high averages with a low
  // beside it and falls back inside the range.
  EXPECT_EQ(built->clamped, 1000u);
  const Stored tiles = stored_tiles(p.tiles);
  const auto top = tiles.find({10, 3, 5});
  ASSERT_NE(top, tiles.end());
  auto decoded = decode_terrain_tile(top->second, TerrainEncoding::kTerrarium);
  ASSERT_TRUE(decoded) << decoded.error();
  // Row 0 of the raster is row 0 of the tile: highs at the top end, lows at the bottom, never wrapped.
  EXPECT_NEAR((*decoded)[0], highest_height(TerrainEncoding::kTerrarium), 1e-9);
  EXPECT_NEAR((*decoded)[1], lowest_height(TerrainEncoding::kTerrarium), 1e-9);
  // Row 10 lies below the extreme values. 100 is a whole number of Terrarium steps, so it comes
  // back without rounding error.
  EXPECT_NEAR((*decoded)[256 * 10], 100.0, 1e-9);
}

TEST(TerrainTiles, a_grid_a_pixel_past_the_world_gives_only_the_worlds_tiles) {
  // The warp aligns a world raster outwards: one row more than zoom 2's 1024.
  test::TempDir dir{"quillet-terrain"};
  // Row 1024 would belong to tile row 4, but zoom 2 has only rows 0 to 3. Turned round for
  // MBTiles, that row would be -1.
  const HeightGrid grid{1024, 1025, 0, 0};
  const std::vector<float> raw(std::size_t{grid.width} * grid.height, 7.0F);
  const fs::path heights = dir.path() / "top.f32";
  std::ofstream(heights, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size() * 4);
  test::RecordingSink sink;
  ConvertState state;
  TerrainPyramid p;
  p.heights = heights;
  p.grid = grid;
  p.top = 2;
  p.lowest = 0;
  p.threads = 3;
  p.tiles = dir.path() / "out.mbtiles";
  p.level_prefix = dir.path() / "level-";
  auto built = build_terrain_pyramid(JobContext{"job", sink, state}, p);
  ASSERT_TRUE(built) << built.error();
  // Full worlds at zooms 2, 1 and 0; the extra pixel row must not add a tile at any of them.
  EXPECT_EQ(built->tiles, 16u + 4u + 1u);
  for (const auto& [key, bytes] : stored_tiles(p.tiles)) {
    const auto [z, column, row] = key;
    EXPECT_LT(row, 1u << z) << z << "/" << column << "/" << row;
    auto decoded = decode_terrain_tile(bytes, p.encoding);
    ASSERT_TRUE(decoded);
    // The last pixel of the south-east corner, nearest to the surplus row. Its height must still
    // be the plain 7 m of the whole grid.
    EXPECT_NEAR((*decoded)[255 * 256 + 255], 7.0, 0.05);
  }
}

TEST(TerrainTiles, a_cancel_stops_the_pyramid_and_leaves_no_level_file) {
  test::TempDir dir{"quillet-terrain"};
  // A whole world at zoom 3, eight tiles a side, so a cancel that went unnoticed would leave
  // plenty of work to finish.
  const HeightGrid grid{2048, 2048, 0, 0};
  std::vector<float> raw(std::size_t{grid.width} * grid.height, 12.5F);
  const fs::path heights = dir.path() / "top.f32";
  std::ofstream(heights, std::ios::binary).write(reinterpret_cast<const char*>(raw.data()), raw.size() * 4);
  test::RecordingSink sink;
  ConvertState state;
  // Cancelled before the build starts, so the outcome does not hang on timing between threads.
  state.cancel("job");
  TerrainPyramid p;
  p.heights = heights;
  p.grid = grid;
  p.top = 3;
  p.lowest = 0;
  p.threads = 2;
  p.tiles = dir.path() / "out.mbtiles";
  p.level_prefix = dir.path() / "level-";
  auto built = build_terrain_pyramid(JobContext{"job", sink, state}, p);
  ASSERT_FALSE(built);
  // The code tells a cancel from a real failure, which a caller could not see from the missing
  // result alone.
  EXPECT_EQ(built.code(), FailureCode::kCancelled);
  // Whatever else remains in the folder is left open here; only names with the level prefix are
  // forbidden.
  for (const auto& f : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(f.path().string().find("level-"), std::string::npos) << f.path();
  }
}

}  // namespace
}  // namespace quillet
