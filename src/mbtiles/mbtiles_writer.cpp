/*
 * Writes a new MBTiles file in one transaction: create_mbtiles replaces the old file and begins
 * it, put_tile adds tiles through one prepared statement, and finish_mbtiles writes the metadata
 * and commits. The writer's handle, statement and transaction flag record how far this has come,
 * and calls made after finishing are refused. A writer destroyed before the commit rolls back and
 * closes through abandon(). Callers number tile rows from the north, while the file stores them
 * from the south.
 */
#include "mbtiles/mbtiles_writer.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "mbtiles/connection.hpp"

namespace quillet {
namespace {

using mbtiles::db_error;

constexpr const char* kSchema =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;\n"
    "         CREATE TABLE metadata (name text, value text);\n"
    "         CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);\n"
    "         CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);";
// The unique index makes OR REPLACE work: a second tile at the same address takes the place of the
// first.
constexpr const char* kInsertTile =
    "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kInsertMetadata = "INSERT INTO metadata (name, value) VALUES (?1, ?2)";
constexpr double kPi = 3.141592653589793;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kBoundsDecimals = 6;

// The format is fixed, never an exponent, and keeps trailing zeros: -180 becomes "-180.000000".
// The buffer is ample for degrees; a number too long for it gives "nan".
std::string fixed6(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, kBoundsDecimals);
  if (ec != std::errc()) return "nan";
  return std::string(buffer.data(), end);
}

// The inverse of the Web Mercator projection for a horizontal tile edge, counted from the north in
// a level of n rows. Edge 0 gives about 85.051129, edge n/2 gives 0 and edge n gives about
// -85.051129.
double tile_latitude(double row_edge, double n) {
  return std::atan(std::sinh((1.0 - 2.0 * row_edge / n) * kPi)) * kDegreesPerRadian;
}

}  // namespace

// The source is emptied so that its destructor neither finalizes the statement nor closes the
// database the new writer now owns.
MbtilesWriter::MbtilesWriter(MbtilesWriter&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_insert(std::exchange(other.m_insert, nullptr)),
      m_in_transaction(std::exchange(other.m_in_transaction, false)) {}

MbtilesWriter::~MbtilesWriter() { abandon(); }

// Can run more than once, since each member is cleared as it is released. The statement is
// finalized before the rollback and the close so that nothing still holds the connection.
void MbtilesWriter::abandon() noexcept {
  if (m_insert != nullptr) sqlite3_finalize(std::exchange(m_insert, nullptr));
  if (m_db == nullptr) return;
  if (m_in_transaction) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  m_in_transaction = false;
  sqlite3_close_v2(std::exchange(m_db, nullptr));
}

Result<MbtilesWriter> create_mbtiles(const std::filesystem::path& path) {
  // Only a file is deleted; whatever survives makes the open or the schema fail with its own message.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is removed itself and its
  // target stays.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) std::filesystem::remove(path, ec);

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close.
    std::string why = db_error(db);
    sqlite3_close_v2(db);
    return fail("can't create MBTiles: " + why);
  }
  // From here the writer owns the handle, and the early returns below close it through the
  // destructor.
  MbtilesWriter writer(db);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("MBTiles schema: " + db_error(db));
  // Begun after the schema, because SQLite does not change the journal mode or synchronous setting
  // inside a transaction. One transaction around all tiles avoids a commit for each.
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  writer.m_in_transaction = true;
  if (sqlite3_prepare_v2(db, kInsertTile, -1, &writer.m_insert, nullptr) != SQLITE_OK) return fail(db_error(db));
  return writer;
}

Status put_tile(MbtilesWriter& writer, uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data) {
  if (writer.m_insert == nullptr) return fail("writing tile: the MBTiles file is not open for writing");
  // The remainder keeps the shift below 32, as shifting by the full width is undefined.
  const uint32_t level_size = uint32_t{1} << (zoom % 32);
  // At zoom 3 there are 8 rows, so row 1 from the north is stored as 8 - 1 - 1 = 6. The row must
  // be below level_size, or the unsigned subtraction wraps.
  const uint32_t tms_row = level_size - 1 - row;
  sqlite3_stmt* insert = writer.m_insert;
  sqlite3_bind_int64(insert, 1, zoom);
  sqlite3_bind_int64(insert, 2, column);
  sqlite3_bind_int64(insert, 3, tms_row);
  // SQLITE_STATIC: the bundle buffer outlives the step, so SQLite need not copy the tile.
  sqlite3_bind_blob64(insert, 4, data.data(), data.size(), SQLITE_STATIC);
  const int rc = sqlite3_step(insert);
  // The reset readies the statement for the next tile but keeps the bindings, including the
  // pointer to this tile's data. The next call binds anew before it steps, so the old pointer is
  // not read.
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) {
    std::string why = db_error(writer.m_db);
    sqlite3_clear_bindings(insert);
    return fail("writing tile: " + why);
  }
  return ok();
}

Status finish_mbtiles(MbtilesWriter& writer, std::string_view name, std::string_view format, uint32_t min_zoom,
                      uint32_t max_zoom, const std::optional<TileExtent>& extent, std::span<const MetadataRow> extra) {
  if (writer.m_db == nullptr || writer.m_insert == nullptr)
    return fail("writing metadata: the MBTiles file is not open");
  // Clearing the tile statement first closes the writer to further tiles. It also means that
  // finishing cannot be tried again after a failure below; the open transaction is then left for
  // the destructor to roll back.
  sqlite3_finalize(std::exchange(writer.m_insert, nullptr));

  std::vector<MetadataRow> rows = {
      {"name", std::string(name)},
      {"format", std::string(format)},
      {"type", "overlay"},
      {"version", "1.2"},
      {"minzoom", std::to_string(min_zoom)},
      {"maxzoom", std::to_string(max_zoom)},
      {"bounds", bounds_text(max_zoom, extent)},
  };
  // The metadata table has no unique index, so an extra row that repeats a name above is added
  // beside it and does not replace it.
  rows.insert(rows.end(), extra.begin(), extra.end());
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(writer.m_db, kInsertMetadata, -1, &insert, nullptr) != SQLITE_OK) {
    return fail("writing metadata: " + db_error(writer.m_db));
  }
  for (const auto& row : rows) {
    // SQLITE_STATIC is enough because `rows` is not changed again and outlives the statement.
    sqlite3_bind_text(insert, 1, row.name.data(), static_cast<int>(row.name.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row.value.data(), static_cast<int>(row.value.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) {
      std::string why = db_error(writer.m_db);
      sqlite3_finalize(insert);
      return fail("writing metadata: " + why);
    }
  }
  sqlite3_finalize(insert);
  if (sqlite3_exec(writer.m_db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("committing MBTiles: " + db_error(writer.m_db));
  }
  // Cleared before abandon(), which would otherwise issue a ROLLBACK with no transaction open.
  writer.m_in_transaction = false;
  writer.abandon();  // committed: this only closes
  return ok();
}

std::string bounds_text(uint32_t zoom, const std::optional<TileExtent>& extent) {
  if (!extent) return std::string(kDefaultBounds);
  const double n = std::ldexp(1.0, static_cast<int>(zoom % 64));
  const double west = extent->min_col / n * 360.0 - 180.0;
  // East and south lie on the far edge of the last tile, hence the added 1, done in double so that
  // it cannot wrap. The single tile 0,0 at zoom 1 gives "-180.000000,0.000000,0.000000,85.051129".
  const double east = (static_cast<double>(extent->max_col) + 1.0) / n * 360.0 - 180.0;
  const double north = tile_latitude(extent->min_row, n);
  const double south = tile_latitude(static_cast<double>(extent->max_row) + 1.0, n);
  return fixed6(west) + "," + fixed6(south) + "," + fixed6(east) + "," + fixed6(north);
}

}  // namespace quillet
