#include "app/conversion_slots.hpp"

#include <iterator>

namespace quillet {

uint64_t ConversionSlots::line_up() {
  std::lock_guard lock(m_lock);
  const uint64_t ticket = m_next_ticket++;
  m_waiting.insert(ticket);
  return ticket;
}

void ConversionSlots::leave(uint64_t ticket) {
  {
    std::lock_guard lock(m_lock);
    if (m_waiting.erase(ticket) == 0) return;
  }
  m_changed.notify_all();
}

Result<std::shared_ptr<void>> ConversionSlots::acquire(uint64_t ticket, const JobContext& job,
                                                       const std::function<void()>& waiting) {
  std::unique_lock lock(m_lock);
  if (!m_waiting.contains(ticket)) return cancel_failure();  // not in line (a bug of the caller)
  // Free for this job when the slots cover the running ones and everyone ahead in the line: a
  // job never waits for one behind it, nor for one ahead that has yet to take its slot.
  const auto my_turn = [&] {
    const auto ahead = static_cast<unsigned>(std::distance(m_waiting.begin(), m_waiting.find(ticket)));
    return m_running + ahead < m_count;
  };
  if (!my_turn()) {
    // Told outside the lock: the event goes through the page's sink.
    lock.unlock();
    if (waiting) waiting();
    lock.lock();
  }
  // The mark is read under this lock, and a cancel wakes the waiters after setting it.
  m_changed.wait(lock, [&] { return my_turn() || job.cancelled(); });
  // A job whose turn came with its cancel goes on: its first step sees the cancel.
  const bool go = my_turn();
  m_waiting.erase(ticket);
  if (!go) {
    // The next in line may be free to go now.
    m_changed.notify_all();
    return cancel_failure();
  }
  ++m_running;
  return std::shared_ptr<void>(nullptr, [this](void*) {
    {
      std::lock_guard release(m_lock);
      --m_running;
    }
    m_changed.notify_all();
  });
}

void ConversionSlots::wake() {
  // Taking the lock orders the wake after a waiter's last look at the mark.
  { std::lock_guard lock(m_lock); }
  m_changed.notify_all();
}

}  // namespace quillet
