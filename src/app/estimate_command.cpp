// `estimate_output`: the output's size and the room its run needs, for one request, before the run.
#include "app/commands.hpp"
#include "base/cores.hpp"
#include "convert/estimate.hpp"

namespace quillet {

// Registers a pooled command that decodes the request, opens an inspection, estimates under that
// inspection's id and returns the estimate as JSON. Each step runs only if the one before it
// succeeded, and a failure goes back to the caller as a Result.
void App::add_estimate_command() {
  // Pooled like an inspection, and cancelled with them: its tools are registered the same way.
  m_dispatcher.add("estimate_output", Command{[this](const CallArgs& args) -> Result<Json> {
                                                auto raw = args.raw("req");
                                                if (!raw) return fail(raw.error());
                                                auto req = decode_convert_request(*raw);
                                                if (!req) {
                                                  // An empty zoom range, for example, comes back with
                                                  // its text and code intact; other decode failures go
                                                  // through refuse, tied to "req".
                                                  if (req.code() == FailureCode::kUnusableChoice) {
                                                    return std::move(req).failure();
                                                  }
                                                  return args.refuse("req", req.error());
                                                }
                                                // Opened only after decoding, so a refused request
                                                // leaves no inspection to end.
                                                auto id = begin_inspection();
                                                if (!id) return std::move(id).failure();
                                                const JobContext job{*id, m_no_events, m_inspections};
                                                auto estimate = estimate_output(m_resources, *req, job, usable_cores(),
                                                                                m_free_space);
                                                // Comes before the result is checked, so a failed or
                                                // cancelled estimate ends its inspection too; a
                                                // return added above this would skip it.
                                                end_inspection(*id);
                                                if (!estimate) return std::move(estimate).failure();
                                                // Reached only on success: a failed estimate records
                                                // no size for the request.
                                                m_measured.remember(*req, estimate->needed_bytes);
                                                return to_json(*estimate, *req);
                                              },
                                              CallMode::kPooled, nullptr, convert_request_paths("req")});
}

}  // namespace quillet
