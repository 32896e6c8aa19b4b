#pragma once
// The transport-neutral command surface: a command name and its JSON argument text in,
// a JSON result or a failure value out. Every call runs on a worker thread of its own,
// so calls overlap (a cancel runs while the conversion it targets is working).

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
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

class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void add(std::string name, CommandHandler handler);
  bool has(const std::string& name) const;
  // The registered command names, sorted: what a transport may offer.
  std::vector<std::string> names() const;

  // Starts the call on a worker thread; `done` runs exactly once, on that thread.
  void dispatch(std::string command, std::string args_json, std::function<void(CallOutcome)> done);
  // The same with arguments a transport has already read (duplicates kept in `args`).
  void dispatch_parsed(std::string command, ParsedArgs args, std::function<void(CallOutcome)> done);
  // Dispatches and waits for the outcome (the body still runs on a worker thread).
  CallOutcome call(std::string command, std::string args_json);

  // Waits until every dispatched call has finished.
  void wait_idle();

  // Runs one call on the current thread; the single boundary where exceptions become failure texts.
  CallOutcome run(const std::string& command, const std::string& args_json) const noexcept;
  CallOutcome run_parsed(const std::string& command, ParsedArgs args) const noexcept;

 private:
  void start_worker(std::function<CallOutcome()> work, std::function<void(CallOutcome)> done);

  std::map<std::string, CommandHandler> m_commands;
  std::mutex m_mutex;
  std::condition_variable m_idle;
  size_t m_in_flight = 0;
};

}  // namespace quillet
