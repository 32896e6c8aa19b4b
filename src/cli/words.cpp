// The command line's words for the back end's answers, and the inspection summary.
#include "cli/words.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

namespace quillet {

// `to_chars` fails when the text outgrows the 32 characters: 1e30 has 31 digits before the point
// alone, so it comes out as "?".
std::string format_degrees(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 5);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

std::string format_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  // The bound on `u` keeps the index inside `units`; from 1024 TB up the number just grows.
  // 3565158 bytes go 3481.6 KB, then 3.4 MB.
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f %s", std::round(v), units[u]);
  }
  return buf;
}

std::string outputs_in_words(const Json& outputs) {
  std::vector<std::string> words;
  for (const auto& o : outputs) {
    // Entries that are not strings are skipped, and an unknown name passes through as it stands.
    if (o.is_string()) words.push_back(o == "pmtiles" ? "PMTiles" : o == "cog" ? "COG" : o.get<std::string>());
  }
  // Must come before `front()`, which is undefined on an empty vector.
  if (words.empty()) return "nothing";
  std::string text = words.front();
  for (size_t i = 1; i < words.size(); ++i) text += (i + 1 == words.size() ? " and " : ", ") + words[i];
  return text;
}

std::string kind_label(const std::string& kind) {
  if (kind == "mbtiles") return "MBTiles";
  if (kind == "cog") return "COG";
  if (kind == "geotiff") return "GeoTIFF";
  if (kind == "tpk") return "TPK (Esri)";
  if (kind == "tpkx") return "TPKX (Esri)";
  if (kind == "pmtiles") return "PMTiles";
  return "Unknown";
}

std::string for_the_command_line(std::string message) {
  constexpr std::string_view kDropAdvice = "If a .prj/.tfw file came with this image, drop it in too.";
  // The sentence has to match to the letter; a message without it comes back unchanged, and text
  // around it is kept.
  const auto at = message.find(kDropAdvice);
  if (at != std::string::npos) {
    message.replace(at, kDropAdvice.size(),
                    "Give it one with --assign-crs EPSG:N, or put its .prj file beside it with the same name.");
  }
  return message;
}

// `record` is const, so `[]` on an absent key is undefined: "validation", "epsg", "nativeMaxZoom"
// and "outputs" must be present, though the last three may be null.
void print_summary(std::ostream& out, const std::string& file, const Json& r) {
  auto text = [&](const char* key) { return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : ""; };
  out << file << "\n";
  out << "  kind:     " << kind_label(text("kind")) << "\n";
  const auto& v = r["validation"];
  out << "  verdict:  " << v.value("code", "");
  if (!v.value("message", "").empty()) out << " — " << for_the_command_line(v.value("message", ""));
  out << "\n";
  std::string crs = text("crsName");
  // The right side is worked out before the append, so both `empty()` tests see the bare name:
  // "WGS 84" with 4326 gives "WGS 84 (EPSG:4326)", no name gives "EPSG:4326".
  if (r["epsg"].is_number()) crs += (crs.empty() ? "EPSG:" : " (EPSG:") + r["epsg"].dump() + (crs.empty() ? "" : ")");
  out << "  CRS:      " << (crs.empty() ? "unknown" : crs) << "\n";
  if (!text("bandSummary").empty()) {
    out << "  bands:    " << text("bandSummary") << (r.value("dataRaster", false) ? " (data raster)" : "") << "\n";
  }
  if (r["nativeMaxZoom"].is_number()) {
    out << "  zoom:     " << r["minZoomFloor"].dump() << "–" << r["nativeMaxZoom"].dump() << "\n";
  }
  // The key's presence decides, so a null format still prints the tile count.
  if (r.contains("tileFormat")) {
    out << "  tiles:    " << r["tileCount"].dump() << " "
        << (text("tileFormat").empty() ? "(format not stated)" : text("tileFormat")) << "\n";
  }
  if (r.contains("footprint") && r["footprint"].is_array()) {
    // Starts inside out, so the first longitude, latitude pair within the world's range replaces
    // all four.
    double w = 180, s = 90, e = -180, n = -90;
    for (const auto& p : r["footprint"]) {
      w = std::min(w, p[0].get<double>());
      e = std::max(e, p[0].get<double>());
      s = std::min(s, p[1].get<double>());
      n = std::max(n, p[1].get<double>());
    }
    out << "  bounds:   " << format_degrees(w) << ", " << format_degrees(s) << " to " << format_degrees(e) << ", "
        << format_degrees(n) << "\n";
  }
  out << "  outputs:  " << (r["outputs"].empty() ? "none" : outputs_in_words(r["outputs"])) << "\n";
  // The default's type is also the type read: a plain 0 would read the size as an int and cut
  // large files short.
  out << "  size:     " << format_bytes(r.value("sizeBytes", uint64_t{0})) << "\n";
}

}  // namespace quillet
