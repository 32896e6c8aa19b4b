/*
 * Frames and parses the messages that pass between this program and the LERC decoder.
 * lerc_request, lerc_heights_answer and lerc_refusal_answer build them; lerc_answer_length works
 * out from an answer's first bytes how long it will be, so that a reader can collect that many,
 * and read_lerc_answer turns the complete answer into a LercTile or a failure. The range checks on
 * sides and type live in lerc_answer_length, which read_lerc_answer calls before it touches any
 * field. No state is kept between calls.
 */
#include "tpk/lerc_tile.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace quillet {
namespace {

constexpr std::string_view kMagic = "QLT1";
constexpr uint32_t kHeights = 0;
constexpr uint32_t kRefusal = 1;
constexpr std::size_t kKindEnd = 8;
// Magic and kind take 8 bytes, so the heights head is 8 + 12 = 20 bytes and the refusal head 8 + 4
// = 12.
constexpr std::size_t kHeightsHead = kKindEnd + 12;
constexpr std::size_t kRefusalHead = kKindEnd + 4;

const Failure kNonsense = Failure{"the decoder's answer makes no sense"};

void put_u32(std::string& out, uint32_t value) {
  uint8_t bytes[4];
  write_le(bytes, value, 4);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

uint32_t u32_at(std::span<const uint8_t> bytes, std::size_t at) {
  return static_cast<uint32_t>(read_le(bytes.data() + at, 4));
}

std::string answer_head(uint32_t kind) {
  std::string out(kMagic);
  put_u32(out, kind);
  return out;
}

}  // namespace

bool lerc_decoding_available() {
#ifdef QUILLET_LERC_DECODER
  return true;
#else
  return false;
#endif
}

// Numbers above kLercDouble also give true; lerc_answer_length turns those down before it asks.
bool lerc_type_fits_float(uint32_t data_type) {
  return data_type != kLercInt && data_type != kLercUint && data_type != kLercDouble;
}

std::string lerc_request(std::span<const uint8_t> blob) {
  std::string out;
  out.reserve(4 + blob.size());
  put_u32(out, static_cast<uint32_t>(blob.size()));
  out.append(reinterpret_cast<const char*>(blob.data()), blob.size());
  return out;
}

// `values` and `valid` must each hold width * height items, which is not compared here: the reader
// derives both lengths from the sides alone.
std::string lerc_heights_answer(uint32_t width, uint32_t height, uint32_t data_type, std::span<const double> values,
                                std::span<const uint8_t> valid) {
  std::string out = answer_head(kHeights);
  put_u32(out, width);
  put_u32(out, height);
  put_u32(out, data_type);
  if (lerc_type_fits_float(data_type)) {
    const std::size_t at = out.size();
    out.resize(at + values.size() * sizeof(float));
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto f = static_cast<float>(values[i]);
      std::memcpy(out.data() + at + i * sizeof(float), &f, sizeof(float));
    }
  } else {
    out.append(reinterpret_cast<const char*>(values.data()), values.size_bytes());
  }
  out.append(reinterpret_cast<const char*>(valid.data()), valid.size());
  return out;
}

std::string lerc_refusal_answer(std::string_view text) {
  if (text.size() > kMaxLercRefusalBytes) text = text.substr(0, kMaxLercRefusalBytes);
  std::string out = answer_head(kRefusal);
  put_u32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
  return out;
}

Result<std::optional<std::size_t>> lerc_answer_length(std::span<const uint8_t> bytes) {
  // Compares as much of the magic as has arrived: "QL" waits for more, "QX" fails at once, and no
  // bytes at all give nullopt.
  const std::size_t magic = std::min(bytes.size(), kMagic.size());
  if (magic > 0 && std::memcmp(bytes.data(), kMagic.data(), magic) != 0) return kNonsense;
  if (bytes.size() < kKindEnd) return std::optional<std::size_t>();
  const uint32_t kind = u32_at(bytes, 4);
  if (kind == kRefusal) {
    if (bytes.size() < kRefusalHead) return std::optional<std::size_t>();
    const uint32_t length = u32_at(bytes, kKindEnd);
    if (length > kMaxLercRefusalBytes) return kNonsense;
    return std::optional<std::size_t>(kRefusalHead + length);
  }
  if (kind != kHeights) return kNonsense;
  if (bytes.size() < kHeightsHead) return std::optional<std::size_t>();
  const uint32_t width = u32_at(bytes, kKindEnd);
  const uint32_t height = u32_at(bytes, kKindEnd + 4);
  const uint32_t type = u32_at(bytes, kKindEnd + 8);
  if (width == 0 || height == 0 || width > kMaxLercSide || height > kMaxLercSide || type > kLercDouble) {
    return kNonsense;
  }
  const std::size_t pixels = std::size_t{width} * height;
  const std::size_t value = lerc_type_fits_float(type) ? sizeof(float) : sizeof(double);
  // Each pixel takes its value and one validity byte: a 2 by 2 float tile is 20 + 4 * (4 + 1) = 40
  // bytes, a double one 20 + 4 * (8 + 1) = 56.
  return std::optional<std::size_t>(kHeightsHead + pixels * (value + 1));
}

Result<LercTile> read_lerc_answer(std::span<const uint8_t> answer) {
  auto length = lerc_answer_length(answer);
  if (!length) return std::move(length).failure();
  // Past this line the whole head is present and the body has exactly the length the head implies,
  // so the reads below need no bounds checks of their own.
  if (!*length || **length != answer.size()) return kNonsense;
  if (u32_at(answer, 4) == kRefusal) {
    const std::string_view text(reinterpret_cast<const char*>(answer.data()) + kRefusalHead,
                                answer.size() - kRefusalHead);
    if (text.empty() || !is_valid_utf8(text)) return kNonsense;
    for (const char c : text) {
      // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
      // every non-ASCII text would be refused.
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return kNonsense;
    }
    return fail(std::string(text));
  }
  LercTile tile;
  tile.width = u32_at(answer, kKindEnd);
  tile.height = u32_at(answer, kKindEnd + 4);
  tile.data_type = u32_at(answer, kKindEnd + 8);
  const std::size_t pixels = std::size_t{tile.width} * tile.height;
  tile.heights.resize(pixels);
  const uint8_t* values = answer.data() + kHeightsHead;
  std::size_t value_bytes = sizeof(double);
  if (lerc_type_fits_float(tile.data_type)) {
    value_bytes = sizeof(float);
    for (std::size_t i = 0; i < pixels; ++i) {
      float f = 0;
      std::memcpy(&f, values + i * sizeof(float), sizeof(float));
      tile.heights[i] = f;
    }
  } else {
    std::memcpy(tile.heights.data(), values, pixels * sizeof(double));
  }
  const uint8_t* valid = values + pixels * value_bytes;
  for (std::size_t i = 0; i < pixels; ++i) {
    if (valid[i] > 1) return kNonsense;
    if (valid[i] == 0) tile.heights[i] = std::numeric_limits<double>::quiet_NaN();
  }
  return tile;
}

}  // namespace quillet
