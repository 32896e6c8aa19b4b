#pragma once
// How many conversions run at once: each may hold gigabytes, so the rest wait their turn, in
// the order they arrived, and a cancel ends the wait of the one it names.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "base/result.hpp"
#include "lib/progress.hpp"

namespace quillet {

// What a conversion shows while it waits for a slot.
inline constexpr std::string_view kWaitingStage = "Waiting for another conversion to finish";

inline constexpr unsigned kConversionsAtOnce = 2;

class ConversionSlots {
 public:
  explicit ConversionSlots(unsigned count = kConversionsAtOnce) : m_count(count < 1 ? 1 : count) {}

  // A place in the line, taken as the request arrives: slots go to the oldest ticket first.
  uint64_t line_up();
  // Holds a slot until the token goes. When none is free, `waiting` runs once (on this thread)
  // before the wait; the wait ends with "cancelled" as soon as the job is cancelled.
  Result<std::shared_ptr<void>> acquire(uint64_t ticket, const JobContext& job, const std::function<void()>& waiting);
  // Gives up a place that never came to acquire (or already did): no-op then.
  void leave(uint64_t ticket);

  // A cancel arrived: the job it names stops waiting.
  void wake();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  const unsigned m_count;
  unsigned m_running = 0;        // m_lock
  uint64_t m_next_ticket = 0;    // m_lock
  std::set<uint64_t> m_waiting;  // tickets of the waiting jobs, oldest first; m_lock
};

}  // namespace quillet
