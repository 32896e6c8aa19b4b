// estimate_output against what convert_file then writes, with the real tools: the estimate of
// the small fixtures holds within 1.5x, it writes nothing where the output goes, and a folder
// without room for the run is refused in the user's words.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "lib/startup.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Runs the estimate and the conversion through one dispatcher and compares what they report. A row
// of EstimateCase becomes a request, and the first test hands the same request to both commands,
// estimate first, so that the predicted path and sizes can be held against the written file. The
// second looks at the scratch space of a high zoom level. The last two replace the app's source of
// free space with a fixed figure to see the estimate report the shortage and the conversion refuse
// to start.
struct EstimateCase {
  const char* name;
  fs::path input;
  const char* kind;
  const char* format;
  bool reproject;
  // Null leaves the range out of the request.
  Json zoom;
  const char* tiles = nullptr;  // terrain tiles instead of a picture
};

// Builds the arguments both commands take, wrapped in "req", so an estimate and its run cannot
// differ in their options.
Json request(const EstimateCase& c, const fs::path& dir, const std::string& id) {
  Json req = {{"id", id},
              {"inputPath", path_utf8(c.input)},
              {"kind", c.kind},
              {"outputFormat", c.format},
              {"outputDir", path_utf8(dir)},
              {"reproject", c.reproject}};
  // The key is left out rather than sent as null, and likewise for tiles below.
  if (!c.zoom.is_null()) req["zoom"] = c.zoom;
  if (c.tiles != nullptr) req["tiles"] = c.tiles;
  return Json{{"req", req}};
}

// GoogleTest makes a new fixture for each test, so a free-space source set in one does not reach
// the next. The sink is declared before the app because the app is constructed with it, and so it
// is also destroyed after it.
class EstimateTest : public ::testing::Test {
 protected:
  test::TempDir m_temp{"quillet-estimate"};
  test::RecordingSink m_sink;
  App m_app{Resources{*executable_dir()}, m_sink};
};

TEST_F(EstimateTest, estimates_hold_within_half_again_of_the_written_size) {
  const fs::path geotiff = QUILLET_GEOTIFF_DATA;
  const fs::path tpk = QUILLET_TPK_DATA;
  const Json z1_3 = {{"min", 1}, {"max", 3}};
  // The rows vary input kind, band type, reprojection, zoom range and terrain encoding, since each
  // may change how large the output becomes.
  const EstimateCase cases[] = {
      {"rgb to pmtiles", geotiff / "utm18n_rgb_byte.tif", "geotiff", "pmtiles", false, nullptr},
      {"rgb above its detail", geotiff / "utm18n_rgb_byte.tif", "geotiff", "pmtiles", false,
       Json{{"min", 8}, {"max", 11}}},
      {"rgb to cog", geotiff / "utm18n_rgb_byte.tif", "geotiff", "cog", false, nullptr},
      {"rgb to cog in web mercator", geotiff / "utm18n_rgb_byte.tif", "geotiff", "cog", true, nullptr},
      {"cog kept as it is", geotiff / "cog_3857_rgb_jpeg.tif", "cog", "cog", false, nullptr},
      {"world to pmtiles", geotiff / "wgs84_world_rgb.tif", "geotiff", "pmtiles", false, nullptr},
      {"dem to pmtiles", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false, nullptr},
      {"dem to terrain-rgb", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false, nullptr,
       "terrain-rgb"},
      {"dem to terrarium at z8-12", geotiff / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false,
       Json{{"min", 8}, {"max", 12}}, "terrarium"},
      {"geographic dem to terrarium", geotiff / "elev_float32_geog_odd_datum.tif", "geotiff", "pmtiles", false, nullptr,
       "terrarium"},
      {"rgba uint16 to pmtiles", geotiff / "utm12n_rgba_uint16.tif", "geotiff", "pmtiles", false, nullptr},
      {"tpkx narrowed to z1-3", fs::path(QUILLET_TPKX_DATA) / "esri_usa_z0-5.tpkx", "tpkx", "pmtiles", false, z1_3},
      {"tpk narrowed to z1-3", tpk / "states_filled_v1_z0-4.tpk", "tpk", "pmtiles", false, z1_3},
      {"mbtiles narrowed to z1-3", fs::path(QUILLET_MBTILES_DATA) / "plain_1_png_z0-4.mbtiles", "mbtiles", "pmtiles",
       false, z1_3},
  };
  int n = 0;
  for (const EstimateCase& c : cases) {
    // A folder for each case: several rows convert the same picture to the same format, and the
    // emptiness check below needs a folder no earlier run has written to.
    const fs::path dir = m_temp.path() / std::to_string(++n);
    fs::create_directories(dir);
    const Json args = request(c, dir, "estimate-" + std::to_string(n));
    const CallOutcome estimate = m_app.dispatcher().call("estimate_output", args.dump());
    ASSERT_TRUE(estimate.ok) << c.name << ": " << estimate.value.dump();
    // Has to come before convert_file, which fills the folder.
    EXPECT_TRUE(fs::is_empty(dir)) << c.name << ": the estimate wrote into the output folder";
    const CallOutcome written = m_app.dispatcher().call("convert_file", args.dump());
    ASSERT_TRUE(written.ok) << c.name << ": " << written.value.dump();

    const Json& e = estimate.value;
    // The estimate names the file before it exists, and the run must then write to that very path.
    EXPECT_EQ(e["output"], written.value["outputPath"]) << c.name;
    const auto bytes = e["estimatedBytes"].get<double>();
    const auto actual = written.value["outputBytes"].get<double>();
    // The bound holds both ways: for a written file of 900 KB the estimate may lie between 600 KB
    // and 1350 KB.
    EXPECT_LE(bytes, actual * 1.5) << c.name;
    EXPECT_GE(bytes, actual / 1.5) << c.name;
    // The low and high figures must enclose the estimate, and the room asked for must cover at
    // least the output itself.
    EXPECT_LE(e["lowBytes"].get<uint64_t>(), e["estimatedBytes"].get<uint64_t>()) << c.name;
    EXPECT_GE(e["highBytes"].get<uint64_t>(), e["estimatedBytes"].get<uint64_t>()) << c.name;
    EXPECT_GE(e["neededBytes"].get<uint64_t>(), e["estimatedBytes"].get<uint64_t>()) << c.name;
    EXPECT_TRUE(e["fits"].get<bool>()) << c.name;
    // A package goes straight into the archive: beside it only the spilled contents of the kept
    // levels, never every level's tiles in a database.
    if (std::string_view(c.kind).starts_with("tpk")) {
      // The prefix "tpk" takes in tpkx as well; the mbtiles row is not held to this bound.
      EXPECT_LE(e["scratchBytes"].get<uint64_t>(), e["estimatedBytes"].get<uint64_t>()) << c.name;
    }
  }
}

TEST_F(EstimateTest, a_zoom_range_above_the_rasters_detail_needs_no_room_for_its_warped_raster) {
  const fs::path dir = m_temp.path();
  const EstimateCase c{"rgb at z12", fs::path(QUILLET_GEOTIFF_DATA) / "utm18n_rgb_byte.tif",
                       "geotiff",    "pmtiles",
                       false,        Json{{"min", 12}, {"max", 12}}};
  const CallOutcome e = m_app.dispatcher().call("estimate_output", request(c, dir, "z12").dump());
  ASSERT_TRUE(e.ok) << e.value.dump();
  // 6941 × 6362 pixels of three bands: each band is warped straight into tiles, so the scratch
  // is the tiles' and never the uncompressed level's.
  const uint64_t scratch = e.value["scratchBytes"].get<uint64_t>();
  // A quarter of the uncompressed level: 6941 * 6362 * 3 = 132,475,926 bytes, so the scratch must
  // stay below about 33 MB.
  EXPECT_LT(scratch, uint64_t{6941} * 6362 * 3 / 4);
  EXPECT_GT(scratch, 0U) << "the tile database is scratch too";
  // Strictly more, because the finished archive needs room beside the scratch.
  EXPECT_GT(e.value["neededBytes"].get<uint64_t>(), scratch);
}

TEST_F(EstimateTest, a_folder_without_room_is_refused_with_both_figures) {
  constexpr uint64_t kFree = 30000;
  // Answers the same for any folder, so the outcome does not depend on the disk the test runs on.
  // It must be set before the call that asks for it.
  m_app.set_free_space_source([](const fs::path&) -> Result<uint64_t> { return kFree; });
  const fs::path dir = m_temp.path() / "out";
  fs::create_directories(dir);
  const EstimateCase c{"rgb",  fs::path(QUILLET_GEOTIFF_DATA) / "utm18n_rgb_byte.tif", "geotiff", "pmtiles", false,
                       nullptr};
  const CallOutcome e = m_app.dispatcher().call("estimate_output", request(c, dir, "full").dump());
  // A lack of room does not make the estimate fail: the call succeeds and reports the shortage in
  // fits and message.
  ASSERT_TRUE(e.ok) << e.value.dump();
  EXPECT_EQ(e.value["freeBytes"], kFree);
  EXPECT_FALSE(e.value["fits"].get<bool>());
  const std::string message = e.value["message"].get<std::string>();
  // The text is checked in two parts around the needed size, which follows the estimate and is not
  // fixed here.
  EXPECT_EQ(message.rfind("“utm18n_rgb_byte.tif” needs about ", 0), 0U) << message;
  // 30000 bytes read as 30 KB, counted in thousands, and the folder appears by its last name, not
  // its full path.
  EXPECT_NE(message.find(" of free space in “out”, 30 KB is free: choose a smaller zoom range or another folder."),
            std::string::npos)
      << message;
}

// The back end's own check, for a caller that did not ask for the estimate first: the run is
// refused in the user's words and nothing of it is written.
TEST_F(EstimateTest, a_run_without_room_is_refused_before_anything_is_written) {
  m_app.set_free_space_source([](const fs::path&) -> Result<uint64_t> { return uint64_t{30000}; });
  const fs::path dir = m_temp.path() / "out";
  fs::create_directories(dir);
  // One plain picture and one set of terrain tiles, so that the check is seen to cover both kinds
  // of output.
  const EstimateCase cases[] = {
      {"picture", fs::path(QUILLET_GEOTIFF_DATA) / "utm18n_rgb_byte.tif", "geotiff", "pmtiles", false, nullptr},
      {"terrain", fs::path(QUILLET_GEOTIFF_DATA) / "elev_int16_utm10n_mt_hood.tif", "geotiff", "pmtiles", false,
       Json{{"min", 12}, {"max", 13}}, "terrain-rgb"},
  };
  for (const EstimateCase& c : cases) {
    const CallOutcome run = m_app.dispatcher().call("convert_file", request(c, dir, c.name).dump());
    // Here the shortage is a failed call whose value is the message itself, unlike the estimate's
    // object with a message field.
    ASSERT_FALSE(run.ok) << c.name;
    const std::string message = run.value.get<std::string>();
    EXPECT_NE(message.find(" needs about "), std::string::npos) << message;
    EXPECT_NE(message.find(" of free space in “out”, 30 KB is free: "), std::string::npos) << message;
    // Both cases use the same folder, which works because a refused run leaves it empty; this is
    // checked after each.
    EXPECT_TRUE(fs::is_empty(dir)) << c.name << ": the refused run wrote into its folder";
  }
}

}  // namespace
}  // namespace quillet
