#pragma once
// Finding the installed WebView2 Runtime the documented ways, and the loader library that
// enters it.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace quillet::shell::win {

// The runtime's client id in the updater's registry entries.
inline constexpr wchar_t kRuntimeClientKey[] =
    L"Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Names a folder holding msedgewebview2.exe; it wins over the installed runtime.
inline constexpr wchar_t kBrowserFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// The loader library shipped beside a program, and its documented export.
inline constexpr wchar_t kLoaderLibrary[] = L"WebView2Loader.dll";
inline constexpr char kLoaderEntry[] = "CreateCoreWebView2EnvironmentWithOptions";

enum class RuntimeSource { kEnvironment, kMachine, kUser };

struct RuntimeFound {
  RuntimeSource source;
  std::string version;           // the registry's "pv"; "" for a folder named by the variable
  std::filesystem::path folder;  // the variable's folder; empty for an installed runtime
};

// The variable's folder first, then the per-machine entries (64-bit and 32-bit Windows), then the
// per-user one; a "pv" that is empty or "0.0.0.0" means not installed.
Result<RuntimeFound> find_runtime();

const char* source_name(RuntimeSource source);

// The text of the box shown when no runtime is found.
extern const wchar_t kRuntimeMissingText[];

}  // namespace quillet::shell::win
