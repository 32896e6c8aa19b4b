#pragma once
// LERC tiles decoded by our lerc-decode program in a child process, one child for a whole
// conversion: a tile that crashes, aborts or hangs the LERC library ends the child, and the
// conversion fails naming the tile, while this program goes on.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "convert/engine.hpp"
#include "convert/process.hpp"
#include "lib/progress.hpp"
#include "tpk/elevation_raster.hpp"

namespace quillet {

struct LercChildLimits {
  // From a request to the end of its answer; a tile decodes in about a millisecond.
  std::chrono::milliseconds answer_time{std::chrono::seconds(20)};
  // The child's address space, where the platform can limit it.
  std::optional<uint64_t> memory_bytes;
};

// The limits the program runs the decoder with.
LercChildLimits default_lerc_child_limits();

// The decoder in the engine tree.
std::filesystem::path lerc_decoder_path(const Resources& app);

class ChildLercDecoder final : public LercTileDecoder {
 public:
  // With a job, the child is registered under its id while it lives, so a cancel ends it.
  ChildLercDecoder(std::filesystem::path program, std::vector<std::string> arguments, const JobContext* job,
                   LercChildLimits limits);
  ~ChildLercDecoder() override;
  ChildLercDecoder(const ChildLercDecoder&) = delete;
  ChildLercDecoder& operator=(const ChildLercDecoder&) = delete;

  // Fails with the decoder's own refusal, or with "the decoder crashed on it (ended by signal
  // 6)", "... gave no answer within 2 s", "... answer makes no sense", "cancelled". After a
  // failure of the child itself every later tile fails the same way.
  Result<LercTile> decode(std::span<const uint8_t> blob) override;
  // Sends `next` before reading this blob's answer, so the child decodes it meanwhile.
  Result<LercTile> decode_ahead(std::span<const uint8_t> blob, std::span<const uint8_t> next) override;

  // Children started so far (one unless one failed to start).
  unsigned children_started() const { return m_started; }

 private:
  Status start();
  void send(std::span<const uint8_t> blob);
  Result<LercTile> read_answer();
  Failure ended();
  void watch();
  void write_requests();
  void stop_writer();
  void arm(bool on);

  std::filesystem::path m_program;
  std::vector<std::string> m_arguments;
  const JobContext* m_job;
  LercChildLimits m_limits;
  std::shared_ptr<ChildProcess> m_child;
  std::string m_answer;  // bytes read and not yet taken as an answer
  // Blobs sent whose answers are still to be read, oldest first.
  std::deque<std::pair<const uint8_t*, std::size_t>> m_sent;
  std::string m_errors;
  std::optional<Failure> m_broken;
  unsigned m_started = 0;

  std::mutex m_watch_lock;
  std::condition_variable m_watch_wake;
  std::optional<std::chrono::steady_clock::time_point> m_deadline;
  bool m_timed_out = false;
  bool m_stop = false;
  std::thread m_watchdog;

  // Requests are written by a thread of their own: the child's answer to one tile and our
  // request for the next can then both be under way without either side waiting on the other.
  std::mutex m_write_lock;
  std::condition_variable m_write_wake;
  std::deque<std::string> m_requests;
  bool m_writer_stop = false;
  std::thread m_writer;
};

}  // namespace quillet
