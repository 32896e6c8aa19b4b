#pragma once
// Running the external tools: `run_engine_stage` for one step of a conversion (progress,
// cancellation, a one-line failure summary) and `run_tool_once` for a plain run whose
// output is wanted (inspection).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/progress.hpp"

namespace quillet {

// What a stage of a chain does, so the chain's own steps find it by what it is, not where it stands.
enum class StageId { kTool, kWarp, kWriteCog, kRender, kOverviews, kPack };

// One tool run of a pipeline.
struct Stage {
  std::filesystem::path tool;
  std::vector<std::string> arguments;
  EnvironmentList environment;  // added to the inherited environment; empty for the packer
  std::string text;             // shown while the stage runs
  double start = 0;             // fraction of the whole job at which the stage begins
  double span = 0;              // share of the whole job the stage covers
  // The tool tells the user things on standard error as "warning: " lines (the packer); GDAL's
  // own warnings are not meant for the user and stay off.
  bool notes = false;
  StageId id = StageId::kTool;
};

// Runs the stage to its end. Sends the start fraction, one event per output piece that holds
// a percentage, and start + span on success. For a stage with notes, each new "warning: " line
// of standard error is sent once as an event with that note, at the fraction shown.
// Fails with "engine not found: {}", "cancelled", "failed to start {}: {}", "wait failed: {}"
// or "{} failed: {}".
Status run_engine_stage(const JobContext& job, const Stage& stage);

// Runs the stages side by side, at most `workers` at once, as one step of the bar: its text is
// the first stage's, it starts at the lowest start and each stage adds its span as it goes.
// The first failure ends every other run at once and is the result; a cancel ends them all.
Status run_engine_stages_together(const JobContext& job, const std::vector<Stage>& stages, unsigned workers);

// Runs the tool with standard input from /dev/null and answers its standard output (exit 0)
// or its standard error (any other end), both decoded lossily as UTF-8. With a job, the tool is
// registered under the job's id while it runs, so a cancel ends it; the run then fails with
// "cancelled".
Result<std::string> run_tool_once(const std::filesystem::path& tool, const std::vector<std::string>& arguments,
                                  const EnvironmentList& environment, const JobContext* job = nullptr);

// The pieces the runner is made of, exposed for tests.
namespace runner_detail {

inline constexpr std::size_t kPieceBytes = 4096;
inline constexpr std::size_t kTailLimit = 4000;
inline constexpr std::size_t kTailKeep = 2000;
inline constexpr std::string_view kNotePrefix = "warning: ";
inline constexpr std::size_t kNoteLimit = 600;  // bytes of a note kept
inline constexpr std::size_t kMaxNotes = 16;    // different notes sent from one stage

// The largest number from 0 to 100 among the runs of ASCII digits in the text.
std::optional<uint32_t> largest_percentage(std::string_view text);

// Appends a decoded piece; past kTailLimit bytes the tail keeps about its last kTailKeep
// bytes, cut at a character boundary.
void append_error_tail(std::string& tail, std::string_view piece);

// "ERROR", a blank, digits and a colon at the start of the line: how GDAL reports a failure
// even when it then exits with code 0.
bool is_gdal_error_line(std::string_view line);

// The first line of standard error with "error", "failed" or "cannot", else such a line of
// standard output, else the first line of the trimmed error tail, else `when_silent`.
std::string detail_line(std::string_view error_tail, std::string_view output, std::string_view when_silent);

// How a tool ended, for a failure that printed nothing: "exit status 3", "ended by signal 9",
// "exit status 0xC0000409" (a Windows status code, negative as an int).
std::string exit_description(std::optional<int> code, std::optional<int> signal);

// The last component of the tool path, or "engine" when there is none that is valid text.
std::string tool_file_name(const std::filesystem::path& tool);

// Splits streamed pieces into lines ended by "\n" or "\r\n"; of a longer line only its first
// kTailLimit bytes are kept.
class LineCollector {
 public:
  // Calls `line` for each line the piece ends.
  void feed(std::string_view piece, const std::function<void(std::string_view)>& line);
  // Calls `line` for the last line if it had no end.
  void finish(const std::function<void(std::string_view)>& line);

 private:
  // Passes the collected line on, without its "\r", and starts the next.
  void hand_on(const std::function<void(std::string_view)>& line);

  std::string m_partial;
  bool m_overlong = false;
};

// Collects lines from streamed pieces and keeps the first GDAL error line among them.
class GdalErrorWatch {
 public:
  void feed(std::string_view piece);
  void finish();
  const std::optional<std::string>& first() const { return m_first; }

 private:
  void check(std::string_view line);

  LineCollector m_lines;
  std::optional<std::string> m_first;
};

// The text of a "warning: " line, trimmed and cut to kNoteLimit bytes at a character boundary
// (with "…" when cut); nullopt for any other line or one with nothing after the prefix.
std::optional<std::string> note_of_line(std::string_view line);

// Collects lines from streamed pieces and answers each note once, the first kMaxNotes of them.
class NoteWatch {
 public:
  std::vector<std::string> feed(std::string_view piece);
  std::vector<std::string> finish();

 private:
  void check(std::string_view line, std::vector<std::string>& found);

  LineCollector m_lines;
  std::vector<std::string> m_seen;
};

}  // namespace runner_detail
}  // namespace quillet
