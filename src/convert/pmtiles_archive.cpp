// PMTiles version 3 header and directories, read for inspection.
#include "convert/pmtiles_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillet {
namespace {

constexpr std::string_view kMagic = "PMTiles";
constexpr uint8_t kVersion = 3;
constexpr uint8_t kCompressionNone = 1;
constexpr uint8_t kCompressionGzip = 2;
constexpr uint8_t kCompressionBrotli = 3;
constexpr uint8_t kCompressionZstd = 4;
constexpr double kDegreesE7 = 1e7;
constexpr uint8_t kMaxZoom = 31;

// Builds the number from its lowest byte up, whatever the host's byte order: 10 27 followed by six
// zero bytes gives 0x2710, or 10000. The caller must make sure that eight bytes exist at this
// position, as nothing here checks it.
uint64_t u64_at(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  return v;
}

// Assembled unsigned so that no shift touches a sign bit, then copied bit for bit: FF FF FF FF
// becomes -1. Needs four bytes at the position.
int32_t i32_at(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<unsigned char>(b[at + i])} << (8 * i);
  int32_t s = 0;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

uint8_t u8_at(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }

// Walks a byte string of variable-length numbers. The view owns nothing, so the bytes must outlive
// the reader.
class VarintReader {
 public:
  explicit VarintReader(std::string_view bytes) : m_bytes(bytes) {}
  Result<uint64_t> next() {
    uint64_t value = 0;
    // Each byte gives seven bits, lowest first, and a set top bit means that more follow: AC 02 is
    // 0x2C + (2 << 7) = 300. A tenth byte that still has its top bit set ends in the failure
    // below.
    for (int shift = 0; shift < 64; shift += 7) {
      if (m_at >= m_bytes.size()) return fail("the directory ends inside a number");
      const auto byte = static_cast<unsigned char>(m_bytes[m_at++]);
      value |= uint64_t{byte & 0x7fU} << shift;
      if ((byte & 0x80U) == 0) return value;
    }
    return fail("the directory holds a number longer than 64 bits");
  }
  bool done() const { return m_at == m_bytes.size(); }

 private:
  std::string_view m_bytes;
  size_t m_at = 0;
};

Result<std::string> gunzip(std::string_view in, uint64_t limit) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip wrapper, so a bare deflate or zlib stream is refused.
  constexpr int kGzipWindowBits = 16 + MAX_WBITS;
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return fail("cannot start the gzip decoder");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(
      const_cast<char*>(in.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast): zlib's input is not written
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  constexpr size_t kChunk = 64 * 1024;
  while (rc == Z_OK) {
    // Tested before each chunk, so a small input that inflates enormously holds at most the limit
    // plus one chunk in memory.
    if (out.size() >= limit) {
      inflateEnd(&z);
      return fail("a directory inflates past " + std::to_string(limit) + " bytes");
    }
    const size_t before = out.size();
    out.resize(before + kChunk);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    z.avail_out = static_cast<uInt>(kChunk);
    rc = inflate(&z, Z_NO_FLUSH);
    // Drops the part of the chunk that inflate left unfilled, so the next round appends right
    // after the real output.
    out.resize(before + (kChunk - z.avail_out));
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Input that is cut short runs out before the stream's end and leaves the loop with another
  // code, so partial output is never returned.
  if (rc != Z_STREAM_END) return fail("a directory's gzip stream is damaged");
  return out;
}

Result<std::string> decompress(std::string bytes, uint8_t compression) {
  switch (compression) {
    case kCompressionNone:
      // Passed on as it is: read_pmtiles_summary has already held the directory's stored length to
      // the limit that gunzip puts on its output.
      return bytes;
    case kCompressionGzip:
      return gunzip(bytes, kMaxPmtilesDirectoryBytes);
    case kCompressionBrotli:
      return fail("its directories are compressed with brotli, which this program does not read");
    case kCompressionZstd:
      return fail("its directories are compressed with zstd, which this program does not read");
    default:
      return fail("its directory compression (" + std::to_string(compression) + ") is unknown");
  }
}

// [offset, offset + length) inside [0, size), without overflow.
bool within(uint64_t offset, uint64_t length, uint64_t size) { return length <= size && offset <= size - length; }

}  // namespace

Result<PmtilesHeader> parse_pmtiles_header(std::string_view b) {
  if (b.size() < kMagic.size() || b.substr(0, kMagic.size()) != kMagic) return fail("it does not start as one");
  // Must come before the fixed-position reads below, which do not check the size themselves.
  if (b.size() < kPmtilesHeaderSize) return fail("its header is cut short");
  if (u8_at(b, 7) != kVersion) return fail("it is version " + std::to_string(u8_at(b, 7)) + ", not 3");
  PmtilesHeader h;
  h.root_offset = u64_at(b, 8);
  h.root_length = u64_at(b, 16);
  h.metadata_offset = u64_at(b, 24);
  h.metadata_length = u64_at(b, 32);
  h.leaf_offset = u64_at(b, 40);
  h.leaf_length = u64_at(b, 48);
  h.data_offset = u64_at(b, 56);
  h.data_length = u64_at(b, 64);
  h.addressed_tiles = u64_at(b, 72);
  h.internal_compression = u8_at(b, 97);
  h.tile_compression = u8_at(b, 98);
  h.tile_type = u8_at(b, 99);
  h.min_zoom = u8_at(b, 100);
  h.max_zoom = u8_at(b, 101);
  // Four signed numbers from byte 102 on, four bytes apart, in units of 1e-7 degree: 1800000000
  // becomes 180.0.
  for (size_t i = 0; i < 4; ++i) h.bounds[i] = i32_at(b, 102 + 4 * i) / kDegreesE7;
  if (h.min_zoom > h.max_zoom || h.max_zoom > kMaxZoom) {
    return fail("its zoom range " + std::to_string(h.min_zoom) + "–" + std::to_string(h.max_zoom) + " cannot be right");
  }
  if (h.root_length == 0) return fail("it has no root directory");
  return h;
}

// The directory is stored by column: the count, then all id steps, all run lengths, all lengths
// and all offsets. The four loops must therefore run in this order, each over every entry. A count
// of zero gives an empty list.
Result<std::vector<PmtilesEntry>> parse_pmtiles_directory(std::string_view bytes) {
  VarintReader in(bytes);
  auto count = in.next();
  if (!count) return fail(count.error());
  // Every entry takes at least four bytes: a larger count is a damaged directory, not an allocation.
  if (*count > bytes.size() / 4) return fail("the directory claims more entries than it has bytes");
  std::vector<PmtilesEntry> entries(static_cast<size_t>(*count));
  uint64_t last_id = 0;
  for (auto& e : entries) {
    auto delta = in.next();
    if (!delta) return fail(delta.error());
    // Ids are stored as steps from the previous one, so 5 then 2 means ids 5 and 7. Testing
    // against the room left catches a wrap before the addition, and so ids never decrease.
    if (*delta > UINT64_MAX - last_id) return fail("the directory's tile ids overflow");
    e.tile_id = last_id += *delta;
  }
  for (auto& e : entries) {
    auto run = in.next();
    if (!run) return fail(run.error());
    if (*run > UINT32_MAX) return fail("a run of tiles is too long");
    e.run_length = static_cast<uint32_t>(*run);
  }
  for (auto& e : entries) {
    auto length = in.next();
    if (!length) return fail(length.error());
    // Refusing zero also means that each leaf read later adds to the byte total in
    // read_pmtiles_summary, which bounds its loop.
    if (*length == 0 || *length > UINT32_MAX) return fail("an entry has a length of " + std::to_string(*length));
    e.length = static_cast<uint32_t>(*length);
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    auto offset = in.next();
    if (!offset) return fail(offset.error());
    if (*offset == 0 && i > 0) {
      // 0 means "right after the previous entry's bytes".
      entries[i].offset = entries[i - 1].offset + entries[i - 1].length;
    } else {
      if (*offset == 0 && i == 0) return fail("the directory's first offset is missing");
      // Stored one higher than the real offset, which leaves 0 free as the marker. With a first
      // length of 100, stored offsets 1 and 0 give 0 and 100.
      entries[i].offset = *offset - 1;
    }
  }
  if (!in.done()) return fail("the directory has bytes after its last entry");
  return entries;
}

std::string pmtiles_tile_format(uint8_t tile_type) {
  switch (tile_type) {
    case 1:
      return "mvt";
    case 2:
      return "png";
    case 3:
      return "jpg";
    case 4:
      return "webp";
    case 5:
      return "avif";
    default:
      return "";
  }
}

Result<PmtilesSummary> read_pmtiles_summary(const ReadAt& read, uint64_t file_size) {
  // Asks for no more than the file has, so a short file can reach the header parser and get its
  // message.
  auto head = read(0, std::min<uint64_t>(kPmtilesHeaderSize, file_size));
  if (!head) return fail(head.error());
  auto header = parse_pmtiles_header(*head);
  if (!header) return fail(header.error());
  PmtilesSummary summary{*header, 0};
  const PmtilesHeader& h = summary.header;
  // Later checks compare entries with the section lengths alone, so the sections themselves must
  // first be known to fit in the file.
  if (!within(h.root_offset, h.root_length, file_size) || !within(h.leaf_offset, h.leaf_length, file_size) ||
      !within(h.data_offset, h.data_length, file_size)) {
    return fail("its sections reach past the end of the file");
  }

  struct Pending {
    uint64_t offset, length;
    int depth;
  };
  std::vector<Pending> todo{{h.root_offset, h.root_length, 0}};
  uint64_t read_bytes = 0;
  while (!todo.empty()) {
    // A copy, because the pop below destroys the element and later pushes may move the rest.
    const Pending dir = todo.back();
    todo.pop_back();
    if (dir.length > kMaxPmtilesDirectoryBytes) return fail("a directory is larger than any writer makes");
    read_bytes += dir.length;
    // A damaged archive can point many leaves at the same bytes; a sound one reads each once.
    if (read_bytes > h.root_length + h.leaf_length) return fail("its leaf directories overlap");
    auto raw = read(dir.offset, dir.length);
    if (!raw) return fail(raw.error());
    auto plain = decompress(std::move(*raw), h.internal_compression);
    if (!plain) return fail(plain.error());
    auto entries = parse_pmtiles_directory(*plain);
    if (!entries) return fail(entries.error());
    for (const auto& e : *entries) {
      // A run length above zero marks tiles, with the offset counted from the tile data; zero
      // marks a leaf directory, counted from the leaf section.
      if (e.run_length > 0) {
        if (!within(e.offset, e.length, h.data_length)) {
          return fail("a tile lies outside the tile data");
        }
        // Counts tile ids, not stored blobs: one entry with a run of 4 adds 4.
        summary.tile_count += e.run_length;
        continue;
      }
      if (dir.depth + 1 > kMaxPmtilesDirectoryDepth) return fail("its leaf directories nest too deep");
      if (!within(e.offset, e.length, h.leaf_length)) {
        return fail("a leaf directory lies outside the leaf section");
      }
      // Cannot overflow: the entry lies inside the leaf section, and that section inside the file.
      todo.push_back({h.leaf_offset + e.offset, e.length, dir.depth + 1});
    }
  }
  return summary;
}

}  // namespace quillet
