/*
 * Turns one blob into an answer string in stages, each of which can end in a refusal: the leading
 * mark, the header, the limits on the dimensions, then the full decode. The buffers are sized from
 * the header's figures, so the limits have to be checked before anything is allocated. What the
 * library decodes is then cut down in place to one height and one validity flag per pixel.
 */
#include "decode.hpp"

#include <Lerc_c_api.h>
#include <Lerc_types.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "tpk/lerc_tile.hpp"

namespace quillet::lerc_decode {
namespace {

constexpr int kInfoSize = static_cast<int>(LercNS::InfoArrOrder::_last);
constexpr int kRangeSize = static_cast<int>(LercNS::DataRangeArrOrder::_last);
// Caps depth, bands and their product alike: 8 values in 2 bands make 16 and pass, 8 in 3 make 24
// and are refused.
constexpr unsigned kMaxLayers = 16;

// LERC1 ("CntZImage ") blobs are not handed to the library: its 4.0 LERC1 decoder copies past
// the end of a crafted blob, which in this process could come back as heights instead of a crash.
constexpr std::string_view kLerc1Mark = "CntZImage ";

bool is_lerc1(std::span<const uint8_t> blob) {
  // The length test must stay first, since std::equal is given no end for the blob.
  return blob.size() >= kLerc1Mark.size() && std::equal(kLerc1Mark.begin(), kLerc1Mark.end(), blob.begin(),
                                                        [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

unsigned info_at(const unsigned (&info)[kInfoSize], LercNS::InfoArrOrder field) {
  return info[static_cast<int>(field)];
}

}  // namespace

std::string answer_for(std::span<const uint8_t> blob) {
  if (blob.empty()) return lerc_refusal_answer("the tile is empty");
  if (is_lerc1(blob)) {
    return lerc_refusal_answer(
        "it is in the first LERC encoding, which this program does not read; export the package again with "
        "LERC2 elevation tiles");
  }
  unsigned info[kInfoSize] = {};
  double range[kRangeSize] = {};
  const auto size = static_cast<unsigned>(blob.size());
  if (const lerc_status st = lerc_getBlobInfo(blob.data(), size, info, range, kInfoSize, kRangeSize); st != 0) {
    return lerc_refusal_answer("it is not LERC data (error " + std::to_string(st) + " from the decoder)");
  }
  const unsigned cols = info_at(info, LercNS::InfoArrOrder::nCols);
  const unsigned rows = info_at(info, LercNS::InfoArrOrder::nRows);
  const unsigned depth = info_at(info, LercNS::InfoArrOrder::nDepth);
  const unsigned bands = info_at(info, LercNS::InfoArrOrder::nBands);
  const unsigned type = info_at(info, LercNS::InfoArrOrder::dataType);
  // Depth and bands are each limited before they are multiplied, so the product is at most 256 and
  // cannot wrap around to a small number.
  if (cols == 0 || rows == 0 || cols > kMaxLercSide || rows > kMaxLercSide || depth == 0 || bands == 0 ||
      depth > kMaxLayers || bands > kMaxLayers || depth * bands > kMaxLayers || type > kLercDouble) {
    return lerc_refusal_answer("its size, " + std::to_string(cols) + " × " + std::to_string(rows) + " × " +
                               std::to_string(depth) + " × " + std::to_string(bands) +
                               ", is not that of an elevation tile");
  }
  const std::size_t pixels = std::size_t{cols} * rows;
  // Holds every value of every band, while the mask below has one byte per pixel and band,
  // whatever the depth.
  std::vector<double> values(pixels * depth * bands);
  std::vector<unsigned char> valid(pixels * bands);
  if (const lerc_status st =
          lerc_decodeToDouble(blob.data(), size, static_cast<int>(bands), valid.data(), static_cast<int>(depth),
                              static_cast<int>(cols), static_cast<int>(rows), static_cast<int>(bands), values.data());
      st != 0) {
    return lerc_refusal_answer("it does not decode (error " + std::to_string(st) + " from the decoder)");
  }
  // The first value of the first band is the height.
  if (depth > 1) {
    // A pixel's values lie side by side, so with depth 3 pixel 2 takes values[6]. Going forward in
    // place works because i * depth is never below i: no source is overwritten before it is read.
    for (std::size_t i = 0; i < pixels; ++i) values[i] = values[i * depth];
  }
  // Bands follow one another, so cutting both arrays to one pixel count leaves the first band
  // alone.
  values.resize(pixels);
  valid.resize(pixels);
  for (unsigned char& v : valid) v = v != 0 ? 1 : 0;
  return lerc_heights_answer(cols, rows, type, values, valid);
}

}  // namespace quillet::lerc_decode
