#pragma once
// The two Unicode rules text.cpp needs from the platform: ICU where it is installed, the
// system's own case mapping on Windows (platform/<name>/unicode_<name>.cpp, chosen by CMake).

#include <string>
#include <string_view>

namespace quillet::unicode_detail {

// Full lower-casing (root locale) of valid UTF-8.
std::string lower_valid_utf8(std::string_view utf8);

// The White_Space property.
bool is_white_space(char32_t c);

}  // namespace quillet::unicode_detail
