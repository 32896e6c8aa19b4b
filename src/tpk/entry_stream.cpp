// Entries read as a forward stream in chunks filled ahead on a worker thread: inflated straight
// from the file, read stored with the checksum taken as it goes, or through the archive library.
#include "tpk/tpk_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/bytes.hpp"
#include "base/error_text.hpp"
#include "base/input_file.hpp"
#include "base/text.hpp"
#include "tpk/archive_internals.hpp"

namespace quillet {
using namespace archive_detail;

namespace {

std::string holds_less(const std::string& shown, uint64_t got, uint64_t declared) {
  return "reading " + shown + ": the entry holds " + std::to_string(got) + " bytes, not the " +
         std::to_string(declared) + " it declares";
}

std::string holds_more(const std::string& shown, uint64_t declared) {
  return "reading " + shown + ": the entry holds more data than the " + std::to_string(declared) + " bytes it declares";
}

// Where a stream's bytes come from; used by one thread at a time.
class EntrySource {
 public:
  virtual ~EntrySource() = default;
  // Fills `out` exactly; never asked for more than the entry declares.
  virtual Status fill(std::span<uint8_t> out) = 0;
  // Once the declared size has been read: nothing is left over and the checksum matches.
  virtual Status end() = 0;
};

// Through the archive library, for any method it knows.
class LibrarySource final : public EntrySource {
 public:
  LibrarySource(zip_file_t* file, std::string shown, uint64_t size)
      : m_file(file), m_shown(std::move(shown)), m_size(size) {}
  LibrarySource(const LibrarySource&) = delete;
  LibrarySource& operator=(const LibrarySource&) = delete;
  ~LibrarySource() override {
    if (m_file != nullptr) zip_fclose(m_file);
  }

  Status fill(std::span<uint8_t> out) override {
    size_t got = 0;
    while (got < out.size()) {
      const zip_int64_t n = zip_fread(m_file, out.data() + got, out.size() - got);
      if (n < 0) return fail("reading " + m_shown + ": " + zip_file_strerror(m_file));
      if (n == 0) return fail(holds_less(m_shown, m_fetched + got, m_size));
      got += static_cast<size_t>(n);
    }
    m_fetched += got;
    return ok();
  }

  Status end() override {
    // Reading on past the end is what makes the archive library compare the checksum.
    uint8_t probe = 0;
    const zip_int64_t extra = zip_fread(m_file, &probe, 1);
    if (extra < 0) return fail("reading " + m_shown + ": " + zip_file_strerror(m_file));
    if (extra > 0) return fail(holds_more(m_shown, m_size));
    const int code = zip_fclose(std::exchange(m_file, nullptr));
    if (code != 0) return fail("reading " + m_shown + ": " + zip_code_text(code));
    return ok();
  }

 private:
  zip_file_t* m_file;
  std::string m_shown;
  uint64_t m_size;
  uint64_t m_fetched = 0;
};

// A plain deflated entry inflated straight from the file: the archive library's layers cost more
// than the inflating itself.
class InflateSource final : public EntrySource {
 public:
  static constexpr size_t kInputBytes = 256 * 1024;

  InflateSource(const ArchiveFile& file, uint64_t data_at, uint64_t packed, uint64_t size, uint32_t crc,
                std::string shown)
      : m_file(file), m_data_at(data_at), m_packed(packed), m_size(size), m_crc(crc), m_shown(std::move(shown)) {
    m_ready = inflateInit2(&m_z, -MAX_WBITS) == Z_OK;
  }
  InflateSource(const InflateSource&) = delete;
  InflateSource& operator=(const InflateSource&) = delete;
  ~InflateSource() override {
    if (m_ready) inflateEnd(&m_z);
  }
  bool ready() const { return m_ready; }

  Status fill(std::span<uint8_t> out) override {
    m_z.next_out = out.data();
    m_z.avail_out = static_cast<uInt>(out.size());
    while (m_z.avail_out > 0) {
      if (m_ended) return fail(holds_less(m_shown, m_produced + (out.size() - m_z.avail_out), m_size));
      if (Status stepped = step(); !stepped) return stepped;
    }
    m_produced += out.size();
    m_running_crc = crc32_z(m_running_crc, out.data(), out.size());
    return ok();
  }

  Status end() override {
    uint8_t probe = 0;
    while (!m_ended) {
      m_z.next_out = &probe;
      m_z.avail_out = 1;
      if (Status stepped = step(); !stepped) return stepped;
      if (m_z.avail_out == 0) return fail(holds_more(m_shown, m_size));
    }
    if (m_running_crc != m_crc) return fail("reading " + m_shown + ": CRC error");
    return ok();
  }

 private:
  // One call to inflate, with more input read first when it has run out.
  Status step() {
    if (m_z.avail_in == 0 && m_read < m_packed) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kInputBytes, m_packed - m_read));
      m_input.resize(kInputBytes);
      errno = 0;
      if (!m_file.read_at(m_input.data(), n, m_data_at + m_read)) {
        return fail("reading " + m_shown + ": " + error_text(errno != 0 ? errno : EIO));
      }
      m_read += n;
      m_z.next_in = m_input.data();
      m_z.avail_in = static_cast<uInt>(n);
    }
    const int code = inflate(&m_z, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      m_ended = true;
      return ok();
    }
    if (code == Z_OK) return ok();
    if (code == Z_BUF_ERROR && m_z.avail_in == 0 && m_read == m_packed) {
      return fail("reading " + m_shown + ": its compressed data end before the entry does");
    }
    return fail("reading " + m_shown + ": its compressed data are damaged (" +
                (m_z.msg != nullptr ? std::string(m_z.msg) : "inflate error " + std::to_string(code)) + ")");
  }

  const ArchiveFile& m_file;
  uint64_t m_data_at;
  uint64_t m_packed;
  uint64_t m_size;
  uint32_t m_crc;
  std::string m_shown;
  z_stream m_z{};
  bool m_ready = false;
  bool m_ended = false;
  Bytes m_input;
  uint64_t m_read = 0;      // compressed bytes taken from the file
  uint64_t m_produced = 0;  // inflated bytes handed out
  uLong m_running_crc = crc32_z(0L, Z_NULL, 0);
};

// A stored entry read straight from the file, its checksum taken as it goes.
class StoredSource final : public EntrySource {
 public:
  StoredSource(const ArchiveFile& file, uint64_t data_at, uint32_t crc, std::string shown)
      : m_file(file), m_data_at(data_at), m_crc(crc), m_shown(std::move(shown)) {}

  Status fill(std::span<uint8_t> out) override {
    errno = 0;
    if (!m_file.read_at(out.data(), out.size(), m_data_at + m_read)) {
      return fail("reading " + m_shown + ": " + error_text(errno != 0 ? errno : EIO));
    }
    m_read += out.size();
    m_running_crc = crc32_z(m_running_crc, out.data(), out.size());
    return ok();
  }

  Status end() override {
    if (m_running_crc != m_crc) return fail("reading " + m_shown + ": CRC error");
    return ok();
  }

 private:
  const ArchiveFile& m_file;
  uint64_t m_data_at;
  uint32_t m_crc;
  std::string m_shown;
  uint64_t m_read = 0;
  uLong m_running_crc = crc32_z(0L, Z_NULL, 0);
};

}  // namespace

// Filled chunks travel from the worker to the reader in order; emptied ones travel back. When
// no thread can be started, the reader runs the worker's steps itself.
struct TpkEntryStream::Pipe {
  Pipe(std::unique_ptr<EntrySource> from, uint64_t declared, size_t chunks_ahead)
      : source(std::move(from)),
        size(declared),
        ahead(std::max<size_t>(chunks_ahead, 1)),
        inline_only(chunks_ahead == 0) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    {
      std::lock_guard guard(lock);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
  }

  void start() {
    if (inline_only) return;
    try {
      worker = std::thread([this] {
        while (step(true)) {
        }
      });
    } catch (const std::system_error&) {
      // No thread to spare: the reader inflates as it goes.
    }
  }

  // One chunk into `ready`, or the closing checks. False once there is nothing more to do.
  bool step(bool wait) {
    Bytes chunk;
    {
      std::unique_lock guard(lock);
      if (wait) changed.wait(guard, [&] { return stop || ready.size() < ahead; });
      if (stop || done) return false;
      if (!spare.empty()) {
        chunk = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (fetched == size) {
      Status ended = source->end();
      source.reset();
      finish_with(std::move(ended));
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - fetched));
    chunk.resize(want);
    if (Status filled = source->fill(chunk); !filled) {
      finish_with(std::move(filled));
      return false;
    }
    fetched += want;
    {
      std::lock_guard guard(lock);
      ready.push_back(std::move(chunk));
    }
    changed.notify_all();
    return true;
  }

  void finish_with(Status status) {
    {
      std::lock_guard guard(lock);
      outcome = std::move(status);
      done = true;
    }
    changed.notify_all();
  }

  std::unique_ptr<EntrySource> source;  // the worker's, until it is done
  const uint64_t size;
  const size_t ahead;
  const bool inline_only;  // the reader inflates as it goes, on its own thread
  uint64_t fetched = 0;    // the worker's
  std::thread worker;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Bytes> ready;   // filled, in entry order
  std::vector<Bytes> spare;  // emptied by the reader, for reuse
  bool done = false;         // `outcome` is set: the end was checked, or reading failed
  Status outcome;
  bool stop = false;
};

TpkEntryStream::TpkEntryStream(std::unique_ptr<Pipe> pipe, std::string shown, uint64_t size, bool direct)
    : m_pipe(std::move(pipe)), m_shown(std::move(shown)), m_size(size), m_direct(direct) {}

TpkEntryStream::TpkEntryStream(TpkEntryStream&& other) noexcept
    : m_pipe(std::move(other.m_pipe)),
      m_shown(std::move(other.m_shown)),
      m_size(other.m_size),
      m_position(other.m_position),
      m_chunk(std::move(other.m_chunk)),
      m_used(other.m_used),
      m_direct(other.m_direct),
      m_finished(other.m_finished) {}

TpkEntryStream::~TpkEntryStream() = default;

Status TpkEntryStream::next_chunk() {
  Pipe& pipe = *m_pipe;
  std::unique_lock guard(pipe.lock);
  if (m_chunk.capacity() > 0) {
    pipe.spare.push_back(std::move(m_chunk));
    m_chunk = Bytes();
  }
  m_used = 0;
  if (!pipe.worker.joinable() && pipe.ready.empty() && !pipe.done) {
    guard.unlock();
    pipe.step(false);
    guard.lock();
  } else {
    pipe.changed.notify_all();
    pipe.changed.wait(guard, [&] { return !pipe.ready.empty() || pipe.done; });
  }
  if (pipe.ready.empty()) {
    if (!pipe.outcome) return pipe.outcome;
    return fail("reading " + m_shown + ": the entry ended early");
  }
  m_chunk = std::move(pipe.ready.front());
  pipe.ready.pop_front();
  guard.unlock();
  pipe.changed.notify_all();
  return ok();
}

Status TpkEntryStream::take(uint8_t* out, uint64_t count) {
  if (m_finished || !m_pipe) return fail("reading " + m_shown + ": the entry is not open");
  if (count > m_size - m_position) {
    return fail("reading " + m_shown + ": a read reaches past the " + std::to_string(m_size) +
                " bytes the entry declares");
  }
  while (count > 0) {
    if (m_used == m_chunk.size()) {
      if (Status next = next_chunk(); !next) return next;
    }
    const size_t step = static_cast<size_t>(std::min<uint64_t>(count, m_chunk.size() - m_used));
    if (out != nullptr) {
      std::memcpy(out, m_chunk.data() + m_used, step);
      out += step;
    }
    m_used += step;
    m_position += step;
    count -= step;
  }
  return ok();
}

Status TpkEntryStream::read(std::span<uint8_t> out) { return take(out.data(), out.size()); }

Status TpkEntryStream::skip(uint64_t count) { return take(nullptr, count); }

Status TpkEntryStream::finish() {
  if (Status rest = skip(m_size - m_position); !rest) return rest;
  Pipe& pipe = *m_pipe;
  if (!pipe.worker.joinable()) {
    while (pipe.step(false)) {
    }
  }
  Status outcome;
  {
    std::unique_lock guard(pipe.lock);
    pipe.changed.wait(guard, [&] { return pipe.done; });
    outcome = pipe.outcome;
  }
  m_finished = true;
  m_pipe.reset();
  return outcome;
}

namespace {

// Where a plain deflated entry's compressed data begin, when it can be inflated from the file.
std::optional<uint64_t> direct_data_offset(const TpkArchive& archive, uint64_t index, std::string_view name,
                                           const zip_stat_t& stat) {
  if (!is_plain_deflate(stat)) return std::nullopt;
  return entry_data_offset(archive, index, name, stat.comp_size);
}

}  // namespace

Result<TpkEntryStream> open_tpk_entry_stream(TpkArchive& archive, std::string_view name, uint64_t max_bytes,
                                             size_t chunks_ahead) {
  const std::string shown = utf8_lossy(name);
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto stat = checked_stat(archive, *index, shown, max_bytes);
  if (!stat) return fail(std::move(stat).error());
  std::unique_ptr<EntrySource> source;
  bool direct = false;
  if (auto data_at = direct_data_offset(archive, *index, name, *stat)) {
    auto inflated =
        std::make_unique<InflateSource>(archive.file(), *data_at, stat->comp_size, stat->size, stat->crc, shown);
    if (inflated->ready()) {
      source = std::move(inflated);
      direct = true;
    }
  }
  std::optional<uint64_t> stored_at;
  if (!source && is_stored(*stat) && (stat->valid & ZIP_STAT_CRC) != 0 && stat->size == stat->comp_size) {
    if (auto data_at = entry_data_offset(archive, *index, name, stat->size)) {
      source = std::make_unique<StoredSource>(archive.file(), *data_at, stat->crc, shown);
      stored_at = data_at;
    }
  }
  if (!source) {
    zip_file_t* file = zip_fopen_index(archive.handle(), *index, 0);
    if (file == nullptr) return fail("reading " + shown + ": " + zip_strerror(archive.handle()));
    source = std::make_unique<LibrarySource>(file, shown, stat->size);
  }
  auto pipe = std::make_unique<TpkEntryStream::Pipe>(std::move(source), stat->size, chunks_ahead);
  pipe->start();
  TpkEntryStream stream(std::move(pipe), shown, stat->size, direct);
  stream.m_stored_at = stored_at;
  return stream;
}

bool tpk_entry_streams_directly(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  const auto index = archive.find(name);
  if (!index) return false;
  auto stat = checked_stat(archive, *index, utf8_lossy(name), max_bytes);
  return stat && direct_data_offset(archive, *index, name, *stat).has_value();
}

}  // namespace quillet
