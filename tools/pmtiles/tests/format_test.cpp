/*
 * Pins down the byte format of PMTiles parts: varints, directories, the header and fixed-point
 * degrees. Encoders are compared with bytes written out by hand, so an encoder and decoder that
 * share a mistake can't pass by agreeing with each other. Decoders are also fed damaged input and
 * must answer with an error that names the problem.
 */
#include "pmtiles/format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quillet::pmtiles {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each byte carries seven bits, lowest first, with the top bit set while more follow. 300 has low
// bits 0x2c, stored as 0xac, and 300 >> 7 = 2 follows. The largest 64-bit value needs ten bytes,
// the last holding a single bit.
TEST(PmtilesFormat, varints_are_little_endian_base_128) {
  const std::pair<std::uint64_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {std::numeric_limits<std::uint64_t>::max(), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& [value, bytes] : cases) {
    Bytes out;
    append_varint(out, value);
    EXPECT_EQ(out, bytes) << value;
  }
}

TEST(PmtilesFormat, directory_encoding_is_columnar_with_delta_ids_and_zero_for_contiguous_offsets) {
  const std::vector<Entry> entries = {{5, 0, 42, 1}, {6, 42, 10, 2}, {9, 0, 42, 1}, {10, 52, 7, 1}};
  // The count 4, then the id deltas 5, 1, 3, 1, the run lengths, the lengths and the offsets. The
  // second offset, 42, is where the first entry ends (0 + 42), hence 0; the last, 52, does not
  // follow the third entry's end at 42 and is stored as 53.
  const Bytes expected = {4, 5, 1, 3, 1, 1, 2, 1, 1, 42, 10, 42, 7,
                          // The first offset is always stored +1; a contiguous one as 0.
                          1, 0, 1, 53};
  EXPECT_EQ(encode_directory(entries), expected);
  auto decoded = decode_directory(expected);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, entries);
}

// An entry takes at least four bytes, one per column, so a count of 1 with three bytes left is
// refused at once. A tenth varint byte above 1 would not fit 64 bits and is reported as truncated
// as well. The last case holds a run length of 2^35 - 1, too large for 32 bits.
TEST(PmtilesFormat, directory_decoding_refuses_damaged_input) {
  const std::pair<Bytes, std::string> cases[] = {
      {{}, "truncated"},
      {{1, 5, 1, 42}, "count exceeds"},
      {{1, 5, 1, 42, 1, 0}, "trailing"},
      {{1, 5, 1, 42, 0}, "first directory entry has no offset"},
      {{2, 5, 1, 1, 1, 9, 9, 1, 0x80}, "truncated"},
      {{1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 1, 1}, "truncated"},
      {{1, 5, 0xff, 0xff, 0xff, 0xff, 0x7f, 1, 1}, "run length overflows"},
  };
  for (const auto& [bytes, want] : cases) {
    auto decoded = decode_directory(bytes);
    ASSERT_FALSE(decoded) << want;
    EXPECT_NE(decoded.error().find(want), std::string::npos) << decoded.error() << " / wanted " << want;
  }
}

TEST(PmtilesFormat, header_round_trips_with_fields_at_their_offsets) {
  Header h;
  h.root_offset = 127;
  h.root_length = 300;
  // Eight different byte values, so that a wrong byte order or a shifted field shows up at bytes
  // 24 and 31 below.
  h.metadata_offset = 0x0102030405060708ULL;
  h.metadata_length = 9;
  h.leaf_offset = 10;
  h.leaf_length = 11;
  h.data_offset = 16384;
  h.data_length = 13;
  h.addressed_tiles = 14;
  h.tile_entries = 15;
  h.tile_contents = 16;
  h.clustered = true;
  h.internal_compression = Compression::kGzip;
  h.tile_compression = Compression::kNone;
  h.tile_type = TileType::kWebp;
  h.min_zoom = 2;
  h.max_zoom = 20;
  h.min_lon_e7 = to_e7(-180.0);
  h.min_lat_e7 = to_e7(-85.0511287798);
  h.max_lon_e7 = to_e7(180.0);
  h.max_lat_e7 = to_e7(85.0511287798);
  h.center_zoom = 3;
  h.center_lon_e7 = to_e7(-0.00000005);
  h.center_lat_e7 = to_e7(45.5);
  const auto bytes = serialize_header(h);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 7), "PMTiles");
  EXPECT_EQ(bytes[7], 3);
  EXPECT_EQ(bytes[24], 0x08);  // little endian
  EXPECT_EQ(bytes[31], 0x01);
  // Eight bytes of magic and version plus eleven 64-bit fields put the first single-byte field at
  // 96. The four 32-bit bounds fill 102 to 117, which leaves the center zoom at 118.
  EXPECT_EQ(bytes[96], 1);
  EXPECT_EQ(bytes[97], 2);
  EXPECT_EQ(bytes[99], 4);
  EXPECT_EQ(bytes[101], 20);
  EXPECT_EQ(bytes[118], 3);
  auto parsed = parse_header(bytes);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, h);
  EXPECT_EQ(h.min_lat_e7, -850511288);
  EXPECT_EQ(h.center_lon_e7, -1);  // rounded to nearest, not truncated
}

TEST(PmtilesFormat, header_parsing_refuses_other_files) {
  Header h;
  auto good = serialize_header(h);
  // Each copy differs from the good header in one byte, so the refusal can only come from that
  // byte.
  auto version4 = good;
  version4[7] = 4;
  auto bad_magic = good;
  bad_magic[0] = 'X';
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 100), "too short"},
      {std::vector<std::uint8_t>(version4.begin(), version4.end()), "version 4"},
      {std::vector<std::uint8_t>(bad_magic.begin(), bad_magic.end()), "no PMTiles magic"},
  };
  for (const auto& [bytes, want] : cases) {
    auto parsed = parse_header(bytes);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().find(want), std::string::npos) << parsed.error();
  }
}

// 1e9 degrees would be 1e16 in units of 1e-7, far beyond 32 bits, and must stop at the limit.
// 12.3456789 has exactly seven decimals and survives the round trip.
TEST(PmtilesFormat, fixed_point_degrees_clamp_instead_of_wrapping) {
  EXPECT_EQ(to_e7(180.0), 1800000000);
  EXPECT_EQ(to_e7(1e9), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_e7(-1e9), std::numeric_limits<std::int32_t>::min());
  EXPECT_DOUBLE_EQ(from_e7(to_e7(12.3456789)), 12.3456789);
}

}  // namespace
}  // namespace quillet::pmtiles
