#include "convert/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.hpp"
#include "convert/process.hpp"
#include "lib/details.hpp"

namespace quillet {
namespace runner_detail {

namespace {

// The digits text[begin, end) are the class number in "ERROR 4: ..." or "Warning 6: ...".
bool is_gdal_message_class(std::string_view text, std::size_t begin, std::size_t end) {
  if (end >= text.size() || text[end] != ':') return false;
  const std::string_view before = text.substr(0, begin);
  return before.ends_with("ERROR ") || before.ends_with("Warning ");
}

}  // namespace

std::optional<uint32_t> largest_percentage(std::string_view text) {
  constexpr uint32_t kFull = 100;
  std::optional<uint32_t> best;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    // Read the run as it is scanned; once past 100 the value no longer matters (a run too
    // large for 32 bits is skipped like any value above 100).
    const std::size_t begin = i;
    uint32_t value = 0;
    bool in_range = true;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (in_range) {
        value = value * 10 + static_cast<uint32_t>(text[i] - '0');
        in_range = value <= kFull;
      }
    }
    // The class number of a GDAL message ("Warning 6: ...", "ERROR 1: ...") is no progress at
    // all and would make the bar jump ahead and back.
    if (in_range && (!best || value > *best) && !is_gdal_message_class(text, begin, i)) best = value;
  }
  return best;
}

void append_error_tail(std::string& tail, std::string_view piece) {
  tail.append(piece);
  if (tail.size() <= kTailLimit) return;
  std::size_t cut = tail.size() - kTailKeep;
  // Never start the tail inside a multi-byte character: move on to the next lead byte.
  while (cut < tail.size() && (static_cast<unsigned char>(tail[cut]) & 0xC0U) == 0x80U) ++cut;
  tail.erase(0, cut);
}

bool is_gdal_error_line(std::string_view line) {
  constexpr std::string_view kPrefix = "ERROR ";
  if (!line.starts_with(kPrefix)) return false;
  std::size_t i = kPrefix.size();
  const std::size_t digits_start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > digits_start && i < line.size() && line[i] == ':';
}

namespace {

std::optional<std::string_view> first_alarming_line(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    const std::string lower = unicode_lower(line);
    if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos ||
        lower.find("cannot") != std::string::npos) {
      return line;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string detail_line(std::string_view error_tail, std::string_view output, std::string_view when_silent) {
  if (auto line = first_alarming_line(error_tail)) return std::string(trim_unicode(*line));
  const std::string decoded_output = utf8_lossy(output);
  if (auto line = first_alarming_line(decoded_output)) return std::string(trim_unicode(*line));
  const std::string_view rest = trim_unicode(error_tail);
  if (rest.empty()) return std::string(when_silent);
  const auto lines = split_lines(rest);
  return std::string(trim_unicode(lines.empty() ? rest : lines.front()));
}

std::string exit_description(std::optional<int> code, std::optional<int> signal) {
  if (signal) return "ended by signal " + std::to_string(*signal);
  // A Windows process ended by an exception or from outside exits with a status code
  // (0xC0000005, 0xC0000409...): a negative int, which only reads well in hex.
  if (code && *code < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(*code));
    return std::string("exit status ") + hex;
  }
  if (code) return "exit status " + std::to_string(*code);
  return "ended without an exit status";
}

std::string tool_file_name(const std::filesystem::path& tool) {
  const auto name = final_component(tool);
  if (!name || name->empty() || !is_valid_utf8(*name)) return "engine";
  return *name;
}

void LineCollector::feed(std::string_view piece, const std::function<void(std::string_view)>& line) {
  while (!piece.empty()) {
    const auto nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    // Only the start of a line decides; a huge line is not kept whole.
    if (!m_overlong) {
      if (m_partial.size() + part.size() > kTailLimit) {
        m_partial.append(part.substr(0, kTailLimit - m_partial.size()));
        m_overlong = true;
      } else {
        m_partial.append(part);
      }
    }
    if (nl == std::string_view::npos) return;
    hand_on(line);
    piece.remove_prefix(nl + 1);
  }
}

void LineCollector::finish(const std::function<void(std::string_view)>& line) {
  if (!m_partial.empty()) hand_on(line);
}

void LineCollector::hand_on(const std::function<void(std::string_view)>& line) {
  std::string_view whole = m_partial;
  if (whole.ends_with('\r')) whole.remove_suffix(1);
  line(whole);
  m_partial.clear();
  m_overlong = false;
}

void GdalErrorWatch::feed(std::string_view piece) {
  m_lines.feed(piece, [this](std::string_view line) { check(line); });
}

void GdalErrorWatch::finish() {
  m_lines.finish([this](std::string_view line) { check(line); });
}

void GdalErrorWatch::check(std::string_view line) {
  if (!m_first && is_gdal_error_line(line)) m_first = std::string(trim_unicode(line));
}

std::optional<std::string> note_of_line(std::string_view line) {
  if (!line.starts_with(kNotePrefix)) return std::nullopt;
  const std::string_view text = trim_unicode(line.substr(kNotePrefix.size()));
  if (text.empty()) return std::nullopt;
  if (text.size() <= kNoteLimit) return std::string(text);
  std::size_t cut = kNoteLimit;
  // Never end inside a multi-byte character: back up to its lead byte.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return std::string(trim_unicode(text.substr(0, cut))) + "\u2026";
}

std::vector<std::string> NoteWatch::feed(std::string_view piece) {
  std::vector<std::string> found;
  m_lines.feed(piece, [&](std::string_view line) { check(line, found); });
  return found;
}

std::vector<std::string> NoteWatch::finish() {
  std::vector<std::string> found;
  m_lines.finish([&](std::string_view line) { check(line, found); });
  return found;
}

void NoteWatch::check(std::string_view line, std::vector<std::string>& found) {
  if (m_seen.size() >= kMaxNotes) return;
  auto note = note_of_line(line);
  if (!note || std::find(m_seen.begin(), m_seen.end(), *note) != m_seen.end()) return;
  m_seen.push_back(*note);
  found.push_back(std::move(*note));
}

}  // namespace runner_detail

using namespace runner_detail;

namespace {

bool tool_is_readable(const std::filesystem::path& tool) {
  std::error_code ec;
  (void)std::filesystem::status(tool, ec);
  return !ec;
}

// Where a stage's child is held while it runs (so a cancel can end it) and where its progress goes.
struct StageHooks {
  std::function<void(const std::shared_ptr<ChildProcess>&)> hold;
  // False when the child was taken from where it was held: the run counts as cancelled.
  std::function<bool(const std::shared_ptr<ChildProcess>&)> release;
  std::function<void(double)> progress;  // share of the stage done, 0..1
  std::function<void(const std::string&)> note;
};

Status run_stage(const JobContext& job, const Stage& stage, const StageHooks& hooks) {
  if (!tool_is_readable(stage.tool)) return fail("engine not found: " + path_to_text(stage.tool));
  if (job.cancelled()) return cancel_failure();

  ProcessSpec spec{stage.tool, stage.arguments, stage.environment, StdinMode::kInherit, {}};
  auto started = start_process(spec);
  if (!started) return fail("failed to start " + path_to_text(stage.tool) + ": " + started.error());
  std::shared_ptr<ChildProcess> child = std::move(*started);
  hooks.hold(child);
  // A cancel that came while the tool was starting found nothing to end.
  if (job.cancelled()) child->terminate();

  const auto report = [&](std::string_view decoded) {
    if (auto percent = largest_percentage(decoded)) hooks.progress(static_cast<double>(*percent) / 100.0);
  };

  std::string error_tail;
  std::string output;
  GdalErrorWatch gdal_errors;
  NoteWatch notes;
  const auto send_notes = [&](const std::vector<std::string>& found) {
    for (const std::string& note : found) hooks.note(note);
  };
  bool taken_back = false;
  bool still_registered = false;
  // GDAL utilities print their percentages on standard output, the packer on standard error:
  // both streams feed the bar, piece by piece, on this thread.
  while (auto piece = child->next_piece(kPieceBytes)) {
    if (piece->stream == StreamId::kStdout) {
      output.append(piece->bytes);
      if (!piece->bytes.empty()) report(utf8_lossy(piece->bytes));
      continue;
    }
    if (piece->bytes.empty()) {
      // Standard error has ended: from here on a cancel finds nothing to terminate.
      gdal_errors.finish();
      if (stage.notes) send_notes(notes.finish());
      still_registered = hooks.release(child);
      taken_back = true;
      continue;
    }
    const std::string decoded = utf8_lossy(piece->bytes);
    // A note goes out at the fraction shown before the piece: it is said before what follows.
    if (stage.notes) send_notes(notes.feed(decoded));
    report(decoded);
    gdal_errors.feed(decoded);
    append_error_tail(error_tail, decoded);
  }
  if (!taken_back) still_registered = hooks.release(child);

  if (!still_registered) {
    // Another run under the same id took the registry entry: this run counts as cancelled,
    // and its own process is still ended and reaped here.
    child->terminate();
    (void)child->wait();
    return cancel_failure();
  }
  auto exit = child->wait();
  if (!exit) return fail("wait failed: " + exit.error());
  // What ran and what it said, for the user who wants to see it, however the run ended.
  emit_details(
      job.events, job.id,
      StageDetails{stage.text, command_line(tool_file_name(stage.tool), stage.arguments),
                   last_message_lines(error_tail), exit->success() && !gdal_errors.first() && !job.cancelled()});
  if (job.cancelled()) return cancel_failure();

  if (exit->success()) {
    if (gdal_errors.first()) return fail(tool_file_name(stage.tool) + " failed: " + *gdal_errors.first());
    return ok();
  }
  return fail(tool_file_name(stage.tool) +
              " failed: " + detail_line(error_tail, output, exit_description(exit->code, exit->signal)));
}

// The children of stages that run side by side, held under the job's one registry entry: a
// cancel ends all of them, and any started after it at once.
class WorkerGroup final : public RunningProcess {
 public:
  void add(const std::shared_ptr<ChildProcess>& child) {
    std::lock_guard lock(m_lock);
    if (m_stopped) {
      child->terminate();
      return;
    }
    m_children.push_back(child);
  }

  // False when the group was stopped while the child ran.
  bool remove(const std::shared_ptr<ChildProcess>& child) {
    std::lock_guard lock(m_lock);
    std::erase(m_children, child);
    return !m_stopped;
  }

  void terminate() noexcept override {
    std::lock_guard lock(m_lock);
    m_stopped = true;
    for (const auto& child : m_children) child->terminate();
  }

  bool stopped() const {
    std::lock_guard lock(m_lock);
    return m_stopped;
  }

 private:
  mutable std::mutex m_lock;
  std::vector<std::shared_ptr<ChildProcess>> m_children;
  bool m_stopped = false;
};

}  // namespace

Status run_engine_stage(const JobContext& job, const Stage& stage) {
  if (!tool_is_readable(stage.tool)) return fail("engine not found: " + path_to_text(stage.tool));
  if (job.cancelled()) return cancel_failure();
  job.progress(stage.start, stage.text);
  double shown = stage.start;
  const StageHooks hooks{
      [&](const std::shared_ptr<ChildProcess>& child) { job.state.register_process(job.id, child); },
      [&](const std::shared_ptr<ChildProcess>&) { return job.state.take_process(job.id) != nullptr; },
      [&](double done) {
        shown = stage.start + stage.span * done;
        job.progress(shown, stage.text);
      },
      [&](const std::string& note) { job.note(shown, stage.text, note); }};
  Status st = run_stage(job, stage, hooks);
  if (st) job.progress(stage.start + stage.span, stage.text);
  return st;
}

Status run_engine_stages_together(const JobContext& job, const std::vector<Stage>& stages, unsigned workers) {
  if (stages.empty()) return ok();
  if (job.cancelled()) return cancel_failure();
  const std::string& text = stages.front().text;
  double start = stages.front().start;
  for (const Stage& s : stages) start = std::min(start, s.start);
  job.progress(start, text);

  auto group = std::make_shared<WorkerGroup>();
  job.state.register_process(job.id, group);
  std::mutex lock;
  std::vector<double> done(stages.size(), 0.0);
  double shown = start;
  std::size_t next = 0;
  std::optional<Status> failure;
  bool cancelled = false;

  // The bar shows the sum of every stage's share done; sent under the lock, so it never goes back.
  const auto report = [&](std::size_t i, double fraction) {
    std::lock_guard guard(lock);
    done[i] = std::max(done[i], fraction);
    double value = start;
    for (std::size_t k = 0; k < stages.size(); ++k) value += stages[k].span * done[k];
    if (value <= shown) return;
    shown = value;
    job.progress(value, text);
  };
  // Stages side by side may say the same thing: it is sent once.
  std::vector<std::string> noted;
  const auto note = [&](const std::string& said) {
    std::lock_guard guard(lock);
    if (std::find(noted.begin(), noted.end(), said) != noted.end()) return;
    noted.push_back(said);
    job.note(shown, text, said);
  };
  const auto work = [&] {
    while (true) {
      std::size_t i = 0;
      {
        std::lock_guard guard(lock);
        if (next == stages.size() || failure || cancelled || group->stopped()) return;
        i = next++;
      }
      Status st = ok();
      try {
        const StageHooks hooks{[&](const std::shared_ptr<ChildProcess>& child) { group->add(child); },
                               [&](const std::shared_ptr<ChildProcess>& child) { return group->remove(child); },
                               [&, i](double fraction) { report(i, fraction); }, note};
        st = run_stage(job, stages[i], hooks);
      } catch (const std::exception& e) {
        st = fail("conversion stopped: " + std::string(e.what()));
      }
      if (st) {
        report(i, 1.0);
        continue;
      }
      {
        // The first failure is the result; the others it causes are not.
        std::lock_guard guard(lock);
        if (st.code() == FailureCode::kCancelled) {
          cancelled = true;
        } else if (!failure) {
          failure = std::move(st);
        }
      }
      group->terminate();
      return;
    }
  };
  {
    std::vector<std::jthread> threads;
    const std::size_t count = std::clamp<std::size_t>(workers, 1, stages.size());
    for (std::size_t t = 0; t < count; ++t) threads.emplace_back(work);
  }
  const bool still_registered = job.state.take_process(job.id) != nullptr;
  if (failure) return std::move(*failure);
  if (cancelled || !still_registered || job.cancelled()) return cancel_failure();
  double total = start;
  for (const Stage& s : stages) total += s.span;
  job.progress(total, text);
  return ok();
}

Result<std::string> run_tool_once(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                  const EnvironmentList& environment, const JobContext* job) {
  constexpr std::size_t kReadBytes = 64 * 1024;
  if (!tool_is_readable(tool)) return fail("engine not found: " + path_to_text(tool));
  if (job != nullptr && job->cancelled()) return cancel_failure();
  auto started = start_process(ProcessSpec{tool, arguments, environment, StdinMode::kNull, {}});
  if (!started) return fail(started.error());
  std::shared_ptr<ChildProcess> child = std::move(*started);
  if (job != nullptr) {
    job->state.register_process(job->id, child);
    // A cancel that came while the tool was starting found nothing to end.
    if (job->cancelled()) child->terminate();
  }
  std::string output;
  std::string errors;
  while (auto piece = child->next_piece(kReadBytes)) {
    (piece->stream == StreamId::kStdout ? output : errors).append(piece->bytes);
  }
  if (job != nullptr) (void)job->state.take_process(job->id);
  auto exit = child->wait();
  if (!exit) return fail("wait failed: " + exit.error());
  if (job != nullptr && job->cancelled()) return cancel_failure();
  if (exit->success()) return utf8_lossy(output);
  return fail(utf8_lossy(errors));
}

}  // namespace quillet
