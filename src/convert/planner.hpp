#pragma once
// The body of `convert_file`: checks the request, claims the names, runs the chain into a
// scratch output and puts it in place of the output only when the whole chain succeeded.

#include <optional>
#include <string>

#include "convert/claims.hpp"
#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "convert/pipeline_choice.hpp"
#include "convert/pipelines.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

// What a conversion will do, decided once from one inspection of the input: the run and its
// estimate both follow it.
struct ConversionPlan {
  ConvertRequest request;  // as sent, its kind the one inspection gave the input
  Pipeline pipeline = Pipeline::kNone;
  Chain chain = Chain::kCog;
  InspectResult inspected;
  std::optional<Json> report;  // the engine's report of a raster input, read once
  std::string source_srs;      // the system a raster without its own borrows; "" otherwise
  bool cog_predictor = true;   // off for colour-table rasters
  ConversionNames names;       // variant 0; the run's claim may choose other scratch names
};

// Inspects the input as `inspect_path` does and plans the request on it. Refuses, in a sentence
// that names the file, a request whose kind is not what the input is, or whose output the
// inspection does not offer for it.
Result<ConversionPlan> plan_conversion(const Resources& app, const ConvertRequest& req, const JobContext& job);

// The chain's context for the plan, over `names` (the claimed ones in a run).
PipelineContext plan_context(const ConversionPlan& plan, const Resources& app, const JobContext& job,
                             const ConversionNames& names, const EnvironmentList& env, unsigned threads);

// A failure, a cancel or a crash leaves a file that stood at the output path as it was, and
// removes what the run made. Internal errors come back as plain sentences.
// An output already there is replaced only when the request says so (`overwrite`).
Result<ConvertResult> convert_file(const Resources& app, OutputClaims& claims, const JobContext& job,
                                   const ConvertRequest& req);

struct OutputStatus {
  std::filesystem::path output;  // what convert_file would write
  bool exists = false;           // something (a link included) stands there now
};

// The answer of `check_output`; an output name longer than a file name may be, or than the
// file system takes, is refused with a sentence that says so.
Result<OutputStatus> output_status(const ConvertRequest& req);

}  // namespace quillet
