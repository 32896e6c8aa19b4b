#pragma once
// The chains of tool runs, one per (kind, output format) pair the planner chose.

#include <string>
#include <vector>

#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "convert/pipeline_choice.hpp"
#include "convert/runner.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

struct PipelineContext {
  const Resources& app;
  const JobContext& job;
  const ConvertRequest& req;
  const ConversionNames& names;
  const EnvironmentList& env;  // the engine environment, built once per conversion
};

// The tool stages of a chain as data (the tile package chains' in-process read comes first and
// is not a stage; their packer stage is listed).
std::vector<Stage> pipeline_stages(Pipeline pipeline, const PipelineContext& ctx);

// Runs the chain; the first failing step ends it and its text is the result, unchanged.
Status run_pipeline(Pipeline pipeline, const PipelineContext& ctx);

}  // namespace quillet
