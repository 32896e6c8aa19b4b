#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "convert/engine.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

class CommandsTest : public ::testing::Test {
 protected:
  CallOutcome inspect(const std::string& path) {
    Json args = Json::object();
    args["path"] = path;
    return m_app.dispatcher().call("inspect_path", args.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  test::TempDir m_temp{"quillet-commands"};
  const std::filesystem::path m_dir = m_temp.path();
  NullEventSink m_events;
  App m_app{Resources{"/nonexistent-resources"}, m_events};
};

TEST_F(CommandsTest, registers_exactly_the_commands_a_page_may_call) {
  // Every name on the App's dispatcher is open to the page, so nothing else may be registered.
  EXPECT_EQ(m_app.dispatcher().names(),
            (std::vector<std::string>{"cancel_file", "check_output", "convert_file", "estimate_output", "inspect_path",
                                      "list_folder", "list_jobs", "preview_image", "reveal_path"}));
}

TEST_F(CommandsTest, the_page_may_read_only_files_it_inspected_as_they_were) {
  // An SQLite file's header is what the content check asks of an MBTiles name.
  const std::string sqlite = std::string("SQLite format 3", 16) + std::string(84, 'x');
  const auto tiles = m_dir / "tiles.mbtiles";
  std::ofstream(tiles) << sqlite;
  const auto other = m_dir / "other.mbtiles";
  std::ofstream(other) << sqlite;
  EXPECT_FALSE(m_app.readable_file(tiles));
  ASSERT_TRUE(inspect(tiles.string()).ok);
  const auto seen = m_app.readable_file(tiles);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size, 100U);
  // Another spelling of the same file is the same file; a file beside it is not readable.
  EXPECT_TRUE(m_app.readable_file(m_dir / "." / "tiles.mbtiles"));
  EXPECT_FALSE(m_app.readable_file(other));
  // A file of no kind this program reads stays unreadable, inspected or not.
  const auto notes = m_dir / "notes.txt";
  std::ofstream(notes) << "private";
  ASSERT_TRUE(inspect(notes.string()).ok);
  EXPECT_FALSE(m_app.readable_file(notes));
  // What was recorded stays what the file was then, so the shell can tell it changed.
  std::ofstream(tiles, std::ios::app) << "more";
  EXPECT_EQ(m_app.readable_file(tiles)->size, 100U);
  EXPECT_EQ(file_identity(tiles).size, 104U);
}

TEST_F(CommandsTest, preview_image_refuses_files_the_page_may_not_read) {
  const auto tif = m_dir / "secret.tif";
  std::ofstream(tif) << "not read";
  Json args = Json::object();
  args["path"] = tif.string();
  auto outcome = m_app.dispatcher().call("preview_image", args.dump());
  ASSERT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "“secret.tif” was not written or inspected in this run.");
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
  const char* names[] = {"map.tif.bak", ".tpk", "noext", "x.pmtiles.part", "x.cog", "bad.t\xFF", "dir/", "a.tpk.zip"};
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

TEST_F(CommandsTest, a_pmtiles_name_is_read_as_an_archive_and_a_missing_one_says_so) {
  auto outcome = inspect((m_dir / "x.PMTiles").string());
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.value["kind"], "pmtiles");
  EXPECT_EQ(outcome.value["validation"]["code"], "unsupported");
  // The system's reason follows, in the user's language.
  EXPECT_EQ(outcome.value["validation"]["message"].get<std::string>().rfind(
                "“x.PMTiles” is not a readable PMTiles archive: it cannot be opened (", 0),
            0U);
  EXPECT_TRUE(outcome.value["outputs"].empty());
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

// The page shows the failure text on the card: an empty zoom range reads as the user's choice,
// not as a malformed call of a command they never heard of.
TEST_F(CommandsTest, an_empty_zoom_range_is_refused_in_the_users_words) {
  Json req = {{"id", "z"},
              {"inputPath", (m_dir / "a.tif").string()},
              {"kind", "geotiff"},
              {"outputFormat", "pmtiles"},
              {"outputDir", m_dir.string()},
              {"reproject", false},
              {"zoom", {{"min", 9}, {"max", 3}}}};
  const std::string args = Json{{"req", req}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  for (const char* command : {"convert_file", "check_output"}) {
    auto outcome = m_app.dispatcher().call(command, args);
    EXPECT_FALSE(outcome.ok) << command;
    EXPECT_EQ(outcome.value, Json("the zoom range z9\u20133 is empty: its lowest level is above its highest"))
        << command;
  }
  EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

TEST_F(CommandsTest, pipes_folders_and_devices_are_refused_without_opening_them) {
  // Nothing ever writes to these pipes: opening one to read would wait forever.
  std::vector<std::filesystem::path> inputs;
  inputs.push_back(m_dir / "folder.tif");
  std::filesystem::create_directory(inputs.back());
#ifdef _WIN32
  // Windows keeps pipes out of folders; its devices have reserved names.
  inputs.emplace_back("NUL");
#else
  for (const char* name : {"pipe.tif", "pipe.tpk", "pipe.tpkx", "pipe.mbtiles"}) {
    inputs.push_back(m_dir / name);
    ASSERT_EQ(::mkfifo(inputs.back().c_str(), 0600), 0);
  }
  inputs.push_back("/dev/zero");
  std::filesystem::create_symlink("/dev/zero", m_dir / "zero.tpk");
  inputs.push_back(m_dir / "zero.tpk");
#endif
  for (const auto& input : inputs) {
    const std::string expected = "\u201c" + input.filename().string() +
                                 "\u201d is not a regular file (a folder, pipe or device); choose the map file itself.";
    if (input != "/dev/zero" && input != "NUL") {  // no extension: inspection never opens them
      const CallOutcome inspected = inspect(input.string());
      EXPECT_FALSE(inspected.ok) << input;
      EXPECT_EQ(inspected.value, expected) << input;
    }
    Json req = {{"id", "p"},
                {"inputPath", input.string()},
                {"kind", "tpk"},
                {"outputFormat", "pmtiles"},
                {"outputDir", m_dir.string()},
                {"reproject", false}};
    const CallOutcome converted = m_app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
    EXPECT_FALSE(converted.ok) << input;
    EXPECT_EQ(converted.value, expected) << input;
  }
}

// What a run that reached the stand-in packer answers. Windows cannot start a script as a
// program: there the failed start is the sign, as nothing else in the chain is started.
#ifdef _WIN32
constexpr const char* kPackerReached = "failed to start ";
#else
constexpr const char* kPackerReached = "packer ran";
#endif

// A conversion whose body waits at its start until released: the window in which the old code
// lost a cancel (the worker cleared the mark after the cancel had set it).
class HeldConversionTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // A packer that always fails: reaching it means the job was not cancelled.
    std::filesystem::create_directories(m_dir / "resources/binaries");
    const auto packer = m_dir / "resources/binaries" / executable_name("pmtiles", kHostPlatform);
    std::ofstream(packer) << "#!/bin/sh\necho 'packer ran' >&2\nexit 3\n";
    std::filesystem::permissions(packer, std::filesystem::perms::owner_all);
    // Databases by their first bytes, as inputs are checked before any tool runs.
    std::ofstream(m_dir / "tiles.mbtiles") << std::string("SQLite format 3\0", 16);
    std::ofstream(m_dir / "other.mbtiles") << std::string("SQLite format 3\0", 16);
    m_held = std::make_unique<App>(Resources{m_dir / "resources"}, m_held_events);
    m_held->set_before_convert([this](const std::string&) {
      std::unique_lock lock(m_mutex);
      ++m_waiting;
      m_changed.notify_all();
      m_changed.wait(lock, [this] { return m_released; });
    });
  }
  void TearDown() override {
    release();
    m_held.reset();
    CommandsTest::TearDown();
  }

  std::string convert_args(const std::string& id, const std::string& input) {
    Json req = {{"id", id},
                {"inputPath", (m_dir / input).string()},
                {"kind", "mbtiles"},
                {"outputFormat", "pmtiles"},
                {"outputDir", m_dir.string()},
                {"reproject", false}};
    return Json{{"req", req}}.dump();
  }
  std::future<CallOutcome> start_convert(const std::string& id, const std::string& input = "tiles.mbtiles") {
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    m_held->dispatcher().dispatch("convert_file", convert_args(id, input),
                                  [promise](CallOutcome o) { promise->set_value(std::move(o)); });
    return future;
  }
  void wait_until_held(int n) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_waiting >= n; });
  }
  void release() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }
  CallOutcome cancel(const std::string& id) {
    return m_held->dispatcher().call("cancel_file", Json{{"id", id}}.dump());
  }

  NullEventSink m_held_events;
  std::unique_ptr<App> m_held;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_waiting = 0;
  bool m_released = false;
};

TEST_F(HeldConversionTest, a_cancel_sent_after_the_request_always_cancels) {
  auto converted = start_convert("j1");
  // Sent before the worker has done anything: the order of the calls decides, not the threads.
  ASSERT_TRUE(cancel("j1").ok);
  release();
  const CallOutcome outcome = converted.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "cancelled");
  EXPECT_FALSE(m_held->state().cancel_requested("j1"));
}

TEST_F(HeldConversionTest, a_cancel_sent_before_the_request_never_cancels_it) {
  ASSERT_TRUE(cancel("j1").ok);
  auto converted = start_convert("j1");
  wait_until_held(1);
  release();
  const CallOutcome outcome = converted.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.value.get<std::string>().find(kPackerReached), std::string::npos) << outcome.value;
}

TEST_F(HeldConversionTest, the_same_id_twice_at_once_is_refused_in_words) {
  auto first = start_convert("j1");
  wait_until_held(1);
  const CallOutcome second = start_convert("j1").get();
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value,
            "A conversion with the id \u201cj1\u201d is already running; wait for it to end or cancel it first.");
  // Another id runs alongside, and the first run ends as it would have without the second.
  auto other = start_convert("j2", "other.mbtiles");
  wait_until_held(2);
  release();
  EXPECT_NE(first.get().value.get<std::string>().find(kPackerReached), std::string::npos);
  EXPECT_NE(other.get().value.get<std::string>().find(kPackerReached), std::string::npos);
  // Once the first has answered, the id is free again.
  EXPECT_NE(start_convert("j1").get().value.get<std::string>().find(kPackerReached), std::string::npos);
}

#ifndef _WIN32
// The stand-in tool is a shell script watched by its process id; the runner tests cover the
// Windows job object that ends a tool and its children.

// A gdalinfo that never answers (a raster on a dead network share, a reader stuck on a hostile
// file): a cancel, Ctrl-C or closing the window must end it instead of waiting on it.
class HangingToolTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    const auto bin = m_dir / "resources/binaries/gdal/Library/bin";
    std::filesystem::create_directories(bin);
    std::ofstream(bin / "gdalinfo") << "#!/bin/sh\necho $$ > '" << m_pidfile.string() << "'\nexec sleep 60\n";
    std::filesystem::permissions(bin / "gdalinfo", std::filesystem::perms::owner_all);
    std::ofstream(m_dir / "map.tif") << std::string("II*\0", 4);
    std::filesystem::create_directories(m_dir / "out");
    m_hanging = std::make_unique<App>(Resources{m_dir / "resources"}, m_hanging_events);
  }
  void TearDown() override {
    m_hanging.reset();
    CommandsTest::TearDown();
  }

  std::future<CallOutcome> start(const std::string& command, const Json& args) {
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    m_hanging->dispatcher().dispatch(command, args.dump(),
                                     [promise](CallOutcome o) { promise->set_value(std::move(o)); });
    return future;
  }

  // The stand-in's process id once it runs; 0 when it has not started within the limit.
  pid_t wait_for_tool() {
    for (int i = 0; i < 2000; ++i) {
      pid_t pid = 0;
      std::ifstream(m_pidfile) >> pid;
      if (pid > 0) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  static bool ended(pid_t pid) { return ::kill(pid, 0) != 0; }

  const std::filesystem::path m_pidfile = m_dir / "gdalinfo.pid";
  NullEventSink m_hanging_events;
  std::unique_ptr<App> m_hanging;
};

TEST_F(HangingToolTest, stopping_ends_a_hanging_inspection_and_its_tool) {
  // How each front end stops: the CLI's Ctrl-C cancels all, closing the window shuts down.
  const std::vector<std::pair<const char*, std::function<void(App&)>>> stops = {
      {"cancel_all", [](App& app) { app.cancel_all(); }},
      {"shutdown", [](App& app) { app.shutdown(); }},
  };
  for (const auto& [name, stop] : stops) {
    SCOPED_TRACE(name);
    std::filesystem::remove(m_pidfile);
    auto inspected = start("inspect_path", Json{{"path", (m_dir / "map.tif").string()}});
    const pid_t tool = wait_for_tool();
    ASSERT_GT(tool, 0) << "the stand-in gdalinfo never started";
    auto stopped = std::async(std::launch::async, [&, stop = stop] { stop(*m_hanging); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "stopping waited on the tool";
    ASSERT_EQ(inspected.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const CallOutcome outcome = inspected.get();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.value, "cancelled");
    EXPECT_TRUE(ended(tool)) << "the stand-in gdalinfo still runs";
    if (std::string(name) == "cancel_all") {
      // The cancel belonged to that inspection alone: the next one runs its tool again.
      std::filesystem::remove(m_pidfile);
      auto again = start("inspect_path", Json{{"path", (m_dir / "map.tif").string()}});
      ASSERT_GT(wait_for_tool(), 0) << "a later inspection was refused";
      m_hanging->cancel_all();
      EXPECT_EQ(again.get().value, "cancelled");
    } else {
      EXPECT_EQ(start("inspect_path", Json{{"path", (m_dir / "map.tif").string()}}).get().value, "cancelled")
          << "a closed application still inspects";
    }
  }
}

TEST_F(HangingToolTest, a_cancel_ends_a_conversion_waiting_on_a_report_and_leaves_nothing) {
  Json req = {{"id", "c1"},
              {"inputPath", (m_dir / "map.tif").string()},
              {"kind", "geotiff"},
              {"outputFormat", "cog"},
              {"outputDir", (m_dir / "out").string()},
              {"reproject", false}};
  auto converted = start("convert_file", Json{{"req", req}});
  const pid_t tool = wait_for_tool();
  ASSERT_GT(tool, 0) << "the conversion never asked for a report";
  ASSERT_TRUE(m_hanging->dispatcher().call("cancel_file", Json{{"id", "c1"}}.dump()).ok);
  ASSERT_EQ(converted.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the cancel was not heard";
  const CallOutcome outcome = converted.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.value, "cancelled");
  EXPECT_TRUE(ended(tool));
  EXPECT_TRUE(std::filesystem::is_empty(m_dir / "out")) << "the cancelled run left files behind";
}

#endif

}  // namespace
}  // namespace quillet
