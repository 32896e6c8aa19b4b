/*
 * Looks up a command by name, checks its JSON arguments and runs its handler on the calling
 * thread, on a fixed pool or on a thread of its own, turning failures and handler exceptions into
 * outcomes. A dispatched call is parsed and admitted on the calling thread, whatever its mode. One
 * mutex guards the queue, the thread lists and the count of calls in flight, which a worker's call
 * lowers only after its reply. The command table has no lock, so commands must be added before
 * calls start.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/cores.hpp"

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
  // A JSON null counts as present here, so string() refuses it by its type, while
  // optional_string() treats it as absent.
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
  // Duplicates are refused before the value is looked at, so a key given twice does not pass as
  // absent even if it is null.
  if (const auto* dup = m_parsed.duplicate_in(key)) return refuse(key, "duplicate field `" + dup->key + "`");
  auto it = m_parsed.value.find(key);
  if (it == m_parsed.value.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return refuse(key, "invalid type: " + describe_json(*it) + ", expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

unsigned default_pool_size() {
  // One inspection per core: two per core took more processor time and more wall time on two
  // cores (bench_serve).
  constexpr unsigned kMin = 2, kMax = 64;
  // One core gives 2 threads, 8 give 8 and 128 give 64.
  return std::clamp(usable_cores(), kMin, kMax);
}

// Zero becomes one, since a pool without threads would leave queued calls unanswered and
// wait_idle() waiting forever.
Dispatcher::Dispatcher(unsigned pool_size) : m_pool_size(std::max(pool_size, 1u)) {}

Dispatcher::~Dispatcher() {
  // Queued calls still need the pool, so they are drained before the stop flag is set.
  wait_idle();
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_work_ready.notify_all();
  for (auto& t : m_pool) t.join();
  // Every call has ended; their threads are at most finishing.
  for (auto& t : m_threads) {
    if (t.joinable()) t.join();
  }
}

void Dispatcher::add(std::string name, CommandHandler handler) {
  add(std::move(name), Command{std::move(handler), CallMode::kOwnThread, nullptr});
}

// Adding a name again overwrites its command in place. Workers hold a pointer to the stored
// command, so this must not happen while a call to it is pending.
void Dispatcher::add(std::string name, Command command) { m_commands[std::move(name)] = std::move(command); }

bool Dispatcher::has(const std::string& name) const { return m_commands.contains(name); }

std::vector<std::string> convert_request_paths(const std::string& key) {
  std::vector<std::string> out;
  for (const auto path_key : kConvertRequestPathKeys) out.push_back("/" + key + "/" + std::string(path_key));
  return out;
}

std::vector<std::string> Dispatcher::path_arguments(const std::string& name) const {
  const auto it = m_commands.find(name);
  return it == m_commands.end() ? std::vector<std::string>{} : it->second.paths;
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& [name, handler] : m_commands) out.push_back(name);
  return out;
}

namespace {

CallOutcome internal_error(const std::exception& e) {
  return {false, Json(std::string("internal error: ") + e.what())};
}

CallOutcome run_body(const Command& command, const CallArgs& args) {
  auto result = command.handler(args);
  // The failure code travels beside the text, so a receiver can tell a cancel from an error
  // without comparing words.
  if (!result) return {false, Json(result.error()), result.code()};
  return {true, std::move(*result)};
}

}  // namespace

CallOutcome Dispatcher::run(const std::string& command, const std::string& args_json) const noexcept {
  try {
    // The name is checked before the text is parsed, so an unknown command is reported as such
    // even when its arguments are malformed.
    if (!m_commands.contains(command)) return {false, Json("unknown command `" + command + "`")};
    auto parsed = parse_args(args_json);
    if (!parsed) return {false, Json("invalid args for command `" + command + "`: " + parsed.error())};
    return run_parsed(command, std::move(*parsed));
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return {false, Json("internal error")};
  }
}

CallOutcome Dispatcher::run_parsed(const std::string& command, ParsedArgs parsed) const noexcept {
  try {
    auto it = m_commands.find(command);
    if (it == m_commands.end()) return {false, Json("unknown command `" + command + "`")};
    CallArgs args(command, std::move(parsed));
    // Declared outside the block below so that the admission lasts through the body; it is
    // released on return or when an exception unwinds.
    std::shared_ptr<void> token;
    if (it->second.admit) {
      auto admitted = it->second.admit(args);
      if (!admitted) return {false, Json(admitted.error()), admitted.code()};
      token = std::move(*admitted);
    }
    return run_body(it->second, args);
  } catch (const std::exception& e) {
    return internal_error(e);
  } catch (...) {
    return {false, Json("internal error")};
  }
}

void Dispatcher::dispatch(std::string command, std::string args_json, std::function<void(CallOutcome)> done) {
  // Read here, not on the worker, so that admission sees calls in the order they were made.
  auto parsed = parse_args(args_json);
  if (!parsed) {
    const bool known = m_commands.contains(command);
    CallOutcome refused{false, Json(known ? "invalid args for command `" + command + "`: " + parsed.error()
                                          : "unknown command `" + command + "`")};
    if (done) done(std::move(refused));
    return;
  }
  dispatch_parsed(std::move(command), std::move(*parsed), std::move(done));
}

void Dispatcher::dispatch_parsed(std::string command, ParsedArgs args, std::function<void(CallOutcome)> done) {
  auto reply = [&done](CallOutcome outcome) {
    try {
      if (done) done(std::move(outcome));
    } catch (...) {
      // The transport's reply path failing must not take the caller down.
    }
  };
  auto it = m_commands.find(command);
  if (it == m_commands.end()) return reply({false, Json("unknown command `" + command + "`")});
  const Command& spec = it->second;
  // run_parsed() does the admission itself, so an inline call has to branch off before the
  // admission below or it would be admitted twice.
  if (spec.mode == CallMode::kInline) return reply(run_parsed(command, std::move(args)));

  // The arguments must outlive this function, and copies of the work closure share this one set.
  auto call_args = std::make_shared<CallArgs>(command, std::move(args));
  std::shared_ptr<void> token;
  try {
    if (spec.admit) {
      auto admitted = spec.admit(*call_args);
      if (!admitted) return reply({false, Json(admitted.error())});
      token = std::move(*admitted);
    }
  } catch (const std::exception& e) {
    return reply(internal_error(e));
  } catch (...) {
    return reply({false, Json("internal error")});
  }
  // The pointer stays valid after this function returns because std::map does not move its
  // elements when others are inserted.
  const Command* body = &spec;
  start_worker(
      spec.mode,
      [body, call_args, token = std::move(token)]() mutable noexcept -> CallOutcome {
        CallOutcome outcome;
        try {
          outcome = run_body(*body, *call_args);
        } catch (const std::exception& e) {
          outcome = internal_error(e);
        } catch (...) {
          outcome = {false, Json("internal error")};
        }
        token.reset();  // the admission ends with the body, before the answer is sent
        return outcome;
      },
      std::move(done));
}

void Dispatcher::start_worker(CallMode mode, Work work, std::function<void(CallOutcome)> done) {
  {
    std::lock_guard lock(m_mutex);
    // Counted before the call is queued or its thread started, so wait_idle() cannot miss a call
    // that is still waiting.
    ++m_in_flight;
  }
  // Shared between the body and the refusal: when a thread cannot be started, the body has already
  // been moved away, yet the caller still gets an answer.
  auto reply = std::make_shared<std::function<void(CallOutcome)>>(std::move(done));
  // Run with false, the call is answered "cancelled" without its body having run.
  auto body = [this, work = std::move(work), reply](bool run) {
    CallOutcome outcome = run ? work() : CallOutcome{false, Json("cancelled")};
    try {
      if (*reply) (*reply)(std::move(outcome));
    } catch (...) {
      // The transport's reply path failing must not take the worker down.
    }
    // The count falls only after the reply has returned, so once wait_idle() wakes, no reply of a
    // finished body is still running.
    std::lock_guard lock(m_mutex);
    if (--m_in_flight == 0) m_idle.notify_all();
  };
  auto refuse = [this, reply](const std::system_error& e) {
    {
      std::lock_guard lock(m_mutex);
      if (--m_in_flight == 0) m_idle.notify_all();
    }
    if (*reply) (*reply)({false, Json(std::string("could not start a worker thread: ") + e.what())});
  };
  if (mode == CallMode::kPooled) {
    std::unique_lock lock(m_mutex);
    // New threads block on the mutex held here until the job is queued. If only some can be
    // started, the call goes ahead with those, and the next pooled call tries to fill the pool
    // again.
    try {
      while (m_pool.size() < m_pool_size) m_pool.emplace_back([this] { pool_loop(); });
    } catch (const std::system_error& e) {
      if (m_pool.empty()) {
        // refuse() takes the same non-recursive mutex, so it must be released first.
        lock.unlock();
        refuse(e);
        return;
      }
    }
    m_queue.push_back(std::move(body));
    lock.unlock();
    m_work_ready.notify_one();
    return;
  }
  std::vector<std::thread> ended;
  std::unique_lock lock(m_mutex);
  // Ended threads are moved out under the lock but joined after it is released, so their winding
  // down does not hold up other calls. Erasing one list element leaves the iterators to the others
  // valid.
  for (auto it : m_ended) {
    ended.push_back(std::move(*it));
    m_threads.erase(it);
  }
  m_ended.clear();
  // The thread records its end under the lock, so it cannot do so before it is stored here.
  const auto slot = m_threads.emplace(m_threads.end());
  try {
    *slot = std::thread([this, slot, body = std::move(body)] {
      body(true);
      std::lock_guard end(m_mutex);
      m_ended.push_back(slot);
    });
  } catch (const std::system_error& e) {
    // The slot holds no running thread, so it is removed here; nothing else would ever list it as
    // ended.
    m_threads.erase(slot);
    lock.unlock();
    for (auto& t : ended) t.join();
    refuse(e);
    return;
  }
  lock.unlock();
  for (auto& t : ended) t.join();
}

void Dispatcher::pool_loop() {
  std::unique_lock lock(m_mutex);
  while (true) {
    m_work_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    // Reached with an empty queue only when stopping, so jobs still queued at that point are run
    // before the thread leaves.
    if (m_queue.empty()) return;
    auto job = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    job(true);
    // Destroys the closure and what it captured while the lock is not held, rather than keeping it
    // alive until the next job arrives.
    job = nullptr;
    lock.lock();
  }
}

void Dispatcher::drop_queued() {
  std::deque<std::function<void(bool)>> dropped;
  {
    std::lock_guard lock(m_mutex);
    dropped.swap(m_queue);
  }
  // Each job takes the mutex to lower the count, so it must run outside the lock. The "cancelled"
  // replies are made on this thread.
  for (auto& job : dropped) job(false);
}

CallOutcome Dispatcher::call(std::string command, std::string args_json) {
  std::promise<CallOutcome> promise;
  auto future = promise.get_future();
  // Capturing the promise by reference works because this function does not return before the
  // outcome has been set.
  dispatch(std::move(command), std::move(args_json),
           [&promise](CallOutcome outcome) { promise.set_value(std::move(outcome)); });
  return future.get();
}

void Dispatcher::wait_idle() {
  std::unique_lock lock(m_mutex);
  // Inline calls are not counted. A worker's body or reply must not wait here, because its own
  // call is still in the count and would keep it above zero.
  m_idle.wait(lock, [this] { return m_in_flight == 0; });
}

}  // namespace quillet
