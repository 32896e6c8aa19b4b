#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "lerc_fixtures.hpp"
#include "tpk/elevation_raster.hpp"
#include "tpk/lerc_tile.hpp"
#include "tpk/tpk_convert.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace quillet::testing;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr uint32_t kZoom = 3;

// Heights by their place on the zoom's grid of samples, so tiles that share an edge agree on it.
float height_at(uint64_t x, uint64_t y) {
  return static_cast<float>(-412.75 + 3.5 * static_cast<double>(x) + 0.0625 * static_cast<double>(y * y % 977));
}

// A tile present in the package: its place and whether a corner of it holds no data.
struct PlacedTile {
  uint32_t column, row;
  bool hole;
};
const std::vector<PlacedTile> kTiles = {{2, 1, true}, {3, 1, false}, {2, 2, false}};  // 3/3/2 is missing
bool in_hole(uint32_t i, uint32_t j) { return i >= 20 && i < 30 && j >= 40 && j < 45; }

std::vector<float> tile_heights(const PlacedTile& t, uint32_t side) {
  std::vector<float> h(std::size_t{side} * side);
  for (uint32_t j = 0; j < side; ++j) {
    for (uint32_t i = 0; i < side; ++i) {
      h[std::size_t{j} * side + i] =
          t.hole && in_hole(i, j) ? kNaN : height_at(uint64_t{t.column} * 256 + i, uint64_t{t.row} * 256 + j);
    }
  }
  return h;
}

using Encoder = std::function<std::string(const std::vector<float>&, uint32_t)>;

fs::path elevation_package(const fs::path& dir, const Encoder& encode, uint32_t side, bool deflate,
                           bool classic_tpk = false) {
  std::vector<SlotTile> slots;
  for (const PlacedTile& t : kTiles) slots.push_back({t.row * 128 + t.column, encode(tile_heights(t, side), side)});
  if (classic_tpk) {
    // A .tpk whose conf.xml declares V2 storage and LERC tiles.
    ConfOptions conf;
    conf.storage_format = "esriMapCacheStorageModeCompactV2";
    conf.levels = web_levels(0, kZoom);
    std::string xml = conf_xml(conf);
    const std::string png = "<CacheTileFormat>PNG</CacheTileFormat>";
    xml.replace(xml.find(png), png.size(), "<CacheTileFormat>LERC</CacheTileFormat>");
    const fs::path path = dir / "elev.tpk";
    write_zip(path,
              {{"Layers/conf.xml", xml}, {"Layers/_alllayers/L03/R0000C0000.bundle", make_v2_bundle(slots), deflate}});
    return path;
  }
  RootJsonOptions options;
  options.format = "LERC";
  options.lods = web_lods(0, kZoom);
  const fs::path path = dir / "elev.tpkx";
  write_zip(path,
            {{"root.json", root_json(options)},
             {"tile/L03/R0000C0000.bundle", make_v2_bundle(slots), deflate},
             // A lower level the raster ignores: the top level alone is written.
             {"tile/L02/R0000C0000.bundle", make_v2_bundle({{0, encode(tile_heights({0, 0, false}, side), side)}})}});
  return path;
}

std::vector<float> read_floats(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(ElevationRaster, lerc2_tiles_of_both_sizes_are_placed_height_for_height) {
  struct Case {
    const char* name;
    Encoder encode;
    uint32_t side;
    bool deflate;
    bool classic_tpk = false;
  };
  const Case cases[] = {
      {"LERC2, 256", test::lerc2_blob, 256, false},
      {"LERC2, 257 sharing edges, deflated", test::lerc2_blob, 257, true},
      {"LERC2, 256, deflated", test::lerc2_blob, 256, true},
      {"V2 .tpk, LERC2, 257", test::lerc2_blob, 257, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quillet-elevation");
    const fs::path package = elevation_package(dir.path(), c.encode, c.side, c.deflate, c.classic_tpk);
    const fs::path heights = dir.path() / "heights.f32";
    JobRun run;
    test::InProcessLercDecoder decoder;
    auto raster = write_elevation_raster(package, c.classic_tpk ? kTpkPackage : kTpkxPackage, heights, decoder, run.job,
                                         "Reading", 0.6);
    ASSERT_TRUE(raster) << raster.error();
    const uint32_t extra = c.side - 256;
    EXPECT_EQ(raster->zoom, kZoom);
    EXPECT_EQ(raster->tiles, kTiles.size());
    EXPECT_EQ(raster->tile_samples, c.side);
    ASSERT_EQ(raster->width, 512 + extra);
    ASSERT_EQ(raster->height, 512 + extra);
    const double res = 2 * kWebMercatorHalfWorld / (256 << kZoom);
    EXPECT_DOUBLE_EQ(raster->resolution, res);
    // Shared-edge heights sit on tile corners: the pixels are centred on them.
    EXPECT_NEAR(raster->west, -kWebMercatorHalfWorld + 2 * 256 * res - extra * res / 2, 1e-6);
    EXPECT_NEAR(raster->north, kWebMercatorHalfWorld - 1 * 256 * res + extra * res / 2, 1e-6);

    const std::vector<float> got = read_floats(heights);
    ASSERT_EQ(got.size(), std::size_t{raster->width} * raster->height);
    std::size_t wrong = 0;
    for (uint32_t y = 0; y < raster->height; ++y) {
      for (uint32_t x = 0; x < raster->width; ++x) {
        const uint64_t gx = 2 * 256 + x;
        const uint64_t gy = 1 * 256 + y;
        float want = kNaN;
        for (const PlacedTile& t : kTiles) {
          const uint64_t x0 = uint64_t{t.column} * 256, y0 = uint64_t{t.row} * 256;
          if (gx < x0 || gy < y0 || gx >= x0 + c.side || gy >= y0 + c.side) continue;
          const auto i = static_cast<uint32_t>(gx - x0), j = static_cast<uint32_t>(gy - y0);
          want = t.hole && in_hole(i, j) ? kNaN : height_at(gx, gy);
          break;
        }
        const float have = got[std::size_t{y} * raster->width + x];
        const bool same = std::isnan(want) ? std::isnan(have) : have == want;
        if (!same && ++wrong <= 5) ADD_FAILURE() << "pixel " << x << "," << y << ": " << have << " not " << want;
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST(ElevationRaster, tiles_of_neighbouring_bundles_meet_in_one_raster) {
  // Zoom 8: tile 5/127 is the last row of bundle R0000C0000, tile 5/128 the first of R0080C0000.
  TempDir dir("quillet-elevation");
  RootJsonOptions options;
  options.format = "LERC";
  options.lods = web_lods(0, 8);
  const PlacedTile north{5, 127, false}, south{5, 128, false};
  write_zip(dir.path() / "two.tpkx",
            {{"root.json", root_json(options)},
             {"tile/L08/R0000C0000.bundle",
              make_v2_bundle({{127 * 128 + 5, test::lerc2_blob(tile_heights(north, 256), 256)}})},
             {"tile/L08/R0080C0000.bundle",
              make_v2_bundle({{0 * 128 + 5, test::lerc2_blob(tile_heights(south, 256), 256)}}), true}});
  JobRun run;
  test::InProcessLercDecoder decoder;
  auto raster = write_elevation_raster(dir.path() / "two.tpkx", kTpkxPackage, dir.path() / "h.f32", decoder, run.job,
                                       "Reading", 0.6);
  ASSERT_TRUE(raster) << raster.error();
  EXPECT_EQ(raster->tiles, 2u);
  ASSERT_EQ(raster->width, 256u);
  ASSERT_EQ(raster->height, 512u);
  const std::vector<float> got = read_floats(dir.path() / "h.f32");
  ASSERT_EQ(got.size(), 256u * 512u);
  for (uint32_t y = 0; y < 512; y += 17) {
    for (uint32_t x = 0; x < 256; x += 13) {
      EXPECT_EQ(got[std::size_t{y} * 256 + x], height_at(5 * 256 + x, 127 * 256 + y)) << x << "," << y;
    }
  }
  // Progress went up bundle by bundle, to the share it was given.
  EXPECT_DOUBLE_EQ(run.sink.fractions().back(), 0.6);
}

TEST(ElevationRaster, a_tile_that_does_not_decode_is_named) {
  struct Case {
    const char* name;
    std::string blob;
    const char* message;
  };
  const Case cases[] = {
      {"not LERC", std::string(300, 'x'), "The elevation tile 3/2/1 of “elev.tpkx” can't be read: it is not LERC data"},
      {"cut short", test::lerc2_blob(tile_heights({2, 1, false}, 256), 256).substr(0, 200),
       "The elevation tile 3/2/1 of “elev.tpkx” can't be read:"},
      {"an odd size", test::lerc2_blob(std::vector<float>(300 * 300, 1.0F), 300),
       "The elevation tile 3/2/1 of “elev.tpkx” holds 300 × 300 heights; its tiles should all hold 256 × 256 or 257 × "
       "257."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("quillet-elevation");
    RootJsonOptions options;
    options.format = "LERC";
    options.lods = web_lods(0, kZoom);
    const fs::path package = dir.path() / "elev.tpkx";
    write_zip(package, {{"root.json", root_json(options)},
                        {"tile/L03/R0000C0000.bundle", make_v2_bundle({{1 * 128 + 2, c.blob}})}});
    JobRun run;
    test::InProcessLercDecoder decoder;
    auto raster = write_elevation_raster(package, kTpkxPackage, dir.path() / "h.f32", decoder, run.job, "Reading", 0.6);
    ASSERT_FALSE(raster);
    EXPECT_EQ(raster.error().rfind(c.message, 0), 0u) << raster.error();
  }
}

TEST(LercTile, lerc1_blobs_are_refused_before_the_library_reads_them) {
  // liblerc 4.0's LERC1 decoder divides by a part's tile count unchecked and copies past the blob
  // on crafted tiles: no LERC1 blob reaches it, well formed or not.
  const std::vector<float> heights(16 * 16, 5.0F);
  const std::string good = test::lerc1_blob(heights, 16);
  std::string no_tiles = good;
  const int32_t zero = 0;
  std::memcpy(no_tiles.data() + 34 + 16 + 1 + 16 * 16 * 4, &zero, 4);
  const std::string cut = good.substr(0, 20);
  test::InProcessLercDecoder decoder;
  for (const std::string* blob : std::initializer_list<const std::string*>{&good, &no_tiles, &cut}) {
    auto tile = decoder.decode({reinterpret_cast<const uint8_t*>(blob->data()), blob->size()});
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error(),
              "it is in the first LERC encoding, which this program does not read; export the package again with "
              "LERC2 elevation tiles");
  }
  // LERC2 of the same heights decodes.
  const std::string lerc2 = test::lerc2_blob(heights, 16);
  EXPECT_TRUE(decoder.decode({reinterpret_cast<const uint8_t*>(lerc2.data()), lerc2.size()}));
}

TEST(ElevationRaster, image_packages_and_pmtiles_requests_are_sent_the_other_way) {
  TempDir dir("quillet-elevation");
  RootJsonOptions options;
  options.lods = web_lods(0, 0);
  const fs::path images = dir.path() / "map.tpkx";
  write_zip(images,
            {{"root.json", root_json(options)}, {"tile/L00/R0000C0000.bundle", make_v2_bundle({{0, png_tile(1)}})}});
  JobRun run;
  test::InProcessLercDecoder decoder;
  auto raster = write_elevation_raster(images, kTpkxPackage, dir.path() / "h.f32", decoder, run.job, "Reading", 0.6);
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error(), "“map.tpkx” holds map images, not LERC elevation tiles; convert it to PMTiles instead.");

  const fs::path elevation = elevation_package(dir.path(), test::lerc2_blob, 257, false);
  auto tiles = convert_tpkx_to_mbtiles(elevation, dir.path() / "out.mbtiles", run.job);
  ASSERT_FALSE(tiles);
  EXPECT_EQ(tiles.error(),
            "this .tpkx holds LERC elevation data, not map images, so it can't become PMTiles. Convert it to COG "
            "instead.");
}

TEST(ElevationRaster, a_cancel_stops_before_the_next_bundle) {
  TempDir dir("quillet-elevation");
  const fs::path package = elevation_package(dir.path(), test::lerc2_blob, 256, false);
  JobRun run;
  test::InProcessLercDecoder decoder;
  run.state.cancel("job-1");
  auto raster = write_elevation_raster(package, kTpkxPackage, dir.path() / "h.f32", decoder, run.job, "Reading", 0.6);
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.code(), FailureCode::kCancelled);
}

}  // namespace
}  // namespace quillet
