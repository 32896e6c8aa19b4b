#pragma once
// Gathering MBTiles files that each hold part of one tile set: the levels present, the tiles
// of one copied into another, the declared bounds widened.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.hpp"

namespace quillet {

// The zoom levels that hold at least one tile, lowest first.
Result<std::vector<uint32_t>> mbtiles_zoom_levels(const std::filesystem::path& path);

// Copies every tile of `from` into `into`, keeping tiles `into` already holds, and widens the
// declared minzoom of `into` to its lowest level.
Status merge_mbtiles_tiles(const std::filesystem::path& from, const std::filesystem::path& into);

// Widens the declared bounds of `into` to take in those of `from` (each side keeps the text of
// the file that reaches furthest); bounds that cannot be read leave `into` as it was.
Status widen_mbtiles_bounds(const std::filesystem::path& from, const std::filesystem::path& into);

// Sets the declared bounds of `into` to west, south, east, north in degrees, each the shortest
// text that reads back to its number.
Status set_mbtiles_bounds(const std::filesystem::path& into, const std::array<double, 4>& bounds);

}  // namespace quillet
