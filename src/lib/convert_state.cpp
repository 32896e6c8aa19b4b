/*
 * Tracks, by id, which processes are running and which jobs were asked to stop. A cancel request
 * is a flag that stays set until it is cleared, whether or not a process is registered, while
 * taking a process out hands its ownership to the caller.
 */
#include "lib/convert_state.hpp"

namespace quillet {

void ConvertState::request_cancel(const std::string& id) {
  std::lock_guard lock(m_cancel_lock);
  m_cancel_requests.insert(id);
}

void ConvertState::clear_cancel_request(const std::string& id) {
  std::lock_guard lock(m_cancel_lock);
  m_cancel_requests.erase(id);
}

bool ConvertState::cancel_requested(const std::string& id) const {
  std::lock_guard lock(m_cancel_lock);
  return m_cancel_requests.contains(id);
}

void ConvertState::register_process(const std::string& id, std::shared_ptr<RunningProcess> process) {
  std::shared_ptr<RunningProcess> replaced;
  {
    std::lock_guard lock(m_running_lock);
    auto& slot = m_running[id];
    replaced = std::move(slot);
    slot = std::move(process);
  }
  // `replaced` is released here, outside the lock, without being stopped.
}

std::shared_ptr<RunningProcess> ConvertState::take_process(const std::string& id) {
  std::lock_guard lock(m_running_lock);
  auto it = m_running.find(id);
  if (it == m_running.end()) return nullptr;
  auto process = std::move(it->second);
  m_running.erase(it);
  return process;
}

// The flag is set first, so a cancel that finds no process yet is still recorded. The process is
// stopped under the registry lock and stays registered.
void ConvertState::cancel(const std::string& id) {
  request_cancel(id);
  std::lock_guard lock(m_running_lock);
  if (auto it = m_running.find(id); it != m_running.end() && it->second) it->second->terminate();
}

}  // namespace quillet
