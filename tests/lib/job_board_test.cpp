/*
 * Checks the board that sits between running jobs and an event sink: it forwards each event and
 * keeps the latest state of the jobs it knows. A job is entered with begin, changed by events
 * carrying its id and closed with finish, and list gives the records.
 */
#include "lib/job_board.hpp"

#include <gtest/gtest.h>

#include "support/recording_sink.hpp"

namespace quillet {
namespace {

// The paths and formats are fixed, and the id also names the input file.
ConvertRequest request(const std::string& id) {
  ConvertRequest r;
  r.id = id;
  r.input_path = "/maps/" + id + ".tif";
  r.kind = "geotiff";
  r.output_format = "pmtiles";
  r.output_dir = "/maps";
  return r;
}

// The five events are the three for "a", the stranger's and "drag-drop", so begin sends none
// itself. Unknown ids are forwarded but not recorded.
TEST(JobBoard, notes_the_last_progress_of_its_jobs_and_passes_every_event_on) {
  test::RecordingSink downstream;
  JobBoard board(downstream);
  board.begin(request("a"));
  emit_progress(board, "a", 0.25, "Reprojecting to Web Mercator");
  emit_note(board, "a", 0.25, "Reprojecting to Web Mercator", "It is big.");
  emit_progress(board, "a", 0.5, "Rendering tile pyramid");
  emit_progress(board, "stranger", 0.9, "Packing PMTiles");
  board.send("drag-drop", Json::object());

  EXPECT_EQ(downstream.events().size(), 5u);
  auto jobs = board.list();
  ASSERT_EQ(jobs.size(), 1u);  // an event of an unknown id makes no record
  EXPECT_EQ(jobs[0].fraction, 0.5);
  EXPECT_EQ(jobs[0].stage, "Rendering tile pyramid");
  EXPECT_EQ(jobs[0].note, "It is big.");  // the running stage's note stays until the job ends
  EXPECT_EQ(jobs[0].status, JobStatus::kRunning);
}

TEST(JobBoard, an_ended_job_keeps_its_end_and_ignores_late_events) {
  struct Case {
    const char* what;
    Result<ConvertResult> outcome;
    JobStatus status;
    Json result, error;
  };
  // The expected result and error are null unless the outcome carries them: a cancelled job has
  // neither.
  const Case cases[] = {
      {"done", ConvertResult{"/maps/a.pmtiles", 42}, JobStatus::kDone,
       Json{{"outputPath", "/maps/a.pmtiles"}, {"outputBytes", 42}}, nullptr},
      {"cancelled", cancel_failure(), JobStatus::kCancelled, nullptr, nullptr},
      {"failed", fail("gdalwarp failed: no"), JobStatus::kFailed, nullptr, "gdalwarp failed: no"},
  };
  for (const auto& c : cases) {
    NullEventSink none;
    JobBoard board(none);
    board.begin(request("a"));
    emit_note(board, "a", 0.4, "Building overviews", "Slow.");
    board.finish("a", c.outcome);
    // This comes after finish, so the fraction must stay at 0.4. Ending clears the note but keeps
    // the stage.
    emit_progress(board, "a", 0.9, "Packing PMTiles");
    const auto jobs = board.list();
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    EXPECT_EQ(jobs[0].status, c.status) << c.what;
    EXPECT_EQ(jobs[0].fraction, 0.4) << c.what;
    const Json j = to_json(jobs[0]);
    EXPECT_EQ(j["status"], job_status_name(c.status)) << c.what;
    EXPECT_EQ(j["stage"], "Building overviews") << c.what;
    EXPECT_TRUE(j["note"].is_null()) << c.what;
    EXPECT_EQ(j["result"], c.result) << c.what;
    EXPECT_EQ(j["error"], c.error) << c.what;
  }
}

#ifndef _WIN32
// A POSIX path is bytes; on Windows every path is text already.
TEST(JobBoard, input_paths_that_are_not_text_are_listed_with_replacement_characters) {
  NullEventSink none;
  JobBoard board(none);
  ConvertRequest r = request("a");
  // The byte FF never occurs in UTF-8. It is listed as EF BF BD, the encoding of U+FFFD.
  r.input_path = "/maps/bad\xFF.tif";
  board.begin(r);
  EXPECT_EQ(to_json(board.list()[0])["inputPath"], "/maps/bad\xEF\xBF\xBD.tif");
}
#endif

}  // namespace
}  // namespace quillet
