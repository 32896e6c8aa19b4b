// Stop requests on Windows: a console control handler (Ctrl-C, Ctrl-Break, the console
// closing). The system calls it on a thread of its own, so it hands over directly.

#include <windows.h>

#include <csignal>
#include <cstdio>
#include <mutex>

#include "cli/stop_signals.hpp"

namespace quillet {
namespace {

// The POSIX numbers, so exit statuses read the same on both (128 + n).
constexpr int kInterrupt = SIGINT;
constexpr int kTermination = SIGTERM;
constexpr int kBrokenPipe = 13;

std::mutex g_lock;
StopSignals* g_current = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
  std::lock_guard lock(g_lock);
  if (g_current == nullptr) return FALSE;
  g_current->request(event == CTRL_C_EVENT ? kInterrupt : kTermination);
  return TRUE;
}

}  // namespace

struct StopSignals::Impl {
  std::function<void(int)> on_stop;
};

StopSignals::StopSignals(std::function<void(int)> on_stop) : m_impl(std::make_unique<Impl>()) {
  m_impl->on_stop = std::move(on_stop);
  std::lock_guard lock(g_lock);
  g_current = this;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(on_console_event, FALSE);
  std::lock_guard lock(g_lock);
  g_current = nullptr;
}

void StopSignals::request(int signal) noexcept {
  if (m_impl->on_stop) m_impl->on_stop(signal);
}

// Writes to a closed pipe already fail with an error here; nothing ends the process.
void ignore_broken_pipe() {}

int interrupt_signal() { return kInterrupt; }
int termination_signal() { return kTermination; }
int broken_pipe_signal() { return kBrokenPipe; }

}  // namespace quillet
