#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/platform/win/wide.hpp"
#include "runner_platform.hpp"

namespace quillet::test {

namespace {

// Creation time of a process, 0 when it cannot be asked (gone, or not ours to ask).
std::uint64_t created_at(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A snapshot names a parent by id only, and ids are reused: a process left running by an
// earlier owner of our id looks like our child. Ours were created after us.
bool started_after_us(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  const std::uint64_t theirs = created_at(h);
  CloseHandle(h);
  return theirs != 0 && theirs >= created_at(GetCurrentProcess());
}

}  // namespace

void expect_no_children() {
  // Windows keeps no zombies: what matters is that no child still runs.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::string running;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == self && !process_gone(entry.th32ProcessID) &&
        started_after_us(entry.th32ProcessID)) {
      running += " " + std::to_string(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  EXPECT_EQ(running, "") << "children still running";
}

bool process_gone(std::uint64_t pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

std::uint64_t own_process_id() { return GetCurrentProcessId(); }

void set_environment(const std::string& name, const std::string* value) {
  // _putenv_s keeps the C runtime's copy and the process environment in step.
  ASSERT_EQ(_putenv_s(name.c_str(), value != nullptr ? value->c_str() : ""), 0);
}

std::string inheritable_descriptors() {
  // One inheritable handle of our own that a careless start would pass on; the fake tool
  // reports it when it has it.
  static HANDLE probe = [] {
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = CreateEventW(&sa, TRUE, TRUE, nullptr);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(h));
    _putenv_s("QUILLET_FAKE_PROBE_HANDLES", value.c_str());
    return h;
  }();
  EXPECT_NE(probe, nullptr);
  return "fds:";
}

std::string abnormal_end_detail(int n) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", 0xC0000000U | static_cast<unsigned>(n));
  return std::string("exit status ") + hex;
}

std::string not_a_program_text() { return win::error_text(ERROR_BAD_EXE_FORMAT); }

std::vector<PathArgumentCase> path_argument_cases() {
  return {
      {L"-x.tif", ".\\-x.tif"},
      {L"maps\\a.tif", ".\\maps\\a.tif"},
      {L"\u00E9.tif", ".\\\xC3\xA9.tif"},
      {L"C:\\maps\\a.tif", "C:\\maps\\a.tif"},
      {L"\\\\server\\share\\a.tif", "\\\\server\\share\\a.tif"},
      // Relative to the current drive's root, and to drive D's current folder.
      {L"\\maps\\a.tif", "\\maps\\a.tif"},
      {L"D:a.tif", "D:a.tif"},
      {L"", ""},
  };
}

}  // namespace quillet::test
