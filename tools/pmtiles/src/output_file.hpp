#pragma once
// The archive file being written: writes at any offset through one buffer, and writes held back
// and sent out sorted by place.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// Batches of writes sorted by place, written by one thread of their own while the threads
// that fill them go on reading: writers side by side on one file only queue on its lock.
struct WriteBatch {
  struct Piece {
    std::uint64_t at;
    std::size_t from;
    std::size_t length;
  };
  std::vector<Piece> pieces;
  std::vector<std::uint8_t> bytes;
};

class WriteBehind {
 public:
  // At most `queued` batches wait at once; a filler hands on its batch only when one has room.
  // The spare batches are made here, by the thread that will free them.
  WriteBehind(const OutputFile& owner, std::size_t queued, std::size_t batch_bytes, std::size_t batch_pieces)
      : m_out(owner, 0), m_queued(queued) {
    m_spare.resize(queued + 1);
    for (WriteBatch& batch : m_spare) {
      batch.bytes.reserve(batch_bytes);
      batch.pieces.reserve(batch_pieces);
    }
    m_thread = std::thread([this] { run(); });
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  ~WriteBehind() { (void)finish(); }

  // Queues `batch` (sorted) and gives back an empty one to fill.
  WriteBatch submit(WriteBatch batch) {
    std::unique_lock guard(m_lock);
    m_room.wait(guard, [&] { return m_queue.size() < m_queued || !m_status; });
    m_queue.push_back(std::move(batch));
    WriteBatch spare;
    if (!m_spare.empty()) {
      spare = std::move(m_spare.back());
      m_spare.pop_back();
    }
    guard.unlock();
    m_work.notify_one();
    return spare;
  }

  // Writes what is queued and stops the thread; the first failure, if any.
  Status finish() {
    {
      std::lock_guard guard(m_lock);
      m_closing = true;
    }
    m_work.notify_one();
    if (m_thread.joinable()) m_thread.join();
    m_spare.clear();
    return m_status;
  }

 private:
  void run() {
    while (true) {
      WriteBatch batch;
      {
        std::unique_lock guard(m_lock);
        m_work.wait(guard, [&] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty()) return;
        batch = std::move(m_queue.front());
        m_queue.pop_front();
      }
      Status status = ok();
      for (const WriteBatch::Piece& p : batch.pieces) {
        if (!status) break;
        status = m_out.write_at(p.at, std::span(batch.bytes.data() + p.from, p.length));
      }
      if (status) status = m_out.flush();
      batch.pieces.clear();
      batch.bytes.clear();
      {
        std::lock_guard guard(m_lock);
        if (!status && m_status) m_status = std::move(status);
        m_spare.push_back(std::move(batch));
      }
      m_room.notify_all();
    }
  }

  OutputFile m_out;
  std::size_t m_queued;
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_work;
  std::condition_variable m_room;
  std::deque<WriteBatch> m_queue;
  std::vector<WriteBatch> m_spare;
  Status m_status = ok();
  bool m_closing = false;
};

// Writes to places all over a file, held back and written sorted by place: rows in storage
// order land far apart in tile-id order, but a batch of them fills whole stretches. With a
// WriteBehind, the batches are written by its thread.
class GatheredWrites {
 public:
  GatheredWrites(OutputFile& out, std::size_t bytes, std::size_t pieces, WriteBehind* behind = nullptr)
      : m_out(out), m_behind(behind), m_limit(bytes), m_piece_limit(pieces) {
    m_batch.bytes.reserve(m_limit);
    m_batch.pieces.reserve(m_piece_limit);
  }

  Status put(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (m_batch.bytes.size() + bytes.size() > m_limit || m_batch.pieces.size() >= m_piece_limit) {
      if (auto s = flush(); !s) return s;
    }
    if (bytes.size() > m_limit) {
      if (auto s = m_out.write_at(at, bytes); !s) return s;
      return m_out.flush();
    }
    m_batch.pieces.push_back(WriteBatch::Piece{at, m_batch.bytes.size(), bytes.size()});
    m_batch.bytes.insert(m_batch.bytes.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Status flush() {
    auto& pieces = m_batch.pieces;
    std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    if (m_behind != nullptr) {
      if (pieces.empty()) return ok();
      m_batch = m_behind->submit(std::move(m_batch));
      m_batch.bytes.reserve(m_limit);
      m_batch.pieces.reserve(m_piece_limit);
      return ok();
    }
    for (const auto& p : pieces) {
      if (auto s = m_out.write_at(p.at, std::span(m_batch.bytes.data() + p.from, p.length)); !s) return s;
    }
    pieces.clear();
    m_batch.bytes.clear();
    return m_out.flush();
  }

 private:
  OutputFile& m_out;
  WriteBehind* m_behind;
  std::size_t m_limit;
  std::size_t m_piece_limit;
  WriteBatch m_batch;
};

}  // namespace quillet::pmtiles
