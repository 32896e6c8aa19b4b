#pragma once
// The progress of `quillet-cli convert`'s running job on standard error: a bar redrawn on a
// terminal, plain lines otherwise, with the time elapsed and the time left labelled.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "cli/time_left.hpp"

namespace quillet {

// The shown percentage only grows (a tool may step back between parts of its work), and on a
// terminal the clock moves every second even while the tool reports nothing.
class ConsoleProgress final : public EventSink {
 public:
  ConsoleProgress(std::ostream& err, bool terminal) : m_err(err), m_terminal(terminal) {}

  // A job begins: its id, its planned output bytes and the batch's pace so far, from which the
  // time left has a basis before the job has moved.
  void start(std::string id, uint64_t planned_bytes = 0, BatchPace pace = {});
  // Ends the job's bar line.
  void finish_line();
  // Called often while a job runs: redraws the bar when the clock has moved on a second.
  void tick();
  // With --verbose each tool stage's command line and last messages are printed as it ends.
  void set_verbose(bool on) { m_verbose = on; }

  void send(std::string_view event, const Json& payload) override;

 private:
  double precise_seconds() const;
  long long elapsed_seconds() const;
  std::string times_text() const;
  void show_details(const Json& d);
  void show_note(const std::string& note);
  void draw();

  std::ostream& m_err;
  bool m_terminal;
  bool m_verbose = false;
  std::mutex m_mutex;
  std::string m_id;
  std::string m_last_stage;
  std::string m_stage;
  int m_last_percent = -1;
  int m_shown_percent = 0;
  double m_fraction = 0;
  long long m_shown_seconds = -1;
  std::size_t m_drawn_width = 0;
  std::vector<std::string> m_notes;  // shown for this job
  std::chrono::steady_clock::time_point m_started;
  TimeLeft m_left;
  uint64_t m_planned_bytes = 0;
  BatchPace m_pace;
};

}  // namespace quillet
