#pragma once
// A fresh, empty folder of its own under the system's temporary folder, removed with
// everything in it when the object goes.

#include <filesystem>
#include <string>

namespace quillet::test {

class TempDir {
 public:
  // `tag` shows in the folder's name, to tell whose leftovers a crashed run left.
  explicit TempDir(const std::string& tag = "quillet-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

}  // namespace quillet::test
