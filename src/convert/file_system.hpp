#pragma once
// The few file-system calls the planner needs beyond std::filesystem: file identity and
// lock files that other processes see. Each platform supplies one implementation
// (platform/<name>/file_system_<name>.cpp, chosen by CMake).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace quillet {

// What tells one file from another, and one version of it from the next.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// The identity of the path itself (a symbolic link is not followed); `exists` false when
// there is nothing at the path or it cannot be read.
FileIdentity file_identity(const std::filesystem::path& path);

// An exclusive lock on a file, held while the object lives and released by the system
// when the process ends in any way, so a lock file left by a killed run blocks no one.
class LockFile {
 public:
  // Takes the lock on `path`, creating the file when `create` is set, and writes `content`
  // into it. Nothing when another live owner holds it (or, without `create`, when there is
  // no such file); a failure is the system's text.
  static Result<std::optional<LockFile>> acquire(const std::filesystem::path& path, bool create,
                                                 const std::string& content);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Releases the lock and leaves the file.
  ~LockFile();

  // What the file held when the lock was taken (its previous owner's content, if any).
  const std::string& previous_content() const { return m_previous; }
  const std::filesystem::path& path() const { return m_path; }

  // Deletes the file, then releases the lock: no one can take a lock on the deleted file.
  void remove() noexcept;

 private:
  // The handle's value when none is held (a moved-from or released lock).
  static constexpr std::intptr_t kNoHandle = -1;

  LockFile(std::intptr_t handle, std::filesystem::path path, std::string previous);
  void release() noexcept;

  std::intptr_t m_resources = kNoHandle;
  std::filesystem::path m_path;
  std::string m_previous;
};

// The id of this process, as lock files record it.
std::uint64_t current_process_id();

}  // namespace quillet
