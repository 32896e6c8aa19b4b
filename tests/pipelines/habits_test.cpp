// End to end with the real tools: COGs recognised by their structure however they were
// written, a COG kept byte for byte, and each conversion knob found again in the output.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "app/commands.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kValidator =
    "/usr/lib/python3/dist-packages/osgeo_utils/samples/validate_cloud_optimized_geotiff.py";

std::string system_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto r = run_tool_once(fs::path("/usr/bin") / tool, args, {});
  EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

std::vector<uint8_t> bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

Json info_of(const fs::path& p, bool checksum = false) {
  std::vector<std::string> args = {"-json"};
  if (checksum) args.push_back("-checksum");
  args.push_back(p.string());
  return Json::parse(system_tool("gdalinfo", args));
}

std::string compression_of(const fs::path& p) {
  return info_of(p)["metadata"]["IMAGE_STRUCTURE"].value("COMPRESSION", "");
}

// The width of a WebP image from its first chunk (lossy, lossless or extended).
uint32_t webp_width(const std::vector<uint8_t>& b) {
  if (b.size() < 30) return 0;
  const std::string chunk(b.begin() + 12, b.begin() + 16);
  if (chunk == "VP8 ") return (b[26] | (b[27] << 8)) & 0x3fff;
  if (chunk == "VP8L") return 1 + (b[21] | ((b[22] & 0x3f) << 8));
  if (chunk == "VP8X") return 1 + (b[24] | (b[25] << 8) | (b[26] << 16));
  return 0;
}

class HabitsTest : public ::testing::Test {
 protected:
  fs::path copy_in(const fs::path& source, const std::string& name) {
    const fs::path target = m_dir / name;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
  }

  static fs::path geotiff(const std::string& name) { return fs::path(QUILLET_GEOTIFF_DATA) / name; }

  Json inspect(const fs::path& input) {
    auto outcome = m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}}.dump());
    EXPECT_TRUE(outcome.ok) << outcome.value.dump();
    return outcome.value;
  }

  CallOutcome convert(const fs::path& input, const std::string& format, const Json& advanced, const fs::path& dir = {},
                      const Json& zoom = nullptr) {
    const Json r = inspect(input);
    Json req = {{"id", "job-1"},
                {"inputPath", input.string()},
                {"kind", r["kind"]},
                {"outputFormat", format},
                {"outputDir", (dir.empty() ? m_dir : dir).string()},
                {"reproject", false},
                // The cases convert one input again and again into the same folder.
                {"overwrite", true}};
    if (!advanced.is_null()) req["advanced"] = advanced;
    if (!zoom.is_null()) req["zoom"] = zoom;
    return m_app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  }

  // Tile bytes of an archive by "z-x-y", through the npm reader; empty when it is not installed.
  std::map<std::string, std::vector<uint8_t>> tiles_of(const fs::path& archive, const std::string& name) {
    std::map<std::string, std::vector<uint8_t>> tiles;
    if (!fs::exists(fs::path(QUILLET_PMTILES_JS) / "node_modules" / "pmtiles")) return tiles;
    const fs::path dump = m_dir / name;
    fs::create_directories(dump);
    auto read = run_tool_once(
        "/usr/bin/node",
        {(fs::path(QUILLET_TEST_DATA).parent_path() / "read_pmtiles.mjs").string(), archive.string(), dump.string()},
        {{"PMTILES_JS_DIR", QUILLET_PMTILES_JS}});
    EXPECT_TRUE(read) << (read ? "" : read.error());
    for (const auto& e : fs::directory_iterator(dump)) tiles[e.path().stem().string()] = bytes_of(e.path());
    return tiles;
  }

  test::TempDir m_temp{"quillet-habits"};
  const fs::path m_dir = m_temp.path();
  test::RecordingSink m_sink;
  App m_app{Resources{*executable_dir()}, m_sink};
};

TEST_F(HabitsTest, a_cog_is_known_by_its_structure_however_it_was_written) {
  const fs::path rgb = geotiff("cog_3857_rgb_jpeg.tif");  // 1024 × 1024 RGB
  const fs::path plain = m_dir / "plain.tif";
  system_tool("gdal_translate", {"-q", "-co", "TILED=YES", rgb.string(), plain.string()});
  struct Case {
    const char* name;
    std::vector<std::string> translate;  // gdal_translate options from the RGB picture
    bool add_overviews_after;            // gdaladdo on the written file
    const char* kind;
    bool validator_valid;
  };
  const std::vector<Case> cases = {
      {"COG driver, DEFLATE", {"-of", "COG", "-co", "COMPRESS=DEFLATE"}, false, "cog", true},
      {"COG driver, JPEG", {"-of", "COG", "-co", "COMPRESS=JPEG"}, false, "cog", true},
      {"COG driver, WebP", {"-of", "COG", "-co", "COMPRESS=WEBP"}, false, "cog", true},
      // Its tile arrays reach past the first part read: the check reads on.
      {"COG driver, IFDs past the first 64 KiB",
       {"-of", "COG", "-co", "COMPRESS=JPEG", "-co", "BLOCKSIZE=64", "-outsize", "4096", "4096"},
       false,
       "cog",
       true},
      // The GeoTIFF writer copying the overviews first lays the file out as a COG without saying so.
      {"tiled GeoTIFF with overviews in COG order",
       {"-co", "TILED=YES", "-co", "COPY_SRC_OVERVIEWS=YES", "-co", "COMPRESS=LZW"},
       false,
       "cog",
       true},
      // The validator only warns about a large image without overviews; no map reader wants it.
      {"tiled without overviews", {"-co", "TILED=YES"}, false, "geotiff", true},
      {"overviews added after the data", {"-co", "TILED=YES"}, true, "geotiff", false},
      {"stripped", {}, false, "geotiff", true},
  };
  // The source of COPY_SRC_OVERVIEWS needs overviews of its own.
  system_tool("gdaladdo", {"-q", plain.string(), "2", "4", "8"});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = m_dir / ("case" + std::to_string(++n) + ".tif");
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.translate.begin(), c.translate.end());
    const bool from_plain = std::string(c.name).find("COG order") != std::string::npos;
    args.insert(args.end(), {from_plain ? plain.string() : rgb.string(), out.string()});
    system_tool("gdal_translate", args);
    if (c.add_overviews_after) system_tool("gdaladdo", {"-q", out.string(), "2", "4"});
    const Json r = inspect(out);
    EXPECT_EQ(r["kind"], c.kind);
    auto valid = run_tool_once("/usr/bin/python3", {kValidator, "-q", out.string()}, {});
    EXPECT_EQ(valid.has_value(), c.validator_valid);
  }
}

TEST_F(HabitsTest, a_cog_converted_to_cog_keeps_its_bytes_unless_another_compression_is_chosen) {
  const fs::path input = copy_in(geotiff("cog_3857_rgb_jpeg.tif"), "photo.tif");
  const fs::path out = m_dir / "out";
  fs::create_directories(out);
  auto kept = convert(input, "cog", nullptr, out);
  ASSERT_TRUE(kept.ok) << kept.value.dump();
  EXPECT_EQ(bytes_of(out / "photo_cog.tif"), bytes_of(input));
  bool said = false;
  for (const auto& e : m_sink.payloads()) said = said || e["stage"] == "Already a COG: keeping it as it is";
  EXPECT_TRUE(said);

  // A copy runs no tool: nothing to show as having run.
  EXPECT_TRUE(m_sink.details().empty());

  auto deflated = convert(input, "cog", {{"compression", "deflate"}}, out);
  ASSERT_TRUE(deflated.ok) << deflated.value.dump();
  EXPECT_EQ(compression_of(out / "photo_cog.tif"), "DEFLATE");
  // What ran is told: the tool's command line with the choice in it.
  const auto ran = m_sink.details();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0]["stage"], "Writing Cloud-Optimized GeoTIFF");
  EXPECT_NE(ran[0]["command"].get<std::string>().find("gdal_translate -if GTiff -of COG -co COMPRESS=DEFLATE"),
            std::string::npos)
      << ran[0].dump();
  EXPECT_EQ(ran[0]["ok"], true);
  EXPECT_GT(fs::file_size(out / "photo_cog.tif"), fs::file_size(input));
}

TEST_F(HabitsTest, the_cog_compression_and_tile_size_chosen_are_in_the_output) {
  const fs::path picture = copy_in(geotiff("cog_3857_rgb_jpeg.tif"), "picture.tif");
  const fs::path data = copy_in(fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif", "elev.tif");
  struct Case {
    fs::path input;
    Json advanced;
    const char* compression;
    int block;
  };
  const std::vector<Case> cases = {
      {data, {{"compression", "zstd"}}, "ZSTD", 512},
      {data, {{"compression", "deflate"}, {"tileSize", 256}}, "DEFLATE", 256},
      {picture, {{"compression", "jpeg"}}, "JPEG", 512},
      {picture, {{"compression", "webp"}, {"tileSize", 256}}, "WEBP", 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advanced.dump());
    auto outcome = convert(c.input, "cog", c.advanced);
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    const fs::path out = outcome.value["outputPath"].get<std::string>();
    const Json info = info_of(out);
    EXPECT_NE(info["metadata"]["IMAGE_STRUCTURE"].value("COMPRESSION", "").find(c.compression), std::string::npos)
        << info["metadata"].dump();
    EXPECT_EQ(info["bands"][0]["block"], Json::array({c.block, c.block}));
    EXPECT_TRUE(run_tool_once("/usr/bin/python3", {kValidator, "-q", out.string()}, {}).has_value());
  }
  // A lossy codec for measured values is refused in a sentence, and leaves nothing behind.
  auto refused = convert(data, "cog", {{"compression", "jpeg"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value,
            "\u201Celev.tif\u201D is not an 8-bit picture, and JPEG would change its values; choose "
            "DEFLATE or ZSTD for it.");
  EXPECT_FALSE(fs::exists(m_dir / "elev_cog.tif") && compression_of(m_dir / "elev_cog.tif") == "JPEG");
}

TEST_F(HabitsTest, the_resampling_chosen_makes_the_cog_overviews) {
  const fs::path data = copy_in(geotiff("elev_int16_utm10n_mt_hood.tif"), "hood.tif");
  // The same overviews as the COG writer makes when told directly.
  const auto overview_sums = [&](const fs::path& p) {
    std::vector<int> sums;
    for (const auto& o : info_of(p, true)["bands"][0].value("overviews", Json::array())) sums.push_back(o["checksum"]);
    return sums;
  };
  for (const char* r : {"nearest", "cubic"}) {
    SCOPED_TRACE(r);
    auto outcome = convert(data, "cog", {{"resampling", r}, {"tileSize", 256}});
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    const fs::path direct = m_dir / "direct.tif";
    system_tool("gdal_translate", {"-q", "-of", "COG", "-co", "BLOCKSIZE=256", "-co",
                                   std::string("OVERVIEW_RESAMPLING=") + (r[0] == 'n' ? "NEAREST" : "CUBIC"),
                                   data.string(), direct.string()});
    const auto sums = overview_sums(outcome.value["outputPath"].get<std::string>());
    ASSERT_FALSE(sums.empty());
    EXPECT_EQ(sums, overview_sums(direct));
    fs::remove(direct);
  }
}

TEST_F(HabitsTest, webp_quality_resampling_and_tile_size_reach_every_pmtiles_level) {
  const fs::path data = copy_in(geotiff("elev_int16_utm10n_mt_hood.tif"), "hood.tif");
  std::map<std::string, std::map<std::string, std::vector<uint8_t>>> runs;
  for (const auto& [name, advanced] :
       std::vector<std::pair<std::string, Json>>{{"low", {{"webpQuality", 10}}}, {"high", {{"webpQuality", 95}}}}) {
    auto outcome = convert(data, "pmtiles", advanced);
    ASSERT_TRUE(outcome.ok) << name << ": " << outcome.value.dump();
    runs[name] = tiles_of(outcome.value["outputPath"].get<std::string>(), name);
    if (runs[name].empty()) GTEST_SKIP() << "the npm reader is not installed";
  }
  // The same tiles, each smaller at the low quality: the top zoom's and the levels built here.
  ASSERT_EQ(runs["low"].size(), runs["high"].size());
  std::set<std::string> zooms;
  for (const auto& [key, bytes] : runs["low"]) {
    ASSERT_TRUE(runs["high"].contains(key)) << key;
    EXPECT_LT(bytes.size(), runs["high"][key].size()) << key;
    EXPECT_EQ(webp_width(bytes), 256u) << key;
    zooms.insert(key.substr(0, key.find('-')));
  }
  EXPECT_GT(zooms.size(), 2u);
  // Nearest resampling reaches the warp, the tiler and the levels built here: every level's
  // tiles differ from the default's.
  auto nearest = convert(data, "pmtiles", {{"resampling", "nearest"}, {"webpQuality", 95}});
  ASSERT_TRUE(nearest.ok) << nearest.value.dump();
  const auto near_tiles = tiles_of(nearest.value["outputPath"].get<std::string>(), "nearest");
  ASSERT_EQ(near_tiles.size(), runs["high"].size());
  std::set<std::string> differing;
  for (const auto& [key, bytes] : near_tiles) {
    if (bytes != runs["high"][key]) differing.insert(key.substr(0, key.find('-')));
  }
  EXPECT_EQ(differing, zooms);

  // 512-pixel tiles: each shows what four 256-pixel tiles a level deeper do, so the archive holds
  // one level fewer at the top, every tile 512 pixels wide.
  auto large = convert(data, "pmtiles", {{"tileSize", 512}, {"webpQuality", 95}});
  ASSERT_TRUE(large.ok) << large.value.dump();
  const auto large_tiles = tiles_of(large.value["outputPath"].get<std::string>(), "large");
  ASSERT_FALSE(large_tiles.empty());
  std::set<int> large_zooms;
  std::set<int> small_zooms;
  for (const auto& [key, bytes] : large_tiles) {
    EXPECT_EQ(webp_width(bytes), 512u) << key;
    large_zooms.insert(std::stoi(key.substr(0, key.find('-'))));
  }
  for (const auto& z : zooms) small_zooms.insert(std::stoi(z));
  EXPECT_EQ(*large_zooms.rbegin(), *small_zooms.rbegin() - 1);
  EXPECT_LT(large_tiles.size(), runs["high"].size());
  bool stitched = false;
  for (const auto& e : m_sink.payloads()) stitched = stitched || e["stage"] == "Building 512-pixel tiles";
  EXPECT_TRUE(stitched);

  // A chosen range counts in 512-pixel tiles.
  auto ranged = convert(data, "pmtiles", {{"tileSize", 512}}, {}, {{"min", 8}, {"max", 10}});
  ASSERT_TRUE(ranged.ok) << ranged.value.dump();
  std::set<int> ranged_zooms;
  for (const auto& [key, bytes] : tiles_of(ranged.value["outputPath"].get<std::string>(), "ranged")) {
    EXPECT_EQ(webp_width(bytes), 512u) << key;
    ranged_zooms.insert(std::stoi(key.substr(0, key.find('-'))));
  }
  EXPECT_EQ(ranged_zooms, (std::set<int>{8, 9, 10}));
}

}  // namespace
}  // namespace quillet
