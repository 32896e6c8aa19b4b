/*
 * Tells whether a tile package is accepted for conversion and at which zooms, without reading a
 * tile. It relies on the same check_package as the conversion, so both refuse a description on the
 * same grounds, and any failure becomes the text of the verdict.
 */
#include "tpk/tpk_inspect.hpp"

#include <algorithm>

#include "tpk/bundle.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// The zoom range a package offers: a classic cache's declared levels, or the web zooms of
// the V2 levels that hold bundles.
Result<LevelRange> check_file(const std::filesystem::path& path, std::string_view package) {
  auto archive = open_tpk(path);
  if (!archive) return fail(std::move(archive).error());
  auto checked = check_package(*archive, package);
  if (!checked) return fail(std::move(checked).error());
  if (!checked->classic) return LevelRange{checked->v2.min_zoom, checked->v2.max_zoom};
  const auto& names = archive->entry_names();
  // check_package does not refuse a classic cache without bundles, so that is done here from the
  // entry names alone, with the message the conversion gives.
  if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return is_bundle_name(n); })) {
    return fail("this .tpk contains no tile bundles.");
  }
  return *checked->classic;
}

InspectResult answer(const std::filesystem::path& path, uint64_t size_bytes, std::string_view package,
                     std::string kind) {
  InspectResult result;
  result.kind = std::move(kind);
  result.size_bytes = size_bytes;
  result.data_raster = false;
  auto range = check_file(path, package);  // the archive is closed when this returns
  if (!range) {
    // Only kind, size and data_raster are set besides the verdict; zooms, spatial reference and
    // outputs keep their defaults.
    result.validation = Validation{"unsupported", range.error()};
    return result;
  }
  result.validation = Validation{"ok", ""};
  result.native_max_zoom = range->max_level;
  result.min_zoom_floor = range->min_level;
  result.epsg = kWebMercatorEpsg;
  result.crs_name = kWebMercatorName;
  result.outputs = {"pmtiles"};
  return result;
}

}  // namespace

InspectResult inspect_tpk(const std::filesystem::path& path, uint64_t size_bytes) {
  return answer(path, size_bytes, kTpkPackage, "tpk");
}

InspectResult inspect_tpkx(const std::filesystem::path& path, uint64_t size_bytes) {
  return answer(path, size_bytes, kTpkxPackage, "tpkx");
}

}  // namespace quillet
