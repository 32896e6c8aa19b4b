// The packer's MBTiles conversion: the two readings in storage order, and the archive made of them.
#include "pmtiles/convert.hpp"

#include "base/file_io.hpp"
#include "mbtiles_converter.hpp"

namespace quillet::pmtiles::mbtiles_detail {

// First pass, in storage order (the whole file read front to back): per row its tile id,
// length and a content hash; then into tile-id order.
Status Converter::scan_tiles() {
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

// Second pass, in the same storage order: the first row of each content writes it at its
// place; every other row is only checked against the first pass, without its bytes.
Status Converter::copy_tiles() {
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

Status Converter::prepare_copy(const Database& db, WantedRows& wanted, const std::string& from, Statement& scan) const {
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
Status Converter::copy_rows(const Database& db, sqlite3_stmt* stmt, const WantedRows& wanted, const RowRange& range,
                            const CopyPlan& plan, KindTally& kinds, GatheredWrites& writes,
                            const std::function<void(std::size_t)>& progress) const {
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

}  // namespace quillet::pmtiles::mbtiles_detail

namespace quillet::pmtiles {

using mbtiles_detail::Converter;
using mbtiles_detail::os_error;
using mbtiles_detail::quoted;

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
