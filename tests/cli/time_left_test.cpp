#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cli/time_left.hpp"

namespace quillet {
namespace {

TEST(TimeLeft, nothing_is_said_before_the_bar_has_moved_enough) {
  TimeLeft t;
  EXPECT_FALSE(t.left(0));
  t.observe(0.5, 0.2);
  EXPECT_FALSE(t.left(0.5)) << "one move is no rate";
  t.observe(0.8, 0.3);
  EXPECT_FALSE(t.left(0.8)) << "under a second is no rate";
  t.observe(2, 0.4);
  EXPECT_TRUE(t.left(2));
}

// Reports every two seconds of a run going at a steady pace with some jitter, as a tool prints
// its percentages: the figure falls at every report and between them, and never stands still
// while the bar moves.
TEST(TimeLeft, the_figure_falls_as_a_steady_run_goes) {
  TimeLeft t;
  std::optional<double> before;
  for (int i = 1; i <= 24; ++i) {
    const double seconds = 2.0 * i;
    const double fraction = std::min(1.0, seconds / 50 + (i % 3 == 0 ? 0.01 : 0.0));
    const auto between = t.left(seconds - 1);
    t.observe(seconds, fraction);
    const auto now = t.left(seconds);
    if (!now) {
      EXPECT_FALSE(before) << "once said, the figure stays";
      continue;
    }
    if (before) {
      EXPECT_LT(*now, *before) << "at " << seconds << " s";
      ASSERT_TRUE(between);
      EXPECT_LT(*between, *before) << "between reports before " << seconds << " s";
    }
    before = now;
  }
  ASSERT_TRUE(before);
  EXPECT_NEAR(*before, 2.0, 2.0) << "at 48 s of a 50 s run";
}

// A quick first stage, then one four times slower (a warp that reported early, then the tiles):
// the figure follows the slower pace without leaping, then falls to the end.
TEST(TimeLeft, a_slower_stage_moves_the_figure_gradually_then_it_falls) {
  TimeLeft t;
  std::vector<std::pair<double, double>> reports;
  for (int i = 1; i <= 5; ++i) reports.emplace_back(i, 0.08 * i);              // 0.40 at 5 s
  for (int i = 1; i <= 30; ++i) reports.emplace_back(5 + i, 0.40 + 0.02 * i);  // 1.0 at 35 s
  std::optional<double> before;
  std::vector<double> shown;
  for (const auto& [seconds, fraction] : reports) {
    t.observe(seconds, fraction);
    const auto now = t.left(seconds);
    if (!now) continue;
    if (before) {
      EXPECT_LT(*now - *before, 4.0) << "no leap at " << seconds << " s";
    }
    before = now;
    shown.push_back(*now);
  }
  ASSERT_GT(shown.size(), 10U);
  // The last reports: falling, down to the least it says while the job runs.
  for (std::size_t i = shown.size() - 10; i < shown.size(); ++i) {
    EXPECT_TRUE(shown[i] < shown[i - 1] || shown[i] == 1.0) << i << ": " << shown[i] << " after " << shown[i - 1];
  }
}

// The batch's pace gives the job a basis from its start: the figure is said at once, counts down
// while the tool says nothing, and the job's own reports (at the pace expected) keep it falling.
TEST(TimeLeft, a_job_with_a_planned_time_falls_from_its_start) {
  TimeLeft t;
  t.expect(40);
  ASSERT_TRUE(t.left(0));
  EXPECT_DOUBLE_EQ(*t.left(0), 40);
  EXPECT_DOUBLE_EQ(*t.left(3), 37) << "counts down before the first report";
  double before = *t.left(3);
  for (int i = 4; i <= 38; i += 2) {
    t.observe(i, i / 40.0, i < 10 ? "Reprojecting" : "Rendering tiles");
    const double now = *t.left(i);
    EXPECT_LT(now, before) << "at " << i << " s";
    EXPECT_LT(*t.left(i + 1.0), now) << "between reports after " << i << " s";
    before = now;
  }
  EXPECT_NEAR(before, 2.0, 1.5) << "at 38 s of a 40 s job";
}

// A quick warp, then tiles at a quarter of its pace: the running stage's own rate brings the
// figure nearer the truth sooner than the fraction's rate over the whole run alone does.
TEST(TimeLeft, the_running_stages_pace_counts_most) {
  TimeLeft staged;
  TimeLeft plain;
  std::vector<std::pair<double, double>> reports;
  for (int i = 1; i <= 10; ++i) reports.emplace_back(i, 0.05 * i);               // 0.5 at 10 s
  for (int i = 1; i <= 40; ++i) reports.emplace_back(10 + i, 0.5 + 0.0125 * i);  // 1.0 at 50 s
  double staged_off = 0;
  double plain_off = 0;
  for (const auto& [seconds, fraction] : reports) {
    const char* stage = seconds <= 10 ? "Reprojecting" : "Rendering tiles";
    staged.observe(seconds, fraction, stage);
    plain.observe(seconds, fraction);
    if (seconds > 12 && seconds <= 30) {
      const double truth = 50 - seconds;
      staged_off += std::abs(*staged.left(seconds) - truth);
      plain_off += std::abs(*plain.left(seconds) - truth);
    }
  }
  EXPECT_LT(staged_off, 0.8 * plain_off) << "staged " << staged_off << " s off in all, plain " << plain_off;
}

TEST(TimeLeft, the_batchs_pace_from_the_plans_sizes) {
  const BatchPace none{};
  EXPECT_FALSE(expected_seconds(none, 1000)) << "no job done yet: no pace";
  const BatchPace pace{2000, 10, 3000};  // 2000 bytes planned in 10 s, 3000 to come
  EXPECT_DOUBLE_EQ(*expected_seconds(pace, 1000), 5);
  EXPECT_FALSE(expected_seconds(pace, 0)) << "an unmeasured job has no planned time";
  // The jobs after: at the pace so far, the running job's share counted once it has moved.
  EXPECT_DOUBLE_EQ(*seconds_after(pace, 1000, 0, 0), 15);
  EXPECT_DOUBLE_EQ(*seconds_after(pace, 1000, 0.5, 10), 3000.0 * 20 / 2500);
  EXPECT_FALSE(seconds_after({0, 0, 3000}, 1000, 0, 0)) << "the first job before it moves";
  EXPECT_DOUBLE_EQ(*seconds_after({0, 0, 3000}, 1000, 0.25, 5), 60);
}

TEST(TimeLeft, a_bar_that_steps_back_says_nothing_new) {
  TimeLeft t;
  t.observe(1, 0.1);
  t.observe(2, 0.2);
  const double left = *t.left(2);
  t.observe(3, 0.15);
  EXPECT_DOUBLE_EQ(*t.left(3), left - 1) << "only the clock moved it";
}

TEST(TimeLeft, clock_text) {
  EXPECT_EQ(clock_text(0), "0:00");
  EXPECT_EQ(clock_text(42.4), "0:42");
  EXPECT_EQ(clock_text(725), "12:05");
  EXPECT_EQ(clock_text(3729), "1:02:09");
}

}  // namespace
}  // namespace quillet
