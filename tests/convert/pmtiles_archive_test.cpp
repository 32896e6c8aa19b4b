// Reading PMTiles archives for inspection: real archives from other writers, and archives built
// here with one fault each.

#include "convert/pmtiles_archive.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "convert/inspect_report.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

// Binary mode keeps Windows from translating line ends inside the archive. A file that cannot be
// opened yields an empty string, so a missing fixture shows up as a refused archive.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Serves the archive from memory through the same kind of read callback the reader takes. The
// callback holds a reference to the bytes, so it is valid only during this call.
Result<PmtilesSummary> summary_of(const std::string& bytes) {
  const ReadAt read = [&bytes](uint64_t offset, uint64_t length) -> Result<std::string> {
    // The offset is tested first so that the subtraction cannot wrap; adding offset and length
    // instead could overflow for the huge values a damaged header may hold.
    if (offset > bytes.size() || length > bytes.size() - offset) return fail("it ends early");
    return bytes.substr(offset, length);
  };
  return read_pmtiles_summary(read, bytes.size());
}

// Seven bits per byte, lowest first, with the high bit set on every byte but the last: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Overwrites bytes in place, lowest first, and does not grow the string: it must already reach at
// + width.
void put_le(std::string& out, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes by column: the count, then all id differences, all runs, all lengths, all offsets.
// Entries must come in rising tile_id order, or the unsigned difference wraps. Offsets are stored
// plus one, so the zero that means "right after the previous entry" is never produced here.
std::string directory(const std::vector<PmtilesEntry>& entries) {
  std::string d;
  put_varint(d, entries.size());
  uint64_t last = 0;
  for (const auto& e : entries) {
    put_varint(d, e.tile_id - last);
    last = e.tile_id;
  }
  for (const auto& e : entries) put_varint(d, e.run_length);
  for (const auto& e : entries) put_varint(d, e.length);
  for (const auto& e : entries) put_varint(d, e.offset + 1);
  return d;
}

// An uncompressed archive: header, root, leaves, then `data_size` bytes of tile data.
struct Built {
  // Root and leaves hold encoded directories, and a test may replace them or any field below
  // before calling bytes() to plant its fault.
  std::string root;
  std::string leaves;
  uint64_t data_size = 64;
  uint8_t internal_compression = 1;
  uint8_t min_zoom = 0, max_zoom = 2;

  std::string bytes() const {
    // Starts zero-filled, so header fields not set below read as zero.
    std::string out(kPmtilesHeaderSize, '\0');
    out.replace(0, 7, "PMTiles");
    out[7] = 3;
    // The sections lie back to back, and the positions are derived from the actual sizes, so a
    // changed root or leaf still gives a header that matches.
    const uint64_t root_at = kPmtilesHeaderSize;
    const uint64_t leaf_at = root_at + root.size();
    const uint64_t data_at = leaf_at + leaves.size();
    put_le(out, 8, root_at, 8);
    put_le(out, 16, root.size(), 8);
    put_le(out, 40, leaf_at, 8);
    put_le(out, 48, leaves.size(), 8);
    put_le(out, 56, data_at, 8);
    put_le(out, 64, data_size, 8);
    out[97] = static_cast<char>(internal_compression);
    out[99] = 2;  // png
    out[100] = static_cast<char>(min_zoom);
    out[101] = static_cast<char>(max_zoom);
    // Positions are whole numbers of 1e-7 degrees: -10 becomes -100000000. The step through
    // int32_t matters, since converting a negative double straight to an unsigned type is
    // undefined.
    put_le(out, 102, static_cast<uint32_t>(static_cast<int32_t>(-10 * 1e7)), 4);
    put_le(out, 106, static_cast<uint32_t>(static_cast<int32_t>(40 * 1e7)), 4);
    put_le(out, 110, static_cast<uint32_t>(static_cast<int32_t>(5 * 1e7)), 4);
    put_le(out, 114, static_cast<uint32_t>(static_cast<int32_t>(55.5 * 1e7)), 4);
    return out + root + leaves + std::string(data_size, 't');
  }
};

// The leaf is encoded first because the root entry needs its byte size. Entries read id, offset,
// length, run; a run of 0 marks a pointer to a leaf directory instead of a tile. The root holds
// tile 0 and the leaf holds 1 to 3 and 4 to 5, six tiles in all.
Built with_leaf() {
  Built b;
  b.leaves = directory({{1, 0, 8, 3}, {4, 8, 8, 2}});
  b.root = directory({{0, 0, 16, 1}, {1, 0, static_cast<uint32_t>(b.leaves.size()), 0}});
  return b;
}

TEST(PmtilesArchive, accepted_archives_report_zoom_format_bounds_and_tiles) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t tiles;
    std::string format;
    uint8_t min_zoom, max_zoom;
  };
  const std::vector<Case> cases = {
      // gzip directories, one vector tile
      {"test_fixture_1_mvt_z0", file_bytes(test::data_dir() / "pmtiles/test_fixture_1_mvt_z0.pmtiles"), 1, "mvt", 0, 0},
      // not clustered, no compression at all
      {"unclustered_png_z1", file_bytes(test::data_dir() / "pmtiles/unclustered_png_z1.pmtiles"), 2, "png", 1, 1},
      // tiles counted in the leaf directory too, runs included
      {"built with a leaf", with_leaf().bytes(), 1 + 3 + 2, "png", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = summary_of(c.bytes);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->tile_count, c.tiles);
    EXPECT_EQ(pmtiles_tile_format(summary->header.tile_type), c.format);
    EXPECT_EQ(summary->header.min_zoom, c.min_zoom);
    EXPECT_EQ(summary->header.max_zoom, c.max_zoom);
  }
  // The bounds come back as west, south, east, north, in the order bytes() writes them.
  auto built = summary_of(with_leaf().bytes());
  ASSERT_TRUE(built);
  EXPECT_DOUBLE_EQ(built->header.bounds[0], -10);
  EXPECT_DOUBLE_EQ(built->header.bounds[1], 40);
  EXPECT_DOUBLE_EQ(built->header.bounds[2], 5);
  EXPECT_DOUBLE_EQ(built->header.bounds[3], 55.5);
}

TEST(PmtilesArchive, refused_archives_say_what_is_wrong) {
  std::string gzip_broken = file_bytes(test::data_dir() / "pmtiles/test_fixture_1_mvt_z0.pmtiles");
  // XOR with a nonzero value changes the byte whatever the fixture holds there.
  gzip_broken[kPmtilesHeaderSize + 12] = static_cast<char>(gzip_broken[kPmtilesHeaderSize + 12] ^ 0x5a);
  Built leaf_outside = with_leaf();
  // The length covers the whole leaf section, so starting at offset 4 runs four bytes past its
  // end.
  leaf_outside.root = directory({{1, 4, static_cast<uint32_t>(leaf_outside.leaves.size()), 0}});
  Built tile_outside;
  // 60 + 16 = 76, past the 64 bytes of tile data.
  tile_outside.root = directory({{0, 60, 16, 1}});
  Built huge_count;
  huge_count.root.clear();
  // The count takes five bytes and nothing follows it, so the claim has to be refused by comparing
  // it with the bytes present.
  put_varint(huge_count.root, 1'000'000'000);
  Built brotli = with_leaf();
  brotli.internal_compression = 3;
  Built zoom_backwards = with_leaf();
  zoom_backwards.min_zoom = 5;
  Built leaf_loop;  // a leaf that points at itself
  // Built twice: the first pass only measures. Every number fits one byte, giving 5 bytes, and
  // writing 5 as the length keeps that size, so the entry covers exactly its own directory.
  leaf_loop.leaves = directory({{0, 0, 0, 0}});
  leaf_loop.leaves = directory({{0, 0, static_cast<uint32_t>(leaf_loop.leaves.size()), 0}});
  leaf_loop.root = directory({{0, 0, static_cast<uint32_t>(leaf_loop.leaves.size()), 0}});
  std::string root_past_end = with_leaf().bytes();
  // Keeps the header whole but leaves 2 of the root's 9 bytes, so the refusal concerns the
  // sections and not the header.
  root_past_end.resize(kPmtilesHeaderSize + 2);

  // Each reason is a fragment looked for in the error text. The input "PMTiles\x03" has the right
  // name and version and nothing more, which gets it as far as the length complaint; the empty one
  // already fails on the name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {file_bytes(test::data_dir() / "pmtiles/invalid_not_pmtiles.pmtiles"), "it does not start as one"},
      {file_bytes(test::data_dir() / "pmtiles/invalid_version4.pmtiles"), "it is version 4, not 3"},
      {"PMTiles\x03", "its header is cut short"},
      {"", "it does not start as one"},
      {root_past_end, "its sections reach past the end of the file"},
      {gzip_broken, "gzip"},
      {leaf_outside.bytes(), "a leaf directory lies outside the leaf section"},
      {tile_outside.bytes(), "a tile lies outside the tile data"},
      {huge_count.bytes(), "the directory claims more entries than it has bytes"},
      {brotli.bytes(), "brotli"},
      {zoom_backwards.bytes(), "its zoom range 5–2 cannot be right"},
      {leaf_loop.bytes(), "overlap"},
  };
  for (const auto& [bytes, reason] : cases) {
    SCOPED_TRACE(reason);
    auto summary = summary_of(bytes);
    ASSERT_FALSE(summary);
    EXPECT_NE(summary.error().find(reason), std::string::npos) << summary.error();
  }
}

// Written by hand because directory() never stores a zero offset. The second tile follows the
// first: 100 + 10 = 110.
TEST(PmtilesArchive, directory_entries_follow_on_when_the_offset_is_zero) {
  std::string d;
  put_varint(d, 2);
  put_varint(d, 5);  // ids 5, 6
  put_varint(d, 1);
  put_varint(d, 1);  // runs
  put_varint(d, 1);
  put_varint(d, 10);  // lengths 10, 20
  put_varint(d, 20);
  put_varint(d, 101);  // offset 100
  put_varint(d, 0);    // right after: 110
  auto entries = parse_pmtiles_directory(d);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[1].tile_id, 6U);
  EXPECT_EQ((*entries)[1].offset, 110U);
  // One byte too many and one too few are both refused: a directory must use up its bytes exactly.
  EXPECT_FALSE(parse_pmtiles_directory(d + "x"));
  EXPECT_FALSE(parse_pmtiles_directory(d.substr(0, d.size() - 1)));
}

TEST(PmtilesArchive, inspection_answer_is_web_ready_and_offers_nothing) {
  auto read = summary_of(with_leaf().bytes());
  ASSERT_TRUE(read);
  const InspectResult r = interpret_pmtiles_summary(read, "tiles.pmtiles", 1234);
  EXPECT_EQ(r.kind, "pmtiles");
  EXPECT_EQ(r.validation.code, "ok");
  EXPECT_TRUE(r.outputs.empty());
  const Json j = to_json(r);
  EXPECT_EQ(j["tileFormat"], "png");
  EXPECT_EQ(j["tileCount"], 6);
  EXPECT_EQ(j["minZoomFloor"], 0);
  EXPECT_EQ(j["nativeMaxZoom"], 2);
  EXPECT_EQ(j["footprint"], Json::parse("[[-10,55.5],[5,55.5],[5,40],[-10,40]]"));

  // A failed read goes in as the Result itself and still yields an answer of kind "pmtiles", with
  // the reader's reason inside the message and no footprint.
  const InspectResult damaged =
      interpret_pmtiles_summary(Result<PmtilesSummary>(fail("it is version 4, not 3")), "old.pmtiles", 10);
  EXPECT_EQ(damaged.kind, "pmtiles");
  EXPECT_EQ(damaged.validation.code, "unsupported");
  EXPECT_EQ(damaged.validation.message, "“old.pmtiles” is not a readable PMTiles archive: it is version 4, not 3.");
  EXPECT_TRUE(damaged.outputs.empty());
  EXPECT_FALSE(to_json(damaged).contains("footprint"));
}

}  // namespace
}  // namespace quillet
