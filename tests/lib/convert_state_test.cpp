/*
 * Tests the state that connects a cancel with a running job, and the progress events a job sends.
 * Cancel requests and registered processes are both kept under the job's id but live separately:
 * taking a process leaves the request alone, and a request stays until it is cleared. The progress
 * tests read the events back from a recording sink, or use a sink that throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "lib/convert_state.hpp"
#include "lib/progress.hpp"
#include "support/recording_sink.hpp"

namespace quillet {
namespace {

// Counts the calls instead of ending anything. The counter is public so that the tests can read
// it.
class FakeProcess final : public RunningProcess {
 public:
  void terminate() noexcept override { ++terminations; }
  std::atomic<int> terminations{0};
};

// Ids are compared without folding case or trimming, so "a", "A" and "a " are three different
// jobs.
TEST(ConvertState, cancel_requests_are_exact_byte_strings) {
  ConvertState s;
  EXPECT_FALSE(s.cancel_requested("a"));
  s.request_cancel("a");
  EXPECT_TRUE(s.cancel_requested("a"));
  EXPECT_FALSE(s.cancel_requested("A"));
  EXPECT_FALSE(s.cancel_requested("a "));
  s.clear_cancel_request("a");
  EXPECT_FALSE(s.cancel_requested("a"));
  s.clear_cancel_request("never");  // no effect when absent
}

TEST(ConvertState, register_replaces_without_stopping_and_take_removes) {
  ConvertState s;
  auto first = std::make_shared<FakeProcess>();
  auto second = std::make_shared<FakeProcess>();
  s.register_process("j", first);
  s.register_process("j", second);
  EXPECT_EQ(first->terminations, 0);
  // Only the later registration is left under the id, and taking it empties the entry, so the
  // second take gives null.
  EXPECT_EQ(s.take_process("j"), second);
  EXPECT_EQ(s.take_process("j"), nullptr);
}

TEST(ConvertState, cancel_requests_and_terminates_the_registered_tool) {
  ConvertState s;
  auto p = std::make_shared<FakeProcess>();
  s.register_process("j", p);
  s.cancel("j");
  s.cancel("j");  // a second cancel finds it already terminated; both are fine
  EXPECT_TRUE(s.cancel_requested("j"));
  EXPECT_EQ(p->terminations, 2);
  // The entry stays until its runner takes it back.
  EXPECT_EQ(s.take_process("j"), p);
}

// A cancel may come before any tool is registered and is remembered all the same. An id that is
// used again therefore needs its old request cleared first.
TEST(ConvertState, cancel_of_unknown_id_leaves_a_request_until_cleared) {
  ConvertState s;
  s.cancel("ghost");
  EXPECT_TRUE(s.cancel_requested("ghost"));
  s.clear_cancel_request("ghost");
  EXPECT_FALSE(s.cancel_requested("ghost"));
}

// Stands for a receiver that has gone away: each send throws.
class ThrowingSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override { throw std::runtime_error("gone"); }
};

// Fractions outside 0 to 1 are moved to the nearer end, so -0.5 is sent as 0 and 1.7 as 1. An
// exception from the sink must not leave emit_progress or emit_note, or it would end this test.
TEST(Progress, fractions_are_clamped_and_events_named) {
  test::RecordingSink sink;
  const double in[] = {-0.5, 0.0, 0.525, 1.0, 1.7};
  const double out[] = {0.0, 0.0, 0.525, 1.0, 1.0};
  for (double f : in) emit_progress(sink, "job", f, "Packing PMTiles");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].event, "convert:progress");
    EXPECT_DOUBLE_EQ(events[i].payload["fraction"].get<double>(), out[i]);
    EXPECT_EQ(events[i].payload["id"], "job");
    EXPECT_EQ(events[i].payload["stage"], "Packing PMTiles");
  }
  ThrowingSink broken;
  emit_progress(broken, "job", 0.5, "x");  // a failed send is dropped silently
  emit_note(broken, "job", 0.5, "x", "a note");
}

TEST(Progress, a_job_sends_a_note_with_the_fraction_and_stage_it_is_given) {
  test::RecordingSink sink;
  ConvertState state;
  const JobContext job{"job", sink, state};
  job.progress(0.3, "Repacking to PMTiles");
  // A note travels as a progress event with one more field, and its fraction is clamped in the
  // same way: 1.4 arrives as 1.
  job.note(1.4, "Repacking to PMTiles", "Reading takes longer than usual.");
  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].payload.contains("note"));
  EXPECT_EQ(events[1].event, "convert:progress");
  EXPECT_EQ(events[1].id, "job");
  EXPECT_DOUBLE_EQ(events[1].fraction, 1.0);
  EXPECT_EQ(events[1].stage, "Repacking to PMTiles");
  EXPECT_EQ(events[1].note, "Reading takes longer than usual.");
}

}  // namespace
}  // namespace quillet
