/*
 * Finds tile bundles among an archive's entries and walks the tiles inside one. list_bundles picks
 * entries by name, parse_bundle_path turns a name into level, first row and first column, and
 * index_entry_name gives the entry of the matching index. read_bundle_tiles then needs that
 * address with the bytes of both entries, which must belong together. It hands tiles to a visitor
 * one by one; unusable slots are skipped, while a failure from a callback ends the walk.
 */
#include "tpk/bundle.hpp"

#include <charconv>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "tpk/tpk_archive.hpp"

namespace quillet {
namespace {

constexpr std::string_view kBundleExtension = ".bundle";
constexpr std::string_view kIndexExtension = ".bundlx";
// Searched for in lower-cased names, so it must stay lower case itself.
constexpr std::string_view kCacheFolder = "_alllayers/";

// from_chars takes no plus sign, hence the strip. The whole group has to be consumed, so "12G" is
// refused, as is a value beyond 32 bits.
std::optional<uint32_t> parse_hex_group(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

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
  // Counts the characters between the leading R and the extension. Two groups of equal length
  // around a C make it odd: "R0080C0100.bundle" has width 9 and half 4, so the C sits at index 4
  // of the body, giving row 0x80 = 128 and column 0x100 = 256.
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
  // Walks outward one folder at a time: in "L03/x/R0080C0100.bundle" the folder "x" is no level,
  // then "L03" gives 3. The walk ends without an address once the outermost folder has failed.
  std::string_view dirs = name.substr(0, slash);
  for (;;) {
    const size_t cut = dirs.rfind('/');
    const std::string_view folder = cut == std::string_view::npos ? dirs : dirs.substr(cut + 1);
    if (auto level = parse_level_folder(folder)) return BundleAddress{*level, *row0, *col0};
    if (cut == std::string_view::npos) return std::nullopt;
    dirs = dirs.substr(0, cut);
  }
}

// A name without the exact lower-case extension comes back unchanged.
std::string index_entry_name(std::string_view bundle_name) {
  std::string name(bundle_name);
  if (name.ends_with(kBundleExtension)) {
    name.replace(name.size() - kBundleExtension.size(), kBundleExtension.size(), kIndexExtension);
  }
  return name;
}

Status read_bundle_tiles(const BundleAddress& address, std::span<const uint8_t> index, std::span<const uint8_t> bundle,
                         const TileVisitor& visit, const ReachFn& reach) {
  // A level beyond the limit counts as having no tiles, not as an error. The check has to precede
  // the shift, which is defined only for levels below 32.
  if (address.level > kMaxTileLevel) return ok();
  const uint32_t level_size = uint32_t{1} << address.level;
  const uint64_t bundle_size = bundle.size();
  for (uint32_t slot = 0; slot < kBundleSlots; ++slot) {
    const uint64_t at = kIndexHeaderBytes + kIndexSlotBytes * slot;
    // Later slots lie further on, so a short index ends the walk, keeping the tiles already
    // visited.
    if (index.size() < at + kIndexSlotBytes) break;
    const uint64_t offset = read_le(index.data() + at, kIndexSlotBytes);
    if (offset == 0 || offset + kTileLengthBytes > bundle_size) continue;
    // Slots run down the rows of one column before moving to the next: slot kBundleSide + 1 is
    // column col0 + 1, row row0 + 1.
    const uint32_t column = address.col0 + slot / kBundleSide;
    const uint32_t row = address.row0 + slot % kBundleSide;
    // A level has 2^level tiles a side, so at level 3 a column or row of 8 or more is dropped.
    if (column >= level_size || row >= level_size) continue;
    if (reach) {
      // Told how far into the bundle the next read goes before that read happens: first to the end
      // of the length field, then to the end of the tile. Keep each call ahead of the access it
      // covers.
      if (Status arrived = reach(offset + kTileLengthBytes); !arrived) return arrived;
    }
    const uint64_t length = read_le(bundle.data() + offset, kTileLengthBytes);
    if (length == 0 || offset + kTileLengthBytes + length > bundle_size) continue;
    if (reach) {
      if (Status arrived = reach(offset + kTileLengthBytes + length); !arrived) return arrived;
    }
    // The tile is a view into `bundle`, not a copy, so it is valid only as long as those bytes
    // are.
    BundleTile tile{address.level, column, row, bundle.subspan(offset + kTileLengthBytes, length)};
    if (Status status = visit(tile); !status) return status;
  }
  return ok();
}

// Only the three leading JPEG bytes are tested; anything else, even an empty tile, is reported as
// "png".
std::string_view sniff_tile_format(std::span<const uint8_t> tile) {
  if (tile.size() >= 3 && tile[0] == 0xFF && tile[1] == 0xD8 && tile[2] == 0xFF) return "jpg";
  return "png";
}

}  // namespace quillet
