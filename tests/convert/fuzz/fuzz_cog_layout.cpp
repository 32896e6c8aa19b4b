// The first bytes of any file: the COG structure check answers yes or no, never reads past
// them, never loops; a verdict reached within a head stands for any longer head.
#include <cstddef>
#include <cstdint>
#include <span>

#include "convert/cog_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const bool whole = quillet::is_cog_layout(bytes);
  // Everything a yes needed lay inside the shorter head, and reads the same in the longer one.
  if (quillet::is_cog_layout(bytes.first(size / 2)) && !whole) __builtin_trap();
  return 0;
}
