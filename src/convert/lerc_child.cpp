#include "convert/lerc_child.hpp"

#include <utility>

#include "base/text.hpp"
#include "convert/runner.hpp"
#include "lib/log.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLET_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUILLET_SANITIZED 1
#endif
#endif

namespace quillet {
namespace {

constexpr std::size_t kReadBytes = 1024 * 1024;
constexpr std::size_t kErrorsKept = 2000;

std::string seconds_text(std::chrono::milliseconds time) {
  const auto ms = time.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

}  // namespace

LercChildLimits default_lerc_child_limits() {
  LercChildLimits limits;
#ifndef QUILLET_SANITIZED
  // A tile's request, its values and its answer stay below 200 MiB at the largest sizes the
  // decoder accepts; the rest is the program and its libraries. (A sanitizer reserves terabytes
  // of shadow address space, so a sanitized child runs without a limit.)
  limits.memory_bytes = uint64_t{512} << 20;
#endif
  return limits;
}

std::filesystem::path lerc_decoder_path(const Resources& app) {
  return engine_dir(app) / executable_name("lerc-decode");
}

ChildLercDecoder::ChildLercDecoder(std::filesystem::path program, std::vector<std::string> arguments,
                                   const JobContext* job, LercChildLimits limits)
    : m_program(std::move(program)), m_arguments(std::move(arguments)), m_job(job), m_limits(limits) {}

ChildLercDecoder::~ChildLercDecoder() {
  if (m_child) {
    // Answers still owed are not wanted: a child writing one could block our last request.
    if (!m_sent.empty()) m_child->terminate();
    // The watchdog ends a child that stops reading or lingers.
    arm(true);
    stop_writer();
    if (!m_broken) {
      // The end of its input ends the child, after any answer still coming.
      m_child->close_input();
      while (auto piece = m_child->next_piece(kReadBytes)) {
      }
      (void)m_child->wait();
    }
  }
  {
    std::lock_guard lock(m_watch_lock);
    m_stop = true;
  }
  m_watch_wake.notify_all();
  if (m_watchdog.joinable()) m_watchdog.join();
  if (m_child) {
    if (m_job != nullptr) (void)m_job->state.take_process(m_job->id);
    // A child that failed and was not waited for is ended and reaped with its handle.
    m_child.reset();
  }
}

void ChildLercDecoder::stop_writer() {
  {
    std::lock_guard lock(m_write_lock);
    m_writer_stop = true;
  }
  m_write_wake.notify_all();
  if (m_writer.joinable()) m_writer.join();
}

void ChildLercDecoder::write_requests() {
  std::unique_lock lock(m_write_lock);
  bool gone = false;
  while (true) {
    m_write_wake.wait(lock, [&] { return m_writer_stop || !m_requests.empty(); });
    if (m_requests.empty()) return;
    std::string request = std::move(m_requests.front());
    m_requests.pop_front();
    lock.unlock();
    // A child that is gone is found by the reader, at the end of its output.
    if (!gone) gone = !m_child->write_input({reinterpret_cast<const uint8_t*>(request.data()), request.size()});
    lock.lock();
  }
}

void ChildLercDecoder::send(std::span<const uint8_t> blob) {
  {
    std::lock_guard lock(m_write_lock);
    m_requests.push_back(lerc_request(blob));
  }
  m_write_wake.notify_all();
  m_sent.emplace_back(blob.data(), blob.size());
}

Status ChildLercDecoder::start() {
  ProcessSpec spec{m_program, m_arguments, {}, StdinMode::kPipe, m_limits.memory_bytes};
  auto started = start_process(spec);
  if (!started) {
    return fail("the LERC decoder " + curly_quoted(display_name(m_program)) + " could not start: " + started.error());
  }
  ++m_started;
  m_child = std::move(*started);
  if (m_job != nullptr) {
    m_job->state.register_process(m_job->id, m_child);
    if (m_job->cancelled()) m_child->terminate();
  }
  m_watchdog = std::thread([this] { watch(); });
  m_writer = std::thread([this] { write_requests(); });
  return ok();
}

void ChildLercDecoder::watch() {
  std::unique_lock lock(m_watch_lock);
  while (!m_stop) {
    if (!m_deadline) {
      m_watch_wake.wait(lock);
      continue;
    }
    const auto deadline = *m_deadline;
    if (m_watch_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_deadline == deadline) {
      m_timed_out = true;
      m_deadline.reset();
      m_child->terminate();
    }
  }
}

void ChildLercDecoder::arm(bool on) {
  {
    std::lock_guard lock(m_watch_lock);
    if (on) {
      m_deadline = std::chrono::steady_clock::now() + m_limits.answer_time;
    } else {
      m_deadline.reset();
    }
  }
  m_watch_wake.notify_all();
}

Failure ChildLercDecoder::ended() {
  arm(false);
  m_child->terminate();
  // Both streams to their end, so the wait below finds the child gone.
  while (auto piece = m_child->next_piece(kReadBytes)) {
  }
  auto exit = m_child->wait();
  bool timed_out = false;
  {
    std::lock_guard lock(m_watch_lock);
    timed_out = m_timed_out;
  }
  Failure failure;
  if (m_job != nullptr && m_job->cancelled()) {
    failure = cancel_failure();
  } else if (timed_out) {
    failure = fail("the decoder gave no answer within " + seconds_text(m_limits.answer_time));
  } else if (!exit) {
    failure = fail("the decoder could not be waited for: " + exit.error());
  } else if (exit->signal) {
    failure = fail("the decoder crashed on it (" + runner_detail::exit_description(exit->code, exit->signal) + ")");
  } else {
    failure =
        fail("the decoder ended without answering (" + runner_detail::exit_description(exit->code, exit->signal) + ")");
  }
  if (!m_errors.empty()) log_info("convert", "LERC decoder: " + utf8_lossy(m_errors));
  m_broken = failure;
  return failure;
}

Result<LercTile> ChildLercDecoder::decode(std::span<const uint8_t> blob) { return decode_ahead(blob, {}); }

Result<LercTile> ChildLercDecoder::decode_ahead(std::span<const uint8_t> blob, std::span<const uint8_t> next) {
  if (m_broken) return *m_broken;
  if (blob.size() > kMaxLercBlobBytes) {
    return fail("the tile is " + std::to_string(blob.size()) + " bytes long, more than an elevation tile can be");
  }
  if (!m_child) {
    if (Status st = start(); !st) {
      m_broken = Failure{st.error()};
      return std::move(st).failure();
    }
  }
  if (m_sent.empty() || m_sent.front() != std::make_pair(blob.data(), blob.size())) {
    // Answers to blobs sent ahead but not asked for after all are read and dropped.
    while (!m_sent.empty()) {
      (void)read_answer();
      if (m_broken) return *m_broken;
    }
    send(blob);
  }
  if (!next.empty() && next.size() <= kMaxLercBlobBytes && m_sent.size() < 2) send(next);
  return read_answer();
}

Result<LercTile> ChildLercDecoder::read_answer() {
  arm(true);
  while (true) {
    const std::span<const uint8_t> have(reinterpret_cast<const uint8_t*>(m_answer.data()), m_answer.size());
    auto length = lerc_answer_length(have);
    // Bytes past an answer are the next one's only if another blob was sent.
    if (!length || (*length && m_sent.size() == 1 && m_answer.size() > **length)) {
      arm(false);
      m_broken = length ? Failure{"the decoder's answer makes no sense"} : std::move(length).failure();
      m_child->terminate();
      return *m_broken;
    }
    if (*length && m_answer.size() >= **length) {
      arm(false);
      auto tile = read_lerc_answer(have.first(**length));
      m_answer.erase(0, **length);
      m_sent.pop_front();
      if (!tile && tile.error() == "the decoder's answer makes no sense") {
        m_broken = Failure{tile.error()};
        m_child->terminate();
      }
      return tile;
    }
    auto piece = m_child->next_piece(kReadBytes);
    if (!piece) return ended();
    if (piece->stream == StreamId::kStderr) {
      if (m_errors.size() < kErrorsKept) m_errors += piece->bytes.substr(0, kErrorsKept - m_errors.size());
      continue;
    }
    if (piece->bytes.empty()) return ended();
    m_answer += piece->bytes;
  }
}

}  // namespace quillet
