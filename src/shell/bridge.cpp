/*
 * Checks each page message, routes it to a listener count, a dialog or a command, and carries
 * events the other way in batches. A message must come from the app's own page and carry the token
 * before its command is looked at. Command outcomes arrive on a worker and are posted back to the
 * UI thread through the host. Events pass through a queue in `Shared`, which `send` fills under a
 * lock and a delayed `flush` empties on the UI thread. Listener counts are touched only on the UI
 * thread and need no lock.
 */
#include "shell/bridge.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "shell/uri.hpp"

namespace quillet::shell {
namespace {

// The page holds a path that is not UTF-8 as a file URI (path_for_page); the commands get
// its bytes, in exactly the arguments each command declared as paths.
void restore_paths(const std::vector<std::string>& paths, Json& args) {
  // Each entry is a slash-separated route into the arguments. "/job/input" first looks up "job",
  // leaving "/input", then "input", leaving nothing; a missing key makes `at` null and the entry
  // is skipped.
  for (const auto& pointer : paths) {
    // Walked through objects only: arguments of another shape are left for the command to refuse.
    Json* at = &args;
    std::string_view rest(pointer);
    while (at != nullptr && rest.starts_with('/')) {
      rest.remove_prefix(1);
      const auto end = rest.find('/');
      const std::string key(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
      const auto it = at->find(key);  // end() for anything but an object
      at = it != at->end() ? &*it : nullptr;
    }
    if (at == nullptr) continue;
    // `get_ptr` gives null for a value that isn't a string, which is then left unchanged.
    if (auto* text = at->get_ptr<std::string*>()) *text = path_from_page(*text);
  }
}

}  // namespace

// Kept apart from the bridge so that a posted flush can hold a weak reference to it and find out
// whether the bridge still exists. The lock covers the other three fields.
struct Bridge::Shared {
  std::mutex lock;
  Bridge* bridge = nullptr;  // null once the bridge is gone
  std::vector<PageEvent> queue;
  bool flush_pending = false;
};

Bridge::Bridge(PageHost& host, std::string app_origin, std::string token)
    : m_host(host),
      m_app_origin(std::move(app_origin)),
      m_token(std::move(token)),
      m_shared(std::make_shared<Shared>()) {
  m_shared->bridge = this;
}

Bridge::~Bridge() {
  std::lock_guard lock(m_shared->lock);
  m_shared->bridge = nullptr;
}

void Bridge::handle_message(std::string_view page_uri, std::string_view text, Reply reply) {
  if (!navigation_allowed(page_uri, m_app_origin) || origin_of(page_uri).empty()) {
    reply(reply_error(Json("bridge message refused: the page is not the app's own")));
    return;
  }
  auto message = parse_bridge_message(text);
  if (!message) {
    reply(reply_error(Json(message.error())));
    return;
  }
  // The reply is worded exactly like the one for a foreign page, so the sender can't tell which
  // check failed.
  if (message->token != m_token) {
    reply(reply_error(Json("bridge message refused: the page is not the app's own")));
    return;
  }
  const Json& args = message->args.value;
  const Route route = route_for(message->cmd, m_dispatcher);
  switch (route) {
    case Route::kRefused:
      reply(reply_error(Json(refused_text(message->cmd))));
      return;
    case Route::kListen:
    case Route::kUnlisten: {
      const auto event = args.is_object() ? args.find("event") : args.end();
      if (!args.is_object() || event == args.end() || !event->is_string()) {
        reply(reply_error(Json("invalid args `event` for command `" + message->cmd + "`: expected a string")));
        return;
      }
      const std::string name = event->get<std::string>();
      if (route == Route::kListen) {
        // Counted before the startup drop is queued, because `flush` discards events nobody
        // listens for. `std::exchange` empties the paths, so later listeners get no second drop.
        ++m_listeners[name];
        if (name == "drag-drop" && !m_startup_paths.empty()) {
          Json payload = Json::object();
          payload["type"] = "drop";
          payload["paths"] = std::exchange(m_startup_paths, {});
          send(name, payload);
        }
      } else if (auto it = m_listeners.find(name); it != m_listeners.end() && --it->second <= 0) {
        m_listeners.erase(it);
      }
      reply(reply_ok(nullptr));
      return;
    }
    case Route::kDialog: {
      if (!m_dialogs) {
        reply(reply_error(Json(refused_text(message->cmd))));
        return;
      }
      auto options = parse_dialog_options(args);
      if (!options) {
        reply(reply_error(Json(options.error())));
        return;
      }
      // Copied out because the callback may run after `options` has gone. The reply moves into the
      // callback, which becomes the only place that answers.
      const bool multiple = options->multiple;
      m_host.open_dialog(*options, [reply = std::move(reply), multiple](std::optional<std::vector<std::string>> paths) {
        reply(reply_ok(dialog_answer(paths, multiple)));
      });
      return;
    }
    case Route::kCommand:
      break;
  }
  restore_paths(m_dispatcher->path_arguments(message->cmd), message->args.value);
  // The reply object belongs to the UI thread; the worker only hands the outcome back.
  auto shared_reply = std::make_shared<Reply>(std::move(reply));
  // The callback captures the host rather than the bridge, so a command that finishes late doesn't
  // touch the bridge; the host must outlive it.
  PageHost* host = &m_host;
  m_dispatcher->dispatch_parsed(
      message->cmd, std::move(message->args), [host, shared_reply](CallOutcome outcome) mutable {
        // The envelope is built on the worker, leaving the UI thread only the finished string to
        // deliver.
        std::string envelope = outcome.ok ? reply_ok(outcome.value) : reply_error(outcome.value);
        // The worker keeps no copy: the reply (and the web view objects it holds) ends on the UI thread.
        host->post([reply = std::move(shared_reply), envelope = std::move(envelope)]() mutable {
          (*reply)(std::move(envelope));
        });
      });
}

void Bridge::page_reset() {
  m_listeners.clear();
  std::lock_guard lock(m_shared->lock);
  // `flush_pending` stays as it is: a flush already posted will still run and clear it, and with
  // an empty queue it sends no script.
  m_shared->queue.clear();
}

void Bridge::send(std::string_view event, const Json& payload) {
  std::lock_guard lock(m_shared->lock);
  if (m_shared->bridge == nullptr) return;
  m_shared->queue.push_back(PageEvent{std::string(event), payload});
  // Three events within 16 ms cause one post and one script call; the second and third only join
  // the queue.
  if (m_shared->flush_pending) return;
  m_shared->flush_pending = true;
  std::weak_ptr<Shared> weak = m_shared;
  // Many events between two flushes leave in one script call.
  m_host.post(
      [weak] {
        auto shared = weak.lock();
        if (!shared) return;
        Bridge* bridge = nullptr;
        {
          // The lock is released before `flush`, which takes it again. `send` also holds it while
          // posting, so the host must not run posted work inside `post`, or this line would
          // deadlock.
          std::lock_guard inner(shared->lock);
          bridge = shared->bridge;
        }
        if (bridge != nullptr) bridge->flush();
      },
      kEventFlushInterval);
}

void Bridge::flush() {
  std::vector<PageEvent> batch;
  {
    std::lock_guard lock(m_shared->lock);
    // Taking the queue and clearing the flag under one lock means an event sent right afterwards
    // posts its own flush instead of being stranded. The script itself runs outside the lock, so
    // senders on other threads don't wait for it.
    batch.swap(m_shared->queue);
    m_shared->flush_pending = false;
  }
  std::vector<PageEvent> wanted;
  for (auto& e : batch) {
    // Filtered here rather than in `send`, which may run on a thread that must not read the
    // listener map.
    if (m_listeners.contains(e.event)) wanted.push_back(std::move(e));
  }
  if (!wanted.empty()) m_host.evaluate_script(event_batch_script(wanted));
}

}  // namespace quillet::shell
