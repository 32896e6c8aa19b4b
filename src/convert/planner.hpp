#pragma once
// The body of `convert_file`: output and scratch names, the pipeline for the pair
// (kind, output format), clean-up and the result.

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

enum class Pipeline { kCog, kTpkToPmtiles, kTpkxToPmtiles, kMbtilesToPmtiles, kRasterToPmtiles, kNone };

// First matching row wins; comparisons are exact and case-sensitive.
Pipeline choose_pipeline(const std::string& kind, const std::string& output_format);

struct ConversionNames {
  std::filesystem::path output;
  std::filesystem::path scratch_raster;
  std::filesystem::path scratch_tiles;
};

// The stem of the input, or "output" when it has none that is valid UTF-8.
std::string conversion_stem(const std::filesystem::path& input);

// "{}_cog.{}" (tif or tiff) for "cog", else "{}.{}" with the format as sent.
std::string output_file_name(const ConvertRequest& req);

// Names in the output folder. Variant 0 gives "{stem}.__tmp.tif" and "{stem}.__tmp.mbtiles";
// variant n > 0 fills the same patterns with "{stem}-{n}", to keep simultaneous conversions apart.
ConversionNames conversion_names(const ConvertRequest& req, unsigned scratch_variant);

Result<ConvertResult> convert_file(const Resources& app, const JobContext& job, const ConvertRequest& req);

}  // namespace quillet
