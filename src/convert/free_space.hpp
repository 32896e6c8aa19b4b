#pragma once
// The free space of the file system that holds a folder, as the user may fill it. Each platform
// supplies one implementation (platform/<name>/free_space_<name>.cpp, chosen by CMake).

#include <cstdint>
#include <filesystem>
#include <functional>

#include "base/result.hpp"

namespace quillet {

// Bytes an unprivileged program may still write under `folder`; a folder that is not there yet
// is measured at its nearest existing parent. A failure is the system's text.
Result<uint64_t> free_bytes(const std::filesystem::path& folder);

// Where a caller reads free space from: free_bytes, or a stand-in in tests.
using FreeSpaceSource = std::function<Result<uint64_t>(const std::filesystem::path&)>;

}  // namespace quillet
