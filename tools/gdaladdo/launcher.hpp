#pragma once

#include <string>
#include <vector>

namespace quillet {

// True when the file is an SQLite database whose first stored tile is a WebP image.
bool mbtiles_holds_webp(const std::string& path);

// The argument list for the system's gdaladdo: unchanged, or with "-oo TILE_FORMAT=WEBP" put
// before the dataset name when the dataset is an MBTiles of WebP tiles and no TILE_FORMAT is given.
std::vector<std::string> gdaladdo_arguments(const std::vector<std::string>& args);

}  // namespace quillet
