#pragma once
// One LERC blob to the answer the converter reads (tpk/lerc_tile.hpp): its first band's heights
// and validity, or a refusal saying why in a few words.

#include <cstdint>
#include <span>
#include <string>

namespace quillet::lerc_decode {

std::string answer_for(std::span<const uint8_t> blob);

}  // namespace quillet::lerc_decode
