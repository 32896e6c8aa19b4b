#include "app/commands.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "convert/inspect.hpp"
#include "convert/planner.hpp"

namespace quillet {
namespace {

// One spelling per file, so "/out//a.tif" and "/out/a.tif" are the same written output.
std::filesystem::path written_key(const std::filesystem::path& p) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

}  // namespace

App::App(Resources resources, EventSink& events) : m_resources(std::move(resources)), m_events(events) {
  m_dispatcher.add("inspect_path", [this](const CallArgs& args) -> Result<Json> {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    auto assign = args.optional_string("assignCrs");
    if (!assign) return fail(assign.error());
    if (*assign && !parse_epsg_code(**assign)) {
      return args.refuse("assignCrs", "expected \"EPSG:\" and a code, got " + Json(**assign).dump());
    }
    auto result = inspect_path(m_resources, path_from_utf8(*path), *assign);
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
      if (result) m_written.insert(written_key(std::filesystem::path(result->output_path)));
    }
    if (!result) return std::move(result).failure();
    return to_json(*result);
  });

  // The output `convert_file` would write for the request, and whether a file stands there now.
  m_dispatcher.add("check_output", [](const CallArgs& args) -> Result<Json> {
    auto raw = args.raw("req");
    if (!raw) return fail(raw.error());
    auto req = decode_convert_request(*raw);
    if (!req) return args.refuse("req", req.error());
    const auto output = conversion_names(*req, 0).output;
    std::error_code ec;
    Json j = Json::object();
    j["outputPath"] = path_to_text(output);
    j["exists"] = std::filesystem::symlink_status(output, ec).type() != std::filesystem::file_type::not_found;
    return j;
  });

  // Only what a conversion of this run wrote: the page cannot make the desktop open anything else.
  m_dispatcher.add("reveal_path", [this](const CallArgs& args) -> Result<Json> {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    const std::filesystem::path file(*path);
    bool written = false;
    {
      std::lock_guard lock(m_jobs_lock);
      written = m_written.contains(written_key(file));
    }
    if (!written) return fail(curly_quoted(display_name(file)) + " was not written by a conversion of this run.");
    if (!m_reveal) return fail("showing files is not available here.");
    if (auto shown = m_reveal(file); !shown) return fail(shown.error());
    return Json(nullptr);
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
