#include "app/commands.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "convert/inspect.hpp"
#include "convert/planner.hpp"

namespace quillet {

App::App(Resources resources, EventSink& events) : m_resources(std::move(resources)), m_events(events) {
  m_dispatcher.add("inspect_path", [this](const CallArgs& args) -> Result<Json> {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    auto result = inspect_path(m_resources, std::filesystem::path(*path));
    if (!result) return fail(result.error());
    return to_json(*result);
  });

  m_dispatcher.add("convert_file", [this](const CallArgs& args) -> Result<Json> {
    auto raw = args.raw("req");
    if (!raw) return fail(raw.error());
    auto req = decode_convert_request(*raw);
    if (!req) return args.refuse("req", req.error());
    {
      std::lock_guard lock(m_jobs_lock);
      if (m_closing) return cancel_failure();
      m_active_jobs.insert(req->id);
    }
    auto result = convert_file(m_resources, m_claims, JobContext{req->id, m_events, m_state}, *req);
    {
      std::lock_guard lock(m_jobs_lock);
      m_active_jobs.erase(m_active_jobs.find(req->id));
    }
    if (!result) return std::move(result).failure();
    return to_json(*result);
  });

  m_dispatcher.add("cancel_file", [this](const CallArgs& args) -> Result<Json> {
    auto id = args.string("id");
    if (!id) return fail(id.error());
    m_state.cancel(*id);
    return Json(nullptr);
  });
}

App::~App() { shutdown(); }

void App::cancel_all() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(m_jobs_lock);
    ids.assign(m_active_jobs.begin(), m_active_jobs.end());
  }
  for (const auto& id : ids) m_state.cancel(id);
}

void App::shutdown() {
  {
    std::lock_guard lock(m_jobs_lock);
    m_closing = true;
  }
  // Again until every conversion has ended: a run clears its id's old cancel as it starts.
  constexpr auto kRecheck = std::chrono::milliseconds(100);
  while (true) {
    cancel_all();
    {
      std::lock_guard lock(m_jobs_lock);
      if (m_active_jobs.empty()) break;
    }
    std::this_thread::sleep_for(kRecheck);
  }
  m_dispatcher.wait_idle();
}

}  // namespace quillet
