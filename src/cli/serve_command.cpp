// `quillet-cli serve`: requests as JSON lines on standard input, answers and events as JSON lines
// on standard output, until the input ends or a stop request comes.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <istream>
#include <mutex>
#include <ostream>
#include <string>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "cli/back_end_calls.hpp"
#include "cli/stop_signals.hpp"
#include "cli/subcommands.hpp"
#include "lib/serve_request.hpp"

namespace quillet {
namespace {

// Answers each request line until the input ends, then waits for the calls still running.
int answer_lines(App& app, LineWriter& writer, std::istream& in) {
  // A tied input stream flushes the output before every read, outside the writer's lock:
  // answers went missing or came twice.
  std::ostream* const tied = in.tie(nullptr);
  std::string line;
  while (in.rdbuf() != nullptr) {
    const LineStatus status = read_request_line(*in.rdbuf(), line);
    if (status == LineStatus::kEnd) break;
    if (status == LineStatus::kTooLong) {
      writer.write(Json{{"call", nullptr}, {"ok", false}, {"error", line_too_long_text()}});
      continue;
    }
    if (trim_unicode(line).empty()) continue;
    ServeRequest request = read_serve_request(line);
    if (request.refusal) {
      writer.write(Json{{"call", request.call}, {"ok", false}, {"error", *request.refusal}});
      continue;
    }
    app.dispatcher().dispatch_parsed(std::move(request.command), std::move(request.args),
                                     [&writer, call = std::move(request.call)](CallOutcome outcome) {
                                       Json answer = Json::object();
                                       answer["call"] = call;
                                       answer["ok"] = outcome.ok;
                                       answer[outcome.ok ? "value" : "error"] = std::move(outcome.value);
                                       writer.write(answer);
                                     });
  }
  app.dispatcher().wait_idle();
  in.tie(tied);
  return 0;
}

}  // namespace

int cmd_serve(const std::filesystem::path& resource_dir, std::istream& in, std::ostream& out) {
  std::atomic<App*> running{nullptr};
  // Held while the stop uses the App, so that the main thread, done with its input, cannot
  // destroy the App under it.
  std::mutex app_in_use;
  // Stopping: cancel every call, let each answer and clean up, then end at once (the main
  // thread may be blocked reading a request that never comes).
  StopSignals stop([&](int sig) {
    std::lock_guard hold(app_in_use);
    if (App* app = running.load()) app->shutdown();
    out.flush();
    std::_Exit(128 + sig);
  });
  LineWriter writer(out, [&stop] { stop.request(broken_pipe_signal()); });
  LineEventSink events(writer);
  App app(Resources{resource_dir}, events);
  running = &app;
  const int status = answer_lines(app, writer, in);
  std::lock_guard done(app_in_use);
  running = nullptr;
  return status;
}

}  // namespace quillet
