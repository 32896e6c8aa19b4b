#pragma once
// The chains of tool runs, one per (kind, output format) pair the planner chose.

#include <string>
#include <string_view>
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
  unsigned threads = 1;        // cores the GDAL tools may use (usable_cores() in a real run)
  bool cog_predictor = true;   // PREDICTOR=YES for COG output; off for colour-table rasters
};

// The tool stages of a chain as data (the tile package chains' in-process read comes first and
// is not a stage; their packer stage is listed).
std::vector<Stage> pipeline_stages(Pipeline pipeline, const PipelineContext& ctx);

// True when the gdalinfo report shows a band with a colour table: differencing palette
// indices makes DEFLATE output larger, so such rasters get no predictor.
bool report_has_colour_table(std::string_view gdalinfo_json);

// Runs the chain; the first failing step ends it and its text is the result, unchanged.
Status run_pipeline(Pipeline pipeline, const PipelineContext& ctx);

}  // namespace quillet
