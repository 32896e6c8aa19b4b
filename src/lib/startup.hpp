#pragma once
// Identity of the program and where its resources are.

#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/version.hpp"

namespace quillet {

inline constexpr std::string_view kProductName = "Quillet Tile Converter";
inline constexpr std::string_view kAppId = "org.quillet.TileConverter";

// The directory of the running executable: the default resource directory.
Result<std::filesystem::path> executable_dir();

}  // namespace quillet
