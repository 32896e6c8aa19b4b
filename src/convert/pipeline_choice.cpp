#include "convert/pipeline_choice.hpp"

#include "convert/classify.hpp"

namespace quillet {

Pipeline choose_pipeline(const std::string& kind, const std::string& output_format) {
  if (output_format == "cog") return Pipeline::kCog;
  if (output_format != "pmtiles") return Pipeline::kNone;
  if (kind == "tpk") return Pipeline::kTpkToPmtiles;
  if (kind == "tpkx") return Pipeline::kTpkxToPmtiles;
  if (kind == "mbtiles") return Pipeline::kMbtilesToPmtiles;
  if (is_raster_kind(kind)) return Pipeline::kRasterToPmtiles;
  return Pipeline::kNone;
}

}  // namespace quillet
