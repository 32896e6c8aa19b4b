#pragma once
// What `list_jobs` answers: every conversion of this run with its last progress and its end.
// A page that was loaded again learns from it what the back end is still doing.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

enum class JobStatus { kWaiting, kRunning, kDone, kFailed, kCancelled };

// "waiting", "running", "done", "failed", "cancelled".
std::string_view job_status_name(JobStatus status);

struct JobRecord {
  std::string id;
  std::string input_path;  // as text
  std::string kind;
  std::string output_format;
  // The rest of the request's choices, so that a page can show (and retry) the job as asked.
  bool reproject = false;
  ZoomChoice zoom{};
  std::optional<std::string> assign_crs;
  JobStatus status = JobStatus::kRunning;
  double fraction = 0;
  std::string stage;
  std::optional<std::string> note;
  std::optional<ConvertResult> result;  // once done
  std::optional<std::string> error;     // once failed
};

// {"id","inputPath","kind","outputFormat","reproject","zoom","assignCrs","status","fraction","stage",
// "note","result","error"}, every key present, absent values null ("zoom" null when no bound was chosen).
Json to_json(const JobRecord& record);

// Keeps the records, and passes every event on to `events` after noting the progress of the
// jobs it knows. Callable from any thread.
class JobBoard final : public EventSink {
 public:
  explicit JobBoard(EventSink& events) : m_events(events) {}

  // A new conversion with this id replaces the record of an earlier one.
  void begin(const ConvertRequest& request);
  void set_status(const std::string& id, JobStatus status);
  // Ends the record: done with the result, cancelled for "cancelled", failed with any other text.
  void finish(const std::string& id, const Result<ConvertResult>& outcome);

  // In the order the conversions began.
  std::vector<JobRecord> list() const;

  void send(std::string_view event, const Json& payload) override;

 private:
  EventSink& m_events;
  mutable std::mutex m_lock;
  std::vector<JobRecord> m_records;  // m_lock
};

}  // namespace quillet
