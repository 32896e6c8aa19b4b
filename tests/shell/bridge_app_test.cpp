// The App's own commands behind the page bridge: the arguments each declares as paths are the
// ones the bridge turns back into bytes.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/commands.hpp"
#include "shell/bridge.hpp"
#include "shell/uri.hpp"
#include "support/temp_dir.hpp"

namespace quillet::shell {
namespace {

namespace fs = std::filesystem;

// Keeps posted work in a queue until the test calls `run_posted`, and ignores delays, scripts and
// dialogs, which these tests do not look at.
class QueueHost final : public PageHost {
 public:
  void post(std::function<void()> work, std::chrono::milliseconds) override {
    std::lock_guard lock(m_lock);
    m_posted.push_back(std::move(work));
  }
  void evaluate_script(const std::string&) override {}
  void open_dialog(const DialogOptions&, std::function<void(std::optional<std::vector<std::string>>)>) override {}
  void run_posted() {
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(m_lock);
      // The queue is emptied by a swap under the lock and run outside it. Work that posts again
      // would otherwise block on a mutex its own thread holds.
      work.swap(m_posted);
    }
    for (auto& w : work) w();
  }

 private:
  std::mutex m_lock;
  std::deque<std::function<void()>> m_posted;
};

TEST(BridgeApp, every_command_declares_the_paths_it_takes) {
  NullEventSink events;
  App app(Resources{"/nonexistent-resources"}, events);
  // Every command the App registers is listed: a new one must say which of its arguments are paths.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"cancel_file", {}},
      {"check_output", {"/req/inputPath", "/req/outputDir"}},
      {"convert_file", {"/req/inputPath", "/req/outputDir"}},
      {"estimate_output", {"/req/inputPath", "/req/outputDir"}},
      {"inspect_path", {"/path"}},
      {"list_folder", {"/path"}},
      {"list_jobs", {}},
      {"preview_image", {"/path"}},
      {"reveal_path", {"/path"}},
  };
  // The loop finds registered commands that the table lacks. The size check after it covers the
  // other direction, an entry left behind for a command that is no longer registered.
  for (const auto& name : app.dispatcher().names()) {
    const auto it = expected.find(name);
    ASSERT_NE(it, expected.end()) << "the command " << name << " is not classified here";
    EXPECT_EQ(app.dispatcher().path_arguments(name), it->second) << name;
  }
  EXPECT_EQ(app.dispatcher().names().size(), expected.size());
}

#ifndef _WIN32
// The byte 0xE9 alone is not valid UTF-8, so this file name cannot travel as plain JSON text. The
// test is left out on Windows, where native paths are wide strings.
TEST(BridgeApp, check_output_sees_a_file_whose_name_is_not_text) {
  test::TempDir dir("quillet-bridge-app");
  const std::string input = (dir.path() / "caf\xE9.mbtiles").native();
  // The temporary streams close at the end of their statements, so both files are on disk before
  // the command looks for them.
  std::ofstream(input) << "x";
  std::ofstream(dir.path() / "caf\xE9.pmtiles") << "an earlier output";
  NullEventSink events;
  App app(Resources{"/nonexistent-resources"}, events);
  QueueHost host;
  Bridge bridge(host, "app://localhost", "tok");
  bridge.set_dispatcher(&app.dispatcher());
  // The page holds both paths as it was given them.
  const Json req = {{"id", "j"},
                    {"inputPath", path_for_page(input)},
                    {"kind", "mbtiles"},
                    {"outputFormat", "pmtiles"},
                    {"outputDir", path_for_page(dir.path().native())},
                    {"reproject", false}};
  // Makes sure the page really holds the URI form; with a plain path the test would not exercise
  // the way back to bytes.
  ASSERT_TRUE(req["inputPath"].get<std::string>().starts_with("file://"));
  std::vector<Json> replies;
  bridge.handle_message("app://localhost/index.html",
                        Json{{"token", "tok"}, {"cmd", "check_output"}, {"args", {{"req", req}}}}.dump(),
                        [&replies](std::string envelope) { replies.push_back(Json::parse(envelope)); });
  // The order matters: the worker must have posted its reply before the queue is run, or
  // `run_posted` could find it empty.
  app.dispatcher().wait_idle();
  host.run_posted();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0]["ok"].get<bool>()) << replies[0];
  // The earlier output shares the input's stem, so it is found when the 0xE9 byte has come back
  // intact from `%E9`.
  EXPECT_TRUE(replies[0]["value"]["exists"].get<bool>()) << replies[0];
}
#endif

}  // namespace
}  // namespace quillet::shell
