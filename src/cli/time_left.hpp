#pragma once
// The time a running job has left: from the rate its running stage moves at, the recent
// movement and the whole run's average together, and before it has moved enough, from the time
// the plan's size says it takes at the pace earlier jobs of the batch went. Smoothed so the
// figure counts down between reports instead of jumping; none while there is no basis.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillet {

class TimeLeft {
 public:
  // The job is expected to take `seconds` in all (its planned size at the batch's pace so far):
  // a basis from the start, which the job's own movement then takes over.
  void expect(double seconds);
  // The fraction done (0..1) at `seconds` since the job started, in `stage`; a fraction that
  // did not grow says nothing new.
  void observe(double seconds, double fraction, std::string_view stage = {});
  // Seconds left at `seconds`; none while there is no basis yet.
  std::optional<double> left(double seconds) const;

 private:
  std::deque<std::pair<double, double>> m_samples;  // (seconds, fraction), the recent ones
  double m_fraction = 0;
  int m_moves = 0;
  std::string m_stage;
  double m_stage_seconds = 0;  // when the running stage began, and the fraction then
  double m_stage_fraction = 0;
  std::optional<double> m_estimate;  // seconds left as of m_estimate_at
  double m_estimate_at = 0;
};

// The pace of a batch: the planned bytes of the jobs done and the seconds they took, and what
// is left after the running job.
struct BatchPace {
  uint64_t bytes_done = 0;
  double seconds_done = 0;
  uint64_t bytes_after = 0;  // planned bytes of the jobs still to come after the running one
};

// Seconds the running job is expected to take from its planned bytes at the batch's pace; none
// before a job of the batch has finished.
std::optional<double> expected_seconds(const BatchPace& pace, uint64_t planned_bytes);

// Seconds the jobs after the running one take at the pace of the batch so far, the running
// job's share included (`fraction` of its `planned_bytes` in `seconds`); none without a pace.
std::optional<double> seconds_after(const BatchPace& pace, uint64_t planned_bytes, double fraction, double seconds);

// "0:42", "12:05", "1:02:09".
std::string clock_text(double seconds);

}  // namespace quillet
