#pragma once
// Where a tile package's reading says how far it has come and asks whether to stop, and where
// its tiles go. The reading reports the share of its own work; whoever runs it decides where
// that share lies on the job's bar.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "lib/progress.hpp"

namespace quillet {

class ReadProgress {
 public:
  virtual ~ReadProgress() = default;
  // `fraction` of the reading is done, 0 to 1.
  virtual void progress(double fraction, std::string_view stage) const = 0;
  virtual bool cancelled() const = 0;
};

// A job's bar, the reading's share placed from `from` to `to` on it.
class JobRange final : public ReadProgress {
 public:
  explicit JobRange(const JobContext& job, double from = 0, double to = 1) : m_job(job), m_from(from), m_to(to) {}
  void progress(double fraction, std::string_view stage) const override {
    m_job.progress(m_from + (m_to - m_from) * fraction, stage);
  }
  bool cancelled() const override { return m_job.cancelled(); }

 private:
  const JobContext& m_job;
  double m_from;
  double m_to;
};

// Takes each tile as it is read; `row` counts from the north. The bytes are lent for the call.
class TileSink {
 public:
  virtual ~TileSink() = default;
  virtual Status put(uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data) = 0;
  // The same tile, its bytes lying as they are at `file_offset` in the package file: a sink that
  // needs them again later may read them there.
  virtual Status put_stored(uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data,
                            uint64_t /*file_offset*/) {
    return put(zoom, column, row, data);
  }
};

}  // namespace quillet
