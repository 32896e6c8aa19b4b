/*
 * Records events from any thread under one mutex, keeping detail payloads in a list of their own.
 * The readers return copies taken under that lock, so a test can walk them while senders go on. A
 * waiter rechecks the whole list after a send that adds to it.
 */
#include "support/recording_sink.hpp"

#include "lib/details.hpp"

namespace quillet::test {

void RecordingSink::send(std::string_view event, const Json& payload) {
  // What ran is kept apart: the tests of the bar read the progress events alone.
  if (event == kDetailsEvent) {
    std::lock_guard lock(m_mutex);
    m_details.push_back(payload);
    return;
  }
  SeenEvent seen{std::string(event), payload, {}, 0, {}, std::nullopt};
  // A progress payload without an id, fraction or stage throws here, before anything is stored.
  if (event == kProgressEvent) {
    seen.id = payload.at("id").get<std::string>();
    seen.fraction = payload.at("fraction").get<double>();
    seen.stage = payload.at("stage").get<std::string>();
    if (payload.contains("note")) seen.note = payload.at("note").get<std::string>();
  }
  {
    std::lock_guard lock(m_mutex);
    m_events.push_back(seen);
  }
  m_changed.notify_all();
  if (on_event) on_event(seen);
}

std::vector<SeenEvent> RecordingSink::events() const {
  std::lock_guard lock(m_mutex);
  return m_events;
}

std::vector<Json> RecordingSink::payloads() const {
  std::vector<Json> out;
  for (const auto& e : events()) out.push_back(e.payload);
  return out;
}

std::vector<double> RecordingSink::fractions() const {
  std::vector<double> out;
  for (const auto& e : events()) out.push_back(e.fraction);
  return out;
}

void RecordingSink::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
  m_details.clear();
}

std::vector<Json> RecordingSink::details() const {
  std::lock_guard lock(m_mutex);
  return m_details;
}

// Events already recorded count, so a send before the call is not missed. The predicate runs with
// the lock held: calling back into the sink from it would deadlock.
bool RecordingSink::wait_for(const std::function<bool(const SeenEvent&)>& predicate,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] {
    for (const auto& e : m_events) {
      if (predicate(e)) return true;
    }
    return false;
  });
}

}  // namespace quillet::test
