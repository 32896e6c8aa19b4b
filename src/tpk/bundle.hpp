#pragma once
// Compact cache (version 1) bundles: where a bundle sits in its level, and the tiles
// its index points at. Pure functions over bytes; tiles are views into the bundle buffer.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet {

class TpkArchive;

inline constexpr uint32_t kBundleSide = 128;
inline constexpr uint32_t kBundleSlots = kBundleSide * kBundleSide;
inline constexpr uint64_t kIndexHeaderBytes = 16;
inline constexpr uint64_t kIndexSlotBytes = 5;
inline constexpr uint64_t kIndexEnd = kIndexHeaderBytes + kIndexSlotBytes * kBundleSlots;  // 81936
inline constexpr uint64_t kTileLengthBytes = 4;
// Web zoom levels stop here: readers of the archives we write refuse deeper tiles.
inline constexpr uint32_t kMaxTileLevel = 26;

struct BundleAddress {
  uint32_t level = 0;
  uint32_t row0 = 0;
  uint32_t col0 = 0;
  bool operator==(const BundleAddress&) const = default;
};

struct BundleTile {
  uint32_t level = 0;
  uint32_t column = 0;
  uint32_t row = 0;  // from the north, as in XYZ
  std::span<const uint8_t> data;
  uint64_t at = 0;  // where `data` begins in the bundle
};

using TileVisitor = std::function<Status(const BundleTile&)>;
// Called before a walk looks at the bundle's first `end` bytes, so that a bundle can be walked
// while it is still being read; a failure stops the walk and is returned unchanged.
using ReachFn = std::function<Status(uint64_t end)>;

// Entries whose lower-cased name contains "_alllayers/" and ends in ".bundle", as stored.
std::vector<std::string> list_bundles(const TpkArchive& archive);
bool is_bundle_name(std::string_view stored_name);

// The level folder and block of a bundle path such as ".../L09/R0080C0100.bundle", or nothing.
std::optional<BundleAddress> parse_bundle_path(std::string_view name);

// The bundle's name with its final ".bundle" replaced by ".bundlx".
std::string index_entry_name(std::string_view bundle_name);

// Calls `visit` for every stored tile inside the level's bounds, in slot order. Slots that
// point outside the bundle, or past a short index, are empty. A visitor failure stops the walk.
Status read_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> index, std::span<const uint8_t> bundle,
                         const TileVisitor& visit, const ReachFn& reach = {});

// A bundle read from its start to its end, once.
class ForwardSource {
 public:
  virtual ~ForwardSource() = default;
  virtual uint64_t size() const = 0;
  // Fills `out` completely from the current position, or fails.
  virtual Status read(std::span<uint8_t> out) = 0;
  // Moves forward by `count` bytes, or fails.
  virtual Status skip(uint64_t count) = 0;
};

// One tile is held whole while it is handed on; a larger one is refused, so that the walk holds
// its index and at most twice this, whatever the bundle's size. Real tiles stay below 1 MiB.
inline constexpr uint64_t kMaxBundleTileBytes = 16 * 1024 * 1024;

// What a streamed walk held at most, for whoever checks the bound.
struct BundleWalkUse {
  uint64_t most_held = 0;  // tile bytes buffered at once
};

// As read_bundle_tiles, but reading the bundle once from front to back: the same tiles, visited
// in the order of their offsets (slot order among equal offsets), each a view that lasts while
// the visitor runs. A tile longer than `max_tile_bytes` fails the walk with "reading {}: a tile
// of {} bytes at byte {} is more than the {} bytes a tile may have", naming `shown` (the
// bundle). Bytes after the last tile are left unread.
Status stream_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> index, ForwardSource& bundle,
                           std::string_view shown, const TileVisitor& visit,
                           uint64_t max_tile_bytes = kMaxBundleTileBytes, BundleWalkUse* use = nullptr);

// "jpg" for data starting FF D8 FF, "png" for anything else.
std::string_view sniff_tile_format(std::span<const uint8_t> tile);

}  // namespace quillet
