#include <gtest/gtest.h>

#include <fstream>

#include "convert/planner.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

ConvertRequest request(const std::string& input, const std::string& format, const std::string& kind = "geotiff",
                       const std::string& dir = "/out") {
  return {"job-1-5", input, kind, format, dir, false};
}

TEST(Planner, output_names) {
  struct Case {
    std::string input, format, name;
  };
  const Case cases[] = {
      {"/data/Map.TIFF", "cog", "Map_cog.tiff"},      {"/data/map.tif", "cog", "map_cog.tif"},
      {"/data/map.geotiff", "cog", "map_cog.tif"},    {"/data/noext", "cog", "noext_cog.tif"},
      {"/data/map.tif", "pmtiles", "map.pmtiles"},    {"/data/archive.tar.tif", "pmtiles", "archive.tar.pmtiles"},
      {"/data/map.tif", "PMTiles", "map.PMTiles"},    {"/data/.tpk", "pmtiles", ".tpk.pmtiles"},
      {"/data/bad\xFF.tif", "cog", "output_cog.tif"}, {"/data/..", "pmtiles", "output.pmtiles"},
  };
  for (const auto& c : cases) EXPECT_EQ(output_file_name(request(c.input, c.format)), c.name) << c.input;
}

TEST(Planner, scratch_names_stay_recognisable_per_variant) {
  const auto first = conversion_names(request("/in/map.tif", "pmtiles"), 0);
  EXPECT_EQ(first.output, fs::path("/out/map.pmtiles"));
  EXPECT_EQ(first.scratch_raster, fs::path("/out/map.__tmp.tif"));
  EXPECT_EQ(first.scratch_tiles, fs::path("/out/map.__tmp.mbtiles"));
  const auto second = conversion_names(request("/in/map.tif", "pmtiles"), 2);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(second.scratch_raster, fs::path("/out/map-2.__tmp.tif"));
  EXPECT_EQ(second.scratch_tiles, fs::path("/out/map-2.__tmp.mbtiles"));
}

TEST(Planner, pipeline_table_first_match_wins) {
  struct Case {
    std::string kind, format;
    Pipeline want;
  };
  const Case cases[] = {
      {"geotiff", "cog", Pipeline::kCog},
      {"tpk", "cog", Pipeline::kCog},
      {"mbtiles", "cog", Pipeline::kCog},
      {"tpk", "pmtiles", Pipeline::kTpkToPmtiles},
      {"tpkx", "pmtiles", Pipeline::kTpkxToPmtiles},
      {"mbtiles", "pmtiles", Pipeline::kMbtilesToPmtiles},
      {"geotiff", "pmtiles", Pipeline::kRasterToPmtiles},
      {"cog", "pmtiles", Pipeline::kRasterToPmtiles},
      {"TPK", "pmtiles", Pipeline::kRasterToPmtiles},
      {"weird", "pmtiles", Pipeline::kRasterToPmtiles},
      {"geotiff", "mbtiles", Pipeline::kNone},
      {"geotiff", "COG", Pipeline::kNone},
      {"geotiff", "", Pipeline::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_pipeline(c.kind, c.format), c.want) << c.kind << "/" << c.format;
}

class RecordingSink final : public EventSink {
 public:
  void send(std::string_view, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    events.push_back(payload);
  }
  std::mutex m_mutex;
  std::vector<Json> events;
};

class PlannerRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("quillet-planner-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  Result<ConvertResult> convert(const ConvertRequest& req) {
    return convert_file(m_app, m_claims, JobContext{req.id, m_sink, m_state}, req);
  }

  fs::path m_dir;
  Resources m_app{"/nonexistent-resources"};  // no engine: any tool run fails with "engine not found"
  RecordingSink m_sink;
  ConvertState m_state;
  OutputClaims m_claims;
};

TEST_F(PlannerRunTest, unsupported_pair_runs_nothing_and_keeps_an_existing_output) {
  std::ofstream(m_dir / "map.mbtiles") << "keep me";
  auto r = convert(request((m_dir / "map.tif").string(), "mbtiles", "geotiff", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported conversion: geotiff -> mbtiles");
  EXPECT_TRUE(m_sink.events.empty());
  std::ifstream in(m_dir / "map.mbtiles");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(PlannerRunTest, missing_tool_fails_without_touching_an_existing_output_or_leaving_scratch) {
  std::ofstream(m_dir / "map_cog.tif") << "an older result";
  std::ofstream(m_dir / "map.tif") << "input";
  m_state.mark("job-1-5");  // a cancel left over from an earlier run is cleared first
  for (const char* format : {"cog", "pmtiles"}) {
    auto r = convert(request((m_dir / "map.tif").string(), format, "geotiff", m_dir.string()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("engine not found: /nonexistent-resources/binaries/", 0), 0u) << r.error();
  }
  EXPECT_TRUE(fs::exists(m_dir / "map_cog.tif"));
  EXPECT_FALSE(m_state.is_marked("job-1-5"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m_dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"map.tif", "map_cog.tif"}));
}

TEST_F(PlannerRunTest, output_that_would_be_the_input_is_refused) {
  const auto input = m_dir / "tiles.pmtiles";
  std::ofstream(input) << "precious";
  auto r = convert(request(input.string(), "pmtiles", "mbtiles", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("would replace the input file"), std::string::npos);
  EXPECT_EQ(fs::file_size(input), 8u);
}

TEST_F(PlannerRunTest, scratch_names_that_exist_are_never_used) {
  // A file someone else left with our scratch name is not ours to overwrite or delete.
  std::ofstream(m_dir / "map.__tmp.tif") << "not ours";
  std::ofstream(m_dir / "map.tif") << "input";
  auto r = convert(request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(m_dir / "map.__tmp.tif"));
}

}  // namespace
}  // namespace quillet
