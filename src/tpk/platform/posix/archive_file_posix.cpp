/*
 * Keeps one read-only descriptor to a regular file and serves it in two ways: reads at explicit
 * offsets, and a libzip archive over a duplicate descriptor. The duplicate shares its file
 * position with the original, but pread neither uses nor moves that position, so direct reads
 * don't disturb libzip. The size is taken once, at open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/error_text.hpp"
#include "tpk/archive_file.hpp"

namespace quillet {

Result<ArchiveFile> ArchiveFile::open(const std::filesystem::path& path) {
  // Non-blocking: whatever replaced the file since it was checked, the open itself never waits.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);
  return ArchiveFile(fd, size);
}

// The source is left with -1, which the destructor and the assignment take as nothing to close.
ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_size(other.m_size) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    if (m_handle >= 0) ::close(static_cast<int>(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_size = other.m_size;
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (m_handle >= 0) ::close(static_cast<int>(m_handle));
}

bool ArchiveFile::read_at(void* out, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    const ssize_t n = ::pread(static_cast<int>(m_handle), p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before the request was filled; errno isn't set then.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

zip* ArchiveFile::open_zip(int* code) const {
  *code = ZIP_ER_OPEN;
  // libzip closes the descriptor it is given, so it gets a duplicate and m_handle stays open.
  const int zip_fd = ::fcntl(static_cast<int>(m_handle), F_DUPFD_CLOEXEC, 0);
  if (zip_fd < 0) return nullptr;
  zip_t* archive = zip_fdopen(zip_fd, ZIP_RDONLY, code);
  if (archive == nullptr) ::close(zip_fd);  // zip_fdopen takes the descriptor only when it succeeds
  return archive;
}

}  // namespace quillet
