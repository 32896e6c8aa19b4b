// Compact cache V2 bundles: the header and index checks, tile placement, and the forward
// stream walk against the in-memory one.
#include <gtest/gtest.h>

#include <cstring>

#include "tpk/bundle_v2.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::make_v2_bundle;
using testing::png_tile;
using testing::set_v2_entry;
using testing::SlotTile;

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes the lowest byte first, as the bundle header stores its numbers. There is no bounds check:
// at + 4 must not exceed the string's size.
void put_u32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

struct Seen {
  uint32_t level, column, row;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// A caller that passes no status sees a failed walk only as missing tiles, so tests that expect a
// refusal must pass one.
std::vector<Seen> walk_in_memory(const BundleAddress& address, const std::string& bundle, Status* status = nullptr) {
  std::vector<Seen> seen;
  Status s = read_v2_bundle_tiles(address, bytes(bundle), "b.bundle", [&](const BundleTile& t) {
    seen.push_back({t.level, t.column, t.row, std::string(t.data.begin(), t.data.end())});
    return ok();
  });
  if (status != nullptr) *status = s;
  return seen;
}

// Reads a string forward only, and counts how far it got.
class StringSource final : public ForwardSource {
 public:
  // UINT64_MAX stands for "as long as the data". A larger declared size imitates an entry that
  // ends early. m_data must stay declared before m_declared, since members are initialised in that
  // order and the size is taken from the moved-in string.
  explicit StringSource(std::string data, uint64_t declared = UINT64_MAX)
      : m_data(std::move(data)), m_declared(declared == UINT64_MAX ? m_data.size() : declared) {}
  uint64_t size() const override { return m_declared; }
  Status read(std::span<uint8_t> out) override {
    // Comparing with what is left, rather than adding to m_at, can't overflow, and it keeps m_at
    // from passing the end.
    if (out.size() > m_data.size() - m_at) return fail("reading b.bundle: the entry ends early");
    std::memcpy(out.data(), m_data.data() + m_at, out.size());
    m_at += out.size();
    return ok();
  }
  Status skip(uint64_t count) override {
    if (count > m_data.size() - m_at) return fail("reading b.bundle: the entry ends early");
    m_at += count;
    return ok();
  }

 private:
  std::string m_data;
  uint64_t m_declared;
  size_t m_at = 0;
};

// The walk uses the source up, so each walk needs a fresh one.
std::vector<Seen> walk_streamed(const BundleAddress& address, StringSource& source, Status* status = nullptr) {
  std::vector<Seen> seen;
  Status s = stream_v2_bundle_tiles(address, source, "b.bundle", [&](const BundleTile& t) {
    seen.push_back({t.level, t.column, t.row, std::string(t.data.begin(), t.data.end())});
    return ok();
  });
  if (status != nullptr) *status = s;
  return seen;
}

TEST(BundleV2, tiles_are_placed_row_major_and_visited_in_offset_order_by_both_walks) {
  // Written out of slot order: the walk follows the file, not the index.
  std::string bundle = make_v2_bundle({{129, png_tile(3)}, {0, png_tile(1)}, {1, png_tile(2)}});
  // V2 slots run along rows, slot = 128 * row + column, the other way round from bundles with a
  // separate index. Slot 129 is row 1, column 1, so it lands on column 0x101, row 0x81; slot 1 is
  // column 0x101, row 0x80.
  const BundleAddress at_r80_c100{9, 0x80, 0x100};
  const std::vector<Seen> expected = {
      {9, 0x101, 0x81, png_tile(3)}, {9, 0x100, 0x80, png_tile(1)}, {9, 0x101, 0x80, png_tile(2)}};
  EXPECT_EQ(walk_in_memory(at_r80_c100, bundle), expected);
  StringSource source(bundle);
  EXPECT_EQ(walk_streamed(at_r80_c100, source), expected);
}

TEST(BundleV2, slots_outside_the_level_are_skipped_and_shared_tiles_are_handed_out_twice) {
  std::string bundle = make_v2_bundle({{0, png_tile(1)}, {1, png_tile(2)}, {128, png_tile(3)}});
  // Slot 5 shares slot 0's tile; at zoom 1 only columns and rows 0 and 1 exist.
  const auto slots = read_v2_index(bytes(bundle), bundle.size());
  ASSERT_TRUE(slots) << slots.error();
  // Slot 129, row 1 and column 1, now points at the first tile, so png_tile(1) comes out twice in
  // a row: for slot 0 and for slot 129.
  set_v2_entry(bundle, 129, (*slots)[0].offset, (*slots)[0].size);
  // Slot 5 would be column 5, outside the 2 x 2 level, so the second tile is still handed out only
  // once.
  set_v2_entry(bundle, 5, (*slots)[1].offset, (*slots)[1].size);
  const std::vector<Seen> expected = {
      {1, 0, 0, png_tile(1)}, {1, 1, 1, png_tile(1)}, {1, 1, 0, png_tile(2)}, {1, 0, 1, png_tile(3)}};
  EXPECT_EQ(walk_in_memory({1, 0, 0}, bundle), expected);
  StringSource source(bundle);
  EXPECT_EQ(walk_streamed({1, 0, 0}, source), expected);
  EXPECT_EQ(walk_in_memory({0, 0, 0}, bundle), (std::vector<Seen>{{0, 0, 0, png_tile(1)}}));
}

TEST(BundleV2, header_and_index_refusals) {
  const std::string good = make_v2_bundle({{0, png_tile(1, 100)}, {1, png_tile(2, 100)}});
  const uint64_t first = kV2FirstTileOffset;
  struct Case {
    const char* name;
    std::function<void(std::string&)> spoil;
    std::string message;  // part of the text
  };
  // Each case spoils one thing in a sound bundle. A range may end exactly at the end of the file
  // but not one byte later: size - 10 plus 11 bytes is refused. Ranges that are equal count as a
  // shared tile, but one that starts 50 bytes into slot 0's tile is an overlap. Losing the last
  // byte hits slot 1, whose tile was written last.
  const std::vector<Case> cases = {
      {"version 2", [](std::string& b) { put_u32(b, 0, 2); }, "not that of a compact cache V2 bundle (version 2"},
      {"four-byte offsets", [](std::string& b) { put_u32(b, 12, 4); }, "offset width 4"},
      {"index elsewhere", [](std::string& b) { put_u32(b, 32, 48); }, "index at 48"},
      {"smaller index", [](std::string& b) { put_u32(b, 60, 65536); }, "index size 65536"},
      {"shorter than its index", [](std::string& b) { b.resize(1000); }, "too short (1000 bytes)"},
      {"tile inside the index", [&](std::string& b) { set_v2_entry(b, 7, 64, 10); },
       "points into the bundle's own header (slot 7, byte 64)"},
      {"tile past the end", [&](std::string& b) { set_v2_entry(b, 9, b.size() - 10, 11); },
       "points past its end (slot 9: 11 bytes"},
      {"offset far beyond", [&](std::string& b) { set_v2_entry(b, 9, uint64_t{1} << 39, 1); }, "points past its end"},
      {"truncated bundle", [](std::string& b) { b.resize(b.size() - 1); }, "points past its end (slot 1"},
      {"partial overlap", [&](std::string& b) { set_v2_entry(b, 3, first + 50, 100); },
       "two of its tiles overlap (slots 0 and 3)"},
  };
  for (const Case& c : cases) {
    std::string bundle = good;
    c.spoil(bundle);
    // The index check runs alone first, so its bare message can be compared with what the walks
    // report.
    auto slots = read_v2_index(bytes(bundle), bundle.size());
    ASSERT_FALSE(slots) << c.name;
    EXPECT_NE(slots.error().find(c.message), std::string::npos) << c.name << ": " << slots.error();
    Status memory;
    walk_in_memory({3, 0, 0}, bundle, &memory);
    ASSERT_FALSE(memory) << c.name;
    // Both walks put the bundle's name before the index check's text, so a user reads the same
    // message whichever way the bundle was read.
    EXPECT_EQ(memory.error(), "reading b.bundle: " + slots.error()) << c.name;
    StringSource source(bundle);
    Status streamed;
    walk_streamed({3, 0, 0}, source, &streamed);
    ASSERT_FALSE(streamed) << c.name;
    EXPECT_EQ(streamed.error(), memory.error()) << c.name;
  }
}

TEST(BundleV2, fields_real_packages_leave_unset_are_not_checked) {
  std::string bundle = make_v2_bundle({{0, png_tile(1)}});
  put_u32(bundle, 4, 0);                          // record count
  put_u32(bundle, 8, 0);                          // largest tile
  // Even a file size with all bits set must not matter; tile ranges are checked against the real
  // size.
  bundle.replace(24, 8, std::string(8, '\xff'));  // file size
  EXPECT_EQ(walk_in_memory({0, 0, 0}, bundle).size(), 1u);
}

TEST(BundleV2, stream_failures_and_visitor_failures_pass_through) {
  const std::string bundle = make_v2_bundle({{0, png_tile(1)}, {1, png_tile(2)}});
  // The archive declares the full size, but the data stop in the second tile.
  StringSource cut(bundle.substr(0, bundle.size() - 5), bundle.size());
  Status status;
  // The index passes because its ranges fit the declared size. The first tile is then handed out,
  // and the read of the second runs into the missing 5 bytes.
  EXPECT_EQ(walk_streamed({1, 0, 0}, cut, &status).size(), 1u);
  EXPECT_EQ(status.error(), "reading b.bundle: the entry ends early");

  StringSource whole(bundle);
  int calls = 0;
  Status stopped = stream_v2_bundle_tiles({1, 0, 0}, whole, "b.bundle", [&](const BundleTile&) -> Status {
    ++calls;
    return fail("writing tile: disk full");
  });
  EXPECT_EQ(calls, 1);
  // The visitor's text comes back without the "reading b.bundle: " prefix, because the fault
  // wasn't in reading.
  EXPECT_EQ(stopped.error(), "writing tile: disk full");
}

TEST(BundleV2, png_missing_the_head_of_its_signature_is_recognised) {
  // The length is given because the text starts with zero bytes, which would otherwise end it at
  // once. These are the head of a PNG's first chunk: length 13, then its type.
  const std::string ihdr = std::string("\0\0\0\x0dIHDR", 8);
  // True needs both the last four signature bytes at the very start and the IHDR chunk head right
  // after them. A tile with its whole signature gives false, as nothing has to be put back.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\r\n\x1a\n" + ihdr + "rest", true},
      {"\x89PNG\r\n\x1a\n" + ihdr, false},
      {"\r\n\x1a\n", false},                        // too short to be a PNG
      {"\r\n\x1a\n" + std::string(8, 'x'), false},  // not followed by its header chunk
      {"\xFF\xD8\xFF\xE0", false},
  };
  for (const auto& [tile, expected] : cases) EXPECT_EQ(lacks_png_signature_head(bytes(tile)), expected);
}

}  // namespace
}  // namespace quillet
