#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "convert/planner.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

class RecordingSink final : public EventSink {
 public:
  void send(std::string_view, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    m_events.push_back(payload);
  }
  std::vector<Json> events() {
    std::lock_guard lock(m_mutex);
    return m_events;
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
  }

 private:
  std::mutex m_mutex;
  std::vector<Json> m_events;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Runs a system tool (not one of the engine tree) for checks and fixtures.
std::string system_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto r = run_tool_once(fs::path("/usr/bin") / tool, args, {});
  EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

class PipelinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() / ("quillet-pipelines-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  fs::path copy_in(const fs::path& source, const std::string& name = "") {
    const fs::path target = m_dir / (name.empty() ? source.filename().string() : name);
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
  }

  CallOutcome convert(const fs::path& input, const std::string& kind, const std::string& format, bool reproject,
                      const std::string& id = "job-1") {
    Json req = Json::object();
    req["id"] = id;
    req["inputPath"] = input.string();
    req["kind"] = kind;
    req["outputFormat"] = format;
    req["outputDir"] = m_dir.string();
    req["reproject"] = reproject;
    return m_app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  }

  // Stage texts in order of first appearance; checks that fractions never go down and "Done" ends it.
  std::vector<std::string> check_progress(const std::string& id) {
    std::vector<std::string> stages;
    double last = 0;
    auto events = m_sink.events();
    EXPECT_FALSE(events.empty());
    for (const auto& e : events) {
      if (e["id"] != id) continue;
      const double f = e["fraction"].get<double>();
      EXPECT_GE(f + 1e-12, last) << e.dump();
      last = f;
      const std::string stage = e["stage"].get<std::string>();
      if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    }
    EXPECT_FALSE(events.empty() ? false : events.back()["stage"] != "Done");
    EXPECT_DOUBLE_EQ(last, 1.0);
    return stages;
  }

  // The fraction range each stage covered.
  std::map<std::string, std::pair<double, double>> stage_ranges() {
    std::map<std::string, std::pair<double, double>> ranges;
    for (const auto& e : m_sink.events()) {
      const std::string stage = e["stage"].get<std::string>();
      const double f = e["fraction"].get<double>();
      auto [it, fresh] = ranges.try_emplace(stage, f, f);
      if (!fresh) {
        it->second.first = std::min(it->second.first, f);
        it->second.second = std::max(it->second.second, f);
      }
    }
    return ranges;
  }

  // Per-band checksums as gdalinfo reports them: equal pixels, whatever the encoding.
  static std::vector<int> band_checksums(const fs::path& raster) {
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", "-checksum", raster.string()}));
    std::vector<int> sums;
    for (const auto& band : info["bands"]) sums.push_back(band["checksum"].get<int>());
    return sums;
  }

  fs::path m_dir;
  RecordingSink m_sink;
  App m_app{Resources{*executable_dir()}, m_sink};
};

TEST_F(PipelinesTest, geotiff_to_cog_with_and_without_reprojection) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.TIFF");
  for (bool reproject : {false, true}) {
    auto outcome = convert(input, "geotiff", "cog", reproject);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    const fs::path out = m_dir / "elev_cog.tiff";
    EXPECT_EQ(outcome.value["outputPath"], out.string());
    EXPECT_EQ(outcome.value["outputBytes"].get<uint64_t>(), fs::file_size(out));
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", out.string()}));
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
    const std::string wkt = info["coordinateSystem"]["wkt"].get<std::string>();
    EXPECT_EQ(wkt.find("Pseudo-Mercator") != std::string::npos, reproject) << wkt.substr(0, 80);
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"].value("PREDICTOR", ""), "2");
    if (reproject) {
      // Warping on several threads gives the pixels of a warp on one thread.
      const fs::path direct = m_dir / "direct.tif";
      system_tool("gdalwarp",
                  {"-q", "-t_srs", "EPSG:3857", "-r", "bilinear", "-of", "GTiff", input.string(), direct.string()});
      EXPECT_EQ(band_checksums(out), band_checksums(direct));
      fs::remove(direct);
    }
    auto check = run_tool_once(
        "/usr/bin/python3",
        {"/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py", out.string()}, {});
    EXPECT_TRUE(check) << (check ? "" : check.error());
    const auto stages = check_progress("job-1");
    EXPECT_EQ(stages.front(),
              reproject ? "Reprojecting to Web Mercator + writing COG" : "Writing Cloud-Optimized GeoTIFF");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.TIFF", "elev_cog.tiff"}));
    fs::remove(out);
    m_sink.clear();
  }
}

TEST_F(PipelinesTest, colour_table_raster_becomes_a_cog_without_predictor) {
  const fs::path input = copy_in(fs::path(QUILLET_GEOTIFF_DATA) / "palette_lcc.tif", "palette.tif");
  auto outcome = convert(input, "geotiff", "cog", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  const fs::path out = m_dir / "palette_cog.tif";
  const Json info = Json::parse(system_tool("gdalinfo", {"-json", out.string()}));
  EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
  EXPECT_FALSE(info["metadata"]["IMAGE_STRUCTURE"].contains("PREDICTOR")) << info["metadata"].dump();
  EXPECT_TRUE(info["bands"][0].contains("colorTable"));
  EXPECT_EQ(band_checksums(out), band_checksums(input));
}

TEST_F(PipelinesTest, geotiff_to_pmtiles_runs_four_stages_in_their_ranges) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  auto outcome = convert(input, "geotiff", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  const auto stages = check_progress("job-1");
  EXPECT_EQ(stages, (std::vector<std::string>{"Reprojecting to Web Mercator", "Rendering tile pyramid",
                                              "Building overviews", "Packing PMTiles", "Done"}));
  auto ranges = stage_ranges();
  EXPECT_DOUBLE_EQ(ranges["Reprojecting to Web Mercator"].first, 0.0);
  EXPECT_DOUBLE_EQ(ranges["Reprojecting to Web Mercator"].second, 0.45);
  EXPECT_DOUBLE_EQ(ranges["Rendering tile pyramid"].first, 0.45);
  EXPECT_DOUBLE_EQ(ranges["Rendering tile pyramid"].second, 0.7);
  EXPECT_DOUBLE_EQ(ranges["Building overviews"].first, 0.7);
  EXPECT_DOUBLE_EQ(ranges["Building overviews"].second, 0.8);
  EXPECT_DOUBLE_EQ(ranges["Packing PMTiles"].first, 0.8);
  EXPECT_DOUBLE_EQ(ranges["Packing PMTiles"].second, 1.0);
  // No scratch file or tool temporary is left, only the input and the archive.
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tif", "elev.pmtiles"}));
  auto verify =
      run_tool_once(*executable_dir() / "binaries" / "pmtiles", {"verify", (m_dir / "elev.pmtiles").string()}, {});
  EXPECT_TRUE(verify) << (verify ? "" : verify.error());
  if (fs::exists(fs::path(QUILLET_PMTILES_JS) / "node_modules" / "pmtiles")) {
    // Every zoom level from the overviews down to the native one holds WebP tiles.
    auto read = run_tool_once(
        "/usr/bin/node",
        {fs::path(QUILLET_TEST_DATA).parent_path() / "read_pmtiles.mjs", (m_dir / "elev.pmtiles").string()},
        {{"PMTILES_JS_DIR", QUILLET_PMTILES_JS}});
    ASSERT_TRUE(read) << (read ? "" : read.error());
    const Json summary = Json::parse(*read);
    EXPECT_EQ(summary["tileType"], 4) << summary.dump();  // WebP
    EXPECT_GE(summary["maxZoom"].get<int>(), 10);
    EXPECT_EQ(summary["zoomsWithTiles"].size(),
              summary["maxZoom"].get<size_t>() - summary["minZoom"].get<size_t>() + 1);
    EXPECT_TRUE(summary["allWebp"].get<bool>());
  }
}

TEST_F(PipelinesTest, mbtiles_repack_is_one_packer_run_on_the_input) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "small.tif");
  system_tool("gdalwarp", {"-q", "-t_srs", "EPSG:3857", input.string(), (m_dir / "w.tif").string()});
  system_tool("gdal_translate",
              {"-q", "-of", "MBTiles", (m_dir / "w.tif").string(), (m_dir / "tiles.mbtiles").string()});
  fs::remove(m_dir / "w.tif");
  auto outcome = convert(m_dir / "tiles.mbtiles", "mbtiles", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  EXPECT_EQ(check_progress("job-1"), (std::vector<std::string>{"Repacking to PMTiles", "Done"}));
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"small.tif", "tiles.mbtiles", "tiles.pmtiles"}));
}

TEST_F(PipelinesTest, tpk_runs_no_gdal_tool_only_the_packer_from_0_7) {
  const fs::path input = copy_in(fs::path(QUILLET_TPK_DATA) / "states_filled_v1_z0-4.tpk", "states.tpk");
  auto outcome = convert(input, "tpk", "pmtiles", false);
  ASSERT_TRUE(outcome.ok) << outcome.value.dump();
  EXPECT_EQ(check_progress("job-1"),
            (std::vector<std::string>{"Reading Esri tiles (.tpk)", "Packing PMTiles", "Done"}));
  auto ranges = stage_ranges();
  EXPECT_DOUBLE_EQ(ranges["Reading Esri tiles (.tpk)"].first, 0.0);
  EXPECT_DOUBLE_EQ(ranges["Reading Esri tiles (.tpk)"].second, 0.7);
  EXPECT_DOUBLE_EQ(ranges["Packing PMTiles"].first, 0.7);
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"states.tpk", "states.pmtiles"}));
}

TEST_F(PipelinesTest, refused_tpk_fails_with_its_message_and_no_packer_run) {
  const fs::path input = copy_in(fs::path(QUILLET_TPK_DATA) / "nonstandard_levelids_z2-4.tpk", "odd.tpk");
  auto outcome = convert(input, "tpk", "pmtiles", false);
  ASSERT_FALSE(outcome.ok);
  EXPECT_NE(outcome.value.get<std::string>().find("non-standard tiling scheme"), std::string::npos);
  for (const auto& e : m_sink.events()) EXPECT_NE(e["stage"], "Packing PMTiles");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"odd.tpk"}));
}

// A resource folder whose engine tree links the real tools, except the ones a test replaces.
fs::path fake_engine(const fs::path& root, const std::map<std::string, std::string>& scripts) {
  const fs::path real = *executable_dir() / "binaries";
  const fs::path bin = root / "binaries" / "gdal" / "Library" / "bin";
  fs::create_directories(bin);
  fs::create_directory_symlink(fs::canonical(real / "gdal" / "Library" / "share"),
                               root / "binaries" / "gdal" / "Library" / "share");
  for (const char* tool : {"gdalinfo", "gdalwarp", "gdal_translate", "gdaladdo"}) {
    if (scripts.contains(tool)) {
      std::ofstream(bin / tool) << "#!/bin/sh\n" << scripts.at(tool) << "\n";
      fs::permissions(bin / tool, fs::perms::owner_all);
    } else {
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
  Json req = {{"id", "j"},
              {"inputPath", input.string()},
              {"kind", "geotiff"},
              {"outputFormat", "pmtiles"},
              {"outputDir", m_dir.string()},
              {"reproject", false}};
  auto outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "gdal_translate failed: ERROR 1: no space left");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"small.tif", "engine"}));
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Cancels the job from inside its own progress stream, at a chosen event: a deterministic
// stand-in for a user who presses Cancel at that moment.
class CancellingSink final : public EventSink {
 public:
  CancellingSink(ConvertState& state, std::function<bool(const Json&)> when)
      : m_state(state), m_when(std::move(when)) {}
  void send(std::string_view, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    events.push_back(payload);
    if (!m_fired && m_when(payload)) {
      m_fired = true;
      m_state.cancel(payload["id"].get<std::string>());
    }
  }
  std::vector<Json> events;

 private:
  std::mutex m_mutex;
  ConvertState& m_state;
  std::function<bool(const Json&)> m_when;
  bool m_fired = false;
};

class CancelPointTest : public PipelinesTest {};

TEST_F(CancelPointTest, cancel_as_the_first_stage_is_announced_stops_the_chain_there) {
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  ConvertState state;
  OutputClaims claims;
  CancellingSink sink(state, [](const Json& e) { return e["stage"] == "Reprojecting to Web Mercator"; });
  const ConvertRequest req{"c1", input.string(), "geotiff", "pmtiles", m_dir.string(), false};
  auto r = convert_file(Resources{*executable_dir()}, claims, JobContext{req.id, sink, state}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  for (const auto& e : sink.events) EXPECT_EQ(e["stage"], "Reprojecting to Web Mercator");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tif"}));
  EXPECT_FALSE(state.cancel_requested("c1"));
}

TEST_F(CancelPointTest, cancel_during_a_tpk_read_stops_before_the_next_bundle) {
  using namespace quillet::testing;
  std::vector<ZipEntry> entries;
  entries.push_back({"pkg/v101/Layers/conf.xml", conf_xml(ConfOptions{.levels = web_levels(6, 6)})});
  for (uint32_t block = 0; block < 4; ++block) {
    std::vector<SlotTile> tiles;
    for (uint32_t slot = 0; slot < 64; ++slot) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot))});
    char name[32];
    std::snprintf(name, sizeof name, "R%04XC%04X", 0u, block * 16);
    add_bundle(entries, "pkg/v101/Layers/_alllayers/L06/", name, make_bundle(tiles));
  }
  const fs::path input = m_dir / "many.tpk";
  write_zip(input, entries);
  ConvertState state;
  OutputClaims claims;
  CancellingSink sink(state, [](const Json& e) { return e["fraction"].get<double>() > 0; });
  const ConvertRequest req{"c2", input.string(), "tpk", "pmtiles", m_dir.string(), false};
  auto r = convert_file(Resources{*executable_dir()}, claims, JobContext{req.id, sink, state}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  size_t reports = 0;
  for (const auto& e : sink.events) {
    EXPECT_EQ(e["stage"], "Reading Esri tiles (.tpk)");
    reports += e["fraction"].get<double>() > 0;
  }
  EXPECT_EQ(reports, 1u);  // the first bundle's report, then nothing more was read
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"many.tpk"}));
}

TEST_F(PipelinesTest, a_failed_rerun_leaves_the_earlier_output_and_other_files_as_they_were) {
  // The tool writes part of its output and the side files GDAL makes, a job beside this one
  // saves "a_cog.tiff" meanwhile, and then the tool fails.
  const fs::path input = copy_in(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", "a.tif");
  const std::string earlier = "the earlier, complete output";
  std::ofstream(m_dir / "a_cog.tif") << earlier;
  const fs::path engine = fake_engine(m_dir / "engine", {{"gdal_translate",
                                                          "for a; do out=\"$a\"; done; echo partial > \"$out\"; "
                                                          "echo side > \"$out.aux.xml\"; echo tmp > \"$out.ovr.tmp\"; "
                                                          "echo saved > " +
                                                              (m_dir / "a_cog.tiff").string() + "; exit 1"}});
  App app(Resources{engine}, m_sink);
  Json req = {{"id", "j"},
              {"inputPath", input.string()},
              {"kind", "geotiff"},
              {"outputFormat", "cog"},
              {"outputDir", m_dir.string()},
              {"reproject", false}};
  auto outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "gdal_translate failed: exit status 1");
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

class ConcurrentTest : public PipelinesTest {};

TEST_F(ConcurrentTest, one_output_is_never_written_by_two_conversions_at_once) {
  const fs::path a = m_dir / "one" / "map.tif";
  const fs::path b = m_dir / "two" / "map.tif";
  const fs::path c = m_dir / "three" / "map.tiff";
  for (const auto& p : {a, b, c}) {
    fs::create_directories(p.parent_path());
    fs::copy_file(fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif", p);
  }
  const fs::path out = m_dir / "out";
  fs::create_directories(out);
  const fs::path log = m_dir / "warp.log";
  // gdalwarp notes its output and waits until both conversions hold their names, then fails.
  const fs::path engine =
      fake_engine(m_dir / "engine", {{"gdalwarp", "for a; do last=\"$a\"; done; echo \"$last\" >> " + log.string() +
                                                      "; i=0; while [ $(wc -l < " + log.string() +
                                                      ") -lt 2 ] && [ $i -lt 100 ]; do sleep 0.05; "
                                                      "i=$((i+1)); done; exit 1"}});
  App app(Resources{engine}, m_sink);
  auto convert_into = [&](const fs::path& input, const std::string& format, const std::string& id) {
    Json req = {{"id", id},
                {"inputPath", input.string()},
                {"kind", "geotiff"},
                {"outputFormat", format},
                {"outputDir", out.string()},
                {"reproject", true}};
    return app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  };
  auto first = std::async(std::launch::async, [&] { return convert_into(a, "pmtiles", "a"); });
  // Wait until the first run's gdalwarp has started, so it holds its names.
  for (int i = 0; i < 200 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto same_output = convert_into(b, "pmtiles", "b");
  EXPECT_FALSE(same_output.ok);
  EXPECT_NE(same_output.value.get<std::string>().find("already being written by another conversion"), std::string::npos)
      << same_output.value.dump();
  // Same stem, other output (COG of a .tiff): its own chain runs beside the first.
  auto other = convert_into(c, "cog", "c");
  auto first_done = first.get();
  EXPECT_FALSE(first_done.ok);
  EXPECT_FALSE(other.ok);
  std::ifstream in(log);
  std::vector<std::string> outputs;
  for (std::string line; std::getline(in, line);) outputs.push_back(fs::path(line).filename().string());
  std::sort(outputs.begin(), outputs.end());
  // Both warps write a scratch raster; the second conversion got its own variant of the name.
  EXPECT_EQ(outputs, (std::vector<std::string>{"map-1.__tmp.tif", "map.__tmp.tif"}));
  EXPECT_TRUE(fs::is_empty(out));
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

class TpkxTest : public PipelinesTest {
 protected:
  static fs::path package(const std::string& name) {
    return fs::path(QUILLET_TEST_DATA).parent_path().parent_path() / "data" / "tpkx" / name;
  }
};

TEST_F(TpkxTest, real_packages_are_read_in_process_then_packed_tile_for_tile) {
  const std::vector<std::tuple<std::string, std::string, size_t>> cases = {
      {"esri_usa_z0-5.tpkx", "tile/L0", 144}, {"geotools_confxml_v2_jpeg.tpkx", "sample_v2/Layers/_alllayers/L0", 21}};
  for (const auto& [file, prefix, count] : cases) {
    const fs::path input = copy_in(package(file), "pkg.tpkx");
    // No GDAL tool may run: the engine's are replaced by ones that fail loudly.
    const fs::path engine = fake_engine(m_dir / "engine", {{"gdal_translate", "exit 9"}, {"gdaladdo", "exit 9"}});
    App app(Resources{engine}, m_sink);
    Json req = {{"id", "x"},
                {"inputPath", input.string()},
                {"kind", "tpkx"},
                {"outputFormat", "pmtiles"},
                {"outputDir", m_dir.string()},
                {"reproject", false}};
    auto outcome = app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
    ASSERT_TRUE(outcome.ok) << file << ": " << outcome.value.dump();
    EXPECT_EQ(check_progress("x"),
              (std::vector<std::string>{"Reading Esri tile package (.tpkx)", "Packing PMTiles", "Done"}));
    auto ranges = stage_ranges();
    EXPECT_DOUBLE_EQ(ranges["Reading Esri tile package (.tpkx)"].first, 0.0);
    EXPECT_DOUBLE_EQ(ranges["Reading Esri tile package (.tpkx)"].second, 0.7);
    EXPECT_DOUBLE_EQ(ranges["Packing PMTiles"].first, 0.7);
    EXPECT_DOUBLE_EQ(ranges["Packing PMTiles"].second, 1.0);
    fs::remove_all(m_dir / "engine");
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"pkg.tpkx", "pkg.pmtiles"})) << file;

    if (fs::exists(fs::path(QUILLET_PMTILES_JS) / "node_modules" / "pmtiles")) {
      const fs::path dump = m_dir / "dump";
      fs::create_directories(dump);
      auto read = run_tool_once("/usr/bin/node",
                                {fs::path(QUILLET_TEST_DATA).parent_path() / "read_pmtiles.mjs",
                                 (m_dir / "pkg.pmtiles").string(), dump.string()},
                                {{"PMTILES_JS_DIR", QUILLET_PMTILES_JS}});
      ASSERT_TRUE(read) << (read ? "" : read.error());
      std::map<testing::TileKey, std::string> expected;
      for (const auto& [name, data] : testing::read_zip_entries(input)) {
        if (name.starts_with(prefix) && name.ends_with(".bundle")) {
          testing::add_v2_index_tiles(data, name[prefix.size()] - '0', expected);
        }
      }
      size_t found = 0;
      for (const auto& e : fs::directory_iterator(dump)) {
        int64_t z = 0, x = 0, y = 0;
        ASSERT_EQ(std::sscanf(e.path().filename().c_str(), "%ld-%ld-%ld.bin", &z, &x, &y), 3);
        std::string tile = testing::read_file(e.path());
        const testing::TileKey key{z, x, y};
        ASSERT_TRUE(expected.contains(key)) << file << " " << e.path().filename();
        // The PNG tiles stored without the head of their signature get it back; nothing else changes.
        if (tile.size() == expected[key].size() + 4) tile.erase(0, 4);
        EXPECT_EQ(tile, expected[key]) << file << " " << e.path().filename();
        ++found;
      }
      EXPECT_EQ(found, count) << file;
      EXPECT_EQ(expected.size(), count) << file;
    }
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
  write_zip(input, {{"root.json", root_json(lerc)}, {"tile/L00/R0000C0000.bundle", make_v2_bundle({})}});
  auto outcome = convert(input, "tpkx", "pmtiles", false);
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value.get<std::string>().rfind("this .tpkx holds LERC elevation data", 0), 0u)
      << outcome.value.dump();
  for (const auto& e : m_sink.events()) EXPECT_NE(e["stage"], "Packing PMTiles");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"elev.tpkx"}));
}

TEST_F(TpkxTest, cancel_during_the_read_stops_before_the_next_bundle_and_leaves_nothing) {
  using namespace quillet::testing;
  RootJsonOptions options;
  options.lods = web_lods(8, 8);
  std::vector<ZipEntry> entries = {{"root.json", root_json(options)}};
  for (const char* block : {"R0000C0000", "R0000C0080", "R0080C0000", "R0080C0080"}) {
    std::vector<SlotTile> tiles;
    for (uint32_t slot = 0; slot < 64; ++slot) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot))});
    entries.push_back({std::string("tile/L08/") + block + ".bundle", make_v2_bundle(tiles), true});
  }
  const fs::path input = m_dir / "many.tpkx";
  write_zip(input, entries);
  ConvertState state;
  OutputClaims claims;
  CancellingSink sink(state, [](const Json& e) { return e["fraction"].get<double>() > 0; });
  const ConvertRequest req{"c3", input.string(), "tpkx", "pmtiles", m_dir.string(), false};
  auto r = convert_file(Resources{*executable_dir()}, claims, JobContext{req.id, sink, state}, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
  size_t reports = 0;
  for (const auto& e : sink.events) {
    EXPECT_EQ(e["stage"], "Reading Esri tile package (.tpkx)");
    reports += e["fraction"].get<double>() > 0;
  }
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"many.tpkx"}));
}

}  // namespace
}  // namespace quillet
