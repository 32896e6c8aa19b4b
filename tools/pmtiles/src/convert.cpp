#include "pmtiles/convert.hpp"
// The MBTiles source of the packer: the file's tables and view, its two readings (in storage
// order, several connections at once for a large plain table), handed to the archive writer.

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cores.hpp"
#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "output_file.hpp"
#include "pmtiles/tile_id.hpp"
#include "pmtiles/tile_kind.hpp"
#include "pmtiles/tileset_info.hpp"
#include "sqlite_handles.hpp"
#include "tiles_view.hpp"

namespace quillet::pmtiles {

namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
// Page cache of the main connection. The scans read each page once, so a small one does;
// a large one only fills with the index pages that count(*) reads.
constexpr int kSqliteCacheKib = 2 * 1024;
// Beyond this the content index's 32-bit slots and the entry count could overflow.
constexpr std::uint64_t kMaxTiles = std::uint64_t{1} << 31;
// Progress at the end of the reading pass and of the writing pass.
constexpr int kScanPercent = 45;
constexpr int kDataPercent = 95;
// Both passes read the same columns from the same source, so SQLite takes the same plan and
// returns the rows in the same (storage) order.
constexpr const char* kTileColumns = "zoom_level, tile_column, tile_row";
// The second pass asks this function, once per row, whether it needs the row's bytes; the
// others give only their length, which SQLite reads without the data.
constexpr const char* kWantedFunction = "quillet_wanted";
// The second pass writes all over the data section; this much is gathered and written
// sorted by place, so that contents meeting in the file go out together.
constexpr std::size_t kGatherBytes = std::size_t{24} << 20;
constexpr std::size_t kGatherPieces = 131072;
// The first pass of a plain table this large is read by several connections at once, each
// over its own range of rowids; more than four gained nothing where it was measured.
constexpr std::uint64_t kParallelRows = 65536;
constexpr unsigned kMaxScanThreads = 4;
// Those connections only stream their range; a small cache is enough.
constexpr int kPartCacheKib = 1024;
// A slot of the first pass that no row filled.
constexpr std::uint64_t kNoTile = std::numeric_limits<std::uint64_t>::max();
// The first pass keeps about 28 bytes per row. A table's rows are bounded by its file, as no row
// takes fewer than this many bytes of it; a view's are not (a recursive query of a few lines
// gives any number), so a view may give as many rows as a table in a file of its size could
// hold, and at least kViewRowFloor.
constexpr std::uint64_t kStoredRowBytes = 8;
constexpr std::uint64_t kViewRowFloor = std::uint64_t{1} << 20;

std::string quoted(const std::filesystem::path& path) { return curly_quoted(display_name(path)); }

std::string os_error(int code) { return error_text(code); }

// Calls `report` only when the whole percentage changes.
class ProgressMeter {
 public:
  explicit ProgressMeter(const ConvertHooks& hooks) : m_hooks(hooks) {}

  void at(int percent) {
    percent = std::clamp(percent, 0, 100);
    if (percent <= m_last) return;
    m_last = percent;
    if (m_hooks.progress) m_hooks.progress(percent);
  }

  void within(int from, int to, std::uint64_t done, std::uint64_t total) {
    if (total == 0) return at(to);
    at(from +
       static_cast<int>(static_cast<double>(to - from) * static_cast<double>(done) / static_cast<double>(total)));
  }

 private:
  const ConvertHooks& m_hooks;
  int m_last = -1;
};

class Converter {
 public:
  Converter(const std::filesystem::path& input, const std::filesystem::path& output, const ConvertHooks& hooks,
            const ZoomFilter& zoom)
      : m_input(input),
        m_output(output),
        m_hooks(hooks),
        m_progress(hooks),
        m_zoom(zoom),
        m_writer(WriterOptions{input, output, zoom, hooks.warning,
                               [this](double done) { m_progress.at(kDataPercent + static_cast<int>(done * 2.5)); },
                               nullptr}) {}

  Result<ConvertSummary> run(const std::filesystem::path& temp_path) {
    if (auto s = open_input(); !s) return fail(std::move(s).error());
    if (auto s = read_schema(); !s) return fail(std::move(s).error());
    if (auto s = scan_tiles(); !s) return fail(std::move(s).error());
    if (auto s = m_writer.create(temp_path); !s) return fail(std::move(s).error());
    if (auto s = copy_tiles(); !s) return fail(std::move(s).error());
    return m_writer.finish(std::move(m_source));
  }

  bool created_temp() const { return m_writer.created(); }

 private:
  Status read_failure(const std::string& what) const { return fail("cannot read " + quoted(m_input) + ": " + what); }
  Status write_failure(const std::string& what) const { return fail("cannot write " + quoted(m_output) + ": " + what); }
  Status not_mbtiles(const std::string& why) { return fail(quoted(m_input) + " is not an MBTiles file: " + why); }

  void warn(const std::string& text) {
    if (m_hooks.warning) m_hooks.warning(text);
  }

  Status open_input() {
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

  Status read_schema() {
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

  Status read_metadata() {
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

  // The filter as SQL; the bounds are our own numbers, so they go into the text.
  std::string zoom_clause(std::string_view table = "") const {
    if (!m_zoom.active()) return "";
    const std::string column = std::string(table) + "zoom_level";
    return " WHERE " + column + " >= " + std::to_string(m_zoom.min.value_or(0)) + " AND " + column +
           " <= " + std::to_string(m_zoom.max.value_or(kMaxZoom));
  }

  static std::string range_text(std::uint32_t lo, std::uint32_t hi) {
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "\u2013" + std::to_string(hi);
  }

  Status nothing_in_range() {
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
  Result<std::uint64_t> row_tile_id(sqlite3_stmt* stmt) const {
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
    return zxy_to_tile_id(TileCoord{static_cast<std::uint32_t>(z), static_cast<std::uint32_t>(x),
                                    static_cast<std::uint32_t>(n - 1 - row)});
  }

  std::vector<std::string> plan_of(const std::string& sql) {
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
  void choose_scan() {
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

  std::string scan_sql() const { return "SELECT " + m_coords + ", " + m_data + m_from; }

  std::optional<std::string> view_condition() {
    Statement view;
    if (!view.prepare(m_db, "SELECT sql FROM sqlite_master WHERE type = 'view' AND lower(name) = 'tiles'")) {
      return std::nullopt;
    }
    if (sqlite3_step(view.get()) != SQLITE_ROW) return std::nullopt;
    return map_images_condition(column_text(view.get(), 0));
  }

  Status changed_while_reading() const { return fail(quoted(m_input) + " changed while it was being read"); }

  Status too_many_view_rows() const {
    return fail(quoted(m_input) + " is not read: its tiles view gives more than " + std::to_string(*m_row_limit) +
                " rows, more than a file of its size could hold in a table. Store the tiles in a table and try again.");
  }

  // One row of the first pass: tile id, length and the hash of its bytes in offset, the
  // hash's other bits in `high`.
  Status take_row(sqlite3_stmt* stmt, Entry& entry, std::uint32_t& high) const {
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

  // Rowids [from, to) of a part; its rows are [first_row, end_row) of the whole scan.
  struct RowRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::size_t first_row = 0;
    std::size_t end_row = 0;
  };

  struct RowidSpan {
    std::int64_t first = 0;
    std::uint64_t size = 0;
    unsigned parts = 1;
  };

  // A plain rowid table is scanned in rowid order, so ranges of rowids read side by side and
  // put end to end give the rows of one scan. Only for rowids with few gaps, since every
  // rowid in the span gets a slot.
  std::optional<RowidSpan> parallel_span(std::uint64_t total) {
    const unsigned parts = m_hooks.scan_threads != 0 ? m_hooks.scan_threads
                           : total >= kParallelRows  ? std::min(usable_cores(), kMaxScanThreads)
                                                     : 1;
    if (parts < 2 || m_zoom.active() || m_data != "tile_data") return std::nullopt;
    const auto steps = plan_of(scan_sql());
    if (steps.size() != 1 || (steps[0] != "SCAN tiles" && steps[0] != "SCAN TABLE tiles")) return std::nullopt;
    Statement kind;
    if (!kind.prepare(m_db, "SELECT type FROM sqlite_master WHERE lower(name) = 'tiles'") ||
        sqlite3_step(kind.get()) != SQLITE_ROW || column_text(kind.get(), 0) != "table") {
      return std::nullopt;
    }
    // A column may take the name rowid; then the ranges would not be of rows.
    Statement columns;
    if (!columns.prepare(m_db,
                         "SELECT count(*) FROM pragma_table_info('tiles') WHERE lower(name) IN "
                         "('rowid', '_rowid_', 'oid')") ||
        sqlite3_step(columns.get()) != SQLITE_ROW || sqlite3_column_int64(columns.get(), 0) != 0) {
      return std::nullopt;
    }
    Statement range;
    // Fails for a table without rowids.
    if (!range.prepare(m_db, "SELECT min(rowid), max(rowid) FROM tiles") || sqlite3_step(range.get()) != SQLITE_ROW ||
        sqlite3_column_type(range.get(), 0) != SQLITE_INTEGER) {
      return std::nullopt;
    }
    const std::int64_t first = sqlite3_column_int64(range.get(), 0);
    const std::int64_t last = sqlite3_column_int64(range.get(), 1);
    if (last < first || static_cast<std::uint64_t>(last - first) >= total + total / 8) return std::nullopt;
    return RowidSpan{first, static_cast<std::uint64_t>(last - first) + 1, parts};
  }

  // Reports the rows the parts have done until every part is done. Progress comes from this
  // thread only, as the callers expect.
  template <typename Part>
  void follow_parts(const std::vector<Part>& parts, int from_percent, int to_percent, std::uint64_t total) {
    while (true) {
      std::uint64_t rows = 0;
      bool all_done = true;
      for (const Part& part : parts) {
        rows += part.rows.load(std::memory_order_relaxed);
        all_done = all_done && part.done.load(std::memory_order_acquire);
      }
      m_progress.within(from_percent, to_percent, rows, total);
      if (all_done) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The first pass over `span` by several connections: each row goes to the slot of its
  // rowid; the slots are then closed up in order.
  Status scan_in_parts(const RowidSpan& span, std::uint64_t total) {
    m_entries.assign(static_cast<std::size_t>(span.size), Entry{kNoTile, 0, 0, 0});
    m_hash_high.assign(static_cast<std::size_t>(span.size), 0);
    struct Part {
      std::int64_t from = 0;
      std::int64_t to = 0;
      Status status = ok();
      std::atomic<std::uint64_t> rows{0};
      std::atomic<bool> done{false};
    };
    std::vector<Part> parts(span.parts);
    const std::uint64_t step = (span.size + span.parts - 1) / span.parts;
    for (unsigned p = 0; p < span.parts; ++p) {
      parts[p].from = span.first + static_cast<std::int64_t>(std::min<std::uint64_t>(span.size, step * p));
      parts[p].to = span.first + static_cast<std::int64_t>(std::min<std::uint64_t>(span.size, step * (p + 1)));
    }
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    for (Part& part : parts) {
      threads.emplace_back([this, &part, first = span.first] {
        part.status = scan_part(part.from, part.to, first, part.rows);
        part.done.store(true, std::memory_order_release);
      });
    }
    follow_parts(parts, 0, kScanPercent, total);
    for (std::thread& t : threads) t.join();
    // The first failure in row order, as one scan would have met it.
    for (const Part& part : parts) {
      if (!part.status) return part.status;
    }
    std::size_t kept = 0;
    std::size_t part = 0;
    m_parts.assign(parts.size(), RowRange{});
    for (std::size_t slot = 0; slot < m_entries.size(); ++slot) {
      // Where each part's rows begin among the rows of the scan, for the second pass.
      while (part < parts.size() && static_cast<std::int64_t>(slot) + span.first >= parts[part].from) {
        m_parts[part] = RowRange{parts[part].from, parts[part].to, kept, 0};
        ++part;
      }
      if (m_entries[slot].tile_id == kNoTile) continue;
      m_entries[kept] = m_entries[slot];
      m_entries[kept].run_length = static_cast<std::uint32_t>(kept);
      m_hash_high[kept] = m_hash_high[slot];
      ++kept;
    }
    m_entries.resize(kept);
    m_hash_high.resize(kept);
    for (; part < parts.size(); ++part) m_parts[part] = RowRange{parts[part].from, parts[part].to, kept, 0};
    for (std::size_t p = 0; p < m_parts.size(); ++p) {
      m_parts[p].end_row = p + 1 < m_parts.size() ? m_parts[p + 1].first_row : kept;
    }
    return ok();
  }

  Status scan_part(std::int64_t from, std::int64_t to, std::int64_t first, std::atomic<std::uint64_t>& rows) {
    Database db;
    if (auto s = db.open_read_only(m_input); !s) return read_failure(s.error());
    db.set_cache_kib(kPartCacheKib);
    Statement scan;
    if (auto s = scan.prepare(
            db, "SELECT " + m_coords + ", " + m_data + ", rowid FROM tiles WHERE rowid >= ?1 AND rowid < ?2");
        !s) {
      return read_failure(s.error());
    }
    sqlite3_stmt* stmt = scan.get();
    sqlite3_bind_int64(stmt, 1, from);
    sqlite3_bind_int64(stmt, 2, to);
    int rc = 0;
    std::uint64_t count = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const std::int64_t rowid = sqlite3_column_int64(stmt, 4);
      if (rowid < from || rowid >= to) return changed_while_reading();
      const auto slot = static_cast<std::size_t>(rowid - first);
      if (auto s = take_row(stmt, m_entries[slot], m_hash_high[slot]); !s) return s;
      if ((++count & 0xfff) == 0) rows.store(count, std::memory_order_relaxed);
    }
    rows.store(count, std::memory_order_relaxed);
    if (rc != SQLITE_DONE) return read_failure(db.message());
    return ok();
  }

  // First pass, in storage order (the whole file read front to back): per row its tile id,
  // length and a content hash; then into tile-id order.
  Status scan_tiles() {
    choose_scan();
    Statement count;
    if (auto s = count.prepare(m_db, m_count_sql); !s) return read_failure(s.error());
    if (sqlite3_step(count.get()) != SQLITE_ROW) return read_failure(m_db.message());
    const auto total = static_cast<std::uint64_t>(sqlite3_column_int64(count.get(), 0));
    if (total == 0 && m_zoom.active()) return nothing_in_range();
    if (total == 0) return fail(quoted(m_input) + " holds no tiles: its tiles table is empty");
    if (total >= kMaxTiles) return fail(quoted(m_input) + " holds more tiles than one archive can take");
    if (m_row_limit && total > *m_row_limit) return too_many_view_rows();
    m_entries.reserve(static_cast<std::size_t>(total));
    m_hash_high.reserve(static_cast<std::size_t>(total));

    Statement scan;
    if (auto s = scan.prepare(m_db, scan_sql()); !s) {
      return not_mbtiles("its tiles table lacks a column (" + s.error() + ")");
    }
    if (const auto span = parallel_span(total)) {
      if (auto s = scan_in_parts(*span, total); !s) return s;
    } else {
      sqlite3_stmt* stmt = scan.get();
      int rc = 0;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        Entry entry;
        std::uint32_t high = 0;
        if (auto s = take_row(stmt, entry, high); !s) return s;
        // Until the tiles are placed, run_length holds the row's place in the scan.
        entry.run_length = static_cast<std::uint32_t>(m_entries.size());
        m_entries.push_back(entry);
        m_hash_high.push_back(high);
        if (m_entries.size() >= kMaxTiles) {
          return fail(quoted(m_input) + " holds more tiles than one archive can take");
        }
        // The count may have been of fewer rows than the scan gives: map rows, or a view whose rows change.
        if (m_row_limit && m_entries.size() > *m_row_limit) return too_many_view_rows();
        if ((m_entries.size() & 0xfff) == 0) m_progress.within(0, kScanPercent, m_entries.size(), total);
      }
      if (rc != SQLITE_DONE) return read_failure(m_db.message());
    }
    if (m_entries.empty() && m_zoom.active()) return nothing_in_range();
    if (m_entries.empty()) return fail(quoted(m_input) + " holds no tiles: its tiles table is empty");
    m_scanned_rows = m_entries.size();
    if (auto s = m_writer.take_rows(std::move(m_entries), std::move(m_hash_high)); !s) return s;
    m_progress.at(kScanPercent);
    return ok();
  }

  // Behind the SQL function of the second pass: one answer per row, in scan order.
  struct WantedRows {
    const std::vector<bool>* rows = nullptr;
    std::size_t asked = 0;  // the scan's rows, counted from the first of the whole input
    static void call(sqlite3_context* context, int, sqlite3_value**) {
      auto* self = static_cast<WantedRows*>(sqlite3_user_data(context));
      const bool want = self->asked < self->rows->size() && (*self->rows)[self->asked];
      ++self->asked;
      sqlite3_result_int(context, want ? 1 : 0);
    }
  };

  // Second pass, in the same storage order: the first row of each content writes it at its
  // place; every other row is only checked against the first pass, without its bytes.
  Status copy_tiles() {
    const CopyPlan plan = m_writer.copy_plan(m_scanned_rows);
    if (m_parts.size() > 1) {
      if (auto s = copy_in_parts(plan); !s) return s;
    } else {
      m_wanted = WantedRows{&plan.wanted, 0};
      Statement scan;
      if (auto s = prepare_copy(m_db, m_wanted, m_from, scan); !s) return s;
      // Half the gathered bytes fill while the other half is written.
      WriteBehind behind(m_writer.file(), 1, kGatherBytes / 2, kGatherPieces / 2);
      GatheredWrites writes(m_writer.file(), kGatherBytes / 2, kGatherPieces / 2, &behind);
      KindTally kinds;
      const auto progress = [this](std::size_t row) {
        m_progress.within(kScanPercent, kDataPercent, row, m_scanned_rows);
      };
      if (auto s =
              copy_rows(m_db, scan.get(), m_wanted, RowRange{0, 0, 0, m_scanned_rows}, plan, kinds, writes, progress);
          !s) {
        return s;
      }
      if (auto s = writes.flush(); !s) return write_failure(s.error());
      if (auto s = behind.finish(); !s) return write_failure(s.error());
      m_writer.add_kinds(kinds);
    }
    m_progress.at(kDataPercent);
    return ok();
  }

  using CopyPlan = ArchiveWriter::CopyPlan;
  static constexpr std::uint32_t kNoEntry = ArchiveWriter::kNoEntry;

  Status prepare_copy(const Database& db, WantedRows& wanted, const std::string& from, Statement& scan) const {
    if (sqlite3_create_function_v2(db.get(), kWantedFunction, 0, SQLITE_UTF8, &wanted, &WantedRows::call, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
      return read_failure(db.message());
    }
    const std::string sql = "SELECT " + m_coords + ", CASE WHEN " + kWantedFunction + "() THEN " + m_data +
                            " ELSE length(" + m_data + ") END" + from;
    if (auto s = scan.prepare(db, sql); !s) return read_failure(s.error());
    return ok();
  }

  // The second pass over the rows of `range`, as `stmt` returns them.
  template <typename Progress>
  Status copy_rows(const Database& db, sqlite3_stmt* stmt, const WantedRows& wanted, const RowRange& range,
                   const CopyPlan& plan, KindTally& kinds, GatheredWrites& writes, const Progress& progress) const {
    std::size_t row = range.first_row;
    int rc = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (row >= range.end_row) return changed_while_reading();
      const std::uint32_t k = plan.entry_of_row[row];
      const bool want = plan.wanted[row];
      ++row;
      // The function is asked once per row; anything else and the rows it chose are not these.
      if (wanted.asked != row) return changed_while_reading();
      if ((row & 0x3ff) == 0) progress(row - range.first_row);
      if (k == kNoEntry) continue;
      auto id = row_tile_id(stmt);
      if (!id) return fail(std::move(id).error());
      const std::size_t length = m_writer.length_of(k);
      if (*id != m_writer.entry(k).tile_id) return changed_while_reading();
      if (!want) {
        if (sqlite3_column_type(stmt, 3) != SQLITE_INTEGER ||
            static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 3)) != length) {
          return changed_while_reading();
        }
        continue;
      }
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
      const auto size = data == nullptr ? 0 : static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
      if (sqlite3_column_type(stmt, 3) != SQLITE_BLOB || size != length) return changed_while_reading();
      const std::span<const std::uint8_t> bytes(data, size);
      m_writer.tally(k, bytes, kinds);
      if (auto s = writes.put(m_writer.place_of(k), bytes); !s) return write_failure(s.error());
    }
    if (rc != SQLITE_DONE) return read_failure(db.message());
    if (row != range.end_row) return changed_while_reading();
    progress(row - range.first_row);
    return ok();
  }

  // The second pass over the first pass's rowid ranges, side by side; each part writes
  // through its own buffers, all to the one file, at places no other part writes.
  Status copy_in_parts(const CopyPlan& plan) {
    struct Part {
      Status status = ok();
      KindTally kinds;
      std::atomic<std::uint64_t> rows{0};
      std::atomic<bool> done{false};
    };
    std::vector<Part> parts(m_parts.size());
    // The buffers are made and freed by this thread: memory that a worker frees stays with
    // its own allocator arena and would still count after the pass.
    // One thread writes for all: parts that wrote side by side spent their time on the file's lock.
    // Each part fills one batch while as many wait to be written.
    const std::size_t batch_bytes = kGatherBytes / (2 * parts.size() + 1);
    const std::size_t batch_pieces = kGatherPieces / (2 * parts.size() + 1);
    WriteBehind behind(m_writer.file(), parts.size(), batch_bytes, batch_pieces);
    std::vector<std::unique_ptr<OutputFile>> outs;
    std::vector<std::unique_ptr<GatheredWrites>> batches;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      outs.push_back(std::make_unique<OutputFile>(m_writer.file(), 0));
      batches.push_back(std::make_unique<GatheredWrites>(*outs.back(), batch_bytes, batch_pieces, &behind));
    }
    std::vector<std::thread> threads;
    threads.reserve(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      threads.emplace_back([this, &plan, &part = parts[p], range = m_parts[p], &writes = *batches[p]] {
        part.status = [&]() -> Status {
          WantedRows wanted{&plan.wanted, range.first_row};
          Database db;
          if (auto s = db.open_read_only(m_input); !s) return read_failure(s.error());
          db.set_cache_kib(kPartCacheKib);
          Statement scan;
          if (auto s = prepare_copy(db, wanted, " FROM tiles WHERE rowid >= ?1 AND rowid < ?2", scan); !s) return s;
          sqlite3_bind_int64(scan.get(), 1, range.from);
          sqlite3_bind_int64(scan.get(), 2, range.to);
          const auto progress = [&part](std::size_t rows) { part.rows.store(rows, std::memory_order_relaxed); };
          if (auto s = copy_rows(db, scan.get(), wanted, range, plan, part.kinds, writes, progress); !s) return s;
          if (auto s = writes.flush(); !s) return write_failure(s.error());
          return ok();
        }();
        part.done.store(true, std::memory_order_release);
      });
    }
    follow_parts(parts, kScanPercent, kDataPercent, m_scanned_rows);
    for (std::thread& t : threads) t.join();
    Status written = behind.finish();
    batches.clear();
    outs.clear();
    for (const Part& part : parts) {
      if (!part.status) return part.status;
    }
    if (!written) return write_failure(written.error());
    for (const Part& part : parts) m_writer.add_kinds(part.kinds);
    return ok();
  }

  std::filesystem::path m_input;
  std::filesystem::path m_output;
  const ConvertHooks& m_hooks;
  ProgressMeter m_progress;
  ZoomFilter m_zoom;
  Database m_db;
  std::string m_coords;  // the scan's columns: zoom, column and row, then the data
  std::string m_data;
  std::string m_from;
  std::string m_count_sql;
  std::uint64_t m_input_bytes = 0;
  // Set when tiles is a view: the most rows it may give.
  std::optional<std::uint64_t> m_row_limit;
  // Lives as long as the connection the second pass's SQL function is registered on.
  WantedRows m_wanted;
  // The rowid ranges the first pass was read in; the second reads the same.
  std::vector<RowRange> m_parts;
  // The second half of each row's 96-bit content hash, by row, until the contents are placed.
  std::vector<std::uint32_t> m_hash_high;
  TilesetRows m_source;
  // The first reading, until the writer takes it.
  std::vector<Entry> m_entries;
  std::size_t m_scanned_rows = 0;
  ArchiveWriter m_writer;
};

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& output, long pid) {
  std::filesystem::path temp = output;
  temp += ".tmp-" + std::to_string(pid);
  return temp;
}

Result<ConvertSummary> convert_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                       const std::filesystem::path& temp_path, const ConvertHooks& hooks,
                                       const ZoomFilter& zoom) {
  Result<ConvertSummary> result = fail("");
  bool created = false;
  {
    Converter converter(input, output, hooks, zoom);
    result = converter.run(temp_path);
    created = converter.created_temp();
  }
  if (result && file_io::replace_file(temp_path, output) != 0) {
    result = fail("cannot write " + quoted(output) + ": " + os_error(errno));
  }
  if (!result && created) {
    std::error_code ec;
    std::filesystem::remove(temp_path, ec);
  }
  if (result && hooks.progress) hooks.progress(100);
  return result;
}

}  // namespace quillet::pmtiles
