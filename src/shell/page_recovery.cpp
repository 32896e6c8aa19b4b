/*
 * Keeps a sliding window of page-end times: ends at 0, 20 and 59 seconds give up for good, but 0,
 * 20 and 60 reload.
 */
#include "shell/page_recovery.hpp"

namespace quillet::shell {

PageRecovery::Action PageRecovery::page_ended(Clock::time_point now) {
  if (m_gave_up) return Action::kGiveUp;
  m_ends.push_back(now);
  while (!m_ends.empty() && now - m_ends.front() >= kPageEndWindow) m_ends.pop_front();
  if (static_cast<int>(m_ends.size()) >= kPageEndsBeforeGivingUp) {
    m_gave_up = true;
    return Action::kGiveUp;
  }
  return Action::kReload;
}

}  // namespace quillet::shell
