#pragma once
// The archive's binary pieces: the fixed header and the directory encoding.
// Pure functions over bytes; nothing here touches a file.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet::pmtiles {

inline constexpr std::size_t kHeaderSize = 127;
// Header and root directory must both lie within this first part of the file.
inline constexpr std::size_t kRootPartSize = 16384;
inline constexpr std::uint8_t kSpecVersion = 3;

enum class Compression : std::uint8_t { kUnknown = 0, kNone = 1, kGzip = 2, kBrotli = 3, kZstd = 4 };
enum class TileType : std::uint8_t { kUnknown = 0, kMvt = 1, kPng = 2, kJpeg = 3, kWebp = 4, kAvif = 5 };

struct Header {
  std::uint64_t root_offset = 0;
  std::uint64_t root_length = 0;
  std::uint64_t metadata_offset = 0;
  std::uint64_t metadata_length = 0;
  std::uint64_t leaf_offset = 0;
  std::uint64_t leaf_length = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t data_length = 0;
  std::uint64_t addressed_tiles = 0;
  std::uint64_t tile_entries = 0;
  std::uint64_t tile_contents = 0;
  bool clustered = false;
  Compression internal_compression = Compression::kUnknown;
  Compression tile_compression = Compression::kUnknown;
  TileType tile_type = TileType::kUnknown;
  std::uint8_t min_zoom = 0;
  std::uint8_t max_zoom = 0;
  // Degrees times 10^7, as stored.
  std::int32_t min_lon_e7 = 0;
  std::int32_t min_lat_e7 = 0;
  std::int32_t max_lon_e7 = 0;
  std::int32_t max_lat_e7 = 0;
  std::uint8_t center_zoom = 0;
  std::int32_t center_lon_e7 = 0;
  std::int32_t center_lat_e7 = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

std::array<std::uint8_t, kHeaderSize> serialize_header(const Header& header);
// Checks the magic and the version; section bounds are the caller's business.
Result<Header> parse_header(std::span<const std::uint8_t> bytes);

// Degrees to the stored fixed-point form, rounded to the nearest step.
std::int32_t to_e7(double degrees);
double from_e7(std::int32_t value);

// One directory entry. run_length 0 marks a pointer to a leaf directory, whose
// offset counts from the leaf section; tile offsets count from the tile data section.
struct Entry {
  std::uint64_t tile_id = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t run_length = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);

// The uncompressed serialization: count, delta ids, run lengths, lengths, offsets
// (0 when an entry starts where the previous one ended, else offset + 1).
std::vector<std::uint8_t> encode_directory(std::span<const Entry> entries);
// Inverse of encode_directory; refuses truncated or malformed input.
Result<std::vector<Entry>> decode_directory(std::span<const std::uint8_t> bytes);

std::string compression_name(Compression compression);
// The header's name of a tile type ("invalid (N)" for a value outside the enum).
std::string tile_type_name(TileType type);
// The MBTiles `format` row's spelling of a tile type; none for kUnknown.
std::optional<std::string_view> format_row_name(TileType type);
// The tile type a `format` row names, lower case ("png", "jpg", "jpeg", "webp", "avif", "pbf", "mvt").
std::optional<TileType> tile_type_of_row(std::string_view lower_name);

}  // namespace quillet::pmtiles
