#pragma once
// What a tile package file offers before any tile is read: the checks a conversion makes
// first, and the zoom range they leave. Inspection turns this into its answer.

#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

// `package` is kTpkPackage or kTpkxPackage. The range is a classic cache's declared levels, or
// the web zooms of a V2 cache's levels that hold bundles; the failure is the package's own
// refusal text. The archive is closed before this returns.
Result<LevelRange> check_package_file(const std::filesystem::path& path, std::string_view package);

// The same check, and where the package's data lie (Web Mercator metres: xmin, ymin, xmax,
// ymax) when it says.
struct PackageFacts {
  LevelRange levels;
  std::optional<std::array<double, 4>> extent;
};
Result<PackageFacts> inspect_package_file(const std::filesystem::path& path, std::string_view package);

}  // namespace quillet
