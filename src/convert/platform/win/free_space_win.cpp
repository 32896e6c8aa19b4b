#include <windows.h>

#include <system_error>

#include "convert/free_space.hpp"

namespace quillet {

Result<uint64_t> free_bytes(const std::filesystem::path& folder) {
  std::filesystem::path at = folder.empty() ? std::filesystem::path(".") : folder;
  std::error_code ec;
  // The folder a run will make is on the volume of the nearest one that is there.
  while (!std::filesystem::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  ULARGE_INTEGER available{};
  // The caller's share: quotas count, as they do for the tools that write there.
  if (!GetDiskFreeSpaceExW(at.c_str(), &available, nullptr, nullptr)) {
    return fail(std::system_category().message(static_cast<int>(GetLastError())));
  }
  return static_cast<uint64_t>(available.QuadPart);
}

}  // namespace quillet
