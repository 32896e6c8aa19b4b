// Descriptors of the C runtime over wide-character paths; reads and writes at offsets go to
// the system handle with an explicit position.

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>

#include "base/file_io.hpp"

namespace quillet::file_io {
namespace {

int open_wide(const std::filesystem::path& path, int flags) {
  // Others may read, write and delete meanwhile, as on POSIX.
  return _wsopen(path.c_str(), flags | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
}

HANDLE system_handle(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) errno = EBADF;
  return h;
}

OVERLAPPED position(std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// One call moves at most this much, well inside a DWORD.
DWORD chunk(std::size_t size) { return size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size); }

}  // namespace

int open_read(const std::filesystem::path& path) { return open_wide(path, _O_RDONLY); }

int create_new(const std::filesystem::path& path) { return open_wide(path, _O_RDWR | _O_CREAT | _O_EXCL); }

// A read at an offset moves a Windows handle's position, so the library gets a handle of its own.
int open_beside(int /*fd*/, const std::filesystem::path& path) { return open_read(path); }

int close(int fd) { return _close(fd); }

int replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
  errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
  return -1;
}

std::int64_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
  HANDLE h = system_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at = position(offset);
  DWORD done = 0;
  if (!ReadFile(h, out, chunk(size), &done, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return done;
}

std::int64_t write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset) {
  HANDLE h = system_handle(fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  OVERLAPPED at = position(offset);
  DWORD done = 0;
  if (!WriteFile(h, bytes, chunk(size), &done, &at)) {
    errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
    return -1;
  }
  return done;
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct _stat64 info {};
  if (_fstat64(fd, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool names_a_device(const std::filesystem::path& path) {
  // No access asked for: enough to learn the type, and a console or port is not touched.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool device = GetFileType(h) != FILE_TYPE_DISK;
  CloseHandle(h);
  return device;
}

}  // namespace quillet::file_io
