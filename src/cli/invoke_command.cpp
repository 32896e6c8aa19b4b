// `quillet-cli invoke`: one back-end command with its arguments as JSON; the answer on standard
// output, the events on standard error as JSON lines.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "cli/back_end_calls.hpp"
#include "cli/stop_signals.hpp"
#include "cli/subcommands.hpp"

namespace quillet {

int cmd_invoke(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
               std::ostream& err) {
  if (rest.size() != 2) {
    err << "quillet-cli invoke: expected COMMAND ARGS_JSON\n";
    return 2;
  }
  std::atomic<int> stopped_by{0};
  std::atomic<App*> running{nullptr};
  std::mutex app_in_use;  // as in serve: the App outlives a stop that uses it
  StopSignals stop([&](int sig) {
    int none = 0;
    stopped_by.compare_exchange_strong(none, sig);
    std::lock_guard hold(app_in_use);
    if (App* app = running.load()) app->cancel_all();
  });
  LineWriter events_out(err, [&stop] { stop.request(broken_pipe_signal()); });
  LineEventSink events(events_out);
  App app(Resources{resource_dir}, events);
  running = &app;
  CallOutcome outcome = app.dispatcher().call(rest[0], rest[1]);
  out << json_line(outcome.value) << "\n";
  out.flush();
  {
    std::lock_guard done(app_in_use);
    running = nullptr;
  }
  if (stopped_by != 0) return 128 + stopped_by;
  return outcome.ok ? 0 : 1;
}

}  // namespace quillet
