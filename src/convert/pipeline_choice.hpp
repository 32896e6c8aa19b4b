#pragma once
// Which chain of tool runs serves a pair (input kind, output format).

#include <string>

namespace quillet {

enum class Pipeline { kCog, kTpkToPmtiles, kTpkxToPmtiles, kMbtilesToPmtiles, kRasterToPmtiles, kNone };

// First matching row wins; comparisons are exact and case-sensitive.
Pipeline choose_pipeline(const std::string& kind, const std::string& output_format);

}  // namespace quillet
