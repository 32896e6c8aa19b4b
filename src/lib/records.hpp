#pragma once
// The records that cross between the page and the back end, as JSON.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "lib/advanced_options.hpp"

namespace quillet {

using Json = nlohmann::ordered_json;

// The coordinate system of web map tiles, as answers name it.
inline constexpr uint32_t kWebMercatorEpsg = 3857;
inline constexpr std::string_view kWebMercatorName = "Web Mercator";

// The zoom levels a PMTiles output is to hold; an unset bound means "as the input has it".
struct ZoomChoice {
  std::optional<uint32_t> min;
  std::optional<uint32_t> max;

  bool any() const { return min.has_value() || max.has_value(); }
  bool operator==(const ZoomChoice&) const = default;
};

inline constexpr uint32_t kMaxChosenZoom = 24;

struct ConvertRequest {
  std::string id;
  std::string input_path;
  std::string kind;
  std::string output_format;
  std::string output_dir;
  bool reproject = false;
  ZoomChoice zoom{};  // optional `zoom` key; absent or both null leaves every level
  // "EPSG:N" for a raster without a coordinate system of its own (optional key `assignCrs`).
  std::optional<std::string> assign_crs = std::nullopt;
  // What a raster's PMTiles hold (optional key `tiles`): "picture", "terrain-rgb" or "terrarium".
  std::string tiles = "picture";
  // An output already there is replaced only when the request says so (optional key
  // `overwrite`): the user chose to replace it.
  bool overwrite = false;
  AdvancedOptions advanced{};  // optional key `advanced`; unset knobs keep the chain's defaults

  bool operator==(const ConvertRequest&) const = default;
};

// The keys of a ConvertRequest that hold file paths.
inline constexpr std::array<std::string_view, 2> kConvertRequestPathKeys = {"inputPath", "outputDir"};

struct Validation {
  std::string code;  // "ok", "no_crs", "not_georeferenced", "unsupported"
  std::string message;

  bool operator==(const Validation&) const = default;
};

struct InspectResult {
  std::string kind;
  Validation validation;
  std::optional<uint32_t> native_max_zoom;
  uint32_t min_zoom_floor = 0;
  std::optional<uint32_t> epsg;
  std::string crs_name;
  std::vector<std::string> outputs;
  uint64_t size_bytes = 0;
  bool data_raster = false;
  std::string band_summary;
  // The sidecar the coordinate system was read from ("scan.prj"), when not the file's own.
  std::optional<std::string> crs_source = std::nullopt;
  // Pixel size and the stored compression ("DEFLATE", "JPEG", "" when none or unknown) of a
  // raster: with the bands they let the page estimate a COG's size.
  uint64_t width = 0;
  uint64_t height = 0;
  std::string compression;
  // Where the input lies: its corners as WGS 84 longitude and latitude, empty when unknown.
  std::vector<std::array<double, 2>> footprint = {};
  // A PMTiles archive's tile format ("png", "mvt"...) and how many tiles it addresses.
  std::optional<std::string> tile_format = std::nullopt;
  std::optional<uint64_t> tile_count = std::nullopt;

  bool operator==(const InspectResult&) const = default;
};

struct ConvertResult {
  std::string output_path;
  uint64_t output_bytes = 0;

  bool operator==(const ConvertResult&) const = default;
};

struct ProgressEvent {
  std::string id;
  double fraction = 0;
  std::string stage;
  // A sentence for the user about the running stage (it is slow for a reason, say); the event
  // carries "note" only when there is one.
  std::optional<std::string> note = std::nullopt;
};

Json to_json(const Validation& v);
Json to_json(const InspectResult& r);
Json to_json(const ConvertResult& r);
Json to_json(const ProgressEvent& e);

// Decodes the `req` argument: an object with the six keys in any order (others skipped,
// none null) plus an optional `zoom`, or an array of exactly the six values in key order.
// A `zoom` that is not {"min": n|null, "max": n|null} with whole numbers 0..24 and min <= max
// is refused with a text that names the range. The object may also carry `assignCrs`:
// "EPSG:" and a number, or null; `tiles`: "picture", "terrain-rgb", "terrarium" or null; and
// `overwrite`: a boolean, or null for false.
// Duplicate keys must have been refused by the JSON reader (see json_args.hpp).
Result<ConvertRequest> decode_convert_request(const Json& value);

// "z3–9", "z3 and up", "up to z9": the range as the user chose it, for messages.
std::string describe_zoom(const ZoomChoice& zoom);

// "EPSG:N" (any letter case, N from 1 up) as N; nullopt for any other text.
std::optional<uint32_t> parse_epsg_code(std::string_view text);

// Human-readable JSON type name with the value, for refusal texts ("string \"x\"", "null").
std::string describe_json(const Json& value);

}  // namespace quillet
