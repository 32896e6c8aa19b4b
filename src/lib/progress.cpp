#include "lib/progress.hpp"

#include <cmath>

namespace quillet {

void emit_progress(EventSink& sink, std::string_view id, double fraction, std::string_view stage) {
  if (std::isnan(fraction) || fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  ProgressEvent event{std::string(id), fraction, std::string(stage)};
  try {
    sink.send(kProgressEvent, to_json(event));
  } catch (...) {
    // A lost event never affects the job.
  }
}

}  // namespace quillet
