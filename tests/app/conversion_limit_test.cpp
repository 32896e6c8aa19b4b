// At most a few conversions at once: the rest wait their turn, say so, and can be cancelled
// before they start; list_jobs tells all of them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "convert/engine.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;

// A packer that notes its start ("ran.NAME") and how many packers were running then, waits while
// the hold file exists, then writes its output; an input named "bad.mbtiles" fails.
constexpr const char* kPacker = R"(#!/bin/sh
dir=$(dirname "$0")/../..
for out; do :; done
name=$(basename "$2")
: > "$dir/ran.$name"
: > "$dir/running.$name"
ls "$dir" | grep -c '^running\.' >> "$dir/counts"
while [ -e "$dir/hold" ]; do sleep 0.02; done
rm -f "$dir/running.$name"
[ "$name" = bad.mbtiles ] && { echo 'broken input' >&2; exit 3; }
printf 'x' > "$out"
)";

class ConversionLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A skip in SetUp keeps the test body from running, so no test meets the null m_app.
    GTEST_SKIP() << "the stand-in packer is a shell script";
#endif
    std::filesystem::create_directories(m_dir / "resources/binaries");
    const auto packer = m_dir / "resources/binaries" / executable_name("pmtiles", kHostPlatform);
    std::ofstream(packer) << kPacker;
    std::filesystem::permissions(packer, std::filesystem::perms::owner_all);
    // Must exist before the first packer starts: a packer that finds no hold file ends at once,
    // and how many overlap would be left to chance.
    std::ofstream(m_dir / "hold").flush();
    std::filesystem::create_directories(m_dir / "in");
    std::filesystem::create_directories(m_dir / "out");
  }
  // A test stopped by a failed ASSERT may leave packers looping on the hold file. Removing it a
  // second time does no harm.
  void TearDown() override { release(); }

  void start_app(unsigned at_once) {
    m_app = std::make_unique<App>(Resources{m_dir / "resources"}, m_events);
    m_app->set_conversions_at_once(at_once);
  }
  // Returns without waiting for the conversion. The input's name doubles as the packer's marker,
  // so "a.mbtiles" is later found as "ran.a.mbtiles". The callback shares ownership of the
  // promise, because the answer may come after this function has returned.
  std::future<CallOutcome> convert(const std::string& id, const std::string& name, const Json& more = Json::object()) {
    // A database by its first bytes: inputs are checked before any tool runs.
    std::ofstream(m_dir / "in" / name) << std::string("SQLite format 3\0", 16);
    Json req = {{"id", id},
                {"inputPath", (m_dir / "in" / name).string()},
                {"kind", "mbtiles"},
                {"outputFormat", "pmtiles"},
                {"outputDir", (m_dir / "out").string()},
                {"reproject", false}};
    // Keys in `more` replace those above or are added: {"reproject": true} overrides the false,
    // while "zoom" becomes a new key.
    req.update(more);
    auto promise = std::make_shared<std::promise<CallOutcome>>();
    auto future = promise->get_future();
    m_app->dispatcher().dispatch("convert_file", Json{{"req", req}}.dump(),
                                 [promise](CallOutcome o) { promise->set_value(std::move(o)); });
    return future;
  }
  bool ran(const std::string& name) const { return std::filesystem::exists(m_dir / ("ran." + name)); }
  // Counts packers ever started, not those running now, since nothing removes the "ran." files.
  // Two runs on the same input name count once.
  size_t started() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(m_dir))
      n += e.path().filename().string().starts_with("ran.");
    return n;
  }
  // The jobs that said they wait for a slot.
  std::set<std::string> waiting_ids() const {
    // Built from the whole event history: an id stays in the set after its job has started or been
    // cancelled. For the present state use status_of.
    std::set<std::string> ids;
    for (const auto& e : m_events.events()) {
      if (e.stage == kWaitingStage && e.fraction == 0) ids.insert(e.id);
    }
    return ids;
  }
  Json jobs() const { return m_app->dispatcher().call("list_jobs", "{}").value; }
  std::string status_of(const std::string& id) const {
    for (const auto& j : jobs()) {
      if (j["id"] == id) return j["status"].get<std::string>();
    }
    return "absent";
  }
  // Polls every 10 ms and gives false once the timeout has passed. The probe is tried before the
  // clock is read, so a condition that already holds succeeds whatever the timeout.
  static bool eventually(const std::function<bool()>& probe, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!probe()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  void release() { std::filesystem::remove(m_dir / "hold"); }
  // Each packer appends the number of "running." files it saw at its start, its own included, so
  // the largest entry is the highest overlap: entries 1, 2, 2 give 2. A missing or empty file
  // gives 0.
  int most_at_once() const {
    std::ifstream in(m_dir / "counts");
    int most = 0;
    for (int n = 0; in >> n;) most = std::max(most, n);
    return most;
  }

  // Members are destroyed in reverse order, so the App goes before the event sink it was given and
  // before the folder its packers work in.
  test::TempDir m_temp{"quillet-limit"};
  const std::filesystem::path m_dir = m_temp.path();
  test::RecordingSink m_events;
  std::unique_ptr<App> m_app;
};

TEST_F(ConversionLimitTest, at_most_the_limit_run_at_once_and_the_rest_say_they_wait) {
  start_app(2);
  std::vector<std::future<CallOutcome>> outcomes;
  const std::vector<std::string> names = {"a.mbtiles", "b.mbtiles", "c.mbtiles", "d.mbtiles", "e.mbtiles"};
  for (const auto& name : names) outcomes.push_back(convert("j-" + name, name));

  // Both counts are needed: the packers' markers and the waiting events come from different
  // threads and may appear in either order.
  ASSERT_TRUE(eventually([&] { return started() == 2 && waiting_ids().size() == 3; }))
      << started() << " started, " << waiting_ids().size() << " waiting";
  std::this_thread::sleep_for(300ms);  // time for a third to start, were it allowed to
  EXPECT_EQ(started(), 2u);
  // The first two asked for, however their threads were scheduled.
  EXPECT_TRUE(ran("a.mbtiles") && ran("b.mbtiles"));
  EXPECT_EQ(waiting_ids(), (std::set<std::string>{"j-c.mbtiles", "j-d.mbtiles", "j-e.mbtiles"}));
  int running = 0, waiting = 0;
  for (const auto& j : jobs()) {
    const std::string status = j["status"];
    if (status == "running") ++running;
    if (status == "waiting") {
      ++waiting;
      EXPECT_EQ(j["fraction"], 0);
      EXPECT_EQ(j["stage"], kWaitingStage);
      // The input path is cut after its last slash, so ".../in/c.mbtiles" asks for the marker of
      // "c.mbtiles".
      EXPECT_FALSE(ran(j["inputPath"].get<std::string>().substr(j["inputPath"].get<std::string>().rfind('/') + 1)));
    }
  }
  EXPECT_EQ(running, 2);
  EXPECT_EQ(waiting, 3);

  release();
  for (auto& outcome : outcomes) {
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    const CallOutcome o = outcome.get();
    EXPECT_TRUE(o.ok) << o.value.dump();
  }
  EXPECT_EQ(started(), names.size());
  // Exactly 2, not just at most 2: the first two packers were held together, so whichever counted
  // last saw both running files.
  EXPECT_EQ(most_at_once(), 2);
  const Json listed = jobs();
  ASSERT_EQ(listed.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    // In the order the requests came, each with its result.
    EXPECT_EQ(listed[i]["id"], "j-" + names[i]);
    EXPECT_EQ(listed[i]["status"], "done");
    // The packer writes a single "x" as its output.
    EXPECT_EQ(listed[i]["result"]["outputBytes"], 1);
    EXPECT_TRUE(listed[i]["error"].is_null());
  }
}

TEST_F(ConversionLimitTest, a_waiting_conversion_cancelled_answers_cancelled_and_never_starts) {
  start_app(1);
  // With one slot and the packer held, j1 keeps the slot until release(), so the two requests
  // after it have to wait.
  auto first = convert("j1", "a.mbtiles");
  ASSERT_TRUE(eventually([&] { return ran("a.mbtiles"); }));
  auto second = convert("j2", "b.mbtiles");
  auto third = convert("j3", "bad.mbtiles");
  ASSERT_TRUE(eventually([&] { return waiting_ids() == std::set<std::string>{"j2", "j3"}; }));

  ASSERT_TRUE(m_app->dispatcher().call("cancel_file", R"({"id":"j2"})").ok);
  // Answered while the first still runs: the wait itself ends, not the conversion in front.
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  const CallOutcome cancelled = second.get();
  EXPECT_FALSE(cancelled.ok);
  EXPECT_EQ(cancelled.value, "cancelled");
  EXPECT_EQ(status_of("j1"), "running");
  EXPECT_EQ(status_of("j3"), "waiting");

  release();
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(first.get().ok);
  // The cancelled one's place in line does not hold up the one behind it.
  ASSERT_EQ(third.wait_for(20s), std::future_status::ready);
  const CallOutcome failed = third.get();
  EXPECT_FALSE(failed.ok);
  EXPECT_FALSE(ran("b.mbtiles"));
  EXPECT_TRUE(ran("bad.mbtiles"));

  const Json listed = jobs();
  ASSERT_EQ(listed.size(), 3u);
  // Comparing the dumps also checks how the fraction is written: 0 and 0.0 are equal as values but
  // not as text. The error stays null although the call itself answered "cancelled".
  EXPECT_EQ(listed[1].dump(), Json({{"id", "j2"},
                                    {"inputPath", (m_dir / "in/b.mbtiles").string()},
                                    {"kind", "mbtiles"},
                                    {"outputFormat", "pmtiles"},
                                    {"reproject", false},
                                    {"zoom", nullptr},
                                    {"assignCrs", nullptr},
                                    {"status", "cancelled"},
                                    {"fraction", 0.0},
                                    {"stage", kWaitingStage},
                                    {"note", nullptr},
                                    {"result", nullptr},
                                    {"error", nullptr}})
                                  .dump());
  EXPECT_EQ(listed[2]["status"], "failed");
  EXPECT_EQ(listed[2]["error"], failed.value);
  EXPECT_TRUE(listed[2]["result"].is_null());
}

TEST_F(ConversionLimitTest, a_conversion_begun_again_replaces_its_record) {
  start_app(2);
  // Nothing needs holding here, so the packers run straight through. Each get() ends one run
  // before the next asks for the same id.
  release();
  ASSERT_FALSE(convert("j1", "bad.mbtiles").get().ok);
  ASSERT_EQ(status_of("j1"), "failed");
  ASSERT_TRUE(convert("j1", "a.mbtiles").get().ok);
  const Json listed = jobs();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["status"], "done");
  EXPECT_TRUE(listed[0]["error"].is_null());
}

// Closing the window (or stopping serve) with conversions in line ends them all, the waiting ones unstarted.
TEST_F(ConversionLimitTest, shutting_down_cancels_the_running_and_the_waiting_alike) {
  start_app(1);
  auto running = convert("j1", "a.mbtiles");
  ASSERT_TRUE(eventually([&] { return ran("a.mbtiles"); }));
  auto waiting = convert("j2", "b.mbtiles");
  ASSERT_TRUE(eventually([&] { return waiting_ids() == std::set<std::string>{"j2"}; }));
  // The hold file is still there, so j1's packer cannot finish by itself and its answer has to
  // come from the shutdown.
  m_app->shutdown();
  for (auto* outcome : {&running, &waiting}) {
    ASSERT_EQ(outcome->wait_for(10s), std::future_status::ready);
    EXPECT_EQ(outcome->get().value, "cancelled");
  }
  EXPECT_FALSE(ran("b.mbtiles"));
  EXPECT_EQ(status_of("j1"), "cancelled");
  EXPECT_EQ(status_of("j2"), "cancelled");
}

// A page that rebuilds the card shows (and retries) the job with the choices it was asked with.
TEST_F(ConversionLimitTest, the_record_keeps_the_requests_choices) {
  start_app(2);
  release();
  // `more` is merged into the request; the other fields are what list_jobs must then show.
  struct Case {
    Json more;
    Json reproject, zoom, assign;
  };
  // A range with one open end is kept as given, {"min": 2, "max": null}, while one open at both
  // ends is recorded as null, the same as no zoom at all.
  const Case cases[] = {
      {Json::object(), false, nullptr, nullptr},
      {{{"reproject", true}, {"zoom", {{"min", 2}, {"max", nullptr}}}, {"assignCrs", "EPSG:4326"}},
       true,
       {{"min", 2}, {"max", nullptr}},
       "EPSG:4326"},
      {{{"zoom", {{"min", nullptr}, {"max", nullptr}}}}, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The outcome is dropped because only the recorded choices matter here. Reusing the id makes
    // each round replace the record, so the list stays at one entry and no choice may linger from
    // the round before.
    convert("j1", "a.mbtiles", c.more).get();
    const Json listed = jobs();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["reproject"], c.reproject) << c.more.dump();
    EXPECT_EQ(listed[0]["zoom"], c.zoom) << c.more.dump();
    EXPECT_EQ(listed[0]["assignCrs"], c.assign) << c.more.dump();
  }
}

}  // namespace
}  // namespace quillet
