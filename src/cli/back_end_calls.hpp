#pragma once
// How the command line talks to the back end: a call with arguments built in memory, and the
// JSON lines that `serve` and `invoke` write (answers and events) from any thread.

#include <functional>
#include <mutex>
#include <ostream>
#include <string>

#include "app/commands.hpp"

namespace quillet {

// Writes whole JSON lines to one stream from any thread; `on_broken` runs once when a
// write fails (the reader went away).
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out, std::function<void()> on_broken = {})
      : m_out(out), m_on_broken(std::move(on_broken)) {}
  void write(const Json& line);

 private:
  std::ostream& m_out;
  std::function<void()> m_on_broken;
  std::mutex m_mutex;
  bool m_broken = false;
};

// Each event as one line {"event":..., "payload":...}.
class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineWriter& writer) : m_writer(writer) {}
  void send(std::string_view event, const Json& payload) override;

 private:
  LineWriter& m_writer;
};

// Calls a command with arguments built in memory and waits for its answer: paths keep their
// bytes, which JSON text could not carry when they are not UTF-8.
CallOutcome call_with(App& app, const std::string& command, Json args);

// A failure value as the user reads it: its text, or the JSON it is.
std::string failure_text(const Json& value);

// One JSON line's text, whatever bytes its strings hold.
std::string json_line(const Json& value);

}  // namespace quillet
