/*
 * Builds LERC blobs from square grids of heights, where NaN marks a pixel without data, and
 * decodes blobs inside the calling process. Two builders go through the LERC library's encoder;
 * the third writes the CntZImage layout field by field. A grid must hold side times side heights,
 * since the blob declares that size.
 */
#include "lerc_fixtures.hpp"

#include <Lerc_c_api.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "decode.hpp"

namespace quillet::test {
namespace {

// Appends the value's bytes in the machine's own order; the type argument fixes the field's width
// in the blob.
template <typename T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

}  // namespace

Result<LercTile> InProcessLercDecoder::decode(std::span<const uint8_t> blob) {
  const std::string answer = lerc_decode::answer_for(blob);
  // The span only points into the answer string, which must therefore outlive this read.
  return read_lerc_answer({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
}

std::string lerc2_blob(const std::vector<float>& heights, uint32_t side) {
  std::vector<unsigned char> valid(heights.size());
  std::vector<float> values(heights.size());
  for (std::size_t i = 0; i < heights.size(); ++i) {
    // NaN becomes 0 in the values, so the mask alone tells a missing pixel from a real height of
    // 0.
    valid[i] = std::isnan(heights[i]) ? 0 : 1;
    values[i] = std::isnan(heights[i]) ? 0 : heights[i];
  }
  const int n = static_cast<int>(side);
  std::string out(heights.size() * 8 + 4096, '\0');
  unsigned written = 0;
  // A zero error bound keeps every Float32 height as it is.
  if (lerc_encode(values.data(), 6, 1, n, n, 1, 1, valid.data(), 0.0, reinterpret_cast<unsigned char*>(out.data()),
                  static_cast<unsigned>(out.size()), &written) != 0) {
    throw std::runtime_error("lerc_encode failed");
  }
  out.resize(written);
  return out;
}

std::string lerc2_typed_blob(const std::vector<double>& heights, uint32_t side, int data_type) {
  std::vector<unsigned char> valid(heights.size());
  std::vector<double> doubles(heights.size());
  std::vector<int16_t> shorts(heights.size());
  std::vector<uint8_t> bytes(heights.size());
  for (std::size_t i = 0; i < heights.size(); ++i) {
    valid[i] = std::isnan(heights[i]) ? 0 : 1;
    doubles[i] = std::isnan(heights[i]) ? 0 : heights[i];
    // The cast drops the fraction: 3.7 is stored as 3.
    shorts[i] = static_cast<int16_t>(doubles[i]);
    bytes[i] = static_cast<uint8_t>(doubles[i]);
  }
  const void* data = data_type == 2   ? static_cast<const void*>(shorts.data())
                     : data_type == 1 ? static_cast<const void*>(bytes.data())
                                      : static_cast<const void*>(doubles.data());
  // The choice above hands the doubles to types it does not know, so those must be refused before
  // the encoder reads them.
  if (data_type != 1 && data_type != 2 && data_type != 7) throw std::runtime_error("unsupported LERC test type");
  const int n = static_cast<int>(side);
  std::string out(heights.size() * 16 + 4096, '\0');
  unsigned written = 0;
  if (lerc_encode(data, static_cast<unsigned>(data_type), 1, n, n, 1, 1, valid.data(), 0.0,
                  reinterpret_cast<unsigned char*>(out.data()), static_cast<unsigned>(out.size()), &written) != 0) {
    throw std::runtime_error("lerc_encode failed");
  }
  out.resize(written);
  return out;
}

std::string lerc1_blob(const std::vector<float>& heights, uint32_t side) {
  constexpr int kVersion = 11;
  constexpr int kCntZType = 8;
  constexpr char kRawTile = 0;  // a tile's values as plain floats
  std::string out = "CntZImage ";
  put<int>(out, kVersion);
  put<int>(out, kCntZType);
  put<int>(out, static_cast<int>(side));  // height, then width
  put<int>(out, static_cast<int>(side));
  put<double>(out, 0.5);
  // The counts part: one tile of raw floats, 1 for data, 0 for none.
  std::string counts(1, kRawTile);
  // One flag byte, then four bytes for each pixel: a side of 2 gives a length of 17.
  for (const float h : heights) put<float>(counts, std::isnan(h) ? 0.0F : 1.0F);
  put<int>(out, 1);
  put<int>(out, 1);
  put<int>(out, static_cast<int>(counts.size()));
  put<float>(out, 1.0F);
  out += counts;
  // The heights part: one tile, a raw float for each pixel with data.
  std::string z(1, kRawTile);
  float highest = -INFINITY;
  for (const float h : heights) {
    // Missing pixels take no room here: a 2 by 2 grid with one NaN gives 1 + 3 * 4 = 13 bytes, and
    // the counts tell which pixels the heights belong to.
    if (std::isnan(h)) continue;
    put<float>(z, h);
    highest = std::fmax(highest, h);
  }
  put<int>(out, 1);
  put<int>(out, 1);
  put<int>(out, static_cast<int>(z.size()));
  put<float>(out, highest);
  out += z;
  return out;
}

}  // namespace quillet::test
