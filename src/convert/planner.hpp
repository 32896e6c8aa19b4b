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
