// root.json text of any bytes: parsing (with its depth limit) and the checks that place a
// package's bundles on web zooms must answer a value or a message, never crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tpk/cache_v2.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cache = quillet::parse_root_json(text);
  if (!cache) {
    if (cache.error().rfind("root.json parse error: ", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string folder = quillet::bundles_folder("pkg/root.json", cache->bundles_path);
  const std::vector<std::string> names = {folder + "/L00/R0000C0000.bundle", folder + "/L03/R0000C0000.bundle",
                                          folder + "/L12/R0080C0100.bundle"};
  auto plan = quillet::plan_v2_cache(*cache, names, ".tpkx");
  if (plan) {
    if (plan->bundles.size() != names.size() || plan->min_zoom > plan->max_zoom) __builtin_trap();
    for (const auto& bundle : plan->bundles) {
      if (bundle.address.level < plan->min_zoom || bundle.address.level > plan->max_zoom) __builtin_trap();
      if (bundle.address.level > quillet::kMaxTileLevel) __builtin_trap();
    }
  } else if (plan.error().empty()) {
    __builtin_trap();
  }
  return 0;
}
