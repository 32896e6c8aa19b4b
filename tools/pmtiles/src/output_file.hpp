#pragma once
// The archive file being written: writes at any offset through one buffer, and writes held back
// and sent out sorted by place.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/result.hpp"

namespace quillet::pmtiles {

inline constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;

// Writes at any offset through one buffer that gathers consecutive writes.
class OutputFile {
 public:
  OutputFile() = default;
  // Another writer to the same file, with its own buffer; the file stays the owner's.
  explicit OutputFile(const OutputFile& owner, int) : m_fd(owner.m_fd), m_owned(false) {
    m_buffer.reserve(kWriteBufferSize);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (m_fd >= 0 && m_owned) file_io::close(m_fd);
  }

  Status create(const std::filesystem::path& path) {
    // The name carries our process id, so a file already there is left by a dead run.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    m_fd = file_io::create_new(path);
    if (m_fd < 0) return fail(error_text(errno));
    m_buffer.reserve(kWriteBufferSize);
    return ok();
  }

  // The end of everything written so far.
  std::uint64_t position() const { return m_end; }

  Status append(std::span<const std::uint8_t> bytes) { return write_at(m_end, bytes); }

  Status write_at(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    const bool follows = at == m_run_start + m_buffer.size();
    if (!follows || m_buffer.size() + bytes.size() > kWriteBufferSize) {
      if (auto s = flush(); !s) return s;
      m_run_start = at;
    }
    m_end = std::max(m_end, at + bytes.size());
    if (bytes.size() >= kWriteBufferSize) {
      m_run_start = at + bytes.size();
      return write_all(at, bytes);
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Status flush() {
    if (m_buffer.empty()) return ok();
    auto s = write_all(m_run_start, m_buffer);
    m_run_start += m_buffer.size();
    m_buffer.clear();
    return s;
  }

  Status close() {
    if (auto s = flush(); !s) return s;
    const int fd = m_fd;
    m_fd = -1;
    if (file_io::close(fd) != 0) return fail(error_text(errno));
    return ok();
  }

 private:
  Status write_all(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::int64_t put = file_io::write_at(m_fd, bytes.data() + done, bytes.size() - done, at + done);
      if (put < 0) return fail(error_text(errno));
      done += static_cast<std::size_t>(put);
    }
    return ok();
  }

  int m_fd = -1;
  bool m_owned = true;
  std::uint64_t m_run_start = 0;  // where the buffered bytes go
  std::uint64_t m_end = 0;
  std::vector<std::uint8_t> m_buffer;
};

// Writes to places all over a file, held back and written sorted by place: rows in storage
// order land far apart in tile-id order, but a batch of them fills whole stretches.
class GatheredWrites {
 public:
  GatheredWrites(OutputFile& out, std::size_t bytes, std::size_t pieces)
      : m_out(out), m_limit(bytes), m_piece_limit(pieces) {
    m_bytes.reserve(m_limit);
    m_pieces.reserve(m_piece_limit);
  }

  Status put(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (m_bytes.size() + bytes.size() > m_limit || m_pieces.size() >= m_piece_limit) {
      if (auto s = flush(); !s) return s;
    }
    if (bytes.size() > m_limit) return m_out.write_at(at, bytes);
    m_pieces.push_back(Piece{at, m_bytes.size(), bytes.size()});
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Status flush() {
    std::sort(m_pieces.begin(), m_pieces.end(), [](const Piece& a, const Piece& b) { return a.at < b.at; });
    for (const Piece& p : m_pieces) {
      if (auto s = m_out.write_at(p.at, std::span(m_bytes.data() + p.from, p.length)); !s) return s;
    }
    m_pieces.clear();
    m_bytes.clear();
    return m_out.flush();
  }

 private:
  struct Piece {
    std::uint64_t at;
    std::size_t from;
    std::size_t length;
  };
  OutputFile& m_out;
  std::size_t m_limit;
  std::size_t m_piece_limit;
  std::vector<Piece> m_pieces;
  std::vector<std::uint8_t> m_bytes;
};

}  // namespace quillet::pmtiles
