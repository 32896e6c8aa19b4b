/*
 * Combines partial MBTiles files by opening the target for writing and, where a second file is
 * involved, attaching it as schema `part`, so that SQL can reach both through one connection.
 * Tiles are copied inside SQLite, while bounds are read out, compared as numbers and written back
 * as text. Each function opens its own connection and closes it on return, so nothing is shared
 * between calls. The target must already exist, since it is opened without the flag that creates a
 * file.
 */
#include "mbtiles/mbtiles_merge.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mbtiles/connection.hpp"

namespace quillet {
namespace {

using mbtiles::Connection;

// The four numbers of a bounds text with the text of each; none unless there are exactly four.
std::optional<std::array<std::pair<double, std::string>, 4>> parse_bounds(std::string_view text) {
  std::array<std::pair<double, std::string>, 4> out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t comma = text.find(',');
    // A comma must follow each number but the last. "1,2,3" fails at the third part, which has
    // none, and "1,2,3,4,5" at the fourth, which has one.
    if ((comma == std::string_view::npos) != (i + 1 == out.size())) return std::nullopt;
    const std::string_view part = text.substr(0, comma);
    double value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be a number. from_chars skips no spaces, so "1, 2,3,4" is refused.
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    // The text is kept beside the number so that a bound can be written back exactly as its file
    // spelled it.
    out[i] = {value, std::string(part)};
    text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
  }
  return out;
}

// A refused statement, no row and a NULL value all come back as nullopt; the caller treats them
// alike as bounds that cannot be read.
std::optional<std::string> bounds_of(Connection& c, const char* sql) {
  sqlite3_stmt* stmt = c.prepare(sql);
  std::optional<std::string> value;
  if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    // The assignment copies the text, which is needed because SQLite's pointer ends with the reset
    // below.
    if (const auto* text = sqlite3_column_text(stmt, 0)) value = reinterpret_cast<const char*>(text);
  }
  // Done reading before the same connection writes.
  if (stmt != nullptr) sqlite3_reset(stmt);
  return value;
}

}  // namespace

Result<std::vector<uint32_t>> mbtiles_zoom_levels(const std::filesystem::path& path) {
  auto c = Connection::open(path, SQLITE_OPEN_READONLY, "can't open MBTiles");
  if (!c) return std::move(c).failure();
  sqlite3_stmt* stmt = c->prepare("SELECT DISTINCT zoom_level FROM tiles ORDER BY zoom_level");
  if (stmt == nullptr) return c->failed("reading MBTiles");
  std::vector<uint32_t> levels;
  int rc = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto z = sqlite3_column_int64(stmt, 0);
    // SQLite integers have 64 bits and a column may hold any of them, so a level that does not fit
    // uint32_t is left out instead of wrapping to another one.
    if (z >= 0 && z <= UINT32_MAX) levels.push_back(static_cast<uint32_t>(z));
  }
  // The loop also ends on an error; only SQLITE_DONE means that the list is complete.
  if (rc != SQLITE_DONE) return c->failed("reading MBTiles");
  return levels;
}

// The copy relies on the unique index of the target: OR IGNORE skips a tile only when its address
// would break that index. exec stops at the first failing statement, so minzoom is updated only
// after the tiles went in.
Status merge_mbtiles_tiles(const std::filesystem::path& from, const std::filesystem::path& into) {
  auto c = Connection::open(into, SQLITE_OPEN_READWRITE, "can't open MBTiles");
  if (!c) return std::move(c).failure();
  if (Status st = c->attach(from, "part", "merging MBTiles"); !st) return st;
  // Both sides are GDAL's or ours: a tiles table with a unique index on the tile address.
  if (!c->exec("INSERT OR IGNORE INTO main.tiles (zoom_level, tile_column, tile_row, tile_data) "
               "SELECT zoom_level, tile_column, tile_row, tile_data FROM part.tiles; "
               // Readers trust the declared range: it must take in the new levels.
               "UPDATE main.metadata SET value = (SELECT min(zoom_level) FROM main.tiles) WHERE name = 'minzoom'")) {
    return c->failed("merging MBTiles");
  }
  return ok();
}

Status widen_mbtiles_bounds(const std::filesystem::path& from, const std::filesystem::path& into) {
  auto c = Connection::open(into, SQLITE_OPEN_READWRITE, "can't open MBTiles");
  if (!c) return std::move(c).failure();
  if (Status st = c->attach(from, "part", "merging MBTiles"); !st) return st;
  const auto mine = bounds_of(*c, "SELECT value FROM main.metadata WHERE name = 'bounds'");
  const auto theirs = bounds_of(*c, "SELECT value FROM part.metadata WHERE name = 'bounds'");
  // Bounds that are missing or malformed on either side are no error: the merge goes on and the
  // target keeps its text.
  if (!mine || !theirs) return ok();
  auto a = parse_bounds(*mine);
  const auto b = parse_bounds(*theirs);
  if (!a || !b) return ok();
  // West and south reach further when smaller, east and north when larger.
  for (std::size_t i = 0; i < a->size(); ++i) {
    // The order is west, south, east, north. "-10,40,5,50" widened by "-12.5,41,6,49" takes west
    // and east from the second and becomes "-12.5,40,6,50".
    const bool further = i < 2 ? (*b)[i].first < (*a)[i].first : (*b)[i].first > (*a)[i].first;
    if (further) (*a)[i] = (*b)[i];
  }
  const std::string widened = (*a)[0].second + "," + (*a)[1].second + "," + (*a)[2].second + "," + (*a)[3].second;
  sqlite3_stmt* update = c->prepare("UPDATE main.metadata SET value = ?1 WHERE name = 'bounds'");
  if (update == nullptr) return c->failed("merging MBTiles");
  sqlite3_bind_text(update, 1, widened.c_str(), static_cast<int>(widened.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update) != SQLITE_DONE) return c->failed("merging MBTiles");
  return ok();
}

Status set_mbtiles_bounds(const std::filesystem::path& into, const std::array<double, 4>& bounds) {
  std::string text;
  // The text is finished before the file is opened, so a number that cannot be written leaves the
  // file untouched.
  for (double v : bounds) {
    std::array<char, 32> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    if (ec != std::errc()) return fail("merging MBTiles: a bound is no number");
    if (!text.empty()) text += ",";
    text.append(buf.data(), end);
  }
  auto c = Connection::open(into, SQLITE_OPEN_READWRITE, "can't open MBTiles");
  if (!c) return std::move(c).failure();
  // This changes an existing row and adds none, so the file needs a bounds row already, such as
  // the one finish_mbtiles writes.
  sqlite3_stmt* update = c->prepare("UPDATE metadata SET value = ?1 WHERE name = 'bounds'");
  if (update == nullptr) return c->failed("merging MBTiles");
  sqlite3_bind_text(update, 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(update) != SQLITE_DONE) return c->failed("merging MBTiles");
  return ok();
}

}  // namespace quillet
