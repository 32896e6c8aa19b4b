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

}  // namespace quillet
