#pragma once
// Fixed-width little-endian integers, as the zip, bundle and PMTiles formats store them.

#include <cstddef>
#include <cstdint>

namespace quillet {

// The unsigned integer of `width` bytes (1 to 8) at `at`, least significant byte first.
constexpr std::uint64_t read_le(const std::uint8_t* at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i > 0; --i) value = (value << 8) | at[i - 1];
  return value;
}

// Writes the low `width` bytes (1 to 8) of `value` at `at`, least significant byte first.
constexpr void write_le(std::uint8_t* at, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace quillet
