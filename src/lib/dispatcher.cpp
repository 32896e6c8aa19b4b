#include "lib/dispatcher.hpp"

#include <exception>
#include <future>
#include <memory>
#include <thread>

namespace quillet {

Failure CallArgs::refuse(const std::string& key, const std::string& reason) const {
  return fail("invalid args `" + key + "` for command `" + m_command + "`: " + reason);
}

Result<Json> CallArgs::raw(const std::string& key) const {
  if (!m_parsed.value.is_object()) return refuse(key, "the arguments are not a JSON object");
  if (const auto* dup = m_parsed.duplicate_in(key)) return refuse(key, "duplicate field `" + dup->key + "`");
  auto it = m_parsed.value.find(key);
  if (it == m_parsed.value.end()) {
    return refuse(key, "command " + m_command + " missing required key " + key);
  }
  return *it;
}

Result<std::string> CallArgs::string(const std::string& key) const {
  auto v = raw(key);
  if (!v) return fail(v.error());
  if (!v->is_string()) return refuse(key, "invalid type: " + describe_json(*v) + ", expected a string");
  return v->get<std::string>();
}

Result<std::optional<std::string>> CallArgs::optional_string(const std::string& key) const {
  if (!m_parsed.value.is_object()) return refuse(key, "the arguments are not a JSON object");
  if (const auto* dup = m_parsed.duplicate_in(key)) return refuse(key, "duplicate field `" + dup->key + "`");
  auto it = m_parsed.value.find(key);
  if (it == m_parsed.value.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return refuse(key, "invalid type: " + describe_json(*it) + ", expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

Dispatcher::~Dispatcher() { wait_idle(); }

void Dispatcher::add(std::string name, CommandHandler handler) { m_commands[std::move(name)] = std::move(handler); }

bool Dispatcher::has(const std::string& name) const { return m_commands.contains(name); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : m_commands) out.push_back(name);
  return out;
}

CallOutcome Dispatcher::run(const std::string& command, const std::string& args_json) const noexcept {
  try {
    if (!m_commands.contains(command)) return {false, Json("unknown command `" + command + "`")};
    auto parsed = parse_args(args_json);
    if (!parsed) return {false, Json("invalid args for command `" + command + "`: " + parsed.error())};
    return run_parsed(command, std::move(*parsed));
  } catch (const std::exception& e) {
    return {false, Json(std::string("internal error: ") + e.what())};
  } catch (...) {
    return {false, Json("internal error")};
  }
}

CallOutcome Dispatcher::run_parsed(const std::string& command, ParsedArgs parsed) const noexcept {
  try {
    auto it = m_commands.find(command);
    if (it == m_commands.end()) return {false, Json("unknown command `" + command + "`")};
    CallArgs args(command, std::move(parsed));
    auto result = it->second(args);
    if (!result) return {false, Json(result.error()), result.code()};
    return {true, std::move(*result)};
  } catch (const std::exception& e) {
    return {false, Json(std::string("internal error: ") + e.what())};
  } catch (...) {
    return {false, Json("internal error")};
  }
}

void Dispatcher::dispatch(std::string command, std::string args_json, std::function<void(CallOutcome)> done) {
  start_worker(
      [this, command = std::move(command), args_json = std::move(args_json)] { return run(command, args_json); },
      std::move(done));
}

void Dispatcher::dispatch_parsed(std::string command, ParsedArgs args, std::function<void(CallOutcome)> done) {
  auto shared_args = std::make_shared<ParsedArgs>(std::move(args));
  start_worker(
      [this, command = std::move(command), shared_args] { return run_parsed(command, std::move(*shared_args)); },
      std::move(done));
}

void Dispatcher::start_worker(std::function<CallOutcome()> work, std::function<void(CallOutcome)> done) {
  {
    std::lock_guard lock(m_mutex);
    ++m_in_flight;
  }
  auto reply = std::make_shared<std::function<void(CallOutcome)>>(std::move(done));
  auto body = [this, work = std::move(work), reply]() {
    CallOutcome outcome = work();
    try {
      if (*reply) (*reply)(std::move(outcome));
    } catch (...) {
      // The transport's reply path failing must not take the worker down.
    }
    std::lock_guard lock(m_mutex);
    if (--m_in_flight == 0) m_idle.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(m_mutex);
      if (--m_in_flight == 0) m_idle.notify_all();
    }
    if (*reply) (*reply)({false, Json(std::string("could not start a worker thread: ") + e.what())});
  }
}

CallOutcome Dispatcher::call(std::string command, std::string args_json) {
  std::promise<CallOutcome> promise;
  auto future = promise.get_future();
  dispatch(std::move(command), std::move(args_json),
           [&promise](CallOutcome outcome) { promise.set_value(std::move(outcome)); });
  return future.get();
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_in_flight == 0; });
}

}  // namespace quillet
