#pragma once
// LERC elevation tiles are decoded by a program of their own (tools/lerc-decode), never inside
// this one: the system's LERC library can abort or read past a crafted tile. This is what the
// two sides say to each other, one tile at a time, on the decoder's standard input and output:
//   request: blob length (u32), the blob
//   answer:  "QLT1", kind (u32), then
//            heights: columns, rows, LERC data type (u32 each), the heights (rows from the north,
//                     this machine's byte order: f32 each for the types a float holds exactly,
//                     f64 for 32-bit integers and doubles), one validity byte (0 or 1) each
//            refusal: text length (u32), UTF-8 text saying why in a few words
// Integers are little-endian. The decoder ends at the end of its input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet {

inline constexpr std::size_t kMaxLercBlobBytes = 16u << 20;
// Far more than any cache's tile, and small enough that a lying answer can't make us allocate much.
inline constexpr uint32_t kMaxLercSide = 1024;
inline constexpr std::size_t kMaxLercRefusalBytes = 600;
// LERC's own data type numbers: char, uchar, short, ushort, int, uint, float, double.
inline constexpr uint32_t kLercInt = 4;
inline constexpr uint32_t kLercUint = 5;
inline constexpr uint32_t kLercFloat = 6;
inline constexpr uint32_t kLercDouble = 7;

struct LercTile {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t data_type = kLercFloat;  // as the blob declares it
  std::vector<double> heights;      // rows from the north; NaN where the blob marks no data
};

// True where this build ships the decoder program (not the Windows build, which has no LERC library).
bool lerc_decoding_available();

// The request frame for one blob.
std::string lerc_request(std::span<const uint8_t> blob);

// True for the LERC types whose every value a float holds exactly (up to 16-bit integers, floats).
bool lerc_type_fits_float(uint32_t data_type);

// The decoder's answers.
std::string lerc_heights_answer(uint32_t width, uint32_t height, uint32_t data_type, std::span<const double> values,
                                std::span<const uint8_t> valid);
std::string lerc_refusal_answer(std::string_view text);

// The length of the answer `bytes` begins with, once its head is there (nullopt before); a
// failure for bytes no answer begins with.
Result<std::optional<std::size_t>> lerc_answer_length(std::span<const uint8_t> bytes);

// The tile held by an answer of exactly lerc_answer_length() bytes; a refusal is a failure with
// the decoder's text, anything malformed a failure saying the answer makes no sense.
Result<LercTile> read_lerc_answer(std::span<const uint8_t> answer);

}  // namespace quillet
