/*
 * Finds the running executable through the /proc/self/exe link and returns the directory that
 * holds it, or a failure text.
 */
#include "lib/startup.hpp"

#include <system_error>

namespace quillet {

Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot locate the program's resource directory: " + ec.message());
  return exe.parent_path();
}

}  // namespace quillet
