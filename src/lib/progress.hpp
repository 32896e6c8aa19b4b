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

// One conversion job as the lower layers see it: its id, where its progress goes,
// and the registry that holds its cancel request and running tool.
struct JobContext {
  std::string id;
  EventSink& events;
  ConvertState& state;

  void progress(double fraction, std::string_view stage) const { emit_progress(events, id, fraction, stage); }
  bool cancelled() const { return state.cancel_requested(id); }
};

}  // namespace quillet
