#pragma once
// The time a running job has left, from the rate its progress moved at: recent movement and the
// whole run's average together, smoothed so the figure counts down between reports instead of
// jumping, and none until the bar has moved enough to say anything.

#include <deque>
#include <optional>
#include <string>
#include <utility>

namespace quillet {

class TimeLeft {
 public:
  // The fraction done (0..1) at `seconds` since the job started; a fraction that did not grow
  // says nothing new.
  void observe(double seconds, double fraction);
  // Seconds left at `seconds`; none while there is no basis yet.
  std::optional<double> left(double seconds) const;

 private:
  std::deque<std::pair<double, double>> m_samples;  // (seconds, fraction), the recent ones
  double m_fraction = 0;
  int m_moves = 0;
  std::optional<double> m_estimate;  // seconds left as of m_estimate_at
  double m_estimate_at = 0;
};

// "0:42", "12:05", "1:02:09".
std::string clock_text(double seconds);

}  // namespace quillet
