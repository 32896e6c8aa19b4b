/*
 * Works out which argument names the dataset, then uses that position twice: to decide whether the
 * run is refused, and to decide whether a WebP option has to be added. Both decisions start from
 * the file's leading bytes, so the file's extension plays no part. The database is opened
 * read-only and just one tile is looked at, which keeps the check cheap however large the file is.
 */
#include "launcher.hpp"

#include <sqlite3.h>

#include <cstring>
#include <fstream>

namespace quillet {
namespace {

// Fifteen characters plus the terminating NUL make the 16 bytes compared below; the NUL is part of
// the SQLite header.
constexpr char kSqliteMagic[] = "SQLite format 3";

bool is_sqlite_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char head[16] = {};
  // A file that is missing or shorter than 16 bytes ends here as "not SQLite".
  if (!in.read(head, sizeof head)) return false;
  return std::memcmp(head, kSqliteMagic, sizeof kSqliteMagic) == 0;
}

bool is_webp(const void* data, int size) {
  const auto* b = static_cast<const unsigned char*>(data);
  // The size test comes first, so a null pointer with size 0, as SQLite gives for an empty blob,
  // is never read.
  return size >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0;
}

}  // namespace

bool mbtiles_holds_webp(const std::string& path) {
  if (!is_sqlite_file(path)) return false;
  sqlite3* db = nullptr;
  bool webp = false;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT tile_data FROM tiles LIMIT 1", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      webp = is_webp(sqlite3_column_blob(stmt, 0), sqlite3_column_bytes(stmt, 0));
    }
    // Reached after a failed prepare too: stmt is then null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return webp;
}

namespace {

// The dataset is the first argument that is neither an option nor an option's value;
// args.size() when there is none.
size_t dataset_index(const std::vector<std::string>& args) {
  static const char* kWithValue[] = {"-r", "-oo", "-b", "-minsize", "--config"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    bool takes_value = false;
    for (const char* opt : kWithValue) takes_value = takes_value || a == opt;
    if (takes_value) {
      // The loop's own ++i adds the last step: for "--config K V file", i goes from 0 to 2, then
      // to 3, the file.
      i += a == "--config" ? 2 : 1;
      continue;
    }
    if (!a.empty() && a[0] == '-') continue;
    return i;
  }
  return args.size();
}

}  // namespace

std::optional<std::string> refusal(const std::vector<std::string>& args) {
  const size_t dataset = dataset_index(args);
  // With no dataset named there is nothing to refuse, so gdaladdo gets the arguments as they are.
  if (dataset == args.size() || is_sqlite_file(args[dataset])) return std::nullopt;
  std::ifstream exists(args[dataset], std::ios::binary);
  if (!exists) return std::nullopt;  // gdaladdo says what is wrong with a name it cannot open
  return "\u201C" + args[dataset] +
         "\u201D is not an MBTiles database; this gdaladdo builds overviews of MBTiles only.";
}

std::vector<std::string> gdaladdo_arguments(const std::vector<std::string>& args) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-oo" && args[i + 1].starts_with("TILE_FORMAT=")) return args;
  }
  const size_t dataset = dataset_index(args);
  if (dataset == args.size() || !mbtiles_holds_webp(args[dataset])) return args;
  // Example: "-r average a.mbtiles 2" has its dataset at 2 and becomes "-r average -oo
  // TILE_FORMAT=WEBP a.mbtiles 2".
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(dataset));
  out.insert(out.end(), {"-oo", "TILE_FORMAT=WEBP"});
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(dataset), args.end());
  return out;
}

}  // namespace quillet
