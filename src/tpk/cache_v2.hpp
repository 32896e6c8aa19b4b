#pragma once
// The description of a compact cache V2, from a .tpkx's root.json or from a conf.xml that
// declares V2 storage, and the checks that map its levels onto web zooms. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tpk/bundle.hpp"
#include "tpk/tpk_config.hpp"

namespace quillet {

inline constexpr std::string_view kCompactV2Keyword = "esriMapCacheStorageModeCompactV2";
// Real root.json files nest a handful of levels; deeper text is refused before it is parsed.
inline constexpr size_t kMaxRootJsonDepth = 64;
inline constexpr std::string_view kDefaultBundlesFolder = "tile";

struct V2Cache {
  std::string storage_format;
  uint32_t packet_size = kStandardPacketSize;
  uint32_t tile_cols = kStandardTileSize;
  uint32_t tile_rows = kStandardTileSize;
  std::vector<int64_t> wkids;  // the declared code and its latest form, when given
  double origin_x = 0.0;
  double origin_y = 0.0;
  std::vector<CacheLevel> levels;
  std::string tile_format;  // PNG, PNG8, PNG24, PNG32, JPEG, MIXED, LERC...; empty when not given
  std::string bundles_path = std::string(kDefaultBundlesFolder);  // root.json only
  // xmin, ymin, xmax, ymax of the data in the cache's system (root.json's fullExtent), when given.
  std::optional<std::array<double, 4>> full_extent = std::nullopt;
};

// Refuses text that is not JSON or nests too deep ("root.json parse error: {}"); members that
// are missing or of the wrong type keep their defaults, and the checks speak about those.
Result<V2Cache> parse_root_json(std::string_view text);

// The same facts from a conf.xml.
V2Cache v2_cache_from_conf(const TpkConfig& config);

bool is_compact_v2(std::string_view storage_format);

// The web zoom whose resolution this is within the classic relative tolerance, or nothing.
std::optional<uint32_t> web_zoom_of(double resolution);

struct V2Bundle {
  std::string name;       // as stored
  BundleAddress address;  // `level` is the web zoom of the bundle's level
  bool operator==(const V2Bundle&) const = default;
};

struct V2Plan {
  std::vector<V2Bundle> bundles;
  uint32_t min_zoom = 0;  // of the levels that hold bundles
  uint32_t max_zoom = 0;
  bool elevation = false;  // LERC tiles: heights, not images
};

// Checks the cache and places the given bundle entries on web zooms; `package` is ".tpkx" or
// ".tpk", for the messages. Each refusal names the problem and what to do. Levels without
// bundles are not checked: packages often list more levels than they hold.
Result<V2Plan> plan_v2_cache(const V2Cache& cache, const std::vector<std::string>& bundle_names,
                             std::string_view package);

// The bundle entries of a root.json package: names under `folder` ("" for the archive's top)
// that end in ".bundle", in archive order.
std::vector<std::string> list_bundles_under(const std::vector<std::string>& entry_names, std::string_view folder);

// The root.json entry nearest the archive's top (lower-cased name "root.json" or ending in
// "/root.json"), as stored.
std::optional<std::string> find_root_json(const std::vector<std::string>& entry_names);

// The folder of a root.json at `root_json_name` joined with its tileBundlesPath ("./tile"),
// without "./" parts or a trailing slash.
std::string bundles_folder(std::string_view root_json_name, std::string_view bundles_path);

}  // namespace quillet
