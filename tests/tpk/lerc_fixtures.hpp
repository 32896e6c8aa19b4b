#pragma once
// LERC blobs for tests: LERC2 through the library's encoder, LERC1 ("CntZImage") written here
// from the public description of that older format, its values stored uncompressed.

#include <cstdint>
#include <string>
#include <vector>

namespace quillet::test {

// Heights, rows from the north; NaN marks a pixel without data.
std::string lerc2_blob(const std::vector<float>& heights, uint32_t side);
std::string lerc1_blob(const std::vector<float>& heights, uint32_t side);

}  // namespace quillet::test
