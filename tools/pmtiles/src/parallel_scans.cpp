// A large plain table read by several connections at once, each over its own range of rowids:
// the first reading into slots by rowid, the second writing through one thread.
#include "mbtiles_converter.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "base/cores.hpp"

namespace quillet::pmtiles::mbtiles_detail {

// A plain rowid table is scanned in rowid order, so ranges of rowids read side by side and
// put end to end give the rows of one scan. Only for rowids with few gaps, since every
// rowid in the span gets a slot.
std::optional<Converter::RowidSpan> Converter::parallel_span(std::uint64_t total) {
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
void Converter::follow_parts(const std::vector<Part>& parts, int from_percent, int to_percent, std::uint64_t total) {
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
Status Converter::scan_in_parts(const RowidSpan& span, std::uint64_t total) {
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

Status Converter::scan_part(std::int64_t from, std::int64_t to, std::int64_t first, std::atomic<std::uint64_t>& rows) {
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

// The second pass over the first pass's rowid ranges, side by side; each part writes
// through its own buffers, all to the one file, at places no other part writes.
Status Converter::copy_in_parts(const CopyPlan& plan) {
  struct Part {
    Status status = ok();
    KindTally kinds;
    std::atomic<std::uint64_t> rows{0};
    std::atomic<bool> done{false};
  };
  std::vector<Part> parts(m_parts.size());
  // The buffers are made and freed by this thread: memory that a worker frees stays with
  // its own allocator arena and would still count after the pass.
  // Each part writes its own batches: one writer thread for all was measured slower, as it
  // alone then copies every byte into the file.
  std::vector<std::unique_ptr<OutputFile>> outs;
  std::vector<std::unique_ptr<GatheredWrites>> batches;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    outs.push_back(std::make_unique<OutputFile>(m_writer.file(), 0));
    batches.push_back(
        std::make_unique<GatheredWrites>(*outs.back(), kGatherBytes / parts.size(), kGatherPieces / parts.size()));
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
  batches.clear();
  outs.clear();
  for (const Part& part : parts) {
    if (!part.status) return part.status;
  }
  for (const Part& part : parts) m_writer.add_kinds(part.kinds);
  return ok();
}

}  // namespace quillet::pmtiles::mbtiles_detail
