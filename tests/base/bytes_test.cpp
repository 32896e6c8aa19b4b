/*
 * Checks that read_le and write_le put the lowest byte first and that bytes past the given width
 * neither count nor change.
 */
#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quillet {
namespace {

TEST(Bytes, little_endian_round_trips_at_each_width) {
  struct Case {
    std::size_t width;
    std::uint64_t value;
    std::array<std::uint8_t, 8> bytes;
  };
  const Case cases[] = {
      {1, 0xAB, {0xAB}},
      {2, 0x0102, {0x02, 0x01}},
      {4, 0x06054b50, {0x50, 0x4b, 0x05, 0x06}},
      {5, 0xFF'0000'0001, {0x01, 0x00, 0x00, 0x00, 0xFF}},
      {8, 0x0102030405060708, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_le(c.bytes.data(), c.width), c.value) << c.width;
    // Must start zeroed: the whole array is compared, and the unlisted tail of each case's bytes
    // is zero too.
    std::array<std::uint8_t, 8> written{};
    write_le(written.data(), c.value, c.width);
    EXPECT_EQ(written, c.bytes) << c.width;
  }
}

TEST(Bytes, reading_stops_at_the_width) {
  const std::array<std::uint8_t, 4> bytes = {0x01, 0x02, 0xFF, 0xFF};
  EXPECT_EQ(read_le(bytes.data(), 2), 0x0201u);
  std::array<std::uint8_t, 4> out = {0xEE, 0xEE, 0xEE, 0xEE};
  // The value is cut to its low two bytes, 0x44 then 0x33; surviving 0xEE filler proves nothing
  // was written beyond.
  write_le(out.data(), 0x11223344, 2);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0x44, 0x33, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace quillet
