/*
 * Checks when a page that ends is reloaded and when it is given up, by feeding made-up times to
 * `page_ended`.
 */
#include "shell/page_recovery.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::shell {
namespace {

using Action = PageRecovery::Action;
using std::chrono::seconds;

TEST(PageRecovery, a_page_that_keeps_ending_is_given_up_at_the_third_end_within_a_minute) {
  struct Case {
    const char* what;
    std::vector<int> ends_at;  // seconds
    std::vector<Action> expected;
  };
  // At 0, 30, 59 three ends fall within one minute. At 0, 30, 60 the first no longer counts, which
  // leaves two and a reload. Giving up is final, even at 500.
  const Case cases[] = {
      {"one end", {0}, {Action::kReload}},
      {"three quick ends", {0, 1, 2}, {Action::kReload, Action::kReload, Action::kGiveUp}},
      {"three ends just inside the minute", {0, 30, 59}, {Action::kReload, Action::kReload, Action::kGiveUp}},
      {"the first end is a minute old by the third", {0, 30, 60}, {Action::kReload, Action::kReload, Action::kReload}},
      {"ends spread out", {0, 50, 100, 150}, {Action::kReload, Action::kReload, Action::kReload, Action::kReload}},
      {"given up for good", {0, 1, 2, 500}, {Action::kReload, Action::kReload, Action::kGiveUp, Action::kGiveUp}},
  };
  for (const auto& c : cases) {
    // A fresh object for each case, because it remembers earlier ends.
    PageRecovery recovery;
    const PageRecovery::Clock::time_point start{};
    std::vector<Action> got;
    for (int at : c.ends_at) got.push_back(recovery.page_ended(start + seconds(at)));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace quillet::shell
