// The command line's calls into the back end and the JSON lines it writes.
#include "cli/back_end_calls.hpp"

#include <future>

namespace quillet {

// Turns values into single JSON lines and makes blocking calls through the dispatcher. Events pass
// through the same writer as other lines, whose lock keeps each line whole.
void LineWriter::write(const Json& line) {
  const std::string text = json_line(line) + "\n";
  bool broke = false;
  {
    std::lock_guard lock(m_mutex);
    m_out << text;
    m_out.flush();
    broke = !m_out && !m_broken;
    m_broken = m_broken || broke;
  }
  // Called after the lock is released, so a callback that writes again does not deadlock.
  if (broke && m_on_broken) m_on_broken();
}

void LineEventSink::send(std::string_view event, const Json& payload) {
  Json line = Json::object();
  line["event"] = std::string(event);
  line["payload"] = payload;
  m_writer.write(line);
}

CallOutcome call_with(App& app, const std::string& command, Json args) {
  std::promise<CallOutcome> done;
  auto future = done.get_future();
  // The callback refers to done in this frame, so the function must not return before the answer
  // arrives.
  app.dispatcher().dispatch_parsed(command, ParsedArgs{std::move(args), {}},
                                   [&done](CallOutcome o) { done.set_value(std::move(o)); });
  return future.get();
}

std::string failure_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

std::string json_line(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace quillet
