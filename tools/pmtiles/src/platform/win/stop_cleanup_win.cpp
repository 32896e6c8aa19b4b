#include <windows.h>

#include <cwchar>

#include "pmtiles/stop_cleanup.hpp"

namespace quillet::pmtiles {
namespace {

// Kept where the console handler can reach it without allocating.
wchar_t g_temp_path[32768] = {};

BOOL WINAPI remove_temp(DWORD /*event*/) {
  if (g_temp_path[0] != L'\0') DeleteFileW(g_temp_path);
  return FALSE;  // the default handling then ends the process
}

}  // namespace

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

// A job termination (a cancel) ends the process without notice; the planner sweeps what
// such a run leaves behind.
void remove_when_stopped(const std::filesystem::path& temp) {
  const std::wstring& text = temp.native();
  if (text.size() >= sizeof g_temp_path / sizeof g_temp_path[0]) return;
  std::wmemcpy(g_temp_path, text.c_str(), text.size() + 1);
  SetConsoleCtrlHandler(remove_temp, TRUE);
}

void remove_temp_now() noexcept {
  if (g_temp_path[0] != L'\0') DeleteFileW(g_temp_path);
}

}  // namespace quillet::pmtiles
