// The decoder child's answers as the converter reads them: any bytes give a length or a
// failure, the length known from a head never changes as more bytes come, and an answer of
// that length gives heights of the size it declares or a failure text.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tpk/lerc_tile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  auto whole = quillet::lerc_answer_length(all);
  // As the bytes arrive from a pipe: each head agrees with the whole.
  for (std::size_t n = 0; n < size && n < 64; ++n) {
    auto head = quillet::lerc_answer_length(all.first(n));
    if (!head) {
      if (whole) __builtin_trap();
      continue;
    }
    if (*head && (!whole || !*whole || **head != **whole)) __builtin_trap();
  }
  if (!whole || !*whole || **whole > size) return 0;
  auto tile = quillet::read_lerc_answer(all.first(**whole));
  if (tile && (tile->width == 0 || tile->width > quillet::kMaxLercSide || tile->height > quillet::kMaxLercSide ||
               tile->heights.size() != std::size_t{tile->width} * tile->height)) {
    __builtin_trap();
  }
  if (!tile && tile.error().empty()) __builtin_trap();
  return 0;
}
