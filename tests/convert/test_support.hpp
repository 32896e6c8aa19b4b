#pragma once
// Shared by the convert tests: an event sink that records, and the paths the build passes in.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/progress.hpp"

namespace quillet::test {

struct SeenEvent {
  std::string id;
  double fraction = 0;
  std::string stage;
};

class RecordingSink final : public EventSink {
 public:
  void send(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    if (event == kProgressEvent) {
      m_events.push_back({payload.at("id").get<std::string>(), payload.at("fraction").get<double>(),
                          payload.at("stage").get<std::string>()});
    }
    m_changed.notify_all();
  }

  std::vector<SeenEvent> events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
  }

  std::vector<double> fractions() const {
    std::vector<double> out;
    for (const auto& e : events()) out.push_back(e.fraction);
    return out;
  }

  // Waits until some event satisfies the predicate; false after the timeout.
  bool wait_for(const std::function<bool(const SeenEvent&)>& predicate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
      for (const auto& e : m_events) {
        if (predicate(e)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<SeenEvent> m_events;
};

inline std::filesystem::path fake_tool() { return QUILLET_FAKE_TOOL; }
inline std::filesystem::path resource_dir() { return QUILLET_TEST_RESOURCE_DIR; }
inline std::filesystem::path data_dir() { return QUILLET_TEST_DATA_DIR; }

}  // namespace quillet::test
