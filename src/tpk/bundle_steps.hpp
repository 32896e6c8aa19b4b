#pragma once
// Where a conversion stands within one bundle: a cancel request is honoured at every tile (and
// every step of a long gap), and progress moves with the bytes passed.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "tpk/bundle.hpp"
#include "tpk/read_progress.hpp"
#include "tpk/tpk_archive.hpp"

namespace quillet {

// Within a bundle, progress moves on every this many bytes.
inline constexpr uint64_t kBundleStepBytes = 4 * 1024 * 1024;

class BundleSteps {
 public:
  BundleSteps(const ReadProgress& job, std::string_view stage, double from, double to, uint64_t size)
      : m_job(job), m_stage(stage), m_from(from), m_to(to), m_size(size) {}

  // The walk has reached byte `position` of the bundle; its end is reported by the caller.
  Status at(uint64_t position) {
    if (m_job.cancelled()) return cancel_failure();
    if (position < m_next || position >= m_size) return ok();
    m_next = (position / kBundleStepBytes + 1) * kBundleStepBytes;
    const double share = static_cast<double>(position) / static_cast<double>(m_size);
    m_job.progress(m_from + (m_to - m_from) * share, m_stage);
    return ok();
  }

 private:
  const ReadProgress& m_job;
  std::string_view m_stage;
  double m_from;
  double m_to;
  uint64_t m_size;
  uint64_t m_next = kBundleStepBytes;
};

// A bundle entry's stream as the walks read it, its position reported to the steps.
class SteppedStream final : public ForwardSource {
 public:
  SteppedStream(TpkEntryStream& stream, BundleSteps& steps) : m_stream(stream), m_steps(steps) {}
  uint64_t size() const override { return m_stream.size(); }
  Status read(std::span<uint8_t> out) override {
    if (Status status = m_stream.read(out); !status) return status;
    m_position += out.size();
    return m_steps.at(m_position);
  }
  // In steps, so that a long gap (a bundle may declare far more than it holds) stays cancellable.
  Status skip(uint64_t count) override {
    while (count > 0) {
      const uint64_t step = std::min(count, kBundleStepBytes);
      if (Status status = m_stream.skip(step); !status) return status;
      m_position += step;
      count -= step;
      if (Status status = m_steps.at(m_position); !status) return status;
    }
    return ok();
  }
  // The bytes after the last tile, which the checksum still covers.
  Status skip_rest() { return skip(m_stream.size() - m_position); }

 private:
  TpkEntryStream& m_stream;
  BundleSteps& m_steps;
  uint64_t m_position = 0;
};

}  // namespace quillet
