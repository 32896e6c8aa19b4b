#pragma once
// A classic tile package opened as a ZIP archive: the central directory is read once,
// entries are looked up by their stored (raw) name bytes and read whole into memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "tpk/archive_file.hpp"

struct zip;

namespace quillet {

// Growing a buffer that is about to be overwritten by the entry's data need not zero it.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <typename U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: allocator conversion
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// Deflate cannot expand data by more than about 1032:1; anything that claims more is crafted.
inline constexpr uint64_t kMaxDeflateRatio = 1032;
inline constexpr uint64_t kRatioSlack = 64 * 1024;
// conf.xml of a real package is a few KiB; a bigger one is refused before it is parsed.
inline constexpr uint64_t kMaxConfXmlBytes = 8 * 1024 * 1024;
inline constexpr uint64_t kNoEntryLimit = UINT64_MAX;
// A V2 bundle read into memory is held whole while its tiles are walked, so this bounds what one
// entry can make us hold (V1 bundles are streamed). 16384 tiles averaging 128 KiB; the tile
// caches of real packages stay far below it.
inline constexpr uint64_t kMaxBundleBytes = uint64_t{2} << 30;
// An index is a 16-byte header and 16384 five-byte slots (81936 bytes), plus a little padding.
inline constexpr uint64_t kMaxIndexBytes = 1024 * 1024;

class TpkArchive {
 public:
  TpkArchive(TpkArchive&&) noexcept;
  TpkArchive& operator=(TpkArchive&&) noexcept;
  ~TpkArchive();

  // Entry names as stored, in central-directory order.
  const std::vector<std::string>& entry_names() const { return m_names; }
  // Index of the first entry stored under exactly these bytes.
  std::optional<uint64_t> find(std::string_view raw_name) const;
  uint64_t file_size() const { return m_file.size(); }
  zip* handle() const { return m_zip; }
  const ArchiveFile& file() const { return m_file; }
  // Offset of the entry's local header, when the central directory could be read directly.
  std::optional<uint64_t> local_header_offset(uint64_t index) const;

 private:
  friend Result<TpkArchive> open_tpk(const std::filesystem::path& path);
  TpkArchive(zip* archive, ArchiveFile file);

  zip* m_zip = nullptr;
  ArchiveFile m_file;  // our own handle, for direct reads of stored entries
  std::vector<std::string> m_names;
  std::unordered_map<std::string, uint64_t> m_by_name;
  std::vector<uint64_t> m_local_offsets;  // by entry index; empty when not known
};

// Opens the package; "can't open {}: {}" or "“{}” isn't a readable .tpk (zip): {}" (".tpkx" for
// a .tpkx).
Result<TpkArchive> open_tpk(const std::filesystem::path& path);

// The conf.xml entry: the first whose lower-cased name is "conf.xml" or ends in "/conf.xml",
// preferring the first one under a "layers/" folder. Returned as stored.
std::optional<std::string> find_conf_xml(const TpkArchive& archive);

// The whole decompressed content of the entry stored under exactly `name`.
// "missing entry in .tpk: {}" or "reading {}: {}". An entry whose declared size is larger
// than `max_bytes`, implausible for its compressed size, or not what the data turn out to
// be is refused rather than trusted.
Result<Bytes> read_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes = kNoEntryLimit);

// An entry whose checksum may still have to be verified: `crc` is set when it was not.
struct UncheckedEntry {
  Bytes data;
  std::optional<uint32_t> crc;
};

// Like read_tpk_entry, except that stored entries come back before their checksum is
// computed, so that the caller can verify it alongside other work. The data must not be
// trusted for output until verify_tpk_entry has passed. `reuse` lends its capacity to the
// read, so that a run of bundles does not fault in fresh memory for each one.
Result<UncheckedEntry> read_tpk_entry_unchecked(TpkArchive& archive, std::string_view name, Bytes&& reuse = Bytes(),
                                                uint64_t max_bytes = kMaxBundleBytes);

// "reading {}: CRC error" when the data do not match the archive's checksum.
Status verify_tpk_entry(std::string_view name, const UncheckedEntry& entry);

// A bundle-sized entry read into one buffer by a second thread, in pieces, its checksum taken
// piece by piece as they arrive: the caller walks the first bytes while the rest is still being
// read, waiting only for the bytes it is about to use. An entry that cannot be read straight
// from the file (compressed, or its local header not found) is read whole, by the archive
// library, before fill_tpk_entry returns.
class TpkEntryFill {
 public:
  static constexpr size_t kPieceBytes = 1024 * 1024;

  TpkEntryFill(TpkEntryFill&& other) noexcept;
  TpkEntryFill& operator=(TpkEntryFill&&) = delete;
  TpkEntryFill(const TpkEntryFill&) = delete;
  ~TpkEntryFill();  // stops the reading thread; the data are gone

  // The whole entry; only the bytes below a passed reach() are there yet.
  std::span<const uint8_t> data() const;
  // Waits until the first `end` bytes have arrived; a read failure shows here ("reading {}: {}").
  Status reach(uint64_t end);
  // Waits for the whole entry and compares its checksum ("reading {}: CRC error").
  Status finish();
  // The buffer, for the next entry to reuse; the reading thread is stopped first.
  Bytes release();
  // Where the entry's bytes lie in the package file, when they are read from it as stored.
  std::optional<uint64_t> file_offset() const;

  struct Shared;  // the buffer and what the reading thread has done with it

 private:
  friend Result<TpkEntryFill> fill_tpk_entry(TpkArchive&, std::string_view, Bytes&&, uint64_t);
  explicit TpkEntryFill(std::unique_ptr<Shared> shared);

  std::unique_ptr<Shared> m_shared;
};

// Starts reading the entry stored under exactly `name`, with read_tpk_entry's checks and
// messages. `reuse` lends its capacity to the read.
Result<TpkEntryFill> fill_tpk_entry(TpkArchive& archive, std::string_view name, Bytes&& reuse = Bytes(),
                                    uint64_t max_bytes = kMaxBundleBytes);

struct TpkEntryInfo {
  uint64_t size = 0;    // as declared, already checked against the compressed size
  uint64_t packed = 0;  // compressed size
  bool stored = false;  // not compressed: it can be read without the archive library
};

// The entry's sizes and method, with the same checks (and messages) as read_tpk_entry.
Result<TpkEntryInfo> stat_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes = kNoEntryLimit);

// One entry read once, from its start to its end: how a deflated entry is read without holding
// it whole. A second thread unpacks it up to `chunks_ahead` chunks of kChunkBytes ahead of the
// reader, so that inflating runs beside whatever the reader does with the bytes; at most two
// more chunks are held. A plain deflated entry is inflated straight from the file (direct(): the
// archive may be used meanwhile, other direct streams included); a stored one is read straight
// from the file too; anything else goes through the archive library, and then the archive is not
// to be used until the stream is finished or dropped.
// With `chunks_ahead` 0 no thread is started: the reader inflates each chunk when it needs it, on
// whichever thread reads (a direct stream may be read on another thread than the one that opened it).
class TpkEntryStream {
 public:
  static constexpr size_t kChunkBytes = 512 * 1024;
  static constexpr size_t kChunksAhead = 4;

  TpkEntryStream(TpkEntryStream&& other) noexcept;
  TpkEntryStream& operator=(TpkEntryStream&&) = delete;
  TpkEntryStream(const TpkEntryStream&) = delete;
  ~TpkEntryStream();

  uint64_t size() const { return m_size; }
  bool direct() const { return m_direct; }
  // Where the entry's bytes lie in the package file, when it is stored and read from the file.
  std::optional<uint64_t> file_offset() const { return m_stored_at; }
  // Fills `out` exactly; "reading {}: {}" when the entry ends early or its data are damaged.
  Status read(std::span<uint8_t> out);
  Status skip(uint64_t count);
  // Reads the rest, checks that the entry holds exactly its declared size and closes it; a
  // checksum mismatch shows here ("reading {}: CRC error").
  Status finish();

  struct Pipe;  // the chunks between the two threads

 private:
  friend Result<TpkEntryStream> open_tpk_entry_stream(TpkArchive&, std::string_view, uint64_t, size_t);
  TpkEntryStream(std::unique_ptr<Pipe> pipe, std::string shown, uint64_t size, bool direct);
  Status take(uint8_t* out, uint64_t count);  // into `out`, or dropped when it is null
  Status next_chunk();

  std::unique_ptr<Pipe> m_pipe;
  std::string m_shown;
  uint64_t m_size = 0;
  uint64_t m_position = 0;  // handed out
  Bytes m_chunk;            // the chunk being handed out
  size_t m_used = 0;
  bool m_direct = false;
  bool m_finished = false;
  std::optional<uint64_t> m_stored_at;
};

Result<TpkEntryStream> open_tpk_entry_stream(TpkArchive& archive, std::string_view name,
                                             uint64_t max_bytes = kNoEntryLimit,
                                             size_t chunks_ahead = TpkEntryStream::kChunksAhead);

// Whether the entry exists, passes the size checks and would be streamed direct().
bool tpk_entry_streams_directly(TpkArchive& archive, std::string_view name, uint64_t max_bytes = kNoEntryLimit);

}  // namespace quillet
