/*
 * Writes map tiles into a new MBTiles file and merges finished files, through SQLite. A new file
 * goes through create_mbtiles, then put_tile for its tiles, then finish_mbtiles, which adds the
 * metadata, commits and closes. All of that shares one transaction and one prepared insert held by
 * MbtilesWriter, and a writer dropped before the finish is closed without a commit. The merge
 * functions work on files by path: each opens the target, attaches the other file as `part` and
 * copies tiles or widens the bounds.
 */
#include "tpk/mbtiles_writer.hpp"

#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/text.hpp"

namespace quillet {
namespace {

// Without a journal or syncing, writing is faster, but a crash midway can leave the file unusable.
// The unique index is what lets the tile insert replace an earlier row with the same address.
constexpr const char* kSchema =
    "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;\n"
    "         CREATE TABLE metadata (name text, value text);\n"
    "         CREATE TABLE tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob);\n"
    "         CREATE UNIQUE INDEX tile_index on tiles (zoom_level, tile_column, tile_row);";
constexpr const char* kInsertTile =
    "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kInsertMetadata = "INSERT INTO metadata (name, value) VALUES (?1, ?2)";
constexpr double kPi = 3.141592653589793;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr int kBoundsDecimals = 6;

// The handle can be null after a failed open when SQLite had no memory for it. The text is copied
// because it belongs to the connection.
std::string db_error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

std::string fixed6(double value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, kBoundsDecimals);
  if (ec != std::errc()) return "nan";
  return std::string(buffer.data(), end);
}

// Inverse Web Mercator for a horizontal tile edge, counted from the north in a level n tiles high.
// Edge 0 gives about 85.051129, edge n / 2 gives 0 and edge n gives about -85.051129.
double tile_latitude(double row_edge, double n) {
  return std::atan(std::sinh((1.0 - 2.0 * row_edge / n) * kPi)) * kDegreesPerRadian;
}

// An open database that closes itself.
struct Database {
  sqlite3* db = nullptr;
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Runs after a failed open too, since SQLite can leave a handle that still needs closing;
  // closing null does nothing.
  ~Database() { sqlite3_close_v2(db); }
};

Status open_database(Database& d, const std::filesystem::path& path, int flags) {
  // The callers' flags do not include CREATE, so a missing file is a failure and not a new empty
  // database. NOMUTEX means that one connection must not be used by two threads at once.
  if (sqlite3_open_v2(path_utf8(path).c_str(), &d.db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    return fail("can't open MBTiles: " + db_error(d.db));
  }
  return ok();
}

}  // namespace

Result<std::vector<uint32_t>> mbtiles_zoom_levels(const std::filesystem::path& path) {
  Database d;
  if (auto st = open_database(d, path, SQLITE_OPEN_READONLY); !st) return fail(st.error());
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(d.db, "SELECT DISTINCT zoom_level FROM tiles ORDER BY zoom_level", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    return fail("reading MBTiles: " + db_error(d.db));
  }
  std::vector<uint32_t> levels;
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto z = sqlite3_column_int64(stmt, 0);
    // Values that do not fit a zoom, such as -1, are passed over without failing the read.
    if (z >= 0 && z <= UINT32_MAX) levels.push_back(static_cast<uint32_t>(z));
  }
  sqlite3_finalize(stmt);
  // The loop also ends on an error, so the list is complete only if the last step said
  // SQLITE_DONE.
  if (rc != SQLITE_DONE) return fail("reading MBTiles: " + db_error(d.db));
  return levels;
}

Status merge_mbtiles_tiles(const std::filesystem::path& from, const std::filesystem::path& into) {
  Database d;
  if (auto st = open_database(d, into, SQLITE_OPEN_READWRITE); !st) return st;
  sqlite3_stmt* attach = nullptr;
  // The file name is bound as a parameter, so quotes in a path need no escaping.
  if (sqlite3_prepare_v2(d.db, "ATTACH DATABASE ?1 AS part", -1, &attach, nullptr) != SQLITE_OK) {
    return fail("merging MBTiles: " + db_error(d.db));
  }
  const std::string name = path_utf8(from);  // SQLite takes file names as UTF-8
  sqlite3_bind_text(attach, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) return fail("merging MBTiles: " + db_error(d.db));
  // Both sides are GDAL's or ours: a tiles table with a unique index on the tile address.
  if (sqlite3_exec(d.db,
                   "INSERT OR IGNORE INTO main.tiles (zoom_level, tile_column, tile_row, tile_data) "
                   "SELECT zoom_level, tile_column, tile_row, tile_data FROM part.tiles; "
                   // Readers trust the declared range: it must take in the new levels.
                   "UPDATE main.metadata SET value = (SELECT min(zoom_level) FROM main.tiles) WHERE name = 'minzoom'",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail("merging MBTiles: " + db_error(d.db));
  }
  return ok();
}

namespace {

// The four numbers of a bounds text with the text of each; none unless there are exactly four.
std::optional<std::array<std::pair<double, std::string>, 4>> parse_bounds(std::string_view text) {
  std::array<std::pair<double, std::string>, 4> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t comma = text.find(',');
    // A comma must follow the first three parts and not the fourth. "1,2,3" fails at the third
    // part and "1,2,3,4,5" at the fourth.
    if ((comma == std::string_view::npos) != (i + 1 == out.size())) return std::nullopt;
    const std::string_view part = text.substr(0, comma);
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The number must fill its part completely. from_chars does not skip leading spaces, so "1,
    // 2,3,4" is refused.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // The text is kept beside the value so that a number can be written back exactly as it was
    // given.
    out[i] = {value, std::string(part)};
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return out;
}

std::optional<std::string> bounds_of(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  std::optional<std::string> value;
  // An error, a missing row and a null value all come back as nothing, so the caller treats them
  // alike.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    // The text belongs to the statement and must be copied before the finalize below.
    if (const auto* text = sqlite3_column_text(stmt, 0)) value = reinterpret_cast<const char*>(text);
  }
  sqlite3_finalize(stmt);
  return value;
}

}  // namespace

Status widen_mbtiles_bounds(const std::filesystem::path& from, const std::filesystem::path& into) {
  Database d;
  if (auto st = open_database(d, into, SQLITE_OPEN_READWRITE); !st) return st;
  sqlite3_stmt* attach = nullptr;
  if (sqlite3_prepare_v2(d.db, "ATTACH DATABASE ?1 AS part", -1, &attach, nullptr) != SQLITE_OK) {
    return fail("merging MBTiles: " + db_error(d.db));
  }
  const std::string name = path_utf8(from);
  sqlite3_bind_text(attach, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) return fail("merging MBTiles: " + db_error(d.db));
  const auto mine = bounds_of(d.db, "SELECT value FROM main.metadata WHERE name = 'bounds'");
  const auto theirs = bounds_of(d.db, "SELECT value FROM part.metadata WHERE name = 'bounds'");
  // Without two readable bounds there is nothing to compare, so the target keeps what it has and
  // the call succeeds.
  if (!mine || !theirs) return ok();
  auto a = parse_bounds(*mine);
  const auto b = parse_bounds(*theirs);
  if (!a || !b) return ok();
  // West and south reach further when smaller, east and north when larger.
  for (std::size_t i = 0; i < a->size(); ++i) {
    // The order is west, south, east, north. "0,0,10,10" widened by "-5,2,8,12" becomes
    // "-5,0,10,12".
    const bool further = i < 2 ? (*b)[i].first < (*a)[i].first : (*b)[i].first > (*a)[i].first;
    if (further) (*a)[i] = (*b)[i];
  }
  const std::string widened = (*a)[0].second + "," + (*a)[1].second + "," + (*a)[2].second + "," + (*a)[3].second;
  sqlite3_stmt* update = nullptr;
  if (sqlite3_prepare_v2(d.db, "UPDATE main.metadata SET value = ?1 WHERE name = 'bounds'", -1, &update, nullptr) !=
      SQLITE_OK) {
    return fail("merging MBTiles: " + db_error(d.db));
  }
  sqlite3_bind_text(update, 1, widened.c_str(), static_cast<int>(widened.size()), SQLITE_TRANSIENT);
  const int done = sqlite3_step(update);
  sqlite3_finalize(update);
  if (done != SQLITE_DONE) return fail("merging MBTiles: " + db_error(d.db));
  return ok();
}

// The source is left with null handles, so its destructor closes nothing and the connection has
// one owner.
MbtilesWriter::MbtilesWriter(MbtilesWriter&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)),
      m_insert(std::exchange(other.m_insert, nullptr)),
      m_in_transaction(std::exchange(other.m_in_transaction, false)) {}

MbtilesWriter::~MbtilesWriter() { abandon(); }

void MbtilesWriter::abandon() noexcept {
  // The statement is released before its connection. Handles are set to null as they go, so
  // calling this again does nothing, as when the destructor runs after finish_mbtiles.
  if (m_insert != nullptr) sqlite3_finalize(std::exchange(m_insert, nullptr));
  if (m_db == nullptr) return;
  if (m_in_transaction) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
  m_in_transaction = false;
  sqlite3_close_v2(std::exchange(m_db, nullptr));
}

Result<MbtilesWriter> create_mbtiles(const std::filesystem::path& path) {
  // Only a file is deleted; whatever survives makes the open or the schema fail with its own message.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory is removed as a link. The
  // directory test is needed because remove would also delete an empty directory.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) std::filesystem::remove(path, ec);

  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // The message must be copied before the close, which frees the handle it belongs to.
    std::string why = db_error(db);
    sqlite3_close_v2(db);
    return fail("can't create MBTiles: " + why);
  }
  // The writer owns the connection from here, so the early returns below close it through the
  // destructor.
  MbtilesWriter writer(db);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return fail("MBTiles schema: " + db_error(db));
  // One transaction for all tiles spares a commit per tile.
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(db));
  writer.m_in_transaction = true;
  if (sqlite3_prepare_v2(db, kInsertTile, -1, &writer.m_insert, nullptr) != SQLITE_OK) return fail(db_error(db));
  return writer;
}

Status put_tile(MbtilesWriter& writer, uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data) {
  // The insert is null in a writer that was moved from or already finished.
  if (writer.m_insert == nullptr) return fail("writing tile: the MBTiles file is not open for writing");
  const uint32_t level_size = uint32_t{1} << (zoom % 32);
  // MBTiles counts rows from the south while tiles arrive counted from the north: at zoom 3, row 1
  // is stored as 8 - 1 - 1 = 6. The row must be below the level's size, or the subtraction wraps.
  const uint32_t tms_row = level_size - 1 - row;
  sqlite3_stmt* insert = writer.m_insert;
  sqlite3_bind_int64(insert, 1, zoom);
  sqlite3_bind_int64(insert, 2, column);
  sqlite3_bind_int64(insert, 3, tms_row);
  // SQLITE_STATIC: the bundle buffer outlives the step, so SQLite need not copy the tile.
  sqlite3_bind_blob64(insert, 4, data.data(), data.size(), SQLITE_STATIC);
  const int rc = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (rc != SQLITE_DONE) {
    std::string why = db_error(writer.m_db);
    // Drops the pointer to the caller's tile, which may not outlive this failure.
    sqlite3_clear_bindings(insert);
    return fail("writing tile: " + why);
  }
  return ok();
}

Status finish_mbtiles(MbtilesWriter& writer, std::string_view name, std::string_view format, uint32_t min_zoom,
                      uint32_t max_zoom, const std::optional<TileExtent>& extent) {
  if (writer.m_db == nullptr || writer.m_insert == nullptr)
    return fail("writing metadata: the MBTiles file is not open");
  // Ends the tile phase: put_tile refuses from here on, even if a step below fails. Such a failure
  // leaves the transaction open until the writer is abandoned.
  sqlite3_finalize(std::exchange(writer.m_insert, nullptr));

  // The inserts bind these strings without copying, so the array has to live until the statement
  // is finalized.
  const std::string rows[][2] = {
      {"name", std::string(name)},
      {"format", std::string(format)},
      {"type", "overlay"},
      {"version", "1.2"},
      {"minzoom", std::to_string(min_zoom)},
      {"maxzoom", std::to_string(max_zoom)},
      {"bounds", bounds_text(max_zoom, extent)},
  };
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(writer.m_db, kInsertMetadata, -1, &insert, nullptr) != SQLITE_OK) {
    return fail("writing metadata: " + db_error(writer.m_db));
  }
  for (const auto& row : rows) {
    sqlite3_bind_text(insert, 1, row[0].data(), static_cast<int>(row[0].size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, row[1].data(), static_cast<int>(row[1].size()), SQLITE_STATIC);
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
  // Cleared first so that abandon does not send a ROLLBACK after the commit.
  writer.m_in_transaction = false;
  writer.abandon();  // committed: this only closes
  return ok();
}

std::string bounds_text(uint32_t zoom, const std::optional<TileExtent>& extent) {
  if (!extent) return std::string(kDefaultBounds);
  // Tiles across the level. At zoom 1 n is 2, and an extent of just column 1, row 0 gives
  // "0.000000,0.000000,180.000000,85.051129".
  const double n = std::ldexp(1.0, static_cast<int>(zoom % 64));
  const double west = extent->min_col / n * 360.0 - 180.0;
  // The east and south edges lie on the far side of the last tile, hence the + 1. It is added as
  // double so that the largest column cannot wrap.
  const double east = (static_cast<double>(extent->max_col) + 1.0) / n * 360.0 - 180.0;
  const double north = tile_latitude(extent->min_row, n);
  const double south = tile_latitude(static_cast<double>(extent->max_row) + 1.0, n);
  return fixed6(west) + "," + fixed6(south) + "," + fixed6(east) + "," + fixed6(north);
}

}  // namespace quillet
