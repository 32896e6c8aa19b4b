#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "app/commands.hpp"

namespace quillet {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("quillet-commands-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  CallOutcome inspect(const std::string& path) {
    Json args = Json::object();
    args["path"] = path;
    return m_app.dispatcher().call("inspect_path", args.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  std::filesystem::path m_dir;
  NullEventSink m_events;
  App m_app{Resources{"/nonexistent-resources"}, m_events};
};

TEST_F(CommandsTest, registers_exactly_the_commands_a_page_may_call) {
  // Every name on the App's dispatcher is open to the page, so nothing else may be registered.
  EXPECT_EQ(m_app.dispatcher().names(),
            (std::vector<std::string>{"cancel_file", "check_output", "convert_file", "inspect_path", "reveal_path"}));
}

TEST_F(CommandsTest, mbtiles_answer_needs_no_file) {
  auto outcome = inspect((m_dir / "missing.MBTiles").string());
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(
      outcome.value.dump(),
      R"({"kind":"mbtiles","validation":{"code":"ok","message":""},"nativeMaxZoom":null,"minZoomFloor":0,)"
      R"("epsg":3857,"crsName":"Web Mercator","outputs":["pmtiles"],"sizeBytes":0,"dataRaster":false,"bandSummary":"",)"
      R"("crsSource":null,"width":0,"height":0,"compression":""})");
}

TEST_F(CommandsTest, size_is_measured_for_every_kind) {
  const auto file = m_dir / "tiles.mbtiles";
  std::ofstream(file) << std::string(1234, 'x');
  auto outcome = inspect(file.string());
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value["sizeBytes"], 1234);
  const auto other = m_dir / "notes.txt";
  std::ofstream(other) << "hello";
  EXPECT_EQ(inspect(other.string()).value["sizeBytes"], 5);
}

TEST_F(CommandsTest, unsupported_names_are_a_verdict_not_a_failure) {
  const char* names[] = {"map.tif.bak", ".tpk", "noext", "x.pmtiles", "x.cog", "bad.t\xFF", "dir/", "a.tpk.zip"};
  for (const char* name : names) {
    auto outcome = inspect((m_dir / name).string());
    ASSERT_TRUE(outcome.ok) << name;
    EXPECT_EQ(outcome.value["kind"], "unknown") << name;
    EXPECT_EQ(outcome.value["validation"]["code"], "unsupported") << name;
    EXPECT_EQ(outcome.value["validation"]["message"],
              "Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, or an Esri .tpk/.tpkx tile package.");
    EXPECT_TRUE(outcome.value["outputs"].empty());
    EXPECT_TRUE(outcome.value["epsg"].is_null());
  }
}

TEST_F(CommandsTest, cancel_file_answers_null_for_any_id) {
  auto outcome = m_app.dispatcher().call("cancel_file", R"({"id":"never-used"})");
  ASSERT_TRUE(outcome.ok);
  EXPECT_TRUE(outcome.value.is_null());
  EXPECT_TRUE(m_app.state().cancel_requested("never-used"));
}

TEST_F(CommandsTest, malformed_calls_are_refused_before_the_body) {
  struct Case {
    const char* command;
    const char* args;
    const char* has;
  };
  const Case cases[] = {
      {"inspect_path", "{}", "invalid args `path` for command `inspect_path`"},
      {"cancel_file", R"({"id":3})", "invalid args `id` for command `cancel_file`"},
      {"convert_file", "{}", "invalid args `req` for command `convert_file`"},
      {"convert_file", R"({"req":["a","b","c","d","e"]})", "invalid length 5"},
      {"convert_file", R"({"req":{"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e"}})",
       "missing field `reproject`"},
      {"convert_file",
       R"({"req":{"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":1}})",
       "expected a boolean"},
      {"convert_file",
       R"({"req":{"id":"a","id":"z","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":true}})",
       "duplicate field `id`"},
      {"open_shell", "{}", "unknown command `open_shell`"},
  };
  for (const auto& c : cases) {
    auto outcome = m_app.dispatcher().call(c.command, c.args);
    EXPECT_FALSE(outcome.ok) << c.args;
    ASSERT_TRUE(outcome.value.is_string());
    EXPECT_NE(outcome.value.get<std::string>().find(c.has), std::string::npos)
        << c.args << " -> " << outcome.value.get<std::string>();
  }
  // A refused convert_file never reached the body, so it left no cancel request cleared or set.
  EXPECT_FALSE(m_app.state().cancel_requested("a"));
}

}  // namespace
}  // namespace quillet
