// The package file on Windows: a handle opened by its UTF-16 name, reads at explicit offsets,
// and libzip over a handle of its own to the same file (a read at an offset moves a Windows
// handle's position, so the two must not share one).

#include <windows.h>
#include <zip.h>

#include <string>
#include <utility>

#include "base/platform/win/wide.hpp"
#include "tpk/archive_file.hpp"

namespace quillet {
namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

HANDLE open_for_reading(const wchar_t* path) {
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Result<ArchiveFile> ArchiveFile::open(const std::filesystem::path& path) {
  HANDLE h = open_for_reading(path.c_str());
  if (h == INVALID_HANDLE_VALUE) return fail(win::last_error_text());
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail("not a regular file");
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) size.QuadPart = 0;
  return ArchiveFile(reinterpret_cast<std::intptr_t>(h), static_cast<std::uint64_t>(size.QuadPart));
}

ArchiveFile::ArchiveFile(ArchiveFile&& other) noexcept
    : m_handle(std::exchange(other.m_handle, -1)), m_size(other.m_size) {}

ArchiveFile& ArchiveFile::operator=(ArchiveFile&& other) noexcept {
  if (this != &other) {
    if (m_handle != -1) CloseHandle(as_handle(m_handle));
    m_handle = std::exchange(other.m_handle, -1);
    m_size = other.m_size;
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (m_handle != -1) CloseHandle(as_handle(m_handle));
}

bool ArchiveFile::read_at(void* out, std::size_t size, std::uint64_t offset) const {
  auto* p = static_cast<std::uint8_t*>(out);
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = size > 0x40000000U ? 0x40000000U : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(as_handle(m_handle), p, want, &got, &at) || got == 0) return false;
    p += got;
    size -= got;
    offset += got;
  }
  return true;
}

zip* ArchiveFile::open_zip(int* code) const {
  *code = ZIP_ER_OPEN;
  // The same file again, by the name the system resolved for our handle.
  std::wstring name(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(as_handle(m_handle), name.data(), static_cast<DWORD>(name.size()), 0);
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(as_handle(m_handle), name.data(), static_cast<DWORD>(name.size()), 0);
  }
  if (n == 0 || n >= name.size()) return nullptr;
  name.resize(n);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_win32w_create(name.c_str(), 0, -1, &error);
  if (source == nullptr) {
    *code = zip_error_code_zip(&error);
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    zip_source_free(source);
    *code = zip_error_code_zip(&error);
  }
  zip_error_fini(&error);
  return archive;
}

}  // namespace quillet
