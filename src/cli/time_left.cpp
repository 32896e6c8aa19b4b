// The time left of a running job and of its batch, and the clock's text.
#include "cli/time_left.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quillet {
namespace {

// Movement in the last this many seconds (or this share of the run, when longer) is "recent".
constexpr double kWindowSeconds = 10;
constexpr double kWindowShare = 0.3;
// No figure before the bar moved twice, a second went by and a hundredth was done.
constexpr int kMovesForBasis = 2;
constexpr double kSecondsForBasis = 1;
constexpr double kFractionForBasis = 0.01;
// How far one report moves the figure toward what it alone would say: less when that is more,
// so one slow report does not throw the figure up.
constexpr double kFollowDown = 0.35;
constexpr double kFollowUp = 0.15;

}  // namespace

void TimeLeft::expect(double seconds) {
  if (m_estimate || !(seconds > 0)) return;
  m_estimate = seconds;
  m_estimate_at = 0;
}

void TimeLeft::observe(double seconds, double fraction, std::string_view stage) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (stage != m_stage) {
    // A stage goes at its own pace: its rate is measured from its first report.
    m_stage = std::string(stage);
    m_stage_seconds = seconds;
    m_stage_fraction = std::max(fraction, m_fraction);
  }
  if (fraction <= m_fraction || seconds <= 0) return;
  m_fraction = fraction;
  ++m_moves;
  m_samples.emplace_back(seconds, fraction);
  const double window = std::max(kWindowSeconds, kWindowShare * seconds);
  while (m_samples.size() > 2 && m_samples.front().first < seconds - window) m_samples.pop_front();
  if (m_moves < kMovesForBasis || seconds < kSecondsForBasis || fraction < kFractionForBasis) return;

  const double overall = fraction / seconds;
  const auto& [t0, f0] = m_samples.front();
  const double recent = std::max(seconds > t0 ? (fraction - f0) / (seconds - t0) : overall, 0.0);
  double rate = (overall + recent) / 2;
  if (seconds - m_stage_seconds >= kSecondsForBasis && fraction > m_stage_fraction) {
    // The running stage's own pace counts most: the rest of it goes at that pace.
    const double in_stage = (fraction - m_stage_fraction) / (seconds - m_stage_seconds);
    rate = (2 * in_stage + overall + recent) / 4;
  }
  if (rate <= 0) return;
  const double raw = (1 - fraction) / rate;
  if (!m_estimate) {
    m_estimate = raw;
  } else {
    const double counted = std::max(0.0, *m_estimate - (seconds - m_estimate_at));
    m_estimate = counted + (raw > counted ? kFollowUp : kFollowDown) * (raw - counted);
  }
  m_estimate_at = seconds;
}

std::optional<double> TimeLeft::left(double seconds) const {
  if (!m_estimate) return std::nullopt;
  // Counts down between reports; a second is the least it says while the job still runs.
  return std::max(1.0, *m_estimate - (seconds - m_estimate_at));
}

std::optional<double> expected_seconds(const BatchPace& pace, uint64_t planned_bytes) {
  if (pace.bytes_done == 0 || !(pace.seconds_done > 0) || planned_bytes == 0) return std::nullopt;
  return static_cast<double>(planned_bytes) * pace.seconds_done / static_cast<double>(pace.bytes_done);
}

std::optional<double> seconds_after(const BatchPace& pace, uint64_t planned_bytes, double fraction, double seconds) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  const bool running_says = fraction >= kFractionForBasis && seconds >= kSecondsForBasis;
  if (pace.bytes_done == 0 && !running_says) return std::nullopt;
  const double bytes =
      static_cast<double>(pace.bytes_done) + (running_says ? fraction * static_cast<double>(planned_bytes) : 0.0);
  const double took = pace.seconds_done + (running_says ? seconds : 0.0);
  if (!(bytes > 0) || !(took > 0)) return std::nullopt;
  return static_cast<double>(pace.bytes_after) * took / bytes;
}

std::string clock_text(double seconds) {
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace quillet
