#pragma once
// The program-wide registry of running engine processes and cancel requests.
// Two locks, each held only for its own map or set operation and never together.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quillet {

// A started tool as the registry sees it: something that can be asked to stop.
class RunningProcess {
 public:
  virtual ~RunningProcess() = default;
  // Ends the process (and what it started) as if it exited with code 1; failures are ignored.
  virtual void terminate() noexcept = 0;
};

class ConvertState {
 public:
  void request_cancel(const std::string& id);
  void clear_cancel_request(const std::string& id);
  bool cancel_requested(const std::string& id) const;

  // A handle already stored under the id is replaced and released without stopping it.
  void register_process(const std::string& id, std::shared_ptr<RunningProcess> process);
  std::shared_ptr<RunningProcess> take_process(const std::string& id);

  // The body of `cancel_file`: request the cancel, then terminate the registered process if any.
  void cancel(const std::string& id);

 private:
  mutable std::mutex m_running_lock;
  std::unordered_map<std::string, std::shared_ptr<RunningProcess>> m_running;
  mutable std::mutex m_cancel_lock;
  std::unordered_set<std::string> m_cancel_requests;
};

}  // namespace quillet
