// The running job's progress on standard error: the bar, its plain-line form, and the times.
#include "cli/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "cli/terminal_text.hpp"
#include "lib/details.hpp"

namespace quillet {

// Turns the events of one job into a bar redrawn in place or into plain lines. start() resets the
// state and sets the id by which send() drops other jobs' events; tick() redraws from what send()
// stored, so the clock moves between events. These and finish_line() take m_mutex, while the
// private helpers expect it to be held already and must not lock it again. An m_shown_seconds of
// -1 means that no bar stands on the current line.
void ConsoleProgress::start(std::string id, uint64_t planned_bytes, BatchPace pace) {
  std::lock_guard lock(m_mutex);
  m_id = std::move(id);
  m_started = std::chrono::steady_clock::now();
  m_last_stage.clear();
  m_last_percent = -1;
  m_shown_percent = 0;
  m_shown_seconds = -1;
  m_notes.clear();
  m_left = TimeLeft();
  m_fraction = 0;
  m_planned_bytes = planned_bytes;
  m_pace = pace;
  if (const auto expected = expected_seconds(pace, planned_bytes)) m_left.expect(*expected);
}

void ConsoleProgress::show_details(const Json& d) {
  if (m_terminal && m_shown_seconds >= 0) m_err << "\r\033[K";
  m_err << "  $ " << d.value("command", "") << "\n";
  for (const auto& line : d.value("messages", Json::array())) {
    if (line.is_string()) m_err << "    " << line.get<std::string>() << "\n";
  }
  // No elapsed time equals -1, so the next tick() draws the bar again below these lines.
  m_shown_seconds = -1;
}

void ConsoleProgress::finish_line() {
  std::lock_guard lock(m_mutex);
  if (m_terminal && m_shown_seconds >= 0) m_err << "\n";
  m_last_percent = -1;
  m_shown_seconds = -1;
}

void ConsoleProgress::tick() {
  std::lock_guard lock(m_mutex);
  if (!m_terminal || m_id.empty()) return;
  // draw() records the second it showed, so frequent calls redraw at most once a second.
  if (elapsed_seconds() != m_shown_seconds) draw();
}

void ConsoleProgress::send(std::string_view event, const Json& payload) {
  std::lock_guard lock(m_mutex);
  if (payload.value("id", "") != m_id) return;
  if (event == kDetailsEvent) {
    if (m_verbose) show_details(payload);
    return;
  }
  if (const auto note = payload.find("note"); note != payload.end() && note->is_string()) {
    show_note(note->get<std::string>());
  }
  const double fraction = payload.value("fraction", 0.0);
  const std::string stage = payload.value("stage", "");
  // Rounded, and never below what was shown: after 46%, a report of 0.30 leaves 46.
  const int percent = std::max(m_shown_percent, static_cast<int>(std::lround(fraction * 100)));
  m_fraction = std::max(m_fraction, fraction);
  // Comes before the early return, so the estimate also learns from reports that change nothing on
  // screen. It gets the fraction as reported, not the one held at its maximum.
  m_left.observe(precise_seconds(), fraction, stage);
  if (percent == m_last_percent && stage == m_last_stage) return;
  m_shown_percent = percent;
  if (m_terminal) {
    m_stage = terminal_text(stage);
    draw();
  } else if (stage != m_last_stage || percent / 10 != m_last_percent / 10) {
    m_err << "  " << percent << "% " << stage << " (" << times_text() << ")\n" << std::flush;
  }
  m_last_percent = percent;
  m_last_stage = stage;
}

double ConsoleProgress::precise_seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
}

std::string ConsoleProgress::times_text() const {
  const double now = precise_seconds();
  std::string text = clock_text(std::floor(now)) + " elapsed";
  const auto left = m_left.left(now);
  if (left && m_shown_percent < 100) text += " · about " + clock_text(*left) + " left";
  // The files after this one at the batch's pace, this one's share of it included.
  if (m_pace.bytes_after > 0) {
    if (const auto after = seconds_after(m_pace, m_planned_bytes, m_fraction, now)) {
      // An unknown time for this file counts as 0, leaving just the estimate for the rest.
      text += " · all about " + clock_text(left.value_or(0) + *after) + " left";
    }
  }
  return text;
}

long long ConsoleProgress::elapsed_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count();
}

void ConsoleProgress::show_note(const std::string& note) {
  // Each note is shown once per job, however often events repeat it.
  if (note.empty() || std::find(m_notes.begin(), m_notes.end(), note) != m_notes.end()) return;
  m_notes.push_back(note);
  if (m_terminal && m_shown_seconds >= 0) m_err << "\r" << std::string(m_drawn_width, ' ') << "\r";
  m_err << "  " << (m_terminal ? terminal_text(note) : note) << "\n" << std::flush;
  if (m_terminal && m_shown_seconds >= 0) draw();
}

void ConsoleProgress::draw() {
  constexpr int kWidth = 30;
  const long long elapsed = elapsed_seconds();
  // Integer division rounds down: 50% fills 15 of 30 cells and 99% fills 29, so the bar is full
  // only at 100%.
  const int filled = m_shown_percent * kWidth / 100;
  char line[320];
  // The stage is padded or cut to exactly 36 bytes, so a shorter one overwrites the end of a
  // longer one.
  std::snprintf(line, sizeof line, "\r  [%s%s] %3d%%  %-34s  %-36.36s", std::string(filled, '#').c_str(),
                std::string(kWidth - filled, '.').c_str(), m_shown_percent, times_text().c_str(), m_stage.c_str());
  m_err << line << std::flush;
  m_drawn_width = std::strlen(line) - 1;  // after the carriage return
  m_shown_seconds = elapsed;
}

}  // namespace quillet
