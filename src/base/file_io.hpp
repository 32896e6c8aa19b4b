#pragma once
// Files read and written at offsets through C-runtime descriptors, the way the package
// reader and the packer reach the disk (platform/<name>/file_io_<name>.cpp). Failures set
// errno, so std::strerror(errno) describes them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quillet::file_io {

// Opens for reading; the descriptor is not inherited by child processes. -1 on failure.
int open_read(const std::filesystem::path& path);
// Creates a file that must not exist yet, for reading and writing. -1 on failure.
int create_new(const std::filesystem::path& path);
// A second descriptor on the file `fd` (opened from `path`) for a library that reads it
// with positions of its own, while our reads at offsets go on beside it. -1 on failure.
int open_beside(int fd, const std::filesystem::path& path);
int close(int fd);
// Renames `from` to `to`, replacing a file already there. 0, or -1.
int replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Like pread and pwrite: the count done (0 at the end of the file), or -1.
std::int64_t read_at(int fd, void* out, std::size_t size, std::uint64_t offset);
std::int64_t write_at(int fd, const void* bytes, std::size_t size, std::uint64_t offset);

// True for a name that opens a device rather than a file ("NUL", "CON", "COM1" on Windows,
// in any folder), which the file system's type query does not tell. Never on POSIX, where
// the file type says it.
bool names_a_device(const std::filesystem::path& path);

// The size of a regular file; nothing for anything else or on failure.
std::optional<std::uint64_t> regular_file_size(int fd);

}  // namespace quillet::file_io
