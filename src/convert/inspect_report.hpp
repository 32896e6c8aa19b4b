#pragma once
// Inspection answers from what was read: a `gdalinfo -json` report for a raster, the package
// check for a tile package. Pure functions, no files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "convert/pmtiles_archive.hpp"
#include "lib/records.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

// The EPSG code of the CRS itself: the last identifier that is a direct child of the outermost
// WKT element (WKT2 ID[...], WKT1 AUTHORITY[...]) and parses; identifiers of components
// (units, datums, parameters) do not count.
std::optional<uint32_t> epsg_from_wkt(std::string_view wkt);

// The text between the first and the second double quote, "" when there are fewer than two.
std::string crs_name_from_wkt(std::string_view wkt);

// The name shown for a CRS: its own, or for one named "unknown" what it is: its EPSG code,
// else "geographic, " or "projected, " with its datum's name ("unnamed" when that is unknown too).
std::string crs_display_name(std::string_view wkt, std::optional<uint32_t> epsg);

// The raster's own CRS text in a report ("" when it has none, or the report is not JSON): the
// top-level one, else that of its ground control points.
std::string report_crs_wkt(std::string_view report);
std::string crs_wkt_of(const Json& report);

// The answer for a TIFF raster from its report; fails with "could not parse gdalinfo output: {}".
// `path` names the file in the verdict messages. `borrowed_wkt`, when given, stands in for a
// CRS the report lacks.
Result<InspectResult> interpret_raster_report(std::string_view report, const std::filesystem::path& path,
                                              uint64_t size_bytes, const std::string* borrowed_wkt = nullptr);
// The same from a report already parsed.
InspectResult raster_answer(const Json& report, const std::filesystem::path& path, uint64_t size_bytes,
                            const std::string* borrowed_wkt = nullptr);

// The answer for a tile package (`kind` "tpk" or "tpkx"): its zoom range, offered as PMTiles in
// Web Mercator, or its refusal text as an "unsupported" verdict.
// `mercator_extent` (xmin, ymin, xmax, ymax in Web Mercator metres), when the package gives one,
// becomes the answer's footprint.
InspectResult interpret_package_check(const Result<LevelRange>& checked, std::string kind, uint64_t size_bytes,
                                      const std::optional<std::array<double, 4>>& mercator_extent = std::nullopt);

// The answer for a PMTiles archive: already web-ready, so nothing is offered; a damaged one is
// told in a sentence that names the file.
InspectResult interpret_pmtiles_summary(const Result<PmtilesSummary>& read, const std::filesystem::path& path,
                                        uint64_t size_bytes);

}  // namespace quillet
