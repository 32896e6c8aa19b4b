/*
 * Opens SQLite files for reading and prepares statements on them, turning SQLite's error codes
 * into a failed Status with its message. A connection must be open before a statement is prepared
 * on it.
 */
#include "sqlite_handles.hpp"

#include "base/text.hpp"

namespace quillet::pmtiles {

namespace {
constexpr int kBusyMilliseconds = 10000;
}  // namespace

Database::~Database() {
  // The v2 close waits for statements not yet finalized, so a Statement may outlive its Database.
  if (m_db != nullptr) sqlite3_close_v2(m_db);
}

Status Database::open_read_only(const std::filesystem::path& path) {
  const int rc = sqlite3_open_v2(path_utf8(path).c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually leaves a handle even when opening fails; it carries the message and is closed
  // by the destructor.
  if (rc != SQLITE_OK) return fail(m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
  // Readers side by side: on Windows taking the shared lock briefly excludes the others.
  sqlite3_busy_timeout(m_db, kBusyMilliseconds);
  return ok();
}

void Database::set_cache_kib(int kib) {
  // A negative cache_size counts KiB; a positive one would count pages.
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(kib);
  sqlite3_exec(m_db, cache.c_str(), nullptr, nullptr, nullptr);
}

Status Statement::prepare(const Database& db, std::string_view sql) {
  // Finalizing null does nothing, so this serves both first use and reuse.
  sqlite3_finalize(m_stmt);
  m_stmt = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
    return fail(db.message());
  }
  return ok();
}

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace quillet::pmtiles
