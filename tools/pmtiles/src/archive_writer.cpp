#include "pmtiles/archive_writer.hpp"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <utility>

#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/text.hpp"
#include "content_index.hpp"
#include "output_file.hpp"
#include "pmtiles/directory_builder.hpp"
#include "pmtiles/gzip.hpp"

namespace quillet::pmtiles {

namespace {

// Beyond this the content index's 32-bit slots and the entry count could overflow.
constexpr std::uint64_t kMaxTiles = std::uint64_t{1} << 31;
// While tiles are placed, an entry's length carries this bit when its content is stored
// under an earlier entry; tiles stay below 2^31 bytes.
constexpr std::uint32_t kRepeatBit = std::uint32_t{1} << 31;
constexpr std::uint64_t kDataStart = kRootPartSize;
// Marks a streamed content read again from the source rather than from the spill file.
constexpr std::uint64_t kFromSource = std::uint64_t{1} << 63;
// Contents copied from the spill file are read in pieces this large.
constexpr std::size_t kSpillReadBytes = std::size_t{8} << 20;
// The writes of the copy all over the data section are gathered and sent sorted by place.
constexpr std::size_t kGatherBytes = std::size_t{24} << 20;
constexpr std::size_t kGatherPieces = 131072;
// The closing work's shares: the streamed copy, then the directories.
constexpr double kCopiedShare = 0.8;
constexpr double kDirectoriesShare = 0.9;

std::string quoted(const std::filesystem::path& path) { return curly_quoted(display_name(path)); }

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

std::string range_text(std::uint32_t lo, std::uint32_t hi) {
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "\u2013" + std::to_string(hi);
}

}  // namespace

// Streamed contents already in the spill file: open addressing over 64-bit slots, (first row
// + 1) << 32 | low hash bits, as the content index; it doubles at a load of 0.7, since a stream
// does not say how many tiles will come. About 11 bytes per content.
class SpillIndex {
 public:
  // The first row whose content `same` accepts among those with this hash, or none after
  // recording `row` as the first of a new content.
  template <typename Same>
  std::optional<std::uint32_t> find_or_insert(std::uint64_t hash, std::uint32_t row, const Same& same,
                                              const std::vector<Entry>& rows) {
    if ((m_count + 1) * 10 > m_slots.size() * 7) grow(rows);
    std::size_t pos = place(hash);
    const auto tag = static_cast<std::uint32_t>(hash);
    while (m_slots[pos] != 0) {
      const std::uint64_t slot = m_slots[pos];
      if (static_cast<std::uint32_t>(slot) == tag && same(static_cast<std::uint32_t>((slot >> 32) - 1))) {
        return static_cast<std::uint32_t>((slot >> 32) - 1);
      }
      if (++pos == m_slots.size()) pos = 0;
    }
    m_slots[pos] = ((static_cast<std::uint64_t>(row) + 1) << 32) | tag;
    ++m_count;
    return std::nullopt;
  }

 private:
  std::size_t place(std::uint64_t hash) const {
    return static_cast<std::size_t>(((hash >> 32) * m_slots.size()) >> 32);
  }

  // Each row's hash bits are its entry's offset until the contents are placed.
  void grow(const std::vector<Entry>& rows) {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, m_slots.size() * 2), 0);
    old.swap(m_slots);
    for (const std::uint64_t slot : old) {
      if (slot == 0) continue;
      std::size_t pos = place(rows[static_cast<std::size_t>((slot >> 32) - 1)].offset);
      while (m_slots[pos] != 0) {
        if (++pos == m_slots.size()) pos = 0;
      }
      m_slots[pos] = slot;
    }
  }

  std::vector<std::uint64_t> m_slots;
  std::size_t m_count = 0;
};

ContentHash hash_content(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  const XXH128_hash_t hash = XXH3_128bits(bytes.data(), bytes.size());
  return ContentHash{hash.low64, static_cast<std::uint32_t>(hash.high64)};
}

ArchiveWriter::ArchiveWriter(WriterOptions options) : m_options(std::move(options)) {}

ArchiveWriter::~ArchiveWriter() {
  m_spill.reset();
  if (!m_spill_path.empty()) {
    std::error_code ec;
    std::filesystem::remove(m_spill_path, ec);
  }
}

Status ArchiveWriter::create(const std::filesystem::path& temp_path) {
  m_temp_path = temp_path;
  m_out = std::make_unique<OutputFile>();
  if (auto s = m_out->create(temp_path); !s) return write_failure(s.error());
  m_created = true;
  return ok();
}

OutputFile& ArchiveWriter::file() { return *m_out; }

void ArchiveWriter::warn(const std::string& text) const {
  if (m_options.warning) m_options.warning(text);
}

Status ArchiveWriter::write_failure(const std::string& what) const {
  return fail("cannot write " + quoted(m_options.output) + ": " + what);
}

Status ArchiveWriter::add_tile(TileCoord coord, std::span<const std::uint8_t> bytes) {
  return add(coord, bytes, std::nullopt);
}

Status ArchiveWriter::add_tile_from(TileCoord coord, std::span<const std::uint8_t> bytes, std::uint64_t source_at) {
  if (!m_options.read_source || source_at >= kFromSource) return add(coord, bytes, std::nullopt);
  return add(coord, bytes, source_at);
}

Status ArchiveWriter::add(TileCoord coord, std::span<const std::uint8_t> bytes,
                          std::optional<std::uint64_t> source_at) {
  if (!m_streamed) {
    m_streamed = true;
    m_spilled = std::make_unique<SpillIndex>();
    m_spill = std::make_unique<OutputFile>();
    if (!m_out) return write_failure("the archive was not created");
    m_spill_path = m_temp_path;
    m_spill_path += ".spill";
    if (auto s = m_spill->create(m_spill_path); !s) return write_failure(s.error());
  }
  m_lowest_seen = std::min(m_lowest_seen.value_or(coord.z), coord.z);
  m_highest_seen = std::max(m_highest_seen.value_or(coord.z), coord.z);
  if (!m_options.zoom.keeps(coord.z)) return ok();
  if (m_entries.size() + 1 >= kMaxTiles) {
    return fail(quoted(m_options.input) + " holds more tiles than one archive can take");
  }
  const auto row = static_cast<std::uint32_t>(m_entries.size());
  const ContentHash hash = hash_content(bytes);
  m_entries.push_back(Entry{zxy_to_tile_id(coord), hash.low, static_cast<std::uint32_t>(bytes.size()), row});
  m_hash_high.push_back(hash.high);
  const auto same = [&](std::uint32_t first) {
    return m_entries[first].length == bytes.size() && m_entries[first].offset == hash.low &&
           m_hash_high[first] == hash.high;
  };
  if (const auto first = m_spilled->find_or_insert(hash.low, row, same, m_entries)) {
    m_spill_at.push_back(m_spill_at[*first]);
    return ok();
  }
  // The source keeps these bytes where they are; they are read from it again at the end.
  if (source_at) {
    m_reads_source = true;
    m_spill_at.push_back(*source_at | kFromSource);
    return ok();
  }
  m_spill_at.push_back(m_spill_end);
  m_spill_end += bytes.size();
  if (auto s = m_spill->append(bytes); !s) return write_failure(s.error());
  return ok();
}

Status ArchiveWriter::take_rows(std::vector<Entry> rows, std::vector<std::uint32_t> hash_high) {
  m_entries = std::move(rows);
  m_hash_high = std::move(hash_high);
  if (auto s = settle(); !s) return s;
  place();
  return ok();
}

// Into tile-id order. Several rows for one tile: keep the last written, as INSERT OR REPLACE
// would; then leave out rows without data.
Status ArchiveWriter::settle() {
  std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) {
    return a.tile_id != b.tile_id ? a.tile_id < b.tile_id : a.run_length < b.run_length;
  });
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
  // A streamed source replaces a tile by giving it again, as a database row is replaced: no fault.
  if (repeated_rows && !m_streamed) warn("This file has several rows for the same tile; the last row of each is kept.");
  if (skipped_empty) warn("This file has tiles without data; they are left out.");
  if (m_entries.empty()) return fail(quoted(m_options.input) + " holds no tiles: every tile is empty");
  return ok();
}

// Where each content goes: contents in order of their first tile, each stored once. A tile
// whose content an earlier tile has keeps that entry's index in offset, marked in length.
void ArchiveWriter::place() {
  ContentIndex index(m_entries.size());
  for (std::size_t k = 0; k < m_entries.size(); ++k) {
    Entry& tile = m_entries[k];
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
  // Contents the source still holds are hashed again when read back: a source changed since
  // must not leave an archive whose tiles differ from what was indexed.
  if (m_streamed && m_reads_source) {
    m_source_hash.assign(m_entries.size(), 0);
    for (std::size_t k = 0; k < m_entries.size(); ++k) {
      const Entry& tile = m_entries[k];
      if ((tile.length & kRepeatBit) == 0 && (m_spill_at[tile.run_length] & kFromSource) != 0) {
        m_source_hash[k] = tile.offset;
      }
    }
  }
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

ArchiveWriter::CopyPlan ArchiveWriter::copy_plan(std::size_t rows) {
  CopyPlan plan;
  plan.entry_of_row.assign(rows, kNoEntry);
  for (std::size_t k = 0; k < m_entries.size(); ++k) {
    plan.entry_of_row[m_entries[k].run_length] = static_cast<std::uint32_t>(k);
    m_entries[k].run_length = 0;
  }
  // Until the copy is done a content's run_length counts its tiles, for the tile type.
  for (std::size_t k = 0; k < m_entries.size(); ++k) ++m_entries[holder_of(k)].run_length;
  plan.wanted.assign(rows, false);
  std::vector<bool> stored(m_entries.size(), false);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint32_t k = plan.entry_of_row[row];
    if (k == kNoEntry || stored[holder_of(k)]) continue;
    stored[holder_of(k)] = true;
    plan.wanted[row] = true;
  }
  return plan;
}

std::size_t ArchiveWriter::length_of(std::uint32_t k) const { return m_entries[k].length & ~kRepeatBit; }

std::uint64_t ArchiveWriter::place_of(std::uint32_t k) const { return kDataStart + m_entries[holder_of(k)].offset; }

void ArchiveWriter::tally(std::uint32_t k, std::span<const std::uint8_t> bytes, KindTally& kinds) const {
  kinds.add(sniff_tile(bytes), m_entries[holder_of(k)].run_length);
}

void ArchiveWriter::add_kinds(const KindTally& kinds) {
  for (std::size_t kind = 0; kind < kTileKindCount; ++kind) {
    m_kinds.add(static_cast<TileKind>(kind), kinds.count(static_cast<TileKind>(kind)));
  }
}

// The entry whose place holds this entry's content.
std::uint32_t ArchiveWriter::holder_of(std::size_t k) const {
  return (m_entries[k].length & kRepeatBit) != 0 ? static_cast<std::uint32_t>(m_entries[k].offset)
                                                 : static_cast<std::uint32_t>(k);
}

Status ArchiveWriter::nothing_in_range() const {
  const ZoomFilter& zoom = m_options.zoom;
  std::string chosen;
  if (zoom.min && zoom.max && *zoom.min == *zoom.max) {
    chosen = "nothing at " + std::to_string(*zoom.min);
  } else if (zoom.min && zoom.max) {
    chosen = "nothing in " + range_text(*zoom.min, *zoom.max);
  } else if (zoom.min) {
    chosen = "nothing at " + std::to_string(*zoom.min) + " or above";
  } else {
    chosen = "nothing at " + std::to_string(zoom.max.value_or(0)) + " or below";
  }
  return fail(quoted(m_options.input) + " holds zoom " + range_text(*m_lowest_seen, *m_highest_seen) + "; " + chosen);
}

// The streamed contents, read from the spill file front to back and written at their places.
Status ArchiveWriter::copy_streamed() {
  // Spilled contents first, then those the source holds, each group in the order of its file.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(m_contents);
  for (std::size_t k = 0; k < m_entries.size(); ++k) {
    if ((m_entries[k].length & kRepeatBit) == 0) {
      order.emplace_back(m_spill_at[m_entries[k].run_length], static_cast<std::uint32_t>(k));
    }
  }
  std::vector<std::uint64_t>().swap(m_spill_at);
  m_spilled.reset();
  for (Entry& tile : m_entries) tile.run_length = 0;
  for (std::size_t k = 0; k < m_entries.size(); ++k) ++m_entries[holder_of(k)].run_length;
  std::sort(order.begin(), order.end());
  if (auto s = m_spill->close(); !s) return write_failure(s.error());
  m_spill.reset();

  const int fd = file_io::open_read(m_spill_path);
  if (fd < 0) return write_failure(error_text(errno));
  const auto read_spill = [&](std::uint64_t at, std::span<std::uint8_t> out) -> Status {
    std::size_t got = 0;
    while (got < out.size()) {
      const std::int64_t n = file_io::read_at(fd, out.data() + got, out.size() - got, at + got);
      if (n <= 0) return write_failure(n < 0 ? error_text(errno) : "its spill file ended early");
      got += static_cast<std::size_t>(n);
    }
    return ok();
  };
  std::vector<std::uint8_t> buffer;
  Status status = ok();
  {
    GatheredWrites writes(*m_out, kGatherBytes, kGatherPieces);
    std::uint64_t done = 0;
    for (std::size_t first = 0; first < order.size() && status;) {
      if (m_options.cancelled && m_options.cancelled()) {
        status = fail("cancelled");
        break;
      }
      if (m_options.progress) {
        m_options.progress(kCopiedShare * static_cast<double>(done) / static_cast<double>(m_data_length));
      }
      // One read for the contents that lie close together in the same file.
      const bool from_source = (order[first].first & kFromSource) != 0;
      const std::uint64_t start = order[first].first & ~kFromSource;
      std::uint64_t end = start + m_entries[order[first].second].length;
      std::size_t last = first + 1;
      while (last < order.size() && ((order[last].first & kFromSource) != 0) == from_source) {
        const std::uint64_t piece_end = (order[last].first & ~kFromSource) + m_entries[order[last].second].length;
        if (piece_end - start > kSpillReadBytes) break;
        end = std::max(end, piece_end);
        ++last;
      }
      buffer.resize(static_cast<std::size_t>(end - start));
      status = from_source ? m_options.read_source(start, buffer) : read_spill(start, buffer);
      if (!status) break;
      for (std::size_t i = first; i < last; ++i) {
        const auto [at, k] = order[i];
        const std::size_t length = m_entries[k].length;
        const std::span<const std::uint8_t> bytes(buffer.data() + ((at & ~kFromSource) - start), length);
        if (from_source && hash_content(bytes).low != m_source_hash[k]) {
          status = fail(quoted(m_options.input) +
                        " changed while it was being converted; convert it again once nothing is writing to it");
          break;
        }
        m_kinds.add(sniff_tile(bytes), m_entries[k].run_length);
        if (auto s = writes.put(kDataStart + m_entries[k].offset, bytes); !s) {
          status = write_failure(s.error());
          break;
        }
        done += length;
      }
      first = last;
    }
    if (status) {
      if (auto s = writes.flush(); !s) status = write_failure(s.error());
    }
  }
  file_io::close(fd);
  std::vector<std::uint64_t>().swap(m_source_hash);
  std::error_code ec;
  std::filesystem::remove(m_spill_path, ec);
  m_spill_path.clear();
  return status;
}

// The directory entries: repeats point at their content, consecutive tiles with one content
// become one run.
void ArchiveWriter::fold_runs() {
  for (Entry& tile : m_entries) tile.run_length = 1;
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

Result<ConvertSummary> ArchiveWriter::finish(TilesetRows rows) {
  if (m_streamed) {
    if (m_entries.empty() && m_lowest_seen) return fail(nothing_in_range().error());
    if (m_entries.empty()) return fail(quoted(m_options.input) + " holds no tiles");
    if (auto s = settle(); !s) return fail(std::move(s).error());
    place();
    if (auto s = copy_streamed(); !s) return fail(std::move(s).error());
  } else if (m_entries.empty()) {
    return fail(quoted(m_options.input) + " holds no tiles");
  }
  fold_runs();

  ConvertSummary summary;
  Header& h = summary.header;

  const auto decision = m_kinds.decide(rows.format_row);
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
  const ZoomFilter& zoom = m_options.zoom;
  std::optional<std::string> bounds_row = rows.bounds_row;
  if (zoom.active() && bounds_row) bounds_row = clipped_bounds(*bounds_row, m_max_extent);
  const Placement place = place_tileset(bounds_row, rows.center_row, m_max_extent, h.min_zoom, h.max_zoom);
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

  auto meta = metadata_json(std::move(rows.metadata));
  if (meta.warning) warn(*meta.warning);
  // The bytes decide the format, whatever the row said.
  if (auto name = format_row_name(h.tile_type)) meta.object["format"] = std::string(*name);
  if (zoom.active()) {
    meta.object["minzoom"] = std::to_string(min_zoom);
    meta.object["maxzoom"] = std::to_string(max_zoom);
    meta.object["bounds"] = bounds_text(place.bounds);
    if (meta.object.contains("center")) {
      meta.object["center"] =
          number_text(place.center_lon) + "," + number_text(place.center_lat) + "," + std::to_string(place.center_zoom);
    }
  }
  const std::string meta_text = meta.object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  const auto meta_gz =
      gzip_compress(std::span(reinterpret_cast<const std::uint8_t*>(meta_text.data()), meta_text.size()));

  const DirectoryLayout layout = build_directories(m_entries);
  summary.leaf_directories = layout.leaf_count;
  if (m_options.progress) m_options.progress(kDirectoriesShare);

  // Layout: header, root, padding up to the end of the first part, tile data,
  // metadata, leaves. The tile data is written before the directories exist.
  OutputFile& out = *m_out;
  h.root_offset = kHeaderSize;
  h.root_length = layout.root.size();
  h.data_offset = kDataStart;
  h.data_length = m_data_length;
  h.metadata_offset = kDataStart + m_data_length;
  h.metadata_length = meta_gz.size();
  if (auto s = out.write_at(h.metadata_offset, meta_gz); !s) return fail(write_failure(s.error()).error());
  h.leaf_offset = out.position();
  h.leaf_length = layout.leaves.size();
  if (auto s = out.append(layout.leaves); !s) return fail(write_failure(s.error()).error());

  std::vector<std::uint8_t> first_part(kRootPartSize, 0);
  const auto header_bytes = serialize_header(h);
  std::copy(header_bytes.begin(), header_bytes.end(), first_part.begin());
  std::copy(layout.root.begin(), layout.root.end(), first_part.begin() + kHeaderSize);
  if (auto s = out.write_at(0, first_part); !s) return fail(write_failure(s.error()).error());
  if (auto s = out.close(); !s) return fail(write_failure(s.error()).error());
  return summary;
}

}  // namespace quillet::pmtiles
