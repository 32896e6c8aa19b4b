// POSIX file identity (lstat) and lock files (flock on a file that stays open while held).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "convert/file_system.hpp"

namespace quillet {
namespace {

// Identifies a file by device, inode, size and modification time, and claims a path with an
// exclusive flock on an open descriptor. Acquiring opens and locks the file, confirms that the
// path still names it, reads the old content and, with `create`, writes the new. An empty optional
// is no error: another holder has the lock, or without `create` there is no file to claim. The
// claim lasts until the descriptor closes.
std::string os_error_text(int err) { return std::system_category().message(err); }

constexpr int kLockAttempts = 8;
constexpr std::size_t kContentLimit = 4096;

std::string read_all(int fd) {
  std::string content;
  std::array<char, 512> buf{};
  off_t at = 0;
  // The limit is tested before each read, so full reads stop at exactly 4096 bytes (8 x 512),
  // while short reads can overshoot by up to 511.
  while (content.size() < kContentLimit) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
  return content;
}

}  // namespace

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  // Whole nanoseconds: 2 s and 5 ns become 2000000005.
  return {true, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNsPerSecond + st.st_mtim.tv_nsec};
}

Result<std::optional<LockFile>> LockFile::acquire(const std::filesystem::path& path, bool create,
                                                  const std::string& content) {
  const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == ELOOP) {
      // A link at a lock's name is none of ours (we make plain files): it locks nothing, and is
      // never followed. A new lock takes its place; the link itself goes, never its target.
      if (!create) return std::optional<LockFile>{};
      struct stat link {};
      if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::unlink(path.c_str()) != 0) {
        return fail(os_error_text(errno));
      }
      continue;
    }
    if (fd < 0) {
      if (!create && errno == ENOENT) return std::optional<LockFile>{};
      return fail(os_error_text(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return std::optional<LockFile>{};
      return fail(os_error_text(err));
    }
    // The owner we waited on may have deleted the file before releasing it: a lock on a
    // file no longer at the path claims nothing, so open the path again.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
      ::close(fd);
      if (!create) return std::optional<LockFile>{};
      continue;
    }
    std::string previous = read_all(fd);
    if (create) {
      if (::ftruncate(fd, 0) != 0 ||
          ::pwrite(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
        const int err = errno;
        ::unlink(path.c_str());
        ::close(fd);
        return fail(os_error_text(err));
      }
    }
    return std::optional<LockFile>(LockFile(fd, path, std::move(previous)));
  }
  return fail("the lock file " + path.string() + " keeps being replaced");
}

// Unlinks while the lock is still held; after a release, the name could already belong to a new
// owner.
void LockFile::remove() noexcept {
  if (m_resources < 0) return;
  ::unlink(m_path.c_str());
  release();
}

void LockFile::release() noexcept {
  if (m_resources >= 0) ::close(static_cast<int>(m_resources));
  // Makes a second release or a later remove do nothing, so a reused descriptor number is never
  // closed.
  m_resources = -1;
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

}  // namespace quillet
