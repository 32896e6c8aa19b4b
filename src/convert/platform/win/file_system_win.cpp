// Windows file identity (volume serial number and file index) and lock files (a byte-range
// lock far past the end of a file that stays open while held, so its content stays readable).

#include <windows.h>

#include <array>

#include "base/platform/win/wide.hpp"
#include "base/text.hpp"
#include "convert/file_system.hpp"

namespace quillet {
namespace {

constexpr int kLockAttempts = 8;
constexpr DWORD kContentLimit = 4096;
// The locked byte: beyond any content the file will hold.
constexpr DWORD kLockOffsetHigh = 0x40000000;

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

std::optional<BY_HANDLE_FILE_INFORMATION> information(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return std::nullopt;
  return info;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Opens the path itself for its metadata only (a link is not followed).
HANDLE open_for_metadata(const std::filesystem::path& path) {
  return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

std::string read_all(HANDLE h) {
  std::string content;
  std::array<char, 512> buf{};
  OVERLAPPED at{};
  while (content.size() < kContentLimit) {
    DWORD n = 0;
    at.Offset = static_cast<DWORD>(content.size());
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, &at) || n == 0) break;
    content.append(buf.data(), n);
  }
  return content;
}

bool replace_content(HANDLE h, const std::string& content) {
  LARGE_INTEGER zero{};
  DWORD n = 0;
  return SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(h) &&
         WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size();
}

}  // namespace

FileIdentity file_identity(const std::filesystem::path& path) {
  HANDLE h = open_for_metadata(path);
  if (h == INVALID_HANDLE_VALUE) return {};
  const auto info = information(h);
  CloseHandle(h);
  if (!info) return {};
  // File times count 100 ns steps.
  constexpr std::int64_t kNsPerTick = 100;
  const auto ticks =
      (static_cast<std::int64_t>(info->ftLastWriteTime.dwHighDateTime) << 32) | info->ftLastWriteTime.dwLowDateTime;
  return {true, info->dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info->nFileIndexHigh) << 32) | info->nFileIndexLow,
          (static_cast<std::uint64_t>(info->nFileSizeHigh) << 32) | info->nFileSizeLow, ticks * kNsPerTick};
}

Result<std::optional<LockFile>> LockFile::acquire(const std::filesystem::path& path, bool create,
                                                  const std::string& content) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    // A link at a lock's name is none of ours (we make plain files): it locks nothing, and is
    // never followed. A new lock takes its place; the link itself goes, never its target.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      if (!create) return std::optional<LockFile>{};
      const bool removed =
          (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
      if (!removed) return fail(win::last_error_text());
      continue;
    }
    // Shared for deletion too, so an owner can remove the file it holds.
    HANDLE h =
        CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (!create && (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)) return std::optional<LockFile>{};
      return fail(win::error_text(err));
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<LockFile>{};
      return fail(win::error_text(err));
    }
    // The owner we waited on may have deleted the file before releasing it: a lock on a
    // file no longer at the path claims nothing, so open the path again.
    const auto held = information(h);
    HANDLE named_handle = open_for_metadata(path);
    const auto named = named_handle != INVALID_HANDLE_VALUE ? information(named_handle) : std::nullopt;
    if (named_handle != INVALID_HANDLE_VALUE) CloseHandle(named_handle);
    if (!held || !named || !same_file(*held, *named)) {
      CloseHandle(h);
      if (!create) return std::optional<LockFile>{};
      continue;
    }
    std::string previous = read_all(h);
    if (create && !replace_content(h, content)) {
      const std::string text = win::last_error_text();
      DeleteFileW(path.c_str());
      CloseHandle(h);
      return fail(text);
    }
    return std::optional<LockFile>(LockFile(reinterpret_cast<std::intptr_t>(h), path, std::move(previous)));
  }
  return fail("the lock file " + path_to_text(path) + " keeps being replaced");
}

void LockFile::remove() noexcept {
  if (m_resources == -1) return;
  DeleteFileW(m_path.c_str());
  release();
}

void LockFile::release() noexcept {
  if (m_resources != -1) CloseHandle(as_handle(m_resources));
  m_resources = -1;
}

std::uint64_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace quillet
