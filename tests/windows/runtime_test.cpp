// Finding the WebView2 Runtime: the folder named by the environment, the per-machine entries,
// the per-user entry, and none. Runs in the tests' own wine prefix, whose registry it edits and
// restores (the "wine_registry" lock keeps other tests out meanwhile).
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell/platform/win/runtime_win.hpp"

namespace quillet::shell::win {
namespace {

// The node name is spelled out, so a 64-bit process reaches the 32-bit view of the registry
// without a special access flag.
const std::wstring kMachine64 = std::wstring(L"SOFTWARE\\WOW6432Node\\") + kRuntimeClientKey;
const std::wstring kMachine32 = std::wstring(L"SOFTWARE\\") + kRuntimeClientKey;
const std::wstring kUser = std::wstring(L"Software\\") + kRuntimeClientKey;

// Creates the key when it is missing. A failed assertion here leaves this helper, not the test
// that called it. The size is in bytes and counts the terminator, so an empty pv still writes two
// bytes.
void set_pv(HKEY root, const std::wstring& key, const wchar_t* pv) {
  ASSERT_EQ(
      RegSetKeyValueW(root, key.c_str(), L"pv", REG_SZ, pv, static_cast<DWORD>((wcslen(pv) + 1) * sizeof(wchar_t))),
      ERROR_SUCCESS);
}

// The result is ignored because deleting a key that is not there is the normal case in SetUp.
void clear(HKEY root, const std::wstring& key) { RegDeleteTreeW(root, key.c_str()); }

class RuntimeFinder : public ::testing::Test {
 protected:
  // Cleans first as well, so entries left by a run that was cut short cannot satisfy a lookup.
  void SetUp() override { TearDown(); }
  void TearDown() override {
    // A null value removes the variable instead of setting it to an empty one.
    SetEnvironmentVariableW(kBrowserFolderVariable, nullptr);
    clear(HKEY_LOCAL_MACHINE, kMachine64);
    clear(HKEY_LOCAL_MACHINE, kMachine32);
    clear(HKEY_CURRENT_USER, kUser);
  }
};

TEST_F(RuntimeFinder, nothing_installed_is_not_found) {
  auto found = find_runtime();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "the WebView2 Runtime is not installed");
}

TEST_F(RuntimeFinder, each_registry_place_is_found_with_its_version) {
  struct Case {
    HKEY root;
    std::wstring key;
    RuntimeSource source;
  };
  const Case cases[] = {{HKEY_LOCAL_MACHINE, kMachine64, RuntimeSource::kMachine},
                        {HKEY_LOCAL_MACHINE, kMachine32, RuntimeSource::kMachine},
                        {HKEY_CURRENT_USER, kUser, RuntimeSource::kUser}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(source_name(c.source)));
    set_pv(c.root, c.key, L"120.0.2210.91");
    auto found = find_runtime();
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->source, c.source);
    EXPECT_EQ(found->version, "120.0.2210.91");
    EXPECT_TRUE(found->folder.empty());
    // Without this the per-machine entry would still be there when the per-user case runs, and
    // would be found in its place.
    clear(c.root, c.key);
  }
}

TEST_F(RuntimeFinder, an_empty_or_zero_version_means_not_installed) {
  for (const wchar_t* pv : {L"", L"0.0.0.0"}) {
    set_pv(HKEY_CURRENT_USER, kUser, pv);
    // Both places get the bad value, so skipping one must not lead to accepting the other.
    set_pv(HKEY_LOCAL_MACHINE, kMachine64, pv);
    EXPECT_FALSE(find_runtime());
  }
}

TEST_F(RuntimeFinder, per_machine_comes_before_per_user) {
  // The two versions differ so that the result shows which entry was read.
  set_pv(HKEY_CURRENT_USER, kUser, L"119.0.1.1");
  set_pv(HKEY_LOCAL_MACHINE, kMachine64, L"120.0.2.2");
  auto found = find_runtime();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, RuntimeSource::kMachine);
  EXPECT_EQ(found->version, "120.0.2.2");
}

TEST_F(RuntimeFinder, the_environment_folder_wins_when_it_holds_the_browser) {
  const auto dir = std::filesystem::temp_directory_path() / L"quillet-runtime-finder";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // A valid entry to fall back on: if the bad folder were merely skipped, the lookup would succeed
  // and the test would notice.
  set_pv(HKEY_CURRENT_USER, kUser, L"119.0.1.1");
  SetEnvironmentVariableW(kBrowserFolderVariable, dir.c_str());

  auto missing = find_runtime();
  ASSERT_FALSE(missing) << "a folder without msedgewebview2.exe is refused, not passed over";
  EXPECT_NE(missing.error().find("holds no msedgewebview2.exe"), std::string::npos) << missing.error();

  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next lookup.
  std::ofstream(dir / L"msedgewebview2.exe") << "MZ";
  auto found = find_runtime();
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->source, RuntimeSource::kEnvironment);
  EXPECT_EQ(found->folder, dir);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillet::shell::win
