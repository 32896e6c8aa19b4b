/*
 * Drives the bridge between page and commands with a fake host in place of the window. A message
 * goes in through `handle_message`; a dispatcher command runs on a worker and its reply waits in
 * the host's queue until `run_posted`, while refusals and listener calls are answered at once.
 * Events take the other way: `send` gathers them, one posted flush turns them into a script, and
 * the host records that script. Tests therefore wait for posted work before they look at command
 * replies or scripts.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

namespace quillet::shell {
namespace {

// Stands in for the UI loop: posted work waits until the test runs it.
class FakeHost final : public PageHost {
 public:
  // Records the delay without honouring it, so a test can check the requested interval and still
  // run the work at once. `run_posted` does not clear the delays, so index 0 stays the first post
  // of the test.
  void post(std::function<void()> work, std::chrono::milliseconds delay) override {
    std::lock_guard lock(m_lock);
    m_posted.push_back(std::move(work));
    m_delays.push_back(delay);
  }
  void evaluate_script(const std::string& script) override { scripts.push_back(script); }
  void open_dialog(const DialogOptions& options,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // The dialog does not finish by itself: the test plays the user by calling `dialog_done`. A
    // later dialog overwrites the callback, so it has to be answered before the next one opens.
    dialogs.push_back(options);
    dialog_done = std::move(done);
  }

  size_t posted() {
    std::lock_guard lock(m_lock);
    return m_posted.size();
  }
  // Waits for work from a worker thread, then runs everything queued on "the UI thread".
  bool run_posted(size_t at_least = 1) {
    // The deadline turns a reply that never comes into a failed assertion instead of a hanging
    // test. On a timeout the queue is left as it was.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (posted() < at_least) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::deque<std::function<void()>> work;
    {
      std::lock_guard lock(m_lock);
      // Taking the queue under the lock and running it after the release lets the work call `post`
      // again. What it posts then waits for the next `run_posted`.
      work.swap(m_posted);
    }
    for (auto& w : work) w();
    return true;
  }
  std::vector<std::chrono::milliseconds> delays() {
    std::lock_guard lock(m_lock);
    return m_delays;
  }

  // These have no lock because they are filled on the test's own thread, either inside
  // `handle_message` or while `run_posted` runs a flush.
  std::vector<std::string> scripts;
  std::vector<DialogOptions> dialogs;
  std::function<void(std::optional<std::vector<std::string>>)> dialog_done;

 private:
  std::mutex m_lock;
  std::deque<std::function<void()>> m_posted;
  std::vector<std::chrono::milliseconds> m_delays;
};

constexpr const char* kPage = "app://localhost/index.html";

// The events one flush hands the page: the array inside the script's outermost call.
Json events_in(const std::string& script) {
  // Cutting from the first `(` to the last `)` keeps parentheses inside a payload intact. For
  // `f([1])` these are at 1 and 5, so 5 - 1 - 1 = 3 characters remain: `[1]`.
  const auto open = script.find('(');
  return Json::parse(script.substr(open + 1, script.rfind(')') - open - 1));
}

// The member order matters: `host` is built before the bridge that refers to it, and the bridge is
// destroyed before both the dispatcher and the host.
class ShellBridge : public ::testing::Test {
 protected:
  ShellBridge() : bridge(host, "app://localhost", "tok") {
    dispatcher.add("inspect_path", [](const CallArgs& args) -> Result<Json> {
      auto path = args.string("path");
      // Hands on the error of a missing argument as the command's failure; a later test expects
      // the argument's name in that text.
      if (!path) return fail(path.error());
      return Json{{"kind", "mbtiles"}, {"path", *path}};
    });
    dispatcher.add("convert_file", [](const CallArgs&) -> Result<Json> { return fail("cancelled"); });
    dispatcher.add("cancel_file", [](const CallArgs&) -> Result<Json> { return Json(nullptr); });
    bridge.set_dispatcher(&dispatcher);
  }
  // Runs before the members are destroyed, so no worker is still in a command when the bridge and
  // host go away.
  ~ShellBridge() override { dispatcher.wait_idle(); }

  static std::string message(const std::string& cmd, const Json& args, const std::string& token = "tok") {
    return Json{{"token", token}, {"cmd", cmd}, {"args", args}}.dump();
  }

  // Sends one message; answers every reply that arrived.
  std::vector<Json> send(const std::string& text, const char* page = kPage) {
    // Shared with the callback because a command's reply arrives after this function has returned.
    // The returned copy holds just the immediate replies; later ones show up in `last_replies`.
    // The next `send` replaces that pointer, so late replies to an earlier message do not mix with
    // the new ones.
    auto replies = std::make_shared<std::vector<Json>>();
    bridge.handle_message(page, text, [replies](std::string envelope) { replies->push_back(Json::parse(envelope)); });
    last_replies = replies;
    return *replies;
  }

  FakeHost host;
  Dispatcher dispatcher;
  Bridge bridge;
  std::shared_ptr<std::vector<Json>> last_replies;
};

TEST_F(ShellBridge, command_replies_come_once_and_only_on_the_ui_loop) {
  // Empty even if the worker has already finished, since the reply is handed over only when the
  // host runs its queue.
  EXPECT_TRUE(send(message("inspect_path", {{"path", "x.mbtiles"}})).empty());
  ASSERT_TRUE(host.run_posted());
  dispatcher.wait_idle();
  ASSERT_EQ(last_replies->size(), 1u);
  EXPECT_EQ((*last_replies)[0], Json::parse(R"({"ok":true,"value":{"kind":"mbtiles","path":"x.mbtiles"}})"));
}

TEST_F(ShellBridge, paths_the_page_holds_as_file_uris_reach_the_commands_as_bytes) {
  auto seen = std::make_shared<std::vector<std::string>>();
  // Takes the place of the fixture's `inspect_path`. The last member lists JSON pointers to the
  // arguments the bridge must turn from file URIs into bytes.
  dispatcher.add("inspect_path", Command{[seen](const CallArgs& args) -> Result<Json> {
                                           seen->push_back(*args.string("path"));
                                           return Json(nullptr);
                                         },
                                         CallMode::kPooled,
                                         nullptr,
                                         {"/path"}});
  // Exactly the declared arguments: `note` is text that merely looks like a file URI.
  const auto request_reader = [seen](const CallArgs& args) -> Result<Json> {
    const Json req = *args.raw("req");
    // The fixed key order gives the order of the expected values below. Keys that are missing or
    // not strings add nothing, so a request of another shape leaves `seen` empty.
    for (const char* key : {"inputPath", "outputDir", "note"}) {
      if (req.contains(key) && req[key].is_string()) seen->push_back(req[key].get<std::string>());
    }
    return Json(nullptr);
  };
  dispatcher.add("convert_file", Command{request_reader, CallMode::kPooled, nullptr, convert_request_paths("req")});
  dispatcher.add("check_output", Command{request_reader, CallMode::kPooled, nullptr, convert_request_paths("req")});
  // Declares no paths, so its `inputPath` must arrive still spelled as a URI.
  dispatcher.add("undeclared", Command{request_reader, CallMode::kPooled, nullptr});
  struct Case {
    std::string cmd;
    Json args;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"inspect_path", {{"path", "file:///tmp/bad%FF%FE.tif"}}, {"/tmp/bad\xFF\xFE.tif"}},
      {"inspect_path", {{"path", "/tmp/plain.tif"}}, {"/tmp/plain.tif"}},
      {"convert_file",
       {{"req", {{"inputPath", "file:///tmp/%E9/x.tif"}, {"outputDir", "file:///tmp/%E9"}, {"note", "file:///a%E9"}}}},
       {"/tmp/\xE9/x.tif", "/tmp/\xE9", "file:///a%E9"}},
      {"check_output",
       {{"req", {{"inputPath", "file:///tmp/caf%E9.mbtiles"}, {"outputDir", "file:///tmp"}}}},
       {"/tmp/caf\xE9.mbtiles", "/tmp"}},
      {"undeclared", {{"req", {{"inputPath", "file:///tmp/%E9.tif"}}}}, {"file:///tmp/%E9.tif"}},
      // Arguments of another shape reach the command as they are.
      {"check_output", {{"req", {{"inputPath", {{"nested", "file:///x%E9"}}}, {"outputDir", 3}}}}, {}},
      {"check_output", {{"req", "file:///x%E9"}}, {}},
  };
  for (const auto& c : cases) {
    seen->clear();
    send(message(c.cmd, c.args));
    // The command writes to `seen` on a worker, so it has to be finished before the vector is read
    // here or cleared for the next case.
    dispatcher.wait_idle();
    EXPECT_EQ(*seen, c.seen) << c.cmd << " " << c.args.dump();
  }
}

TEST_F(ShellBridge, results_and_failures_pass_unchanged) {
  struct Case {
    std::string cmd;
    Json args;
    Json reply;
  };
  // A null result is still a success with a `value`, and a failure text arrives bare in `error`,
  // with no prefix or wrapping.
  const Case cases[] = {
      {"cancel_file", {{"id", "never-used"}}, Json::parse(R"({"ok":true,"value":null})")},
      {"convert_file", {{"req", nullptr}}, Json::parse(R"({"ok":false,"error":"cancelled"})")},
  };
  for (const auto& c : cases) {
    send(message(c.cmd, c.args));
    ASSERT_TRUE(host.run_posted());
    ASSERT_EQ(last_replies->size(), 1u) << c.cmd;
    EXPECT_EQ((*last_replies)[0], c.reply) << c.cmd;
  }
  // A missing argument is the command's own failure, not a refusal by the bridge, so its reply
  // also comes through the host's queue.
  send(message("inspect_path", Json::object()));
  ASSERT_TRUE(host.run_posted());
  ASSERT_EQ(last_replies->size(), 1u);
  EXPECT_FALSE((*last_replies)[0]["ok"].get<bool>());
  EXPECT_TRUE((*last_replies)[0]["error"].is_string());
  EXPECT_NE((*last_replies)[0]["error"].get<std::string>().find("`path`"), std::string::npos);
}

TEST_F(ShellBridge, refusals_reply_at_once_with_a_text) {
  struct Case {
    std::string text;
    const char* page;
    const char* names;  // what the text must mention
  };
  const Case cases[] = {
      {message("secret", Json::object()), kPage, "`secret`"},
      {message("shell_open", Json::object()), kPage, "`shell_open`"},
      {message("inspect_path", {{"path", "a"}}, "wrong"), kPage, "refused"},
      {message("inspect_path", {{"path", "a"}}), "https://example.com/", "refused"},
      {message("inspect_path", {{"path", "a"}}), "app://localhost.evil/", "refused"},
      {message("inspect_path", {{"path", "a"}}), "about:blank", "refused"},
      {message("listen", Json::object()), kPage, "`event`"},
      {message("unlisten", {{"event", 3}}), kPage, "`event`"},
      {"{not json", kPage, "JSON"},
  };
  for (const auto& c : cases) {
    // Uses the returned copy rather than `last_replies`: the refusal has to be there by the time
    // `handle_message` returns.
    auto replies = send(c.text, c.page);
    ASSERT_EQ(replies.size(), 1u) << c.text;
    EXPECT_FALSE(replies[0]["ok"].get<bool>()) << c.text;
    ASSERT_TRUE(replies[0]["error"].is_string());
    EXPECT_NE(replies[0]["error"].get<std::string>().find(c.names), std::string::npos) << replies[0].dump();
  }
  EXPECT_EQ(host.posted(), 0u);  // nothing reached the dispatcher
}

TEST_F(ShellBridge, dialog_open_answers_null_a_path_or_a_list) {
  send(message("dialog_open", {{"multiple", true}, {"filters", {{{"name", "Maps"}, {"extensions", {"tif"}}}}}}));
  ASSERT_EQ(host.dialogs.size(), 1u);
  EXPECT_TRUE(host.dialogs[0].multiple);
  EXPECT_EQ(host.dialogs[0].filters.at(0).name, "Maps");
  // No reply may go out while the dialog is open; it comes from the `dialog_done` call below.
  EXPECT_TRUE(last_replies->empty());
  host.dialog_done(std::vector<std::string>{"/a.tif", "/b.tif"});
  ASSERT_EQ(last_replies->size(), 1u);
  EXPECT_EQ((*last_replies)[0]["value"], Json::parse(R"(["/a.tif","/b.tif"])"));

  send(message("dialog_open", {{"directory", true}, {"title", "Choose output folder"}}));
  EXPECT_EQ(host.dialogs.back().title, "Choose output folder");
  host.dialog_done(std::vector<std::string>{"/out"});
  // Without `multiple` the answer is the bare path, not a list holding one path.
  EXPECT_EQ((*last_replies)[0]["value"], Json("/out"));

  send(message("dialog_open", Json::object()));
  host.dialog_done(std::nullopt);
  EXPECT_EQ((*last_replies)[0], Json::parse(R"({"ok":true,"value":null})"));

  bridge.set_dialogs_enabled(false);
  auto refused = send(message("dialog_open", Json::object()));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0]["ok"].get<bool>());
  // Still the three dialogs from above: the refused call did not reach the host.
  EXPECT_EQ(host.dialogs.size(), 3u);
}

TEST_F(ShellBridge, events_from_many_threads_leave_in_one_batch_in_order) {
  send(message("listen", {{"event", "convert:progress"}}));
  ASSERT_EQ(last_replies->size(), 1u);
  // Two threads send at the same time, each numbering its own events from 0, so that order can be
  // checked for each sender.
  std::thread a([&] {
    for (int i = 0; i < 100; ++i) bridge.send("convert:progress", Json{{"id", "a"}, {"n", i}});
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) bridge.send("convert:progress", Json{{"id", "b"}, {"n", i}});
  });
  a.join();
  b.join();
  // Nobody listens to this event, so it must not appear among the 200 in the batch.
  bridge.send("nobody-listens", Json::object());
  EXPECT_EQ(host.posted(), 1u);  // one flush for the whole burst
  EXPECT_EQ(host.delays().at(0), kEventFlushInterval);
  ASSERT_TRUE(host.run_posted());
  ASSERT_EQ(host.scripts.size(), 1u);
  const Json batch = events_in(host.scripts[0]);
  ASSERT_EQ(batch.size(), 200u);
  int next_a = 0, next_b = 0;
  for (const auto& e : batch) {
    ASSERT_EQ(e["event"], "convert:progress");
    // The two senders may interleave in many ways, so each id has its own counter. A lost, doubled
    // or swapped event breaks the count for its id.
    int& next = e["payload"]["id"] == "a" ? next_a : next_b;
    EXPECT_EQ(e["payload"]["n"], next++);
  }

  // A later event schedules a new flush.
  bridge.send("convert:progress", Json{{"id", "c"}});
  ASSERT_TRUE(host.run_posted());
  EXPECT_EQ(host.scripts.size(), 2u);
}

TEST_F(ShellBridge, events_reach_the_page_only_while_someone_listens) {
  send(message("listen", {{"event", "drag-drop"}}));
  send(message("listen", {{"event", "drag-drop"}}));
  // Listeners are counted by event name: two `listen` calls and one `unlisten` leave one, so the
  // event still goes out.
  send(message("unlisten", {{"event", "drag-drop"}}));
  bridge.send("drag-drop", Json{{"type", "over"}});
  ASSERT_TRUE(host.run_posted());
  EXPECT_EQ(host.scripts.size(), 1u);  // one of two listeners is left

  send(message("unlisten", {{"event", "drag-drop"}}));
  bridge.send("drag-drop", Json{{"type", "over"}});
  // With no listener left a flush is still posted, but it runs no script, so the count below stays
  // at 1.
  ASSERT_TRUE(host.run_posted());
  EXPECT_EQ(host.scripts.size(), 1u);

  send(message("listen", {{"event", "drag-drop"}}));
  bridge.page_reset();  // a new document has no listeners
  bridge.send("drag-drop", Json{{"type", "over"}});
  ASSERT_TRUE(host.run_posted());
  EXPECT_EQ(host.scripts.size(), 1u);
}

TEST_F(ShellBridge, files_from_the_command_line_arrive_as_one_drop_when_the_page_listens) {
  // The files are held back until the page listens for `drag-drop`; sent earlier, the drop would
  // find no listener and be lost.
  bridge.set_startup_files({"/data/a.tif", "/data/b.tpk"});
  send(message("listen", {{"event", "convert:progress"}}));  // not the drop listener: nothing yet
  EXPECT_EQ(host.posted(), 0u);
  send(message("listen", {{"event", "drag-drop"}}));
  ASSERT_TRUE(host.run_posted());
  ASSERT_EQ(host.scripts.size(), 1u);
  const Json batch = events_in(host.scripts[0]);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]["event"], "drag-drop");
  EXPECT_EQ(batch[0]["payload"], (Json{{"type", "drop"}, {"paths", {"/data/a.tif", "/data/b.tpk"}}}));

  // Only once: a page that listens again (a reload) does not get them twice.
  send(message("unlisten", {{"event", "drag-drop"}}));
  send(message("listen", {{"event", "drag-drop"}}));
  // Listening again posts no work, so the files were used up by the first delivery.
  EXPECT_EQ(host.posted(), 0u);
}

TEST(ShellBridgeLifetime, a_flush_posted_before_the_bridge_went_away_does_nothing) {
  FakeHost host;
  {
    Bridge bridge(host, "app://localhost", "tok");
    // The listener matters: without one the flush would run no script anyway, and the empty list
    // at the end would prove nothing.
    bridge.handle_message(kPage, R"({"token":"tok","cmd":"listen","args":{"event":"e"}})", [](std::string) {});
    bridge.send("e", Json::object());
  }
  // The host outlives the bridge and still holds its flush. A true result shows that the flush was
  // queued, so it did run and had to notice that its bridge was gone.
  ASSERT_TRUE(host.run_posted());
  EXPECT_TRUE(host.scripts.empty());
}

}  // namespace
}  // namespace quillet::shell
