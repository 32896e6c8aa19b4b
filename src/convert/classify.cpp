/*
 * Sorts inputs by file extension and builds the ready-made answers for MBTiles and for refused
 * files. Apart from measured_size, which asks the file system, nothing here touches the file.
 */
#include "convert/classify.hpp"

#include <system_error>

#include "base/text.hpp"

namespace quillet {

ExtensionClass classify_extension(const std::filesystem::path& path) {
  const std::string ext = lowered_extension(path);
  // Compared in lower case, so "SCAN.TIF" is a raster too. A COG shares these extensions and
  // cannot be told apart by name.
  if (ext == "tif" || ext == "tiff") return ExtensionClass::kRaster;
  if (ext == "tpkx") return ExtensionClass::kTpkx;
  if (ext == "tpk") return ExtensionClass::kTpk;
  if (ext == "mbtiles") return ExtensionClass::kMbtiles;
  if (ext == "pmtiles") return ExtensionClass::kPmtiles;
  return ExtensionClass::kUnsupported;
}

bool is_raster_kind(std::string_view kind) { return kind == "geotiff" || kind == "cog"; }

uint64_t measured_size(const std::filesystem::path& path) {
  std::error_code ec;
  // A folder or another non-file has no size as an input.
  if (!std::filesystem::is_regular_file(path, ec)) return 0;
  const auto size = std::filesystem::file_size(path, ec);
  // On an error file_size returns the largest possible value, not 0, so the error code decides.
  return ec ? 0 : static_cast<uint64_t>(size);
}

InspectResult mbtiles_answer(uint64_t size_bytes) {
  InspectResult r;
  r.kind = "mbtiles";
  r.validation = {"ok", ""};
  r.epsg = kWebMercatorEpsg;
  r.crs_name = kWebMercatorName;
  r.outputs = {"pmtiles"};
  r.size_bytes = size_bytes;
  return r;
}

InspectResult unsupported_answer(uint64_t size_bytes) {
  InspectResult r;
  r.kind = "unknown";
  r.validation = {"unsupported",
                  "Unsupported file type. Expected GeoTIFF/TIFF, COG, MBTiles, or an Esri .tpk/.tpkx tile package."};
  r.size_bytes = size_bytes;
  return r;
}

InspectResult refused_content_answer(const std::string& message, uint64_t size_bytes) {
  InspectResult r = unsupported_answer(size_bytes);
  // Only the message changes; the kind stays "unknown" and the status "unsupported".
  r.validation.message = message;
  return r;
}

}  // namespace quillet
