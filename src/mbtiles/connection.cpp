/*
 * Owns a SQLite handle together with the statements prepared on it and releases both in the order
 * SQLite needs. Opening yields a Connection by move, and statements from prepare() are borrowed by
 * callers, who may reset them but must not finalize them. The error helpers read the handle's last
 * failure, so they have to be called before another call on it replaces the text.
 */
#include "mbtiles/connection.hpp"

#include <utility>

#include "base/text.hpp"

namespace quillet::mbtiles {

std::string db_error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

Connection::Connection(Connection&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_statements(std::exchange(other.m_statements, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    m_db = std::exchange(other.m_db, nullptr);
    m_statements = std::exchange(other.m_statements, {});
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  for (sqlite3_stmt* s : m_statements) sqlite3_finalize(s);
  m_statements.clear();
  // The statements go first, because sqlite3_close_v2 keeps a connection alive until its last
  // statement is finalized. Closing null does nothing, so a moved-from object can be destroyed.
  sqlite3_close_v2(std::exchange(m_db, nullptr));
}

Result<Connection> Connection::open(const std::filesystem::path& path, int flags, std::string_view prefix, bool wait) {
  Connection c;
  if (sqlite3_open_v2(path_utf8(path).c_str(), &c.m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite usually supplies a handle even when opening fails; the text is read from it before
    // the destructor of `c` closes it.
    return fail(std::string(prefix) + ": " + db_error(c.m_db));
  }
  if (wait) sqlite3_busy_timeout(c.m_db, 10000);
  return c;
}

sqlite3_stmt* Connection::prepare(const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return nullptr;
  }
  m_statements.push_back(s);
  return s;
}

bool Connection::exec(const char* sql) const { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Failure Connection::failed(std::string_view what) const { return fail(std::string(what) + ": " + db_error(m_db)); }

Status Connection::attach(const std::filesystem::path& path, const char* name, std::string_view what) {
  sqlite3_stmt* attach = nullptr;
  const std::string sql = std::string("ATTACH DATABASE ?1 AS ") + name;
  if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &attach, nullptr) != SQLITE_OK) return failed(what);
  const std::string file = path_utf8(path);  // SQLite takes file names as UTF-8
  // Binding the path spares it any quoting, while `name` becomes part of the SQL and must be a
  // plain schema name.
  sqlite3_bind_text(attach, 1, file.c_str(), static_cast<int>(file.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(attach);
  sqlite3_finalize(attach);
  if (rc != SQLITE_DONE) return failed(what);
  return ok();
}

}  // namespace quillet::mbtiles
