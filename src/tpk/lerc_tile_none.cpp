// The build without the LERC decoder: elevation packages are refused with a sentence.
#include "tpk/lerc_tile.hpp"

namespace quillet {

bool lerc_decoding_available() { return false; }

Result<LercTile> decode_lerc_tile(std::span<const uint8_t>) {
  return fail("this build of Quillet Tile Converter does not decode LERC elevation tiles");
}

}  // namespace quillet
