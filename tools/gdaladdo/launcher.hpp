#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet {

// True when the file is an SQLite database whose first stored tile is a WebP image.
bool mbtiles_holds_webp(const std::string& path);

// The argument list for the system's gdaladdo: unchanged, or with "-oo TILE_FORMAT=WEBP" put
// before the dataset name when the dataset is an MBTiles of WebP tiles and no TILE_FORMAT is given.
std::vector<std::string> gdaladdo_arguments(const std::vector<std::string>& args);

// The program hands this gdaladdo its own scratch MBTiles only, and GDAL would open anything
// else by its content: a dataset that is there and is no SQLite database is refused with this
// sentence.
std::optional<std::string> refusal(const std::vector<std::string>& args);

// Runs `program` in place of this process, so progress, exit code and cancellation pass
// straight through; returns only when it cannot, with the system's text. Each platform
// supplies one implementation (platform/<name>/run_in_place_<name>.cpp, chosen by CMake).
std::string run_in_place(const std::string& program, const std::vector<std::string>& args);

}  // namespace quillet
