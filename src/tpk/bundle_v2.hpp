#pragma once
// Compact cache version 2 bundles: a 64-byte header, an index of 16384 eight-byte entries
// (row-major, offset in the low 40 bits, size in the high 24) and the tiles, each after a
// 4-byte length. Tiles are visited in offset order, so that a bundle can also be read as one
// forward stream (a deflated entry cannot be read any other way).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tpk/bundle.hpp"

namespace quillet {

inline constexpr uint64_t kV2HeaderBytes = 64;
inline constexpr uint64_t kV2EntryBytes = 8;
inline constexpr uint64_t kV2IndexBytes = kV2EntryBytes * kBundleSlots;         // 131072
inline constexpr uint64_t kV2IndexEnd = kV2HeaderBytes + kV2IndexBytes;         // 131136
inline constexpr uint64_t kV2FirstTileOffset = kV2IndexEnd + kTileLengthBytes;  // 131140
inline constexpr uint32_t kV2Version = 3;
inline constexpr uint32_t kV2OffsetBytes = 5;
inline constexpr uint64_t kV2IndexOffsetField = 40;
inline constexpr unsigned kV2OffsetBits = 40;

// One stored tile of a version 2 bundle.
struct V2Slot {
  uint32_t slot = 0;  // row * 128 + column within the bundle
  uint64_t offset = 0;
  uint32_t size = 0;
  bool operator==(const V2Slot&) const = default;
};

// Checks the header (version, offset width, index position and size; other fields are left
// unset by real packages) and reads the index of a bundle of `bundle_size` bytes whose first
// kV2IndexEnd bytes are `head`. Slots come back in offset order. A tile that reaches into the
// header or index, past the end, or partly over another tile is refused; two slots may share
// one tile. The failure text says what is wrong without naming the bundle.
Result<std::vector<V2Slot>> read_v2_index(std::span<const uint8_t> head, uint64_t bundle_size);

// Calls `visit` for every tile of a whole bundle in memory, in offset order, skipping slots
// outside the level. `address.level` is the web zoom the bundle's level maps to. A bundle
// that read_v2_index refuses fails with "reading {name}: {why}"; a visitor failure stops the
// walk and is returned unchanged.
Status read_v2_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> bundle, std::string_view name,
                            const TileVisitor& visit, const ReachFn& reach = {});

// The same walk over a forward source; one tile is held at a time. The rest of the source is
// not read: the caller finishes it (and so learns of a checksum error) before trusting the tiles.
Status stream_v2_bundle_tiles(const BundleAddress& address, ForwardSource& source, std::string_view name,
                              const TileVisitor& visit);

// True for a PNG tile whose first four signature bytes are missing (it begins 0D 0A 1A 0A and
// then its header chunk), as some packages store them.
bool lacks_png_signature_head(std::span<const uint8_t> tile);

}  // namespace quillet
