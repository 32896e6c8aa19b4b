/*
 * Passes path bytes through unchanged both ways, since POSIX paths are plain bytes.
 */
#include "base/text.hpp"

namespace quillet {

std::string path_utf8(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path path_from_utf8(std::string_view bytes) { return std::filesystem::path(std::string(bytes)); }

}  // namespace quillet
