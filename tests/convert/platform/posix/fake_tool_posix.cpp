/*
 * Gives the fake tool its POSIX behaviour as a child process: it writes, sleeps, hangs or dies on
 * request, and reports which descriptors and how much input it was given.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_tool_platform.hpp"

namespace fake_tool {

void write_all(int stream, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take just part of the bytes, so the loop goes on from there; an error ends it
    // silently.
    const ssize_t n = ::write(stream, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void sleep_ms(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

std::string inherited_descriptors() {
  std::string out = "fds:";
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out + " unknown\n";
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = std::atoi(name.c_str());
    // Skips the standard streams and the descriptor opened for this listing.
    if (fd > 2 && fd != own) out += " " + name;
  }
  ::closedir(dir);
  return out + "\n";
}

std::uint64_t start_sleeping_child() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The grandchild keeps no pipe open, so only a group kill ends it.
    ::close(1);
    ::close(2);
    while (true) ::pause();
  }
  return static_cast<std::uint64_t>(pid);
}

void hang() {
  while (true) ::pause();
}

void close_stderr() { ::close(2); }

std::size_t stdin_byte_count() {
  std::size_t total = 0;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(0, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(n);
  return total;
}

void end_abnormally(int n) {
  ::raise(n);
  // Reached if the signal didn't end the process; signal 9 would give 137, as shells report it.
  std::_Exit(128 + n);
}

}  // namespace fake_tool
