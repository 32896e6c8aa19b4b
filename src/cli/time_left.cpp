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

void TimeLeft::observe(double seconds, double fraction) {
  fraction = std::clamp(fraction, 0.0, 1.0);
  if (fraction <= m_fraction || seconds <= 0) return;
  m_fraction = fraction;
  ++m_moves;
  m_samples.emplace_back(seconds, fraction);
  const double window = std::max(kWindowSeconds, kWindowShare * seconds);
  while (m_samples.size() > 2 && m_samples.front().first < seconds - window) m_samples.pop_front();
  if (m_moves < kMovesForBasis || seconds < kSecondsForBasis || fraction < kFractionForBasis) return;

  const double overall = fraction / seconds;
  const auto& [t0, f0] = m_samples.front();
  const double recent = seconds > t0 ? (fraction - f0) / (seconds - t0) : overall;
  const double rate = (overall + std::max(recent, 0.0)) / 2;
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
