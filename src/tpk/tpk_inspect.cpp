#include "tpk/tpk_inspect.hpp"

#include <algorithm>

#include "tpk/bundle.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

constexpr uint32_t kWebMercatorEpsg = 3857;

Result<LevelRange> check_package(const std::filesystem::path& path) {
  auto archive = open_tpk(path);
  if (!archive) return fail(std::move(archive).error());
  auto range = check_tpk_archive(*archive);
  if (!range) return range;
  const auto& names = archive->entry_names();
  if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return is_bundle_name(n); })) {
    return fail("this .tpk contains no tile bundles.");
  }
  return range;
}

}  // namespace

InspectResult inspect_tpk(const std::filesystem::path& path, uint64_t size_bytes) {
  InspectResult result;
  result.kind = "tpk";
  result.size_bytes = size_bytes;
  result.data_raster = false;
  auto range = check_package(path);  // the archive is closed when this returns
  if (!range) {
    result.validation = Validation{"unsupported", range.error()};
    return result;
  }
  result.validation = Validation{"ok", ""};
  result.native_max_zoom = range->max_level;
  result.min_zoom_floor = range->min_level;
  result.epsg = kWebMercatorEpsg;
  result.crs_name = "Web Mercator";
  result.outputs = {"pmtiles"};
  return result;
}

}  // namespace quillet
