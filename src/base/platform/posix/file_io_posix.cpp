#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/file_io.hpp"

namespace quillet::file_io {

// Non-blocking: a pipe under a map's name must not hang the open; regular files ignore it.
int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

int create_new(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

// pread never moves the shared position, so a duplicate serves.
int open_beside(int fd, const std::filesystem::path& /*path*/) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int close(int fd) { return ::close(fd); }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str());
}

std::int64_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  ssize_t n = 0;
  do {
    n = ::pread(fd, out, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  ssize_t n = 0;
  do {
    n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool names_a_device(const std::filesystem::path&) { return false; }

}  // namespace quillet::file_io
