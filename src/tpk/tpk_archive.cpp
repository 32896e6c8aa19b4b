/*
 * Opens tile packages as ZIP archives and reads their entries in three ways: whole, whole but
 * filled in the background (TpkEntryFill), or as a stream of chunks (TpkEntryStream). libzip
 * supplies the directory and handles unusual entries; stored and plain deflated ones are read
 * directly through ArchiveFile when their local header can be confirmed. Each way begins with find
 * and checked_stat, so sizes are bounded before a buffer is made. Checksums are settled last, by
 * verify_tpk_entry or a finish() call, unless libzip has already compared them. Fills and streams
 * borrow the archive's file, so the archive must outlive them and stay where it is.
 */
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

namespace quillet {
namespace {

// The text belongs to the error object, so it is copied into a string before zip_error_fini
// releases it.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// ZIP signatures are "PK" and two more bytes, written here as a little-endian read returns them:
// 50 4b 05 06 in the file reads as 0x06054b50.
constexpr uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr size_t kEndOfDirectoryBytes = 22;
constexpr size_t kMaxCommentBytes = 0xFFFF;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kDirectoryEntryBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
// A field filled with ones says that the real value did not fit and stands in the ZIP64 records
// instead.
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr uint16_t kZip64Marker16 = 0xFFFF;

// Local header offsets of every central-directory entry, in order, read straight from the
// file so that stored entries can be read without the archive library's per-byte layers.
// Empty when anything looks unusual; the library then reads those entries itself.
std::vector<uint64_t> read_local_offsets(const ArchiveFile& file, uint64_t file_size) {
  if (file_size < kEndOfDirectoryBytes) return {};
  // The end record is the last thing in a ZIP apart from its comment, whose length is a 16-bit
  // number, so it must start within the last 22 + 65535 = 65557 bytes.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndOfDirectoryBytes + kMaxCommentBytes);
  std::vector<uint8_t> tail(tail_size);
  if (!file.read_at(tail.data(), tail.size(), file_size - tail_size)) return {};
  size_t eocd = std::string::npos;
  // Searches backwards, so the signature nearest the end of the file wins. The first place tried
  // is tail.size() - 22, the last where a whole record fits; for a file of exactly 22 bytes that
  // is 0. The field reads below therefore stay inside the tail.
  for (size_t i = tail.size() - kEndOfDirectoryBytes + 1; i-- > 0;) {
    if (read_le(&tail[i], 4) == kEndOfDirectorySig) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return {};
  uint64_t count = read_le(&tail[eocd + 10], 2);
  uint64_t cd_size = read_le(&tail[eocd + 12], 4);
  uint64_t cd_offset = read_le(&tail[eocd + 16], 4);
  // One overflowed field is enough to need the ZIP64 record. Its locator sits in the 20 bytes just
  // before the end record and gives the record's position in the file.
  if (count == kZip64Marker16 || cd_size == kZip64Marker32 || cd_offset == kZip64Marker32) {
    const uint64_t eocd_at = file_size - tail_size + eocd;
    if (eocd_at < kZip64LocatorBytes) return {};
    uint8_t locator[kZip64LocatorBytes];
    uint8_t end64[kZip64EndBytes];
    if (!file.read_at(locator, sizeof locator, eocd_at - kZip64LocatorBytes) || read_le(locator, 4) != kZip64LocatorSig)
      return {};
    const uint64_t end64_at = read_le(locator + 8, 8);
    // Compared by subtraction, since end64_at is an arbitrary 64-bit number from the file and
    // adding the record size to it could wrap round.
    if (end64_at > file_size || file_size - end64_at < kZip64EndBytes) return {};
    if (!file.read_at(end64, sizeof end64, end64_at) || read_le(end64, 4) != kZip64EndSig) return {};
    count = read_le(end64 + 32, 8);
    cd_size = read_le(end64 + 40, 8);
    cd_offset = read_le(end64 + 48, 8);
  }
  // Keeps the directory inside the file before a buffer of its size is made, and the count within
  // what that directory can hold at 46 bytes an entry: 460 bytes allow at most 10. This also
  // bounds the reserve below.
  if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / kDirectoryEntryBytes) return {};
  std::vector<uint8_t> cd(cd_size);
  if (!file.read_at(cd.data(), cd.size(), cd_offset)) return {};
  std::vector<uint64_t> offsets;
  offsets.reserve(count);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // `at` never passes cd.size(), because an entry's full length is checked before it is added;
    // the subtraction can't wrap.
    if (cd.size() - at < kDirectoryEntryBytes || read_le(&cd[at], 4) != kDirectoryEntrySig) return {};
    const uint8_t* entry = &cd[at];
    const size_t name_len = read_le(entry + 28, 2);
    const size_t extra_len = read_le(entry + 30, 2);
    const size_t comment_len = read_le(entry + 32, 2);
    const size_t total = kDirectoryEntryBytes + name_len + extra_len + comment_len;
    if (cd.size() - at < total) return {};
    uint64_t offset = read_le(entry + 42, 4);
    if (offset == kZip64Marker32) {
      // The 64-bit values in the extra field come in a fixed order, each only when needed.
      const uint8_t* extra = entry + kDirectoryEntryBytes + name_len;
      bool found = false;
      for (size_t e = 0; e + 4 <= extra_len;) {
        const size_t id = read_le(extra + e, 2);
        const size_t len = read_le(extra + e + 2, 2);
        if (e + 4 + len > extra_len) break;
        if (id == kZip64ExtraId) {
          // The offset follows the two sizes, but each size is present only if its own 32-bit
          // field overflowed. With both present it lies 4 + 8 + 8 = 20 bytes into the extra
          // record, with neither it lies at 4.
          size_t field = e + 4;
          if (read_le(entry + 24, 4) == kZip64Marker32) field += 8;
          if (read_le(entry + 20, 4) == kZip64Marker32) field += 8;
          if (field + 8 <= e + 4 + len) {
            offset = read_le(extra + field, 8);
            found = true;
          }
          break;
        }
        e += 4 + len;
      }
      // One entry whose offset can't be found discards the whole list, because an entry's place in
      // the list is its index.
      if (!found) return {};
    }
    offsets.push_back(offset);
    at += total;
  }
  return offsets;
}

// Where an entry's data (`on_file` bytes of them) begin, after checking that the local header is
// the entry's.
std::optional<uint64_t> entry_data_offset(const TpkArchive& archive, uint64_t index, std::string_view name,
                                          uint64_t on_file) {
  // nullopt is no failure of the entry: callers then read it through libzip. The header must carry
  // the signature and the very name looked up, which catches offsets that belong to some other
  // entry.
  const auto header_at = archive.local_header_offset(index);
  if (!header_at || *header_at > archive.file_size() ||
      archive.file_size() - *header_at < kLocalHeaderBytes + name.size()) {
    return std::nullopt;
  }
  std::vector<uint8_t> header(kLocalHeaderBytes + name.size());
  if (!archive.file().read_at(header.data(), header.size(), *header_at)) return std::nullopt;
  if (read_le(header.data(), 4) != kLocalHeaderSig || read_le(&header[26], 2) != name.size() ||
      std::memcmp(&header[kLocalHeaderBytes], name.data(), name.size()) != 0) {
    return std::nullopt;
  }
  // The extra field's length comes from the local header because it may differ from the
  // directory's. A header at 100 with an 8-byte name and 4 extra bytes puts the data at 100 + 30 +
  // 8 + 4 = 142.
  const uint64_t data_at = *header_at + kLocalHeaderBytes + name.size() + read_le(&header[28], 2);
  if (data_at > archive.file_size() || archive.file_size() - data_at < on_file) return std::nullopt;
  return data_at;
}

// Inflated data arrive in pieces of this size into a buffer of the declared size, whose pages
// are touched only as data fill them: a false declared size costs no more than the real data.
constexpr uint64_t kReadPiece = 4 * 1024 * 1024;

// A buffer for `size` bytes. A borrowed buffer too small is let go first: growing it would hold
// the old and the new allocation at once.
void size_buffer(Bytes& buffer, uint64_t size) {
  // Swapping with an empty buffer really frees the memory; clear() alone would keep the
  // allocation.
  if (buffer.capacity() < size) Bytes().swap(buffer);
  buffer.clear();
  buffer.resize(static_cast<size_t>(size));
}

}  // namespace

TpkArchive::TpkArchive(zip* archive, ArchiveFile file) : m_zip(archive), m_file(std::move(file)) {}

// The source's handle becomes null, so that only one of the two destructors discards the libzip
// archive.
TpkArchive::TpkArchive(TpkArchive&& other) noexcept
    : m_zip(std::exchange(other.m_zip, nullptr)),
      m_file(std::move(other.m_file)),
      m_names(std::move(other.m_names)),
      m_by_name(std::move(other.m_by_name)),
      m_local_offsets(std::move(other.m_local_offsets)) {}

TpkArchive& TpkArchive::operator=(TpkArchive&& other) noexcept {
  if (this != &other) {
    // The archive held until now has to be discarded first, or overwriting the pointer would leak
    // it.
    if (m_zip != nullptr) zip_discard(m_zip);
    m_zip = std::exchange(other.m_zip, nullptr);
    m_file = std::move(other.m_file);
    m_names = std::move(other.m_names);
    m_by_name = std::move(other.m_by_name);
    m_local_offsets = std::move(other.m_local_offsets);
  }
  return *this;
}

TpkArchive::~TpkArchive() {
  // Opened read-only: nothing to write back, so discard rather than close.
  if (m_zip != nullptr) zip_discard(m_zip);
}

// nullopt when the directory could not be read directly, as the list is then empty. That sends
// entry_data_offset, and with it its callers, to libzip.
std::optional<uint64_t> TpkArchive::local_header_offset(uint64_t index) const {
  if (index >= m_local_offsets.size()) return std::nullopt;
  return m_local_offsets[index];
}

std::optional<uint64_t> TpkArchive::find(std::string_view raw_name) const {
  auto it = m_by_name.find(std::string(raw_name));
  if (it == m_by_name.end()) return std::nullopt;
  return it->second;
}

// Lists the entries twice over: through libzip for names and indexes, and through
// read_local_offsets for positions in the file. The second list is optional, and its absence only
// costs the direct reads.
Result<TpkArchive> open_tpk(const std::filesystem::path& path) {
  // Checked before opening: opening a pipe or device named like a package could block for ever.
  if (auto regular = require_regular_file(path); !regular) return fail(std::move(regular).error());
  auto file = ArchiveFile::open(path);
  if (!file) return fail("can't open " + path_to_text(path) + ": " + file.error());
  const uint64_t size = file->size();

  // libzip gets a handle of its own; ours stays for direct reads of stored entries.
  int code = ZIP_ER_OPEN;
  zip_t* archive = file->open_zip(&code);
  if (archive == nullptr) {
    // Both package kinds are ZIP archives; the message names the kind the user dropped, as
    // classification read it (Unicode lower-casing: "TP\u212AX" is a .tpkx).
    const bool tpkx = lowered_extension(path) == "tpkx";
    return fail(curly_quoted(display_name(path)) +
                (tpkx ? " isn't a readable .tpkx (zip): " : " isn't a readable .tpk (zip): ") + zip_code_text(code));
  }
  TpkArchive result(archive, std::move(*file));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  result.m_names.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    // Raw names are the bytes as stored, without conversion. find() compares against them, and
    // entry_data_offset compares them with the bytes of the local header, so a converted name
    // would match neither.
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string stored = name != nullptr ? name : "";
    // The map takes its copy here, before the next line moves the string away.
    result.m_by_name.emplace(stored, static_cast<uint64_t>(i));
    result.m_names.push_back(std::move(stored));
  }
  result.m_local_offsets = read_local_offsets(result.m_file, size);
  // Positions are matched to entries by index alone. If the two counts differ that match can't be
  // relied on, so no direct reads are made.
  if (result.m_local_offsets.size() != result.m_names.size()) result.m_local_offsets.clear();
  return result;
}

// Matches whole file names in any letter case, so "myconf.xml" does not count. A path containing
// "layers/" wins at once: given "conf.xml" and then "v101/Layers/conf.xml", the second is
// returned, in its stored spelling. Otherwise the first match is used, or nullopt if there is
// none.
std::optional<std::string> find_conf_xml(const TpkArchive& archive) {
  std::optional<std::string> first;
  for (const std::string& name : archive.entry_names()) {
    const std::string lowered = unicode_lower(name);
    if (lowered != "conf.xml" && !lowered.ends_with("/conf.xml")) continue;
    if (lowered.find("layers/") != std::string::npos) return name;
    if (!first) first = name;
  }
  return first;
}

namespace {

// The entry's directory record, after the size checks every read shares.
Result<zip_stat_t> checked_stat(TpkArchive& archive, uint64_t index, const std::string& shown, uint64_t max_bytes) {
  auto refuse = [&](const std::string& why) { return fail("reading " + shown + ": " + why); };
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.handle(), index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return refuse(zip_strerror(archive.handle()));
  }
  // libzip marks which fields it filled in. Both sizes are needed: the declared one sizes buffers
  // and the compressed one bounds it below.
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
    return refuse("the archive does not give the entry's size");
  }
  const uint64_t declared = stat.size;
  const uint64_t packed = stat.comp_size;
  // Comes before the ratio check, which takes the compressed size as its measure: a false, huge
  // one would let any declared size through.
  if (packed > archive.file_size()) {
    return refuse("its compressed size (" + std::to_string(packed) + " bytes) is larger than the package");
  }
  if (declared > max_bytes) {
    return refuse("its size (" + std::to_string(declared) + " bytes) is more than the " + std::to_string(max_bytes) +
                  " bytes allowed for it");
  }
  // The slack lets small entries pass, for which the ratio alone would be too tight; an entry of 0
  // compressed bytes may still declare up to kRatioSlack.
  if (declared > packed * kMaxDeflateRatio + kRatioSlack) {
    return refuse("its declared size (" + std::to_string(declared) + " bytes) is impossible for " +
                  std::to_string(packed) + " compressed bytes");
  }
  return stat;
}

bool has_method(const zip_stat_t& stat, zip_uint16_t method) {
  // Encrypted entries never match, since their bytes in the file are not the plain stored or
  // deflated data. An encryption method libzip does not report counts as none.
  return (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == method &&
         ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || stat.encryption_method == ZIP_EM_NONE);
}

bool is_stored(const zip_stat_t& stat) { return has_method(stat, ZIP_CM_STORE); }

// Deflated, unencrypted and with a known checksum: inflated by us rather than the library.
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

// `raw_wanted` says that the caller will check the checksum itself. Only then, and only for a
// stored entry whose checksum is known, is `raw_at` looked for; left empty, it means the entry
// goes through libzip.
Result<Located> locate_entry(TpkArchive& archive, std::string_view name, const std::string& shown, uint64_t max_bytes,
                             bool raw_wanted) {
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto checked = checked_stat(archive, *index, shown, max_bytes);
  if (!checked) return fail(std::move(checked).error());
  Located located{*index, *checked, std::nullopt};
  const zip_stat_t& stat = located.stat;
  if (raw_wanted && is_stored(stat) && (stat.valid & ZIP_STAT_CRC) != 0) {
    // Stored data are the entry's bytes unchanged, so two different sizes contradict each other
    // and neither could be used to read it.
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
  // Closes the entry on the early returns below. The successful path clears the pointer first and
  // closes by hand, because the result of that close has to be looked at.
  struct FileCloser {
    zip_file_t* file;
    ~FileCloser() {
      if (file != nullptr) zip_fclose(file);
    }
  } closer{file};

  Bytes data = std::move(reuse);
  size_buffer(data, declared);
  uint64_t got = 0;
  while (got < declared) {
    const zip_int64_t n = zip_fread(file, data.data() + got, std::min(declared - got, kReadPiece));
    if (n < 0) return refuse(zip_file_strerror(file));
    // Zero means the data ended; the check after the loop tells a short entry from a complete one.
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got < declared) {
    return refuse("the entry holds " + std::to_string(got) + " bytes, not the " + std::to_string(declared) +
                  " it declares");
  }
  // One more byte is asked for after the declared size. It shows data beyond that size, and
  // reading to the true end is also what makes libzip compare the checksum.
  uint8_t probe = 0;
  const zip_int64_t extra = zip_fread(file, &probe, 1);
  if (extra < 0) return refuse(zip_file_strerror(file));
  if (extra > 0) return refuse("the entry holds more data than the " + std::to_string(declared) + " bytes it declares");
  closer.file = nullptr;
  if (const int code = zip_fclose(file); code != 0) return refuse(zip_code_text(code));
  return data;
}

// With `defer_check` a stored entry may come back unverified with its expected checksum in `crc`.
// An empty `crc` means that libzip has already compared it.
Result<UncheckedEntry> read_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes, bool defer_check,
                                  Bytes&& reuse) {
  const std::string shown = utf8_lossy(name);
  auto located = locate_entry(archive, name, shown, max_bytes, defer_check);
  if (!located) return std::move(located).failure();
  UncheckedEntry entry;
  if (located->raw_at) {
    entry.data = std::move(reuse);
    size_buffer(entry.data, located->stat.size);
    // read_at can fail without setting errno, for instance when the file ends early, so errno is
    // cleared first and EIO used if it is still 0. Otherwise an older, unrelated error could be
    // reported.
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

}  // namespace

// Never defers the check, so the bytes returned have already passed libzip's checksum comparison.
Result<Bytes> read_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  auto entry = read_entry(archive, name, max_bytes, false, Bytes());
  if (!entry) return fail(std::move(entry).error());
  return std::move(entry->data);
}

// The caller must pass the result to verify_tpk_entry before relying on the bytes. `reuse` is an
// old buffer whose allocation is taken over when it is large enough.
Result<UncheckedEntry> read_tpk_entry_unchecked(TpkArchive& archive, std::string_view name, Bytes&& reuse,
                                                uint64_t max_bytes) {
  return read_entry(archive, name, max_bytes, true, std::move(reuse));
}

Status verify_tpk_entry(std::string_view name, const UncheckedEntry& entry) {
  if (!entry.crc) return ok();
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, entry.data.data(), entry.data.size());
  if (static_cast<uint32_t>(crc) != *entry.crc) return fail("reading " + utf8_lossy(name) + ": CRC error");
  return ok();
}

// What the worker and the reader share. The worker alone writes `buffer` and `crc`; the reader may
// look at the first `filled` bytes while the rest are still arriving, and at `crc` only after
// `ended`. It lives on the heap so that its address holds when the TpkEntryFill around it is
// moved.
struct TpkEntryFill::Shared {
  std::string shown;
  Bytes buffer;
  const ArchiveFile* file = nullptr;  // null once the whole entry is in `buffer`
  uint64_t data_at = 0;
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
    // The stop flag is looked at between pieces, so halting waits for one piece at most. Relaxed
    // order is enough, because the join that follows does the synchronising.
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
        // `filled` is atomic, yet it is stored under the lock: otherwise the store and the notify
        // could both fall between a waiter's test and its sleep, and the wake-up would be lost.
        std::lock_guard guard(lock);
        filled.store(at, std::memory_order_release);
      }
      arrived.notify_all();
    }
    {
      // Set on success, failure and stop alike; a waiter in reach() or finish() depends on it to
      // wake when no more pieces will come.
      std::lock_guard guard(lock);
      failure = std::move(outcome);
      ended = true;
    }
    arrived.notify_all();
  }

  void halt() {
    stop.store(true, std::memory_order_relaxed);
    if (worker.joinable()) worker.join();
  }
};

TpkEntryFill::TpkEntryFill(std::unique_ptr<Shared> shared) : m_shared(std::move(shared)) {}

TpkEntryFill::TpkEntryFill(TpkEntryFill&& other) noexcept : m_shared(std::move(other.m_shared)) {}

TpkEntryFill::~TpkEntryFill() {
  // The worker writes into the buffer, so it must be joined before that buffer is destroyed. A
  // moved-from object has no shared state left to halt.
  if (m_shared) m_shared->halt();
}

std::span<const uint8_t> TpkEntryFill::data() const { return m_shared->buffer; }

// Returns once the first `end` bytes of data() may be read. An `end` past the entry is lowered to
// its size, so with 100 bytes reach(500) waits for 100. Success says nothing about the checksum,
// which only finish() compares.
Status TpkEntryFill::reach(uint64_t end) {
  Shared& s = *m_shared;
  end = std::min<uint64_t>(end, s.buffer.size());
  // The fast path takes no lock. This acquire pairs with the worker's release store, which makes
  // the bytes written before it visible here.
  if (s.filled.load(std::memory_order_acquire) >= end) return ok();
  std::unique_lock guard(s.lock);
  s.arrived.wait(guard, [&] { return s.ended || s.filled.load(std::memory_order_relaxed) >= end; });
  // Tested before the failure, so bytes that did arrive stay readable even if a later piece could
  // not be read.
  if (s.filled.load(std::memory_order_relaxed) >= end) return ok();
  if (!s.failure) return s.failure;
  return fail("reading " + s.shown + ": the entry is no longer being read");
}

Status TpkEntryFill::finish() {
  Shared& s = *m_shared;
  if (Status all = reach(s.buffer.size()); !all) return all;
  std::unique_lock guard(s.lock);
  // All bytes can be there a moment before the worker sets `ended`, and the checksum is the
  // worker's until then. Entries that came through libzip have no expected checksum and pass.
  s.arrived.wait(guard, [&] { return s.ended; });
  if (s.expected_crc && static_cast<uint32_t>(s.crc) != *s.expected_crc) {
    return fail("reading " + s.shown + ": CRC error");
  }
  return ok();
}

// Gives the allocation back for reuse, stopping the worker first. If the fill had not ended, the
// later part of the buffer holds no entry data.
Bytes TpkEntryFill::release() {
  if (!m_shared) return Bytes();
  m_shared->halt();
  return std::move(m_shared->buffer);
}

// Returns as soon as a worker is reading a stored entry; anything else is read in full before the
// return. In both cases the caller uses reach() and finish() the same way.
Result<TpkEntryFill> fill_tpk_entry(TpkArchive& archive, std::string_view name, Bytes&& reuse, uint64_t max_bytes) {
  auto shared = std::make_unique<TpkEntryFill::Shared>();
  shared->shown = utf8_lossy(name);
  auto located = locate_entry(archive, name, shared->shown, max_bytes, true);
  if (!located) return std::move(located).failure();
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
  // The worker reads through this pointer into the archive, so the archive may be neither moved
  // nor destroyed while the fill is running.
  shared->file = &archive.file();
  shared->data_at = *located->raw_at;
  shared->expected_crc = located->stat.crc;
  TpkEntryFill::Shared* s = shared.get();
  try {
    shared->worker = std::thread([s] { s->run(); });
  } catch (const std::system_error&) {
    // No thread to spare: read it all now.
    shared->run();
  }
  return TpkEntryFill(std::move(shared));
}

Result<TpkEntryInfo> stat_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  const std::string shown = utf8_lossy(name);
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto stat = checked_stat(archive, *index, shown, max_bytes);
  if (!stat) return fail(std::move(stat).error());
  return TpkEntryInfo{stat->size, stat->comp_size, is_stored(*stat)};
}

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
  // Takes over the open entry and closes it in end() or, if reading stops sooner, in the
  // destructor.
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
      // `m_fetched` counts finished calls only, so this call's bytes are added to report how much
      // the entry really held.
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
    // The member is cleared as the entry is closed, so the destructor does not close it again.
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
    // Negative window bits select raw deflate, which is what ZIP entries hold: no zlib header or
    // trailer, hence the separate CRC. The zeroed z_stream makes zlib use its own allocator.
    m_ready = inflateInit2(&m_z, -MAX_WBITS) == Z_OK;
  }
  // zlib's internal state points back at its z_stream, so the object must not be copied.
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
      // `m_ended` with room left in `out` means that the deflate stream finished before the
      // declared size.
      if (m_ended) return fail(holds_less(m_shown, m_produced + (out.size() - m_z.avail_out), m_size));
      if (Status stepped = step(); !stepped) return stepped;
    }
    m_produced += out.size();
    m_running_crc = crc32_z(m_running_crc, out.data(), out.size());
    return ok();
  }

  Status end() override {
    uint8_t probe = 0;
    // The last declared byte can be out before inflate has seen the end-of-stream mark, so it is
    // stepped on with room for a single byte. If that byte gets filled, the entry is longer than
    // it declares.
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
    // Reads input only when the previous piece is used up, and never beyond the entry: with 300
    // KiB compressed the reads are 256 KiB and then 44 KiB.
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
    // Z_BUF_ERROR means no progress was possible. With all input consumed and output room left,
    // the compressed data were cut short.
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

  // Needs no test for leftover data: this source is chosen only when the stored and declared sizes
  // are equal.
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
  // `chunks_ahead` limits how many filled chunks may wait, and so the memory in use. Zero asks for
  // no thread; `ahead` is then still 1, and step(false) does not wait on it.
  Pipe(std::unique_ptr<EntrySource> from, uint64_t declared, size_t chunks_ahead)
      : source(std::move(from)),
        size(declared),
        ahead(std::max<size_t>(chunks_ahead, 1)),
        inline_only(chunks_ahead == 0) {}
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    {
      // Wakes a worker that is waiting for room in `ready`, then joins it. The join must come
      // before the members it uses are destroyed, so a stream can be dropped half read.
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
    // The lock is held only to take a spare buffer and to hand over a full one. The source is read
    // outside it, which is sound because only one thread ever runs step().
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
    // An empty entry comes here on the first step, so its closing checks run too.
    if (fetched == size) {
      Status ended = source->end();
      source.reset();
      finish_with(std::move(ended));
      return false;
    }
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - fetched));
    // A reused buffer is cut or grown to this chunk's length, so the reader can take chunk.size()
    // as the number of valid bytes.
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
      // Outcome and flag change together under the lock, so whoever sees `done` also sees the
      // final outcome.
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

// The source is left without a pipe, which take() reports as an entry that is not open.
TpkEntryStream::TpkEntryStream(TpkEntryStream&& other) noexcept
    : m_pipe(std::move(other.m_pipe)),
      m_shown(std::move(other.m_shown)),
      m_size(other.m_size),
      m_position(other.m_position),
      m_chunk(std::move(other.m_chunk)),
      m_used(other.m_used),
      m_direct(other.m_direct),
      m_finished(other.m_finished) {}

// Defined here, where Pipe is a complete type, as destroying the unique_ptr requires. Pipe's own
// destructor stops and joins the worker.
TpkEntryStream::~TpkEntryStream() = default;

Status TpkEntryStream::next_chunk() {
  Pipe& pipe = *m_pipe;
  std::unique_lock guard(pipe.lock);
  // Hands the emptied buffer back for reuse; a chunk that never had an allocation is not worth
  // returning.
  if (m_chunk.capacity() > 0) {
    pipe.spare.push_back(std::move(m_chunk));
    m_chunk = Bytes();
  }
  m_used = 0;
  // No worker was started, so this thread produces the chunk itself. The lock is let go meanwhile
  // because step() takes the same mutex.
  if (!pipe.worker.joinable() && pipe.ready.empty() && !pipe.done) {
    guard.unlock();
    pipe.step(false);
    guard.lock();
  } else {
    pipe.changed.notify_all();
    pipe.changed.wait(guard, [&] { return !pipe.ready.empty() || pipe.done; });
  }
  // Waiting chunks are handed out before the outcome is looked at, so a failure further on in the
  // entry is reported only when the reader gets there.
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

// Shared by read() and skip(); a null `out` advances without copying. Skipped bytes are still read
// and summed by the source, so the checksum covers the whole entry.
Status TpkEntryStream::take(uint8_t* out, uint64_t count) {
  if (m_finished || !m_pipe) return fail("reading " + m_shown + ": the entry is not open");
  // `m_position` never exceeds `m_size`, so the subtraction can't wrap, whereas adding a huge
  // `count` to the position could.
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

// Reads whatever the caller left, then waits for the closing checks; only its success says that
// the length and checksum were right. A second call fails in skip(), before the pipe is touched.
Status TpkEntryStream::finish() {
  if (Status rest = skip(m_size - m_position); !rest) return rest;
  Pipe& pipe = *m_pipe;
  if (!pipe.worker.joinable()) {
    // Without a worker nobody else would run the closing checks, and the wait below would never
    // end.
    while (pipe.step(false)) {
    }
  }
  Status outcome;
  {
    std::unique_lock guard(pipe.lock);
    pipe.changed.wait(guard, [&] { return pipe.done; });
    // Copied out because resetting the pipe destroys the original.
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
  // Passes the compressed size, since that is how many bytes the entry takes up in the file.
  return entry_data_offset(archive, index, name, stat.comp_size);
}

}  // namespace

// Chooses the source in order of preference: our own inflating, a direct read of stored data, then
// libzip for everything else. Damaged data are not noticed here; they show up in read(), skip() or
// finish().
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
    // If zlib could not be set up, the source stays empty and libzip takes over below.
    if (inflated->ready()) {
      source = std::move(inflated);
      direct = true;
    }
  }
  if (!source && is_stored(*stat) && (stat->valid & ZIP_STAT_CRC) != 0 && stat->size == stat->comp_size) {
    if (auto data_at = entry_data_offset(archive, *index, name, stat->size)) {
      source = std::make_unique<StoredSource>(archive.file(), *data_at, stat->crc, shown);
    }
  }
  if (!source) {
    zip_file_t* file = zip_fopen_index(archive.handle(), *index, 0);
    if (file == nullptr) return fail("reading " + shown + ": " + zip_strerror(archive.handle()));
    source = std::make_unique<LibrarySource>(file, shown, stat->size);
  }
  auto pipe = std::make_unique<TpkEntryStream::Pipe>(std::move(source), stat->size, chunks_ahead);
  pipe->start();
  return TpkEntryStream(std::move(pipe), shown, stat->size, direct);
}

// Tells whether open_tpk_entry_stream can inflate the entry itself. It reads the local header but
// none of the data; stored entries give false, as do missing ones and those whose sizes are
// refused.
bool tpk_entry_streams_directly(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  const auto index = archive.find(name);
  if (!index) return false;
  auto stat = checked_stat(archive, *index, utf8_lossy(name), max_bytes);
  return stat && direct_data_offset(archive, *index, name, *stat).has_value();
}

}  // namespace quillet
