/*
 * Decides which WebView2 Runtime the program will use and supplies the texts that go with the
 * answer. find_runtime looks at the environment variable first, and a value that fits the buffer
 * settles the matter, as a success or as an error. Otherwise it reads version strings through
 * registry_string and takes the first that installed_version accepts. A registry value that is
 * absent or unreadable becomes an empty string, so it counts as not installed.
 */
#include "shell/platform/win/runtime_win.hpp"

#include <windows.h>

#include <string>
#include <system_error>

#include "shell/platform/win/win_text.hpp"

namespace quillet::shell::win {
namespace {

std::wstring registry_string(HKEY root, const std::wstring& key, const wchar_t* name) {
  DWORD bytes = 0;
  // This call asks for the size in bytes; the second one reads the data.
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0) {
    return {};
  }
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) return {};
  // The reported size counts the terminator: "1.2" takes 8 bytes, so 4 characters are allocated
  // and this cut leaves 3.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

bool installed_version(const std::wstring& pv) { return !pv.empty() && pv != L"0.0.0.0"; }

}  // namespace

const wchar_t kRuntimeMissingText[] =
    L"Quillet Tile Converter needs the Microsoft Edge WebView2 Runtime, which is not installed on this computer.\n\n"
    L"Get the Evergreen WebView2 Runtime from Microsoft's WebView2 download page "
    L"(https://developer.microsoft.com/microsoft-edge/webview2/), install it, and start the program again.\n\n"
    L"The command-line program quillet-cli.exe works without it.";

const char* source_name(RuntimeSource source) {
  switch (source) {
    case RuntimeSource::kEnvironment:
      return "environment";
    case RuntimeSource::kMachine:
      return "machine";
    case RuntimeSource::kUser:
      return "user";
  }
  return "?";
}

Result<RuntimeFound> find_runtime() {
  wchar_t folder[MAX_PATH * 4];
  const DWORD length = GetEnvironmentVariableW(kBrowserFolderVariable, folder, static_cast<DWORD>(std::size(folder)));
  // Zero means unset or empty; a length of 1040 or more means the value did not fit. Both go on to
  // the registry.
  if (length > 0 && length < std::size(folder)) {
    const std::filesystem::path dir(folder);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dir / L"msedgewebview2.exe", ec)) {
      // A wrong folder ends the search, so an installed runtime does not hide the mistake.
      return fail(narrow(kBrowserFolderVariable) + " names " + narrow(dir.wstring()) +
                  ", which holds no msedgewebview2.exe");
    }
    return RuntimeFound{RuntimeSource::kEnvironment, "", dir};
  }
  const std::wstring client(kRuntimeClientKey);
  for (const wchar_t* prefix : {L"SOFTWARE\\WOW6432Node\\", L"SOFTWARE\\"}) {
    const std::wstring pv = registry_string(HKEY_LOCAL_MACHINE, prefix + client, L"pv");
    if (installed_version(pv)) return RuntimeFound{RuntimeSource::kMachine, narrow(pv), {}};
  }
  const std::wstring pv = registry_string(HKEY_CURRENT_USER, L"Software\\" + client, L"pv");
  if (installed_version(pv)) return RuntimeFound{RuntimeSource::kUser, narrow(pv), {}};
  return fail("the WebView2 Runtime is not installed");
}

}  // namespace quillet::shell::win
