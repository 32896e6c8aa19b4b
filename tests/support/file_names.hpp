#pragma once
// A file name that is not valid text on this system: a stray byte on POSIX, a lone UTF-16
// surrogate on Windows. Both can name a real file; neither can be shown as it is.

#include <filesystem>
#include <string>

namespace quillet::test {

inline std::filesystem::path not_text_name(const std::string& ascii_tail) {
#ifdef _WIN32
  return std::filesystem::path(L"\xD800" + std::wstring(ascii_tail.begin(), ascii_tail.end()));
#else
  return std::filesystem::path("\xFF" + ascii_tail);
#endif
}

}  // namespace quillet::test
