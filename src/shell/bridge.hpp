#pragma once
// The page bridge, platform-neutral: every message from the page gets exactly one reply;
// commands run on the dispatcher's workers and their replies hop back onto the UI loop;
// events from any thread are queued and handed to the page in batches.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "lib/progress.hpp"
#include "shell/protocol.hpp"
#include "shell/webview_host.hpp"

namespace quillet::shell {

// How often at most queued events are handed to the page.
inline constexpr std::chrono::milliseconds kEventFlushInterval{16};

class Bridge final : public EventSink {
 public:
  using Reply = std::function<void(std::string envelope)>;

  Bridge(PageHost& host, std::string app_origin, std::string token);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Set once, before the page loads.
  void set_dispatcher(Dispatcher* dispatcher) { m_dispatcher = dispatcher; }
  void set_dialogs_enabled(bool enabled) { m_dialogs = enabled; }
  // Files named on the command line ("Open with"): handed to the page as one drop as soon as
  // it listens for drops, the way files dropped on the window reach it.
  void set_startup_files(std::vector<std::string> paths) { m_startup_paths = std::move(paths); }

  const std::string& token() const { return m_token; }
  const std::string& app_origin() const { return m_app_origin; }

  // UI thread. `page_uri` is the main frame's current URI; `reply` runs once, on the UI thread.
  void handle_message(std::string_view page_uri, std::string_view text, Reply reply);

  // A new document replaced the old one: its listeners are gone.
  void page_reset();

  // Any thread.
  void send(std::string_view event, const Json& payload) override;

 private:
  struct Shared;  // what posted work may still touch after the bridge is gone
  void flush();

  PageHost& m_host;
  std::string m_app_origin;
  std::string m_token;
  Dispatcher* m_dispatcher = nullptr;
  bool m_dialogs = true;
  std::map<std::string, int> m_listeners;    // UI thread only
  std::vector<std::string> m_startup_paths;  // UI thread only
  std::shared_ptr<Shared> m_shared;
};

}  // namespace quillet::shell
