#include "tpk/lerc_tile.hpp"

#include <Lerc_c_api.h>
#include <Lerc_types.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quillet {
namespace {

constexpr int kInfoSize = static_cast<int>(LercNS::InfoArrOrder::_last);
constexpr int kRangeSize = static_cast<int>(LercNS::DataRangeArrOrder::_last);
// Far more than any cache's tile, and small enough that a lying header can't make us allocate much.
constexpr unsigned kMaxSide = 4096;

// LERC1 ("CntZImage ") blobs are not handed to the library: fuzzing found liblerc 4.0's LERC1
// decoder dividing by a count it never checks and copying a megabyte past a 1 KB blob, on
// crafted tiles. Only LERC2, which the library bounds, is decoded.
constexpr std::string_view kLerc1Mark = "CntZImage ";

bool is_lerc1(std::span<const uint8_t> blob) {
  return blob.size() >= kLerc1Mark.size() && std::equal(kLerc1Mark.begin(), kLerc1Mark.end(), blob.begin(),
                                                        [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

unsigned info_at(const unsigned (&info)[kInfoSize], LercNS::InfoArrOrder field) {
  return info[static_cast<int>(field)];
}

}  // namespace

bool lerc_decoding_available() { return true; }

Result<LercTile> decode_lerc_tile(std::span<const uint8_t> blob) {
  if (blob.empty()) return fail("the tile is empty");
  if (blob.size() > std::numeric_limits<unsigned>::max()) return fail("the tile is too large");
  if (is_lerc1(blob)) {
    return fail(
        "it is in the first LERC encoding, which this program does not read; export the package again with "
        "LERC2 elevation tiles");
  }
  unsigned info[kInfoSize] = {};
  double range[kRangeSize] = {};
  const auto size = static_cast<unsigned>(blob.size());
  if (const lerc_status st = lerc_getBlobInfo(blob.data(), size, info, range, kInfoSize, kRangeSize); st != 0) {
    return fail("it is not LERC data (error " + std::to_string(st) + " from the decoder)");
  }
  const unsigned cols = info_at(info, LercNS::InfoArrOrder::nCols);
  const unsigned rows = info_at(info, LercNS::InfoArrOrder::nRows);
  const unsigned depth = info_at(info, LercNS::InfoArrOrder::nDepth);
  const unsigned bands = info_at(info, LercNS::InfoArrOrder::nBands);
  if (cols == 0 || rows == 0 || cols > kMaxSide || rows > kMaxSide || depth == 0 || bands == 0 || depth > 16 ||
      bands > 16) {
    return fail("its size, " + std::to_string(cols) + " × " + std::to_string(rows) + " × " + std::to_string(depth) +
                " × " + std::to_string(bands) + ", is not that of an elevation tile");
  }
  const std::size_t pixels = std::size_t{cols} * rows;
  std::vector<double> values(pixels * depth * bands);
  std::vector<unsigned char> valid(pixels * bands);
  const int masks = static_cast<int>(bands);
  if (const lerc_status st =
          lerc_decodeToDouble(blob.data(), size, masks, valid.data(), static_cast<int>(depth), static_cast<int>(cols),
                              static_cast<int>(rows), static_cast<int>(bands), values.data());
      st != 0) {
    return fail("it does not decode (error " + std::to_string(st) + " from the decoder)");
  }
  LercTile tile{cols, rows, std::vector<float>(pixels)};
  for (std::size_t i = 0; i < pixels; ++i) {
    // The first value of the first band is the height.
    tile.heights[i] = valid[i] != 0 ? static_cast<float>(values[i * depth]) : std::numeric_limits<float>::quiet_NaN();
  }
  return tile;
}

}  // namespace quillet
