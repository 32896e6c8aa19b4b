#pragma once
// What the runner tests check of the system (platform/<name>/runner_platform_<name>.cpp).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillet::test {

// No child of this process is left, running or (POSIX) as a zombie.
void expect_no_children();

// The process has ended (or was killed and awaits its reaper).
bool process_gone(std::uint64_t pid);

std::uint64_t own_process_id();

// Sets or (with no value) removes a variable of this process's environment.
void set_environment(const std::string& name, const std::string* value);

// What a child would receive beyond its three standard streams, in the fake tool's "fds:"
// format, if nothing of the runner's own leaked to it.
std::string inheritable_descriptors();

// The detail of a tool that ended abnormally with nothing to say (POSIX: by signal n; Windows:
// the fake tool's exit code 0xC000000n).
std::string abnormal_end_detail(int n);

// The system's text for starting a file that is no program.
std::string not_a_program_text();

// Paths in this system's spelling and the tool argument each must become.
struct PathArgumentCase {
  std::filesystem::path path;
  std::string argument;
};
std::vector<PathArgumentCase> path_argument_cases();

}  // namespace quillet::test
