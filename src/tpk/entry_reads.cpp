// Whole entries read: into memory at once (straight from the file when stored, else through the
// archive library), or filled on a second core while the caller walks what has arrived.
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
namespace archive_detail {

// Gives the buffer the asked size without keeping its contents. One that is too small is freed
// before the new allocation, so growing from 4 to 6 MiB peaks at 6 MiB, not 10.
void size_buffer(Bytes& buffer, uint64_t size) {
  if (buffer.capacity() < size) Bytes().swap(buffer);
  buffer.clear();
  buffer.resize(static_cast<size_t>(size));
}

// The sizes are the archive's own claims, so they are checked here before a caller allocates by
// them. The limits are the package's length for the packed size, and max_bytes and the possible
// deflate ratio for the declared one.
Result<zip_stat_t> checked_stat(TpkArchive& archive, uint64_t index, const std::string& shown, uint64_t max_bytes) {
  auto refuse = [&](const std::string& why) { return fail("reading " + shown + ": " + why); };
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.handle(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return refuse(zip_strerror(archive.handle()));
  }
  // libzip flags which fields it filled in; a size without its flag means nothing.
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
    return refuse("the archive does not give the entry's size");
  }
  const uint64_t declared = stat.size;
  const uint64_t packed = stat.comp_size;
  // Comes before the ratio test, which multiplies the packed size.
  if (packed > archive.file_size()) {
    return refuse("its compressed size (" + std::to_string(packed) + " bytes) is larger than the package");
  }
  if (declared > max_bytes) {
    return refuse("its size (" + std::to_string(declared) + " bytes) is more than the " + std::to_string(max_bytes) +
                  " bytes allowed for it");
  }
  // The slack leaves room for tiny entries: with 0 packed bytes, up to kRatioSlack declared bytes
  // still pass.
  if (declared > packed * kMaxDeflateRatio + kRatioSlack) {
    return refuse("its declared size (" + std::to_string(declared) + " bytes) is impossible for " +
                  std::to_string(packed) + " compressed bytes");
  }
  return stat;
}

// The two flags are treated differently: an unknown method never matches, while an unknown
// encryption method counts as none.
bool has_method(const zip_stat_t& stat, zip_uint16_t method) {
  return (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == method &&
         ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || stat.encryption_method == ZIP_EM_NONE);
}

bool is_stored(const zip_stat_t& stat) { return has_method(stat, ZIP_CM_STORE); }

// The checksum is required because whoever inflates such an entry without libzip has to compare it
// themselves.
bool is_plain_deflate(const zip_stat_t& stat) {
  return has_method(stat, ZIP_CM_DEFLATE) && (stat.valid & ZIP_STAT_CRC) != 0;
}

// An entry found and its sizes checked; `raw_at` is where a stored entry's bytes begin in the
// file, when they can be read without the archive library (their checksum is then ours to check).
struct Located {
  uint64_t index = 0;
  zip_stat_t stat{};
  std::optional<uint64_t> raw_at;
};

// Leaves raw_at empty unless the caller wants raw bytes and the entry is stored, unencrypted and
// has a checksum. An empty raw_at sends the callers through the library, so it is not an error.
Result<Located> locate_entry(TpkArchive& archive, std::string_view name, const std::string& shown, uint64_t max_bytes,
                             bool raw_wanted) {
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto checked = checked_stat(archive, *index, shown, max_bytes);
  if (!checked) return fail(std::move(checked).error());
  Located located{*index, *checked, std::nullopt};
  const zip_stat_t& stat = located.stat;
  if (raw_wanted && is_stored(stat) && (stat.valid & ZIP_STAT_CRC) != 0) {
    // Stored bytes are copied as they are, so the two sizes must agree before either is used as
    // the length to read.
    if (stat.size != stat.comp_size) {
      return fail("reading " + shown + ": its size (" + std::to_string(stat.size) +
                  " bytes) differs from its stored size (" + std::to_string(stat.comp_size) + " bytes)");
    }
    located.raw_at = entry_data_offset(archive, *index, name, stat.size);
  }
  return located;
}

// The whole entry through the archive library, which checks the checksum itself.
Result<Bytes> read_through_library(TpkArchive& archive, const Located& located, const std::string& shown,
                                   Bytes&& reuse) {
  auto refuse = [&](const std::string& why) { return fail("reading " + shown + ": " + why); };
  const uint64_t declared = located.stat.size;
  zip_file_t* file = zip_fopen_index(archive.handle(), located.index, 0);
  if (file == nullptr) return refuse(zip_strerror(archive.handle()));
  // Closes the entry on the early returns below; the normal way out closes it by hand to see the
  // result.
  struct FileCloser {
    zip_file_t* file;
    ~FileCloser() {
      if (file != nullptr) zip_fclose(file);
    }
  } closer{file};

  // From here on the caller's buffer belongs to this call, and a failure discards it.
  Bytes data = std::move(reuse);
  size_buffer(data, declared);
  uint64_t got = 0;
  while (got < declared) {
    // A read may return less than asked, so the loop goes on until the declared size is reached or
    // the data end.
    const zip_int64_t n = zip_fread(file, data.data() + got, std::min(declared - got, kReadPiece));
    if (n < 0) return refuse(zip_file_strerror(file));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got < declared) {
    return refuse("the entry holds " + std::to_string(got) + " bytes, not the " + std::to_string(declared) +
                  " it declares");
  }
  // Asks for one byte past the declared size. An entry declared as 100 bytes that unpacks to 101
  // leaves the loop at 100 and is caught here, and reading to the end is also what makes libzip
  // compare the checksum. It runs for empty entries too.
  uint8_t probe = 0;
  const zip_int64_t extra = zip_fread(file, &probe, 1);
  if (extra < 0) return refuse(zip_file_strerror(file));
  if (extra > 0) return refuse("the entry holds more data than the " + std::to_string(declared) + " bytes it declares");
  // Disarms the guard first, as closing the same entry twice is not allowed.
  closer.file = nullptr;
  if (const int code = zip_fclose(file); code != 0) return refuse(zip_code_text(code));
  return data;
}

// With defer_check a stored entry may be read straight from the file, and its unverified checksum
// is then handed back in `crc`. An empty `crc` means that the library has already checked the
// data.
Result<UncheckedEntry> read_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes, bool defer_check,
                                  Bytes&& reuse) {
  const std::string shown = utf8_lossy(name);
  auto located = locate_entry(archive, name, shown, max_bytes, defer_check);
  if (!located) return std::move(located).failure();
  UncheckedEntry entry;
  if (located->raw_at) {
    entry.data = std::move(reuse);
    size_buffer(entry.data, located->stat.size);
    // Cleared so that a failed read that sets no errno is reported as EIO and not as some older
    // error.
    errno = 0;
    if (!archive.file().read_at(entry.data.data(), entry.data.size(), *located->raw_at)) {
      return fail("reading " + shown + ": " + error_text(errno != 0 ? errno : EIO));
    }
    entry.crc = located->stat.crc;
    return entry;
  }
  auto data = read_through_library(archive, *located, shown, std::move(reuse));
  if (!data) return std::move(data).failure();
  entry.data = std::move(*data);
  return entry;
}

}  // namespace archive_detail

using namespace archive_detail;

Result<Bytes> read_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  auto entry = read_entry(archive, name, max_bytes, false, Bytes());
  if (!entry) return fail(std::move(entry).error());
  return std::move(entry->data);
}

// The caller must pass the result to verify_tpk_entry before relying on the bytes; a stored entry
// may come back with its checksum not yet compared.
Result<UncheckedEntry> read_tpk_entry_unchecked(TpkArchive& archive, std::string_view name, Bytes&& reuse,
                                                uint64_t max_bytes) {
  return read_entry(archive, name, max_bytes, true, std::move(reuse));
}

Status verify_tpk_entry(std::string_view name, const UncheckedEntry& entry) {
  if (!entry.crc) return ok();
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, entry.data.data(), entry.data.size());
  // uLong can be 64 bits wide, so the sum is cut to the 32 bits that the archive stores.
  if (static_cast<uint32_t>(crc) != *entry.crc) return fail("reading " + utf8_lossy(name) + ": CRC error");
  return ok();
}

// State shared by the worker and the reader. It lives on the heap so that its address holds when
// the TpkEntryFill is moved, since the worker keeps a plain pointer to it. The worker writes the
// buffer from `filled` on and the reader may look at what lies before it, so the bytes themselves
// need no lock.
struct TpkEntryFill::Shared {
  std::string shown;
  Bytes buffer;
  const ArchiveFile* file = nullptr;  // null once the whole entry is in `buffer`
  uint64_t data_at = 0;
  std::optional<uint64_t> raw_at;  // where the bytes lie in the file, when read from it as stored
  std::optional<uint32_t> expected_crc;
  std::thread worker;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> filled{0};  // written under `lock`, read without it on the fast path

  std::mutex lock;
  std::condition_variable arrived;
  bool ended = false;  // no more bytes will come: all read, reading failed, or stopped
  Status failure;
  uLong crc = crc32_z(0L, Z_NULL, 0);  // the worker's until `ended`

  // Each piece is summed while it is still in the cache, and only then shown to the reader.
  void run() {
    const uint64_t size = buffer.size();
    uint64_t at = 0;
    Status outcome;
    // Looked at once a piece, so halt() waits for at most the piece in hand. Relaxed order is
    // enough because the flag publishes no other data.
    while (at < size && !stop.load(std::memory_order_relaxed)) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - at));
      errno = 0;
      if (!file->read_at(buffer.data() + at, n, data_at + at)) {
        outcome = fail("reading " + shown + ": " + error_text(errno != 0 ? errno : EIO));
        break;
      }
      crc = crc32_z(crc, buffer.data() + at, n);
      at += n;
      {
        // Although `filled` is atomic, it is stored under the lock: otherwise the reader could
        // test it, miss this notification and then go to sleep. The release order makes the
        // piece's bytes visible to the reader's lock-free check.
        std::lock_guard guard(lock);
        filled.store(at, std::memory_order_release);
      }
      arrived.notify_all();
    }
    {
      std::lock_guard guard(lock);
      // After a stop the outcome is still ok while `filled` falls short of the size; reach() tells
      // that case apart.
      failure = std::move(outcome);
      ended = true;
    }
    arrived.notify_all();
  }

  // Can be called repeatedly, and when no worker was ever started. It must run before the buffer
  // is moved or freed, and before the std::thread is destroyed, which would end the program if it
  // were still joinable.
  void halt() {
    stop.store(true, std::memory_order_relaxed);
    if (worker.joinable()) worker.join();
  }
};

TpkEntryFill::TpkEntryFill(std::unique_ptr<Shared> shared) : m_shared(std::move(shared)) {}

// Leaves the other object without state; its destructor and release() allow for that, the
// remaining methods do not.
TpkEntryFill::TpkEntryFill(TpkEntryFill&& other) noexcept : m_shared(std::move(other.m_shared)) {}

TpkEntryFill::~TpkEntryFill() {
  if (m_shared) m_shared->halt();
}

// Spans the whole entry from the start, but just the part confirmed by reach() may be read. The
// buffer isn't resized while it fills, so the span holds until release() or destruction.
std::span<const uint8_t> TpkEntryFill::data() const { return m_shared->buffer; }

Status TpkEntryFill::reach(uint64_t end) {
  Shared& s = *m_shared;
  // For a 1000-byte entry, reach(5000) waits for byte 1000. Unclamped, the condition could never
  // be met and a complete entry would end in the failure below.
  end = std::min<uint64_t>(end, s.buffer.size());
  if (s.filled.load(std::memory_order_acquire) >= end) return ok();
  std::unique_lock guard(s.lock);
  s.arrived.wait(guard, [&] { return s.ended || s.filled.load(std::memory_order_relaxed) >= end; });
  // Tested before the failure, so an error further on doesn't spoil a range that has already
  // arrived.
  if (s.filled.load(std::memory_order_relaxed) >= end) return ok();
  if (!s.failure) return s.failure;
  return fail("reading " + s.shown + ": the entry is no longer being read");
}

// The checksum covers the whole entry, so bytes obtained through reach() alone are not yet
// verified.
Status TpkEntryFill::finish() {
  Shared& s = *m_shared;
  if (Status all = reach(s.buffer.size()); !all) return all;
  std::unique_lock guard(s.lock);
  // The last piece is announced before the worker sets `ended`, and `crc` is the worker's until
  // then. For an empty entry reach() returns at once, and this is the only wait.
  s.arrived.wait(guard, [&] { return s.ended; });
  // No checksum is expected when the library read the entry, as it did the comparing.
  if (s.expected_crc && static_cast<uint32_t>(s.crc) != *s.expected_crc) {
    return fail("reading " + s.shown + ": CRC error");
  }
  return ok();
}

// Gives the memory back for reuse, even halfway through a fill, so the contents may be incomplete.
// The worker is stopped first because it writes into this buffer.
Bytes TpkEntryFill::release() {
  if (!m_shared) return Bytes();
  m_shared->halt();
  return std::move(m_shared->buffer);
}

std::optional<uint64_t> TpkEntryFill::file_offset() const { return m_shared->raw_at; }

Result<TpkEntryFill> fill_tpk_entry(TpkArchive& archive, std::string_view name, Bytes&& reuse, uint64_t max_bytes) {
  auto shared = std::make_unique<TpkEntryFill::Shared>();
  shared->shown = utf8_lossy(name);
  auto located = locate_entry(archive, name, shared->shown, max_bytes, true);
  if (!located) return std::move(located).failure();
  // The library route fills the buffer right here and marks the state as ended, so that reach()
  // and finish() return without waiting.
  if (!located->raw_at) {
    auto data = read_through_library(archive, *located, shared->shown, std::move(reuse));
    if (!data) return std::move(data).failure();
    shared->buffer = std::move(*data);
    shared->filled.store(shared->buffer.size());
    shared->ended = true;
    return TpkEntryFill(std::move(shared));
  }
  shared->buffer = std::move(reuse);
  size_buffer(shared->buffer, located->stat.size);
  // The fill keeps a pointer into the archive, so the archive must outlive it.
  shared->file = &archive.file();
  shared->data_at = *located->raw_at;
  shared->raw_at = located->raw_at;
  shared->expected_crc = located->stat.crc;
  // Everything the worker reads has to be set before the thread starts. The plain pointer stays
  // good after `shared` is moved below, as only the owner changes.
  TpkEntryFill::Shared* s = shared.get();
  try {
    shared->worker = std::thread([s] { s->run(); });
  } catch (const std::system_error&) {
    // No thread to spare: read it all now.
    shared->run();
  }
  return TpkEntryFill(std::move(shared));
}

// Reads none of the entry's data but applies the same size checks as a read, so an entry above
// max_bytes fails here as well.
Result<TpkEntryInfo> stat_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  const std::string shown = utf8_lossy(name);
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto stat = checked_stat(archive, *index, shown, max_bytes);
  if (!stat) return fail(std::move(stat).error());
  return TpkEntryInfo{stat->size, stat->comp_size, is_stored(*stat)};
}

}  // namespace quillet
