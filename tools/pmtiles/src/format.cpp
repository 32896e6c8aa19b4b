/*
 * Turns archive headers and tile directories into bytes and back, and maps compression and tile
 * type values to their names. The header is a fixed block whose fields sit at set byte offsets, so
 * its writer and its parser must agree offset by offset. A directory is a varint count followed by
 * four columns (tile id steps, run lengths, lengths, offsets), and both directions have to walk
 * these in the same order. Malformed input comes back as a failed Result with a message. The tile
 * type lookups share one table, so a spelling is changed in one place.
 */
#include "pmtiles/format.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/bytes.hpp"

namespace quillet::pmtiles {

namespace {

// Held as seven separate characters with no terminator, so size() is 7 and the version byte
// follows directly at offset 7.
constexpr std::array<std::uint8_t, 7> kMagic = {'P', 'M', 'T', 'i', 'l', 'e', 's'};
constexpr double kFixedPointScale = 10'000'000.0;

void put_u64(std::uint8_t* at, std::uint64_t value) { write_le(at, value, 8); }

// Going through the unsigned type keeps the bit pattern of negative coordinates; get_i32 reverses
// the same cast.
void put_i32(std::uint8_t* at, std::int32_t value) { write_le(at, static_cast<std::uint32_t>(value), 4); }

std::uint64_t get_u64(const std::uint8_t* at) { return read_le(at, 8); }

std::int32_t get_i32(const std::uint8_t* at) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_le(at, 4)));
}

// A forward cursor over bytes it does not own, so the span's memory must outlive the reader.
class VarintReader {
 public:
  explicit VarintReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

  // On false, `value` may hold part of a number and the position has already moved, so the caller
  // has to give up rather than retry.
  bool read(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (m_pos >= m_bytes.size()) return false;
      const std::uint8_t byte = m_bytes[m_pos++];
      // The tenth byte may only carry the single top bit.
      if (shift == 63 && byte > 1) return false;
      // The low seven bits come first: 0xAC 0x02 gives 44, then 2 << 7 = 256, together 300. The
      // cast must precede the shift, since an int is too narrow for the later groups.
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::size_t remaining() const { return m_bytes.size() - m_pos; }

 private:
  std::span<const std::uint8_t> m_bytes;
  std::size_t m_pos = 0;
};

}  // namespace

// Fields are placed one by one because several offsets are unaligned (102, 119, 123), which a
// plain struct copy would not reproduce.
std::array<std::uint8_t, kHeaderSize> serialize_header(const Header& h) {
  std::array<std::uint8_t, kHeaderSize> out{};
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  out[7] = kSpecVersion;
  put_u64(&out[8], h.root_offset);
  put_u64(&out[16], h.root_length);
  put_u64(&out[24], h.metadata_offset);
  put_u64(&out[32], h.metadata_length);
  put_u64(&out[40], h.leaf_offset);
  put_u64(&out[48], h.leaf_length);
  put_u64(&out[56], h.data_offset);
  put_u64(&out[64], h.data_length);
  put_u64(&out[72], h.addressed_tiles);
  put_u64(&out[80], h.tile_entries);
  put_u64(&out[88], h.tile_contents);
  out[96] = h.clustered ? 1 : 0;
  out[97] = static_cast<std::uint8_t>(h.internal_compression);
  out[98] = static_cast<std::uint8_t>(h.tile_compression);
  out[99] = static_cast<std::uint8_t>(h.tile_type);
  out[100] = h.min_zoom;
  out[101] = h.max_zoom;
  put_i32(&out[102], h.min_lon_e7);
  put_i32(&out[106], h.min_lat_e7);
  put_i32(&out[110], h.max_lon_e7);
  put_i32(&out[114], h.max_lat_e7);
  out[118] = h.center_zoom;
  put_i32(&out[119], h.center_lon_e7);
  put_i32(&out[123], h.center_lat_e7);
  return out;
}

Result<Header> parse_header(std::span<const std::uint8_t> bytes) {
  // Must come before any other access, as the reads below run up to byte 126. Bytes past the
  // header are ignored.
  if (bytes.size() < kHeaderSize) return fail("file is too short for a PMTiles header");
  if (std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
    return fail("not a PMTiles archive (no PMTiles magic)");
  if (bytes[7] != kSpecVersion) return fail("unsupported PMTiles version " + std::to_string(bytes[7]));
  const std::uint8_t* b = bytes.data();
  Header h;
  h.root_offset = get_u64(b + 8);
  h.root_length = get_u64(b + 16);
  h.metadata_offset = get_u64(b + 24);
  h.metadata_length = get_u64(b + 32);
  h.leaf_offset = get_u64(b + 40);
  h.leaf_length = get_u64(b + 48);
  h.data_offset = get_u64(b + 56);
  h.data_length = get_u64(b + 64);
  h.addressed_tiles = get_u64(b + 72);
  h.tile_entries = get_u64(b + 80);
  h.tile_contents = get_u64(b + 88);
  // Any value other than 1 counts as not clustered.
  h.clustered = b[96] == 1;
  // These three bytes are cast without a range check, so a value with no enumerator can come out
  // of here; compression_name and tile_type_name print such a value as "invalid (n)".
  h.internal_compression = static_cast<Compression>(b[97]);
  h.tile_compression = static_cast<Compression>(b[98]);
  h.tile_type = static_cast<TileType>(b[99]);
  h.min_zoom = b[100];
  h.max_zoom = b[101];
  h.min_lon_e7 = get_i32(b + 102);
  h.min_lat_e7 = get_i32(b + 106);
  h.max_lon_e7 = get_i32(b + 110);
  h.max_lat_e7 = get_i32(b + 114);
  h.center_zoom = b[118];
  h.center_lon_e7 = get_i32(b + 119);
  h.center_lat_e7 = get_i32(b + 123);
  return h;
}

std::int32_t to_e7(double degrees) {
  const double scaled = std::round(degrees * kFixedPointScale);
  // Both tests are negated so that NaN, which fails every comparison, is caught here and becomes
  // the minimum. Out-of-range values saturate, because converting them to an integer would be
  // undefined.
  if (!(scaled > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (!(scaled < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

double from_e7(std::int32_t value) { return static_cast<double>(value) / kFixedPointScale; }

void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    // The cast keeps the low eight bits: seven of payload plus the flag that more follows. For 300
    // this pushes 0xAC and leaves 2, which goes out last without the flag.
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// Entries must be in ascending tile id order. An empty list becomes a single zero byte, which
// decode_directory turns back into an empty list.
std::vector<std::uint8_t> encode_directory(std::span<const Entry> entries) {
  std::vector<std::uint8_t> out;
  // Typical entries take a few bytes each; one reservation avoids most regrowth.
  out.reserve(entries.size() * 6 + 10);
  append_varint(out, entries.size());
  std::uint64_t last_id = 0;
  for (const Entry& e : entries) {
    // Ids 5, 7, 12 are stored as 5, 2, 5. A descending id would wrap to a huge step, which the
    // decoder rejects as an overflow.
    append_varint(out, e.tile_id - last_id);
    last_id = e.tile_id;
  }
  for (const Entry& e : entries) append_varint(out, e.run_length);
  for (const Entry& e : entries) append_varint(out, e.length);
  std::uint64_t next_byte = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Zero means "starts where the previous entry ends", so real offsets are shifted up by one.
    // Offsets 0, 100, 0 with lengths 100, 50, 100 are written as 1, 0, 1. The first entry has no
    // predecessor and therefore gets the explicit form.
    append_varint(out, i > 0 && e.offset == next_byte ? 0 : e.offset + 1);
    next_byte = e.offset + e.length;
  }
  return out;
}

Result<std::vector<Entry>> decode_directory(std::span<const std::uint8_t> bytes) {
  VarintReader reader(bytes);
  std::uint64_t count = 0;
  if (!reader.read(count)) return fail("directory is truncated");
  // Every entry takes at least four bytes; a larger count cannot be real.
  if (count > reader.remaining() / 4) return fail("directory entry count exceeds its size");
  // The check above bounds this allocation by the input's size: 41 remaining bytes allow at most
  // 10 entries.
  std::vector<Entry> entries(static_cast<std::size_t>(count));
  std::uint64_t last_id = 0;
  std::uint64_t value = 0;
  for (Entry& e : entries) {
    if (!reader.read(value)) return fail("directory is truncated");
    // Compared by subtraction before adding, since the sum itself could wrap and hide the
    // overflow.
    if (value > std::numeric_limits<std::uint64_t>::max() - last_id) return fail("directory tile id overflows");
    last_id += value;
    e.tile_id = last_id;
  }
  for (Entry& e : entries) {
    if (!reader.read(value)) return fail("directory is truncated");
    // Checked at full width, because the narrowing cast below would silently drop the upper bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail("directory run length overflows");
    e.run_length = static_cast<std::uint32_t>(value);
  }
  for (Entry& e : entries) {
    if (!reader.read(value)) return fail("directory is truncated");
    if (value > std::numeric_limits<std::uint32_t>::max()) return fail("directory entry length overflows");
    e.length = static_cast<std::uint32_t>(value);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!reader.read(value)) return fail("directory is truncated");
    if (value == 0 && i > 0) {
      // Needs the previous entry's offset and length, which is why lengths are decoded as a whole
      // column before this loop.
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;
    } else if (value == 0) {
      return fail("first directory entry has no offset");
    } else {
      entries[i].offset = value - 1;
    }
  }
  // Leftover bytes mean the count and the columns disagree, so the whole directory is refused.
  if (reader.remaining() != 0) return fail("directory has trailing bytes");
  return entries;
}

std::string compression_name(Compression compression) {
  switch (compression) {
    case Compression::kUnknown:
      return "unknown";
    case Compression::kNone:
      return "none";
    case Compression::kGzip:
      return "gzip";
    case Compression::kBrotli:
      return "brotli";
    case Compression::kZstd:
      return "zstd";
  }
  // Reached for values that match no enumerator, such as an unchecked byte from parse_header.
  return "invalid (" + std::to_string(static_cast<int>(compression)) + ")";
}

namespace {

// Every spelling of each tile type, in one place: the header's name, the `format` row written,
// and another the row may carry.
struct TileTypeSpelling {
  TileType type;
  std::string_view name;
  std::string_view row;
  std::string_view other_row;
};
constexpr std::array<TileTypeSpelling, 6> kTileTypeSpellings = {{
    {TileType::kUnknown, "unknown", "", ""},
    {TileType::kMvt, "mvt", "pbf", "mvt"},
    {TileType::kPng, "png", "png", ""},
    {TileType::kJpeg, "jpeg", "jpg", "jpeg"},
    {TileType::kWebp, "webp", "webp", ""},
    {TileType::kAvif, "avif", "avif", ""},
}};

// Returns null for a type not in the table, so callers must test the result. The pointer refers to
// static data and stays valid.
const TileTypeSpelling* spelling_of(TileType type) {
  for (const TileTypeSpelling& s : kTileTypeSpellings) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

}  // namespace

std::string tile_type_name(TileType type) {
  if (const auto* s = spelling_of(type)) return std::string(s->name);
  return "invalid (" + std::to_string(static_cast<int>(type)) + ")";
}

// An empty row spelling is treated like an unlisted type: there is no format row to write.
std::optional<std::string_view> format_row_name(TileType type) {
  const auto* s = spelling_of(type);
  if (s == nullptr || s->row.empty()) return std::nullopt;
  return s->row;
}

// The comparison is exact, so the caller must lower-case the name first. Both "jpg" and "jpeg"
// give kJpeg.
std::optional<TileType> tile_type_of_row(std::string_view lower_name) {
  // Turned away before the loop, where an empty spelling in the table would compare equal to it.
  if (lower_name.empty()) return std::nullopt;
  for (const TileTypeSpelling& s : kTileTypeSpellings) {
    if (s.row == lower_name || s.other_row == lower_name) return s.type;
  }
  return std::nullopt;
}

}  // namespace quillet::pmtiles
