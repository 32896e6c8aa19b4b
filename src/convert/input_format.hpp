#pragma once
// Inputs open as what their names claim. GDAL opens a file by its content, so a ".tif" that
// holds a VRT's XML would have the tools read other files or the network, and so would an
// overview or mask file beside a real GeoTIFF. The content is checked before any tool sees
// the file, and every tool run names the one driver it may use for each file.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillet {

// The tools' arguments that make them open the next file with one driver only.
inline const std::vector<std::string> kOpenAsGeoTiff = {"-if", "GTiff"};
inline const std::vector<std::string> kOpenAsMbtiles = {"-if", "MBTiles"};

// The file is a TIFF (classic or BigTIFF), and so is each overview or mask file GDAL would
// read with it ("{name}.ovr", "{name}.msk", in any letter case, and theirs in turn); none of
// those may be a link to a file elsewhere.
// Refused with a sentence that names the file; a missing file passes (the step that opens it
// says so), one that cannot be read is refused with the system's reason.
Status require_geotiff(const std::filesystem::path& input);

// The file is an SQLite database (the same rules).
Status require_mbtiles(const std::filesystem::path& input);

}  // namespace quillet
