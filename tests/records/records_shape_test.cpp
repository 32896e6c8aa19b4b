// The records that cross between the page and the back end are stated three times: by the JSON
// the back end writes and reads, by the page's TypeScript interfaces and by the key table of
// docs/bridge.md. These tests hold the three to the same keys, and to the same optional ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "convert/engine.hpp"
#include "convert/estimate.hpp"
#include "lib/advanced_options.hpp"
#include "lib/details.hpp"
#include "lib/job_board.hpp"
#include "lib/records.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

const std::filesystem::path kSource = QUILLET_SOURCE_DIR;

// Each key of a record, and whether it may be absent.
using Shape = std::map<std::string, bool>;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// What the back end writes: the keys of a sample with every value given, those missing from a
// sample with none given being the optional ones.
Shape written_shape(const Json& full, const Json& bare) {
  Shape shape;
  for (const auto& [key, value] : full.items()) shape[key] = !bare.contains(key);
  for (const auto& [key, value] : bare.items()) shape.try_emplace(key, false);
  return shape;
}

// The interfaces of TypeScript sources: each `export interface Name [extends Base] { ... }`,
// its members at the outer level (`key: type`, `key?: type`, `readonly key: type`); methods
// (`name(...)`) are no record keys and are left out.
std::map<std::string, Shape> typescript_interfaces(const std::vector<std::filesystem::path>& files) {
  static const std::regex kHead(R"(^export interface (\w+)(?: extends (\w+))? \{\s*$)");
  static const std::regex kMember(R"(^\s*(?:readonly\s+)?(\w+)(\?)?:)");
  std::map<std::string, Shape> found;
  std::map<std::string, std::string> bases;
  for (const auto& file : files) {
    std::istringstream lines(read_text(file));
    std::string line;
    std::string name;
    int depth = 0;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (name.empty()) {
        if (std::regex_match(line, m, kHead)) {
          name = m[1];
          found[name];
          if (m[2].matched) bases[name] = m[2];
          depth = 1;
        }
        continue;
      }
      const auto trimmed = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      const bool comment = trimmed.starts_with("//") || trimmed.starts_with("/*") || trimmed.starts_with("*");
      if (!comment && depth == 1 && std::regex_search(line, m, kMember)) found[name][m[1]] = m[2].matched;
      if (comment) continue;
      for (const char c : line) depth += c == '{' ? 1 : c == '}' ? -1 : 0;
      if (depth <= 0) name.clear();
    }
  }
  for (const auto& [name, base] : bases) {
    for (const auto& [key, optional] : found[base]) found[name].try_emplace(key, optional);
  }
  return found;
}

// The rows of the table under "### Record keys" in docs/bridge.md: `Name` and its keys, each in
// backquotes, a `?` after the ones that may be absent.
std::map<std::string, Shape> documented_records() {
  const std::string text = read_text(kSource / "docs" / "bridge.md");
  const auto start = text.find("### Record keys");
  std::map<std::string, Shape> found;
  if (start == std::string::npos) return found;
  static const std::regex kRow(R"(^\| `(\w+)` \| (.*) \|$)");
  static const std::regex kKey(R"(`(\w+)(\?)?`)");
  std::istringstream lines(text.substr(start));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.starts_with("#")) {
    std::smatch row;
    if (!std::regex_match(line, row, kRow)) continue;
    Shape& shape = found[row[1]];
    const std::string keys = row[2];
    for (std::sregex_iterator it(keys.begin(), keys.end(), kKey), end; it != end; ++it) {
      shape[(*it)[1]] = (*it)[2].matched;
    }
  }
  return found;
}

const std::map<std::string, Shape>& page_types() {
  static const auto types =
      typescript_interfaces({kSource / "ui" / "src" / "types.ts", kSource / "ui" / "src" / "backend" / "api.ts"});
  return types;
}

const std::map<std::string, Shape>& docs() {
  static const auto rows = documented_records();
  return rows;
}

std::string describe(const Shape& shape) {
  std::string text;
  for (const auto& [key, optional] : shape) text += (text.empty() ? "" : ", ") + key + (optional ? "?" : "");
  return "{" + text + "}";
}

// What the App's commands answer, with the engine's tools and a folder to look at.
class AppAnswers : public ::testing::Test {
 protected:
  Json answer(const std::string& command, const Json& args) {
    auto outcome = m_app.dispatcher().call(command, args.dump());
    EXPECT_TRUE(outcome.ok) << command << ": " << outcome.value.dump();
    return outcome.value;
  }

  test::TempDir m_temp{"quillet-records"};
  NullEventSink m_events;
  App m_app{Resources{QUILLET_TEST_RESOURCE_DIR}, m_events};
};

// Samples of each record the back end writes, with every value given and with none, by the
// name the page's interface and the table give it.
std::map<std::string, std::pair<Json, Json>> written_records(const Json& output_status, const Json& folder) {
  std::map<std::string, std::pair<Json, Json>> records;
  records["Validation"] = {to_json(Validation{"ok", "fine"}), to_json(Validation{})};

  InspectResult inspected;
  inspected.kind = "pmtiles";
  inspected.validation = {"ok", ""};
  inspected.native_max_zoom = 9;
  inspected.min_zoom_floor = 2;
  inspected.epsg = 3857;
  inspected.crs_name = "Web Mercator";
  inspected.outputs = {"cog", "pmtiles"};
  inspected.size_bytes = 10;
  inspected.data_raster = true;
  inspected.band_summary = "1-band Int16";
  inspected.crs_source = "a.prj";
  inspected.width = 4;
  inspected.height = 3;
  inspected.compression = "DEFLATE";
  inspected.footprint = {{1, 2}, {3, 2}, {3, 1}, {1, 1}};
  inspected.tile_format = "webp";
  inspected.tile_count = 5;
  records["InspectResult"] = {to_json(inspected), to_json(InspectResult{})};

  records["ConvertResult"] = {to_json(ConvertResult{"/o/a.pmtiles", 9}), to_json(ConvertResult{})};
  records["ProgressEvent"] = {to_json(ProgressEvent{"j", 0.5, "Packing PMTiles", "slow"}), to_json(ProgressEvent{})};

  AdvancedOptions advanced;
  advanced.resampling = "cubic";
  advanced.webp_quality = 80;
  advanced.tile_size = 512;
  advanced.compression = "zstd";
  records["AdvancedChoice"] = {to_json(advanced), to_json(AdvancedOptions{})};

  JobRecord job;
  job.id = "j";
  job.input_path = "/in/a.tif";
  job.kind = "geotiff";
  job.output_format = "pmtiles";
  job.reproject = true;
  job.zoom = {1, 5};
  job.assign_crs = "EPSG:4326";
  job.status = JobStatus::kDone;
  job.fraction = 1;
  job.stage = "Done";
  job.note = "slow";
  job.result = ConvertResult{"/o/a.pmtiles", 9};
  job.error = "failed";
  records["RunJob"] = {to_json(job), to_json(JobRecord{})};

  const StageDetails details{"Reprojecting", "gdalwarp a b", {"line"}, false};
  records["StageDetailEvent"] = {to_json("j", details), to_json("", StageDetails{})};

  OutputEstimate estimate;
  estimate.output_path = "/o/a.pmtiles";
  estimate.bytes = 10;
  estimate.low = 8;
  estimate.high = 12;
  estimate.basis = "sample";
  estimate.scratch_bytes = 4;
  estimate.needed_bytes = 14;
  estimate.free_bytes = 3;
  estimate.no_room = "no room";
  records["OutputEstimate"] = {to_json(estimate, ConvertRequest{}), to_json(OutputEstimate{}, ConvertRequest{})};

  records["OutputStatus"] = {output_status, output_status};
  records["FolderListing"] = {folder, folder};
  return records;
}

TEST_F(AppAnswers, every_record_the_back_end_writes_has_the_keys_the_page_and_the_table_give_it) {
  Json req = {{"id", "j"},
              {"inputPath", (m_temp / "a.tif").string()},
              {"kind", "geotiff"},
              {"outputFormat", "cog"},
              {"outputDir", m_temp.path().string()},
              {"reproject", false}};
  const Json status = answer("check_output", {{"req", req}});
  const Json folder = answer("list_folder", {{"path", m_temp.path().string()}, {"allLevels", false}});
  const auto records = written_records(status, folder);
  ASSERT_FALSE(docs().empty()) << "docs/bridge.md has no \"### Record keys\" table";
  for (const auto& [name, samples] : records) {
    SCOPED_TRACE(name);
    const Shape written = written_shape(samples.first, samples.second);
    ASSERT_TRUE(page_types().contains(name)) << "no interface " << name << " in the page's types";
    ASSERT_TRUE(docs().contains(name)) << "no row for " << name << " in docs/bridge.md";
    EXPECT_EQ(describe(page_types().at(name)), describe(written)) << "the page's interface against the back end";
    EXPECT_EQ(describe(docs().at(name)), describe(written)) << "the table against the back end";
  }
}

// The request is read, not written: a key is the back end's when a value of the wrong type under
// it is refused, and optional when the request goes without it.
TEST(RequestShape, every_key_of_the_request_is_read_by_the_back_end_and_optional_where_the_table_says) {
  const std::map<std::string, Json> valid = {
      {"id", "j"},
      {"inputPath", "/in/a.tif"},
      {"kind", "geotiff"},
      {"outputFormat", "pmtiles"},
      {"outputDir", "/out"},
      {"reproject", false},
      {"zoom", {{"min", 1}, {"max", 5}}},
      {"assignCrs", "EPSG:4326"},
      {"tiles", "terrarium"},
      {"overwrite", true},
      {"advanced", {{"resampling", "bilinear"}}},
  };
  ASSERT_TRUE(page_types().contains("ConvertRequest"));
  ASSERT_TRUE(docs().contains("ConvertRequest"));
  const Shape& page = page_types().at("ConvertRequest");
  const Shape& table = docs().at("ConvertRequest");
  std::set<std::string> keys;
  for (const auto& [key, optional] : page) keys.insert(key);
  for (const auto& [key, optional] : table) keys.insert(key);

  Json full = Json::object();
  for (const auto& key : keys) {
    ASSERT_TRUE(valid.contains(key)) << "this test has no valid value for the request's `" << key << "`";
    full[key] = valid.at(key);
  }
  ASSERT_TRUE(decode_convert_request(full)) << decode_convert_request(full).error();
  Shape read;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Json wrong = full;
    wrong[key] = Json::array({Json::array({1})});
    if (decode_convert_request(wrong)) continue;  // never read: left out of `read`, so the check below fails
    Json without = full;
    without.erase(key);
    read[key] = static_cast<bool>(decode_convert_request(without));
  }
  EXPECT_EQ(describe(table), describe(read)) << "the table against what the back end reads";
  // The page may always send a key the back end can go without, but never leave out one it needs.
  for (const auto& [key, optional] : page) {
    EXPECT_TRUE(read.contains(key)) << "the page sends `" << key << "`, which the back end never reads";
    if (optional && read.contains(key)) {
      EXPECT_TRUE(read.at(key)) << "the page may leave out `" << key << "`";
    }
  }
}

// A preview is made by the engine's tools, of a raster the page inspected first.
TEST_F(AppAnswers, the_preview_the_engine_draws_has_the_keys_the_page_and_the_table_give_it) {
  const auto raster = kSource / "tests" / "data" / "geotiff" / "cog_wgs84_rgb_100px.tif";
  answer("inspect_path", {{"path", raster.string()}});
  const Json preview = answer("preview_image", {{"path", raster.string()}});
  ASSERT_TRUE(preview.is_object());
  ASSERT_TRUE(page_types().contains("PreviewImage"));
  ASSERT_TRUE(docs().contains("PreviewImage"));
  const Shape written = written_shape(preview, preview);
  EXPECT_EQ(describe(page_types().at("PreviewImage")), describe(written));
  EXPECT_EQ(describe(docs().at("PreviewImage")), describe(written));
}

// The readers above must see what they read, or the checks prove nothing.
TEST(ShapeReaders, read_interfaces_with_their_bases_optional_keys_and_no_methods) {
  test::TempDir dir{"quillet-records-reader"};
  const auto file = dir / "t.ts";
  std::ofstream(file) << "export interface Base {\n  id: string;\n}\n"
                         "export interface Thing extends Base {\n"
                         "  /** a comment: not a key */\n  name?: string;\n  readonly size: number;\n"
                         "  nested: { inner: number };\n  list(path: string): Promise<void>;\n}\n"
                         "interface Hidden {\n  no: string;\n}\n";
  const auto found = typescript_interfaces({file});
  ASSERT_TRUE(found.contains("Thing"));
  EXPECT_EQ(describe(found.at("Thing")), "{id, name?, nested, size}");
  EXPECT_FALSE(found.contains("Hidden"));
  EXPECT_EQ(describe(written_shape(Json{{"a", 1}, {"b", 2}}, Json{{"a", 1}})), "{a, b?}");
}

}  // namespace
}  // namespace quillet
