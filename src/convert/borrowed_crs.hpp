#pragma once
// A coordinate system for a raster that has none of its own: the WKT of a `<stem>.prj` beside
// it, or an EPSG code the user assigned. Inspection and every raster chain use the same one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/progress.hpp"

namespace quillet {

struct BorrowedCrs {
  std::string wkt;                         // as GDAL normalises it; passed as -a_srs / -s_srs
  std::optional<std::string> source_file;  // "scan.prj"; none for an assigned code
};

// `<stem>.prj` in the raster's folder: the exact name first, then any letter case of it.
std::optional<std::filesystem::path> sidecar_prj(const std::filesystem::path& raster);

// The text of the <SRS> element of a VRT document, XML entities decoded; "" without one.
std::string vrt_srs_text(std::string_view vrt);

// Lets GDAL read `srs` (WKT, or "EPSG:N") as the raster's system and answers its WKT; fails
// with GDAL's own last error line when GDAL does not know it, or "cancelled" when the job's cancel
// ended the tool.
Result<std::string> resolve_srs(const Resources& app, const std::filesystem::path& raster, const std::string& srs,
                                const JobContext* job = nullptr);

// What an assigned code or a sidecar gives a raster whose gdalinfo report (`report_wkt`, its own
// CRS text) is empty: an assigned code wins over the sidecar. Nothing when the raster has a
// system of its own or no source applies. A sidecar that is not WKT, or that GDAL cannot read, is
// skipped; a bad code fails.
// A cancel of `job` fails it with "cancelled".
Result<std::optional<BorrowedCrs>> borrowed_crs(const Resources& app, const std::filesystem::path& raster,
                                                std::string_view report_wkt, const std::optional<std::string>& assigned,
                                                const JobContext* job = nullptr);

}  // namespace quillet
