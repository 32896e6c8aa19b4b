#pragma once
// The body of `convert_file`: checks the request, claims the names, runs the chain into a
// scratch output and puts it in place of the output only when the whole chain succeeded.

#include "convert/claims.hpp"
#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "convert/pipeline_choice.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

// The system a raster without its own borrows from an assigned code or its `<stem>.prj`;
// "" when it has one, or neither applies (then no report is read at all).
Result<std::string> source_srs_for(const Resources& app, const ConvertRequest& req, const JobContext& job);

// A failure, a cancel or a crash leaves a file that stood at the output path as it was, and
// removes what the run made. Internal errors come back as plain sentences.
Result<ConvertResult> convert_file(const Resources& app, OutputClaims& claims, const JobContext& job,
                                   const ConvertRequest& req);

}  // namespace quillet
