/*
 * Turns the records of the page and back end into JSON and decodes a conversion request from it.
 * Encoding is a set of to_json overloads, the one for an inspection nesting the one for its
 * validation. Decoding starts in decode_convert_request, which sends the required values through
 * take_field and then reads the optional keys, returning at the first failure. The helpers write
 * into a request local to that call, so a caller gets either a complete request or a failure.
 * Refusal texts take their wording from describe_json and describe_zoom.
 */
#include "lib/records.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "base/text.hpp"

namespace quillet {

Json to_json(const Validation& v) {
  Json j = Json::object();
  j["code"] = v.code;
  j["message"] = v.message;
  return j;
}

// Json is an ordered_json, so the keys come out in the order they are assigned here. Unset
// optionals such as epsg are written as null, so the page finds those keys in every answer.
Json to_json(const InspectResult& r) {
  Json j = Json::object();
  j["kind"] = r.kind;
  j["validation"] = to_json(r.validation);
  j["nativeMaxZoom"] = r.native_max_zoom ? Json(*r.native_max_zoom) : Json(nullptr);
  j["minZoomFloor"] = r.min_zoom_floor;
  j["epsg"] = r.epsg ? Json(*r.epsg) : Json(nullptr);
  j["crsName"] = r.crs_name;
  j["outputs"] = r.outputs;
  j["sizeBytes"] = r.size_bytes;
  j["dataRaster"] = r.data_raster;
  j["bandSummary"] = r.band_summary;
  j["crsSource"] = r.crs_source ? Json(*r.crs_source) : Json(nullptr);
  j["width"] = r.width;
  j["height"] = r.height;
  j["compression"] = r.compression;
  // From here on a missing value leaves its key out instead of writing null, so a reader has to
  // test for the key itself.
  if (!r.footprint.empty()) {
    Json corners = Json::array();
    for (const auto& [lon, lat] : r.footprint) corners.push_back(Json::array({lon, lat}));
    j["footprint"] = std::move(corners);
  }
  if (r.tile_format) j["tileFormat"] = *r.tile_format;
  if (r.tile_count) j["tileCount"] = *r.tile_count;
  return j;
}

Json to_json(const ConvertResult& r) {
  Json j = Json::object();
  j["outputPath"] = r.output_path;
  j["outputBytes"] = r.output_bytes;
  return j;
}

Json to_json(const ProgressEvent& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["fraction"] = e.fraction;
  j["stage"] = e.stage;
  if (e.note) j["note"] = *e.note;
  return j;
}

// Scalars are shown with their value, strings through dump() and so quoted and escaped: 3.5 gives
// "floating point `3.5`". Arrays and objects are only named, which keeps a refusal short however
// large the argument is.
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + value.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

// The order is a contract: an index into this table selects the member in take_field, and it is
// also the position of the value in the array form. A key added or moved here must be added or
// moved there too.
constexpr std::array<const char*, 6> kRequestKeys = {"id",           "inputPath", "kind",
                                                     "outputFormat", "outputDir", "reproject"};

Status take_string(const Json& v, std::string& out) {
  if (!v.is_string()) return fail("invalid type: " + describe_json(v) + ", expected a string");
  out = v.get<std::string>();
  return ok();
}

Status take_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return fail("invalid type: " + describe_json(v) + ", expected a boolean");
  out = v.get<bool>();
  return ok();
}

// The index comes from loops over kRequestKeys, so the default case is index 5, `reproject`.
Status take_field(ConvertRequest& req, size_t index, const Json& v) {
  switch (index) {
    case 0:
      return take_string(v, req.id);
    case 1:
      return take_string(v, req.input_path);
    case 2:
      return take_string(v, req.kind);
    case 3:
      return take_string(v, req.output_format);
    case 4:
      return take_string(v, req.output_dir);
    default:
      return take_bool(v, req.reproject);
  }
}

// A missing key and an explicit null both give an unset bound, which is a success and not a
// failure.
Result<std::optional<uint32_t>> take_zoom_bound(const Json& zoom, const char* key) {
  auto it = zoom.find(key);
  if (it == zoom.end() || it->is_null()) return std::optional<uint32_t>();
  // The -1 only stands in for a value that is no number; the is_number test below refuses it
  // before the range test could. Reading as double lets 7.0 pass as 7, while 7.5 fails because its
  // floor is 7.
  const double value = it->is_number() ? it->get<double>() : -1;
  if (!it->is_number() || std::floor(value) != value) {
    return fail(std::string("the zoom range's ") + key + " is " + describe_json(*it) +
                ", not a whole number from 0 to 24");
  }
  // This must come before the cast, since converting a negative or too large double to uint32_t is
  // undefined. With "max": 25 the text reads "the zoom range's max 25 is outside 0 to 24".
  if (value < 0 || value > kMaxChosenZoom) {
    return fail(std::string("the zoom range's ") + key + " " + it->dump() + " is outside 0 to 24");
  }
  return std::optional<uint32_t>(static_cast<uint32_t>(value));
}

Status take_zoom(const Json& v, ZoomChoice& out) {
  if (v.is_null()) return ok();
  if (!v.is_object()) return fail("invalid type: " + describe_json(v) + ", expected a zoom range {\"min\", \"max\"}");
  auto min = take_zoom_bound(v, "min");
  if (!min) return fail(min.error());
  auto max = take_zoom_bound(v, "max");
  if (!max) return fail(max.error());
  // Stored before the check because the refusal text describes the range from it.
  out = {*min, *max};
  // An unset bound counts as the widest one, so a range with one bound is never empty: a minimum
  // of 10 alone compares 10 with 24. Equal bounds choose a single level; 9 with 3 is refused.
  if (out.min.value_or(0) > out.max.value_or(kMaxChosenZoom)) {
    return Failure{"the zoom range " + describe_zoom(out) + " is empty: its lowest level is above its highest",
                   FailureCode::kUnusableChoice};
  }
  return ok();
}

}  // namespace

std::string describe_zoom(const ZoomChoice& zoom) {
  if (zoom.min && zoom.max) return "z" + std::to_string(*zoom.min) + "\u2013" + std::to_string(*zoom.max);
  if (zoom.min) return "z" + std::to_string(*zoom.min) + " and up";
  if (zoom.max) return "up to z" + std::to_string(*zoom.max);
  return "all zoom levels";
}

// "epsg:4326" gives 4326. "EPSG:" alone, "EPSG:0", "EPSG:4326x" and numbers beyond 32 bits give
// nullopt.
std::optional<uint32_t> parse_epsg_code(std::string_view text) {
  constexpr std::string_view kPrefix = "EPSG:";
  // The size test also guarantees at least one character after the prefix, which digits.front()
  // below relies on.
  if (text.size() <= kPrefix.size() || !iequals_ascii(text.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kPrefix.size());
  uint32_t code = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
  // from_chars stops at the first character that is no digit, so `end` must be compared with the
  // end of the text to refuse trailing characters.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+' || code == 0) {
    return std::nullopt;
  }
  return code;
}

Result<ConvertRequest> decode_convert_request(const Json& value) {
  ConvertRequest req;
  // The array form carries only the required values; zoom, assignCrs, tiles, overwrite and
  // advanced keep their defaults.
  if (value.is_array()) {
    if (value.size() != kRequestKeys.size()) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct ConvertRequest with 6 elements");
    }
    for (size_t i = 0; i < kRequestKeys.size(); ++i) {
      if (auto st = take_field(req, i, value[i]); !st) return fail(st.error());
    }
    return req;
  }
  if (!value.is_object()) {
    return fail("invalid type: " + describe_json(value) + ", expected struct ConvertRequest");
  }
  // Walking the table instead of the object ignores unknown keys and makes the first error depend
  // on the table's order, not the sender's.
  for (size_t i = 0; i < kRequestKeys.size(); ++i) {
    auto it = value.find(kRequestKeys[i]);
    if (it == value.end()) return fail(std::string("missing field `") + kRequestKeys[i] + "`");
    if (auto st = take_field(req, i, *it); !st) return fail(st.error());
  }
  if (auto it = value.find("zoom"); it != value.end()) {
    // The failure is handed on whole, so the kUnusableChoice code of an empty range travels with
    // its text.
    if (auto st = take_zoom(*it, req.zoom); !st) return std::move(st).failure();
  }
  if (auto it = value.find("assignCrs"); it != value.end() && !it->is_null()) {
    // The type test has to come first, as get<std::string>() throws on any other type. The text is
    // kept as sent, letter case included; the parsed number only serves as the check.
    if (!it->is_string() || !parse_epsg_code(it->get<std::string>())) {
      return fail("invalid `assignCrs`: " + describe_json(*it) + ", expected \"EPSG:\" and a code");
    }
    req.assign_crs = it->get<std::string>();
  }
  if (auto it = value.find("tiles"); it != value.end() && !it->is_null()) {
    constexpr std::array<std::string_view, 3> kTileWords = {"picture", "terrain-rgb", "terrarium"};
    if (!it->is_string() ||
        std::find(kTileWords.begin(), kTileWords.end(), it->get<std::string>()) == kTileWords.end()) {
      return fail("invalid `tiles`: " + describe_json(*it) +
                  ", expected \"picture\", \"terrain-rgb\" or \"terrarium\"");
    }
    req.tiles = it->get<std::string>();
  }
  if (auto it = value.find("overwrite"); it != value.end() && !it->is_null()) {
    if (auto st = take_bool(*it, req.overwrite); !st) return fail("invalid `overwrite`: " + st.error());
  }
  // Unlike the optional keys above, a null is not skipped here: decode_advanced_options gets
  // whatever value the key holds.
  if (auto it = value.find("advanced"); it != value.end()) {
    auto advanced = decode_advanced_options(*it);
    if (!advanced) return std::move(advanced).failure();
    req.advanced = std::move(*advanced);
  }
  return req;
}

}  // namespace quillet
