/*
 * Turns heights in metres into 24-bit colour codes and back, and maps the words for tile contents
 * to and from their enum. Both encodings are a base plus a count of steps: encode_height subtracts
 * the base, rounds to whole steps and spreads the number over R, G and B, from which decode_height
 * rebuilds the height. The range functions use the same constants, so the range they state agrees
 * with the clamping.
 */
#include "convert/terrain_encoding.hpp"

#include <cmath>

namespace quillet {
namespace {

// Terrain-RGB: height = -10000 + (R * 65536 + G * 256 + B) * 0.1.
constexpr double kRgbBase = -10000;
constexpr double kRgbStep = 0.1;
// Terrarium: height = R * 256 + G + B / 256 - 32768.
constexpr double kTerrariumBase = -32768;
constexpr double kTerrariumStepsPerMetre = 256;
// The largest number three 8-bit channels hold, 16777215.
constexpr uint32_t kLargestCode = 0xFFFFFF;

}  // namespace

std::optional<TileContent> parse_tile_content(std::string_view word) {
  if (word == "picture") return TileContent::kPicture;
  if (word == "terrain-rgb") return TileContent::kTerrainRgb;
  if (word == "terrarium") return TileContent::kTerrarium;
  return std::nullopt;
}

std::string_view tile_content_word(TileContent content) {
  switch (content) {
    case TileContent::kTerrainRgb:
      return "terrain-rgb";
    case TileContent::kTerrarium:
      return "terrarium";
    case TileContent::kPicture:
      break;
  }
  return "picture";
}

double lowest_height(TerrainEncoding encoding) {
  return encoding == TerrainEncoding::kTerrainRgb ? kRgbBase : kTerrariumBase;
}

double highest_height(TerrainEncoding encoding) {
  // With the largest code this gives 1667721.5 m for Terrain-RGB and about 32767.996 m for
  // Terrarium.
  return encoding == TerrainEncoding::kTerrainRgb ? kRgbBase + kLargestCode * kRgbStep
                                                  : kTerrariumBase + kLargestCode / kTerrariumStepsPerMetre;
}

std::string_view encoding_metadata_name(TerrainEncoding encoding) {
  return encoding == TerrainEncoding::kTerrainRgb ? "mapbox" : "terrarium";
}

std::string_view encoding_display_name(TerrainEncoding encoding) {
  return encoding == TerrainEncoding::kTerrainRgb ? "Terrain-RGB" : "Terrarium";
}

EncodedHeight encode_height(TerrainEncoding encoding, double height) {
  EncodedHeight out;
  // NaN is replaced before the arithmetic, since it would fail both range tests below and reach
  // the integer cast.
  if (std::isnan(height)) height = kNoDataFillHeight;
  const double steps = encoding == TerrainEncoding::kTerrainRgb ? (height - kRgbBase) / kRgbStep
                                                                : (height - kTerrariumBase) * kTerrariumStepsPerMetre;
  const double rounded = std::round(steps);
  uint32_t code = 0;
  if (rounded < 0) {
    out.clamped = true;
  } else if (rounded > kLargestCode) {
    // Never wrapped: a peak above the range stays the highest the encoding holds.
    out.clamped = true;
    code = kLargestCode;
  } else {
    code = static_cast<uint32_t>(rounded);
  }
  // In Terrain-RGB 100 m is (100 + 10000) / 0.1 = 101000 steps, stored as R 1, G 138, B 136.
  out.rgb = {static_cast<uint8_t>(code >> 16), static_cast<uint8_t>((code >> 8) & 0xFF),
             static_cast<uint8_t>(code & 0xFF)};
  return out;
}

double decode_height(TerrainEncoding encoding, uint8_t r, uint8_t g, uint8_t b) {
  if (encoding == TerrainEncoding::kTerrainRgb) return kRgbBase + (r * 65536.0 + g * 256.0 + b) * kRgbStep;
  return r * 256.0 + g + b / kTerrariumStepsPerMetre + kTerrariumBase;
}

}  // namespace quillet
