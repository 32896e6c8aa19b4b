#pragma once
// The package file as the reader needs it: its size, reads at an offset, and a libzip
// archive over it. Each platform supplies one implementation
// (platform/<name>/archive_file_<name>.cpp, chosen by CMake).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"

struct zip;

namespace quillet {

class ArchiveFile {
 public:
  // Opens the file for reading; the failure is the system's text.
  static Result<ArchiveFile> open(const std::filesystem::path& path);

  ArchiveFile(ArchiveFile&& other) noexcept;
  ArchiveFile& operator=(ArchiveFile&& other) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  std::uint64_t size() const { return m_size; }
  // Reads exactly `size` bytes at `offset`; false when the file has fewer or reading fails.
  bool read_at(void* out, std::size_t size, std::uint64_t offset) const;
  // A read-only libzip archive over a handle of its own to the same file; nullptr with
  // `*code` set to the libzip error when it cannot be opened.
  zip* open_zip(int* code) const;

 private:
  ArchiveFile(std::intptr_t handle, std::uint64_t size) : m_handle(handle), m_size(size) {}

  std::intptr_t m_handle = -1;
  std::uint64_t m_size = 0;
};

}  // namespace quillet
