/*
 * Converts between UTF-8 and UTF-16, words system errors, and quotes arguments so that the usual
 * Windows splitting rules give them back unchanged.
 */
#include "base/platform/win/wide.hpp"

#include <windows.h>

namespace quillet::win {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  // The first call only measures and the second fills the string. Empty input returned earlier,
  // because the API rejects a length of zero.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) return "error " + std::to_string(code);
  // A view into the system's buffer, so it must be converted before LocalFree.
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = to_utf8(text);
  LocalFree(buffer);
  return out;
}

void append_command_argument(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line.push_back(L' ');
  // An empty argument needs quotes too, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes are special only before a quote: one backslash and a quote become three
      // backslashes and a quote.
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  // Doubled so that the closing quote is not escaped: a quoted folder ending in one backslash gets
  // two.
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

std::string last_error_text() { return error_text(GetLastError()); }

}  // namespace quillet::win
