#pragma once
// What inspection answers for a classic .tpk: the package's own checks as the verdict and
// its declared cache levels as the zoom range.

#include <cstdint>
#include <filesystem>

#include "lib/records.hpp"

namespace quillet {

// Never fails: a package that cannot be read or converted is an "unsupported" verdict.
// The archive is closed before this returns.
InspectResult inspect_tpk(const std::filesystem::path& path, uint64_t size_bytes);

}  // namespace quillet
