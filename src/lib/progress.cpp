/*
 * Builds progress events, forces their fraction into 0..1 and sends them as JSON, ignoring
 * exceptions from the encoding or the sink.
 */
#include "lib/progress.hpp"

#include <cmath>

namespace quillet {

namespace {

void send_event(EventSink& sink, ProgressEvent event) {
  // NaN fails both range comparisons, so it needs its own test; it is sent as 0.
  if (std::isnan(event.fraction) || event.fraction < 0) event.fraction = 0;
  if (event.fraction > 1) event.fraction = 1;
  try {
    sink.send(kProgressEvent, to_json(event));
  } catch (...) {
    // A lost event never affects the job.
  }
}

}  // namespace

void emit_progress(EventSink& sink, std::string_view id, double fraction, std::string_view stage) {
  send_event(sink, ProgressEvent{std::string(id), fraction, std::string(stage)});
}

void emit_note(EventSink& sink, std::string_view id, double fraction, std::string_view stage, std::string_view note) {
  send_event(sink, ProgressEvent{std::string(id), fraction, std::string(stage), std::string(note)});
}

}  // namespace quillet
