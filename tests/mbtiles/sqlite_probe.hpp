/*
 * Runs SELECT statements on a read-only connection and copies the rows into plain values that
 * tests compare with `==`. The public readers rely on `each`, which takes a query and a callback
 * and prepares, steps and finalizes the statement. Errors in opening or preparing are thrown as
 * `std::runtime_error`.
 */
#pragma once
// Reads an MBTiles file back with SQLite itself, independently of the writer.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace quillet::testing {

struct TileRow {
  int64_t zoom, column, tms_row;
  std::string data;
  bool operator==(const TileRow&) const = default;
};

class SqliteProbe {
 public:
  explicit SqliteProbe(const std::filesystem::path& path) {
    if (sqlite3_open_v2(path_utf8(path).c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error("open failed");
    }
  }
  ~SqliteProbe() { sqlite3_close_v2(m_db); }
  SqliteProbe(const SqliteProbe&) = delete;

  std::vector<TileRow> tiles() const {
    std::vector<TileRow> rows;
    // The fixed order makes the result independent of the insertion order, so tests list the
    // expected tiles by zoom, column and TMS row.
    each("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles ORDER BY zoom_level, tile_column, tile_row",
         [&](sqlite3_stmt* s) {
           // The pointer is valid only until the next step, so the bytes are copied, with their
           // length, into a string that may hold zeros.
           const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 3));
           rows.push_back({sqlite3_column_int64(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                           std::string(blob, static_cast<size_t>(sqlite3_column_bytes(s, 3)))});
         });
    return rows;
  }

  std::vector<std::pair<std::string, std::string>> metadata() const {
    std::vector<std::pair<std::string, std::string>> rows;
    each("SELECT name, value FROM metadata ORDER BY rowid", [&](sqlite3_stmt* s) {
      rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    });
    return rows;
  }

  std::string meta(const std::string& name) const {
    for (auto& [key, value] : metadata()) {
      if (key == name) return value;
    }
    // A marker instead of an empty string keeps an absent name apart from an empty value.
    return "<absent>";
  }

 private:
  template <typename F>
  void each(const char* sql, F f) const {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(m_db));
    while (sqlite3_step(stmt) == SQLITE_ROW) f(stmt);
    sqlite3_finalize(stmt);
  }
  sqlite3* m_db = nullptr;
};

}  // namespace quillet::testing
