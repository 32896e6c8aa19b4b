#pragma once
// What the raster chains read from a `gdalinfo -json` report of the input before they tile it:
// pure functions over the parsed report.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/records.hpp"

namespace quillet {

// True when the bands hold values rather than a ready-made picture: any band that is not Byte,
// or fewer than three bands unless the first carries a colour table (a palette image).
// A report without bands counts as data.
bool holds_data_values(const Json& report);

// True when the coordinate system's ellipsoid is not the Earth's (a Mars or Moon CRS): PROJ
// refuses every operation from it to Web Mercator.
bool is_other_world(std::string_view wkt);

// The sentence for a raster that cannot be placed on a map of the Earth.
std::string other_world_message(std::string_view file_name);

// The outer ring of the report's `wgs84Extent` as longitude, latitude pairs; none when the
// report has no WGS 84 footprint or it is malformed.
std::optional<std::vector<std::array<double, 2>>> wgs84_ring(const Json& report);

// Web Mercator metres back to WGS 84 degrees.
double mercator_longitude(double x);
double mercator_latitude(double y);

// The zoom level whose Web Mercator resolution is nearest the raster's own, from the report's
// WGS 84 footprint and pixel size; none when the report has no footprint.
std::optional<uint32_t> native_web_zoom(const Json& report);

// The box in Web Mercator metres of a raster that reaches past the latitudes the projection
// shows (a world in WGS 84 reaches the poles, which it puts at infinity), cut at them, and the
// raster's width in pixels. Left to itself the warp would stretch such a raster over thousands of
// kilometres of nothing and squash it into a few pixels. None for a raster inside those
// latitudes, or a report without a WGS 84 footprint.
struct MercatorClip {
  double min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  uint32_t width = 0;
};
std::optional<MercatorClip> mercator_clip(const Json& report);

// Metres per pixel of Web Mercator tiles of 256 pixels at zoom z.
double web_mercator_resolution(uint32_t zoom);

// GDAL makes no raster with a side longer than this many pixels.
inline constexpr double kMaxRasterSide = 2147483647;

// The sentence refusing a warp of the raster onto zoom z's pixels that would exceed
// kMaxRasterSide on a side (a world raster at zoom 23 and up), naming the highest zoom that
// fits; none when it fits or the report has no footprint.
std::optional<std::string> oversized_warp_text(const Json& report, uint32_t zoom, std::string_view file_name);

// The gdal_translate arguments that turn a data raster into a picture, from a `gdalinfo -json -mm`
// report: each kept band stretched from its computed minimum and maximum to 0..255, one band
// as grey (three labelled or first bands as red, green, blue), the mask as alpha so nodata and
// transparent parts stay transparent (an alpha band is scaled from zero to its maximum).
std::vector<std::string> stretch_arguments(const Json& stats_report);

// One Byte band with a colour table: its values are palette indexes, which only nearest
// resampling keeps meaningful.
bool is_palette_picture(const Json& report);

}  // namespace quillet
