#pragma once
// An event sink that keeps every event it is sent, safe to call from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/progress.hpp"

namespace quillet::test {

struct SeenEvent {
  std::string event;
  Json payload;
  // A progress event's fields; empty and 0 for other events.
  std::string id;
  double fraction = 0;
  std::string stage;
  std::optional<std::string> note;  // present when the event carries one
};

class RecordingSink final : public EventSink {
 public:
  void send(std::string_view event, const Json& payload) override;

  std::vector<SeenEvent> events() const;
  std::vector<Json> payloads() const;
  std::vector<double> fractions() const;
  void clear();
  // The "convert:details" payloads, which events() leaves out.
  std::vector<Json> details() const;

  // Waits until some event satisfies the predicate; false after the timeout.
  bool wait_for(const std::function<bool(const SeenEvent&)>& predicate, std::chrono::milliseconds timeout);

  // Runs after each event is recorded, on the sender's thread and outside the lock (a test
  // may cancel the job from here).
  std::function<void(const SeenEvent&)> on_event;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<SeenEvent> m_events;
  std::vector<Json> m_details;
};

}  // namespace quillet::test
