#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "convert/free_space.hpp"

namespace quillet {

Result<uint64_t> free_bytes(const std::filesystem::path& folder) {
  std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  std::error_code ec;
  // The folder a run will make is on the file system of the nearest one that is there.
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct statvfs fs {};
  if (statvfs(at.c_str(), &fs) != 0) return fail(std::strerror(errno));
  // f_bavail, not f_bfree: the blocks kept for the superuser are not ours to fill.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

}  // namespace quillet
