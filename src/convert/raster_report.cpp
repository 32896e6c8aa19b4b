#include "convert/raster_report.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <numbers>

#include "base/text.hpp"

namespace quillet {
namespace {

constexpr double kEarthRadius = 6378137.0;
// Every Earth ellipsoid in use has its semi-major axis in this band; other bodies are far off.
constexpr double kEarthAxisLow = 6.3e6;
constexpr double kEarthAxisHigh = 6.4e6;
constexpr double kTileSize = 256;
constexpr double kMaxMercatorLatitude = 85.0511287798066;
constexpr std::size_t kPictureBands = 3;

std::string band_type(const Json& band) {
  auto it = band.find("type");
  return it != band.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string colour_of(const Json& band) {
  auto it = band.find("colorInterpretation");
  return it != band.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* bands_of(const Json& report) {
  if (!report.is_object()) return nullptr;
  auto it = report.find("bands");
  return it != report.end() && it->is_array() && !it->empty() ? &*it : nullptr;
}

std::string number_text(double v) {
  // Locale-free and exact enough for a scale bound.
  std::array<char, 64> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

}  // namespace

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
    const auto comma = wkt.find(',', wkt.find('"', wkt.find('"', at) + 1));
    if (comma == std::string_view::npos) return false;
    std::size_t i = comma + 1;
    while (i < wkt.size() && (wkt[i] == ' ' || wkt[i] == '\n' || wkt[i] == '\r' || wkt[i] == '\t')) ++i;
    double axis = 0;
    const auto [ptr, ec] = std::from_chars(wkt.data() + i, wkt.data() + wkt.size(), axis);
    if (ec != std::errc() || ptr == wkt.data() + i) return false;
    return axis < kEarthAxisLow || axis > kEarthAxisHigh;
  }
  return false;
}

std::string other_world_message(std::string_view file_name) {
  return curly_quoted(file_name) +
         " is mapped on another world than the Earth, so it can't be placed on a web map of the Earth. "
         "It converts to COG only, in its own coordinate system.";
}

double web_mercator_resolution(uint32_t zoom) {
  return 2 * std::numbers::pi * kEarthRadius / kTileSize / std::ldexp(1.0, static_cast<int>(zoom));
}

std::optional<uint32_t> native_web_zoom(const Json& report) {
  if (!report.is_object()) return std::nullopt;
  const auto size = report.find("size");
  const auto extent = report.find("wgs84Extent");
  if (size == report.end() || !size->is_array() || size->size() != 2 || !(*size)[0].is_number() ||
      !(*size)[1].is_number() || extent == report.end() || !extent->is_object()) {
    return std::nullopt;
  }
  const auto rings = extent->find("coordinates");
  if (rings == extent->end() || !rings->is_array() || rings->empty() || !(*rings)[0].is_array()) return std::nullopt;
  double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
  for (const Json& point : (*rings)[0]) {
    if (!point.is_array() || point.size() < 2 || !point[0].is_number() || !point[1].is_number()) return std::nullopt;
    const double lon = point[0].get<double>() * std::numbers::pi / 180;
    const double lat =
        std::clamp(point[1].get<double>(), -kMaxMercatorLatitude, kMaxMercatorLatitude) * std::numbers::pi / 180;
    const double x = kEarthRadius * lon;
    const double y = kEarthRadius * std::log(std::tan(std::numbers::pi / 4 + lat / 2));
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  const double pixels = std::hypot((*size)[0].get<double>(), (*size)[1].get<double>());
  const double metres = std::hypot(max_x - min_x, max_y - min_y);
  if (!(pixels > 0) || !(metres > 0) || !std::isfinite(metres)) return std::nullopt;
  // The warp keeps the diagonal's pixel count; the tiler then takes the zoom nearest in ratio.
  const double level = std::log2(web_mercator_resolution(0) / (metres / pixels));
  return static_cast<uint32_t>(std::clamp(std::lround(level), 0L, static_cast<long>(kMaxChosenZoom)));
}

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
      if (alpha == 0) alpha = band;
      continue;
    }
    colour.push_back(band);
    if (c == "Red") rgb[0] = band;
    if (c == "Green") rgb[1] = band;
    if (c == "Blue") rgb[2] = band;
  }
  if (colour.empty()) colour.push_back(1);
  std::vector<int> kept;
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

  std::vector<std::string> args = {"-ot", "Byte", "-a_nodata", "none"};
  for (int band : kept) args.insert(args.end(), {"-b", std::to_string(band)});
  // An alpha band of wide values (0..65535, or 0..255 kept in 16 bits) scales from zero to its
  // largest value; without one, the mask (nodata, or all opaque) is the alpha.
  args.insert(args.end(), {"-b", alpha != 0 ? std::to_string(alpha) : "mask"});
  for (std::size_t out = 0; out < kept.size(); ++out) {
    double lo = computed(kept[out], "computedMin", 0);
    double hi = computed(kept[out], "computedMax", lo + 1);
    // A band of one value shows as mid grey instead of dividing by zero.
    if (!(hi > lo)) {
      lo -= 1;
      hi += 1;
    }
    args.insert(args.end(), {"-scale_" + std::to_string(out + 1), number_text(lo), number_text(hi), "0", "255"});
  }
  if (alpha != 0) {
    const double top = computed(alpha, "computedMax", 0);
    args.insert(args.end(),
                {"-scale_" + std::to_string(kept.size() + 1), "0", number_text(top > 0 ? top : 1), "0", "255"});
  }
  args.insert(args.end(), {"-colorinterp", kept.size() == 1 ? "gray,alpha" : "red,green,blue,alpha"});
  return args;
}

bool is_palette_picture(const Json& report) {
  const Json* bands = bands_of(report);
  return bands != nullptr && bands->size() == 1 && band_type(bands->front()) == "Byte" &&
         bands->front().contains("colorTable");
}

}  // namespace quillet
