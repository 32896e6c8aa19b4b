#pragma once
// The tile package chains: the package read in-process straight into the archive, no tool run.

#include <string_view>

#include "base/result.hpp"
#include "convert/pipelines.hpp"

namespace quillet {

// `package` is kTpkPackage or kTpkxPackage; writes the conversion's scratch output.
Status run_package_chain(const PipelineContext& ctx, std::string_view package);

}  // namespace quillet
