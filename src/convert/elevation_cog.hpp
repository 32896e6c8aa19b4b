#pragma once
// A LERC elevation package to a Cloud-Optimized GeoTIFF of heights in Web Mercator (Float32, or
// Float64 for tiles of doubles or 32-bit integers): its top level's tiles decoded by our decoder
// child and written bundle by bundle, then one COG writing over them.

#include "convert/pipelines.hpp"
#include "tpk/elevation_raster.hpp"

namespace quillet {

inline constexpr std::string_view kElevationReadStage = "Reading elevation tiles";

// True for a .tpk or .tpkx request whose package holds LERC elevation tiles.
bool is_elevation_package_request(const ConvertRequest& req);

// The VRT that shows the raw heights to the GDAL tools as a Web Mercator raster.
std::string elevation_vrt(const ElevationRaster& raster, const std::string& heights_file_name);

Status run_elevation_cog(const PipelineContext& ctx);

}  // namespace quillet
