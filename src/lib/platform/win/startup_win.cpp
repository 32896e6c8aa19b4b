/*
 * Asks Windows for the running module's path and returns its directory, or a failure text.
 */
#include <windows.h>

#include <string>

#include "base/platform/win/wide.hpp"
#include "lib/startup.hpp"

namespace quillet {

Result<std::filesystem::path> executable_dir() {
  // The module path can exceed MAX_PATH; grow until it fits.
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail("cannot locate the program's resource directory: " + win::last_error_text());
    // A truncated path returns the full buffer size, so only a smaller n proves a fit: 260 of 260
    // retries with 520.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quillet
