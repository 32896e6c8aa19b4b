// Terrain tiles end to end: a fixture DEM through the dispatcher, the real GDAL tools and the
// packer, read back with the npm reader and decoded against an independent warp of its heights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "convert/planner.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"
#include "convert/terrain_tiles.hpp"
#include "lib/startup.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Runs the tools from /usr/bin with no extra environment, apart from the App's own set-up, so the
// reference does not depend on what is being tested. A failure is recorded and yields an empty
// string.
std::string system_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto r = run_tool_once(fs::path("/usr/bin") / tool, args, {});
  EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The heights of a level on the zoom's pixel grid, NaN outside it or without data.
struct Level {
  HeightGrid grid;
  std::vector<double> h;
  double at(uint64_t gx, uint64_t gy) const {
    // The lower bounds are tested first because the subtraction below is unsigned and would wrap.
    // Heights are stored row by row: with first column 100, first row 50 and width 10, at(103, 52)
    // reads h[23].
    if (gx < grid.first_column || gy < grid.first_row || gx >= grid.first_column + grid.width ||
        gy >= grid.first_row + grid.height) {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return h[(gy - grid.first_row) * grid.width + (gx - grid.first_column)];
  }
};

// The level below by the plain mean of the heights among each four.
Level halved(const Level& above) {
  Level out{height_grid_below(above.grid), {}};
  // Widened to size_t before multiplying, since the product of two 32-bit sizes can overflow.
  out.h.resize(std::size_t{out.grid.width} * out.grid.height);
  for (uint32_t y = 0; y < out.grid.height; ++y) {
    for (uint32_t x = 0; x < out.grid.width; ++x) {
      // Pixel (x, y) of the lower zoom covers (2x, 2y) to (2x+1, 2y+1) of the one above: column 7
      // comes from columns 14 and 15. Where the pair reaches past the edge of the level, at()
      // gives NaN and that pixel is left out.
      const uint64_t gx = (out.grid.first_column + x) * 2, gy = (out.grid.first_row + y) * 2;
      double sum = 0;
      int n = 0;
      for (const double v : {above.at(gx, gy), above.at(gx + 1, gy), above.at(gx, gy + 1), above.at(gx + 1, gy + 1)}) {
        // Only heights that exist are counted, so 10, 20 and two gaps give 15, not 7.5. Four gaps
        // give NaN, which carries the hole down to the next level.
        if (!std::isnan(v)) sum += v, ++n;
      }
      out.h[std::size_t{y} * out.grid.width + x] = n == 0 ? std::numeric_limits<double>::quiet_NaN() : sum / n;
    }
  }
  return out;
}

// The source warped by the system's gdalwarp onto zoom z's pixels, as heights.
Level reference_warp(const fs::path& source, const fs::path& dir, uint32_t zoom) {
  char res[32];
  // 17 significant digits carry a double through text unchanged, so gdalwarp works at the very
  // resolution used in the arithmetic below.
  std::snprintf(res, sizeof res, "%.17g", web_mercator_resolution(zoom));
  const fs::path raw = dir / "reference.f32";
  // -tap snaps the output to whole multiples of the pixel size, so its pixels coincide with those
  // of the zoom. -et 0 turns off the approximate transform, and -of ENVI writes the floats as
  // plain bytes with the header in a separate file.
  system_tool("gdalwarp", {"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-et", "0", "-tr", res, res, "-tap", "-ot",
                           "Float32", "-dstnodata", "nan", "-of", "ENVI", source.string(), raw.string()});
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", raw.string()}));
  // Zoom 0 is 256 pixels wide, so 128 of them reach from the centre of the map to its edge, about
  // 20037508 m.
  const double half = web_mercator_resolution(0) * 128;
  const double r = web_mercator_resolution(zoom);
  Level level;
  level.grid.width = info["size"][0].get<uint32_t>();
  level.grid.height = info["size"][1].get<uint32_t>();
  // Projected metres become pixel numbers counted from the top-left corner of the world. At zoom
  // 1, x = 0 gives column 256 of 512. Rows count downwards while y grows upwards, hence the
  // reversed subtraction in the next line. Rounding removes the tiny error of the division.
  level.grid.first_column = static_cast<uint64_t>(std::llround((info["geoTransform"][0].get<double>() + half) / r));
  level.grid.first_row = static_cast<uint64_t>(std::llround((half - info["geoTransform"][3].get<double>()) / r));
  const std::string bytes = file_bytes(raw);
  std::vector<float> f(bytes.size() / 4);
  std::memcpy(f.data(), bytes.data(), f.size() * 4);
  level.h.assign(f.begin(), f.end());
  // at() computes its index from the grid's width, so a file of another size would shift every
  // row.
  EXPECT_EQ(level.h.size(), std::size_t{level.grid.width} * level.grid.height);
  return level;
}

// The archive as the npm reader sees it, its tiles written to `dump` as z-x-y.bin; null
// when the reader is not installed.
Json read_back(const fs::path& archive, const fs::path& dump) {
  if (!fs::exists(fs::path(QUILLET_PMTILES_JS) / "node_modules" / "pmtiles")) return Json();
  fs::create_directories(dump);
  auto read =
      run_tool_once("/usr/bin/node",
                    {fs::path(QUILLET_TEST_DATA).parent_path() / "read_pmtiles.mjs", archive.string(), dump.string()},
                    {{"PMTILES_JS_DIR", QUILLET_PMTILES_JS}});
  EXPECT_TRUE(read) << (read ? "" : read.error());
  // Null also comes back when the script fails, but EXPECT_TRUE has then already marked the test
  // as failed.
  return read ? Json::parse(*read) : Json();
}

// Each fixture is converted through the dispatcher, then every tile in its range is compared pixel
// by pixel with a level computed here: a warp at the top zoom and repeated halving below it.
TEST(TerrainPipeline, a_dem_becomes_terrain_tiles_that_decode_to_its_warped_and_averaged_heights) {
  struct Case {
    fs::path fixture;
    const char* tiles;
    TerrainEncoding encoding;
    const char* metadata_name;
    double tolerance;  // metres
  };
  // Int16 with a no-data value in UTM; Float32 with a no-data value on an old geographic datum.
  const fs::path utm = fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif";
  const fs::path geographic = fs::path(QUILLET_GEOTIFF_DATA) / "elev_float32_geog_odd_datum.tif";
  // The tolerances allow for the step of each encoding. Terrain-RGB stores heights in steps of 0.1
  // m, so rounding alone can be 0.05 m off; Terrarium steps by 1/256 m, so about 0.002 m.
  const Case cases[] = {
      {utm, "terrain-rgb", TerrainEncoding::kTerrainRgb, "mapbox", 0.1},
      {utm, "terrarium", TerrainEncoding::kTerrarium, "terrarium", 0.01},
      {geographic, "terrarium", TerrainEncoding::kTerrarium, "terrarium", 0.01},
      {fs::path(QUILLET_GEOTIFF_DATA) / "elev_int16_utm10n_mt_hood.tif", "terrain-rgb", TerrainEncoding::kTerrainRgb,
       "mapbox", 0.1},
  };
  constexpr uint32_t kTop = 13, kLowest = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture.filename().string() + " " + c.tiles);
    const fs::path& fixture = c.fixture;
    // A new folder per case, because every input is copied under the same name, elev.tif.
    test::TempDir temp{"quillet-terrain"};
    const fs::path dir = temp.path();
    const fs::path input = dir / "elev.tif";
    fs::copy_file(fixture, input);
    test::RecordingSink sink;
    App app{Resources{*executable_dir()}, sink};
    const Json req = {{"id", "t"},
                      {"inputPath", input.string()},
                      {"kind", "geotiff"},
                      {"outputFormat", "pmtiles"},
                      {"outputDir", dir.string()},
                      {"reproject", false},
                      {"zoom", {{"min", kLowest}, {"max", kTop}}},
                      {"tiles", c.tiles}};
    const CallOutcome outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"elev.tif", "elev.pmtiles"})) << "scratch files were left";
    std::vector<std::string> stages;
    for (const auto& e : sink.payloads()) {
      const std::string s = e["stage"].get<std::string>();
      // Repeated reports of one stage are folded together, but only neighbours: A, A, B, A becomes
      // A, B, A, so going back to an earlier stage would still be noticed.
      if (stages.empty() || stages.back() != s) stages.push_back(s);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Reprojecting to Web Mercator", "Rendering terrain tiles",
                                                "Packing PMTiles", "Done"}));

    const Json summary = read_back(dir / "elev.pmtiles", dir / "tiles");
    // This leaves the whole test, not just this case, so the remaining fixtures are not converted
    // either. The checks of files and stages above have run for the first one.
    if (summary.is_null()) GTEST_SKIP() << "the npm reader is not installed";
    EXPECT_EQ(summary["metadata"]["encoding"], c.metadata_name);
    EXPECT_EQ(summary["metadata"]["format"], "webp");
    EXPECT_EQ(summary["zoomsWithTiles"], Json({10, 11, 12, 13}));
    EXPECT_TRUE(summary["allWebp"].get<bool>());

    // The source's heights span (nodata 32767 is not a height and must not show up).
    const Json stats = Json::parse(system_tool("gdalinfo", {"-json", "-mm", fixture.string()}));
    const double low = stats["bands"][0]["computedMin"].get<double>();
    const double high = stats["bands"][0]["computedMax"].get<double>();

    Level level = reference_warp(fixture, dir, kTop);
    std::size_t compared = 0;
    // The loop ends at the break below, after kLowest has been checked and before another halving.
    // `level` must match z at each pass, which is why it is halved last.
    for (uint32_t z = kTop;; --z) {
      SCOPED_TRACE("zoom " + std::to_string(z));
      // Tiles are 256 pixels wide, and the last index is taken from the last column inside the
      // grid, hence the -1. Columns 500 to 519 fall in tiles 1 and 2.
      const uint64_t c0 = level.grid.first_column / 256, c1 = (level.grid.first_column + level.grid.width - 1) / 256;
      const uint64_t r0 = level.grid.first_row / 256, r1 = (level.grid.first_row + level.grid.height - 1) / 256;
      for (uint64_t tx = c0; tx <= c1; ++tx) {
        for (uint64_t ty = r0; ty <= r1; ++ty) {
          const fs::path tile =
              dir / "tiles" / (std::to_string(z) + "-" + std::to_string(tx) + "-" + std::to_string(ty) + ".bin");
          // The grid is a rectangle, but the data in it may not fill it. A tile without a single
          // height must be absent from the archive, and one with any height must be there.
          bool any = false;
          for (uint64_t y = 0; y < 256 && !any; ++y) {
            for (uint64_t x = 0; x < 256 && !any; ++x) any = !std::isnan(level.at(tx * 256 + x, ty * 256 + y));
          }
          ASSERT_EQ(fs::exists(tile), any)
              << tile.filename() << (any ? " is missing" : " holds no data yet was stored");
          if (!any) continue;
          // The decoder is handed a view into this string, so it has to stay alive during the
          // call.
          const std::string bytes = file_bytes(tile);
          auto decoded =
              decode_terrain_tile({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}, c.encoding);
          ASSERT_TRUE(decoded) << decoded.error();
          double worst = 0;
          for (uint64_t y = 0; y < 256; ++y) {
            for (uint64_t x = 0; x < 256; ++x) {
              const double want = level.at(tx * 256 + x, ty * 256 + y);
              const double got = (*decoded)[y * 256 + x];
              // Pixels without data must hold exactly the fill height. The `continue` also keeps
              // NaN out of the comparisons below, where it would fail each of them.
              if (std::isnan(want)) {
                EXPECT_EQ(got, kNoDataFillHeight);
                continue;
              }
              // The largest error is kept and checked once per tile, so the failure message gives
              // the worst deviation.
              worst = std::max(worst, std::abs(got - want));
              EXPECT_GE(got, low - c.tolerance);
              EXPECT_LE(got, high + c.tolerance);
              ++compared;
            }
          }
          EXPECT_LE(worst, c.tolerance) << tile.filename();
        }
      }
      if (z == kLowest) break;
      level = halved(level);
    }
    // Guards against passing with nothing compared, for example if every reference pixel were NaN.
    EXPECT_GT(compared, 10000u);
  }
}

TEST(TerrainPipeline, heights_beyond_terrarium_are_clamped_and_counted_in_a_note) {
  test::TempDir temp{"quillet-terrain"};
  // The scaling maps 0–4000 to 30000–40000, that is 30000 + 2.5 × h. A height of 1000 m becomes
  // 32500 and fits; 2000 m becomes 35000 and is clamped. The limit lies near 1107 m in the source.
  const fs::path input = temp.path() / "high.tif";
  // The fixture's heights lifted to 30000–40000 m: part of them above what Terrarium holds.
  system_tool("gdal_translate",
              {"-q", "-ot", "Float32", "-scale", "0", "4000", "30000", "40000",
               (fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif").string(), input.string()});
  test::RecordingSink sink;
  App app{Resources{*executable_dir()}, sink};
  const Json req = {{"id", "t"},
                    {"inputPath", input.string()},
                    {"kind", "geotiff"},
                    {"outputFormat", "pmtiles"},
                    {"outputDir", temp.path().string()},
                    {"reproject", false},
                    {"tiles", "terrarium"}};
  const CallOutcome outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  std::vector<std::string> notes;
  for (const auto& e : sink.events()) {
    if (e.note) notes.push_back(*e.note);
  }
  // Exactly one note: the count must be summed over the run rather than reported for each tile.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find(" heights of “high.tif” lay outside what Terrarium tiles hold (-32768 to "
                          "32767.99609375 m) and were set to the nearest height they hold."),
            std::string::npos)
      << notes[0];
  // The note begins with the count, and stoull reads the leading digits and stops at the space. It
  // throws if the note does not start with a number.
  EXPECT_GT(std::stoull(notes[0]), 0u);
}

// Runs once for each of the two stages, since they do different work and each has to notice the
// cancel and clear away its own files.
TEST(TerrainPipeline, a_cancel_in_the_warp_or_the_tiles_ends_the_run_and_leaves_only_the_input) {
  for (const char* stage : {"Reprojecting to Web Mercator", "Rendering terrain tiles"}) {
    SCOPED_TRACE(stage);
    test::TempDir temp{"quillet-terrain"};
    const fs::path input = temp.path() / "hood.tif";
    fs::copy_file(fs::path(QUILLET_GEOTIFF_DATA) / "elev_int16_utm10n_mt_hood.tif", input);
    test::RecordingSink sink;
    ConvertState state;
    // The cancel is issued from inside the event that announces the stage, so it arrives at a
    // fixed point of the run without any waiting. Later events of the same stage would repeat it.
    sink.on_event = [&](const test::SeenEvent& e) {
      if (e.stage == stage) state.cancel(e.id);
    };
    ConvertRequest req;
    req.id = "t";
    req.input_path = input.string();
    req.kind = "geotiff";
    req.output_format = "pmtiles";
    req.output_dir = temp.path().string();
    req.tiles = "terrarium";
    req.zoom = {std::nullopt, 14};
    OutputClaims claims;
    // convert_file is called directly here, with a ConvertState that belongs to the test; the
    // handler above needs it to cancel the job.
    auto r = convert_file(Resources{*executable_dir()}, claims, JobContext{req.id, sink, state}, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(temp.path())) names.insert(e.path().filename().string());
    // The exact set shows that neither the warped raster nor a half-written archive remains.
    EXPECT_EQ(names, (std::set<std::string>{"hood.tif"}));
  }
}

// A three-band picture has no single height per pixel, so the request must be turned down with a
// message that names the file, its band count and the alternative.
TEST(TerrainPipeline, terrain_tiles_need_one_band_of_heights) {
  test::TempDir temp{"quillet-terrain"};
  const fs::path input = temp.path() / "rgb.tif";
  fs::copy_file(fs::path(QUILLET_GEOTIFF_DATA) / "cog_wgs84_rgb_100px.tif", input);
  test::RecordingSink sink;
  App app{Resources{*executable_dir()}, sink};
  const Json req = {{"id", "t"},
                    {"inputPath", input.string()},
                    {"kind", "cog"},
                    {"outputFormat", "pmtiles"},
                    {"outputDir", temp.path().string()},
                    {"reproject", false},
                    {"tiles", "terrarium"}};
  const CallOutcome outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value,
            "Terrain tiles are made from a single band of heights, and “rgb.tif” has 3 bands. Choose "
            "picture tiles for it.");
  std::size_t files = 0;
  // Only the number of entries matters: one means that the refusal left nothing beside the input.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace quillet
