#include "lib/records.hpp"

#include <array>

namespace quillet {

Json to_json(const Validation& v) {
  Json j = Json::object();
  j["code"] = v.code;
  j["message"] = v.message;
  return j;
}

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
  return j;
}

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

}  // namespace

Result<ConvertRequest> decode_convert_request(const Json& value) {
  ConvertRequest req;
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
  for (size_t i = 0; i < kRequestKeys.size(); ++i) {
    auto it = value.find(kRequestKeys[i]);
    if (it == value.end()) return fail(std::string("missing field `") + kRequestKeys[i] + "`");
    if (auto st = take_field(req, i, *it); !st) return fail(st.error());
  }
  return req;
}

}  // namespace quillet
