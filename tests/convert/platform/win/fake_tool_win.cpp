#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "fake_tool_platform.hpp"

namespace fake_tool {

void write_all(int stream, const std::string& bytes) {
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0) return;
    done += n;
  }
}

void sleep_ms(int ms) { Sleep(static_cast<DWORD>(ms)); }

// Windows has no descriptor list to read: the test names the inheritable handles it holds
// (QUILLET_FAKE_PROBE_HANDLES, numbers separated by blanks) and the tool says which it got.
std::string inherited_descriptors() {
  std::string out = "fds:";
  const char* probe = std::getenv("QUILLET_FAKE_PROBE_HANDLES");
  std::istringstream in(probe != nullptr ? probe : "");
  unsigned long long value = 0;
  while (in >> value) {
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    DWORD flags = 0;
    // The probe is a set event: only the inherited handle itself answers as signalled.
    if (GetHandleInformation(h, &flags) && WaitForSingleObject(h, 0) == WAIT_OBJECT_0) {
      out += " " + std::to_string(value);
    }
  }
  return out + "\n";
}

std::uint64_t start_sleeping_child() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring command_line = L"fake_tool hang";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle inherited: only the job can end it.
  if (!CreateProcessW(self.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &si, &pi)) {
    return 0;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

void hang() {
  while (true) Sleep(INFINITE);
}

void close_stderr() {
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

std::size_t stdin_byte_count() {
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  std::size_t total = 0;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) total += n;
  return total;
}

void end_abnormally(int n) {
  constexpr UINT kAbnormal = 0xC0000000U;
  TerminateProcess(GetCurrentProcess(), kAbnormal | static_cast<UINT>(n));
  std::_Exit(1);
}

}  // namespace fake_tool
