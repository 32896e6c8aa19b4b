#pragma once
// A LERC elevation package to a Cloud-Optimized GeoTIFF of heights in Web Mercator, in the tiles'
// data type (floats; integers where a value is free for no-data, else Float32 or Float64): its
// top level's tiles decoded by our decoder child and written bundle by bundle, then one COG
// writing over them.

#include <optional>
#include <string>

#include "convert/pipelines.hpp"
#include "tpk/elevation_raster.hpp"

namespace quillet {

inline constexpr std::string_view kElevationReadStage = "Reading elevation tiles";

// True for a .tpk or .tpkx request whose package holds LERC elevation tiles.
bool is_elevation_package_request(const ConvertRequest& req);

// The VRT that shows the raw heights to the GDAL tools as a Web Mercator raster.
std::string elevation_vrt(const ElevationRaster& raster, const std::string& heights_file_name);

struct IntegerHeights {
  std::string type;  // GDAL's name
  double no_data = 0;
};

// For tiles of an integer type, that type and a no-data value none of their heights takes (the
// type's lowest, else its highest); nullopt for floats, or where the heights take both ends.
std::optional<IntegerHeights> integer_heights(const ElevationRaster& raster);

Status run_elevation_cog(const PipelineContext& ctx);

}  // namespace quillet
