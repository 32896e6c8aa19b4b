#pragma once
// The body of `convert_file`: output and scratch names, the pipeline for the pair
// (kind, output format), clean-up and the result.

#include "lib/app.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"
#include "lib/result.hpp"

namespace quillet {

Result<ConvertResult> convert_file(const AppHandle& app, const JobContext& job, const ConvertRequest& req);

}  // namespace quillet
