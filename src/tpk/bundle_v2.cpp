/*
 * Reads the tiles of a compact cache V2 bundle, from a whole buffer or from a forward stream. Both
 * walks pass the header and index through read_v2_index, which refuses malformed input and returns
 * the used slots sorted by offset; the walks rely on those checks and do not test tile ranges
 * again. Slots that fall outside the level are skipped, and the rest go to the visitor as views
 * into the buffer.
 */
#include "tpk/bundle_v2.hpp"

#include <algorithm>
#include <cstring>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "tpk/tpk_archive.hpp"

namespace quillet {
namespace {

constexpr size_t kVersionAt = 0;
constexpr size_t kOffsetWidthAt = 12;
constexpr size_t kIndexOffsetAt = 32;
constexpr size_t kIndexSizeAt = 60;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kV2OffsetBits) - 1;
constexpr uint8_t kPngTail[] = {0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 'I', 'H', 'D', 'R'};

// Column and row of a slot, when it lies inside its level.
bool place(const BundleAddress& address, uint32_t slot, BundleTile& tile) {
  // The level limit also keeps the shift below in range. The sums are 64-bit so that a large row0
  // or col0 cannot wrap back into the level. Slot 130 lies one row down and two columns right of
  // the bundle's corner; at level 3, 8 tiles wide, a bundle at 0,0 keeps rows and columns 0 to 7.
  if (address.level > kMaxTileLevel) return false;
  const uint64_t level_size = uint64_t{1} << address.level;
  const uint64_t row = uint64_t{address.row0} + slot / kBundleSide;
  const uint64_t column = uint64_t{address.col0} + slot % kBundleSide;
  if (row >= level_size || column >= level_size) return false;
  tile.level = address.level;
  tile.row = static_cast<uint32_t>(row);
  tile.column = static_cast<uint32_t>(column);
  return true;
}

Failure refused(std::string_view name, const std::string& why) {
  return fail("reading " + utf8_lossy(name) + ": " + why);
}

}  // namespace

Result<std::vector<V2Slot>> read_v2_index(std::span<const uint8_t> head, uint64_t bundle_size) {
  if (head.size() < kV2IndexEnd || bundle_size < kV2IndexEnd) {
    return fail("it is too short (" + std::to_string(std::min<uint64_t>(head.size(), bundle_size)) +
                " bytes) to hold a bundle header and index");
  }
  const uint64_t version = read_le(head.data() + kVersionAt, 4);
  const uint64_t width = read_le(head.data() + kOffsetWidthAt, 4);
  const uint64_t index_at = read_le(head.data() + kIndexOffsetAt, 8);
  const uint64_t index_size = read_le(head.data() + kIndexSizeAt, 4);
  if (version != kV2Version || width != kV2OffsetBytes || index_at != kV2IndexOffsetField ||
      index_size != kV2IndexBytes) {
    return fail("its header is not that of a compact cache V2 bundle (version " + std::to_string(version) +
                ", offset width " + std::to_string(width) + ", index at " + std::to_string(index_at) + ", index size " +
                std::to_string(index_size) + ")");
  }
  std::vector<V2Slot> slots;
  for (uint32_t slot = 0; slot < kBundleSlots; ++slot) {
    // Entry 0x0000640000020044 gives size 0x64 = 100 and offset 0x20044 = 131140, the lowest
    // offset accepted.
    const uint64_t entry = read_le(head.data() + kV2HeaderBytes + kV2EntryBytes * slot, 8);
    const auto size = static_cast<uint32_t>(entry >> kV2OffsetBits);
    // A zero size marks an empty slot, whose offset is not looked at.
    if (size == 0) continue;
    const uint64_t offset = entry & kOffsetMask;
    if (offset < kV2FirstTileOffset) {
      return fail("its index points into the bundle's own header (slot " + std::to_string(slot) + ", byte " +
                  std::to_string(offset) + ")");
    }
    // The offset is compared first so that the subtraction cannot wrap: in a bundle of 131240
    // bytes a tile at 131140 may have 100 bytes but not 101.
    if (offset > bundle_size || bundle_size - offset < size) {
      return fail("its index points past its end (slot " + std::to_string(slot) + ": " + std::to_string(size) +
                  " bytes at byte " + std::to_string(offset) + " of " + std::to_string(bundle_size) + ")");
    }
    slots.push_back(V2Slot{slot, offset, size});
  }
  std::stable_sort(slots.begin(), slots.end(), [](const V2Slot& a, const V2Slot& b) { return a.offset < b.offset; });
  for (size_t i = 1; i < slots.size(); ++i) {
    const V2Slot& before = slots[i - 1];
    const V2Slot& now = slots[i];
    // Slots that share a tile agree in offset and size. Otherwise a tile must start at or after
    // its neighbour's end: after 100 bytes at 131140 the next may start at 131240, not 131239. The
    // sort makes comparing neighbours enough.
    if (now.offset == before.offset && now.size == before.size) continue;
    if (now.offset < before.offset + before.size) {
      return fail("two of its tiles overlap (slots " + std::to_string(before.slot) + " and " +
                  std::to_string(now.slot) + ")");
    }
  }
  return slots;
}

Status read_v2_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> bundle, std::string_view name,
                            const TileVisitor& visit, const ReachFn& reach) {
  if (reach) {
    // Capped at the bundle's size, so that a short bundle is refused by read_v2_index and not
    // asked for bytes it lacks.
    if (Status arrived = reach(std::min<uint64_t>(bundle.size(), kV2IndexEnd)); !arrived) return arrived;
  }
  auto slots = read_v2_index(bundle, bundle.size());
  if (!slots) return refused(name, slots.error());
  for (const V2Slot& slot : *slots) {
    BundleTile tile;
    if (!place(address, slot.slot, tile)) continue;
    if (reach) {
      if (Status arrived = reach(slot.offset + slot.size); !arrived) return arrived;
    }
    tile.data = bundle.subspan(slot.offset, slot.size);
    if (Status status = visit(tile); !status) return status;
  }
  return ok();
}

Status stream_v2_bundle_tiles(const BundleAddress& address, ForwardSource& source, std::string_view name,
                              const TileVisitor& visit) {
  std::vector<uint8_t> head(kV2IndexEnd);
  if (source.size() < kV2IndexEnd) {
    return refused(name,
                   "it is too short (" + std::to_string(source.size()) + " bytes) to hold a bundle header and index");
  }
  if (Status got = source.read(head); !got) return got;
  auto slots = read_v2_index(head, source.size());
  if (!slots) return refused(name, slots.error());
  head = {};

  uint64_t position = kV2IndexEnd;
  Bytes data;
  bool held = false;  // `data` holds the tile at held_offset
  uint64_t held_offset = 0;
  for (const V2Slot& slot : *slots) {
    BundleTile tile;
    if (!place(address, slot.slot, tile)) continue;
    // The source cannot go back, so slots that share a tile are served from `data`. Otherwise the
    // skip covers the gap since the last read, with the tile's length field: a first tile at
    // 131140 skips 4 bytes from 131136.
    if (!held || slot.offset != held_offset || slot.size != data.size()) {
      // Offsets only grow and tiles do not overlap, so the skip is never backwards.
      if (Status moved = source.skip(slot.offset - position); !moved) return moved;
      data.resize(slot.size);
      if (Status got = source.read(data); !got) return got;
      position = slot.offset + slot.size;
      held = true;
      held_offset = slot.offset;
    }
    tile.data = data;
    if (Status status = visit(tile); !status) return status;
  }
  return ok();
}

bool lacks_png_signature_head(std::span<const uint8_t> tile) {
  return tile.size() >= sizeof kPngTail && std::memcmp(tile.data(), kPngTail, sizeof kPngTail) == 0;
}

}  // namespace quillet
