// Windows has no exec: the program runs as our child with our standard streams and console,
// in our job (so a cancel that ends the job ends it too), and its exit code becomes ours.

#include <windows.h>

#include <filesystem>

#include "base/platform/win/wide.hpp"
#include "launcher.hpp"

namespace quillet {
namespace {

std::filesystem::path own_folder() {
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = 0;
  while ((n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()))) >= self.size()) {
    self.resize(self.size() * 2);
  }
  self.resize(n);
  return std::filesystem::path(self).parent_path();
}

}  // namespace

std::string run_in_place(const std::string& program, const std::vector<std::string>& args) {
  // A bare name is the tool beside this launcher in the engine tree.
  std::filesystem::path path(win::to_wide(program));
  if (!path.has_parent_path()) path = own_folder() / path;
  const std::wstring exe = path.native();
  std::wstring command_line;
  win::append_command_argument(command_line, exe);
  for (const auto& a : args) win::append_command_argument(command_line, win::to_wide(a));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return win::last_error_text();
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  ExitProcess(code);
}

}  // namespace quillet
