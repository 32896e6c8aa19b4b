#pragma once
// Folders named on the command line stand for the map files inside them.

#include <ostream>
#include <string>
#include <vector>

namespace quillet {

inline constexpr const char* kAllLevelsFlag = "--all-levels";

// Each argument that is a folder is replaced by its map files (one level, or every level with
// `all_levels`), in a stable order; what was left out and a cap reached are said on `err`.
// A folder that cannot be read is said there too and stands for nothing.
std::vector<std::string> expand_folders(const std::vector<std::string>& args, bool all_levels, std::ostream& err);

}  // namespace quillet
