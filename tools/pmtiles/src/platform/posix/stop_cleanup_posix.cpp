/*
 * Deletes the registered temp file when a signal stops the process, or when remove_temp_now() is
 * called; both use the path in g_temp_path.
 */
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

#include "pmtiles/stop_cleanup.hpp"

namespace quillet::pmtiles {
namespace {

// The temp file's name, kept where a signal handler can reach it without allocating.
char g_temp_path[4096] = {};

extern "C" void remove_temp_and_die(int signal_number) {
  if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
  // Raising the signal again with its default action lets the parent process see a death by that
  // signal, not a normal exit.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

}  // namespace

long process_id() { return static_cast<long>(::getpid()); }

void remove_when_stopped(const std::filesystem::path& temp) {
  const std::string text = temp.string();
  if (text.size() >= sizeof g_temp_path) return;
  // The path, with its terminating zero, is complete before any handler that reads it is
  // installed.
  std::memcpy(g_temp_path, text.c_str(), text.size() + 1);
  struct sigaction action {};
  action.sa_handler = remove_temp_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

void remove_temp_now() noexcept {
  if (g_temp_path[0] != '\0') ::unlink(g_temp_path);
}

}  // namespace quillet::pmtiles
