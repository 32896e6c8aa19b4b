#pragma once
// Heights as the colours of terrain tiles: the two encodings web maps decode (a raster-dem
// source), with the range each can hold.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillet {

// What a raster-to-PMTiles conversion puts in its tiles.
enum class TileContent { kPicture, kTerrainRgb, kTerrarium };

// "picture", "terrain-rgb", "terrarium"; nothing for any other word.
std::optional<TileContent> parse_tile_content(std::string_view word);
std::string_view tile_content_word(TileContent content);

enum class TerrainEncoding { kTerrainRgb, kTerrarium };

// The height a pixel without data is encoded as: sea level, so hillshade sees a flat plain.
inline constexpr double kNoDataFillHeight = 0;

// The lowest and highest height the encoding holds, in metres.
double lowest_height(TerrainEncoding encoding);
double highest_height(TerrainEncoding encoding);

// The name a map's raster-dem source is given for the encoding ("mapbox", "terrarium").
std::string_view encoding_metadata_name(TerrainEncoding encoding);
// The encoding's name for the user ("Terrain-RGB", "Terrarium").
std::string_view encoding_display_name(TerrainEncoding encoding);

struct EncodedHeight {
  std::array<uint8_t, 3> rgb{};
  bool clamped = false;  // the height lay outside the encoding's range and was set to its nearest end
};

// The nearest colour to `height` (metres); a NaN height is encoded as kNoDataFillHeight.
EncodedHeight encode_height(TerrainEncoding encoding, double height);

// The height a map reads from the colour.
double decode_height(TerrainEncoding encoding, uint8_t r, uint8_t g, uint8_t b);

}  // namespace quillet
