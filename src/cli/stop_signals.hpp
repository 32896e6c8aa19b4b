#pragma once
// Being asked to stop (Ctrl-C, a termination request, a reader that went away), as the
// command-line front end sees it. Each platform supplies one implementation
// (platform/<name>/stop_signals_<name>.cpp, chosen by CMake).

#include <functional>
#include <memory>

namespace quillet {

// While it lives, an interrupt or a termination request no longer ends the process: it
// calls `on_stop` with the signal number on a thread of its own (once per request). The
// previous handling comes back when it ends. One at a time per process.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> on_stop);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Delivers a stop as if `signal` had arrived; callable from any thread.
  void request(int signal) noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> m_impl;
};

// Writing to a pipe whose reader is gone fails instead of ending the process.
void ignore_broken_pipe();

// The signal numbers the front end reports as exit status 128 + n.
int interrupt_signal();
int termination_signal();
int broken_pipe_signal();

}  // namespace quillet
