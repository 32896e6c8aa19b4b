/*
 * Turns a gdalinfo JSON report into the facts that raster planning and the preview need, without
 * running a tool or keeping state between calls. On the placement side, wgs84_ring feeds
 * footprint_of, whose box in degrees is projected to Web Mercator metres to find the native zoom,
 * an oversized warp or a clip. On the pixel side, the band list decides whether the values are
 * data or a palette, and how data is stretched to bytes. A report that lacks what a placement
 * question needs gives an empty optional, not an error. The stretch needs a report made with
 * gdalinfo's -mm, as it reads the computed minimum and maximum.
 */
#include "convert/raster_report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "base/text.hpp"

namespace quillet {
namespace {

// Web Mercator treats the Earth as a sphere of this radius, in metres.
constexpr double kEarthRadius = 6378137.0;
// Every Earth ellipsoid in use has its semi-major axis in this band; other bodies are far off.
constexpr double kEarthAxisLow = 6.3e6;
constexpr double kEarthAxisHigh = 6.4e6;
constexpr double kTileSize = 256;
// The latitude where the projected y equals half the equator's length, which makes the web map a
// square.
constexpr double kMaxMercatorLatitude = 85.0511287798066;
constexpr std::size_t kPictureBands = 3;

// A missing type gives "", which differs from "Byte", so holds_data_values then takes the band for
// data.
std::string band_type(const Json& band) {
  auto it = band.find("type");
  return it != band.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string colour_of(const Json& band) {
  auto it = band.find("colorInterpretation");
  return it != band.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An empty list also gives null, so callers may use front() unchecked. The pointer leads into the
// report and lasts no longer than it does.
const Json* bands_of(const Json& report) {
  if (!report.is_object()) return nullptr;
  auto it = report.find("bands");
  return it != report.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

// to_chars gives the shortest text that reads back as the same number; std::to_string would cut a
// small bound such as 0.00000012 to zero.
std::string number_text(double v) {
  // Locale-free and exact enough for a scale bound.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

struct Footprint {
  // Starts inside out, so the first point of the ring sets all four edges.
  double min_lon = INFINITY, max_lon = -INFINITY, min_lat = INFINITY, max_lat = -INFINITY;  // degrees
  double width = 0, height = 0;                                                             // pixels
};

// The raster's size and WGS 84 footprint (the outer ring of `wgs84Extent`).
std::optional<Footprint> footprint_of(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  const auto size = report.find("size");
  if (size == report.end() || !size->is_array()) return std::nullopt;
  const auto& pixels = size->get_ref<const Json::array_t&>();
  // A size of zero passes here; callers that work with the size check it themselves.
  if (pixels.size() != 2 || !pixels[0].is_number() || !pixels[1].is_number()) return std::nullopt;
  const auto ring = wgs84_ring(report);
  if (!ring) return std::nullopt;
  Footprint f;
  f.width = pixels[0].get<double>();
  f.height = pixels[1].get<double>();
  for (const auto& [lon, lat] : *ring) {
    f.min_lon = std::min(f.min_lon, lon);
    f.max_lon = std::max(f.max_lon, lon);
    f.min_lat = std::min(f.min_lat, lat);
    f.max_lat = std::max(f.max_lat, lat);
  }
  return f;
}

double mercator_x(double lon) { return kEarthRadius * lon * std::numbers::pi / 180; }

// The clamp keeps the poles finite: 90 degrees gives the same y as the limit, about 20037508 m.
double mercator_y(double lat) {
  const double phi = std::clamp(lat, -kMaxMercatorLatitude, kMaxMercatorLatitude) * std::numbers::pi / 180;
  return kEarthRadius * std::log(std::tan(std::numbers::pi / 4 + phi / 2));
}

}  // namespace

double mercator_longitude(double x) { return x / kEarthRadius * 180 / std::numbers::pi; }

// Inverse of mercator_y, without its clamp: 0 m gives latitude 0, and large values approach the
// poles.
double mercator_latitude(double y) {
  return (2 * std::atan(std::exp(y / kEarthRadius)) - std::numbers::pi / 2) * 180 / std::numbers::pi;
}

// Reads the first ring of a Polygon as longitude and latitude pairs, including the closing point
// that repeats the first. One malformed point rejects the whole ring, and the deeper nesting of a
// MultiPolygon is rejected the same way.
std::optional<std::vector<std::array<double, 2>>> wgs84_ring(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  const auto extent = report.find("wgs84Extent");
  if (extent == report.end() || !extent->is_object()) return std::nullopt;
  const auto rings = extent->find("coordinates");
  if (rings == extent->end() || !rings->is_array()) return std::nullopt;
  // The arrays themselves: g++ 12 sees a null array behind json's own indexing when this is inlined.
  const auto& outer = rings->get_ref<const Json::array_t&>();
  if (outer.empty() || !outer[0].is_array()) return std::nullopt;
  std::vector<std::array<double, 2>> ring;
  for (const Json& point : outer[0].get_ref<const Json::array_t&>()) {
    if (!point.is_array()) return std::nullopt;
    const auto& xy = point.get_ref<const Json::array_t&>();
    if (xy.size() < 2 || !xy[0].is_number() || !xy[1].is_number()) return std::nullopt;
    ring.push_back({xy[0].get<double>(), xy[1].get<double>()});
  }
  if (ring.empty()) return std::nullopt;
  return ring;
}

// True when the pixels need a stretch to be seen as a picture. Three Byte bands are a picture; one
// Byte band is a picture only with a colour table; one band of another type makes the whole raster
// data. A report without bands counts as data.
bool holds_data_values(const Json& report) {
  const Json* bands = bands_of(report);
  if (bands == nullptr) return true;
  for (const Json& band : *bands) {
    if (band_type(band) != "Byte") return true;
  }
  if (bands->size() >= kPictureBands) return false;
  return !bands->front().is_object() || !bands->front().contains("colorTable");
}

bool is_other_world(std::string_view wkt) {
  // The first ellipsoid is the CRS's own (WKT2 ELLIPSOID, WKT1 SPHEROID); its second item is the axis.
  for (std::string_view keyword : {"ELLIPSOID[", "SPHEROID["}) {
    const auto at = wkt.find(keyword);
    if (at == std::string_view::npos) continue;
    // Steps over the quoted name first, so a comma inside the name is not taken for the one before
    // the axis. Without quotes the search ends in npos and the answer is false.
    const auto comma = wkt.find(',', wkt.find('"', wkt.find('"', at) + 1));
    if (comma == std::string_view::npos) return false;
    // from_chars does not skip leading white space, so it is skipped by hand.
    std::size_t i = comma + 1;
    while (i < wkt.size() && (wkt[i] == ' ' || wkt[i] == '\n' || wkt[i] == '\r' || wkt[i] == '\t')) ++i;
    double axis = 0;
    const auto [ptr, ec] = std::from_chars(wkt.data() + i, wkt.data() + wkt.size(), axis);
    if (ec != std::errc() || ptr == wkt.data() + i) return false;
    // For ELLIPSOID["WGS 84",6378137,...] the axis lies in the band and the answer is false; the
    // Moon's 1737400 gives true.
    return axis < kEarthAxisLow || axis > kEarthAxisHigh;
  }
  return false;
}

std::string other_world_message(std::string_view file_name) {
  return curly_quoted(file_name) +
         " is mapped on another world than the Earth, so it can't be placed on a web map of the Earth. "
         "It converts to COG only, in its own coordinate system.";
}

// Metres per pixel at the equator: about 156543 at zoom 0, and half as much with each further
// level.
double web_mercator_resolution(uint32_t zoom) {
  return 2 * std::numbers::pi * kEarthRadius / kTileSize / std::ldexp(1.0, static_cast<int>(zoom));
}

// Gives the message to show, or nothing when the raster fits or its extent can't be judged.
std::optional<std::string> oversized_warp_text(const Json& report, uint32_t zoom, std::string_view file_name) {
  const auto f = footprint_of(report);
  if (!f) return std::nullopt;
  const double metres =
      std::max(mercator_x(f->max_lon) - mercator_x(f->min_lon), mercator_y(f->max_lat) - mercator_y(f->min_lat));
  // Written as a negated comparison so that NaN is turned away along with zero.
  if (!(metres > 0) || !std::isfinite(metres)) return std::nullopt;
  // Aligned to the zoom's pixel edges, the warp may take one pixel more at each end.
  const auto side = [&](uint32_t z) { return std::ceil(metres / web_mercator_resolution(z)) + 2; };
  if (side(zoom) <= kMaxRasterSide) return std::nullopt;
  // The message shows the size without the margin: a side of 1000.4 pixels is tested as 1003 but
  // shown as 1000.
  const double shown = std::round(metres / web_mercator_resolution(zoom));
  // Steps down to the first level that fits. The test for zero comes first, as the unsigned
  // counter would otherwise wrap round.
  uint32_t fits = zoom;
  while (fits > 0 && side(fits) > kMaxRasterSide) --fits;
  return curly_quoted(file_name) + " at zoom " + std::to_string(zoom) + " would be a raster of " + number_text(shown) +
         " pixels a side, more than the tools can make (" + number_text(kMaxRasterSide) +
         "); choose a top zoom level of " + std::to_string(fits) + " or lower.";
}

// Compares the diagonal in pixels with the diagonal in projected metres. At 10 m per pixel the
// level is log2(156543 / 10), about 13.9, so zoom 14.
std::optional<uint32_t> native_web_zoom(const Json& report) {
  const auto f = footprint_of(report);
  if (!f) return std::nullopt;
  const double pixels = std::hypot(f->width, f->height);
  const double metres =
      std::hypot(mercator_x(f->max_lon) - mercator_x(f->min_lon), mercator_y(f->max_lat) - mercator_y(f->min_lat));
  // Without pixels or extent the ratio below would divide by zero or have no finite logarithm.
  if (!(pixels > 0) || !(metres > 0) || !std::isfinite(metres)) return std::nullopt;
  // The warp keeps the diagonal's pixel count; the tiler then takes the zoom nearest in ratio.
  const double level = std::log2(web_mercator_resolution(0) / (metres / pixels));
  // A raster coarser than zoom 0 gives a negative level, which must be clamped before the unsigned
  // cast.
  return static_cast<uint32_t>(std::clamp(std::lround(level), 0L, static_cast<long>(kMaxChosenZoom)));
}

std::optional<MercatorClip> mercator_clip(const Json& report) {
  const auto f = footprint_of(report);
  if (!f || !(f->width >= 1)) return std::nullopt;
  // NaN or a footprint inside the band: nothing to cut.
  if (!(f->min_lat < -kMaxMercatorLatitude || f->max_lat > kMaxMercatorLatitude)) return std::nullopt;
  // mercator_y does the cutting: latitudes from -90 to 90 come out as about -20037508 to 20037508
  // m. The width is capped so that it fits in 32 bits.
  MercatorClip clip{mercator_x(f->min_lon), mercator_y(f->min_lat), mercator_x(f->max_lon), mercator_y(f->max_lat),
                    static_cast<uint32_t>(std::min(f->width, 1e9))};
  // A footprint wholly beyond the limit, say from 86 to 90 degrees, has both edges clamped to the
  // same y and leaves nothing to clip to.
  if (!(clip.min_x < clip.max_x) || !(clip.min_y < clip.max_y) || !std::isfinite(clip.max_x - clip.min_x)) {
    return std::nullopt;
  }
  return clip;
}

// Builds gdal_translate arguments that give grey with alpha or colour with alpha, in bytes. One
// band running from 100 to 900 without alpha gives -b 1 -b mask, then -scale_1 100 900 0 255.
std::vector<std::string> stretch_arguments(const Json& stats_report) {
  const Json* bands = bands_of(stats_report);
  if (bands == nullptr) return {};
  std::vector<int> colour;  // 1-based source bands, alpha left out
  std::array<int, 3> rgb{};
  int alpha = 0;
  for (std::size_t i = 0; i < bands->size(); ++i) {
    const std::string c = colour_of((*bands)[i]);
    const int band = static_cast<int>(i + 1);
    if (c == "Alpha") {
      // The first alpha band is used; later ones are dropped and do not count as colour either.
      if (alpha == 0) alpha = band;
      continue;
    }
    colour.push_back(band);
    if (c == "Red") rgb[0] = band;
    if (c == "Green") rgb[1] = band;
    if (c == "Blue") rgb[2] = band;
  }
  // With nothing but alpha bands, band 1 is drawn as grey as well.
  if (colour.empty()) colour.push_back(1);
  std::vector<int> kept;
  // Band numbers start at 1, so 0 means the colour was not found. Bands stored as blue, green, red
  // are kept as 3, 2, 1, which puts red first in the output.
  if (rgb[0] != 0 && rgb[1] != 0 && rgb[2] != 0) {
    kept.assign(rgb.begin(), rgb.end());
  } else if (colour.size() >= kPictureBands) {
    kept.assign(colour.begin(), colour.begin() + kPictureBands);
  } else {
    kept.push_back(colour.front());
  }
  const auto computed = [&](int band, const char* key, double otherwise) {
    const Json& b = (*bands)[static_cast<std::size_t>(band - 1)];
    auto it = b.find(key);
    return it != b.end() && it->is_number() ? it->get<double>() : otherwise;
  };

  // The source's nodata value means nothing once values are stretched, and could match a real
  // byte; transparency is carried by the alpha band instead.
  std::vector<std::string> args = {"-ot", "Byte", "-a_nodata", "none"};
  for (int band : kept) args.insert(args.end(), {"-b", std::to_string(band)});
  // An alpha band of wide values (0..65535, or 0..255 kept in 16 bits) scales from zero to its
  // largest value; without one, the mask (nodata, or all opaque) is the alpha.
  args.insert(args.end(), {"-b", alpha != 0 ? std::to_string(alpha) : "mask"});
  for (std::size_t out = 0; out < kept.size(); ++out) {
    double lo = computed(kept[out], "computedMin", 0);
    // Without statistics the range falls back to 0 to 1.
    double hi = computed(kept[out], "computedMax", lo + 1);
    // A band of one value shows as mid grey instead of dividing by zero.
    if (!(hi > lo)) {
      // A band holding just 7 gets the range 6 to 8, which puts 7 in the middle of 0 to 255.
      lo -= 1;
      hi += 1;
    }
    // The number after -scale_ counts output bands, not source bands: with 3, 2, 1 kept, -scale_1
    // carries the range of band 3.
    args.insert(args.end(), {"-scale_" + std::to_string(out + 1), number_text(lo), number_text(hi), "0", "255"});
  }
  if (alpha != 0) {
    // An alpha that is zero throughout or has no statistics scales from 0 to 1, so the range is
    // not empty.
    const double top = computed(alpha, "computedMax", 0);
    args.insert(args.end(),
                {"-scale_" + std::to_string(kept.size() + 1), "0", number_text(top > 0 ? top : 1), "0", "255"});
  }
  // One or three bands are kept, so these names match the number of -b arguments, alpha included.
  args.insert(args.end(), {"-colorinterp", kept.size() == 1 ? "gray,alpha" : "red,green,blue,alpha"});
  return args;
}

// Cannot be true together with holds_data_values, which returns false for one Byte band with a
// colour table.
bool is_palette_picture(const Json& report) {
  const Json* bands = bands_of(report);
  return bands != nullptr && bands->size() == 1 && band_type(bands->front()) == "Byte" &&
         bands->front().contains("colorTable");
}

}  // namespace quillet
