// LERC tile decoding: any bytes give heights of the size the blob declares, or a failure text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tpk/lerc_tile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tile = quillet::decode_lerc_tile(std::span<const uint8_t>(data, size));
  if (tile && tile->heights.size() != std::size_t{tile->width} * tile->height) __builtin_trap();
  return 0;
}
