#pragma once
// LERC blobs for tests: LERC2 through the library's encoder, LERC1 ("CntZImage") written here
// from the public description of that older format, its values stored uncompressed.

#include <cstdint>
#include <string>
#include <vector>

#include "tpk/elevation_raster.hpp"

namespace quillet::test {

// The decoder program's own code, called in this process: for tiles the tests made themselves.
class InProcessLercDecoder final : public LercTileDecoder {
 public:
  Result<LercTile> decode(std::span<const uint8_t> blob) override;
};

// Heights, rows from the north; NaN marks a pixel without data.
std::string lerc2_blob(const std::vector<float>& heights, uint32_t side);
// Heights stored as LERC's short (2), uchar (1) or double (7); they must fit the type.
std::string lerc2_typed_blob(const std::vector<double>& heights, uint32_t side, int data_type);
std::string lerc1_blob(const std::vector<float>& heights, uint32_t side);

}  // namespace quillet::test
