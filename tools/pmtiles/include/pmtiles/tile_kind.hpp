#pragma once
// What the tiles are: told by their own bytes first, by the MBTiles `format` row second.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pmtiles/format.hpp"

namespace quillet::pmtiles {

enum class TileKind : std::uint8_t { kUnrecognised, kPng, kJpeg, kWebp, kAvif, kMvtGzip, kMvtPlain };
inline constexpr std::size_t kTileKindCount = 7;

TileKind sniff_tile(std::span<const std::uint8_t> bytes);

// The header's type and compression for tiles of this kind.
struct TileFormat {
  TileType type = TileType::kUnknown;
  Compression compression = Compression::kNone;
  friend bool operator==(const TileFormat&, const TileFormat&) = default;
};

// From the `format` metadata value ("png", "jpg", "jpeg", "webp", "avif", "pbf", "mvt"), any case.
std::optional<TileFormat> format_from_name(std::string_view name);

std::string kind_name(TileKind kind);

// Running tally of the kinds seen while tiles stream past.
class KindTally {
 public:
  void add(TileKind kind, std::uint64_t tiles = 1) { m_counts[static_cast<std::size_t>(kind)] += tiles; }
  std::uint64_t count(TileKind kind) const { return m_counts[static_cast<std::size_t>(kind)]; }

  struct Decision {
    TileFormat format;
    // Set when recognised tiles of more than one kind were seen: names them, most common first.
    std::optional<std::string> mixed;
    // Set when the bytes said nothing and the format row was used (or was missing too).
    bool from_format_row = false;
  };
  // The most common recognised kind wins; ties go to the earlier kind in TileKind order.
  Decision decide(std::optional<std::string_view> format_row) const;

 private:
  std::array<std::uint64_t, kTileKindCount> m_counts{};
};

}  // namespace quillet::pmtiles
