/*
 * Checks and describes PMTiles archives through a ByteSource, which reads either from a byte
 * vector or from an open file. Verifying and describing both begin with the header and the
 * metadata; describing then prints them, while verifying goes on to the root directory and has a
 * Walker descend into the leaf directories. The Walker sees tile entries in tile-id order and
 * keeps running totals, which finish() compares with the header's counts once the walk has
 * succeeded. Failures come back as text in a Result or Status.
 */
#include "pmtiles/inspect.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "base/error_text.hpp"
#include "base/file_io.hpp"
#include "base/json_limits.hpp"
#include "pmtiles/gzip.hpp"
#include "pmtiles/tile_id.hpp"

namespace quillet::pmtiles {

namespace {

// Directories and metadata are small; anything bigger is a damaged or hostile file.
constexpr std::size_t kMaxDecodedSize = std::size_t{256} << 20;
// Root plus this many levels of leaves; readers go no deeper.
constexpr int kMaxLeafDepth = 3;

std::string number(std::uint64_t value) { return std::to_string(value); }

std::string degrees(std::int32_t e7) {
  char text[32];
  std::snprintf(text, sizeof text, "%.7f", from_e7(e7));
  return text;
}

// Subtracts instead of adding, so huge values from a damaged header can't wrap around. With size
// 100, offset 90 fits a length of 10 but not 11; an empty section at offset 100 still fits.
bool section_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The header names one compression for the metadata and all directories. Both callers of
// read_metadata() decode the metadata first, so an unsupported one already fails there.
Result<std::vector<std::uint8_t>> decompress(const Header& h, std::vector<std::uint8_t> bytes) {
  switch (h.internal_compression) {
    case Compression::kNone:
      return bytes;
    case Compression::kGzip:
      return gzip_decompress(bytes, kMaxDecodedSize);
    default:
      return fail("unsupported internal compression " + compression_name(h.internal_compression));
  }
}

Result<Header> read_header(const ByteSource& source) {
  if (source.size < kHeaderSize) return fail("file is too short for a PMTiles header");
  auto bytes = source.read(0, kHeaderSize);
  if (!bytes) return fail(std::move(bytes).error());
  return parse_header(*bytes);
}

// Bounds are checked before the read, so a bad offset is reported as a metadata fault and not as a
// failed read. The ordered JSON type keeps the members in file order for printing.
Result<nlohmann::ordered_json> read_metadata(const ByteSource& source, const Header& h) {
  if (!section_fits(h.metadata_offset, h.metadata_length, source.size)) return fail("metadata lies outside the file");
  auto raw = source.read(h.metadata_offset, h.metadata_length);
  if (!raw) return fail(std::move(raw).error());
  auto text = decompress(h, std::move(*raw));
  if (!text) return fail("metadata: " + text.error());
  auto json = parse_json_bounded<nlohmann::ordered_json>(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!json) return fail("metadata: " + json.error());
  if (!json->is_object()) return fail("metadata is not a JSON object");
  return std::move(*json);
}

// Serves one archive: totals build up over the walk and are never reset. It keeps references, so
// the source and the header must outlive it. Call walk() on the root, then finish(), then take
// summary().
class Walker {
 public:
  Walker(const ByteSource& source, const Header& header) : m_source(source), m_h(header) {}

  // Checks one directory and, through recursion, the leaves below it. Its tile ids must lie in the
  // half-open range from low to high. If the root points to leaves at ids 0 and 5000, the first
  // leaf may hold ids 0 to 4999 and the second takes over the root's own upper limit.
  Status walk(const std::vector<Entry>& entries, int depth, std::uint64_t low, std::uint64_t high) {
    if (entries.empty()) return fail("a directory is empty");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.length == 0) return fail("a directory entry has length 0 (tile id " + number(e.tile_id) + ")");
      if (i > 0 && e.tile_id <= entries[i - 1].tile_id)
        return fail("directory tile ids are not ascending at " + number(e.tile_id));
      if (e.tile_id < low || e.tile_id >= high)
        return fail("tile id " + number(e.tile_id) + " lies outside its leaf's range");
      // A run length of 0 marks a pointer to a leaf directory, whose offset counts from the start
      // of the leaf section; other entries point into the tile data.
      if (e.run_length == 0) {
        // The root has depth 0, so pointers at depths 0 to 2 are followed and one at depth 3
        // fails. This also ends the recursion when a leaf points back to itself.
        if (depth >= kMaxLeafDepth) return fail("leaf directories nest too deep");
        if (!section_fits(e.offset, e.length, m_h.leaf_length))
          return fail("a leaf directory lies outside the leaf section");
        ++m_summary.leaf_directories;
        // The sum can't wrap: verify_archive() has checked that the leaf section lies in the file,
        // and the entry was just checked against that section.
        auto raw = m_source.read(m_h.leaf_offset + e.offset, e.length);
        if (!raw) return fail(std::move(raw).error());
        auto plain = decompress(m_h, std::move(*raw));
        if (!plain) return fail("leaf directory: " + plain.error());
        auto leaf = decode_directory(*plain);
        if (!leaf) return fail("leaf directory: " + leaf.error());
        const std::uint64_t next = i + 1 < entries.size() ? entries[i + 1].tile_id : high;
        // The leaf is walked before the next entry here, which gives tile() the ids in ascending
        // order across directories. Its overlap, zoom and clustering checks depend on that.
        if (auto s = walk(*leaf, depth + 1, e.tile_id, next); !s) return s;
      } else if (auto s = tile(e); !s) {
        return s;
      }
    }
    return ok();
  }

  // Contents are counted as distinct offsets, since several entries may share one tile's bytes:
  // offsets 0, 50, 0 make three entries but two contents. Sorting comes first because std::unique
  // only drops neighbours that are equal.
  Status finish() {
    std::sort(m_offsets.begin(), m_offsets.end());
    m_summary.tile_contents =
        static_cast<std::uint64_t>(std::unique(m_offsets.begin(), m_offsets.end()) - m_offsets.begin());
    if (m_summary.tile_entries == 0) return fail("the archive addresses no tiles");
    // In a clustered archive m_data_end has moved over the data without gaps, so it must have
    // reached the end of the section.
    if (m_h.clustered && m_data_end != m_h.data_length)
      return fail("the tile data section has bytes no entry refers to");
    // A header count of 0 means the number is not known, so it is not compared; the same holds for
    // the two counts below.
    if (m_h.addressed_tiles != 0 && m_h.addressed_tiles != m_summary.addressed_tiles) {
      return fail("header counts " + number(m_h.addressed_tiles) + " addressed tiles, the directories " +
                  number(m_summary.addressed_tiles));
    }
    if (m_h.tile_entries != 0 && m_h.tile_entries != m_summary.tile_entries) {
      return fail("header counts " + number(m_h.tile_entries) + " tile entries, the directories " +
                  number(m_summary.tile_entries));
    }
    if (m_h.tile_contents != 0 && m_h.tile_contents != m_summary.tile_contents) {
      return fail("header counts " + number(m_h.tile_contents) + " tile contents, the directories " +
                  number(m_summary.tile_contents));
    }
    return ok();
  }

  ArchiveSummary& summary() { return m_summary; }

 private:
  Status tile(const Entry& e) {
    // walk() compares only the first ids of entries. A run of 5 from id 10 covers 10 to 14, so the
    // next entry must start at 15 or later.
    if (m_any_tile && e.tile_id < m_next_id)
      return fail("tile id " + number(e.tile_id) + " overlaps the run before it");
    // The run length is at least 1 here, because walk() takes zeros as leaf pointers. If the sum
    // wraps, last comes out below the first id and is refused.
    const std::uint64_t last = e.tile_id + e.run_length - 1;
    // Must come before the zoom lookups: tile_id_zoom() stops at kMaxZoom and would give an id
    // beyond it that zoom.
    if (last < e.tile_id || last >= first_tile_id(kMaxZoom + 1))
      return fail("tile id " + number(e.tile_id) + " is beyond the highest zoom");
    const std::uint32_t z_first = tile_id_zoom(e.tile_id);
    const std::uint32_t z_last = tile_id_zoom(last);
    // A run may cross into the next zoom, so both ends are tested: a run of 2 from id 4 covers the
    // last tile of zoom 1 and the first of zoom 2.
    if (z_first < m_h.min_zoom || z_last > m_h.max_zoom) {
      return fail("a tile at zoom " + number(z_first < m_h.min_zoom ? z_first : z_last) +
                  " lies outside the header's zoom range");
    }
    if (!section_fits(e.offset, e.length, m_h.data_length))
      return fail("tile id " + number(e.tile_id) + " points outside the tile data");
    if (m_h.clustered) {
      // Each entry must either start exactly where the data seen so far ends, or lie within it as
      // repeated content. With m_data_end at 100, offset 100 and length 20 move it to 120; offset
      // 40 and length 10 are then fine, but offset 130 would leave a gap and fails.
      if (e.offset == m_data_end) {
        m_data_end += e.length;
      } else if (e.offset + e.length > m_data_end) {
        return fail("tile data is not in tile-id order although the archive is marked clustered (tile id " +
                    number(e.tile_id) + ")");
      }
    }
    // Ids arrive in ascending order and zoom never falls as ids rise, so the first entry settles
    // the lowest zoom and the latest one the highest.
    if (!m_any_tile) m_summary.lowest_zoom = z_first;
    m_summary.highest_zoom = z_last;
    m_any_tile = true;
    m_next_id = last + 1;
    m_summary.addressed_tiles += e.run_length;
    ++m_summary.tile_entries;
    m_offsets.push_back(e.offset);
    return ok();
  }

  const ByteSource& m_source;
  const Header& m_h;
  ArchiveSummary m_summary;
  std::vector<std::uint64_t> m_offsets;
  // The id just after the last run, the smallest the next tile entry may have.
  std::uint64_t m_next_id = 0;
  // End of the tile data covered so far; it moves only for clustered archives.
  std::uint64_t m_data_end = 0;
  bool m_any_tile = false;
};

}  // namespace

// The callback refers to the caller's vector and doesn't copy it, so the vector must outlive the
// source.
ByteSource memory_source(const std::vector<std::uint8_t>& bytes) {
  ByteSource source;
  source.size = bytes.size();
  source.read = [&bytes](std::uint64_t offset, std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
    if (!section_fits(offset, length, bytes.size())) return fail("read beyond the end of the file");
    return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                     bytes.begin() + static_cast<std::ptrdiff_t>(offset + length));
  };
  return source;
}

Result<ByteSource> file_source(const std::filesystem::path& path) {
  const int raw_fd = file_io::open_read(path);
  if (raw_fd < 0) return fail(error_text(errno));
  // Shared by the read callback and its copies; the descriptor is closed when the last of them
  // goes. Owning it before the size check also closes it on that early return.
  auto fd = std::shared_ptr<int>(new int(raw_fd), [](int* p) {
    file_io::close(*p);
    delete p;
  });
  const auto size = file_io::regular_file_size(raw_fd);
  if (!size) return fail("not a regular file");
  ByteSource source;
  source.size = *size;
  source.read = [fd, size = source.size](std::uint64_t offset,
                                         std::uint64_t length) -> Result<std::vector<std::uint8_t>> {
    if (!section_fits(offset, length, size)) return fail("read beyond the end of the file");
    // Tested before the allocation, so a damaged length can't ask for a huge buffer.
    if (length > kMaxDecodedSize) return fail("a section is too large to read");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
    std::size_t done = 0;
    // One read may deliver less than asked for, so it repeats until the buffer is full. Getting 0
    // bytes means the file has become shorter than the size taken at opening.
    while (done < out.size()) {
      const std::int64_t got = file_io::read_at(*fd, out.data() + done, out.size() - done, offset + done);
      if (got < 0) return fail(error_text(errno));
      if (got == 0) return fail("unexpected end of file");
      done += static_cast<std::size_t>(got);
    }
    return out;
  };
  return source;
}

// Goes from cheap to costly: header fields and section limits first, then the metadata, then the
// directories. The first fault ends the check, and the Walker relies on the section limits tested
// here.
Result<ArchiveSummary> verify_archive(const ByteSource& source) {
  auto header = read_header(source);
  if (!header) return fail(std::move(header).error());
  const Header& h = *header;
  if (h.root_offset < kHeaderSize) return fail("the root directory overlaps the header");
  if (h.root_length == 0) return fail("the root directory is empty");
  // Readers fetch the start of the file in one request and expect the whole root directory in it.
  if (!section_fits(h.root_offset, h.root_length, kRootPartSize))
    return fail("the root directory does not lie within the first part of the file");
  if (!section_fits(h.root_offset, h.root_length, source.size)) return fail("the root directory lies outside the file");
  if (!section_fits(h.leaf_offset, h.leaf_length, source.size))
    return fail("the leaf directories lie outside the file");
  if (!section_fits(h.data_offset, h.data_length, source.size)) return fail("the tile data lies outside the file");
  if (h.min_zoom > h.max_zoom) return fail("the header's min zoom is above its max zoom");
  if (h.min_lon_e7 > h.max_lon_e7 || h.min_lat_e7 > h.max_lat_e7) return fail("the header's bounds are inverted");

  auto metadata = read_metadata(source, h);
  if (!metadata) return fail(std::move(metadata).error());

  auto raw_root = source.read(h.root_offset, h.root_length);
  if (!raw_root) return fail(std::move(raw_root).error());
  auto plain_root = decompress(h, std::move(*raw_root));
  if (!plain_root) return fail("root directory: " + plain_root.error());
  auto root = decode_directory(*plain_root);
  if (!root) return fail("root directory: " + root.error());

  Walker walker(source, h);
  // The root may use the full id range; tile() applies the real upper limit, the end of the
  // highest zoom.
  if (auto s = walker.walk(*root, 0, 0, std::numeric_limits<std::uint64_t>::max()); !s)
    return fail(std::move(s).error());
  if (auto s = walker.finish(); !s) return fail(std::move(s).error());
  ArchiveSummary summary = std::move(walker.summary());
  // The Walker fills in only counts and zooms, so the header and metadata are added here.
  summary.header = h;
  summary.metadata = std::move(*metadata);
  return summary;
}

// Prints what the header claims and reads no directories. An archive with broken directories can
// therefore still be shown, as long as its header and metadata can be read.
Result<std::string> describe_archive(const ByteSource& source) {
  auto header = read_header(source);
  if (!header) return fail(std::move(header).error());
  const Header& h = *header;
  auto metadata = read_metadata(source, h);
  if (!metadata) return fail(std::move(metadata).error());

  std::string out;
  auto line = [&out](const std::string& label, const std::string& value) { out += label + ": " + value + "\n"; };
  auto section = [](std::uint64_t offset, std::uint64_t length) {
    return number(length) + " bytes at offset " + number(offset);
  };
  line("spec version", number(kSpecVersion));
  line("tile type", tile_type_name(h.tile_type));
  line("tile compression", compression_name(h.tile_compression));
  line("internal compression", compression_name(h.internal_compression));
  line("clustered", h.clustered ? "yes" : "no");
  line("zoom", number(h.min_zoom) + " to " + number(h.max_zoom));
  line("bounds (west, south, east, north)", degrees(h.min_lon_e7) + ", " + degrees(h.min_lat_e7) + ", " +
                                                degrees(h.max_lon_e7) + ", " + degrees(h.max_lat_e7));
  line("center (lon, lat, zoom)",
       degrees(h.center_lon_e7) + ", " + degrees(h.center_lat_e7) + ", " + number(h.center_zoom));
  line("addressed tiles", number(h.addressed_tiles));
  line("tile entries", number(h.tile_entries));
  line("tile contents", number(h.tile_contents));
  line("root directory", section(h.root_offset, h.root_length));
  line("metadata", section(h.metadata_offset, h.metadata_length));
  line("leaf directories", section(h.leaf_offset, h.leaf_length));
  line("tile data", section(h.data_offset, h.data_length));
  // The replace handler puts a substitute character for invalid UTF-8, where the default one would
  // throw. Other non-ASCII text is printed unescaped.
  out += "metadata JSON:\n" + metadata->dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  return out;
}

}  // namespace quillet::pmtiles
