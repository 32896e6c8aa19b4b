#pragma once
// What the window does when its page's web process ends: load the page again, unless the page
// keeps ending, when a plain message takes its place instead of a page that dies again.

#include <chrono>
#include <deque>
#include <string_view>

namespace quillet::shell {

// A page that ended this many times within kPageEndWindow is not loaded again.
inline constexpr int kPageEndsBeforeGivingUp = 3;
inline constexpr std::chrono::seconds kPageEndWindow{60};
// Long enough for the ended process to be gone, short enough to look like a blink.
inline constexpr std::chrono::milliseconds kPageReloadDelay{300};

inline constexpr std::string_view kPageGaveUpMessage =
    "This window\xE2\x80\x99s page stopped working three times within a minute, so it is not shown again.\n\n"
    "Conversions that were running go on to their end. Closing the window cancels any that are still "
    "running.";

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { kReload, kGiveUp };

  // Called each time the page's process ended; once it has said kGiveUp it says so for good.
  Action page_ended(Clock::time_point now);

 private:
  std::deque<Clock::time_point> m_ends;
  bool m_gave_up = false;
};

}  // namespace quillet::shell
