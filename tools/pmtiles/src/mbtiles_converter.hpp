#pragma once
// The packer's MBTiles converter: reads the file twice in storage order (several connections at
// once for a large plain table) and hands the first reading and then the bytes to the archive
// writer. Its steps live in mbtiles_schema.cpp (what the file holds and how to read it),
// parallel_scans.cpp (the readings by rowid ranges side by side) and convert.cpp (the readings).

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error_text.hpp"
#include "base/text.hpp"
#include "output_file.hpp"
#include "pmtiles/archive_writer.hpp"
#include "pmtiles/convert.hpp"
#include "sqlite_handles.hpp"

namespace quillet::pmtiles::mbtiles_detail {

inline constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
// Page cache of the main connection. The scans read each page once, so a small one does;
// a large one only fills with the index pages that count(*) reads.
inline constexpr int kSqliteCacheKib = 2 * 1024;
// Beyond this the content index's 32-bit slots and the entry count could overflow.
inline constexpr std::uint64_t kMaxTiles = std::uint64_t{1} << 31;
// Progress at the end of the reading pass and of the writing pass.
inline constexpr int kScanPercent = 45;
inline constexpr int kDataPercent = 95;
// Both passes read the same columns from the same source, so SQLite takes the same plan and
// returns the rows in the same (storage) order.
inline constexpr const char* kTileColumns = "zoom_level, tile_column, tile_row";
// The second pass asks this function, once per row, whether it needs the row's bytes; the
// others give only their length, which SQLite reads without the data.
inline constexpr const char* kWantedFunction = "quillet_wanted";
// The second pass writes all over the data section; this much is gathered and written
// sorted by place, so that contents meeting in the file go out together.
inline constexpr std::size_t kGatherBytes = std::size_t{24} << 20;
inline constexpr std::size_t kGatherPieces = 131072;
// The first pass of a plain table this large is read by several connections at once, each
// over its own range of rowids; more than four gained nothing where it was measured.
inline constexpr std::uint64_t kParallelRows = 65536;
inline constexpr unsigned kMaxScanThreads = 4;
// Those connections only stream their range; a small cache is enough.
inline constexpr int kPartCacheKib = 1024;
// A slot of the first pass that no row filled.
inline constexpr std::uint64_t kNoTile = std::numeric_limits<std::uint64_t>::max();
// The first pass keeps about 28 bytes per row. A table's rows are bounded by its file, as no row
// takes fewer than this many bytes of it; a view's are not (a recursive query of a few lines
// gives any number), so a view may give as many rows as a table in a file of its size could
// hold, and at least kViewRowFloor.
inline constexpr std::uint64_t kStoredRowBytes = 8;
inline constexpr std::uint64_t kViewRowFloor = std::uint64_t{1} << 20;

inline std::string quoted(const std::filesystem::path& path) { return curly_quoted(display_name(path)); }

inline std::string os_error(int code) { return error_text(code); }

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

// Calls `report` only when the whole percentage changes.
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

  Status open_input();

  Status read_schema();

  Status read_metadata();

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

  Status nothing_in_range();

  // A tile's coordinates from a scan row, checked, as a tile id.
  Result<std::uint64_t> row_tile_id(sqlite3_stmt* stmt) const;

  std::vector<std::string> plan_of(const std::string& sql);

  // A join over columns without an index: SQLite builds an index of its own before the first
  // row comes, from the whole joined table, tile data included. For the usual map/images view
  // the join is turned round: images read once in storage order, the index built of map's
  // columns. Any other view keeps its plan and the warning.
  void choose_scan();

  std::string scan_sql() const { return "SELECT " + m_coords + ", " + m_data + m_from; }

  std::optional<std::string> view_condition();

  Status changed_while_reading() const { return fail(quoted(m_input) + " changed while it was being read"); }

  Status too_many_view_rows() const {
    return fail(quoted(m_input) + " is not read: its tiles view gives more than " + std::to_string(*m_row_limit) +
                " rows, more than a file of its size could hold in a table. Store the tiles in a table and try again.");
  }

  // One row of the first pass: tile id, length and the hash of its bytes in offset, the
  // hash's other bits in `high`.
  Status take_row(sqlite3_stmt* stmt, Entry& entry, std::uint32_t& high) const;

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
  std::optional<RowidSpan> parallel_span(std::uint64_t total);

  // Reports the rows the parts have done until every part is done. Progress comes from this
  // thread only, as the callers expect.
  template <typename Part>
  void follow_parts(const std::vector<Part>& parts, int from_percent, int to_percent, std::uint64_t total);

  // The first pass over `span` by several connections: each row goes to the slot of its
  // rowid; the slots are then closed up in order.
  Status scan_in_parts(const RowidSpan& span, std::uint64_t total);

  Status scan_part(std::int64_t from, std::int64_t to, std::int64_t first, std::atomic<std::uint64_t>& rows);

  // First pass, in storage order (the whole file read front to back): per row its tile id,
  // length and a content hash; then into tile-id order.
  Status scan_tiles();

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
  Status copy_tiles();

  using CopyPlan = ArchiveWriter::CopyPlan;
  static constexpr std::uint32_t kNoEntry = ArchiveWriter::kNoEntry;

  Status prepare_copy(const Database& db, WantedRows& wanted, const std::string& from, Statement& scan) const;

  // The second pass over the rows of `range`, as `stmt` returns them.
  Status copy_rows(const Database& db, sqlite3_stmt* stmt, const WantedRows& wanted, const RowRange& range,
                   const CopyPlan& plan, KindTally& kinds, GatheredWrites& writes,
                   const std::function<void(std::size_t)>& progress) const;

  // The second pass over the first pass's rowid ranges, side by side; each part writes
  // through its own buffers, all to the one file, at places no other part writes.
  Status copy_in_parts(const CopyPlan& plan);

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

}  // namespace quillet::pmtiles::mbtiles_detail
