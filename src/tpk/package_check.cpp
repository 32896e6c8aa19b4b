/*
 * Runs the checks a package must pass before conversion and reduces them to a zoom range and
 * extent. The archive is a local of inspect_package_file, so the result holds nothing that refers
 * to it.
 */
#include "tpk/package_check.hpp"

#include <algorithm>

#include "tpk/bundle.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {

Result<PackageFacts> inspect_package_file(const std::filesystem::path& path, std::string_view package) {
  auto archive = open_tpk(path);
  if (!archive) return fail(std::move(archive).error());
  auto checked = check_package(*archive, package);
  if (!checked) return fail(std::move(checked).error());
  if (!checked->classic) {
    return PackageFacts{{checked->v2.min_zoom, checked->v2.max_zoom, checked->v2.elevation}, checked->extent};
  }
  const auto& names = archive->entry_names();
  // A classic range is only what the package declares, so without this a package holding no bundle
  // would still pass.
  if (std::none_of(names.begin(), names.end(), [](const std::string& n) { return is_bundle_name(n); })) {
    return fail("this .tpk contains no tile bundles.");
  }
  return PackageFacts{*checked->classic, checked->extent};
}

Result<LevelRange> check_package_file(const std::filesystem::path& path, std::string_view package) {
  auto facts = inspect_package_file(path, package);
  if (!facts) return fail(std::move(facts).error());
  return facts->levels;
}

}  // namespace quillet
