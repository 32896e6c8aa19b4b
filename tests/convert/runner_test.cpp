// The engine runner against a fake tool: progress from both streams, failure texts,
// cancellation, the error tail, environment and process hygiene.

#include "convert/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "convert/process.hpp"
#include "runner_platform.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using test::fake_tool;
using test::RecordingSink;

// Everything one run needs. The sink and the state are declared before the context because members
// are built in that order and the context is made from both. Each run gets a fresh Job: the id is
// the same throughout, so a reused state or sink could carry cancel requests or events over from
// the run before.
struct Job {
  RecordingSink sink;
  ConvertState state;
  JobContext context{"map.tif-1-7", sink, state};
};

// The actions are the fake tool's arguments, carried out in order. With the default start and span
// a stage runs from 0.2 to 0.7, and 50 % shows as 0.2 + 0.5 * 0.5 = 0.45; the literal fractions in
// the tests below rest on this.
Stage fake_stage(std::vector<std::string> actions, double start = 0.2, double span = 0.5) {
  return Stage{fake_tool(), std::move(actions), {}, "Packing PMTiles", start, span};
}

// The size check comes first because the loop indexes both lists. Being an ASSERT inside a helper,
// it leaves only the helper; the calling test goes on.
void expect_fractions(const std::vector<double>& seen, const std::vector<double>& expected) {
  ASSERT_EQ(seen.size(), expected.size()) << ::testing::PrintToString(seen);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i], expected[i], 1e-9) << "event " << i;
}

// The tables name the tool "fake_tool"; its file name carries the platform's suffix.
std::string as_fake_tool_failure(const std::string& text) {
  constexpr std::string_view kName = "fake_tool";
  // Text that does not begin with the tool's name is handed back unchanged.
  if (!text.starts_with(kName)) return text;
  return runner_detail::tool_file_name(fake_tool()) + text.substr(kName.size());
}

using test::expect_no_children;
using test::process_gone;

struct ProgressCase {
  const char* name;
  std::vector<std::string> actions;
  double start;
  double span;
  std::vector<double> fractions;
};

TEST(Runner, turns_the_largest_number_of_each_piece_into_progress) {
  // The fractions list every event, with the stage's start and end included. A piece counts by its
  // largest number up to 100: 0, 10, 20, 30 give 0.45 + 0.25 * 0.3 = 0.525, band 3 gives 0.2 + 0.5
  // * 0.03 = 0.215, and 2024 is ignored. The sleeps make the runner read separate pieces; numbers
  // are not joined across them, so "10" then "0" moves the bar to 0.25 and back to 0.2. In the
  // last case 0.9 + 0.4 * 0.5 = 1.1 is held at 1.0.
  const std::vector<ProgressCase> cases = {
      {"one piece of dotted percentages", {"err=0...10...20...30"}, 0.45, 0.25, {0.45, 0.525, 0.7}},
      {"an error number and a band number", {"err=Warning 1: band 3 unreadable\\n"}, 0.2, 0.5, {0.2, 0.215, 0.7}},
      {"a year is no percentage", {"err=copyright 2024\\n"}, 0.2, 0.5, {0.2, 0.7}},
      {"100 split after its second digit", {"err=10", "sleep=250", "err=0"}, 0.2, 0.5, {0.2, 0.25, 0.2, 0.7}},
      {"nothing on standard error", {}, 0.2, 0.5, {0.2, 0.7}},
      {"GDAL-style progress on standard output",
       {"out=0...10", "sleep=250", "out=...50", "sleep=250", "out=...100 - done.\\n"},
       0.0,
       0.5,
       {0.0, 0.05, 0.25, 0.5, 0.5}},
      {"a stage that reaches past the end is clamped", {"err=50"}, 0.9, 0.4, {0.9, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    const Status status = run_engine_stage(job.context, fake_stage(c.actions, c.start, c.span));
    ASSERT_TRUE(status) << status.error();
    expect_fractions(job.sink.fractions(), c.fractions);
    for (const auto& e : job.sink.events()) {
      EXPECT_EQ(e.id, "map.tif-1-7");
      EXPECT_EQ(e.stage, "Packing PMTiles");
    }
  }
  expect_no_children();
}

struct FailureCase {
  const char* name;
  std::vector<std::string> actions;
  std::string expected;
};

TEST(Runner, condenses_a_failure_into_one_line) {
  // The detail is the first alarming line, trimmed; failing that, the first line of the trimmed
  // tail; failing that, the exit status or signal. So "working" is preferred to the signal that
  // ended the tool. A line of the form "ERROR n:" on standard error makes even exit 0 a failure,
  // and it has to be remembered apart from the tail: in one case 400 repeats of a 20-byte line
  // follow it.
  const std::vector<FailureCase> cases = {
      {"error line on standard error",
       {"err=Input file size is 20, 20\\n", "err=  ERROR 1: TIFFReadDirectory failed  \\r\\n", "exit=1"},
       "fake_tool failed: ERROR 1: TIFFReadDirectory failed"},
      {"silent non-zero exit", {"exit=3"}, "fake_tool failed: exit status 3"},
      {"silent end by a signal", {"raise=9"}, "fake_tool failed: " + test::abnormal_end_detail(9)},
      {"standard output line beginning with Cannot",
       {"err=working\\n", "out=Cannot open output.mbtiles\\n", "exit=1"},
       "fake_tool failed: Cannot open output.mbtiles"},
      {"no alarming word anywhere: first line of the trimmed tail",
       {"err= \\n\\n  first plain line  \\nsecond\\n", "exit=1"},
       "fake_tool failed: first plain line"},
      {"ended by a signal", {"err=working\\n", "raise=9"}, "fake_tool failed: working"},
      {"exit 0 after a GDAL error line",
       {"err=ERROR 1: sqlite3_exec(CREATE TABLE) failed: disk full\\n", "exit=0"},
       "fake_tool failed: ERROR 1: sqlite3_exec(CREATE TABLE) failed: disk full"},
      {"exit 0 after a GDAL error line that the tail no longer holds",
       {"err=ERROR 4: cannot create temporary database\\n", "sleep=50", "errrep=400,still working on it\\n", "exit=0"},
       "fake_tool failed: ERROR 4: cannot create temporary database"},
      {"exit 0 after a GDAL error line ended the Windows way",
       {"err=0...10\r\nERROR 1: cannot open x.tif\r\n", "err=20...30\r\n", "exit=0"},
       "fake_tool failed: ERROR 1: cannot open x.tif"},
      {"the first GDAL error line counts",
       {"err=ERROR 1: first\\nERROR 2: second\\n"},
       "fake_tool failed: ERROR 1: first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    const Status status = run_engine_stage(job.context, fake_stage(c.actions));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), as_fake_tool_failure(c.expected));
    // A failed stage never sends its end fraction.
    for (double f : job.sink.fractions()) EXPECT_LT(f, 0.7);
  }
  expect_no_children();
}

TEST(Runner, succeeds_on_exit_0_with_warnings_or_error_lines_not_in_the_gdal_form) {
  // With exit 0, only "ERROR", a number and a colon at the very start of a standard error line
  // count as failure. Each case misses one part of that. The indented line shows the difference
  // from a non-zero exit, where such a line is good enough to serve as the detail.
  const std::vector<std::vector<std::string>> cases = {
      {"err=Warning 1: TIFFReadDirectory: unknown field\\n"},
      {"err=ERROR: no error number\\n"},
      {"err=  ERROR 1: indented, so not at the start of the line\\n"},
      {"out=ERROR 1: on standard output\\n"},
  };
  for (const auto& actions : cases) {
    SCOPED_TRACE(actions.front());
    Job job;
    const Status status = run_engine_stage(job.context, fake_stage(actions));
    EXPECT_TRUE(status) << status.error();
  }
}

TEST(Runner, keeps_only_the_end_of_a_long_error_stream) {
  // The first alarming line scrolls out of the tail; the detail comes from what is left.
  Job job;
  // 410 times ten digits put 4100 bytes behind the first error line, enough to push it out of the
  // tail. What is left starts inside the digits, which hold no alarming word, so the later line is
  // chosen.
  const Status status = run_engine_stage(job.context, fake_stage({"err=first error line\\n", "errrep=410,0123456789",
                                                                  "err=\\nlater error line\\n", "exit=1"}));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), as_fake_tool_failure("fake_tool failed: later error line"));
}

struct NoteCase {
  const char* name;
  std::vector<std::string> actions;
  // Whether the stage asks for notes at all; without that the expected list is empty.
  bool notes;
  // (fraction, note) of each event that carries one
  std::vector<std::pair<double, std::string>> expected;
};

TEST(Runner, a_noting_stage_sends_each_warning_line_once_as_a_note) {
  // A note carries the fraction shown when it is sent: after 10 % that is 0.2 + 0.5 * 0.1 = 0.25,
  // before any number it is the start, 0.2. A line has to be collected until its end arrives,
  // since it may come in two pieces, and a last line without an end is still sent when the stream
  // closes. The prefix is exact: indented, capitalised or followed by nothing, it gives no note.
  const std::vector<NoteCase> cases = {
      {"one warning line, at the fraction shown",
       {"err=10%\n", "sleep=100", "err=warning: This file reads slowly.\n", "sleep=100", "err=50%\n"},
       true,
       {{0.25, "This file reads slowly."}}},
      {"a line split between two pieces",
       {"err=warning: This file re", "sleep=250", "err=ads slowly.\r\n"},
       true,
       {{0.2, "This file reads slowly."}}},
      {"the same line twice, then another without an end",
       {"err=warning: slow\nwarning: slow\n", "err=warning: last"},
       true,
       {{0.2, "slow"}, {0.2, "last"}}},
      {"lines that are no note", {"err=  warning: indented\nWarning 1: GDAL's\nwarning: \n"}, true, {}},
      {"a stage without notes ignores them", {"err=warning: This file reads slowly.\n"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    Stage stage = fake_stage(c.actions);
    stage.notes = c.notes;
    const Status status = run_engine_stage(job.context, stage);
    ASSERT_TRUE(status) << status.error();
    std::vector<std::pair<double, std::string>> seen;
    for (const auto& e : job.sink.events()) {
      EXPECT_EQ(e.stage, "Packing PMTiles");
      if (e.note) seen.emplace_back(e.fraction, *e.note);
    }
    // Must stop here on a mismatch, as the loop below indexes both lists by the same number.
    ASSERT_EQ(seen.size(), c.expected.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_NEAR(seen[i].first, c.expected[i].first, 1e-9) << i;
      EXPECT_EQ(seen[i].second, c.expected[i].second) << i;
    }
    // The bar itself moves as without the note.
    EXPECT_NEAR(job.sink.fractions().back(), 0.7, 1e-9);
  }
}

TEST(Runner, a_note_leaves_the_failure_line_as_it_was) {
  Job job;
  // Both lines come from standard error, the warning first. The warning has to go out as a note
  // without being taken for the reason of the failure.
  Stage stage = fake_stage({"err=warning: This file reads slowly.\n", "err=error: cannot read the tiles\n", "exit=1"});
  stage.notes = true;
  const Status status = run_engine_stage(job.context, stage);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), as_fake_tool_failure("fake_tool failed: error: cannot read the tiles"));
  const auto events = job.sink.events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const test::SeenEvent& e) { return e.note.has_value(); }),
            1);
}

// A file name starting with "-" must not read as an option; paths from a root stay as they are.
TEST(Runner, tool_path_arguments) {
  for (const auto& c : test::path_argument_cases()) EXPECT_EQ(tool_path_argument(c.path), c.argument) << c.argument;
}

TEST(Runner, refuses_before_starting) {
  {
    // A path that does not exist is refused with its name, before even the start fraction is sent.
    Job job;
    Stage stage = fake_stage({});
    stage.tool = "/no/such/engine/gdalwarp";
    const Status status = run_engine_stage(job.context, stage);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "engine not found: /no/such/engine/gdalwarp");
    EXPECT_TRUE(job.sink.events().empty());
  }
  {
    Job job;
    // The request is recorded before anything runs. The tool would have ended with exit 0, so
    // "cancelled" can only come from this request, and the empty event list shows that the stage
    // was not begun.
    job.state.request_cancel(job.context.id);
    const Status status = run_engine_stage(job.context, fake_stage({"exit=0"}));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "cancelled");
    EXPECT_TRUE(job.sink.events().empty());
  }
  {
    // Present but not executable: the system's refusal is passed on.
    const auto path =
        std::filesystem::temp_directory_path() / ("quillet_not_a_tool_" + std::to_string(test::own_process_id()));
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the stage tries to start it.
    std::ofstream(path) << "not a program\n";
    Job job;
    Stage stage = fake_stage({});
    stage.tool = path;
    const Status status = run_engine_stage(job.context, stage);
    // Removed ahead of the checks, so that a failing ASSERT leaves no file behind.
    std::filesystem::remove(path);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to start " + path_to_text(path) + ": " + test::not_a_program_text());
  }
  expect_no_children();
}

TEST(Runner, cancel_while_running_ends_the_tool_and_what_it_started) {
  const auto pidfile =
      std::filesystem::temp_directory_path() / ("quillet_grandchild_" + std::to_string(test::own_process_id()));
  // Process ids are reused, so a file of this name may be left from an earlier run and would point
  // at the wrong process.
  std::filesystem::remove(pidfile);
  Job job;
  Status status = ok();
  // The run blocks until the tool has ended, so it needs a thread of its own while this one
  // cancels. The status is read only after join, which makes the access to it orderly.
  std::thread runner([&] {
    status = run_engine_stage(job.context, fake_stage({"child=" + pidfile.string(), "err=5\\n", "hang"}));
  });
  // The 5 % event comes after registration, so the cancel finds the process.
  ASSERT_TRUE(job.sink.wait_for([](const test::SeenEvent& e) { return e.fraction > 0.2; }, 20s));
  job.state.cancel(job.context.id);
  runner.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cancelled");
  EXPECT_EQ(job.state.take_process(job.context.id), nullptr) << "the runner took its process back";

  // Stays 0 when the file is missing or empty, which the ASSERT below reports.
  std::uint64_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  std::filesystem::remove(pidfile);
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // The helper is the tool's child, not ours, and may take a moment to disappear after the tool
  // has. It is polled for up to 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(grandchild);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the helper the tool started is still running";
  expect_no_children();
}

TEST(Runner, a_cancel_during_a_run_wins_over_exit_code_0) {
  Job job;
  Status status = ok();
  // 7 % shows as 0.2 + 0.5 * 0.07 = 0.235, which ends the wait below. The 300 ms of sleep after
  // standard error is closed leave time for the request to arrive before the tool ends with exit
  // 0.
  std::thread runner([&] { status = run_engine_stage(job.context, fake_stage({"err=7", "close-err", "sleep=300"})); });
  ASSERT_TRUE(job.sink.wait_for([](const test::SeenEvent& e) { return e.fraction > 0.2; }, 20s));
  // Standard error has been closed, so the process may already be out of the registry:
  // only the cancel request can make this run fail.
  job.state.request_cancel(job.context.id);
  runner.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cancelled");
}

// Stages of one step that run side by side: spans 0.1, 0.2, 0.05, 0.15 from 0.3.
std::vector<Stage> side_by_side(const std::vector<std::vector<std::string>>& actions) {
  const double spans[] = {0.1, 0.2, 0.05, 0.15};
  std::vector<Stage> stages;
  // The index wraps around, so a fifth stage gets the first span, 0.1, again. Each stage is given
  // the same start.
  for (std::size_t i = 0; i < actions.size(); ++i) stages.push_back(fake_stage(actions[i], 0.3, spans[i % 4]));
  // Only the first stage gets this text and the others keep theirs, so a test can tell whose text
  // the shared bar shows. The list must not be empty.
  stages.front().text = "Rendering tile pyramid";
  return stages;
}

std::uint64_t pid_in(const std::filesystem::path& file) {
  std::uint64_t pid = 0;
  // Waits up to 500 * 10 ms = 5 s for the tool to write the id, opening the file anew each time. A
  // missing or still empty file leaves 0. If the time runs out, 0 is returned and expect_gone
  // reports it.
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream(file) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(file);
  return pid;
}

void expect_gone(std::uint64_t pid) {
  ASSERT_GT(pid, 0U);
  bool gone = false;
  // Allows up to 2 s, because the end of a process is not visible at once.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = process_gone(pid);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "process " << pid << " is still running";
}

TEST(RunnerSideBySide, stages_fill_one_rising_bar_under_the_first_text) {
  Job job;
  // The pause between the two numbers gives the runner the chance to read them as two steps of the
  // bar.
  const std::vector<std::string> half_then_done = {"err=50\\n", "sleep=30", "err=100\\n"};
  // More stages than workers: the queue is worked through by two at a time.
  const auto stages = side_by_side({half_then_done, half_then_done, half_then_done, half_then_done, half_then_done});
  ASSERT_TRUE(run_engine_stages_together(job.context, stages, 2));
  const auto events = job.sink.events();
  ASSERT_GE(events.size(), 3U);
  EXPECT_NEAR(events.front().fraction, 0.3, 1e-12);
  EXPECT_NEAR(events.back().fraction, 0.3 + 0.1 + 0.2 + 0.05 + 0.15 + 0.1, 1e-12);
  double last = 0;
  std::set<double> halves;
  for (const auto& e : events) {
    EXPECT_EQ(e.stage, "Rendering tile pyramid");
    // The small allowance lets a fraction repeat, but a real step back fails. Stages report in no
    // fixed order, so this holds only if their shares are summed into one bar.
    EXPECT_GT(e.fraction, last - 1e-12);
    last = e.fraction;
    halves.insert(e.fraction);
  }
  // Each stage's 50 % moved the bar by half its span: more steps than a bar that jumped to the end.
  EXPECT_GE(halves.size(), 6U);
  EXPECT_EQ(job.state.take_process(job.context.id), nullptr);
  expect_no_children();
}

TEST(RunnerSideBySide, the_first_failure_ends_the_others_at_once_and_is_the_result) {
  const auto pidfile =
      std::filesystem::temp_directory_path() / ("quillet_side_child_" + std::to_string(test::own_process_id()));
  std::filesystem::remove(pidfile);
  Job job;
  // Three workers take the first three stages and the fourth waits in the queue. Two of the
  // running ones would hang for good, so the call can return only if the third one's failure ends
  // them. The first also has a helper process, which must go with it.
  const auto stages = side_by_side({{"child=" + pidfile.string(), "err=5\\n", "hang"},
                                    {"err=5\\n", "hang"},
                                    {"sleep=200", "err=ERROR 1: disk full\\n", "exit=1"},
                                    {"err=never started\\n", "exit=2"}});
  const Status status = run_engine_stages_together(job.context, stages, 3);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), as_fake_tool_failure("fake_tool failed: ERROR 1: disk full"));
  // The stages ended on account of the failure must not turn the result into a cancellation.
  EXPECT_EQ(status.code(), FailureCode::kFailed);
  expect_gone(pid_in(pidfile));
  EXPECT_EQ(job.state.take_process(job.context.id), nullptr);
  expect_no_children();
}

TEST(RunnerSideBySide, cancel_ends_every_running_stage) {
  const auto pidfile =
      std::filesystem::temp_directory_path() / ("quillet_side_cancel_" + std::to_string(test::own_process_id()));
  std::filesystem::remove(pidfile);
  Job job;
  const std::vector<std::string> hang = {"err=5\\n", "hang"};
  // Four stages for three workers: the cancel has to end the three that run and also keep the
  // waiting one from holding up the return, since it would hang too.
  const auto stages = side_by_side({{"child=" + pidfile.string(), "err=5\\n", "hang"}, hang, hang, hang});
  Status status = ok();
  std::thread runner([&] { status = run_engine_stages_together(job.context, stages, 3); });
  // All three running stages have said 5 %: 0.3 + 0.05 * (0.1 + 0.2 + 0.05).
  ASSERT_TRUE(job.sink.wait_for([](const test::SeenEvent& e) { return e.fraction > 0.3 + 0.0175 - 1e-9; }, 20s));
  job.state.cancel(job.context.id);
  runner.join();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "cancelled");
  expect_gone(pid_in(pidfile));
  EXPECT_EQ(job.state.take_process(job.context.id), nullptr);
  expect_no_children();
}

TEST(RunToolOnce, answers_standard_output_or_standard_error) {
  // On success only standard output is returned, and the noise on the other stream is dropped. The
  // byte 0xFF is not valid UTF-8 and comes back as the replacement character U+FFFD, the three
  // bytes EF BF BD.
  auto out = run_tool_once(fake_tool(), {"out=report\\xff\\n", "err=noise\\n"}, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "report\xEF\xBF\xBD\n");

  // On failure the answer is standard error as it came, spaces and line ends included, unlike a
  // stage, which condenses it into one line. The partial output is dropped.
  auto err = run_tool_once(fake_tool(), {"out=partial", "err=  first\\nsecond  \\n", "exit=1"}, {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), "  first\nsecond  \n");

  auto missing = run_tool_once("/no/such/gdalinfo", {"-json"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "engine not found: /no/such/gdalinfo");

  // Large output arrives whole.
  auto big = run_tool_once(fake_tool(), {"outrep=100000,abcdefghij"}, {});
  ASSERT_TRUE(big);
  // 100000 * 10 bytes is far more than a pipe usually holds, so the output has to be read while
  // the tool is still writing, or both sides would wait for each other.
  EXPECT_EQ(big->size(), 1000000U);
}

using test::inheritable_descriptors;

TEST(RunToolOnce, gives_the_tool_empty_input_and_no_descriptor_of_its_own) {
  // Whatever the test runner left open for us is inherited as before; the runner's pipes are not.
  const std::string expected = inheritable_descriptors();
  auto out = run_tool_once(fake_tool(), {"stdin", "fds"}, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, std::string("stdin: 0 bytes\n").append(expected).append("\n"));

  Job job;
  // A stage is started by another function than the call above, so it is checked as well. The list
  // goes to standard error here, because a stage passes on text only through its failure.
  const Status status = run_engine_stage(job.context, fake_stage({"fds=err", "exit=1"}));
  ASSERT_FALSE(status);
  // The descriptor list is the only line of standard error, so it becomes the detail.
  EXPECT_EQ(status.error(), as_fake_tool_failure(std::string("fake_tool failed: ").append(expected)));
  EXPECT_EQ(inheritable_descriptors(), expected) << "no descriptor of the runs stays open here";
  expect_no_children();
}

TEST(RunToolOnce, replaces_an_inherited_variable_and_keeps_the_others) {
  const std::string inherited = "/inherited/gdal";
  const std::string kept = "kept";
  test::set_environment("GDAL_DATA", &inherited);
  test::set_environment("QUILLET_TEST_KEPT", &kept);
  // One variable of each kind: GDAL_DATA is inherited and replaced, QUILLET_TEST_KEPT is inherited
  // and not mentioned, PROJ_DATA is given for this run.
  auto out = run_tool_once(fake_tool(), {"env=GDAL_DATA", "env=QUILLET_TEST_KEPT", "env=PROJ_DATA"},
                           {{"PROJ_DATA", "/tree/proj"}, {"GDAL_DATA", "/tree/gdal"}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "GDAL_DATA=/tree/gdal\nQUILLET_TEST_KEPT=kept\nPROJ_DATA=/tree/proj\n");
  // The replacement is meant for the tool alone; our own environment must still hold the old
  // value.
  EXPECT_STREQ(std::getenv("GDAL_DATA"), "/inherited/gdal");
  // Passing no value removes the variables, so that later tests in this process do not inherit
  // them.
  test::set_environment("GDAL_DATA", nullptr);
  test::set_environment("QUILLET_TEST_KEPT", nullptr);
}

TEST(RunToolOnce, a_job_cancel_ends_the_run_whenever_it_comes) {
  const auto pidfile =
      std::filesystem::temp_directory_path() / ("quillet_once_child_" + std::to_string(test::own_process_id()));
  enum class When { kNever, kBefore, kWhileRunning };
  struct Case {
    const char* name;
    When when;
    std::vector<std::string> actions;
    bool child_started;  // whether the tool got as far as starting its child
  };
  // The case cancelled before the start also asks for a child, although none is expected: the
  // missing id file is then the proof that the tool did not run.
  const Case cases[] = {
      {"no cancel: the output as without a job", When::kNever, {"out=report"}, false},
      {"cancelled before: never started", When::kBefore, {"child=" + pidfile.string(), "out=report"}, false},
      {"cancelled while running: the tool and its child end",
       When::kWhileRunning,
       {"child=" + pidfile.string(), "hang"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case or run left, since the existence check below must speak for this
    // case only.
    std::filesystem::remove(pidfile);
    Job job;
    if (c.when == When::kBefore) job.state.request_cancel(job.context.id);
    // A placeholder that matches none of the expected results, so a run that assigned nothing
    // could not pass.
    Result<std::string> out = fail("not run");
    std::thread runner([&] { out = run_tool_once(fake_tool(), c.actions, {}, &job.context); });
    std::uint64_t child = 0;
    // The id in the file is the sign that the tool is running and has its child; cancelling
    // earlier would test the wrong case. The wait lasts up to 2000 * 10 ms = 20 s.
    if (c.child_started) {
      for (int i = 0; i < 2000 && child == 0; ++i) {
        std::ifstream(pidfile) >> child;
        if (child == 0) std::this_thread::sleep_for(10ms);
      }
      ASSERT_GT(child, 0U) << "the tool never started";
    }
    if (c.when == When::kWhileRunning) job.state.cancel(job.context.id);
    runner.join();
    if (c.when == When::kNever) {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, "report");
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "cancelled");
      // The code is checked besides the text, so that callers can tell a cancel from a failure
      // without comparing messages.
      EXPECT_EQ(out.code(), FailureCode::kCancelled);
    }
    // Works both ways: the file must be there when a child was expected and absent when not.
    EXPECT_EQ(std::filesystem::exists(pidfile), c.child_started);
    EXPECT_EQ(job.state.take_process(job.context.id), nullptr) << "the run took its process back";
    if (c.when == When::kWhileRunning) {
      bool gone = false;
      for (int i = 0; i < 200 && !gone; ++i) {
        gone = process_gone(child);
        if (!gone) std::this_thread::sleep_for(10ms);
      }
      EXPECT_TRUE(gone) << "the helper the tool started is still running";
    }
    std::filesystem::remove(pidfile);
  }
  expect_no_children();
}

}  // namespace
}  // namespace quillet
