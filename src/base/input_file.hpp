#pragma once
// Inputs are read only when they are regular files: opening a pipe or a device named like a
// map would block until something writes to it, or never end.

#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quillet {

// "“{}” is not a regular file (a folder, pipe or device); choose the map file itself."
std::string not_a_regular_file_text(const std::filesystem::path& path);

// Refuses a path that exists and is not a regular file (symlinks followed). A missing path
// passes: the step that opens it says what is wrong.
Status require_regular_file(const std::filesystem::path& path);

}  // namespace quillet
