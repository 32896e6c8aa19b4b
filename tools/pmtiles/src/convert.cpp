#include "pmtiles/convert.hpp"

#include <sqlite3.h>
#include <xxhash.h>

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
#include "pmtiles/directory_builder.hpp"
#include "pmtiles/gzip.hpp"
#include "pmtiles/tile_id.hpp"
#include "pmtiles/tile_kind.hpp"
#include "pmtiles/tileset_info.hpp"

namespace quillet::pmtiles {

namespace {

constexpr std::string_view kSqliteMagic{"SQLite format 3\0", 16};
constexpr std::size_t kWriteBufferSize = std::size_t{1} << 20;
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
// While tiles are placed, an entry's length carries this bit when its content is stored
// under an earlier entry; SQLite blobs stay below 2^31 bytes.
constexpr std::uint32_t kRepeatBit = std::uint32_t{1} << 31;
constexpr std::uint32_t kNoEntry = std::numeric_limits<std::uint32_t>::max();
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
constexpr int kBusyMilliseconds = 10000;
// A slot of the first pass that no row filled.
constexpr std::uint64_t kNoTile = std::numeric_limits<std::uint64_t>::max();
// The first pass keeps about 28 bytes per row. A table's rows are bounded by its file, as no row
// takes fewer than this many bytes of it; a view's are not (a recursive query of a few lines
// gives any number), so a view may give as many rows as a table in a file of its size could
// hold, and at least kViewRowFloor.
constexpr std::uint64_t kStoredRowBytes = 8;
constexpr std::uint64_t kViewRowFloor = std::uint64_t{1} << 20;

// The view's text with quotes dropped, lower case, blanks collapsed and none around punctuation.
std::string normalized_sql(std::string_view sql) {
  constexpr std::string_view kTight = ",=.();";
  std::string out;
  bool blank = false;
  for (const char c : sql) {
    if (c == '"' || c == '`' || c == '[' || c == ']') continue;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      blank = true;
      continue;
    }
    if (blank && !out.empty() && kTight.find(c) == std::string_view::npos &&
        kTight.find(out.back()) == std::string_view::npos) {
      out += ' ';
    }
    blank = false;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  while (!out.empty() && out.back() == ';') out.pop_back();
  return out;
}

// The join condition of `tiles` when it is the usual view of `map` rows over deduplicated
// `images` (each view column taken as it stands from one of them); nullopt for any other text.
// Only this shape is read in another order, so the match is exact rather than clever.
std::optional<std::string> map_images_condition(std::string_view view_sql) {
  const std::string sql = normalized_sql(view_sql);
  constexpr std::string_view kHead = "create view tiles as select ";
  if (!sql.starts_with(kHead)) return std::nullopt;
  const std::size_t from = sql.find(" from ");
  if (from == std::string::npos) return std::nullopt;
  const std::array<std::string_view, 4> wanted = {"map.zoom_level", "map.tile_column", "map.tile_row",
                                                  "images.tile_data"};
  std::array<bool, 4> seen{};
  std::string_view list(sql.data() + kHead.size(), from - kHead.size());
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t dot = item.find('.');
    const std::size_t blank = item.find(' ');
    const std::string_view column = item.substr(0, blank);
    if (blank != std::string_view::npos) {
      std::string_view alias = item.substr(blank + 1);
      if (alias.starts_with("as ")) alias.remove_prefix(3);
      if (dot == std::string_view::npos || alias != column.substr(dot + 1)) return std::nullopt;
    }
    const auto at = std::find(wanted.begin(), wanted.end(), column);
    if (at == wanted.end() || seen[static_cast<std::size_t>(at - wanted.begin())]) return std::nullopt;
    seen[static_cast<std::size_t>(at - wanted.begin())] = true;
  }
  if (std::find(seen.begin(), seen.end(), false) != seen.end()) return std::nullopt;
  const std::string_view tail(sql.data() + from + 6, sql.size() - from - 6);
  for (const std::string_view join : {"map join images on ", "map inner join images on ", "map,images where "}) {
    if (!tail.starts_with(join)) continue;
    const std::string_view condition = tail.substr(join.size());
    // The sides keep their order: with differing collations the left one decides.
    if (condition == "images.tile_id=map.tile_id") return "images.tile_id = map.tile_id";
    if (condition == "map.tile_id=images.tile_id") return "map.tile_id = images.tile_id";
  }
  return std::nullopt;
}

std::string quoted(const std::filesystem::path& path) { return curly_quoted(display_name(path)); }

std::string os_error(int code) { return error_text(code); }

class Database {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() {
    if (m_db != nullptr) sqlite3_close_v2(m_db);
  }

  Status open_read_only(const std::filesystem::path& path) {
    const int rc = sqlite3_open_v2(path_utf8(path).c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return fail(m_db != nullptr ? sqlite3_errmsg(m_db) : sqlite3_errstr(rc));
    // Readers side by side: on Windows taking the shared lock briefly excludes the others.
    sqlite3_busy_timeout(m_db, kBusyMilliseconds);
    return ok();
  }

  sqlite3* get() const { return m_db; }
  std::string message() const { return sqlite3_errmsg(m_db); }

 private:
  sqlite3* m_db = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(m_stmt); }

  Status prepare(const Database& db, std::string_view sql) {
    sqlite3_finalize(m_stmt);
    m_stmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &m_stmt, nullptr) != SQLITE_OK) {
      return fail(db.message());
    }
    return ok();
  }

  sqlite3_stmt* get() const { return m_stmt; }

 private:
  sqlite3_stmt* m_stmt = nullptr;
};

// Writes at any offset through one buffer that gathers consecutive writes.
class OutputFile {
 public:
  OutputFile() = default;
  // Another writer to the same file, with its own buffer; the file stays the owner's.
  explicit OutputFile(const OutputFile& owner, int) : m_fd(owner.m_fd), m_owned(false) {
    m_buffer.reserve(kWriteBufferSize);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (m_fd >= 0 && m_owned) file_io::close(m_fd);
  }

  Status create(const std::filesystem::path& path) {
    // The name carries our process id, so a file already there is left by a dead run.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    m_fd = file_io::create_new(path);
    if (m_fd < 0) return fail(os_error(errno));
    m_buffer.reserve(kWriteBufferSize);
    return ok();
  }

  // The end of everything written so far.
  std::uint64_t position() const { return m_end; }

  Status append(std::span<const std::uint8_t> bytes) { return write_at(m_end, bytes); }

  Status write_at(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    const bool follows = at == m_run_start + m_buffer.size();
    if (!follows || m_buffer.size() + bytes.size() > kWriteBufferSize) {
      if (auto s = flush(); !s) return s;
      m_run_start = at;
    }
    m_end = std::max(m_end, at + bytes.size());
    if (bytes.size() >= kWriteBufferSize) {
      m_run_start = at + bytes.size();
      return write_all(at, bytes);
    }
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Status flush() {
    if (m_buffer.empty()) return ok();
    auto s = write_all(m_run_start, m_buffer);
    m_run_start += m_buffer.size();
    m_buffer.clear();
    return s;
  }

  Status close() {
    if (auto s = flush(); !s) return s;
    const int fd = m_fd;
    m_fd = -1;
    if (file_io::close(fd) != 0) return fail(os_error(errno));
    return ok();
  }

 private:
  Status write_all(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::int64_t put = file_io::write_at(m_fd, bytes.data() + done, bytes.size() - done, at + done);
      if (put < 0) return fail(os_error(errno));
      done += static_cast<std::size_t>(put);
    }
    return ok();
  }

  int m_fd = -1;
  bool m_owned = true;
  std::uint64_t m_run_start = 0;  // where the buffered bytes go
  std::uint64_t m_end = 0;
  std::vector<std::uint8_t> m_buffer;
};

// Writes to places all over a file, held back and written sorted by place: rows in storage
// order land far apart in tile-id order, but a batch of them fills whole stretches.
class GatheredWrites {
 public:
  GatheredWrites(OutputFile& out, std::size_t bytes, std::size_t pieces)
      : m_out(out), m_limit(bytes), m_piece_limit(pieces) {
    m_bytes.reserve(m_limit);
    m_pieces.reserve(m_piece_limit);
  }

  Status put(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (m_bytes.size() + bytes.size() > m_limit || m_pieces.size() >= m_piece_limit) {
      if (auto s = flush(); !s) return s;
    }
    if (bytes.size() > m_limit) return m_out.write_at(at, bytes);
    m_pieces.push_back(Piece{at, m_bytes.size(), bytes.size()});
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return ok();
  }

  Status flush() {
    std::sort(m_pieces.begin(), m_pieces.end(), [](const Piece& a, const Piece& b) { return a.at < b.at; });
    for (const Piece& p : m_pieces) {
      if (auto s = m_out.write_at(p.at, std::span(m_bytes.data() + p.from, p.length)); !s) return s;
    }
    m_pieces.clear();
    m_bytes.clear();
    return m_out.flush();
  }

 private:
  struct Piece {
    std::uint64_t at;
    std::size_t from;
    std::size_t length;
  };
  OutputFile& m_out;
  std::size_t m_limit;
  std::size_t m_piece_limit;
  std::vector<Piece> m_pieces;
  std::vector<std::uint8_t> m_bytes;
};

// Open addressing over 64-bit slots: (entry index + 1) << 32 | low hash bits.
// Eight bytes per slot at a load of at most 0.7 keeps it near 11 bytes per tile.
class ContentIndex {
 public:
  explicit ContentIndex(std::size_t max_items)
      : m_slots(std::max<std::size_t>(16, max_items + max_items * 3 / 7 + 1), 0) {}

  // Calls same(entry index) for each stored candidate with the same tag; returns
  // the first it accepts, or records `entry` as the holder of this content.
  template <typename Same>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, std::uint32_t entry, Same&& same) {
    const std::uint64_t capacity = m_slots.size();
    const auto tag = static_cast<std::uint32_t>(hash);
    std::uint64_t pos = ((hash >> 32) * capacity) >> 32;
    while (true) {
      const std::uint64_t slot = m_slots[pos];
      if (slot == 0) {
        m_slots[pos] = ((static_cast<std::uint64_t>(entry) + 1) << 32) | tag;
        return std::nullopt;
      }
      if (static_cast<std::uint32_t>(slot) == tag) {
        const auto candidate = static_cast<std::uint32_t>((slot >> 32) - 1);
        if (same(candidate)) return candidate;
      }
      if (++pos == capacity) pos = 0;
    }
  }

  void release() { std::vector<std::uint64_t>().swap(m_slots); }

 private:
  std::vector<std::uint64_t> m_slots;
};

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

struct TilesSource {
  std::optional<std::string> format_row;
  std::optional<std::string> bounds_row;
  std::optional<std::string> center_row;
  MetadataRows metadata;
};

std::string column_text(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// The MBTiles `format` row spelling of a tile type.
std::optional<std::string> format_row_name(TileType type) {
  switch (type) {
    case TileType::kPng:
      return "png";
    case TileType::kJpeg:
      return "jpg";
    case TileType::kWebp:
      return "webp";
    case TileType::kAvif:
      return "avif";
    case TileType::kMvt:
      return "pbf";
    default:
      return std::nullopt;
  }
}

std::string number_text(double v) {
  std::array<char, 32> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

std::string bounds_text(const Bounds& b) {
  return number_text(b.west) + "," + number_text(b.south) + "," + number_text(b.east) + "," + number_text(b.north);
}

// A declared bounds row cut down to the kept tiles' extent; unchanged when it does not parse
// or misses them (the placement then falls back to the tiles).
std::string clipped_bounds(const std::string& row, const Bounds& tiles) {
  const auto declared = parse_bounds(row);
  if (!declared) return row;
  const Bounds cut{std::max(declared->west, tiles.west), std::max(declared->south, tiles.south),
                   std::min(declared->east, tiles.east), std::min(declared->north, tiles.north)};
  if (!(cut.west < cut.east && cut.south < cut.north)) return row;
  return bounds_text(cut);
}

class Converter {
 public:
  Converter(const std::filesystem::path& input, const std::filesystem::path& output, const ConvertHooks& hooks,
            const ZoomFilter& zoom)
      : m_input(input), m_output(output), m_hooks(hooks), m_progress(hooks), m_zoom(zoom) {}

  Result<ConvertSummary> run(const std::filesystem::path& temp_path) {
    if (auto s = open_input(); !s) return fail(std::move(s).error());
    if (auto s = read_schema(); !s) return fail(std::move(s).error());
    if (auto s = scan_tiles(); !s) return fail(std::move(s).error());
    place_tiles();
    if (auto s = m_out.create(temp_path); !s) return fail("cannot write " + quoted(m_output) + ": " + s.error());
    m_created = true;
    if (auto s = copy_tiles(); !s) return fail(std::move(s).error());
    fold_runs();
    return finish();
  }

  bool created_temp() const { return m_created; }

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
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(kSqliteCacheKib);
    sqlite3_exec(m_db.get(), cache.c_str(), nullptr, nullptr, nullptr);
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
    const XXH128_hash_t hash = size == 0 ? XXH128_hash_t{0, 0} : XXH3_128bits(data, size);
    entry = Entry{*id, hash.low64, static_cast<std::uint32_t>(size), 0};
    high = static_cast<std::uint32_t>(hash.high64);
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
    const std::string cache = "PRAGMA cache_size = -" + std::to_string(kPartCacheKib);
    sqlite3_exec(db.get(), cache.c_str(), nullptr, nullptr, nullptr);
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

    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
      return a.tile_id != b.tile_id ? a.tile_id < b.tile_id : a.run_length < b.run_length;
    });
    // Several rows for one tile: keep the last written, as INSERT OR REPLACE would; then
    // leave out rows without data.
    bool repeated_rows = false;
    bool skipped_empty = false;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      if (i + 1 < m_entries.size() && m_entries[i + 1].tile_id == m_entries[i].tile_id) {
        repeated_rows = true;
        continue;
      }
      if (m_entries[i].length == 0) {
        skipped_empty = true;
        continue;
      }
      m_entries[kept++] = m_entries[i];
    }
    m_entries.resize(kept);
    if (repeated_rows) warn("This file has several rows for the same tile; the last row of each is kept.");
    if (skipped_empty) warn("This file has tiles without data; they are left out.");
    if (m_entries.empty()) return fail(quoted(m_input) + " holds no tiles: every tile is empty");
    m_progress.at(kScanPercent);
    return ok();
  }

  // Where each content goes: contents in order of their first tile, each stored once. A tile
  // whose content an earlier tile has keeps that entry's index in offset, marked in length.
  void place_tiles() {
    ContentIndex index(m_entries.size());
    for (std::size_t k = 0; k < m_entries.size(); ++k) {
      Entry& tile = m_entries[k];
      // Equal length and 96 hash bits are taken as equal bytes: at 10^9 distinct contents the
      // chance of a false match is below 10^-10, and comparing would read every repeat back.
      const auto same = [&](std::uint32_t candidate) {
        const Entry& held = m_entries[candidate];
        return held.length == tile.length && held.offset == tile.offset &&
               m_hash_high[held.run_length] == m_hash_high[tile.run_length];
      };
      if (const auto found = index.find_or_insert(tile.offset, static_cast<std::uint32_t>(k), same)) {
        tile.offset = *found;
        tile.length |= kRepeatBit;
      }
    }
    index.release();
    std::vector<std::uint32_t>().swap(m_hash_high);
    std::uint64_t end = 0;
    for (Entry& tile : m_entries) {
      if ((tile.length & kRepeatBit) != 0) continue;
      tile.offset = end;
      end += tile.length;
      ++m_contents;
    }
    m_data_length = end;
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
    CopyPlan plan;
    plan.entry_of_row.assign(m_scanned_rows, kNoEntry);
    for (std::size_t k = 0; k < m_entries.size(); ++k) {
      plan.entry_of_row[m_entries[k].run_length] = static_cast<std::uint32_t>(k);
      m_entries[k].run_length = 0;
    }
    // Until the copy is done a content's run_length counts its tiles, for the tile type.
    for (std::size_t k = 0; k < m_entries.size(); ++k) ++m_entries[holder_of(k)].run_length;
    plan.wanted.assign(m_scanned_rows, false);
    {
      std::vector<bool> stored(m_entries.size(), false);
      for (std::size_t row = 0; row < m_scanned_rows; ++row) {
        const std::uint32_t k = plan.entry_of_row[row];
        if (k == kNoEntry || stored[holder_of(k)]) continue;
        stored[holder_of(k)] = true;
        plan.wanted[row] = true;
      }
    }
    if (m_parts.size() > 1) {
      if (auto s = copy_in_parts(plan); !s) return s;
    } else {
      m_wanted = WantedRows{&plan.wanted, 0};
      Statement scan;
      if (auto s = prepare_copy(m_db, m_wanted, m_from, scan); !s) return s;
      GatheredWrites writes(m_out, kGatherBytes, kGatherPieces);
      const auto progress = [this](std::size_t row) {
        m_progress.within(kScanPercent, kDataPercent, row, m_scanned_rows);
      };
      if (auto s =
              copy_rows(m_db, scan.get(), m_wanted, RowRange{0, 0, 0, m_scanned_rows}, plan, m_kinds, writes, progress);
          !s) {
        return s;
      }
      if (auto s = writes.flush(); !s) return write_failure(s.error());
    }
    for (Entry& tile : m_entries) tile.run_length = 1;
    m_progress.at(kDataPercent);
    return ok();
  }

  struct CopyPlan {
    std::vector<std::uint32_t> entry_of_row;
    std::vector<bool> wanted;  // the rows whose bytes are written
  };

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
      const Entry& tile = m_entries[k];
      auto id = row_tile_id(stmt);
      if (!id) return fail(std::move(id).error());
      const std::size_t length = tile.length & ~kRepeatBit;
      if (*id != tile.tile_id) return changed_while_reading();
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
      const std::uint32_t holder = holder_of(k);
      kinds.add(sniff_tile(bytes), m_entries[holder].run_length);
      if (auto s = writes.put(m_out_data_start + m_entries[holder].offset, bytes); !s) return write_failure(s.error());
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
    std::vector<std::unique_ptr<OutputFile>> outs;
    std::vector<std::unique_ptr<GatheredWrites>> batches;
    for (std::size_t p = 0; p < parts.size(); ++p) {
      outs.push_back(std::make_unique<OutputFile>(m_out, 0));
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
          const std::string cache = "PRAGMA cache_size = -" + std::to_string(kPartCacheKib);
          sqlite3_exec(db.get(), cache.c_str(), nullptr, nullptr, nullptr);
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
    for (const Part& part : parts) {
      for (std::size_t kind = 0; kind < kTileKindCount; ++kind) {
        m_kinds.add(static_cast<TileKind>(kind), part.kinds.count(static_cast<TileKind>(kind)));
      }
    }
    return ok();
  }

  // The entry whose place holds this entry's content.
  std::uint32_t holder_of(std::size_t k) const {
    return (m_entries[k].length & kRepeatBit) != 0 ? static_cast<std::uint32_t>(m_entries[k].offset)
                                                   : static_cast<std::uint32_t>(k);
  }

  // The directory entries: repeats point at their content, consecutive tiles with one content
  // become one run.
  void fold_runs() {
    for (Entry& tile : m_entries) {
      if ((tile.length & kRepeatBit) == 0) continue;
      // The holder comes earlier in tile-id order and is never a repeat itself.
      tile.offset = m_entries[tile.offset].offset;
      tile.length &= ~kRepeatBit;
    }
    std::size_t written = 0;
    std::uint32_t zoom = 0;
    std::uint32_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
      const Entry tile = m_entries[i];
      const TileCoord coord = tile_id_to_zxy(tile.tile_id);
      if (i == 0 || coord.z != zoom) {
        zoom = coord.z;
        min_x = max_x = coord.x;
        min_y = max_y = coord.y;
      } else {
        min_x = std::min(min_x, coord.x);
        max_x = std::max(max_x, coord.x);
        min_y = std::min(min_y, coord.y);
        max_y = std::max(max_y, coord.y);
      }
      if (written > 0) {
        Entry& previous = m_entries[written - 1];
        if (previous.offset == tile.offset && previous.tile_id + previous.run_length == tile.tile_id &&
            previous.run_length < std::numeric_limits<std::uint32_t>::max()) {
          ++previous.run_length;
          continue;
        }
      }
      // Entries below `written` are final; this slot was already read.
      m_entries[written++] = tile;
    }
    // No shrink_to_fit: the copy would briefly hold both arrays, past the memory budget.
    m_entries.resize(written);
    m_max_extent = tile_extent(zoom, min_x, min_y, max_x, max_y);
  }

  Result<ConvertSummary> finish() {
    ConvertSummary summary;
    Header& h = summary.header;

    const auto decision = m_kinds.decide(m_source.format_row);
    if (decision.mixed) {
      warn("This file mixes tile formats (" + *decision.mixed + "); the archive is marked as " +
           tile_type_name(decision.format.type) + ", the most common one.");
    }
    if (decision.from_format_row && decision.format.type == TileType::kUnknown) {
      warn(
          "This file's tiles are of no known format and it has no usable format row, so the tile type is left "
          "unknown.");
    }
    h.tile_type = decision.format.type;
    h.tile_compression = decision.format.compression;

    const std::uint32_t min_zoom = tile_id_zoom(m_entries.front().tile_id);
    const std::uint32_t max_zoom = tile_id_zoom(m_entries.back().tile_id + m_entries.back().run_length - 1);
    h.min_zoom = static_cast<std::uint8_t>(min_zoom);
    h.max_zoom = static_cast<std::uint8_t>(max_zoom);
    // Kept tiles only: the declared bounds shrink to them, a center outside moves to their middle.
    std::optional<std::string> bounds_row = m_source.bounds_row;
    if (m_zoom.active() && bounds_row) bounds_row = clipped_bounds(*bounds_row, m_max_extent);
    const Placement place = place_tileset(bounds_row, m_source.center_row, m_max_extent, h.min_zoom, h.max_zoom);
    h.min_lon_e7 = to_e7(place.bounds.west);
    h.min_lat_e7 = to_e7(place.bounds.south);
    h.max_lon_e7 = to_e7(place.bounds.east);
    h.max_lat_e7 = to_e7(place.bounds.north);
    h.center_zoom = place.center_zoom;
    h.center_lon_e7 = to_e7(place.center_lon);
    h.center_lat_e7 = to_e7(place.center_lat);

    for (const Entry& e : m_entries) h.addressed_tiles += e.run_length;
    h.tile_entries = m_entries.size();
    h.tile_contents = m_contents;
    h.clustered = true;
    h.internal_compression = Compression::kGzip;

    auto meta = metadata_json(std::move(m_source.metadata));
    if (meta.warning) warn(*meta.warning);
    // The bytes decide the format, whatever the row said.
    if (auto name = format_row_name(h.tile_type)) meta.object["format"] = *name;
    if (m_zoom.active()) {
      meta.object["minzoom"] = std::to_string(min_zoom);
      meta.object["maxzoom"] = std::to_string(max_zoom);
      meta.object["bounds"] = bounds_text(place.bounds);
      if (meta.object.contains("center")) {
        meta.object["center"] = number_text(place.center_lon) + "," + number_text(place.center_lat) + "," +
                                std::to_string(place.center_zoom);
      }
    }
    const std::string meta_text = meta.object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const auto meta_gz =
        gzip_compress(std::span(reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size()));

    const DirectoryLayout layout = build_directories(m_entries);
    summary.leaf_directories = layout.leaf_count;
    m_progress.at(kDataPercent + 2);

    // Layout: header, root, padding up to the end of the first part, tile data,
    // metadata, leaves. The tile data is streamed before the directories exist.
    h.root_offset = kHeaderSize;
    h.root_length = layout.root.size();
    h.data_offset = m_out_data_start;
    h.data_length = m_data_length;
    h.metadata_offset = m_out_data_start + m_data_length;
    h.metadata_length = meta_gz.size();
    if (auto s = m_out.write_at(h.metadata_offset, meta_gz); !s) return fail(write_failure(s.error()).error());
    h.leaf_offset = m_out.position();
    h.leaf_length = layout.leaves.size();
    if (auto s = m_out.append(layout.leaves); !s) return fail(write_failure(s.error()).error());

    std::vector<std::uint8_t> first_part(kRootPartSize, 0);
    const auto header_bytes = serialize_header(h);
    std::copy(header_bytes.begin(), header_bytes.end(), first_part.begin());
    std::copy(layout.root.begin(), layout.root.end(), first_part.begin() + kHeaderSize);
    if (auto s = m_out.write_at(0, first_part); !s) return fail(write_failure(s.error()).error());
    if (auto s = m_out.close(); !s) return fail(write_failure(s.error()).error());
    return summary;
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
  TilesSource m_source;
  std::vector<Entry> m_entries;
  OutputFile m_out;
  bool m_created = false;
  const std::uint64_t m_out_data_start = kRootPartSize;
  std::uint64_t m_data_length = 0;
  std::uint64_t m_contents = 0;
  std::size_t m_scanned_rows = 0;
  Bounds m_max_extent;
  KindTally m_kinds;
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
