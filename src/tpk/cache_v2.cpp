/*
 * Turns the description of a compact V2 cache into a plan that places bundle entries on web zooms.
 * A V2Cache is filled by parse_root_json or by v2_cache_from_conf, and plan_v2_cache then checks
 * it against the bundle names and returns a V2Plan or a refusal worded for the user. For a
 * root.json package the name functions chain: find_root_json picks the description, bundles_folder
 * turns its path into an archive folder, and list_bundles_under collects the entries there. The
 * functions keep no state between calls; each works from its arguments.
 */
#include "tpk/cache_v2.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_limits.hpp"
#include "base/text.hpp"

namespace quillet {
namespace {

using nlohmann::json;

constexpr std::string_view kBundleExtension = ".bundle";

// Deepest nesting of arrays and objects, counted without parsing (strings skipped).
const json* member(const json& object, const char* key) {
  // A value that is not an object counts as one without the key, so callers need no type checks of
  // their own. The pointer returned points into the parsed tree and lasts only as long as that
  // tree.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Stops at the first key that is missing or sits under a non-object, so a half-present path reads
// the same as an absent one.
const json* path(const json& root, std::initializer_list<const char*> keys) {
  const json* node = &root;
  for (const char* key : keys) {
    node = member(*node, key);
    if (node == nullptr) return nullptr;
  }
  return node;
}

std::optional<double> number_at(const json* node) {
  if (node == nullptr || !node->is_number()) return std::nullopt;
  return node->get<double>();
}

// A whole number in range; 256.0 counts as 256.
template <typename T>
std::optional<T> whole_at(const json* node) {
  if (node == nullptr || !node->is_number()) return std::nullopt;
  // Unsigned values go first because is_number_integer is true for them as well, and reading one
  // above the int64_t maximum as signed would turn it negative.
  if (node->is_number_unsigned()) {
    const auto v = node->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(v);
  }
  if (node->is_number_integer()) {
    const auto v = node->get<int64_t>();
    // For an unsigned T the minimum is 0, so -1 is refused here instead of wrapping to a huge
    // value. The upper bound is compared as unsigned only once v is known to be positive.
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return std::nullopt;
    }
    return static_cast<T>(v);
  }
  const double v = node->get<double>();
  if (!(v == std::floor(v)) || v < static_cast<double>(std::numeric_limits<T>::min()) ||
      v > static_cast<double>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(v);
}

std::optional<std::string> text_at(const json* node) {
  if (node == nullptr || !node->is_string()) return std::nullopt;
  return std::string(trim_unicode(node->get_ref<const std::string&>()));
}

// Both codes are kept, the declared one first: plan_v2_cache accepts the cache when either is Web
// Mercator, and its refusal shows the front of the list.
void read_wkids(const json* reference, std::vector<int64_t>& out) {
  if (reference == nullptr) return;
  for (const char* key : {"wkid", "latestWkid"}) {
    if (auto code = whole_at<int64_t>(member(*reference, key))) out.push_back(*code);
  }
}

std::string package_text(std::string_view package) { return "this " + std::string(package); }

// Six significant digits keep the refusal text short: 152.87405 reads as 152.874.
std::string resolution_text(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Only the first four letters count, so a longer name that starts with LERC is also taken as
// elevation, whereas is_image_format needs the full name to match.
bool is_lerc(std::string_view format) { return format.size() >= 4 && iequals_ascii(format.substr(0, 4), "LERC"); }

bool is_image_format(std::string_view format) {
  for (std::string_view known : {"PNG", "PNG8", "PNG24", "PNG32", "JPEG", "JPG", "MIXED"}) {
    if (iequals_ascii(format, known)) return true;
  }
  return false;
}

}  // namespace

bool is_compact_v2(std::string_view storage_format) {
  return storage_format.size() == kCompactV2Keyword.size() && iequals_ascii(storage_format, kCompactV2Keyword);
}

Result<V2Cache> parse_root_json(std::string_view text) {
  auto parsed = parse_json_bounded<json>(text, kMaxRootJsonDepth);
  if (!parsed) return fail("root.json parse error: " + parsed.error());
  const json root = std::move(*parsed);
  V2Cache cache;
  if (auto format = text_at(path(root, {"storageInfo", "storageFormat"}))) cache.storage_format = *format;
  if (auto packet = whole_at<uint32_t>(path(root, {"storageInfo", "packetSize"}))) cache.packet_size = *packet;
  if (auto bundles = text_at(member(root, "tileBundlesPath"))) cache.bundles_path = *bundles;
  const json* info = member(root, "tileInfo");
  if (info != nullptr) {
    if (auto cols = whole_at<uint32_t>(member(*info, "cols"))) cache.tile_cols = *cols;
    if (auto rows = whole_at<uint32_t>(member(*info, "rows"))) cache.tile_rows = *rows;
    if (auto x = number_at(path(*info, {"origin", "x"}))) cache.origin_x = *x;
    if (auto y = number_at(path(*info, {"origin", "y"}))) cache.origin_y = *y;
    read_wkids(member(*info, "spatialReference"), cache.wkids);
    if (const json* lods = member(*info, "lods"); lods != nullptr && lods->is_array()) {
      for (const json& lod : *lods) {
        // A level needs both its number and its resolution; an entry lacking either is dropped. If
        // a bundle then uses that level, plan_v2_cache refuses it as not listed.
        auto level = whole_at<uint32_t>(member(lod, "level"));
        auto resolution = number_at(member(lod, "resolution"));
        if (level && resolution) cache.levels.push_back(CacheLevel{*level, *resolution});
      }
    }
    if (auto format = text_at(member(*info, "format"))) cache.tile_format = *format;
  }
  // The top-level reference is a fallback, read only when tileInfo gave no usable code.
  if (cache.wkids.empty()) read_wkids(member(root, "spatialReference"), cache.wkids);
  // Runs after tileInfo's format was read, so tileImageInfo wins when both are present.
  if (auto format = text_at(path(root, {"tileImageInfo", "format"}))) cache.tile_format = *format;
  if (const json* extent = member(root, "fullExtent"); extent != nullptr) {
    auto x0 = number_at(member(*extent, "xmin"));
    auto y0 = number_at(member(*extent, "ymin"));
    auto x1 = number_at(member(*extent, "xmax"));
    auto y1 = number_at(member(*extent, "ymax"));
    // The extent is set only when all four numbers are there and the box has a positive width and
    // height; otherwise it stays unset and parsing still succeeds.
    if (x0 && y0 && x1 && y1 && *x0 < *x1 && *y0 < *y1) cache.full_extent = std::array{*x0, *y0, *x1, *y1};
  }
  return cache;
}

V2Cache v2_cache_from_conf(const TpkConfig& config) {
  V2Cache cache;
  cache.storage_format = config.storage_format;
  cache.packet_size = config.packet_size;
  cache.tile_cols = config.tile_cols;
  cache.tile_rows = config.tile_rows;
  // A wkid of 0 counts as not given. The list then stays empty, which plan_v2_cache refuses,
  // showing 0 as the code.
  if (config.wkid != 0) cache.wkids.push_back(config.wkid);
  cache.origin_x = config.origin_x;
  cache.origin_y = config.origin_y;
  cache.levels = config.levels;
  cache.tile_format = config.tile_format;
  // A new V2Cache starts with the default folder "tile", which applies to root.json packages only.
  cache.bundles_path.clear();
  return cache;
}

// Each zoom halves the resolution of the one before, so log2 of the ratio to level 0 counts the
// halvings. A quarter of the level 0 resolution gives log2(4) = 2, zoom 2. A third gives about
// 1.58, which also rounds to 2, but lies a third above the expected quarter; the last test
// measures that relative error.
std::optional<uint32_t> web_zoom_of(double resolution) {
  if (!std::isfinite(resolution) || resolution <= 0.0) return std::nullopt;
  const double steps = std::round(std::log2(kLevel0Resolution / resolution));
  // The range must be checked before the cast to unsigned. A resolution so small that the ratio
  // overflows to infinity is stopped here too.
  if (!(steps >= 0.0) || steps > static_cast<double>(kMaxTileLevel)) return std::nullopt;
  const auto zoom = static_cast<uint32_t>(steps);
  const double expected = std::ldexp(kLevel0Resolution, -static_cast<int>(zoom));
  if (std::fabs(resolution - expected) / expected > kResolutionTolerance) return std::nullopt;
  return zoom;
}

Result<V2Plan> plan_v2_cache(const V2Cache& cache, const std::vector<std::string>& bundle_names,
                             std::string_view package) {
  const std::string subject = package_text(package);
  if (cache.levels.empty()) return fail(subject + " has no cache levels (its tiling scheme lists none).");
  if (!is_compact_v2(cache.storage_format)) {
    const std::string which =
        cache.storage_format.empty() ? std::string("an unknown") : "the " + curly_quoted(cache.storage_format);
    return fail(subject + " uses " + which +
                " storage format, not a compact cache this tool reads. Re-export it as .tpkx from ArcGIS Pro.");
  }
  const bool elevation = is_lerc(cache.tile_format);
  if (!elevation && !cache.tile_format.empty() && !is_image_format(cache.tile_format)) {
    return fail(subject + " stores its tiles as " + curly_quoted(cache.tile_format) +
                ", which this tool can't read. Export the cache as PNG or JPEG tiles instead.");
  }
  if (cache.tile_cols != kStandardTileSize || cache.tile_rows != kStandardTileSize) {
    const std::string size = cache.tile_cols == cache.tile_rows
                                 ? std::to_string(cache.tile_cols) + "px"
                                 : std::to_string(cache.tile_cols) + "×" + std::to_string(cache.tile_rows) + "px";
    return fail(subject + " uses " + size +
                " tiles; only standard 256px caches are supported. Re-create the cache with 256×256 tiles.");
  }
  // none_of is true for an empty list, so a cache without any code is refused as well.
  if (std::none_of(cache.wkids.begin(), cache.wkids.end(), is_web_mercator_wkid)) {
    const int64_t shown = cache.wkids.empty() ? 0 : cache.wkids.front();
    return fail(subject + " isn't in Web Mercator (spatial reference WKID " + std::to_string(shown) +
                "). Quillet tiles are Web Mercator; re-project the cache in ArcGIS Pro first.");
  }
  // Written as a negated <= so that a NaN origin fails the check; a plain > would let it through.
  if (!(std::fabs(cache.origin_x - kWebMercatorOriginX) <= kOriginTolerance) ||
      !(std::fabs(cache.origin_y - kWebMercatorOriginY) <= kOriginTolerance)) {
    return fail(subject +
                " uses a non-standard tile origin (not the Web Mercator top-left); its levels can't be mapped to "
                "standard web tiles.");
  }
  if (cache.packet_size != kStandardPacketSize) {
    return fail(subject + " groups its tiles in bundles of " + std::to_string(cache.packet_size) + "×" +
                std::to_string(cache.packet_size) + "; only the standard 128×128 bundles can be read.");
  }

  std::map<uint32_t, double> resolutions;
  // emplace keeps the first resolution when a level number is listed twice.
  for (const CacheLevel& level : cache.levels) resolutions.emplace(level.level_id, level.resolution);
  std::map<uint32_t, uint32_t> zoom_of_level;
  std::map<uint32_t, uint32_t> level_of_zoom;
  V2Plan plan;
  plan.elevation = elevation;
  for (const std::string& name : bundle_names) {
    const auto address = parse_bundle_path(name);
    // Blocks start at multiples of 128: row 256 passes, row 100 is refused. The bundle readers add
    // a slot's row and column to this corner.
    if (!address || address->row0 % kBundleSide != 0 || address->col0 % kBundleSide != 0) {
      return fail(subject + " has a bundle whose name doesn't give its place (" + utf8_lossy(name) +
                  "); the package may be damaged.");
    }
    // The level checks run once per level, at its first bundle; later bundles reuse the zoom found
    // then.
    auto known = zoom_of_level.find(address->level);
    if (known == zoom_of_level.end()) {
      const auto resolution = resolutions.find(address->level);
      if (resolution == resolutions.end()) {
        return fail(subject + " has tiles at level " + std::to_string(address->level) +
                    ", which its tiling scheme doesn't list; the package may be damaged.");
      }
      const auto zoom = web_zoom_of(resolution->second);
      if (!zoom) {
        return fail(subject + " uses a non-standard tiling scheme (level " + std::to_string(address->level) +
                    " has resolution " + resolution_text(resolution->second) +
                    ", which matches no standard web map scale). Re-create the cache with the standard Web "
                    "Mercator tiling scheme.");
      }
      // Two levels on one zoom would give two tiles the same web address, so the second level is
      // refused.
      if (auto other = level_of_zoom.find(*zoom); other != level_of_zoom.end()) {
        return fail(subject + " has two levels (" + std::to_string(other->second) + " and " +
                    std::to_string(address->level) + ") at the scale of web zoom " + std::to_string(*zoom) +
                    "; the package may be damaged.");
      }
      level_of_zoom.emplace(*zoom, address->level);
      known = zoom_of_level.emplace(address->level, *zoom).first;
    }
    // The address leaves here with the web zoom in place of the package's own level number. If
    // level 0 has a quarter of the web level 0 resolution, its bundles get level 2.
    plan.bundles.push_back(V2Bundle{name, BundleAddress{known->second, address->row0, address->col0}});
  }
  // The map is ordered by zoom, so its ends are the range. Without bundles the plan still
  // succeeds, with both zooms left at 0.
  if (!level_of_zoom.empty()) {
    plan.min_zoom = level_of_zoom.begin()->first;
    plan.max_zoom = level_of_zoom.rbegin()->first;
  }
  return plan;
}

std::vector<std::string> list_bundles_under(const std::vector<std::string>& entry_names, std::string_view folder) {
  std::vector<std::string> bundles;
  // The slash keeps "tile" from matching "tiles/a.bundle". The folder is compared with its case as
  // stored, the extension without regard to case.
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  for (const std::string& name : entry_names) {
    if (!name.starts_with(prefix) || name.size() <= prefix.size()) continue;
    if (!unicode_lower(name).ends_with(kBundleExtension)) continue;
    bundles.push_back(name);
  }
  return bundles;
}

std::optional<std::string> find_root_json(const std::vector<std::string>& entry_names) {
  std::optional<std::string> found;
  size_t found_depth = 0;
  for (const std::string& name : entry_names) {
    const std::string lowered = unicode_lower(name);
    if (lowered != "root.json" && !lowered.ends_with("/root.json")) continue;
    const auto depth = static_cast<size_t>(std::count(name.begin(), name.end(), '/'));
    // The strict comparison keeps the earlier entry when two lie equally deep.
    if (!found || depth < found_depth) {
      found = name;
      found_depth = depth;
    }
  }
  return found;
}

std::string bundles_folder(std::string_view root_json_name, std::string_view bundles_path) {
  const size_t slash = root_json_name.rfind('/');
  std::string joined =
      slash == std::string_view::npos ? std::string() : std::string(root_json_name.substr(0, slash + 1));
  joined += bundles_path;
  std::replace(joined.begin(), joined.end(), '\\', '/');
  std::string out;
  size_t at = 0;
  // Splitting at slashes drops empty and "." parts: "pkg/root.json" with "./tile" joins to
  // "pkg/./tile" and becomes "pkg/tile". If nothing remains, the result is "", which
  // list_bundles_under reads as the archive's top.
  while (at <= joined.size()) {
    size_t next = joined.find('/', at);
    if (next == std::string::npos) next = joined.size();
    const std::string_view part = std::string_view(joined).substr(at, next - at);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    at = next + 1;
  }
  return out;
}

}  // namespace quillet
