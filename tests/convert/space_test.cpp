/*
 * Compares the disk space a conversion needs with what is free, and puts a shortage into words.
 * Byte counts become short decimal sizes, which the refusal message then quotes; GDAL's own
 * complaints about space are recognised and replaced by the same wording. The last test remembers
 * a measurement for one request and reuses it for the run that follows. There the free space comes
 * from a function that reads a local variable, so each step sets that variable before it calls the
 * check.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "convert/space.hpp"
#include "lib/convert_state.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

// Sizes below ten units keep one decimal and larger ones none. The unit is settled after rounding:
// 999499999 gives 999 MB, but 999500000 would round to 1000 MB and so moves up to 1.0 GB. In the
// same way 9950 becomes 10 KB and not 10.0 KB.
TEST(Space, sizes_in_decimal_units) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},
               {999, "999 B"},
               {1000, "1.0 KB"},
               {9949, "9.9 KB"},
               {9950, "10 KB"},
               {930000000, "930 MB"},
               {71253798912, "71 GB"},
               {74120232960, "74 GB"},
               {7412023296, "7.4 GB"},
               {999499999, "999 MB"},
               {999500000, "1.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(decimal_size(c.bytes), c.text) << c.bytes;
}

// The last argument picks the advice: only when it is true does the message suggest a smaller zoom
// range.
TEST(Space, the_refusal_gives_both_figures_and_a_way_out) {
  EXPECT_EQ(no_room_message("map.tif", "/data/out", 74120232960, 71253798912, true),
            "“map.tif” needs about 74 GB of free space in “out”, 71 GB is free: choose a smaller zoom range or "
            "another folder.");
  // The trailing slash leaves the path with an empty last component, and the folder must still be
  // named “out”.
  EXPECT_EQ(no_room_message("map.tif", "/data/out/", 2000000, 1000000, false),
            "“map.tif” needs about 2.0 MB of free space in “out”, 1.0 MB is free: free some space or choose another "
            "folder.");
}

TEST(Space, gdal_free_space_text_becomes_ours) {
  const std::string gdal =
      "gdalwarp failed: ERROR 3: /data/out/map.__tmp.tif: Free disk space available is 71253798912 bytes, whereas "
      "74120232960 are at least necessary. You can disable this check by defining the CHECK_DISK_FREE_SPACE "
      "configuration option to FALSE.";
  // GDAL states the free figure first and the needed one second; mixing them up would turn the
  // message round.
  const auto refusal = find_free_space_refusal(gdal);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->free, 71253798912U);
  EXPECT_EQ(refusal->needed, 74120232960U);
  const struct {
    const char* what;
    std::string text;
    // Empty means the failure has nothing to do with space, so no message takes its place. The
    // disk-full cases carry no figures, and their wording has none either.
    std::optional<std::string> said;
  } cases[] = {
      {"GDAL's check", gdal,
       "“map.tif” needs about 74 GB of free space in “out”, 71 GB is free: choose a smaller zoom range or another "
       "folder."},
      {"a full disk", "gdalwarp failed: ERROR 1: _tiffWriteProc:No space left on device",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"a full disk on Windows", "gdal_translate failed: ERROR 1: There is not enough space on the disk.",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"a full disk under the tile writer",
       "gdalwarp failed: ERROR 1: Failure when inserting partial tile (row=218,col=145) at zoom_level=9 : database or "
       "disk is full",
       "“map.tif” ran out of free space in “out”: choose a smaller zoom range or another folder."},
      {"another failure", "gdalwarp failed: ERROR 1: Too many points failed to transform", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto said = out_of_space_message(c.text, "map.tif", "/data/out", true);
    EXPECT_EQ(said, c.said) << c.what;
    if (!said) continue;
    for (const char* gdal_words : {"CHECK_DISK_FREE_SPACE", "Free disk space available", "ERROR", "bytes"}) {
      EXPECT_EQ(said->find(gdal_words), std::string::npos) << c.what << ": " << *said;
    }
  }
}

// A run measured just before is checked against the folder's free space of now, without
// measuring again (no engine here: a measurement would fail and let the run go ahead).
TEST(Space, a_run_measured_before_is_checked_against_the_free_space_of_now) {
  test::TempDir dir("quillet-room");
  const std::filesystem::path input = dir.path() / "map.tif";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // measurement is remembered.
  std::ofstream(input) << "pixels";
  ConvertRequest req;
  req.id = "estimate-1";
  req.input_path = input.string();
  req.kind = "geotiff";
  req.output_format = "pmtiles";
  req.output_dir = (dir.path() / "out").string();
  MeasuredRooms measured;
  // The room is stored for the request as a whole except its id, which is why run-1 below finds
  // what estimate-1 left.
  measured.remember(req, 5000);
  const Resources no_engine{dir.path() / "no-engine"};
  NullEventSink events;
  ConvertState state;
  uint64_t free = 0;
  // Captures by reference, so each later assignment to free changes what the check sees.
  const FreeSpaceSource source = [&](const std::filesystem::path&) -> Result<uint64_t> { return free; };
  ConvertRequest run = req;
  run.id = "run-1";  // the run's own id: the same request otherwise
  const JobContext job{run.id, events, state};

  free = 4000;
  // Set before the check so that there is a request for the refusal to clear.
  state.request_cancel(run.id);
  Status refused = check_room_for_run(no_engine, run, job, 1, source, measured);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "“map.tif” needs about 5.0 KB of free space in “out”, 4.0 KB is free: choose a smaller zoom range or "
            "another folder.");
  EXPECT_EQ(refused.code(), FailureCode::kUnusableChoice);
  EXPECT_FALSE(state.cancel_requested(run.id)) << "a refusal leaves no cancel request behind";

  // Need and free space are equal here, and only less room than needed is refused.
  free = 5000;
  EXPECT_TRUE(check_room_for_run(no_engine, run, job, 1, source, measured)) << "exactly the room needed";

  // Ten bytes would be refused if the remembered 5000 were applied to this other zoom range. It
  // has no record, and without an engine it cannot get one.
  free = 10;
  ConvertRequest other = run;
  other.zoom.max = 3;
  EXPECT_FALSE(measured.needed_for(other)) << "another zoom range is another run";
  EXPECT_TRUE(check_room_for_run(no_engine, other, job, 1, source, measured))
      << "a run that cannot be measured goes ahead";
  // Opening the file again truncates it, and the new text is longer than the old, so the
  // remembered figure no longer belongs to this input.
  std::ofstream(input) << "more pixels than before";
  EXPECT_FALSE(measured.needed_for(run)) << "a changed input is measured again";
}

}  // namespace
}  // namespace quillet
