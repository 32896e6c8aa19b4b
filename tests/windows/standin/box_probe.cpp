// Starts a program, waits for the message box it shows, answers it with OK and prints one JSON
// line: the box's title and text, and the program's exit status.
//
// usage: windows_box_probe PROGRAM [ARG...]
#include <windows.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// Travels through EnumWindows as an LPARAM; box stays null until find_box has a match.
struct Search {
  DWORD pid;
  HWND box;
};

// Matches on process and on the system's dialog class, which message boxes use. Returning FALSE
// ends the enumeration at the first match.
BOOL CALLBACK find_box(HWND hwnd, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD pid = 0;
  GetWindowThreadProcessId(hwnd, &pid);
  wchar_t cls[64] = {};
  GetClassNameW(hwnd, cls, 64);
  if (pid == search->pid && std::wstring(cls) == L"#32770") {
    search->box = hwnd;
    return FALSE;
  }
  return TRUE;
}

std::string utf8(const std::wstring& text) {
  // The length -1 makes n count the terminator: "OK" gives n = 3 and a string of 2. A failed call
  // gives 0 and an empty result.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Status 2 means no program was named and 3 that it did not start; neither prints JSON.
  if (argc < 2) return 2;
  std::wstring command;
  for (int i = 1; i < argc; ++i) command += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it needs the string's own buffer.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
  nlohmann::json out = {{"box", false}};
  Search search{pi.dwProcessId, nullptr};
  // The wait is also the pause between looks: 600 rounds of 100 ms give the box about a minute,
  // and a program that exits ends the search early.
  for (int i = 0; i < 600 && search.box == nullptr; ++i) {
    if (WaitForSingleObject(pi.hProcess, 100) == WAIT_OBJECT_0) break;
    EnumWindows(&find_box, reinterpret_cast<LPARAM>(&search));
  }
  if (search.box != nullptr) {
    wchar_t title[256] = {};
    wchar_t text[2048] = {};
    GetWindowTextW(search.box, title, 256);
    GetDlgItemTextW(search.box, 0xFFFF, text, 2048);  // the box's text control
    out = {{"box", true}, {"title", utf8(title)}, {"text", utf8(text)}};
    PostMessageW(search.box, WM_COMMAND, IDOK, 0);
  }
  // This value stays in the output if the program is still running after another 60 seconds.
  DWORD code = 259;
  if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
  out["exit"] = code;
  std::printf("%s\n", out.dump().c_str());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}
