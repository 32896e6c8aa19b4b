#include <gtest/gtest.h>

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
