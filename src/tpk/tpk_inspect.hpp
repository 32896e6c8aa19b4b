#pragma once
// What inspection answers for a tile package: the package's own checks as the verdict; as
// the zoom range, a classic cache's declared levels or the web zooms of a V2 cache's levels
// that hold bundles.

#include <cstdint>
#include <filesystem>

#include "lib/records.hpp"

namespace quillet {

// Never fails: a package that cannot be read or converted is an "unsupported" verdict.
// The archive is closed before this returns.
InspectResult inspect_tpk(const std::filesystem::path& path, uint64_t size_bytes);
InspectResult inspect_tpkx(const std::filesystem::path& path, uint64_t size_bytes);

}  // namespace quillet
