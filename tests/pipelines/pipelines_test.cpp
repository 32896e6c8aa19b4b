/*
 * Drives whole conversions on real and generated inputs and judges them by what they leave behind:
 * the output files, the progress events and the names left in the folder. Most tests send JSON
 * requests through the App's dispatcher, while the tests that cancel a run call convert_file
 * directly so that they hold the cancel state themselves. The fixture gives each test a temporary
 * folder, a recording sink and an App, and tests that loop over cases clear the folder and sink
 * between rounds. Results are read back with separate tools, namely gdalinfo, sqlite3, the
 * packer's own verify command and a Node reader. Where a tool has to fail, wait or be logged, a
 * substitute engine tree puts shell scripts in place of the real programs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "convert/planner.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"
#include "convert/tile_levels.hpp"
#include "lib/startup.hpp"
#include "support/cores.hpp"
#include "support/mbtiles_builder.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

using test::RecordingSink;

// Lists one level only, and a subfolder counts by its own name. Tests compare the whole set, so a
// leftover scratch file fails them just as a missing output does.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Runs a system tool (not one of the engine tree) for checks and fixtures.
std::string system_tool(const std::string& tool, const std::vector<std::string>& args) {
  // Tools are taken from /usr/bin, so the checks do not depend on the engine being tested.
  auto r = run_tool_once(fs::path("/usr/bin") / tool, args, {});
  // A failure is recorded without stopping the test: the caller goes on with an empty string, so
  // the first recorded message is the one that explains what follows.
  EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

// The `convert_file` call for one input into `dir`, through the App's dispatcher.
CallOutcome call_convert(App& app, const fs::path& input, const std::string& kind, const std::string& format,
                         const fs::path& dir, bool reproject, const std::string& id, const Json& zoom = nullptr) {
  // The dispatcher takes its arguments as JSON text, with the request nested under "req". Paths go
  // in as strings.
  Json req = {{"id", id},
              {"inputPath", input.string()},
              {"kind", kind},
              {"outputFormat", format},
              {"outputDir", dir.string()},
              {"reproject", reproject},
              {"overwrite", true}};  // reruns here replace their earlier outputs, as a user allowed
  // The key is left out altogether when no zoom was chosen, so these calls exercise the
  // converter's own choice of levels and not an explicit null.
  if (!zoom.is_null()) req["zoom"] = zoom;
  return app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
}

// GoogleTest builds a new fixture object for each test, so the folder, the recorded events and the
// App's record of written outputs start empty. Within one test they carry over from case to case,
// which is why looping tests remove files and clear the sink themselves.
class PipelinesTest : public ::testing::Test {
 protected:
  // Works on a copy because outputs land beside the input and the folder is compared as a whole.
  // An empty name keeps the source's file name, and overwriting lets a loop reuse one name for
  // several fixtures.
  fs::path copy_in(const fs::path& source, const std::string& name = "") {
    const fs::path target = m_dir / (name.empty() ? source.filename().string() : name);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
  }

  // Outputs go to m_dir whatever folder the input is in. The default id is the one that callers
  // hand to check_progress.
  CallOutcome convert(const fs::path& input, const std::string& kind, const std::string& format, bool reproject,
                      const std::string& id = "job-1", const Json& zoom = nullptr) {
    return call_convert(m_app, input, kind, format, m_dir, reproject, id, zoom);
  }

  // Stage texts in order of first appearance. Checks what the bar shows: it starts at 0, never
  // goes down, each stage begins where the one before it ended, and "Done" ends it at 1.
  std::vector<std::string> check_progress(const std::string& id) {
    // Holds a stage each time it begins, so a stage that came back after another one would be
    // listed twice and break the callers' exact comparison.
    std::vector<std::string> stages;
    // Starting at 0 makes the job's first event report exactly 0, because a first stage also
    // counts as a change of stage below.
    double last = 0;
    auto events = m_sink.payloads();
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) {
      // Events of other jobs are skipped, but earlier runs under the same id are not. The sink has
      // to be cleared before an id is used again, or the new run's 0 would be compared with the
      // old run's 1.
      if (e["id"] != id) continue;
      const double f = e["fraction"].get<double>();
      // The tiny allowance absorbs rounding in the summed fractions. A real step back still fails.
      EXPECT_GE(f + 1e-12, last) << e.dump();
      const std::string stage = e["stage"].get<std::string>();
      // Fractions are tied together only where the stage changes. If rendering begins at 0.45, the
      // event before it must have brought the reprojection to 0.45 as well, so the bar neither
      // jumps nor leaves a gap.
      if (stages.empty() || stages.back() != stage) {
        EXPECT_DOUBLE_EQ(f, last) << stage << " does not begin where the stage before it ended";
        stages.push_back(stage);
      }
      last = f;
    }
    // Looks at the last event of the whole sink, not just of this id, so the job has to be the
    // last one that reported. The empty case is tested first because back() needs an element.
    EXPECT_FALSE(events.empty() ? false : events.back()["stage"] != "Done");
    EXPECT_DOUBLE_EQ(last, 1.0);
    return stages;
  }

  // Per-band checksums as gdalinfo reports them: equal pixels, whatever the encoding.
  static std::vector<int> band_checksums(const fs::path& raster) {
    // The result keeps band order, so two rasters compare equal only with the same number of bands
    // and the same checksum in each.
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", "-checksum", raster.string()}));
    std::vector<int> sums;
    for (const auto& band : info["bands"]) sums.push_back(band["checksum"].get<int>());
    return sums;
  }

  // A refused inspection is recorded as a failure but its value is still returned, so callers
  // assert on the fields they need before building on them.
  Json inspect(const fs::path& input) {
    auto outcome = m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}}.dump());
    EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    return outcome.value;
  }

  // The archive as the npm reader sees it; its tiles go to `dump` when given. Empty when the
  // reader is not installed.
  static Json read_back(const fs::path& archive, const fs::path& dump = {}) {
    // A missing reader gives a null Json and no failure, so callers can tell "cannot be checked
    // here" from a wrong archive.
    if (!fs::exists(fs::path(QUILLET_PMTILES_JS) / "node_modules" / "pmtiles")) return Json();
    // The script sits beside the test data folder, not in it, hence the parent path. The dump
    // folder is an optional second argument.
    std::vector<std::string> args = {fs::path(QUILLET_TEST_DATA).parent_path() / "read_pmtiles.mjs", archive.string()};
    if (!dump.empty()) {
      fs::create_directories(dump);
      args.push_back(dump.string());
    }
    // The reader's location travels in the environment, which leaves the script's arguments to the
    // archive and the dump folder.
    auto read = run_tool_once("/usr/bin/node", args, {{"PMTILES_JS_DIR", QUILLET_PMTILES_JS}});
    EXPECT_TRUE(read) << (read ? "" : read.error());
    return read ? Json::parse(*read) : Json();
  }

  // Converts the input to PMTiles beside it and reads the archive back (tiles to `dump` when
  // given). Empty when the conversion failed (a failure is recorded) or the reader is not
  // installed (the test is marked skipped); the caller then returns.
  Json convert_and_read_back(const fs::path& input, const std::string& kind, const Json& zoom = nullptr,
                             const fs::path& dump = {}) {
    // Runs without the reprojection flag and under the default id. The archive's path is then
    // taken from the answer, so the answer has to name the file that was really written.
    auto outcome = convert(input, kind, "pmtiles", false, "job-1", zoom);
    EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    if (!outcome.ok) return Json();
    const Json summary = read_back(outcome.value["outputPath"].get<std::string>(), dump);
    // GTEST_SKIP expands to a plain return, which does not compile in a function that returns
    // Json. Inside the lambda it marks the test skipped and leaves just the lambda, so each caller
    // has to test for null and return by itself.
    if (summary.is_null()) [] { GTEST_SKIP() << "the npm reader is not installed"; }();
    return summary;
  }

  // Runs the request with a cancel made from inside its own progress stream at the first event
  // `when` accepts: a deterministic stand-in for a user who presses Cancel at that moment. The
  // run must end cancelled with the request cleared; answers the events it sent.
  static std::vector<test::SeenEvent> convert_cancelled_at(const ConvertRequest& req,
                                                           std::function<bool(const test::SeenEvent&)> when) {
    // The run gets its own sink, state and claims instead of the App's, since the cancel has to be
    // made on the very state object that the job polls.
    RecordingSink sink;
    ConvertState state;
    OutputClaims claims;
    // An atomic cannot be copied, so the flag is held through a shared pointer to keep the handler
    // copyable. Being atomic, it also holds if events arrive from several threads.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    // The condition is tested before the flag is exchanged, so events it turns down do not use up
    // the single cancel.
    sink.on_event = [&state, when = std::move(when), fired](const test::SeenEvent& e) {
      if (when(e) && !fired->exchange(true)) state.cancel(e.id);
    };
    // Called on this thread, so the run is over when it returns and the events can be read without
    // waiting.
    auto r = convert_file(Resources{*executable_dir()}, claims, JobContext{req.id, sink, state}, req);
    // A run that ended normally is turned into the text "finished", which makes a missed cancel
    // show up as a readable mismatch.
    EXPECT_EQ(r ? std::string("finished") : r.error(), "cancelled");
    EXPECT_FALSE(state.cancel_requested(req.id));
    return sink.events();
  }

  // A tile package read cancelled at its first report: it stops before the next bundle.
  static void expect_read_cancelled_after_one_bundle(const ConvertRequest& req, const std::string& stage) {
    // Counts events above 0. The event that announces the stage stands at 0 and neither triggers
    // the cancel nor counts, so the total is the number of bundle reports. The packages given here
    // hold four bundles, so reading on would raise it above 1.
    size_t reports = 0;
    for (const auto& e : convert_cancelled_at(req, [](const test::SeenEvent& e) { return e.fraction > 0; })) {
      EXPECT_EQ(e.stage, stage);
      reports += e.fraction > 0;
    }
    EXPECT_EQ(reports, 1u);  // the first bundle's report, then nothing more was read
  }

  // The order of these members matters. m_dir is initialised from m_temp, and m_app is given
  // m_sink, so both sources have to be declared first. Destruction runs backwards: the App goes
  // before its sink, and the temporary folder goes last.
  test::TempDir m_temp{"quillet-pipelines"};
  const fs::path m_dir = m_temp.path();
  RecordingSink m_sink;
  App m_app{Resources{*executable_dir()}, m_sink};
};

// A raster with a placement but no coordinate system (rotated_nocrs.tif of the shared fixtures).
fs::path nocrs_fixture() {
  return fs::path(QUILLET_TEST_DATA).parent_path().parent_path() / "data" / "geotiff" / "rotated_nocrs.tif";
}

// The adjacent literals join into one line of WKT without breaks. It carries the authority code
// 32633, which the inspection test expects back as a number, and the name it expects as crsName.
constexpr const char* kUtm33nWkt =
    R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
    R"(PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],)"
    R"(PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],AUTHORITY["EPSG","32633"]])";

// The defaults turn a raster without a coordinate system into an empty string instead of an
// exception, so a caller's find() simply reports no match.
std::string output_wkt(const fs::path& out) {
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", out.string()}));
  return info.value("coordinateSystem", Json::object()).value("wkt", "");
}

// The same inspection runs before and after the .prj appears, so the change in its answer can come
// from nothing but that file. The chains then have to pick the system up for themselves, as the
// conversion request does not mention it.
TEST_F(PipelinesTest, a_prj_beside_a_raster_without_a_system_is_used_by_inspection_and_every_chain) {
  const fs::path input = copy_in(nocrs_fixture(), "scan.tif");
  Json args = {{"path", input.string()}};
  auto before = m_app.dispatcher().call("inspect_path", args.dump());
  ASSERT_TRUE(before.ok) << before.value.dump();
  EXPECT_EQ(before.value["validation"]["code"], "no_crs");
  EXPECT_EQ(before.value["crsSource"], nullptr);

  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the next inspection reads it.
  std::ofstream(m_dir / "Scan.PRJ") << kUtm33nWkt << "\n";  // any letter case of the stem
  auto after = m_app.dispatcher().call("inspect_path", args.dump());
  ASSERT_TRUE(after.ok) << after.value.dump();
  EXPECT_EQ(after.value["validation"]["code"], "ok") << after.value.dump();
  EXPECT_EQ(after.value["crsSource"], "Scan.PRJ");
  EXPECT_EQ(after.value["crsName"], "WGS 84 / UTM zone 33N");
  EXPECT_EQ(after.value["epsg"], 32633);
  EXPECT_EQ(after.value["width"], 10);
  EXPECT_EQ(after.value["height"], 15);

  struct Case {
    const char* format;
    bool reproject;
    const char* output;
    // Text to look for in the output's coordinate system. Null skips that check, for an archive
    // that gdalinfo is not asked to describe here.
    const char* has;
  };
  for (const Case& c :
       {Case{"cog", false, "scan_cog.tif", "UTM zone 33N"}, Case{"cog", true, "scan_cog.tif", "Pseudo-Mercator"},
        Case{"pmtiles", false, "scan.pmtiles", nullptr}}) {
    auto outcome = convert(input, "geotiff", c.format, c.reproject);
    ASSERT_TRUE(outcome.ok) << c.format << " " << c.reproject << ": " << outcome.value.dump();
    // The first two cases write the same scan_cog.tif and differ in the system expected in it: the
    // .prj's own zone when left alone, Pseudo-Mercator when reprojected.
    if (c.has != nullptr) {
      EXPECT_NE(output_wkt(m_dir / c.output).find(c.has), std::string::npos) << c.output;
    }
    // Removed each round, so that a case cannot pass on the file of the one before it and the
    // final listing shows the inputs alone.
    fs::remove(m_dir / c.output);
  }
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"scan.tif", "Scan.PRJ"}));
}

// Gives the system by code in the request, with no .prj in the folder, and follows it through
// inspection, two refusals and a conversion.
TEST_F(PipelinesTest, an_assigned_code_is_checked_named_and_used) {
  const fs::path input = copy_in(nocrs_fixture(), "scan.tif");
  auto named =
      m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}, {"assignCrs", "EPSG:32633"}}.dump());
  ASSERT_TRUE(named.ok) << named.value.dump();
  EXPECT_EQ(named.value["validation"]["code"], "ok");
  EXPECT_EQ(named.value["crsName"], "WGS 84 / UTM zone 33N");
  EXPECT_EQ(named.value["epsg"], 32633);
  // crsSource names a file that supplied the system. Here the request supplied it, so the field
  // stays null although the name and code are known.
  EXPECT_EQ(named.value["crsSource"], nullptr);

  auto unknown =
      m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}, {"assignCrs", "EPSG:99999"}}.dump());
  ASSERT_FALSE(unknown.ok);
  // rfind with position 0 matches at the very start or not at all, so this is a "starts with"
  // test. The text after the bracket is left open.
  EXPECT_EQ(unknown.value.get<std::string>().rfind("EPSG:99999 is not a coordinate system this program knows (", 0), 0u)
      << unknown.value.dump();
  auto malformed =
      m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}, {"assignCrs", "UTM33"}}.dump());
  ASSERT_FALSE(malformed.ok);

  // Built by hand because call_convert has no parameter for an assigned code. It does not ask to
  // overwrite, which works because this test has written no output before.
  Json req = {{"id", "a-1"},
              {"inputPath", input.string()},
              {"kind", "geotiff"},
              {"outputFormat", "cog"},
              {"outputDir", m_dir.string()},
              {"reproject", false},
              {"assignCrs", "EPSG:32633"}};
  auto converted = m_app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  ASSERT_TRUE(converted.ok) << converted.value.dump();
  EXPECT_NE(output_wkt(m_dir / "scan_cog.tif").find("UTM zone 33N"), std::string::npos);
}

TEST_F(PipelinesTest, only_outputs_this_run_wrote_are_revealed_and_existing_ones_are_reported) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "small.tif");
  std::vector<fs::path> shown;
  // Takes the place of the file manager: it notes the paths it is handed and reports success, so
  // the test sees exactly what would have been opened.
  m_app.set_revealer([&shown](const fs::path& p) -> Status {
    shown.push_back(p);
    return ok();
  });
  Json req = {{"id", "a-1"},           {"inputPath", input.string()}, {"kind", "geotiff"},
              {"outputFormat", "cog"}, {"outputDir", m_dir.string()}, {"reproject", false}};
  // One text serves both check_output calls, so the later change in "exists" comes from the
  // conversion and not from a different question.
  const std::string check = Json{{"req", req}}.dump();
  auto free = m_app.dispatcher().call("check_output", check);
  ASSERT_TRUE(free.ok) << free.value.dump();
  EXPECT_EQ(free.value, (Json{{"outputPath", (m_dir / "small_cog.tif").string()}, {"exists", false}}));

  auto reveal = [&](const fs::path& p) {
    return m_app.dispatcher().call("reveal_path", Json{{"path", p.string()}}.dump());
  };
  // Before the run the output's name is refused like any other path.
  EXPECT_FALSE(reveal(m_dir / "small_cog.tif").ok);
  auto outcome = convert(input, "geotiff", "cog", false, "a-1");
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();

  auto taken = m_app.dispatcher().call("check_output", check);
  EXPECT_EQ(taken.value["exists"], true);
  EXPECT_TRUE(reveal(m_dir / "small_cog.tif").ok);
  EXPECT_TRUE(reveal(m_dir.string() + "//./small_cog.tif").ok);  // another spelling of the same file
  // Four ways of not being an output: the run's own input, a file elsewhere on the system, the
  // folder that holds the output, and a name that does not exist.
  for (const fs::path& p : {input, fs::path("/etc/passwd"), m_dir, m_dir / "missing.tif"}) {
    auto refused = reveal(p);
    ASSERT_FALSE(refused.ok) << p;
    EXPECT_NE(refused.value.get<std::string>().find("was not written by a conversion of this run"), std::string::npos);
  }
  // Both spellings reach the file manager as the one that was checked.
  EXPECT_EQ(shown, std::vector<fs::path>(2, fs::canonical(m_dir / "small_cog.tif")));
}

TEST_F(PipelinesTest, geotiff_to_cog_with_and_without_reprojection) {
  // The extension is in capitals on purpose. The output is expected as "elev_cog.tiff", so the
  // long form of the extension is kept but written in lower case.
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.TIFF");
  for (bool reproject : {false, true}) {
    auto outcome = convert(input, "geotiff", "cog", reproject);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    const fs::path out = m_dir / "elev_cog.tiff";
    EXPECT_EQ(outcome.value["outputPath"], out.string());
    // The reported size has to match the file on disk at the end, so it cannot be one measured
    // before the file was complete.
    EXPECT_EQ(outcome.value["outputBytes"].get<uint64_t>(), fs::file_size(out));
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", out.string()}));
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
    const std::string wkt = info["coordinateSystem"]["wkt"].get<std::string>();
    // Compares two booleans, so it works both ways: the Web Mercator name has to be there after
    // reprojection and has to be absent without it.
    EXPECT_EQ(wkt.find("Pseudo-Mercator") != std::string::npos, reproject) << wkt.substr(0, 80);
    // Predictor 2 is horizontal differencing, which suits the whole numbers of this Int16 raster.
    // It has to appear in both the plain and the reprojected COG.
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"].value("PREDICTOR", ""), "2");
    if (reproject) {
      // Warping on several threads gives the pixels of a warp on one thread.
      const fs::path direct = m_dir / "direct.tif";
      system_tool("gdalwarp",
                  {"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "GTiff", input.string(), direct.string()});
      // Checksums are taken over pixel values, so the COG and the plain GeoTIFF can be compared
      // although their layout and compression differ.
      EXPECT_EQ(band_checksums(out), band_checksums(direct));
      fs::remove(direct);
    }
    // GDAL's own validator script gives a second opinion on the file's inner order, beyond the
    // LAYOUT tag checked above. Its complaint comes back as the tool's error text.
    auto check = run_tool_once(
        "/usr/bin/python3",
        {"/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py", out.string()}, {});
    EXPECT_TRUE(check) << (check ? "" : check.error());
    const auto stages = check_progress("job-1");
    EXPECT_EQ(stages.front(),
              reproject ? "Reprojecting to Web Mercator + writing COG" : "Writing Cloud-Optimized GeoTIFF");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.TIFF", "elev_cog.tiff"}));
    fs::remove(out);
    // Both rounds use the id "job-1". With the first round's events still there, check_progress
    // would have reached 1.0 before the second round starts again at 0.
    m_sink.clear();
  }
}

// The counterpart of the elevation test: pixels that are indices into a colour table have to be
// stored without a predictor, and the table itself has to come along.
TEST_F(PipelinesTest, colour_table_raster_becomes_a_cog_without_predictor) {
  const fs::path input = copy_in(fs::path(QUILLET_GEOTIFF_DATA) / "palette_lcc.tif", "palette.tif");
  auto outcome = convert(input, "geotiff", "cog", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  const fs::path out = m_dir / "palette_cog.tif";
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", out.string()}));
  EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
  EXPECT_FALSE(info["metadata"]["IMAGE_STRUCTURE"].contains("PREDICTOR")) << info["metadata"].dump();
  EXPECT_TRUE(info["bands"][0].contains("colorTable"));
  // The checksum covers the stored indices and says nothing of the colours they stand for, which
  // is why the colour table is checked separately above.
  EXPECT_EQ(band_checksums(out), band_checksums(input));
}

// Follows the longest chain. Its stage list is compared in full, so a stage that is added, dropped
// or reordered fails here.
TEST_F(PipelinesTest, geotiff_to_pmtiles_runs_four_stages_in_their_ranges) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  auto outcome = convert(input, "geotiff", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  const auto stages = check_progress("job-1");
  EXPECT_EQ(stages, (std::vector<std::string>{"Reprojecting to Web Mercator", "Rendering tile pyramid",
                                              "Building overviews", "Packing PMTiles", "Done"}));
  // No scratch file or tool temporary is left, only the input and the archive.
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tif", "elev.pmtiles"}));
  // The packer from the engine tree checks the archive's structure first. This works without the
  // Node reader, which is used below when it is there.
  auto verify =
      run_tool_once(*executable_dir() / "binaries" / "pmtiles", {"verify", (m_dir / "elev.pmtiles").string()}, {});
  EXPECT_TRUE(verify) << (verify ? "" : verify.error());
  // Without the reader just this block is left out. The test still passes or fails on the checks
  // above and is not marked skipped.
  if (const Json summary = read_back(m_dir / "elev.pmtiles"); !summary.is_null()) {
    // Every zoom level from the overviews down to the native one holds WebP tiles.
    EXPECT_EQ(summary["tileType"], 4) << summary.dump();  // WebP
    EXPECT_GE(summary["maxZoom"].get<int>(), 10);
    // A range without gaps has max - min + 1 levels: from 3 to 11, for example, that is 9 entries.
    EXPECT_EQ(summary["zoomsWithTiles"].size(),
              summary["maxZoom"].get<size_t>() - summary["minZoom"].get<size_t>() + 1);
    EXPECT_TRUE(summary["allWebp"].get<bool>());
  }
}

// The levels below the top are encoded in-process; the tiler encodes the top. Both must give
// the same bytes for the same pixels, or the levels would look unlike the top.
TEST_F(PipelinesTest, level_tiles_are_encoded_byte_for_byte_as_the_tiler_encodes_the_top) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // gives the alpha value of a pixel from its place in the tile.
    uint8_t (*alpha)(uint32_t x, uint32_t y);
  };
  const Case cases[] = {
      {"opaque", [](uint32_t, uint32_t) -> uint8_t { return 255; }},
      {"transparent west, colour under it", [](uint32_t x, uint32_t) -> uint8_t { return x < 90 ? 0 : 255; }},
      {"partly see-through", [](uint32_t x, uint32_t y) -> uint8_t { return static_cast<uint8_t>((x + y) / 2); }},
  };
  // Tile 300/400 of zoom 10, as raw pixels with its place on the web map.
  const double res = web_mercator_resolution(10);
  // At zoom 0 the world is one tile of 256 pixels, so 128 pixels at that resolution are half its
  // width in metres.
  const double half_world = web_mercator_resolution(0) * 128;
  // Columns count from the west edge and rows from the north edge. Zoom 10 has 1024 tiles a side,
  // 512 on either side of the centre, so column 300 starts 212 tiles west of the centre and row
  // 400 starts 112 tiles north of it.
  const double west = 300 * 256 * res - half_world, north = half_world - 400 * 256 * res;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> rgba(kTileRgbaBytes);
    for (uint32_t y = 0; y < kTileSide; ++y) {
      for (uint32_t x = 0; x < kTileSide; ++x) {
        // Four bytes per pixel, row after row: with 256 pixels in a row, x = 1 and y = 1 give (256
        // + 1) * 4 = 1028.
        uint8_t* p = rgba.data() + (std::size_t{y} * kTileSide + x) * 4;
        // The cast wraps at 256, so this is a slope with sharp breaks: x = 100 and y = 0 give 300,
        // stored as 44. The next band is a chequerboard of 32-pixel squares with the values 20 and
        // 200. Together they give the encoder both smooth and hard-edged content.
        p[0] = static_cast<uint8_t>(x * 3 + y);
        p[1] = static_cast<uint8_t>((x / 32 + y / 32) % 2 * 180 + 20);
        p[2] = static_cast<uint8_t>(255 - y);
        p[3] = c.alpha(x, y);
      }
    }
    const fs::path raw = m_dir / "tile.raw";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(rgba.data()), rgba.size());
    // The header tells GDAL how to read the headerless bytes. "bip" means that the bands alternate
    // pixel by pixel, matching the order in which the loop filled them, and data type 1 is a byte.
    std::ofstream(m_dir / "tile.hdr") << "ENVI\nsamples = 256\nlines = 256\nbands = 4\nheader offset = 0\n"
                                         "file type = ENVI Standard\ndata type = 1\ninterleave = bip\nbyte order = 0\n";
    const fs::path tiles = m_dir / "tile.mbtiles";
    // Each case starts a new database, so the query below cannot return the tile of the case
    // before.
    fs::remove(tiles);
    // The extent given is exactly one tile of the zoom 10 grid, 256 pixels of that zoom on each
    // side, so the tile holds the raw pixels one for one. The compared bytes then differ only if
    // the encoding does. std::to_string keeps six decimals, which in metres is far below a pixel.
    system_tool("gdal_translate", {"-q", "-of", "MBTiles", "-co", "TILE_FORMAT=WEBP", "-a_srs", "EPSG:3857", "-a_ullr",
                                   std::to_string(west), std::to_string(north), std::to_string(west + 256 * res),
                                   std::to_string(north - 256 * res), "-colorinterp", "red,green,blue,alpha",
                                   raw.string(), tiles.string()});
    // MBTiles counts rows from the south, so row 400 from the north is stored as 1024 - 1 - 400 =
    // 623. hex() turns the blob into text that survives the tool's standard output.
    const std::string hex =
        system_tool("sqlite3", {tiles.string(),
                                "SELECT hex(tile_data) FROM tiles WHERE zoom_level = 10 AND tile_column = 300 AND "
                                "tile_row = 623"});
    std::vector<uint8_t> theirs;
    // Two digits make one byte, so "5249" becomes 0x52 and 0x49. The digit test ends the loop at
    // the newline that sqlite3 prints after the value.
    for (std::size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2) {
      theirs.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // A missing row would give no bytes at all. Stopping here reports that as the tiler's failure
    // and not as a difference between encoders.
    ASSERT_GT(theirs.size(), 50U) << "the tiler wrote no tile";
    auto ours = encode_webp_tile(rgba);
    ASSERT_TRUE(ours) << ours.error();
    // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not thousands of
    // byte values.
    EXPECT_TRUE(*ours == theirs) << "ours " << ours->size() << " bytes, the tiler's " << theirs.size();
  }
}

TEST_F(PipelinesTest, mbtiles_repack_is_one_packer_run_on_the_input) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "small.tif");
  // The tile set is made in two steps: the raster is first warped to Web Mercator, then cut into
  // tiles. The intermediate raster is deleted before the conversion, so it does not show up in the
  // listing at the end.
  system_tool("gdalwarp", {"-q", "-t_srs", "EPSG:3857", input.string(), (m_dir / "w.tif").string()});
  system_tool("gdal_translate",
              {"-q", "-of", "MBTiles", (m_dir / "w.tif").string(), (m_dir / "tiles.mbtiles").string()});
  fs::remove(m_dir / "w.tif");
  auto outcome = convert(m_dir / "tiles.mbtiles", "mbtiles", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  // Two entries and no more: the tiles go straight into the packer, with no rendering or overview
  // stage announced.
  EXPECT_EQ(check_progress("job-1"), (std::vector<std::string>{"Repacking to PMTiles", "Done"}));
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"small.tif", "tiles.mbtiles", "tiles.pmtiles"}));
}

// A tiles view that SQLite can only join by copying the tile data first is slow to read; the
// packer says so, and the progress carries it to the user once. The usual view is read in one
// pass and says nothing.
TEST_F(PipelinesTest, a_slow_tiles_view_is_announced_in_the_progress) {
  namespace mb = pmtiles::testing;
  struct Case {
    const char* name;
    mb::Layout layout;
    bool slow;
  };
  const Case cases[] = {
      {"map and images joined on tile_id", mb::Layout::kViewNoIndex, false},
      {"aliases and USING", mb::Layout::kViewAliasNoIndex, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stage check and the count of notes below both read the whole sink, so a note from the
    // case before would be counted again.
    m_sink.clear();
    const fs::path input = m_dir / "view.mbtiles";
    fs::remove(input);
    fs::remove(m_dir / "view.pmtiles");
    auto b = mb::MbtilesBuilder::create(input, c.layout);
    ASSERT_TRUE(b) << b.error();
    // The same seed for each case gives both layouts the same tile contents, leaving the shape of
    // the view as the difference between them.
    mb::Random random(3);
    // Fills each level completely: 1 + 4 + 16 + 64 = 85 tiles for zooms 0 to 3.
    for (std::uint32_t z = 0; z <= 3; ++z) {
      for (std::uint32_t x = 0; x < (1u << z); ++x) {
        for (std::uint32_t y = 0; y < (1u << z); ++y) ASSERT_TRUE(b->tile(z, x, y, mb::fake_tile("png", 64, random)));
      }
    }
    // The database has to be completed before the conversion opens it by its path.
    ASSERT_TRUE(b->finish());
    auto outcome = convert(input, "mbtiles", "pmtiles", false);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    EXPECT_EQ(check_progress("job-1"), (std::vector<std::string>{"Repacking to PMTiles", "Done"}));
    std::vector<test::SeenEvent> noted;
    for (const auto& e : m_sink.events()) {
      if (e.note) noted.push_back(e);
    }
    if (!c.slow) {
      // The message is built just when the check fails, that is when there is a note, so front()
      // is not reached on an empty list.
      EXPECT_TRUE(noted.empty()) << *noted.front().note;
      continue;
    }
    // An assertion, because the lines below index the first note.
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].id, "job-1");
    EXPECT_EQ(noted[0].stage, "Repacking to PMTiles");
    EXPECT_EQ(*noted[0].note,
              "This file's tiles view joins its tables without an index, so reading it takes longer than usual "
              "and needs temporary disk space about the size of the file.");
  }
}

// The package's tiles are read in-process and handed on for packing, so the list has one reading
// stage, one packing stage and no GDAL stage between them.
TEST_F(PipelinesTest, tpk_runs_no_tool_and_packs_as_it_reads) {
  const fs::path input = copy_in(fs::path(QUILLET_TPK_DATA) / "states_filled_v1_z0-4.tpk", "states.tpk");
  auto outcome = convert(input, "tpk", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  EXPECT_EQ(check_progress("job-1"),
            (std::vector<std::string>{"Reading Esri tiles (.tpk)", "Packing PMTiles", "Done"}));
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"states.tpk", "states.pmtiles"}));
}

TEST_F(PipelinesTest, refused_tpk_fails_with_its_message_and_no_packer_run) {
  const fs::path input = copy_in(fs::path(QUILLET_TPK_DATA) / "nonstandard_levelids_z2-4.tpk", "odd.tpk");
  auto outcome = convert(input, "tpk", "pmtiles", false);
  ASSERT_FALSE(outcome.ok);
  EXPECT_NE(outcome.value.get<std::string>().find("non-standard tiling scheme"), std::string::npos);
  // The refusal has to come before the packing stage is announced, not just before an archive is
  // finished.
  for (const auto& e : m_sink.payloads()) EXPECT_NE(e["stage"], "Packing PMTiles");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"odd.tpk"}));
}

// A 100-pixel RGB picture placed on a 2° square in central Europe: big enough to show at zoom 0,
// small enough to warp to zoom 10 in a moment.
fs::path two_degree_picture(const fs::path& dir) {
  // The corners are given as west, north, east, south. 100 pixels over 2 degrees make 0.02 degrees
  // a pixel, the figure behind the tolerance in the zoom range test.
  const fs::path out = dir / "square.tif";
  system_tool("gdal_translate", {"-q", "-a_ullr", "10", "50", "12", "48",
                                 (fs::path(QUILLET_RASTER_DATA) / "cog_wgs84_rgb_100px.tif").string(), out.string()});
  return out;
}

// The same picture stretched over the whole world, pole to pole.
fs::path world_picture(const fs::path& dir) {
  // Writes new corners onto the same 100 by 100 pixels, so each covers 3.6 degrees of longitude
  // and 1.8 degrees of latitude.
  const fs::path out = dir / "world.tif";
  system_tool("gdal_translate", {"-q", "-a_ullr", "-180", "90", "180", "-90",
                                 (fs::path(QUILLET_RASTER_DATA) / "cog_wgs84_rgb_100px.tif").string(), out.string()});
  return out;
}

// The archive read back holds tiles at every level from lo to hi and at no other, and its
// header and metadata say so.
void expect_levels(const Json& summary, int lo, int hi) {
  // The full list of levels is compared, so a hole in the middle fails even when both ends are
  // right.
  std::vector<int> zooms;
  for (int z = lo; z <= hi; ++z) zooms.push_back(z);
  EXPECT_EQ(summary["minZoom"], lo);
  EXPECT_EQ(summary["maxZoom"], hi);
  EXPECT_EQ(summary["zoomsWithTiles"].get<std::vector<int>>(), zooms);
  // The archive's header holds the zooms as numbers while its metadata holds them as text, hence
  // the conversion. Both places have to agree.
  EXPECT_EQ(summary["metadata"]["minzoom"], std::to_string(lo));
  EXPECT_EQ(summary["metadata"]["maxzoom"], std::to_string(hi));
}

// Web Mercator puts the poles at infinity: a world to the poles is cut at the projection's
// latitudes, keeps its width in pixels, and is not squashed into a strip thousands of km tall.
TEST_F(PipelinesTest, a_world_to_the_poles_reprojects_onto_the_mercator_square) {
  const fs::path input = world_picture(m_dir);
  auto outcome = convert(input, "geotiff", "cog", true);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", (m_dir / "world_cog.tif").string()}));
  EXPECT_EQ(info["size"], Json::array({100, 100})) << info["size"].dump();
  const Json& corners = info["cornerCoordinates"];
  // Half the width of the Web Mercator square in metres: pi times the radius 6378137. The square
  // reaches this far in all four directions.
  constexpr double kEdge = 20037508.342789244;
  EXPECT_NEAR(corners["upperLeft"][0].get<double>(), -kEdge, 1);
  EXPECT_NEAR(corners["upperLeft"][1].get<double>(), kEdge, 1);
  EXPECT_NEAR(corners["lowerRight"][0].get<double>(), kEdge, 1);
  EXPECT_NEAR(corners["lowerRight"][1].get<double>(), -kEdge, 1);

  // The tile chain takes the same cut: its archive spans the square, with tiles at every level.
  const Json summary = convert_and_read_back(input, "geotiff");
  if (summary.is_null()) return;
  // Latitude 85.0511 is where the projection's y equals the half width above, so bounds at these
  // values mean that the archive covers the whole square.
  EXPECT_NEAR(summary["bounds"][1].get<double>(), -85.0511, 1e-3) << summary.dump();
  EXPECT_NEAR(summary["bounds"][3].get<double>(), 85.0511, 1e-3) << summary.dump();
  EXPECT_FALSE(summary["zoomsWithTiles"].empty());
}

TEST_F(PipelinesTest, raster_zoom_range_writes_exactly_those_levels) {
  const fs::path input = two_degree_picture(m_dir);
  struct Case {
    int lo, hi;
  };
  // The second range starts at 8, which shows that levels below the chosen minimum are left out
  // and not merely built on the way to the top.
  for (const Case c : {Case{0, 5}, Case{8, 10}}) {
    SCOPED_TRACE(std::to_string(c.lo) + "-" + std::to_string(c.hi));
    const Json summary = convert_and_read_back(input, "geotiff", Json{{"min", c.lo}, {"max", c.hi}});
    if (summary.is_null()) return;
    expect_levels(summary, c.lo, c.hi);
    EXPECT_EQ(summary["metadata"]["name"], "square");
    EXPECT_EQ(summary["metadata"]["format"], "webp");
    // The kept tiles' bounds: round the square, out by at most a pixel of the input or of the top zoom.
    const auto b = summary["bounds"].get<std::vector<double>>();
    // Takes the coarser of an input pixel and a pixel of the top zoom, times 1.5. For a top zoom
    // of 5 that is 360 / 256 / 32 = 0.044, so 0.066 degrees. For 10 the zoom's pixel is finer than
    // 0.02, so the limit is 0.03.
    const double pixel = std::max(0.02, 360.0 / 256 / std::ldexp(1.0, c.hi)) * 1.5;
    EXPECT_NEAR(b[0], 10, pixel);
    EXPECT_NEAR(b[2], 12, pixel);
    EXPECT_NEAR(b[1], 48, pixel);
    EXPECT_NEAR(b[3], 50, pixel);
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"square.tif", "square.pmtiles"}));
    fs::remove(m_dir / "square.pmtiles");
  }
}

// Inspection and conversion have to arrive at the same native zoom, since the first tells the user
// what the second will produce. The three rasters differ in coordinate system, data type and
// colour model.
TEST_F(PipelinesTest, all_levels_end_at_the_zoom_inspection_reported) {
  for (const char* file : {"cog_wgs84_rgb_100px.tif", "utm12n_rgba_uint16.tif", "palette_lcc.tif"}) {
    SCOPED_TRACE(file);
    const fs::path input = copy_in(fs::path(QUILLET_RASTER_DATA) / file, "in.tif");
    const Json inspected = inspect(input);
    ASSERT_TRUE(inspected["nativeMaxZoom"].is_number()) << inspected.dump();
    // No zoom is passed, so the converter picks the top level itself. The kind also comes from the
    // inspection's answer.
    const Json summary = convert_and_read_back(input, inspected["kind"]);
    if (summary.is_null()) return;
    EXPECT_EQ(summary["maxZoom"], inspected["nativeMaxZoom"]);
    fs::remove(m_dir / "in.pmtiles");
  }
}

// Both sources hold zooms 0 to 4 and are asked for a narrower range, so levels have to be dropped:
// from both ends in the first case, and mostly from the bottom in the second.
TEST_F(PipelinesTest, tile_sets_keep_only_the_chosen_levels) {
  struct Case {
    fs::path source;
    std::string kind;
    int lo, hi;
  };
  const Case cases[] = {
      {fs::path(QUILLET_MBTILES_DATA) / "plain_1_png_z0-4.mbtiles", "mbtiles", 1, 3},
      {fs::path(QUILLET_TPK_DATA) / "states_filled_v1_z0-4.tpk", "tpk", 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The kind doubles as the file extension, and the common stem "set" is what the package's name
    // in the metadata is checked against.
    const fs::path input = copy_in(c.source, "set." + c.kind);
    const Json summary = convert_and_read_back(input, c.kind, Json{{"min", c.lo}, {"max", c.hi}});
    if (summary.is_null()) return;
    expect_levels(summary, c.lo, c.hi);
    // A tile package is named after itself; an MBTiles keeps the name it carries.
    EXPECT_EQ(summary["metadata"]["name"], c.kind == "tpk" ? "set" : "plain_1");
    fs::remove(m_dir / "set.pmtiles");
    fs::remove(input);
  }
}

// Covers two kinds of refusal. A range the package does not hold can be found only by looking at
// its contents, while a reversed or oversized range is wrong in the request itself.
TEST_F(PipelinesTest, a_zoom_range_that_cannot_be_met_is_refused) {
  const fs::path tpk = copy_in(fs::path(QUILLET_TPK_DATA) / "states_filled_v1_z0-4.tpk", "states.tpk");
  auto outside = convert(tpk, "tpk", "pmtiles", false, "job-1", Json{{"min", 6}, {"max", 8}});
  ASSERT_FALSE(outside.ok);
  // The input's own range, and its own name rather than the scratch database's.
  EXPECT_EQ(outside.value, "\u201cstates.tpk\u201d holds zoom 0\u20134; nothing in 6\u20138");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"states.tpk"}));

  // Refused before anything runs: no tool, no progress, no file.
  m_sink.clear();
  const fs::path raster = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "small.tif");
  auto reversed = convert(raster, "geotiff", "pmtiles", false, "job-1", Json{{"min", 9}, {"max", 3}});
  ASSERT_FALSE(reversed.ok);
  EXPECT_NE(reversed.value.get<std::string>().find("z9\u20133"), std::string::npos) << reversed.value.dump();
  // Gives a maximum without a minimum, so the upper limit is tested on its own and not through the
  // order of the two.
  auto beyond = convert(raster, "geotiff", "pmtiles", false, "job-1", Json{{"max", 30}});
  ASSERT_FALSE(beyond.ok);
  EXPECT_NE(beyond.value.get<std::string>().find("30 is outside 0 to 24"), std::string::npos) << beyond.value.dump();
  // The sink was cleared after the package's attempt, so an event seen here would come from one of
  // the two bad requests.
  EXPECT_TRUE(m_sink.payloads().empty());
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"states.tpk", "small.tif"}));
}

// Per band of every tile written to `dir`: the lowest minimum, the highest maximum, and whether
// any tile's band varies at all.
struct BandSpread {
  // The limits start the wrong way round, so the first tile's minimum and maximum replace them.
  // 255 and 0 are enough because tile bands hold bytes.
  double low = 255, high = 0;
  bool varies = false;
  // Adds up the mean of each tile. Bands are compared over the same set of tiles, so there is no
  // need to divide by their number.
  double mean_sum = 0;
};
// Merges the tiles of a dump folder band by band. Just the .bin files are tiles, and the filter
// also passes over side files that gdalinfo may write when it computes statistics.
std::vector<BandSpread> spread_of_tiles(const fs::path& dir) {
  std::vector<BandSpread> spread;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".bin") continue;
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", "-stats", e.path().string()}));
    const auto& bands = info["bands"];
    // Grows to the largest number of bands seen and does not shrink, so tiles with and without
    // alpha can be mixed. A tile then touches just the bands it has.
    spread.resize(std::max(spread.size(), bands.size()));
    for (size_t i = 0; i < bands.size(); ++i) {
      spread[i].low = std::min(spread[i].low, bands[i]["minimum"].get<double>());
      spread[i].high = std::max(spread[i].high, bands[i]["maximum"].get<double>());
      spread[i].varies = spread[i].varies || bands[i]["stdDev"].get<double>() > 0;
      spread[i].mean_sum += bands[i]["mean"].get<double>();
    }
  }
  return spread;
}

// Elevations and 16-bit values do not fit a byte, so they have to be stretched to give a picture.
// The tiles are decoded again and judged by the spread of their values, without fixing exact
// colours.
TEST_F(PipelinesTest, data_rasters_become_visible_pictures) {
  struct Case {
    fs::path source;
    bool grey;  // one band stretched: red, green and blue carry the same values
  };
  const Case cases[] = {
      {fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", true},
      {fs::path(QUILLET_RASTER_DATA) / "elev_float32_geog_odd_datum.tif", true},
      {fs::path(QUILLET_RASTER_DATA) / "utm12n_rgba_uint16.tif", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.filename().string());
    const fs::path input = copy_in(c.source, "data.tif");
    const Json summary = convert_and_read_back(input, "geotiff", nullptr, m_dir / "tiles");
    if (summary.is_null()) return;
    const auto spread = spread_of_tiles(m_dir / "tiles");
    // An assertion, because the alpha band is read by its index 3 below.
    ASSERT_EQ(spread.size(), 4u);  // red, green, blue, alpha
    bool varies = false;
    double span = 0;
    for (const auto& band : spread) {
      varies = varies || band.varies;
      span = std::max(span, band.high - band.low);
    }
    EXPECT_TRUE(varies) << "every tile is one flat colour";
    EXPECT_GE(span, 200) << "the values are not stretched over 0..255";
    // A single band shown as grey is repeated in three channels, so red's lowest value is held
    // against green and its highest against blue.
    if (c.grey) {
      EXPECT_GE(spread[0].high - spread[0].low, 200);
      EXPECT_EQ(spread[0].low, spread[1].low);
      EXPECT_EQ(spread[0].high, spread[2].high);
    }
    // Nodata and the area round the footprint stay see-through.
    EXPECT_EQ(spread[3].low, 0);
    // spread_of_tiles reads whatever is in the folder, so tiles from this raster would mix into
    // the next one's figures.
    fs::remove_all(m_dir / "tiles");
    fs::remove(m_dir / "data.pmtiles");
  }
}

// An indexed raster must not be treated as measurements: its numbers are positions in a colour
// table, and stretching them would give grey shades in place of the colours.
TEST_F(PipelinesTest, a_palette_raster_keeps_its_colours) {
  const fs::path input = copy_in(fs::path(QUILLET_RASTER_DATA) / "palette_lcc.tif", "palette.tif");
  EXPECT_EQ(inspect(input)["dataRaster"], false);
  const Json summary = convert_and_read_back(input, "geotiff", nullptr, m_dir / "tiles");
  if (summary.is_null()) return;
  const auto spread = spread_of_tiles(m_dir / "tiles");
  // Accepts tiles with or without an alpha band, since just the three colour bands are used.
  ASSERT_GE(spread.size(), 3u);
  // Colours, not grey: red, green and blue differ on average.
  EXPECT_GT(std::abs(spread[0].mean_sum - spread[1].mean_sum) + std::abs(spread[1].mean_sum - spread[2].mean_sum), 1.0);
}

// Inspection offers COG alone for this raster, and the converter has to hold to the same rule when
// a request asks for more.
TEST_F(PipelinesTest, a_raster_of_another_world_converts_to_cog_in_its_own_crs_only) {
  const fs::path input = copy_in(fs::path(QUILLET_RASTER_DATA) / "mars_mercator.tif", "mars.tif");
  const Json inspected = inspect(input);
  EXPECT_EQ(inspected["validation"]["code"], "ok");
  EXPECT_EQ(inspected["outputs"], Json::array({"cog"}));
  const std::string sentence =
      "\u201cmars.tif\u201d is mapped on another world than the Earth, so it can't be placed on a web map of the "
      "Earth. It converts to COG only, in its own coordinate system.";
  auto pmtiles = convert(input, "geotiff", "pmtiles", false);
  ASSERT_FALSE(pmtiles.ok);
  EXPECT_EQ(pmtiles.value, sentence);
  // COG is an allowed format here, but reprojecting means placing the raster on the Earth's web
  // map, so it is refused with the same sentence as the tiles.
  auto reprojected = convert(input, "geotiff", "cog", true);
  ASSERT_FALSE(reprojected.ok);
  EXPECT_EQ(reprojected.value, sentence);
  // Checked before the one allowed conversion, so a file left by either refusal would be seen.
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"mars.tif"}));
  auto cog = convert(input, "geotiff", "cog", false);
  ASSERT_TRUE(cog.ok) << cog.value.dump();
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", (m_dir / "mars_cog.tif").string()}));
  EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("MARS"), std::string::npos);
}

// A resource folder whose engine tree links the real tools, except the ones a test replaces.
fs::path fake_engine(const fs::path& root, const std::map<std::string, std::string>& scripts) {
  const fs::path real = *executable_dir() / "binaries";
  const fs::path bin = root / "binaries" / "gdal" / "Library" / "bin";
  fs::create_directories(bin);
  // The layout matches the real engine tree, with the support files in "share" at the same place
  // relative to the tools.
  fs::create_directory_symlink(fs::canonical(real / "gdal" / "Library" / "share"),
                               root / "binaries" / "gdal" / "Library" / "share");
  for (const char* tool : {"gdalinfo", "gdalwarp", "gdal_translate", "gdaladdo"}) {
    // Just the four names of this loop can be replaced. A script under another name is ignored,
    // and the packer is linked to the real one in any case.
    if (scripts.contains(tool)) {
      // The temporary stream closes the script at the end of the statement. That matters, because
      // Linux refuses to run a file that is still open for writing.
      std::ofstream(bin / tool) << "#!/bin/sh\n" << scripts.at(tool) << "\n";
      fs::permissions(bin / tool, fs::perms::owner_all);
    } else {
      // The link points to the resolved absolute path, so it works from the test's folder whatever
      // directory the test was started in.
      fs::create_symlink(fs::canonical(real / "gdal" / "Library" / "bin" / tool), bin / tool);
    }
  }
  fs::create_symlink(fs::canonical(real / "pmtiles"), root / "binaries" / "pmtiles");
  return root;
}

TEST_F(PipelinesTest, failing_middle_stage_stops_the_chain_with_its_text) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "small.tif");
  const fs::path marker = m_dir / "addo-ran";
  const fs::path engine = fake_engine(
      m_dir / "engine",
      {{"gdal_translate", "echo 'ERROR 1: no space left' >&2; exit 1"}, {"gdaladdo", "touch " + marker.string()}});
  App app(Resources{engine}, m_sink);
  auto outcome = call_convert(app, input, "geotiff", "pmtiles", m_dir, false, "j");
  ASSERT_FALSE(outcome.ok);
  // The user gets the tool's name and its own error line, without the exit status, because the
  // tool did print something.
  EXPECT_EQ(outcome.value, "gdal_translate failed: ERROR 1: no space left");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"small.tif", "engine"}));
}

// Read in binary mode as a whole, so tiles can be compared byte for byte whatever values they
// contain.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The real gdalwarp behind a script that first writes its pid and arguments to `log`: the band
// runs of the top zoom are warps from the input.
fs::path logging_engine(const fs::path& root, const fs::path& log) {
  // The full path of the real tool is needed because the script is itself called gdalwarp and
  // stands where that tool would be.
  const fs::path real = fs::canonical(*executable_dir() / "binaries" / "gdal" / "Library" / "bin" / "gdalwarp");
  // "$$" is the shell's process id, and exec replaces the shell with gdalwarp under the same id,
  // so the logged number belongs to the warp itself. "$*" joins the arguments into one line for
  // the log, while "$@" passes them on separately. Appending lets several runs share the log.
  return fake_engine(root,
                     {{"gdalwarp", "echo \"$$ $*\" >> '" + log.string() + "'\nexec '" + real.string() + "' \"$@\""}});
}

// Follows getline: empty text gives no parts, two separators in a row give an empty part, and a
// separator at the end adds nothing.
std::vector<std::string> split_text(const std::string& text, char at) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, at);) parts.push_back(part);
  return parts;
}

// A file that does not exist gives an empty list, so a log that no run has written to counts as
// zero runs.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Warps of one band of the top zoom: an extent of their own, not the whole raster's description;
// the room check's sample runs, written in the estimate's scratch folder, are not among them.
std::size_t band_runs(const std::vector<std::string>& log) {
  // The spaces make each option match as a whole word, so " -te " does not match "-te_srs". They
  // are there even for the first option, since the log line begins with the process id.
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& l) {
    return l.find(" -te ") != std::string::npos && l.find(" -of VRT ") == std::string::npos &&
           l.find("quillet-estimate-") == std::string::npos;
  }));
}

TEST_F(PipelinesTest, bands_rendered_side_by_side_give_the_archive_of_one_run) {
  if (test::allowed_cores() < 2) GTEST_SKIP() << "one core: the level is cut the same way in both runs";
  // Despite its name, the file records gdalwarp runs, as that is the tool logging_engine wraps.
  const fs::path log = m_dir / "translate.log";
  const fs::path engine = logging_engine(m_dir / "engine", log);
  App app(Resources{engine}, m_sink);
  struct Case {
    const char* name;
    fs::path fixture;
    Json zoom;
  };
  // Sizes that are no multiple of 256 and corners inside tiles, so the outer tiles are partial;
  // nodata, an alpha band and a data stretch each make transparent pixels.
  const Case cases[] = {
      {"Int16 with nodata, stretched", fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif",
       Json{{"min", 11}, {"max", 15}}},
      {"UInt16 with alpha, own zoom", fs::path(QUILLET_RASTER_DATA) / "utm12n_rgba_uint16.tif", nullptr},
      {"RGB with nodata 0, tool's overviews", fs::path(QUILLET_RASTER_DATA) / "cog_wgs84_rgb_100px.tif",
       Json{{"max", 10}}},
  };
  // Set when at least one raster was really cut differently. A single raster may have too few tile
  // rows for that, but if none differed the comparison would show nothing.
  bool cut_otherwise = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = copy_in(c.fixture, "in.tif");
    Json req = {{"id", "j"},
                {"inputPath", input.string()},
                {"kind", "geotiff"},
                {"outputFormat", "pmtiles"},
                {"outputDir", m_dir.string()},
                {"reproject", false}};
    if (!c.zoom.is_null()) req["zoom"] = c.zoom;
    const std::string call = Json{{"req", req}}.dump();
    // A failed assertion inside the lambda returns from the lambda alone, not from the test. The
    // conversion is limited to one core here and free to use more below, with the same request
    // text.
    ASSERT_TRUE(test::on_one_core([&] {
      auto outcome = app.dispatcher().call("convert_file", call);
      ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    }));
    const std::size_t one_core_bands = band_runs(lines_of(log));
    EXPECT_GE(one_core_bands, 1U);
    // Both runs write in.pmtiles, and this request does not ask to overwrite. Moving the first
    // archive away frees the name and keeps it for the comparison.
    fs::rename(m_dir / "in.pmtiles", m_dir / "one.pmtiles");
    // The log is appended to, so it has to go before the second run or the first run's bands would
    // be counted twice.
    fs::remove(log);

    auto outcome = app.dispatcher().call("convert_file", call);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    // More cores cut the level into more bands (as far as it has tile rows); the tiles are the same.
    const std::size_t many_core_bands = band_runs(lines_of(log));
    EXPECT_GE(many_core_bands, one_core_bands);
    cut_otherwise = cut_otherwise || many_core_bands > one_core_bands;
    Json one = read_back(m_dir / "one.pmtiles", m_dir / "one-tiles");
    Json many = read_back(m_dir / "in.pmtiles", m_dir / "many-tiles");
    if (one.is_null()) GTEST_SKIP() << "the npm reader is not installed";
    // Every tile of every level, byte for byte.
    const auto one_tiles = names_in(m_dir / "one-tiles");
    // Makes sure there is something to compare: two empty folders would also have equal lists of
    // names.
    EXPECT_GT(one_tiles.size(), 3U);
    EXPECT_EQ(names_in(m_dir / "many-tiles"), one_tiles);
    for (const std::string& tile : one_tiles) {
      EXPECT_TRUE(file_bytes(m_dir / "one-tiles" / tile) == file_bytes(m_dir / "many-tiles" / tile)) << tile;
    }
    // The bands' bounds are added up from their own extents: the same numbers up to the last
    // digits of the text.
    const auto sides = [](const Json& summary) {
      std::vector<double> v;
      for (const auto& part : split_text(summary["metadata"].value("bounds", ""), ',')) v.push_back(std::stod(part));
      return v;
    };
    const auto a = sides(one), b = sides(many);
    ASSERT_EQ(a.size(), 4U);
    ASSERT_EQ(b.size(), 4U);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(a[i], b[i], 1e-9) << i;
      EXPECT_NEAR(one["bounds"][i].get<double>(), many["bounds"][i].get<double>(), 1e-7) << i;
    }
    // The bounds were compared with a tolerance above, so they are taken out of both summaries.
    // What is left has to be exactly equal.
    for (Json* summary : {&one, &many}) {
      (*summary)["metadata"].erase("bounds");
      summary->erase("bounds");
    }
    EXPECT_EQ(one, many);
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"in.tif", "in.pmtiles", "one.pmtiles", "engine", "translate.log",
                                                      "one-tiles", "many-tiles"}));
    // The engine folder stays, since the App is bound to it for all cases. The rest goes, so the
    // next raster starts with an empty log and free names.
    for (const char* name : {"in.tif", "in.pmtiles", "one.pmtiles", "translate.log", "one-tiles", "many-tiles"}) {
      fs::remove_all(m_dir / name);
    }
  }
  EXPECT_TRUE(cut_otherwise) << "no raster was cut into more bands on more cores";
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Adds no members. GoogleTest uses the class name as the suite name, so these tests can be picked
// out by a filter while they share the fixture.
class CancelPointTest : public PipelinesTest {};

// Cancels at the event that announces the stage, before it has got anywhere. Each event recorded
// has to belong to that stage, so nothing further along the chain was started.
TEST_F(CancelPointTest, cancel_as_the_first_stage_is_announced_stops_the_chain_there) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  const ConvertRequest req{"c1", input.string(), "geotiff", "pmtiles", m_dir.string(), false, {}};
  const auto events =
      convert_cancelled_at(req, [](const test::SeenEvent& e) { return e.stage == "Reprojecting to Web Mercator"; });
  EXPECT_FALSE(events.empty());
  for (const auto& e : events) EXPECT_EQ(e.stage, "Reprojecting to Web Mercator");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tif"}));
}

TEST_F(CancelPointTest, cancel_during_the_banded_stages_ends_every_band_and_leaves_nothing) {
  if (test::allowed_cores() < 2) GTEST_SKIP() << "one core: every level is made in one run";
  struct Case {
    const char* stage;
    // The comparison is strict: for rendering, the opening event at 0.45 does not fire the cancel,
    // but the next one above it does.
    double after;  // the stage's start: a later event comes from a running band
    std::vector<std::string> never;
  };
  const Case cases[] = {
      {"Rendering tile pyramid", 0.45, {"Building overviews", "Packing PMTiles"}},
      {"Building overviews", 0.7, {"Packing PMTiles"}},
  };
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  const fs::path log = m_dir / "translate.log";
  const fs::path engine = logging_engine(m_dir / "engine", log);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    // Each case gets its own sink, state and claims, so neither the cancel nor the events of the
    // first case reach the second.
    RecordingSink sink;
    ConvertState state;
    OutputClaims claims;
    auto fired = std::make_shared<std::atomic<bool>>(false);
    sink.on_event = [&state, &c, fired](const test::SeenEvent& e) {
      if (e.stage == c.stage && e.fraction > c.after && !fired->exchange(true)) state.cancel(e.id);
    };
    // The fields are given in order: id, input, kind, format, output folder and the reprojection
    // flag. The zoom is then set by name.
    ConvertRequest req{"c1", input.string(), "geotiff", "pmtiles", m_dir.string(), false, {}};
    req.zoom = ZoomChoice{11, 16};
    auto r = convert_file(Resources{engine}, claims, JobContext{req.id, sink, state}, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_FALSE(state.cancel_requested("c1"));
    const auto runs = lines_of(log);
    // Without this, a run cancelled before a warp was started would leave the loop below with
    // nothing to check.
    ASSERT_GE(band_runs(runs), 1U);
    for (const std::string& line : runs) {
      // stoi reads the leading digits and stops at the first space, so "4711 -q ..." gives 4711,
      // the id the script logged.
      const pid_t pid = std::stoi(line);
      // Signal 0 delivers nothing and just asks whether the process exists; ESRCH means that it
      // does not. A process that has ended but has not been waited for still exists, so the
      // converter must also have collected its children by now.
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "band run " << pid << " is still there";
    }
    for (const auto& e : sink.events()) {
      for (const auto& later : c.never) EXPECT_NE(e.stage, later);
    }
    // No band file, scratch raster or partial archive is left.
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tif", "engine", "translate.log"}));
    // The next case must check its own processes, not ids from this one.
    fs::remove(log);
  }
}

// Builds a package of four bundles, so a read that went on after the cancel would have further
// bundles to report.
TEST_F(CancelPointTest, cancel_during_a_tpk_read_stops_before_the_next_bundle) {
  using namespace quillet::testing;
  std::vector<ZipEntry> entries;
  entries.push_back({"pkg/v101/Layers/conf.xml", conf_xml(ConfOptions{.levels = web_levels(6, 6)})});
  for (uint32_t block = 0; block < 4; ++block) {
    std::vector<SlotTile> tiles;
    for (uint32_t slot = 0; slot < 64; ++slot) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot))});
    char name[32];
    // The name holds the bundle's first row and column in hexadecimal: blocks 0 to 3 give C0000,
    // C0010, C0020 and C0030, that is columns 0, 16, 32 and 48. All of them lie within the 64
    // columns of level 6.
    std::snprintf(name, sizeof name, "R%04XC%04X", 0u, block * 16);
    add_bundle(entries, "pkg/v101/Layers/_alllayers/L06/", name, make_bundle(tiles));
  }
  const fs::path input = m_dir / "many.tpk";
  write_zip(input, entries);
  expect_read_cancelled_after_one_bundle({"c2", input.string(), "tpk", "pmtiles", m_dir.string(), false, {}},
                                         "Reading Esri tiles (.tpk)");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"many.tpk"}));
}

TEST_F(PipelinesTest, a_failed_rerun_leaves_the_earlier_output_and_other_files_as_they_were) {
  // The tool writes part of its output and the side files GDAL makes, a job beside this one
  // saves "a_cog.tiff" meanwhile, and then the tool fails.
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "a.tif");
  const std::string earlier = "the earlier, complete output";
  // The request made by call_convert allows overwriting, so this file may be replaced. The point
  // is that it is replaced by a complete output and not by a failed one.
  std::ofstream(m_dir / "a_cog.tif") << earlier;
  // The loop leaves the last argument in "out", which is where gdal_translate is given its output.
  // The script then writes there, beside it, and to a similar name of its own before it fails.
  const fs::path engine = fake_engine(m_dir / "engine", {{"gdal_translate",
                                                          "for a; do out=\"$a\"; done; echo partial > \"$out\"; "
                                                          "echo side > \"$out.aux.xml\"; echo tmp > \"$out.ovr.tmp\"; "
                                                          "echo saved > " +
                                                              (m_dir / "a_cog.tiff").string() + "; exit 1"}});
  App app(Resources{engine}, m_sink);
  auto outcome = call_convert(app, input, "geotiff", "cog", m_dir, false, "j");
  ASSERT_FALSE(outcome.ok);
  // The script prints nothing to standard error, so the message falls back on the exit status.
  EXPECT_EQ(outcome.value, "gdal_translate failed: exit status 1");
  // The partial output and its two side files are gone, while a_cog.tiff stays. Cleaning up must
  // therefore tell this job's own files from others that merely begin alike.
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"a.tif", "a_cog.tif", "a_cog.tiff", "engine"}));
  std::ifstream kept(m_dir / "a_cog.tif");
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, earlier);
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Gives the test its own suite name and leaves the fixture as it is.
class ConcurrentTest : public PipelinesTest {};

TEST_F(ConcurrentTest, one_output_is_never_written_by_two_conversions_at_once) {
  const fs::path a = m_dir / "one" / "map.tif";
  const fs::path b = m_dir / "two" / "map.tif";
  const fs::path c = m_dir / "three" / "map.tiff";
  // The inputs lie in separate folders but share the stem "map", and they all convert into one
  // folder. That makes the output names of the first two collide, and the scratch names of the
  // first and third would too.
  for (const auto& p : {a, b, c}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", p);
  }
  const fs::path out = m_dir / "out";
  fs::create_directories(out);
  // The log is also the meeting point: each script adds a line and waits until there are two, for
  // at most 100 rounds of 0.05 seconds. Both conversions are thus held in the middle of a run, and
  // one that is left alone still ends after about 5 seconds.
  const fs::path log = m_dir / "warp.log";
  // gdalwarp notes its output and waits until both conversions hold their names, then fails.
  const fs::path engine =
      fake_engine(m_dir / "engine", {{"gdalwarp",
                                      "for a; do last=\"$a\"; done; "
                                      // The room check's virtual warps fail at once, unlogged.
                                      "case \"$last\" in *quillet-estimate-*) exit 1;; esac; echo \"$last\" >> " +
                                          log.string() + "; i=0; while [ $(wc -l < " + log.string() +
                                          ") -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; "
                                          "i=$((i+1)); done; exit 1"}});
  App app(Resources{engine}, m_sink);
  auto convert_into = [&](const fs::path& input, const std::string& format, const std::string& id) {
    return call_convert(app, input, "geotiff", format, out, true, id);
  };
  // The async policy starts a thread at once. With a deferred call the conversion would not begin
  // until get(), and the wait below would run out.
  auto first = std::async(std::launch::async, [&] { return convert_into(a, "pmtiles", "a"); });
  // Wait until the first run's gdalwarp has started, so it holds its names.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The first run is still held in its warp, so its claim on map.pmtiles is in force. This call
  // has to be turned away before it starts a warp, or its line would appear in the log.
  auto same_output = convert_into(b, "pmtiles", "b");
  EXPECT_FALSE(same_output.ok);
  EXPECT_NE(same_output.value.get<std::string>().find("already being written by another conversion"), std::string::npos)
      << same_output.value.dump();
  // Same stem, other output (COG of a .tiff): its own chain runs beside the first.
  auto other = convert_into(c, "cog", "c");
  // Waits for the first conversion to end before the log is read and the output folder is checked.
  auto first_done = first.get();
  EXPECT_FALSE(first_done.ok);
  EXPECT_FALSE(other.ok);
  std::ifstream in(log);
  std::vector<std::string> outputs;
  for (std::string line; std::getline(in, line);) outputs.push_back(fs::path(line).filename().string());
  // Which conversion logs first is not fixed, so the names are sorted. "-" comes before "." in
  // ASCII, which puts map-1 ahead of map.
  std::sort(outputs.begin(), outputs.end());
  // Both warps write a scratch file (the raster of the COG, the description of the level of the
  // PMTiles); the second conversion got its own variant of the name.
  EXPECT_EQ(outputs, (std::vector<std::string>{"map-1.__tmp.tif", "map.__tmp.warp.vrt"}));
  // Both conversions failed, so neither an output nor a scratch file may be left under any of the
  // claimed names.
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Adds the path of the shared package fixtures to the common fixture. The packages are the same
// for all tests, so the helper is static.
class TpkxTest : public PipelinesTest {
 protected:
  static fs::path package(const std::string& name) {
    return fs::path(QUILLET_TEST_DATA).parent_path().parent_path() / "data" / "tpkx" / name;
  }
};

TEST_F(TpkxTest, real_packages_are_read_in_process_then_packed_tile_for_tile) {
  // Each case names the package, the start of its bundle paths up to the last digit of the level,
  // and the number of tiles it holds.
  const std::vector<std::tuple<std::string, std::string, size_t>> cases = {
      {"esri_usa_z0-5.tpkx", "tile/L0", 144}, {"geotools_confxml_v2_jpeg.tpkx", "sample_v2/Layers/_alllayers/L0", 21}};
  for (const auto& [file, prefix, count] : cases) {
    const fs::path input = copy_in(package(file), "pkg.tpkx");
    // No GDAL tool may run: the engine's are replaced by ones that fail loudly.
    const fs::path engine = fake_engine(m_dir / "engine", {{"gdal_translate", "exit 9"}, {"gdaladdo", "exit 9"}});
    App app(Resources{engine}, m_sink);
    auto outcome = call_convert(app, input, "tpkx", "pmtiles", m_dir, false, "x");
    ASSERT_TRUE(outcome.ok) << file << ": " << outcome.value.dump();
    EXPECT_EQ(check_progress("x"),
              (std::vector<std::string>{"Reading Esri tile package (.tpkx)", "Packing PMTiles", "Done"}));
    // Removed before the listing so that just the package and the archive should be there. The
    // conversion has ended, so nothing needs the tools any more.
    fs::remove_all(m_dir / "engine");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"pkg.tpkx", "pkg.pmtiles"})) << file;

    const fs::path dump = m_dir / "dump";
    if (!read_back(m_dir / "pkg.pmtiles", dump).is_null()) {
      // The expected tiles are taken from the package by the test's own helpers, keyed by zoom,
      // column and row, and not from anything the converter produced.
      std::map<testing::TileKey, std::string> expected;
      for (const auto& [name, data] : testing::read_zip_entries(input)) {
        if (name.starts_with(prefix) && name.ends_with(".bundle")) {
          // The character after the prefix is the level: in "tile/L05/..." with the prefix
          // "tile/L0" it is "5". One digit is enough, as the prefix already holds the zero before
          // it.
          testing::add_v2_index_tiles(data, name[prefix.size()] - '0', expected);
        }
      }
      size_t found = 0;
      for (const auto& e : fs::directory_iterator(dump)) {
        int64_t z = 0, x = 0, y = 0;
        // The dumped files are named zoom-column-row.bin. A name that does not give all three
        // numbers stops the test, since it could not be matched to a tile.
        ASSERT_EQ(std::sscanf(e.path().filename().c_str(), "%ld-%ld-%ld.bin", &z, &x, &y), 3);
        std::string tile = testing::read_file(e.path());
        const testing::TileKey key{z, x, y};
        ASSERT_TRUE(expected.contains(key)) << file << " " << e.path().filename();
        // The PNG tiles stored without the head of their signature get it back; nothing else changes.
        if (tile.size() == expected[key].size() + 4) tile.erase(0, 4);
        EXPECT_EQ(tile, expected[key]) << file << " " << e.path().filename();
        ++found;
      }
      // Each dumped tile was found among the expected ones, so equal counts on both sides also
      // rule out a tile that is missing from the archive.
      EXPECT_EQ(found, count) << file;
      EXPECT_EQ(expected.size(), count) << file;
    }
    // Empties the folder by removing it and then puts it back, because the next package is copied
    // into it under the same name.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_sink.clear();
  }
}

TEST_F(TpkxTest, refused_package_fails_with_its_message_and_leaves_nothing) {
  using namespace quillet::testing;
  RootJsonOptions lerc;
  lerc.format = "LERC";
  lerc.lods = web_lods(0, 0);
  const fs::path input = m_dir / "elev.tpkx";
  // The bundle holds no tiles. The refusal has to come from the format that root.json declares,
  // and without any archive being started.
  write_zip(input, {{"root.json", root_json(lerc)}, {"tile/L00/R0000C0000.bundle", make_v2_bundle({})}});
  auto outcome = convert(input, "tpkx", "pmtiles", false);
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value.get<std::string>().rfind("this .tpkx holds LERC elevation data", 0), 0u)
      << outcome.value.dump();
  for (const auto& e : m_sink.payloads()) EXPECT_NE(e["stage"], "Packing PMTiles");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tpkx"}));
}

// The same cancel as for the older package format, here with the layout of root.json and a tile
// folder.
TEST_F(TpkxTest, cancel_during_the_read_stops_before_the_next_bundle_and_leaves_nothing) {
  using namespace quillet::testing;
  RootJsonOptions options;
  options.lods = web_lods(8, 8);
  std::vector<ZipEntry> entries = {{"root.json", root_json(options)}};
  // Row and column starts in hexadecimal: 0080 is 128, and level 8 is 256 tiles wide, so the four
  // bundles are the quarters of that level.
  for (const char* block : {"R0000C0000", "R0000C0080", "R0080C0000", "R0080C0080"}) {
    std::vector<SlotTile> tiles;
    for (uint32_t slot = 0; slot < 64; ++slot) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot))});
    entries.push_back({std::string("tile/L08/") + block + ".bundle", make_v2_bundle(tiles), true});
  }
  const fs::path input = m_dir / "many.tpkx";
  write_zip(input, entries);
  expect_read_cancelled_after_one_bundle({"c3", input.string(), "tpkx", "pmtiles", m_dir.string(), false, {}},
                                         "Reading Esri tile package (.tpkx)");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"many.tpkx"}));
}

}  // namespace
}  // namespace quillet
