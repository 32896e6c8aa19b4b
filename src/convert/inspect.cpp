#include "convert/inspect.hpp"

#include "convert/classify.hpp"

namespace quillet {
namespace {

// Placeholder until raster and tile package inspection land: an honest "not yet" verdict.
InspectResult not_yet_inspectable(const char* kind, uint64_t size_bytes) {
  InspectResult r;
  r.kind = kind;
  r.validation = {"unsupported", "Inspection of this file type is not available in this build yet."};
  r.size_bytes = size_bytes;
  return r;
}

}  // namespace

Result<InspectResult> inspect_path(const AppHandle& app, const std::filesystem::path& path) {
  (void)app;
  const uint64_t size = measured_size(path);
  switch (classify_extension(path)) {
    case ExtensionClass::kMbtiles: return mbtiles_answer(size);
    case ExtensionClass::kRaster: return not_yet_inspectable("geotiff", size);
    case ExtensionClass::kTpkx: return not_yet_inspectable("tpkx", size);
    case ExtensionClass::kTpk: return not_yet_inspectable("tpk", size);
    case ExtensionClass::kUnsupported: break;
  }
  return unsupported_answer(size);
}

}  // namespace quillet
