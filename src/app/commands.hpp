#pragma once
// The back end behind every transport: the shared ConvertState and the three commands
// registered on one dispatcher.

#include <mutex>
#include <set>
#include <string>

#include "convert/claims.hpp"
#include "convert/engine.hpp"
#include "lib/convert_state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/progress.hpp"

namespace quillet {

class App {
 public:
  // `events` receives every convert:progress event; it must outlive the App.
  App(Resources resources, EventSink& events);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Dispatcher& dispatcher() { return m_dispatcher; }
  ConvertState& state() { return m_state; }
  const Resources& resources() const { return m_resources; }

  // Cancels every running conversion (their tools and scratch files go with them).
  void cancel_all();

  // Cancels every running conversion, refuses new ones as cancelled, and waits until all
  // calls have ended. Callable from any thread but a command's own.
  void shutdown();

 private:
  Resources m_resources;
  EventSink& m_events;
  ConvertState m_state;
  OutputClaims m_claims;  // the output and scratch names this application's runs hold
  std::mutex m_jobs_lock;
  std::multiset<std::string> m_active_jobs;
  bool m_closing = false;   // under m_jobs_lock
  Dispatcher m_dispatcher;  // last: its destructor waits for calls that use the members above
};

}  // namespace quillet
