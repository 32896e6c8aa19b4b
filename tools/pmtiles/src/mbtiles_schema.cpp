// The MBTiles file as the packer reads it: its tables, metadata rows and view, the scan chosen
// for it, and each row checked as a tile.
#include "mbtiles_converter.hpp"

#include <array>
#include <cerrno>

#include "base/file_io.hpp"
#include "pmtiles/tile_id.hpp"
#include "tiles_view.hpp"

namespace quillet::pmtiles::mbtiles_detail {

Status Converter::open_input() {
  const int fd = file_io::open_read(m_input);
  if (fd < 0) return fail("cannot open " + quoted(m_input) + ": " + os_error(errno));
  const auto size = file_io::regular_file_size(fd);
  const bool regular = size.has_value();
  std::array<char, 16> magic{};
  const std::int64_t got = regular ? file_io::read_at(fd, magic.data(), magic.size(), 0) : -1;
  const int read_errno = errno;
  file_io::close(fd);
  if (!regular) return fail("cannot open " + quoted(m_input) + ": not a regular file");
  m_input_bytes = *size;
  if (got < 0) return read_failure(os_error(read_errno));
  if (static_cast<std::size_t>(got) < magic.size() || std::string_view(magic.data(), magic.size()) != kSqliteMagic) {
    return not_mbtiles("it is not an SQLite database");
  }
  // Writing the archive over its own input would destroy the tiles being read.
  std::error_code ec;
  if (std::filesystem::equivalent(m_input, m_output, ec) && !ec) {
    return fail("cannot write " + quoted(m_output) + ": it is the input file");
  }
  if (auto s = m_db.open_read_only(m_input); !s) return read_failure(s.error());
  m_db.set_cache_kib(kSqliteCacheKib);
  return ok();
}

Status Converter::read_schema() {
  Statement objects;
  if (auto s = objects.prepare(m_db,
                               "SELECT lower(name), type FROM sqlite_master WHERE type IN ('table', 'view') "
                               "AND lower(name) IN ('tiles', 'metadata')");
      !s) {
    return read_failure(s.error());
  }
  bool have_tiles = false;
  bool have_metadata = false;
  int rc = 0;
  while ((rc = sqlite3_step(objects.get())) == SQLITE_ROW) {
    const std::string name = column_text(objects.get(), 0);
    if (name == "tiles") {
      have_tiles = true;
      if (column_text(objects.get(), 1) != "table") {
        m_row_limit = std::max(kViewRowFloor, m_input_bytes / kStoredRowBytes);
      }
    } else {
      have_metadata = true;
    }
  }
  if (rc != SQLITE_DONE) return read_failure(m_db.message());
  if (!have_tiles) return not_mbtiles("it has no tiles table");
  if (have_metadata) {
    if (auto s = read_metadata(); !s) return s;
  } else {
    warn("This file has no metadata table, so the archive gets empty metadata.");
  }
  return ok();
}

Status Converter::read_metadata() {
  Statement rows;
  if (auto s = rows.prepare(m_db, "SELECT name, value FROM metadata"); !s) {
    return not_mbtiles("its metadata table lacks name or value (" + s.error() + ")");
  }
  int rc = 0;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    if (sqlite3_column_type(rows.get(), 0) == SQLITE_NULL || sqlite3_column_type(rows.get(), 1) == SQLITE_NULL)
      continue;
    std::string name = column_text(rows.get(), 0);
    std::string value = column_text(rows.get(), 1);
    if (name == "format") m_source.format_row = value;
    if (name == "bounds") m_source.bounds_row = value;
    if (name == "center") m_source.center_row = value;
    m_source.metadata.emplace_back(std::move(name), std::move(value));
  }
  if (rc != SQLITE_DONE) return read_failure(m_db.message());
  return ok();
}

Status Converter::nothing_in_range() {
  Statement range;
  if (auto s = range.prepare(m_db, "SELECT min(zoom_level), max(zoom_level) FROM tiles"); !s) {
    return read_failure(s.error());
  }
  if (sqlite3_step(range.get()) != SQLITE_ROW) return read_failure(m_db.message());
  std::string chosen;
  if (m_zoom.min && m_zoom.max && *m_zoom.min == *m_zoom.max) {
    chosen = "nothing at " + std::to_string(*m_zoom.min);
  } else if (m_zoom.min && m_zoom.max) {
    chosen = "nothing in " + range_text(*m_zoom.min, *m_zoom.max);
  } else if (m_zoom.min) {
    chosen = "nothing at " + std::to_string(*m_zoom.min) + " or above";
  } else {
    chosen = "nothing at " + std::to_string(*m_zoom.max) + " or below";
  }
  if (sqlite3_column_type(range.get(), 0) == SQLITE_NULL) {
    return fail(quoted(m_input) + " holds no tiles: its tiles table is empty");
  }
  const auto lo = sqlite3_column_int64(range.get(), 0);
  const auto hi = sqlite3_column_int64(range.get(), 1);
  return fail(quoted(m_input) + " holds zoom " +
              range_text(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)) + "; " + chosen);
}

// A tile's coordinates from a scan row, checked, as a tile id.
Result<std::uint64_t> Converter::row_tile_id(sqlite3_stmt* stmt) const {
  for (int column = 0; column < 3; ++column) {
    const int type = sqlite3_column_type(stmt, column);
    if (type == SQLITE_NULL) return fail(quoted(m_input) + " has a tile without zoom level, column or row");
    // SQLite would read 1.7 or '1abc' as 1: a tile that is not where it says is refused.
    if (type != SQLITE_INTEGER) {
      return fail(quoted(m_input) + " has a tile whose zoom level, column or row is not a whole number (" +
                  column_text(stmt, column) + ")");
    }
  }
  const std::int64_t z = sqlite3_column_int64(stmt, 0);
  const std::int64_t x = sqlite3_column_int64(stmt, 1);
  const std::int64_t row = sqlite3_column_int64(stmt, 2);
  if (z < 0 || z > kMaxReadableZoom) {
    return fail(quoted(m_input) + " has a tile at zoom " + std::to_string(z) + ", out of range (0 to " +
                std::to_string(kMaxReadableZoom) + ")");
  }
  const std::int64_t n = std::int64_t{1} << z;
  if (x < 0 || x >= n || row < 0 || row >= n) {
    return fail(quoted(m_input) + " has a tile out of range at zoom " + std::to_string(z) + " (column " +
                std::to_string(x) + ", row " + std::to_string(row) + ")");
  }
  // MBTiles rows count from the south.
  return zxy_to_tile_id(
      TileCoord{static_cast<std::uint32_t>(z), static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(n - 1 - row)});
}

std::vector<std::string> Converter::plan_of(const std::string& sql) {
  std::vector<std::string> steps;
  Statement plan;
  if (!plan.prepare(m_db, "EXPLAIN QUERY PLAN " + sql)) return steps;
  while (sqlite3_step(plan.get()) == SQLITE_ROW) steps.push_back(column_text(plan.get(), 3));
  return steps;
}

// A join over columns without an index: SQLite builds an index of its own before the first
// row comes, from the whole joined table, tile data included. For the usual map/images view
// the join is turned round: images read once in storage order, the index built of map's
// columns. Any other view keeps its plan and the warning.
void Converter::choose_scan() {
  m_coords = kTileColumns;
  m_data = "tile_data";
  m_from = " FROM tiles" + zoom_clause();
  m_count_sql = "SELECT count(*) FROM tiles" + zoom_clause();
  // A view is counted only as far as the limit: counting all of a view can take as long as reading it.
  if (m_row_limit) {
    m_count_sql = "SELECT count(*) FROM (SELECT 1 FROM tiles" + zoom_clause() + " LIMIT " +
                  std::to_string(*m_row_limit + 1) + ")";
  }
  const auto automatic = [](const std::string& step) { return step.find("AUTOMATIC") != std::string::npos; };
  const auto steps = plan_of(scan_sql());
  if (std::none_of(steps.begin(), steps.end(), automatic)) return;
  if (const auto condition = view_condition()) {
    const std::string from = " FROM images CROSS JOIN map ON " + *condition + zoom_clause("map.");
    const auto turned = plan_of("SELECT map.zoom_level, map.tile_column, map.tile_row, images.tile_data" + from);
    const auto names = [&](std::string_view what, std::string_view table) {
      return std::any_of(turned.begin(), turned.end(), [&](const std::string& step) {
        return step.starts_with(std::string(what) + " " + std::string(table)) ||
               step.starts_with(std::string(what) + " TABLE " + std::string(table));
      });
    };
    // Without an index on map either, SQLite would scan map once per image.
    if (names("SCAN", "images") && names("SEARCH", "map") && !names("SCAN", "map")) {
      m_coords = "map.zoom_level, map.tile_column, map.tile_row";
      m_data = "images.tile_data";
      m_from = from;
      // Rows of map without an image make this a little high; it only sizes the entries
      // and the progress, and counting the join would read every image once more.
      m_count_sql = "SELECT count(*) FROM map" + zoom_clause("map.");
      return;
    }
  }
  // Said before the first pass, which waits on that copy before its first row. The runner shows
  // it to the user, so it is a sentence of theirs, with no figures (they would read as progress).
  warn(
      "This file's tiles view joins its tables without an index, so reading it takes longer than usual and "
      "needs temporary disk space about the size of the file.");
}

std::optional<std::string> Converter::view_condition() {
  Statement view;
  if (!view.prepare(m_db, "SELECT sql FROM sqlite_master WHERE type = 'view' AND lower(name) = 'tiles'")) {
    return std::nullopt;
  }
  if (sqlite3_step(view.get()) != SQLITE_ROW) return std::nullopt;
  return map_images_condition(column_text(view.get(), 0));
}

// One row of the first pass: tile id, length and the hash of its bytes in offset, the
// hash's other bits in `high`.
Status Converter::take_row(sqlite3_stmt* stmt, Entry& entry, std::uint32_t& high) const {
  auto id = row_tile_id(stmt);
  if (!id) return fail(std::move(id).error());
  if (const int type = sqlite3_column_type(stmt, 3); type != SQLITE_BLOB && type != SQLITE_NULL) {
    const TileCoord coord = tile_id_to_zxy(*id);
    return fail(quoted(m_input) + " has a tile whose data is not a blob (at zoom " + std::to_string(coord.z) +
                ", column " + std::to_string(coord.x) + ")");
  }
  const void* data = sqlite3_column_blob(stmt, 3);
  const auto size = data == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
  const ContentHash hash = hash_content(std::span(static_cast<const std::uint8_t*>(data), size));
  entry = Entry{*id, hash.low, static_cast<std::uint32_t>(size), 0};
  high = hash.high;
  return ok();
}

}  // namespace quillet::pmtiles::mbtiles_detail
