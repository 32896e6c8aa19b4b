// Stop requests on POSIX: SIGINT, SIGTERM and SIGHUP handlers that write the signal number into a
// pipe, read by a watcher thread that calls the front end's handler outside signal context.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cli/stop_signals.hpp"

namespace quillet {
namespace {

// The handler takes no argument of ours, so the pipe's write end reaches it through this global;
// -1 means there is nowhere to write.
std::atomic<int> g_write_fd{-1};

// Runs in signal context, so it does no more than an atomic load and one write. errno is put back
// because the write may change it under the code that was interrupted.
extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const int fd = g_write_fd.load();
  const auto byte = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// No signal has the number 0, so this byte can tell the watcher to end.
constexpr unsigned char kQuit = 0;

}  // namespace

struct StopSignals::Impl {
  int read_fd = -1;
  int write_fd = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
  // A closed terminal stops the program as a kill does, and it cleans up the same way.
  struct sigaction old_hup {};
  std::thread watcher;
};

StopSignals::StopSignals(std::function<void(int)> on_stop) : m_impl(std::make_unique<Impl>()) {
  int fds[2] = {-1, -1};
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no pipe: the default handling stays
  m_impl->read_fd = fds[0];
  m_impl->write_fd = fds[1];
  g_write_fd = fds[1];
  m_impl->watcher = std::thread([fd = fds[0], on_stop = std::move(on_stop)] {
    while (true) {
      unsigned char sig = kQuit;
      const ssize_t n = ::read(fd, &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || sig == kQuit) return;
      on_stop(sig);
    }
  });
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &m_impl->old_int);
  ::sigaction(SIGTERM, &action, &m_impl->old_term);
  ::sigaction(SIGHUP, &action, &m_impl->old_hup);
}

StopSignals::~StopSignals() {
  if (m_impl->write_fd < 0) return;
  ::sigaction(SIGINT, &m_impl->old_int, nullptr);
  ::sigaction(SIGTERM, &m_impl->old_term, nullptr);
  ::sigaction(SIGHUP, &m_impl->old_hup, nullptr);
  request(kQuit);
  if (m_impl->watcher.joinable()) m_impl->watcher.join();
  g_write_fd = -1;
  ::close(m_impl->write_fd);
  ::close(m_impl->read_fd);
}

void StopSignals::request(int signal) noexcept {
  if (m_impl->write_fd < 0) return;
  const auto byte = static_cast<unsigned char>(signal);
  (void)!::write(m_impl->write_fd, &byte, 1);
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

int interrupt_signal() { return SIGINT; }
int termination_signal() { return SIGTERM; }
int broken_pipe_signal() { return SIGPIPE; }

}  // namespace quillet
