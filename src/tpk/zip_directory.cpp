// The package's ZIP directory: the archive opened, its central directory (ZIP64 included) read
// for each entry's local header, and the entries found by name.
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

// The message returned by zip_error_strerror belongs to the error object, so it is copied into a
// string before zip_error_fini releases it.
std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Signatures as read_le yields them: the first is stored in the file as the bytes 50 4B 05 06.
constexpr uint32_t kEndOfDirectorySig = 0x06054b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kDirectoryEntrySig = 0x02014b50;
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
// Sizes of the fixed parts only. A directory entry is followed by its name, extra field and
// comment, a local header by its name and extra field, and the end record by the archive comment,
// whose 16-bit length gives the limit below.
constexpr size_t kEndOfDirectoryBytes = 22;
constexpr size_t kMaxCommentBytes = 0xFFFF;
constexpr size_t kZip64LocatorBytes = 20;
constexpr size_t kZip64EndBytes = 56;
constexpr size_t kDirectoryEntryBytes = 46;
constexpr size_t kLocalHeaderBytes = 30;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr uint16_t kZip64Marker16 = 0xFFFF;

// Local header offsets of every central-directory entry, in order, read straight from the
// file so that stored entries can be read without the archive library's per-byte layers.
// Empty when anything looks unusual; the library then reads those entries itself.
std::vector<uint64_t> read_local_offsets(const ArchiveFile& file, uint64_t file_size) {
  if (file_size < kEndOfDirectoryBytes) return {};
  // The end record sits before a comment of at most 65535 bytes, so the last 65557 bytes of the
  // file are enough to find it.
  const uint64_t tail_size = std::min<uint64_t>(file_size, kEndOfDirectoryBytes + kMaxCommentBytes);
  std::vector<uint8_t> tail(tail_size);
  if (!file.read_at(tail.data(), tail.size(), file_size - tail_size)) return {};
  size_t eocd = std::string::npos;
  // Searches backwards, so the signature nearest the end of the file wins. The first position
  // tested is the last one with room for a whole record: a tail of exactly 22 bytes tests only
  // position 0.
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
  // A classic field holding its largest value may mean that the real one is in the ZIP64 end
  // record. That record is found through a locator lying directly before the classic end record.
  if (count == kZip64Marker16 || cd_size == kZip64Marker32 || cd_offset == kZip64Marker32) {
    const uint64_t eocd_at = file_size - tail_size + eocd;
    if (eocd_at < kZip64LocatorBytes) return {};
    uint8_t locator[kZip64LocatorBytes];
    uint8_t end64[kZip64EndBytes];
    if (!file.read_at(locator, sizeof locator, eocd_at - kZip64LocatorBytes) || read_le(locator, 4) != kZip64LocatorSig)
      return {};
    const uint64_t end64_at = read_le(locator + 8, 8);
    // Comparing with what is left of the file, rather than adding to an offset taken from it,
    // keeps a huge 64-bit value from wrapping past the check.
    if (end64_at > file_size || file_size - end64_at < kZip64EndBytes) return {};
    if (!file.read_at(end64, sizeof end64, end64_at) || read_le(end64, 4) != kZip64EndSig) return {};
    count = read_le(end64 + 32, 8);
    cd_size = read_le(end64 + 40, 8);
    cd_offset = read_le(end64 + 48, 8);
  }
  // Bounds both allocations below: the directory must lie within the file, and each counted entry
  // needs at least 46 of its bytes, so a directory of 460 bytes admits at most 10 entries.
  if (cd_offset > file_size || cd_size > file_size - cd_offset || count > cd_size / kDirectoryEntryBytes) return {};
  std::vector<uint8_t> cd(cd_size);
  if (!file.read_at(cd.data(), cd.size(), cd_offset)) return {};
  std::vector<uint64_t> offsets;
  offsets.reserve(count);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The subtraction can't wrap, because `at` advances only by totals already found to fit.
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
          size_t field = e + 4;
          // The uncompressed and compressed sizes come before the offset, each present only if its
          // 32-bit field is saturated. With both present and the block at e = 0, the offset starts
          // at 4 + 8 + 8 = 20 and the block needs a length of at least 24.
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
      // One unresolved offset drops the whole list, since positions in it stand for entry indices
      // and a gap would shift the later ones.
      if (!found) return {};
    }
    offsets.push_back(offset);
    at += total;
  }
  return offsets;
}

// Finds where an entry's bytes start by reading its local header, and gives nothing unless the
// signature and name match and `on_file` bytes fit before the end of the file.
std::optional<uint64_t> entry_data_offset(const TpkArchive& archive, uint64_t index, std::string_view name,
                                          uint64_t on_file) {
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
  // The extra field's length is taken from the local header, as it may differ from the
  // directory's. A header at 1000 with an 8-byte name and a 4-byte extra field puts the data at
  // 1000 + 30 + 8 + 4 = 1042.
  const uint64_t data_at = *header_at + kLocalHeaderBytes + name.size() + read_le(&header[28], 2);
  if (data_at > archive.file_size() || archive.file_size() - data_at < on_file) return std::nullopt;
  return data_at;
}

}  // namespace archive_detail

using namespace archive_detail;

// Takes over the libzip handle, which the destructor discards.
TpkArchive::TpkArchive(zip* archive, ArchiveFile file) : m_zip(archive), m_file(std::move(file)) {}

// The source is left with a null handle, so the archive is discarded only once.
TpkArchive::TpkArchive(TpkArchive&& other) noexcept
    : m_zip(std::exchange(other.m_zip, nullptr)),
      m_file(std::move(other.m_file)),
      m_names(std::move(other.m_names)),
      m_by_name(std::move(other.m_by_name)),
      m_local_offsets(std::move(other.m_local_offsets)) {}

// The archive held so far is discarded before its handle is overwritten; the self-check keeps an
// object from discarding the one it is about to keep.
TpkArchive& TpkArchive::operator=(TpkArchive&& other) noexcept {
  if (this != &other) {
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

// Gives nothing for every index when the offsets were dropped, and entry_data_offset then gives
// nothing too.
std::optional<uint64_t> TpkArchive::local_header_offset(uint64_t index) const {
  if (index >= m_local_offsets.size()) return std::nullopt;
  return m_local_offsets[index];
}

// Matches the stored bytes exactly, including case, and returns the entry's index in the archive.
std::optional<uint64_t> TpkArchive::find(std::string_view raw_name) const {
  auto it = m_by_name.find(std::string(raw_name));
  if (it == m_by_name.end()) return std::nullopt;
  return it->second;
}

Result<TpkArchive> open_tpk(const std::filesystem::path& path) {
  // Checked before opening: opening a pipe or device named like a package could block for ever.
  if (auto regular = require_regular_file(path); !regular) return fail(std::move(regular).error());
  auto file = ArchiveFile::open(path);
  if (!file) return fail("can't open " + path_to_text(path) + ": " + file.error());
  // Taken now because `file` is moved into the result before the offsets are read.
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
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // An entry without a name is kept as an empty string, so that positions in m_names stay equal
    // to libzip's indices.
    std::string stored = name != nullptr ? name : "";
    result.m_by_name.emplace(stored, static_cast<uint64_t>(i));
    result.m_names.push_back(std::move(stored));
  }
  result.m_local_offsets = read_local_offsets(result.m_file, size);
  // Offsets are looked up by libzip's index, so a list of another length can't be matched to the
  // entries and is dropped.
  if (result.m_local_offsets.size() != result.m_names.size()) result.m_local_offsets.clear();
  return result;
}

// Prefers a conf.xml whose path contains "layers/", else the first one found. Given "conf.xml" and
// then "v101/Layers/conf.xml", the second is returned. Case is ignored in matching, but the name
// comes back as stored, which is the form find() needs.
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

}  // namespace quillet
