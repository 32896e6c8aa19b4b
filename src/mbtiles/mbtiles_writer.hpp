#pragma once
// A new MBTiles database written in one go: fixed schema, one transaction, one prepared
// insert, TMS rows, seven metadata rows (and any the caller adds), one commit at the end.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillet {

inline constexpr std::string_view kDefaultBounds = "-180,-85.05112878,180,85.05112878";

struct TileExtent {
  uint32_t min_col = 0;
  uint32_t min_row = 0;  // rows from the north
  uint32_t max_col = 0;
  uint32_t max_row = 0;
  bool operator==(const TileExtent&) const = default;
};

// Widens `extent` (empty until the first tile) to hold the tile at column/row.
inline void grow_extent(std::optional<TileExtent>& extent, uint32_t col, uint32_t row) {
  if (!extent) {
    extent = TileExtent{col, row, col, row};
    return;
  }
  extent->min_col = std::min(extent->min_col, col);
  extent->min_row = std::min(extent->min_row, row);
  extent->max_col = std::max(extent->max_col, col);
  extent->max_row = std::max(extent->max_row, row);
}

struct MetadataRow {
  std::string name;
  std::string value;
};

// An open, uncommitted output. Dropped without `finish_mbtiles` it rolls back and closes;
// the file stays behind with no defined content.
class MbtilesWriter {
 public:
  MbtilesWriter(MbtilesWriter&& other) noexcept;
  MbtilesWriter& operator=(MbtilesWriter&&) = delete;
  MbtilesWriter(const MbtilesWriter&) = delete;
  ~MbtilesWriter();

 private:
  explicit MbtilesWriter(sqlite3* db) : m_db(db) {}
  void abandon() noexcept;

  friend Result<MbtilesWriter> create_mbtiles(const std::filesystem::path& path);
  friend Status put_tile(MbtilesWriter& writer, uint32_t zoom, uint32_t column, uint32_t row,
                         std::span<const uint8_t> data);
  friend Status finish_mbtiles(MbtilesWriter& writer, std::string_view name, std::string_view format, uint32_t min_zoom,
                               uint32_t max_zoom, const std::optional<TileExtent>& extent,
                               std::span<const MetadataRow> extra);

  sqlite3* m_db = nullptr;
  sqlite3_stmt* m_insert = nullptr;
  bool m_in_transaction = false;
};

// Replaces any file at `path` with a fresh database: schema, open transaction, prepared insert.
Result<MbtilesWriter> create_mbtiles(const std::filesystem::path& path);

// Stores one tile; `row` counts from the north and is flipped to the TMS row. The bytes are
// bound without a copy. "writing tile: {}".
Status put_tile(MbtilesWriter& writer, uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data);

// Writes the metadata rows (name, format, type, version, minzoom, maxzoom, bounds, then `extra`)
// and commits.
Status finish_mbtiles(MbtilesWriter& writer, std::string_view name, std::string_view format, uint32_t min_zoom,
                      uint32_t max_zoom, const std::optional<TileExtent>& extent,
                      std::span<const MetadataRow> extra = {});

// West, south, east, north of the extent's outer tile edges with six decimals, or the
// whole-world default when there is no extent.
std::string bounds_text(uint32_t zoom, const std::optional<TileExtent>& extent);

}  // namespace quillet
