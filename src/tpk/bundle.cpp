/*
 * Finds the tile bundles of a package, works out from a bundle's path which tiles it covers, and
 * hands those tiles to a visitor. The path gives the level and the first row and column; the index
 * gives, slot by slot, where each tile's record starts in the bundle. A record is a length
 * followed by the tile's bytes. for_each_slot filters the index for both readers:
 * read_bundle_tiles works on a bundle in memory and visits in slot order, while
 * stream_bundle_tiles sorts by offset first, since its source can only be read forward.
 */
#include "tpk/bundle.hpp"

#include <algorithm>
#include <charconv>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "tpk/tpk_archive.hpp"

namespace quillet {
namespace {

constexpr std::string_view kBundleExtension = ".bundle";
constexpr std::string_view kIndexExtension = ".bundlx";
constexpr std::string_view kCacheFolder = "_alllayers/";

// The whole group must be hex digits after an optional plus sign, and must fit 32 bits. "0080"
// gives 128; "0x80" is refused, because parsing stops at the x.
std::optional<uint32_t> parse_hex_group(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Leading zeros are fine, so "L07" gives 7; a number past 32 bits is refused.
std::optional<uint32_t> parse_level_folder(std::string_view folder) {
  if (folder.size() < 2 || (folder[0] != 'L' && folder[0] != 'l')) return std::nullopt;
  const std::string_view digits = folder.substr(1);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

bool is_bundle_name(std::string_view stored_name) {
  const std::string lowered = unicode_lower(stored_name);
  return lowered.find(kCacheFolder) != std::string::npos && lowered.ends_with(kBundleExtension);
}

std::vector<std::string> list_bundles(const TpkArchive& archive) {
  std::vector<std::string> bundles;
  for (const std::string& name : archive.entry_names()) {
    if (is_bundle_name(name)) bundles.push_back(name);
  }
  return bundles;
}

std::optional<BundleAddress> parse_bundle_path(std::string_view name) {
  const size_t slash = name.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (file.size() <= kBundleExtension.size() || !file.ends_with(kBundleExtension)) return std::nullopt;
  if (file[0] != 'R' && file[0] != 'r') return std::nullopt;
  // What lies between the leading R and the extension: two groups of equal length around a C,
  // hence an odd width of at least 3. "R0080C0100.bundle" has 17 characters, so the width is 17 -
  // 7 - 1 = 9, half is 4, and body[4] is the C; row 128, column 256.
  const size_t width = file.size() - kBundleExtension.size() - 1;
  if (width < 3 || width % 2 == 0) return std::nullopt;
  const size_t half = (width - 1) / 2;
  const std::string_view body = file.substr(1, width);
  if (body[half] != 'C' && body[half] != 'c') return std::nullopt;
  const auto row0 = parse_hex_group(body.substr(0, half));
  const auto col0 = parse_hex_group(body.substr(half + 1));
  if (!row0 || !col0) return std::nullopt;

  // Innermost level folder wins; folders that merely look similar are passed over.
  if (slash == std::string_view::npos) return std::nullopt;
  // Walks the folders from the right, cutting one off each time. In "a/L03/x" the folder x is no
  // level, so L03 answers with 3.
  std::string_view dirs = name.substr(0, slash);
  for (;;) {
    const size_t cut = dirs.rfind('/');
    const std::string_view folder = cut == std::string_view::npos ? dirs : dirs.substr(cut + 1);
    if (auto level = parse_level_folder(folder)) return BundleAddress{*level, *row0, *col0};
    if (cut == std::string_view::npos) return std::nullopt;
    dirs = dirs.substr(0, cut);
  }
}

// "R0080C0100.bundle" becomes "R0080C0100.bundlx" in the same folder; a name without the extension
// comes back unchanged.
std::string index_entry_name(std::string_view bundle_name) {
  std::string name(bundle_name);
  if (name.ends_with(kBundleExtension)) {
    name.replace(name.size() - kBundleExtension.size(), kBundleExtension.size(), kIndexExtension);
  }
  return name;
}

namespace {

// A slot of the index that points inside a bundle of `bundle_size` bytes, at a tile inside its level.
struct SlotRecord {
  // Points at the tile's length field, not at its first byte.
  uint64_t offset = 0;
  uint32_t slot = 0;
  uint32_t column = 0;
  uint32_t row = 0;
};

// Calls `take` for each such slot, in slot order, until it fails.
template <typename Take>
Status for_each_slot(const BundleAddress& address, std::span<const uint8_t> index, uint64_t bundle_size, Take&& take) {
  // Must stay ahead of the shift, which is undefined for 32 or more. Such a level yields no tiles
  // and no error.
  if (address.level > kMaxTileLevel) return ok();
  const uint32_t level_size = uint32_t{1} << address.level;
  for (uint32_t slot = 0; slot < kBundleSlots; ++slot) {
    const uint64_t at = kIndexHeaderBytes + kIndexSlotBytes * slot;
    // An index cut short ends the walk quietly; the slots before the cut have already been handed
    // on.
    if (index.size() < at + kIndexSlotBytes) break;
    const uint64_t offset = read_le(index.data() + at, kIndexSlotBytes);
    // Zero marks an empty slot. The second test guarantees that the length field lies inside the
    // bundle, which read_bundle_tiles relies on when it reads it.
    if (offset == 0 || offset + kTileLengthBytes > bundle_size) continue;
    // Slots run down a column before moving to the next: slot kBundleSide is the first row of
    // column col0 + 1.
    const uint32_t column = address.col0 + slot / kBundleSide;
    const uint32_t row = address.row0 + slot % kBundleSide;
    if (column >= level_size || row >= level_size) continue;
    if (Status taken = take(SlotRecord{offset, slot, column, row}); !taken) return taken;
  }
  return ok();
}

// The bytes of the bundle from one offset on, read forward as far as a tile needs. Bytes before
// the current tile are dropped only once they are at least half the buffer, so that tiles which
// overlap cost no more copying than tiles end to end.
class Window {
 public:
  explicit Window(ForwardSource& source) : m_source(source) {}

  // From here on nothing before `offset` is wanted; bytes not yet read up to it are skipped.
  Status start_at(uint64_t offset) {
    // Nothing buffered is wanted any more. Offsets must not go back before m_start, or the
    // subtraction further down would wrap. With bytes 100 to 149 held, a start at 180 clears them
    // and skips 30.
    if (offset >= end()) {
      const uint64_t gap = offset - end();
      m_buffer.clear();
      m_lead = 0;
      m_start = offset;
      return gap == 0 ? ok() : m_source.skip(gap);
    }
    m_lead = static_cast<size_t>(offset - m_start);
    // With bytes 100 to 149 held, a start at 120 leaves 20 unwanted against 30 wanted and moves
    // nothing; a start at 130 leaves 30 against 20, so the front is erased.
    if (m_lead >= m_buffer.size() - m_lead) {
      m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_lead));
      m_start = offset;
      m_lead = 0;
    }
    return ok();
  }

  // The `count` bytes from the start, read as far as needed.
  Result<std::span<const uint8_t>> bytes(uint64_t count) {
    // Bytes already held are not read again. The span returned is good until the next call that
    // changes the buffer.
    const uint64_t have = m_buffer.size() - m_lead;
    if (count > have) {
      const size_t old = m_buffer.size();
      const size_t wanted = old + static_cast<size_t>(count - have);
      // Exactly: growing by doubling would hold up to twice the largest tile more.
      if (m_buffer.capacity() < wanted) m_buffer.reserve(wanted);
      m_buffer.resize(wanted);
      // The buffer already counts these bytes before they arrive, so after a failed read the
      // window no longer matches the source and must not be used further.
      if (Status read = m_source.read(std::span(m_buffer).subspan(old)); !read) return fail(std::move(read).error());
      m_most = std::max<uint64_t>(m_most, m_buffer.capacity());
    }
    return std::span<const uint8_t>(m_buffer).subspan(m_lead, static_cast<size_t>(count));
  }

  uint64_t most_held() const { return m_most; }

 private:
  uint64_t end() const { return m_start + m_buffer.size(); }

  // Its read position has to equal end(), so nothing else may read from it while the window is in
  // use.
  ForwardSource& m_source;
  std::vector<uint8_t> m_buffer;  // the bundle's bytes from m_start on
  uint64_t m_start = 0;
  size_t m_lead = 0;  // bytes at the front no longer wanted
  uint64_t m_most = 0;
};

}  // namespace

Status read_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> index, std::span<const uint8_t> bundle,
                         const TileVisitor& visit, const ReachFn& reach) {
  return for_each_slot(address, index, bundle.size(), [&](const SlotRecord& r) -> Status {
    if (reach) {
      // Announces the end of the bytes about to be touched, first for the length field and then
      // for the tile, before either is read. A failure ends the walk.
      if (Status arrived = reach(r.offset + kTileLengthBytes); !arrived) return arrived;
    }
    const uint64_t length = read_le(bundle.data() + r.offset, kTileLengthBytes);
    // A tile that is empty or runs past the bundle is skipped without an error, and the walk goes
    // on.
    if (length == 0 || r.offset + kTileLengthBytes + length > bundle.size()) return ok();
    if (reach) {
      if (Status arrived = reach(r.offset + kTileLengthBytes + length); !arrived) return arrived;
    }
    return visit(BundleTile{address.level, r.column, r.row, bundle.subspan(r.offset + kTileLengthBytes, length),
                            r.offset + kTileLengthBytes});
  });
}

Status stream_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> index, ForwardSource& bundle,
                           std::string_view shown, const TileVisitor& visit, uint64_t max_tile_bytes,
                           BundleWalkUse* use) {
  const uint64_t bundle_size = bundle.size();
  std::vector<SlotRecord> records;
  records.reserve(kBundleSlots);
  (void)for_each_slot(address, index, bundle_size, [&](const SlotRecord& r) {
    // This callback cannot fail, so the status dropped above tells nothing.
    records.push_back(r);
    return ok();
  });
  // A V1 bundle's tiles usually follow slot order already; the sort keeps the read forward whatever the index says.
  std::stable_sort(records.begin(), records.end(),
                   [](const SlotRecord& a, const SlotRecord& b) { return a.offset < b.offset; });
  // The window counts from zero, so the source must still stand at its first byte.
  Window window(bundle);
  // Run as a lambda so that the memory figure is filled in after a failure too.
  const auto walked = [&]() -> Status {
    for (const SlotRecord& r : records) {
      if (Status started = window.start_at(r.offset); !started) return started;
      auto head = window.bytes(kTileLengthBytes);
      if (!head) return fail(std::move(head).error());
      // Copied out now, because the next bytes() call may move the buffer that `head` points into.
      const uint64_t length = read_le(head->data(), kTileLengthBytes);
      if (length == 0 || r.offset + kTileLengthBytes + length > bundle_size) continue;
      // Tested before the tile is requested, so that an oversized length never grows the buffer.
      if (length > max_tile_bytes) {
        return fail("reading " + std::string(shown) + ": a tile of " + std::to_string(length) + " bytes at byte " +
                    std::to_string(r.offset) + " is more than the " + std::to_string(max_tile_bytes) +
                    " bytes a tile may have");
      }
      // Counts from the length field again, so only the tile's remaining bytes are read; a second
      // slot with the same offset reads nothing new.
      auto record = window.bytes(kTileLengthBytes + length);
      if (!record) return fail(std::move(record).error());
      // The tile is a view into the window, and a visitor that keeps the bytes must copy them
      // before returning.
      BundleTile tile{address.level, r.column, r.row, record->subspan(kTileLengthBytes), r.offset + kTileLengthBytes};
      if (Status status = visit(tile); !status) return status;
    }
    return ok();
  }();
  if (use != nullptr) use->most_held = window.most_held();
  return walked;
}

// Only the JPEG signature is tested; everything else, an empty tile included, is reported as
// "png".
std::string_view sniff_tile_format(std::span<const uint8_t> tile) {
  if (tile.size() >= 3 && tile[0] == 0xFF && tile[1] == 0xD8 && tile[2] == 0xFF) return "jpg";
  return "png";
}

}  // namespace quillet
