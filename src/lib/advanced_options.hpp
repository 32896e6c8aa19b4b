#pragma once
// The knobs of a conversion beyond its output and zoom: resampling, WebP quality, tile size and
// the COG's compression. Unset means today's default for the chain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace quillet {

inline constexpr uint32_t kDefaultTileSize = 256;
inline constexpr uint32_t kLargeTileSize = 512;

struct AdvancedOptions {
  std::optional<std::string> resampling;   // "nearest", "bilinear", "cubic", "average", "lanczos"
  std::optional<uint32_t> webp_quality;    // 1..100
  std::optional<uint32_t> tile_size;       // 256 or 512
  std::optional<std::string> compression;  // "deflate", "zstd", "jpeg", "webp"

  bool any() const { return resampling || webp_quality || tile_size || compression; }
  bool operator==(const AdvancedOptions&) const = default;
};

// The one list of accepted values, shared by the request reader and the command line's flags.
// Each returns the refusal text for a value it does not take.
Result<std::string> check_resampling(std::string_view value);
Result<uint32_t> check_webp_quality(std::string_view value);
Result<uint32_t> check_tile_size(std::string_view value);
Result<std::string> check_compression(std::string_view value);

// True for the compressions that change pixel values; offered for 8-bit pictures only.
bool is_lossy_compression(std::string_view compression);

// The GDAL name of a resampling ("near" for nearest), upper-cased when `upper` (creation options).
std::string gdal_resampling(std::string_view resampling, bool upper = false);

// Decodes the optional `advanced` key of a request: null, or an object of `resampling`,
// `webpQuality`, `tileSize`, `compression`, each optional or null.
Result<AdvancedOptions> decode_advanced_options(const nlohmann::ordered_json& value);

// {"resampling": ..., ...} with null for what is unset.
nlohmann::ordered_json to_json(const AdvancedOptions& options);

}  // namespace quillet
