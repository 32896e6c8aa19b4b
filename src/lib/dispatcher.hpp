#pragma once
// The transport-neutral command surface: a command name and its JSON argument text in,
// a JSON result or a failure value out. Calls overlap (a cancel runs while the conversion
// it targets is working); how each command's body is run is chosen when it is added.

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "lib/json_args.hpp"
#include "lib/records.hpp"

namespace quillet {

struct CallOutcome {
  bool ok = false;
  // The result on success; on failure the failure value, for our commands a JSON string.
  Json value;
  FailureCode code = FailureCode::kFailed;  // on failure
};

// The arguments of one call with the refusal rules of the command surface.
class CallArgs {
 public:
  CallArgs(std::string command, ParsedArgs parsed) : m_command(std::move(command)), m_parsed(std::move(parsed)) {}

  // The raw value of a required argument; refused when absent or duplicated.
  Result<Json> raw(const std::string& key) const;
  Result<std::string> string(const std::string& key) const;
  // An optional string argument: nothing when absent or null.
  Result<std::optional<std::string>> optional_string(const std::string& key) const;

  // "invalid args `{key}` for command `{command}`: {reason}"
  Failure refuse(const std::string& key, const std::string& reason) const;

 private:
  std::string m_command;
  ParsedArgs m_parsed;
};

using CommandHandler = std::function<Result<Json>(const CallArgs&)>;

enum class CallMode {
  kOwnThread,  // long calls (conversions): a thread of their own
  kPooled,     // bounded calls that may come in hundreds (inspections): a fixed pool, in arrival order
  kInline,     // cheap calls that must never wait behind others (cancels): on the dispatching thread
};

// Runs on the dispatching thread, in the order calls arrive, before the body is scheduled.
// A failure refuses the call without running its body; the token lives until the body has ended.
using Admission = std::function<Result<std::shared_ptr<void>>(const CallArgs&)>;

struct Command {
  CommandHandler handler;
  CallMode mode = CallMode::kOwnThread;
  Admission admit;
  // The arguments that are file paths, as JSON pointers ("/path", "/req/inputPath"): a transport
  // whose strings can carry only text turns exactly these back into the paths' bytes.
  std::vector<std::string> paths = {};
};

// JSON pointers to the path keys of a ConvertRequest held in the argument `key`.
std::vector<std::string> convert_request_paths(const std::string& key);

// Threads the pool would use on this machine: the cores this process may run on.
unsigned default_pool_size();

class Dispatcher {
 public:
  explicit Dispatcher(unsigned pool_size = default_pool_size());
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void add(std::string name, CommandHandler handler);
  void add(std::string name, Command command);
  bool has(const std::string& name) const;
  // The registered command names, sorted: what a transport may offer.
  std::vector<std::string> names() const;
  // The path arguments the command declared; none for an unknown command.
  std::vector<std::string> path_arguments(const std::string& name) const;

  // Starts the call as its command's mode says; `done` runs exactly once: on the thread that ran
  // the body, or at once on the calling thread for an inline call or one refused before its body.
  void dispatch(std::string command, std::string args_json, std::function<void(CallOutcome)> done);
  // The same with arguments a transport has already read (duplicates kept in `args`).
  void dispatch_parsed(std::string command, ParsedArgs args, std::function<void(CallOutcome)> done);
  // Dispatches and waits for the outcome (the body still runs on a worker thread).
  CallOutcome call(std::string command, std::string args_json);

  // Waits until every dispatched call has finished.
  void wait_idle();
  // Answers "cancelled" to every pooled call still waiting for a thread; running ones go on.
  void drop_queued();

  // Runs one call (admission and body) on the current thread; with dispatch, the boundary where
  // exceptions become failure texts.
  CallOutcome run(const std::string& command, const std::string& args_json) const noexcept;
  CallOutcome run_parsed(const std::string& command, ParsedArgs args) const noexcept;

 private:
  using Work = std::function<CallOutcome()>;
  void start_worker(CallMode mode, Work work, std::function<void(CallOutcome)> done);
  void pool_loop();

  std::map<std::string, Command> m_commands;
  const unsigned m_pool_size;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  size_t m_in_flight = 0;
  // The pool, started on its first call; guarded by m_mutex.
  std::condition_variable m_work_ready;
  std::deque<std::function<void(bool run)>> m_queue;
  std::vector<std::thread> m_pool;
  bool m_stopping = false;
  // Threads of own-thread calls, joined once ended (at the next start, or by the destructor):
  // a thread left detached could still be winding down while the process exits.
  std::list<std::thread> m_threads;
  std::vector<std::list<std::thread>::iterator> m_ended;
};

}  // namespace quillet
