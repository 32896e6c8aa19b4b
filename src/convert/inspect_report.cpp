/*
 * Turns what was read of a raster, a PMTiles archive or a tile package into an InspectResult: a
 * verdict, the outputs offered, the CRS, zooms and a footprint. For a raster,
 * interpret_raster_report parses the JSON and hands it to raster_answer, which settles the CRS
 * text first, because the verdict, the EPSG code, the display name and the other-world check all
 * read it. The answers for archives and packages take a Result that was read before and turn its
 * error into an "unsupported" verdict. The functions here keep no state between calls.
 */
#include "convert/inspect_report.hpp"

#include <array>
#include <charconv>

#include "base/json_limits.hpp"
#include "base/text.hpp"
#include "convert/raster_report.hpp"
#include "tpk/lerc_tile.hpp"

namespace quillet {
namespace {

bool is_open_bracket(char c) { return c == '[' || c == '('; }
bool is_close_bracket(char c) { return c == ']' || c == ')'; }
bool is_keyword_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The code of one identifier element's body (what stands between its brackets), when it
// names EPSG: `"EPSG",3857` (WKT2) or `"EPSG","3857"` (WKT1).
std::optional<uint32_t> epsg_code_of(std::string_view body) {
  constexpr std::string_view kAuthority = "\"EPSG\",";
  body = trim_unicode(body);
  if (!body.starts_with(kAuthority)) return std::nullopt;
  body.remove_prefix(kAuthority.size());
  // Skipping to the first digit passes the opening quote of the WKT1 form and any blanks: for
  // `"EPSG","3857"` what is left is `"3857"`, so i is 1, end is 5 and the code is 3857.
  std::size_t i = 0;
  while (i < body.size() && (body[i] < '0' || body[i] > '9')) ++i;
  if (i == body.size()) return std::nullopt;
  std::size_t end = i;
  while (end < body.size() && body[end] >= '0' && body[end] <= '9') ++end;
  uint32_t code = 0;
  const auto [ptr, ec] = std::from_chars(body.data() + i, body.data() + end, code);
  // A number above 4294967295 doesn't fit uint32_t; from_chars reports that, and the identifier
  // counts as having no code.
  if (ec != std::errc() || ptr != body.data() + end) return std::nullopt;
  return code;
}

// A JSON member by path, or nullptr when a step is missing or not an object.
const Json* member(const Json& root, std::initializer_list<const char*> keys) {
  // The pointer returned points into `root`, so it is good only while the report lives and is
  // unchanged.
  const Json* node = &root;
  for (const char* key : keys) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

std::string string_at(const Json& root, std::initializer_list<const char*> keys) {
  const Json* node = member(root, keys);
  return node != nullptr && node->is_string() ? node->get<std::string>() : std::string();
}

// The CRS text: the top-level one, or for a raster located by ground control points the
// control points' own, which is the only place gdalinfo writes it then.
std::string crs_wkt(const Json& report) {
  std::string wkt = string_at(report, {"coordinateSystem", "wkt"});
  // Text of nothing but blanks counts as missing. When both places are blank the top-level text is
  // returned as it is, so callers trim before they test for emptiness.
  if (!trim_unicode(wkt).empty()) return wkt;
  std::string gcp_wkt = string_at(report, {"gcps", "coordinateSystem", "wkt"});
  return trim_unicode(gcp_wkt).empty() ? wkt : gcp_wkt;
}

bool has_geotransform(const Json& report) {
  // The coefficients that map each pixel to its own column and row. They say nothing about a place
  // on Earth, so a report with exactly these counts as having no geotransform.
  constexpr std::array<double, 6> kIdentity = {0, 1, 0, 0, 0, 1};
  const Json* gt = member(report, {"geoTransform"});
  if (gt == nullptr || !gt->is_array() || gt->size() != kIdentity.size()) return false;
  for (std::size_t i = 0; i < kIdentity.size(); ++i) {
    const Json& v = (*gt)[i];
    const double value = v.is_number() ? v.get<double>() : 0.0;
    if (value != kIdentity[i]) return true;
  }
  return false;
}

bool has_control_points(const Json& report) {
  const Json* list = member(report, {"gcps", "gcpList"});
  return list != nullptr && list->is_array() && !list->empty();
}

// The quoted name after the first `keyword[` ("" when there is none).
std::string quoted_after(std::string_view wkt, std::string_view keyword) {
  const auto at = wkt.find(keyword);
  if (at == std::string_view::npos) return "";
  // The cut starts at the keyword, so the first quoted text in it is that element's name:
  // `DATUM["WGS_1984",...` gives WGS_1984.
  return crs_name_from_wkt(wkt.substr(at));
}

}  // namespace

std::string crs_display_name(std::string_view wkt, std::optional<uint32_t> epsg) {
  std::string name = crs_name_from_wkt(wkt);
  // Trimming serves the comparison only. Any other name goes back untouched, also the empty one of
  // a text without quotes.
  if (!iequals_ascii(trim_unicode(name), "unknown")) return name;
  if (epsg) return "EPSG:" + std::to_string(*epsg);
  const std::string_view head = trim_unicode(wkt);
  // The prefixes cover GEOGCS, GEOGCRS and GEODCRS; whatever else the text starts with is called
  // projected. `GEOGCS["unknown",DATUM["WGS_1984",...` without a code becomes "geographic,
  // WGS_1984".
  const bool geographic = head.starts_with("GEOG") || head.starts_with("GEOD");
  std::string datum = quoted_after(wkt, "DATUM[");
  if (datum.empty() || iequals_ascii(datum, "unknown")) datum = "unnamed";
  return std::string(geographic ? "geographic, " : "projected, ") + datum;
}

// Finds the code in one pass that tracks bracket depth and the last keyword seen. In
// `PROJCS["X",GEOGCS["Y",AUTHORITY["EPSG","4326"]],AUTHORITY["EPSG","3857"]]` the first AUTHORITY
// opens at depth 3 and is passed over; the second opens at depth 2 and gives 3857.
std::optional<uint32_t> epsg_from_wkt(std::string_view wkt) {
  std::optional<uint32_t> code;
  int depth = 0;
  bool in_quotes = false;
  std::size_t keyword_start = 0;
  std::size_t keyword_end = 0;
  bool identifier_open = false;  // inside an ID/AUTHORITY element that is a child of the outermost one
  std::size_t body_start = 0;
  for (std::size_t i = 0; i < wkt.size(); ++i) {
    const char c = wkt[i];
    // A doubled quote inside a quoted text toggles twice, which keeps the state right.
    if (c == '"') {
      in_quotes = !in_quotes;
      continue;
    }
    // Quoted names may hold brackets, as in "NAD83 (2011)"; counting them would shift the depth of
    // everything after.
    if (in_quotes) continue;
    if (is_keyword_char(c)) {
      // The start moves only at the first character of a run, while the end follows each one, so
      // the pair still spans the last whole keyword when a bracket comes.
      if (i == 0 || !is_keyword_char(wkt[i - 1])) keyword_start = i;
      keyword_end = i + 1;
      continue;
    }
    if (is_open_bracket(c)) {
      ++depth;
      if (depth == 2) {
        const std::string_view keyword = wkt.substr(keyword_start, keyword_end - keyword_start);
        // Only blanks may stand between the keyword and its bracket. Otherwise the keyword belongs
        // to something earlier and must not name this element.
        const bool adjacent = trim_unicode(wkt.substr(keyword_end, i - keyword_end)).empty();
        identifier_open = adjacent && (iequals_ascii(keyword, "ID") || iequals_ascii(keyword, "AUTHORITY"));
        body_start = i + 1;
      }
    } else if (is_close_bracket(c)) {
      if (depth == 2 && identifier_open) {
        // An identifier of another authority, or one that doesn't parse, leaves the code found
        // before it in place.
        if (auto parsed = epsg_code_of(wkt.substr(body_start, i - body_start))) code = parsed;
        identifier_open = false;
      }
      // A stray closing bracket can't take the depth below zero, which would put later elements at
      // the wrong level.
      if (depth > 0) --depth;
    }
  }
  return code;
}

std::string crs_name_from_wkt(std::string_view wkt) {
  const auto first = wkt.find('"');
  if (first == std::string_view::npos) return "";
  const auto second = wkt.find('"', first + 1);
  if (second == std::string_view::npos) return "";
  return std::string(wkt.substr(first + 1, second - first - 1));
}

std::string report_crs_wkt(std::string_view report_text) {
  auto report = parse_json_bounded<Json>(report_text);
  return report ? crs_wkt(*report) : std::string();
}

std::string crs_wkt_of(const Json& report) { return crs_wkt(report); }

Result<InspectResult> interpret_raster_report(std::string_view report_text, const std::filesystem::path& path,
                                              uint64_t size_bytes, const std::string* borrowed_wkt) {
  auto parsed = parse_json_bounded<Json>(report_text);
  if (!parsed) return fail("could not parse gdalinfo output: " + parsed.error());
  // Past parsing nothing is returned as a failure: a missing CRS or location becomes a verdict
  // within the answer.
  return raster_answer(*parsed, path, size_bytes, borrowed_wkt);
}

InspectResult raster_answer(const Json& report, const std::filesystem::path& path, uint64_t size_bytes,
                            const std::string* borrowed_wkt) {
  InspectResult r;
  r.kind = iequals_ascii(string_at(report, {"metadata", "IMAGE_STRUCTURE", "LAYOUT"}), "COG") ? "cog" : "geotiff";
  std::string wkt = crs_wkt(report);
  // The borrowed text also feeds the code, the name and the other-world check below, just as if
  // the report had held it.
  if (trim_unicode(wkt).empty() && borrowed_wkt != nullptr) wkt = *borrowed_wkt;
  const std::string name = curly_quoted(display_name(path));
  // The CRS is tested before the location, so a raster that lacks both is told about the CRS.
  if (trim_unicode(wkt).empty()) {
    r.validation = {"no_crs", name +
                                  " has no coordinate system. Quillet can't place it on the map. If a .prj/.tfw file "
                                  "came with this image, drop it in too."};
  } else if (has_control_points(report) || has_geotransform(report)) {
    r.validation = {"ok", ""};
    // Provisional: a raster of another world has this list cut down further on.
    r.outputs = {"cog", "pmtiles"};
  } else {
    r.validation = {"not_georeferenced",
                    name + " isn't georeferenced (no location information). This looks like a plain image, not a map."};
  }
  r.epsg = epsg_from_wkt(wkt);
  r.crs_name = crs_display_name(wkt, r.epsg);

  const Json* bands = member(report, {"bands"});
  if (bands != nullptr && bands->is_array() && !bands->empty()) {
    // The first band's type stands for all of them: three bands that start with a Byte one read
    // "3-band Byte".
    const Json* type = member(bands->front(), {"type"});
    r.band_summary = std::to_string(bands->size()) + "-band " +
                     (type != nullptr && type->is_string() ? type->get<std::string>() : "");
  }
  r.data_raster = holds_data_values(report);
  if (r.validation.code == "ok") {
    if (is_other_world(wkt)) {
      // Kept in its own coordinate system: PROJ has no way from another world to Web Mercator.
      r.outputs = {"cog"};
    } else {
      r.native_max_zoom = native_web_zoom(report);
    }
  }
  const Json* size = member(report, {"size"});
  // Both numbers must be unsigned before either is taken, so a negative or fractional size sets
  // neither width nor height.
  if (size != nullptr && size->is_array() && size->size() == 2 && (*size)[0].is_number_unsigned() &&
      (*size)[1].is_number_unsigned()) {
    r.width = (*size)[0].get<uint64_t>();
    r.height = (*size)[1].get<uint64_t>();
  }
  r.compression = string_at(report, {"metadata", "IMAGE_STRUCTURE", "COMPRESSION"});
  if (auto ring = wgs84_ring(report)) {
    // The ring comes closed; the page wants each corner once.
    if (ring->size() > 1 && ring->front() == ring->back()) ring->pop_back();
    r.footprint = std::move(*ring);
  }
  r.size_bytes = size_bytes;
  return r;
}

InspectResult interpret_pmtiles_summary(const Result<PmtilesSummary>& read, const std::filesystem::path& path,
                                        uint64_t size_bytes) {
  InspectResult r;
  r.kind = "pmtiles";
  r.size_bytes = size_bytes;
  if (!read) {
    r.validation = {"unsupported",
                    curly_quoted(display_name(path)) + " is not a readable PMTiles archive: " + read.error() + "."};
    return r;
  }
  const PmtilesHeader& h = read->header;
  r.validation = {"ok", ""};
  r.min_zoom_floor = h.min_zoom;
  r.native_max_zoom = h.max_zoom;
  r.epsg = kWebMercatorEpsg;
  r.crs_name = kWebMercatorName;
  r.tile_format = pmtiles_tile_format(h.tile_type);
  r.tile_count = read->tile_count;
  const auto [west, south, east, north] = h.bounds;
  // The corners run from the north-west by way of north-east and south-east to south-west, not
  // closed. Bounds without area, or with west beyond east, give no footprint.
  if (west < east && south < north) r.footprint = {{west, north}, {east, north}, {east, south}, {west, south}};
  return r;
}

InspectResult interpret_package_check(const Result<LevelRange>& checked, std::string kind, uint64_t size_bytes,
                                      const std::optional<std::array<double, 4>>& mercator_extent) {
  InspectResult result;
  result.kind = std::move(kind);
  result.size_bytes = size_bytes;
  result.data_raster = false;
  if (!checked) {
    result.validation = Validation{"unsupported", checked.error()};
    return result;
  }
  result.validation = Validation{"ok", ""};
  result.native_max_zoom = checked->max_level;
  result.min_zoom_floor = checked->min_level;
  result.epsg = kWebMercatorEpsg;
  result.crs_name = kWebMercatorName;
  result.outputs = {"pmtiles"};
  // This comes after the ordinary answer is filled in, so the refusal has to replace the verdict
  // and clear the outputs; the zooms and the CRS stay. The message reads result.kind because
  // `kind` has been moved from.
  if (checked->elevation && !lerc_decoding_available()) {
    result.validation = Validation{"unsupported", "this ." + result.kind +
                                                      " holds LERC elevation tiles, and this build of Quillet Tile "
                                                      "Converter can't decode them."};
    result.outputs = {};
    return result;
  }
  if (checked->elevation) {
    // Heights, not images: they become a Float32 COG of the top level.
    result.outputs = {"cog"};
    result.data_raster = true;
    result.band_summary = "elevation (LERC)";
  }
  if (mercator_extent) {
    const auto [x0, y0, x1, y1] = *mercator_extent;
    const double w = mercator_longitude(x0), e = mercator_longitude(x1);
    const double s = mercator_latitude(y0), n = mercator_latitude(y1);
    // One corner that doesn't convert to a finite degree drops the whole footprint, while the
    // verdict stands.
    if (std::isfinite(w) && std::isfinite(e) && std::isfinite(s) && std::isfinite(n)) {
      result.footprint = {{w, n}, {e, n}, {e, s}, {w, s}};
    }
  }
  return result;
}

}  // namespace quillet
