/*
 * Builds small index and bundle pairs in memory and checks how tiles are found in them, both by
 * slot over a whole buffer and through a source that can only move forward. walk() and
 * stream_walk() run the two readers and return copies of the tiles, so their results can be
 * compared once by_place() has removed the difference in order. Damaged pairs come from
 * overwriting bytes of a good one. The layout the tests rely on is a 16-byte index header, then a
 * 5-byte little-endian offset per slot, which points at a 4-byte length with the tile's bytes
 * behind it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tpk/bundle.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::make_bundle;
using testing::SlotTile;

// The span borrows the string's storage, so the string must outlive it. A temporary passed to
// walk() is fine, since it lives until the end of the calling expression.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Row and column are hexadecimal and the level is decimal: R0080C0100 under L09 is row 0x80,
// column 0x100, level 9. R and C must carry the same number of digits, so R1C0 is read and R80C100
// is refused. A plus sign passes when a digit follows it, a minus sign does not, and the extension
// must be in lower case.
TEST(Bundle, parses_bundle_paths) {
  struct Case {
    std::string name;
    // Given as level, row, column; nullopt means the path must be refused.
    std::optional<BundleAddress> address;
  } cases[] = {
      {"v101/Layers/_alllayers/L09/R0080C0100.bundle", BundleAddress{9, 0x80, 0x100}},
      {"l0/r0000c0000.bundle", BundleAddress{0, 0, 0}},
      {"x/L03/R00C00.bundle", BundleAddress{3, 0, 0}},
      {"x/L03/RabCFF.bundle", BundleAddress{3, 0xAB, 0xFF}},
      {"x/L03/R+1C+2.bundle", BundleAddress{3, 1, 2}},
      {"x/L4294967295/RffffffffCffffffff.bundle", BundleAddress{4294967295u, 0xFFFFFFFFu, 0xFFFFFFFFu}},
      {"L07/Layers/R0000C0000.bundle", BundleAddress{7, 0, 0}},        // nearest L folder outwards
      {"L01/L02x/R0000C0000.bundle", BundleAddress{1, 0, 0}},          // L02x is not a level
      {"L01/L99999999999/R0000C0000.bundle", BundleAddress{1, 0, 0}},  // overflowing level passed over
      {"a\\L05/R0000C0000.bundle", std::nullopt},                      // only "/" separates
      {"x/L02/R0000C0000.BUNDLE", std::nullopt},
      {"x/L02/R80C100.bundle", std::nullopt},
      {"x/L02/R1C0.bundle", BundleAddress{2, 1, 0}},  // one digit each
      {"x/L02/RC.bundle", std::nullopt},
      {"x/L02/X0000C0000.bundle", std::nullopt},
      {"x/L02/R0000D0000.bundle", std::nullopt},
      {"x/L02/R00g0C0000.bundle", std::nullopt},
      {"x/L02/R-001C0000.bundle", std::nullopt},
      {"x/L02/R+C+.bundle", std::nullopt},
      {"x/L02/R100000000C000000000.bundle", std::nullopt},
      {"R0000C0000.bundle", std::nullopt},
      {"x/R0000C0000.bundle", std::nullopt},
      {"x/L99999999999/R0000C0000.bundle", std::nullopt},
      {"x/L/R0000C0000.bundle", std::nullopt},
      {"x/L+1/R0000C0000.bundle", std::nullopt},
      {"x\\L05\\R0000C0000.bundle", std::nullopt},
      {".bundle", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_bundle_path(c.name), c.address) << c.name;
  }
}

// A ".bundle" in a folder name must stay, or the index would be looked up in a folder that doesn't
// exist. Bytes outside ASCII must come through unchanged.
TEST(Bundle, index_name_replaces_only_the_final_extension) {
  EXPECT_EQ(index_entry_name("a.bundle/L01/R0000C0000.bundle"), "a.bundle/L01/R0000C0000.bundlx");
  EXPECT_EQ(index_entry_name("x/\xCD\xBC/R0000C0000.bundle"), "x/\xCD\xBC/R0000C0000.bundlx");
}

// The folder and the extension match in either case, but names come back spelled and ordered as
// stored, so they can be used to find the entry again. The L02 bundle is left out because no
// _alllayers folder is above it.
TEST(Bundle, lists_bundles_under_an_alllayers_folder_as_stored) {
  testing::TempDir dir;
  testing::write_zip(dir / "p.tpk", {{"v101/Layers/_alllayers/L00/R0000C0000.bundle", "b"},
                                     {"v101/Layers/_alllayers/L00/R0000C0000.bundlx", "i"},
                                     {"v101/Layers/_ALLLAYERS/L01/R0000C0000.BUNDLE", "b"},
                                     {"v101/Layers/L02/R0000C0000.bundle", "b"},
                                     {"v101/\xCD\xBC/_alllayers/L03/R0000C0000.bundle", "b"},
                                     {"v101/Layers/_alllayers/", ""},
                                     {"v101/Layers/_alllayers/.DS_Store", "x"}});
  auto archive = open_tpk(dir / "p.tpk");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(list_bundles(*archive), (std::vector<std::string>{"v101/Layers/_alllayers/L00/R0000C0000.bundle",
                                                              "v101/Layers/_ALLLAYERS/L01/R0000C0000.BUNDLE",
                                                              "v101/\xCD\xBC/_alllayers/L03/R0000C0000.bundle"}));
}

// One visited tile with its bytes copied, so it can be kept and compared after the buffer is gone.
// The order is level, column, row, while a BundleAddress is written level, row, column.
struct Seen {
  uint32_t level, column, row;
  std::string data;
  bool operator==(const Seen&) const = default;
};

// Runs the slot walk over whole buffers and returns the tiles in the order visited. A failed
// status is recorded as a test failure, but the tiles seen up to then are still returned.
std::vector<Seen> walk(const BundleAddress& address, const std::string& index, const std::string& bundle) {
  std::vector<Seen> seen;
  Status status = read_bundle_tiles(address, bytes(index), bytes(bundle), [&](const BundleTile& tile) {
    seen.push_back({tile.level, tile.column, tile.row, std::string(tile.data.begin(), tile.data.end())});
    return ok();
  });
  EXPECT_TRUE(status);
  return seen;
}

// A slot number is 128 × column + row, counted from the bundle's corner. With the corner at row
// 128, column 256, slot 130 = 128 + 2 is column 257, row 130, and slot 16383 = 127 × 128 + 127 is
// column 383, row 255.
TEST(Bundle, walks_slots_column_by_column_and_keeps_tiles_inside_the_level) {
  const auto pair = make_bundle({{0, "a"}, {130, "b"}, {16383, "c"}});
  EXPECT_EQ(walk({9, 128, 256}, pair.index, pair.bundle),
            (std::vector<Seen>{{9, 256, 128, "a"}, {9, 257, 130, "b"}, {9, 383, 255, "c"}}));
  // Level 0 has one tile: only slot 0 is inside it.
  const auto level0 = make_bundle({{0, "a"}, {1, "b"}, {128, "c"}});
  // Slot 1 would be row 1 and slot 128 column 1; a level with a single tile has neither.
  EXPECT_EQ(walk({0, 0, 0}, level0.index, level0.bundle), (std::vector<Seen>{{0, 0, 0, "a"}}));
  // Level 1 is 2 x 2: slot 1 is row 1, slot 129 column 1 row 1, slot 2 is outside.
  const auto level1 = make_bundle({{1, "r1"}, {2, "out"}, {129, "c1r1"}});
  EXPECT_EQ(walk({1, 0, 0}, level1.index, level1.bundle), (std::vector<Seen>{{1, 0, 1, "r1"}, {1, 1, 1, "c1r1"}}));
  // Columns far outside the level are passed over.
  EXPECT_TRUE(walk({9, 0, 0xFFFFFF00u}, pair.index, pair.bundle).empty());
  // Levels deeper than web maps go give nothing.
  EXPECT_TRUE(walk({32, 0, 0}, pair.index, pair.bundle).empty());
  // Level 26 is the deepest that gives tiles, so 27 is tested right beside it.
  EXPECT_TRUE(walk({27, 0, 0}, pair.index, pair.bundle).empty());
  // The three slots reach row and column 127, far inside a level 2^26 tiles wide, so none is
  // dropped.
  EXPECT_EQ(walk({26, 0, 0}, pair.index, pair.bundle).size(), 3u);
}

// Level 2 is 4 x 4, so slots 0 to 3 are rows 0 to 3 of column 0 and all lie inside. A tile missing
// below is therefore due to its record and not to its place.
TEST(Bundle, short_indexes_and_bad_records_leave_slots_empty) {
  auto pair = make_bundle({{0, "first"}, {1, "second"}, {2, "third"}, {3, "fourth"}});
  // 21 bytes are the 16-byte header and one whole 5-byte record, which leaves slot 0.
  EXPECT_EQ(walk({2, 0, 0}, pair.index.substr(0, 21), pair.bundle).size(), 1u);
  // Slot 1's record has 4 of its 5 bytes here; a partial offset must count as empty and not be
  // read past the end.
  EXPECT_EQ(walk({2, 0, 0}, pair.index.substr(0, 25), pair.bundle).size(), 1u);
  EXPECT_EQ(walk({2, 0, 0}, pair.index.substr(0, 16), pair.bundle).size(), 0u);
  EXPECT_EQ(walk({2, 0, 0}, "", pair.bundle).size(), 0u);
  // 81936 is 16 + 5 × 16384, the header and a record for each of the 128 x 128 slots, so the
  // reader needs nothing after the last record.
  EXPECT_EQ(walk({2, 0, 0}, pair.index.substr(0, 81936), pair.bundle).size(), 4u);

  // Damage goes into a copy because pair.index is needed intact for the zero-length check further
  // down.
  std::string index = pair.index;
  auto set_offset = [&](uint32_t slot, uint64_t offset) {
    for (int i = 0; i < 5; ++i)
      index[16 + 5 * slot + static_cast<size_t>(i)] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  };
  set_offset(0, 0xFFFFFFFFFFull);         // far past the end
  set_offset(1, pair.bundle.size() - 2);  // length field cut off
  std::string bundle = pair.bundle;
  // Steps back over the 4-byte length, to the place the slot's offset points at.
  const size_t third = pair.bundle.find("third") - 4;
  // The length 5 (05 00 00 00) becomes FF FF 00 00, which is 65535 in little-endian order.
  bundle[third] = '\xFF';  // claims more bytes than the bundle holds
  bundle[third + 1] = '\xFF';
  // Three bad slots are passed over without an error, and the good one after them is still found.
  EXPECT_EQ(walk({2, 0, 0}, index, bundle), (std::vector<Seen>{{2, 0, 3, "fourth"}}));

  // With its length set to 0, the first record counts as an empty slot: the visitor gets the other
  // three tiles and no tile without data.
  std::string zero_length = pair.bundle;
  zero_length.replace(pair.bundle.find("first") - 4, 4, std::string(4, '\0'));
  EXPECT_EQ(walk({2, 0, 0}, pair.index, zero_length).size(), 3u);
}

// The visitor's error must come back word for word, and the third tile must not be offered after
// the second was refused.
TEST(Bundle, visitor_failure_stops_the_walk) {
  const auto pair = make_bundle({{0, "a"}, {1, "b"}, {2, "c"}});
  int calls = 0;
  Status status = read_bundle_tiles({2, 0, 0}, bytes(pair.index), bytes(pair.bundle), [&](const BundleTile&) -> Status {
    return ++calls == 2 ? fail("writing tile: disk full") : ok();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "writing tile: disk full");
  EXPECT_EQ(calls, 2);
}

// Pointers that lie within the buffer show that the tile's bytes were not copied elsewhere. The
// buffer must therefore stay alive as long as a tile's data are used.
TEST(Bundle, tiles_are_views_into_the_bundle_buffer) {
  const auto pair = make_bundle({{0, "abc"}});
  const auto buffer = bytes(pair.bundle);
  Status status = read_bundle_tiles({0, 0, 0}, bytes(pair.index), buffer, [&](const BundleTile& tile) {
    EXPECT_GE(tile.data.data(), buffer.data());
    EXPECT_LE(tile.data.data() + tile.data.size(), buffer.data() + buffer.size());
    return ok();
  });
  EXPECT_TRUE(status);
}

// A bundle served once from front to back, as an entry stream serves it.
class ForwardBytes final : public ForwardSource {
 public:
  // Keeps a reference and no copy, so the string must outlive the source.
  explicit ForwardBytes(const std::string& data) : m_data(data) {}
  uint64_t size() const override { return m_data.size(); }
  Status read(std::span<uint8_t> out) override {
    // m_at never passes the size, so the subtraction can't wrap, whereas m_at + out.size() could
    // overflow. A refused read copies nothing and leaves the position where it was.
    if (out.size() > m_data.size() - m_at) return fail("reading b.bundle: the entry ended early");
    std::copy_n(m_data.begin() + static_cast<std::ptrdiff_t>(m_at), out.size(), out.begin());
    m_at += out.size();
    return ok();
  }
  Status skip(uint64_t count) override {
    // Same bound as in read(): skipping exactly to the end is allowed, one byte more fails.
    if (count > m_data.size() - m_at) return fail("reading b.bundle: the entry ended early");
    m_at += count;
    return ok();
  }
  // Lets a test see how far the walk went, counting both bytes read and bytes skipped.
  uint64_t position() const { return m_at; }

 private:
  const std::string& m_data;
  uint64_t m_at = 0;
};

// The counterpart of walk() for a source that can't go back. max_tile is the largest tile
// accepted, and use, when not null, receives what the walk held in memory.
std::vector<Seen> stream_walk(const BundleAddress& address, const std::string& index, const std::string& bundle,
                              uint64_t max_tile = kMaxBundleTileBytes, BundleWalkUse* use = nullptr) {
  std::vector<Seen> seen;
  ForwardBytes source(bundle);
  Status status = stream_bundle_tiles(
      address, bytes(index), source, "b.bundle",
      [&](const BundleTile& tile) {
        seen.push_back({tile.level, tile.column, tile.row, std::string(tile.data.begin(), tile.data.end())});
        return ok();
      },
      max_tile, use);
  EXPECT_TRUE(status) << status.error();
  return seen;
}

// Points a slot at another place by writing 5 bytes, lowest first: 0x0102 is stored as 02 01 00 00
// 00. Nothing is checked, so the index must already reach past the slot's record, and bits above
// the 40th are lost.
void set_offset(std::string& index, uint32_t slot, uint64_t offset) {
  for (int i = 0; i < 5; ++i)
    index[16 + 5 * slot + static_cast<size_t>(i)] = static_cast<char>((offset >> (8 * i)) & 0xFF);
}

// Reverses set_offset(), starting from the highest byte: 02 01 00 00 00 gives 0x0102. The cast to
// uint8_t matters where char is signed, since a byte of 0x80 or more would otherwise set all the
// higher bits.
uint64_t offset_of(const std::string& index, uint32_t slot) {
  uint64_t offset = 0;
  for (int i = 4; i >= 0; --i)
    offset = offset << 8 | static_cast<uint8_t>(index[16 + 5 * slot + static_cast<size_t>(i)]);
  return offset;
}

// Sorts by column, then row, to compare two walks whatever their order. It takes the list by
// value, so the caller's order is kept. Slots of one bundle have different places, so there are no
// ties.
std::vector<Seen> by_place(std::vector<Seen> tiles) {
  std::sort(tiles.begin(), tiles.end(),
            [](const Seen& a, const Seen& b) { return std::tie(a.column, a.row) < std::tie(b.column, b.row); });
  return tiles;
}

// A source that can't go back has to be read by rising offset, so tiles come in stored order and
// not in slot order. The set of tiles must still equal what walk() finds.
TEST(Bundle, streamed_walk_gives_the_tiles_of_the_slot_walk_in_offset_order) {
  struct Case {
    const char* what;
    BundleAddress address;
    std::string index;
    std::string bundle;
    std::vector<std::string> order;  // the tiles' data as the streamed walk hands them out
  };
  std::vector<Case> cases;
  {
    const auto pair = make_bundle({{0, "a"}, {130, "b"}, {16383, "c"}});
    cases.push_back({"slot order", {9, 128, 256}, pair.index, pair.bundle, {"a", "b", "c"}});
  }
  {
    // Tiles are laid down in the order listed, so slot 2's record has the lowest offset and comes
    // first.
    const auto pair = make_bundle({{2, "c"}, {1, "b"}, {0, "a"}});
    cases.push_back({"stored in reverse slot order", {2, 0, 0}, pair.index, pair.bundle, {"c", "b", "a"}});
  }
  {
    auto pair = make_bundle({{0, "a"}, {1, "b"}});
    // Slot 3 now shares slot 0's record. The bytes pass once but must be handed out twice, for
    // rows 0 and 3, before "b".
    set_offset(pair.index, 3, offset_of(pair.index, 0));
    cases.push_back({"two slots on one record", {2, 0, 0}, pair.index, pair.bundle, {"a", "a", "b"}});
  }
  {
    // Slot 1's record lies inside slot 0's tile; slot 2's begins inside it and runs on into slot 3's.
    const std::string outer("\x03\0\0\0xyz\x05\0\0\0", 11);
    auto pair = make_bundle({{0, outer}, {3, "ab"}});
    // Slot 0's record starts here. Its 4-byte length comes first, so its data, which hold a small
    // record of their own, begin at first + 4.
    const uint64_t first = offset_of(pair.index, 0);
    set_offset(pair.index, 1, first + 4);
    // The 7 bytes passed are the inner record, 4 of length and 3 of "xyz". The length found here
    // is 5, but slot 0's tile ends right behind it, so the data are the next 5 bytes: slot 3's
    // length 02 00 00 00 and its "a".
    set_offset(pair.index, 2, first + 4 + 7);
    cases.push_back({"overlapping records",
                     {2, 0, 0},
                     pair.index,
                     pair.bundle,
                     {outer, "xyz", std::string("\x02\0\0\0a", 5), "ab"}});
  }
  {
    auto pair = make_bundle({{0, "first"}, {1, "second"}, {2, "third"}, {3, "fourth"}});
    set_offset(pair.index, 0, 0xFFFFFFFFFFull);
    set_offset(pair.index, 1, pair.bundle.size() - 2);
    const size_t third = pair.bundle.find("third") - 4;
    // The length 05 00 00 00 becomes 05 FF 00 00, or 65285, more than the bundle holds. Such a
    // record is passed over as in the slot walk, and the stream doesn't fail.
    pair.bundle[third + 1] = '\xFF';
    cases.push_back({"bad records", {2, 0, 0}, pair.index, pair.bundle, {"fourth"}});
  }
  {
    const auto pair = make_bundle({{0, "first"}, {1, "second"}});
    cases.push_back({"short index", {2, 0, 0}, pair.index.substr(0, 21), pair.bundle, {"first"}});
  }
  for (const Case& c : cases) {
    const std::vector<Seen> streamed = stream_walk(c.address, c.index, c.bundle);
    std::vector<std::string> order;
    for (const Seen& tile : streamed) order.push_back(tile.data);
    EXPECT_EQ(order, c.order) << c.what;
    // Checked apart from the order: the same tiles at the same places as the slot walk gives.
    EXPECT_EQ(by_place(streamed), by_place(walk(c.address, c.index, c.bundle))) << c.what;
  }
}

// Memory must depend on the largest tile allowed, not on the bundle's size or on how many records
// overlap.
TEST(Bundle, streamed_walk_holds_one_tile_at_a_time_and_reads_no_further_than_the_last) {
  constexpr uint64_t kBudget = 16 * 1024;
  std::vector<SlotTile> tiles;
  // Length and fill byte both change with the slot, so a tile given to the wrong slot would show.
  for (uint32_t slot = 0; slot < 64; ++slot)
    tiles.push_back({slot, std::string(10000 + slot, static_cast<char>(slot))});
  auto pair = make_bundle(tiles);
  // Thousands of records that overlap, one starting at each byte of a tile: lengths of 32 and 8192
  // bytes where the pattern puts them, the rest too long for the bundle.
  auto overlapping = make_bundle({{0, std::string(kBudget - 100, '\0')}});
  const uint64_t first = offset_of(overlapping.index, 0);
  // Slot 1 starts at the second byte of slot 0's data, slot 2 at the third, and so on. Slot 3999
  // is column 31, row 31, still inside level 7.
  for (uint32_t slot = 1; slot < 4000; ++slot) set_offset(overlapping.index, slot, first + 4 + slot);
  // With 0x20 in every fourth byte, a length read at slot 4 is 20 00 00 00 = 32 and at slot 3 is
  // 00 20 00 00 = 8192. At slots 1 and 2 it is 0x20000000 and 0x200000, far beyond the bundle.
  for (uint64_t at = first + 4; at < overlapping.bundle.size(); at += 4) overlapping.bundle[at] = '\x20';

  for (const testing::BundlePair* bundle : {&pair, &overlapping}) {
    BundleWalkUse use;
    const auto seen = stream_walk({7, 0, 0}, bundle->index, bundle->bundle + "unread tail", kBudget, &use);
    EXPECT_EQ(by_place(seen), by_place(walk({7, 0, 0}, bundle->index, bundle->bundle)));
    EXPECT_GT(use.most_held, 0u);
    // At most two tiles of the full budget with their 4-byte lengths: 2 × 16388 = 32776 bytes.
    EXPECT_LE(use.most_held, 2 * (kBudget + 4));
  }
  BundleWalkUse use;
  stream_walk({7, 0, 0}, pair.index, pair.bundle, kBudget, &use);
  // The 64 tiles come to about 642 kB, so the walk holds less than a twentieth of them at once.
  EXPECT_LT(use.most_held, pair.bundle.size() / 20);
  EXPECT_EQ(stream_walk({7, 0, 0}, pair.index, pair.bundle, kBudget).size(), 64u);

  const std::string tail = "unread tail";
  // Needs a name of its own because ForwardBytes keeps a reference to it.
  const std::string data = pair.bundle + tail;
  ForwardBytes source(data);
  ASSERT_TRUE(
      stream_bundle_tiles({7, 0, 0}, bytes(pair.index), source, "b.bundle", [](const BundleTile&) { return ok(); }));
  // The last record ends the bundle, so the source must stop there with the tail untouched.
  EXPECT_EQ(source.position(), pair.bundle.size());
}

// Three ways a streamed walk ends early, with the tiles visited before that counted. Unlike a bad
// record, which is passed over, each of these must come back as an error.
TEST(Bundle, streamed_walk_refusals) {
  const auto pair = make_bundle({{0, "small"}, {1, std::string(5000, 'x')}, {2, "after"}});
  struct Case {
    const char* what;
    std::string bundle;
    uint64_t max_tile;
    // Left empty, it stands for a visitor that accepts each tile.
    std::function<Status(const BundleTile&)> visit;
    std::string message;
    // Includes the visit that fails: the visitor case refuses row 1, its second tile, so it counts
    // 2.
    size_t visits;
  };
  const Case cases[] = {
      {"tile over the budget", pair.bundle, 4096, nullptr,
       "reading b.bundle: a tile of 5000 bytes at byte " + std::to_string(offset_of(pair.index, 1)) +
           " is more than the 4096 bytes a tile may have",
       1},
      {"a read that fails", pair.bundle.substr(0, pair.bundle.size() - 1), kMaxBundleTileBytes, nullptr,
       "reading b.bundle: the entry ended early", 2},
      {"visitor failure", pair.bundle, kMaxBundleTileBytes,
       [](const BundleTile& tile) { return tile.row == 1 ? fail("writing tile: disk full") : ok(); },
       "writing tile: disk full", 2},
  };
  for (const Case& c : cases) {
    // The bundle's declared size stays the whole one, as an entry declares it.
    std::string data = c.bundle;
    // Claims the full size but runs out one byte early. If size() gave the shorter length, the
    // last record would look too long and be passed over, and the failing read would not be
    // reached.
    struct Short final : ForwardSource {
      ForwardBytes inner;
      uint64_t declared;
      Short(const std::string& d, uint64_t n) : inner(d), declared(n) {}
      uint64_t size() const override { return declared; }
      Status read(std::span<uint8_t> out) override { return inner.read(out); }
      Status skip(uint64_t count) override { return inner.skip(count); }
    } source(data, pair.bundle.size());
    size_t visits = 0;
    Status status = stream_bundle_tiles(
        {2, 0, 0}, bytes(pair.index), source, "b.bundle",
        [&](const BundleTile& tile) {
          // Counted before the visitor is asked, so a refused tile counts too.
          ++visits;
          return c.visit ? c.visit(tile) : ok();
        },
        c.max_tile);
    ASSERT_FALSE(status) << c.what;
    EXPECT_EQ(status.error(), c.message) << c.what;
    EXPECT_EQ(visits, c.visits) << c.what;
  }
}

// The three bytes FF D8 FF mean JPEG; anything else is called png, including GIF data, two bytes
// of a JPEG start and no data at all.
TEST(Bundle, sniffs_jpeg_by_its_first_three_bytes) {
  struct Case {
    std::string data;
    const char* format;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0rest", "jpg"},
      {"\xFF\xD8\xFF", "jpg"},
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\xFF\xD8", "png"},
      {"", "png"},
      {"GIF89a", "png"},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_tile_format(bytes(c.data)), c.format);
}

}  // namespace
}  // namespace quillet
