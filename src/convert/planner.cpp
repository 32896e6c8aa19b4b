#include "convert/planner.hpp"

namespace quillet {

// Placeholder until the pipelines land.
Result<ConvertResult> convert_file(const AppHandle& app, const JobContext& job, const ConvertRequest& req) {
  (void)app;
  job.state.clear_mark(job.id);
  return fail("unsupported conversion: " + req.kind + " -> " + req.output_format);
}

}  // namespace quillet
