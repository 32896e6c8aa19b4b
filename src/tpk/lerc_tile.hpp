#pragma once
// One LERC2-compressed elevation tile decoded to heights; an older LERC1 ("CntZImage") blob is
// refused before the library sees it. A build without the LERC library says so instead of decoding.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace quillet {

struct LercTile {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> heights;  // rows from the north; NaN where the blob marks no data
};

// False in a build without the LERC library (the Windows build, for now).
bool lerc_decoding_available();

// The first band of the blob; the failure says why in a few words ("error 3 from the decoder").
Result<LercTile> decode_lerc_tile(std::span<const uint8_t> blob);

}  // namespace quillet
