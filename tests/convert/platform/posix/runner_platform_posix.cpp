/*
 * Gives the runner tests their POSIX checks: whether children and processes are gone, which
 * descriptors a child would inherit, and the texts and path forms expected on this platform.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runner_platform.hpp"

namespace quillet::test {

void expect_no_children() {
  // Cleared first so that ECHILD, meaning no children are left, can only come from this call.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

bool process_gone(std::uint64_t pid) {
  // Signal 0 delivers nothing and just tests whether the process exists.
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == ESRCH;
  // Killed but not yet reaped by whoever adopted it counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  // The line starts like "123 (sh) Z", so the third word is the state.
  stat >> pid_text >> name >> state;
  return state == "Z" || state == "X";
}

std::uint64_t own_process_id() { return static_cast<std::uint64_t>(::getpid()); }

void set_environment(const std::string& name, const std::string* value) {
  if (value != nullptr) {
    ASSERT_EQ(::setenv(name.c_str(), value->c_str(), 1), 0);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::string inheritable_descriptors() {
  std::string out = "fds:";
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    // Descriptors without FD_CLOEXEC stay open across exec.
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0) out.append(" ").append(std::to_string(fd));
  }
  return out;
}

std::string abnormal_end_detail(int n) { return "ended by signal " + std::to_string(n); }

std::string not_a_program_text() { return "Permission denied"; }

// A relative path gets "./" so that a leading dash isn't read as an option.
std::vector<PathArgumentCase> path_argument_cases() {
  return {
      {"-x.tif", "./-x.tif"},
      {"maps/a.tif", "./maps/a.tif"},
      {"/maps/-a.tif", "/maps/-a.tif"},
      {"", ""},
  };
}

}  // namespace quillet::test
