/*
 * Ties a SQLite connection and a prepared statement to objects that can't be copied, so each
 * handle is released once, by one destructor. The raw pointers from get() stay owned by these
 * objects.
 */
#pragma once
// The packer's SQLite connections and statements, closed by their owners.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quillet::pmtiles {

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Status open_read_only(const std::filesystem::path& path);
  // The page cache, in KiB.
  void set_cache_kib(int kib);

  sqlite3* get() const { return m_db; }
  // SQLite keeps just the latest error, so read this before the next call on the connection.
  std::string message() const { return sqlite3_errmsg(m_db); }

 private:
  sqlite3* m_db = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(m_stmt); }

  Status prepare(const Database& db, std::string_view sql);
  sqlite3_stmt* get() const { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// SQL NULL comes back as an empty string, the same as empty text.
std::string column_text(sqlite3_stmt* stmt, int column);

}  // namespace quillet::pmtiles
