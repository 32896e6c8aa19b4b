#pragma once
// Reading what a PMTiles (version 3) archive holds, for inspection: its header and its tile
// directories. Pure functions over bytes; the file is reached only through the reader passed in.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet {

inline constexpr size_t kPmtilesHeaderSize = 127;
// Far above what a writer puts in one directory; bounds what a damaged length can make us read.
inline constexpr uint64_t kMaxPmtilesDirectoryBytes = uint64_t{32} << 20;
// Leaf directories reach one level below the root in every writer we know; a few more allowed.
inline constexpr int kMaxPmtilesDirectoryDepth = 4;

struct PmtilesHeader {
  uint64_t root_offset = 0, root_length = 0;
  uint64_t metadata_offset = 0, metadata_length = 0;
  uint64_t leaf_offset = 0, leaf_length = 0;
  uint64_t data_offset = 0, data_length = 0;
  uint64_t addressed_tiles = 0;
  uint8_t internal_compression = 0;
  uint8_t tile_compression = 0;
  uint8_t tile_type = 0;
  uint8_t min_zoom = 0, max_zoom = 0;
  // West, south, east, north in degrees.
  std::array<double, 4> bounds{};
};

struct PmtilesEntry {
  uint64_t tile_id = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t run_length = 0;  // 0: a leaf directory at `offset` in the leaf section
};

// The header from the file's first 127 bytes (more may follow); fails with the reason it is not
// a version 3 archive, or what in it cannot be right.
Result<PmtilesHeader> parse_pmtiles_header(std::string_view bytes);

// One directory, already decompressed.
Result<std::vector<PmtilesEntry>> parse_pmtiles_directory(std::string_view bytes);

// "png", "jpg", "webp", "avif", "mvt", or "" when the archive does not say.
std::string pmtiles_tile_format(uint8_t tile_type);

struct PmtilesSummary {
  PmtilesHeader header;
  uint64_t tile_count = 0;  // tiles addressed by the directories
};

// `read(offset, length)` answers exactly those bytes of the file, or fails. `file_size` bounds
// every section. Walks the root and every leaf directory, so a damaged directory is found.
using ReadAt = std::function<Result<std::string>(uint64_t offset, uint64_t length)>;
Result<PmtilesSummary> read_pmtiles_summary(const ReadAt& read, uint64_t file_size);

}  // namespace quillet
