#pragma once
// The body of `inspect_path`.

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

// `assign_crs` ("EPSG:N") stands in for a coordinate system a raster lacks; a code GDAL does not
// know fails the call. Without one, a `<stem>.prj` beside such a raster is used (crsSource).
// The tools it runs are registered under `job`'s id, so cancelling it ends them ("cancelled").
Result<InspectResult> inspect_path(const Resources& app, const std::filesystem::path& path,
                                   const std::optional<std::string>& assign_crs = std::nullopt,
                                   const JobContext* job = nullptr);

// The answer with what it was read from: a raster's engine report (gdalinfo -json, parsed within
// the nesting bound) and the system it borrowed ("" when it has its own or borrowed none).
struct InputInspection {
  InspectResult answer;
  std::optional<Json> report;
  std::string borrowed_wkt;
  // A TIFF whose report could not be had: the engine's text; `answer` is then only its size.
  std::optional<std::string> unread;
};
Result<InputInspection> inspect_input(const Resources& app, const std::filesystem::path& path,
                                      const std::optional<std::string>& assign_crs, const JobContext* job);

// The engine's report of a TIFF raster; fails with "gdalinfo failed: {}", "cancelled" or
// "could not parse gdalinfo output: {}".
Result<Json> read_raster_report(const Resources& app, const std::filesystem::path& path, const JobContext* job);

}  // namespace quillet
