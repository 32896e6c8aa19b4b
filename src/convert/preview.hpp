#pragma once
// A small picture of a raster for the page's map: the engine draws it from the file's overviews
// as a PNG no larger than kMaxPreviewSide on its longer side, placed by its WGS 84 corners.

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

inline constexpr uint64_t kMaxPreviewSide = 1024;

struct PreviewImage {
  std::string png;  // the file's bytes
  uint64_t width = 0, height = 0;
  // The picture's corners in WGS 84: top left, top right, bottom right, bottom left.
  std::vector<std::array<double, 2>> footprint;
};

// The gdal_translate arguments (after the tool's name) that draw `report`'s raster into `png`.
// Fails for a raster without a size or a WGS 84 footprint: it cannot be placed.
struct PreviewPlan {
  std::vector<std::string> arguments;
  uint64_t width = 0, height = 0;
  std::vector<std::array<double, 2>> footprint;
};
Result<PreviewPlan> plan_preview(const Json& report, const std::string& input, const std::string& png);

Result<PreviewImage> preview_image(const Resources& app, const std::filesystem::path& path, const JobContext* job);

// Standard base64 with padding, for the picture's bytes in a JSON answer.
std::string base64_encode(std::string_view bytes);

}  // namespace quillet
