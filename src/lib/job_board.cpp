/*
 * Keeps one record per conversion id and updates it from the progress events that pass through on
 * their way to the next sink. A conversion is entered with begin(), moved along by status changes
 * and events, and closed by finish(), after which progress no longer alters it. One mutex guards
 * the records, and calls for an unknown id change nothing.
 */
#include "lib/job_board.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quillet {

std::string_view job_status_name(JobStatus status) {
  switch (status) {
    case JobStatus::kWaiting:
      return "waiting";
    case JobStatus::kRunning:
      return "running";
    case JobStatus::kDone:
      return "done";
    case JobStatus::kFailed:
      return "failed";
    case JobStatus::kCancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumeration.
  return "failed";
}

Json to_json(const JobRecord& record) {
  Json j = Json::object();
  j["id"] = record.id;
  j["inputPath"] = record.input_path;
  j["kind"] = record.kind;
  j["outputFormat"] = record.output_format;
  j["reproject"] = record.reproject;
  const auto bound = [](const std::optional<uint32_t>& b) { return b ? Json(*b) : Json(nullptr); };
  // With only a lower bound of 5 this gives {"min": 5, "max": null}.
  j["zoom"] =
      record.zoom.any() ? Json{{"min", bound(record.zoom.min)}, {"max", bound(record.zoom.max)}} : Json(nullptr);
  j["assignCrs"] = record.assign_crs ? Json(*record.assign_crs) : Json(nullptr);
  j["status"] = job_status_name(record.status);
  j["fraction"] = record.fraction;
  j["stage"] = record.stage;
  j["note"] = record.note ? Json(*record.note) : Json(nullptr);
  j["result"] = record.result ? to_json(*record.result) : Json(nullptr);
  j["error"] = record.error ? Json(*record.error) : Json(nullptr);
  return j;
}

void JobBoard::begin(const ConvertRequest& request) {
  JobRecord record;
  record.id = request.id;
  // The request's path may hold bytes that are not text; the page gets them replaced.
  record.input_path = path_to_text(path_from_utf8(request.input_path));
  record.kind = request.kind;
  record.output_format = request.output_format;
  record.reproject = request.reproject;
  record.zoom = request.zoom;
  record.assign_crs = request.assign_crs;
  std::lock_guard lock(m_lock);
  // Removing the old record and appending the new one keeps ids unique and puts a retried
  // conversion last in the list.
  std::erase_if(m_records, [&](const JobRecord& r) { return r.id == request.id; });
  m_records.push_back(std::move(record));
}

void JobBoard::set_status(const std::string& id, JobStatus status) {
  std::lock_guard lock(m_lock);
  for (auto& r : m_records) {
    if (r.id == id) r.status = status;
  }
}

void JobBoard::finish(const std::string& id, const Result<ConvertResult>& outcome) {
  std::lock_guard lock(m_lock);
  for (auto& r : m_records) {
    if (r.id != id) continue;
    r.note.reset();
    if (outcome) {
      r.status = JobStatus::kDone;
      // The fraction is left as last reported, so a done record need not show 1.
      r.result = *outcome;
    } else if (outcome.code() == FailureCode::kCancelled) {
      // Told apart by the failure code, not the text; the error stays unset, so a cancelled job
      // lists it as null.
      r.status = JobStatus::kCancelled;
    } else {
      r.status = JobStatus::kFailed;
      r.error = outcome.error();
    }
  }
}

std::vector<JobRecord> JobBoard::list() const {
  std::lock_guard lock(m_lock);
  // Returns a copy made under the lock, so the caller can read it while conversions go on.
  return m_records;
}

void JobBoard::send(std::string_view event, const Json& payload) {
  if (event == kProgressEvent && payload.is_object()) {
    const auto id = payload.find("id");
    if (id != payload.end() && id->is_string()) {
      std::lock_guard lock(m_lock);
      for (auto& r : m_records) {
        // Relies on the order of the enumeration: waiting and running come before the three end
        // states, so a late event cannot change a finished record.
        if (r.id != id->get_ref<const std::string&>() || r.status > JobStatus::kRunning) continue;
        if (const auto f = payload.find("fraction"); f != payload.end() && f->is_number())
          r.fraction = f->get<double>();
        if (const auto s = payload.find("stage"); s != payload.end() && s->is_string()) r.stage = s->get<std::string>();
        // An event with a null or absent note leaves the earlier note standing; finish() clears
        // it.
        if (const auto n = payload.find("note"); n != payload.end() && n->is_string()) r.note = n->get<std::string>();
      }
    }
  }
  // Forwarded after the lock is released, so a receiver may call list() without deadlock. Events
  // of other kinds pass through unchanged.
  m_events.send(event, payload);
}

}  // namespace quillet
