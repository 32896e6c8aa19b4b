#pragma once
// conf.xml of a classic tile package: the few facts that decide whether its cache maps
// onto standard Web Mercator web tiles, and the checks that accept or refuse it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace quillet {

inline constexpr uint32_t kStandardTileSize = 256;
inline constexpr double kWebMercatorOriginX = -20037508.342789244;
inline constexpr double kWebMercatorOriginY = 20037508.342789244;
inline constexpr double kOriginTolerance = 1.0;
inline constexpr double kLevel0Resolution = 156543.03392804097;
inline constexpr double kResolutionTolerance = 0.01;
// The deepest web map zoom level; readers of the tile formats we write refuse deeper ones.
inline constexpr uint32_t kMaxWebZoom = 26;
inline constexpr std::string_view kCompactV1Keyword = "esriMapCacheStorageModeCompact";
inline constexpr uint32_t kStandardPacketSize = 128;

struct CacheLevel {
  uint32_t level_id = 0;
  double resolution = 0.0;
  bool operator==(const CacheLevel&) const = default;
};

struct TpkConfig {
  std::string storage_format;
  bool compact_v1 = false;
  uint32_t tile_cols = kStandardTileSize;
  // Read for compact V2 caches only; the classic checks never look at them.
  uint32_t tile_rows = kStandardTileSize;
  uint32_t packet_size = kStandardPacketSize;
  std::string tile_format;
  int64_t wkid = 0;
  double origin_x = 0.0;
  double origin_y = 0.0;
  std::vector<CacheLevel> levels;
  // LevelID texts that are no cache level ("-1", "x"): the bundles of such a level would be
  // read as some other zoom, so the package is refused.
  std::vector<std::string> unreadable_levels;
};

struct LevelRange {
  uint32_t min_level = 0;
  uint32_t max_level = 0;
  bool elevation = false;  // a package of LERC elevation tiles
  bool operator==(const LevelRange&) const = default;
};

// Refuses a document type declaration (entities are never expanded) and malformed XML
// with "conf.xml parse error: {}"; values that do not parse fall back to the defaults.
Result<TpkConfig> parse_conf_xml(std::string_view text);

// The checks in their fixed order; the first failure's message, or the declared level range.
Result<LevelRange> check_tpk_config(const TpkConfig& config);

// The spatial reference codes under which caches declare Web Mercator.
bool is_web_mercator_wkid(int64_t code);

// Locale-independent number readers used for conf.xml values (exposed for tests).
std::optional<uint32_t> parse_u32_decimal(std::string_view text);
std::optional<int64_t> parse_i64_decimal(std::string_view text);
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace quillet
