/*
 * Reads and rewrites the tiles of an MBTiles file over one SQLite connection. Reads return tile
 * places or one tile's bytes, while writes go in through one of two transactions. `add` begins and
 * commits within a single call; a replacement stays open across calls, from `begin_replacement`
 * through any number of `stage_replacement` calls to `commit_replacement`. `m_replacing` records
 * that this longer transaction is open, and the destructor rolls it back if it still is. Rows keep
 * the file's south-based count throughout and are flipped only for names in messages.
 */
#include "mbtiles/tile_store.hpp"

#include <utility>

#include "base/text.hpp"

namespace quillet {

using mbtiles::Connection;

// The flip is 2^zoom - 1 - row: at zoom 3 the stored row 2 becomes 8 - 1 - 2 = 5, so column 4
// reads "3/4/5". The modulo keeps the shift defined for a zoom of 64 or more.
std::string xyz_name(const TileKey& key) {
  const uint64_t xyz_row = (uint64_t{1} << (key.zoom % 64)) - 1 - key.row;
  return std::to_string(key.zoom) + "/" + std::to_string(key.column) + "/" + std::to_string(xyz_row);
}

Result<TileStore> TileStore::open(const std::filesystem::path& path, Access access) {
  const int flags = access == Access::kWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  auto c = Connection::open(path, flags, "can't open " + curly_quoted(display_name(path)), /*wait=*/true);
  if (!c) return std::move(c).failure();
  return TileStore(std::move(*c));
}

// The source is left with null statements and `m_replacing` false, so its destructor issues no
// ROLLBACK on a transaction that now belongs to the new object.
TileStore::TileStore(TileStore&& other) noexcept
    : m_connection(std::move(other.m_connection)),
      m_read(std::exchange(other.m_read, nullptr)),
      m_stage(std::exchange(other.m_stage, nullptr)),
      m_replacing(std::exchange(other.m_replacing, false)) {}

TileStore::~TileStore() {
  // This has to happen in the destructor's body, while the connection member still exists. It also
  // ends replacements that failed halfway, because those paths leave `m_replacing` set.
  if (m_replacing) m_connection.exec("ROLLBACK");
}

// Shared by both listings. The SQL must take the zoom as ?1 and return zoom, column and row in
// that order, since the columns are read by position.
Result<std::vector<TileKey>> TileStore::keys(const char* sql, uint32_t zoom) {
  sqlite3_stmt* stmt = m_connection.prepare(sql);
  if (stmt == nullptr) return m_connection.failed("reading tiles");
  sqlite3_bind_int64(stmt, 1, zoom);
  std::vector<TileKey> keys;
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Values stay signed 64-bit until checked, so a negative or huge number in the file can't wrap
    // into a plausible place. Level 2 admits columns and rows 0 to 3, and a 4 is skipped; with z
    // at most 31, the casts below lose nothing.
    const auto z = sqlite3_column_int64(stmt, 0);
    const auto column = sqlite3_column_int64(stmt, 1);
    const auto row = sqlite3_column_int64(stmt, 2);
    // Places no level can hold are no tiles of ours.
    if (z < 0 || z > 31 || column < 0 || row < 0 || column >= (int64_t{1} << z) || row >= (int64_t{1} << z)) continue;
    keys.push_back({static_cast<uint32_t>(z), static_cast<uint32_t>(column), static_cast<uint32_t>(row)});
  }
  sqlite3_reset(stmt);
  // The loop ends on an error as well as on the last row, so a partial list is discarded here
  // rather than returned as complete.
  if (rc != SQLITE_DONE) return m_connection.failed("reading tiles");
  return keys;
}

Result<std::vector<TileKey>> TileStore::keys_at(uint32_t zoom) {
  return keys(
      "SELECT zoom_level, tile_column, tile_row FROM tiles WHERE zoom_level = ?1 AND length(tile_data) > 0 "
      "ORDER BY tile_column, tile_row",
      zoom);
}

// Unlike `keys_at`, this also lists tiles with empty data and promises no order.
Result<std::vector<TileKey>> TileStore::keys_above(uint32_t zoom) {
  return keys("SELECT zoom_level, tile_column, tile_row FROM tiles WHERE zoom_level > ?1", zoom);
}

Result<bool> TileStore::read(const TileKey& key, std::vector<uint8_t>& out) {
  // Prepared at the first read and kept for later ones, which only bind new values.
  if (m_read == nullptr) {
    m_read = m_connection.prepare(
        "SELECT tile_data FROM tiles WHERE zoom_level = ?1 AND tile_column = ?2 AND tile_row = ?3");
    if (m_read == nullptr) return m_connection.failed("reading tile " + xyz_name(key));
  }
  sqlite3_bind_int64(m_read, 1, key.zoom);
  sqlite3_bind_int64(m_read, 2, key.column);
  sqlite3_bind_int64(m_read, 3, key.row);
  const int rc = sqlite3_step(m_read);
  if (rc == SQLITE_ROW) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_read, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(m_read, 0));
    // The blob pointer is valid only until the statement is stepped or reset, so the bytes are
    // copied before the reset below. When no tile is found, `out` keeps its earlier content.
    out.assign(data, data + size);
  }
  sqlite3_reset(m_read);
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return m_connection.failed("reading tile " + xyz_name(key));
  return true;
}

Status TileStore::add(std::span<const StoredTile> tiles) {
  const auto failed = [&] {
    // The failure is taken before the rollback, because another statement on the same connection
    // replaces SQLite's last error.
    Failure f = m_connection.failed("writing tiles");
    m_connection.exec("ROLLBACK");
    return f;
  };
  // IMMEDIATE takes the write lock now rather than at the first insert. SQLite doesn't nest BEGIN,
  // so a call during an open replacement fails here, and returning without a ROLLBACK leaves that
  // replacement intact.
  if (!m_connection.exec("BEGIN IMMEDIATE")) return m_connection.failed("writing tiles");
  sqlite3_stmt* insert = m_connection.prepare(
      "INSERT OR REPLACE INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)");
  if (insert == nullptr) return failed();
  for (const StoredTile& t : tiles) {
    sqlite3_bind_int64(insert, 1, t.key.zoom);
    sqlite3_bind_int64(insert, 2, t.key.column);
    sqlite3_bind_int64(insert, 3, t.key.row);
    // SQLITE_STATIC means SQLite makes no copy: the caller's bytes must stay put until the step
    // has run.
    sqlite3_bind_blob64(insert, 4, t.data.data(), t.data.size(), SQLITE_STATIC);
    const int rc = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (rc != SQLITE_DONE) return failed();
  }
  // Readers trust the declared range: it must take in the new tiles.
  if (!m_connection.exec("UPDATE metadata SET value = (SELECT min(zoom_level) FROM tiles) WHERE name = 'minzoom'") ||
      !m_connection.exec("COMMIT")) {
    return failed();
  }
  return ok();
}

Status TileStore::begin_replacement() {
  if (!m_connection.exec("BEGIN IMMEDIATE")) return m_connection.failed("writing tiles");
  // Set as soon as the transaction is open, so that a failure in the steps below is still rolled
  // back by the destructor. The temporary table is created inside the transaction and goes with
  // it.
  m_replacing = true;
  if (!m_connection.exec("CREATE TEMP TABLE replacement (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, "
                         "tile_data BLOB)")) {
    return m_connection.failed("writing tiles");
  }
  m_stage = m_connection.prepare("INSERT INTO replacement VALUES (?1, ?2, ?3, ?4)");
  if (m_stage == nullptr) return m_connection.failed("writing tiles");
  return ok();
}

Status TileStore::stage_replacement(const StoredTile& tile) {
  if (m_stage == nullptr) return fail("writing tiles: no replacement was begun");
  sqlite3_bind_int64(m_stage, 1, tile.key.zoom);
  sqlite3_bind_int64(m_stage, 2, tile.key.column);
  sqlite3_bind_int64(m_stage, 3, tile.key.row);
  sqlite3_bind_blob64(m_stage, 4, tile.data.data(), tile.data.size(), SQLITE_STATIC);
  const int rc = sqlite3_step(m_stage);
  sqlite3_reset(m_stage);
  // A failed insert leaves the transaction open; the caller drops the store to undo it.
  if (rc != SQLITE_DONE) return m_connection.failed("writing tiles");
  return ok();
}

Status TileStore::commit_replacement() {
  if (!m_replacing) return fail("writing tiles: no replacement was begun");
  // Readers trust the declared range: it must be the new tiles'.
  if (!m_connection.exec("DELETE FROM tiles") || !m_connection.exec("INSERT INTO tiles SELECT * FROM replacement") ||
      !m_connection.exec("UPDATE metadata SET value = (SELECT min(zoom_level) FROM tiles) WHERE name = 'minzoom'") ||
      !m_connection.exec("UPDATE metadata SET value = (SELECT max(zoom_level) FROM tiles) WHERE name = 'maxzoom'") ||
      !m_connection.exec("COMMIT")) {
    return m_connection.failed("writing tiles");
  }
  // Cleared only after COMMIT succeeds. The chain above stops at its first failure with the flag
  // still set, so the destructor undoes even a DELETE that already ran.
  m_replacing = false;
  return ok();
}

}  // namespace quillet
