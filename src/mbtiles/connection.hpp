#pragma once
// One SQLite connection to an MBTiles file and the statements prepared on it, closed together;
// shared by this library's files only.

#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet::mbtiles {

// SQLite's text for the connection's last failure.
std::string db_error(sqlite3* db);

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // "{prefix}: {why}" when the file cannot be opened. `wait`: readers side by side take the
  // file's lock one after another on some systems, so a busy file is waited for, not failed.
  static Result<Connection> open(const std::filesystem::path& path, int flags, std::string_view prefix,
                                 bool wait = false);

  sqlite3* db() const { return m_db; }
  // Finalized with the connection; null when SQLite refuses the statement.
  sqlite3_stmt* prepare(const char* sql);
  bool exec(const char* sql) const;
  // "{what}: {SQLite's text}".
  Failure failed(std::string_view what) const;
  // Attaches `path` as schema `name`; "{what}: …" when it cannot.
  Status attach(const std::filesystem::path& path, const char* name, std::string_view what);

 private:
  void close() noexcept;
  sqlite3* m_db = nullptr;
  std::vector<sqlite3_stmt*> m_statements;
};

}  // namespace quillet::mbtiles
