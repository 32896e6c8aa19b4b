#pragma once
// Progress events and the job handle that conversion code reports through.

#include <string>
#include <string_view>

#include "lib/convert_state.hpp"
#include "lib/records.hpp"

namespace quillet {

inline constexpr std::string_view kProgressEvent = "convert:progress";

// Where events go: the transport (window bridge, CLI) provides one. Callable from any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void send(std::string_view event, const Json& payload) = 0;
};

// A sink that drops everything, for callers that have no listener.
class NullEventSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override {}
};

// Sends one "convert:progress" event with the fraction clamped into 0..1; send failures are ignored.
void emit_progress(EventSink& sink, std::string_view id, double fraction, std::string_view stage);

// The same event with a note for the user about the running stage.
void emit_note(EventSink& sink, std::string_view id, double fraction, std::string_view stage, std::string_view note);

// One conversion job as the lower layers see it: its id, where its progress goes,
// and the registry that holds its cancel request and running tool.
struct JobContext {
  std::string id;
  EventSink& events;
  ConvertState& state;

  void progress(double fraction, std::string_view stage) const { emit_progress(events, id, fraction, stage); }
  // A note with the fraction and stage the bar shows at the moment, so the bar stays where it is.
  void note(double fraction, std::string_view stage, std::string_view text) const {
    emit_note(events, id, fraction, stage, text);
  }
  bool cancelled() const { return state.cancel_requested(id); }
};

}  // namespace quillet
