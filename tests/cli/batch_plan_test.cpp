// The batch's room: runs sharing a folder add up in their order, a run that does not fit takes
// nothing, and a folder whose free space is unknown takes every run.
#include <gtest/gtest.h>

#include "cli/batch_plan.hpp"

namespace quillet {
namespace {

// fits and free_left hold one entry per run, in the order of runs. free_left is the room a run
// finds before it writes, not what it leaves behind.
struct RoomCase {
  const char* name;
  std::vector<RoomAsked> runs;
  std::vector<bool> fits;
  std::vector<std::optional<uint64_t>> free_left;
};

TEST(BatchPlan, runs_sharing_a_folder_add_up_in_their_order) {
  // After the folder, a run gives its output size, its peak and the folder's free space. In the
  // first case the peak of 1000 fits in 1500, and the output leaves 1500 - 600 = 900, too little
  // for the second peak of 1000. In the last case 50 - 900 would fall below zero, so the room
  // stops at 0.
  const RoomCase cases[] = {
      {"each fits alone, not together",
       {{"/out", 600, 1000, 1500}, {"/out", 600, 1000, 1500}},
       {true, false},
       {1500, 900}},
      {"the peak counts, not the output alone", {{"/out", 100, 1600, 1500}}, {false}, {1500}},
      {"other folders have their own room",
       {{"/a", 600, 900, 1000}, {"/b", 600, 900, 1000}, {"/a", 300, 400, 1000}},
       {true, true, true},
       {1000, 1000, 400}},
      {"a run that does not fit leaves its room to the next",
       {{"/out", 100, 200, 1000}, {"/out", 5000, 5000, 1000}, {"/out", 700, 800, 1000}},
       {true, false, true},
       {1000, 900, 900}},
      {"exactly what is left fits", {{"/out", 500, 500, 1000}, {"/out", 500, 500, 1000}}, {true, true}, {1000, 500}},
      {"unknown free space takes every run",
       {{"/out", 600, 900, std::nullopt}, {"/out", 600, 900, std::nullopt}},
       {true, true},
       {std::nullopt, std::nullopt}},
      {"earlier outputs larger than the folder leave nothing",
       {{"/out", 900, 900, 1000}, {"/out", 0, 200, 50}},
       {true, false},
       {1000, 0}},
  };
  for (const RoomCase& c : cases) {
    const std::vector<RoomVerdict> verdicts = fit_in_folders(c.runs);
    // The loop indexes the expected vectors by verdict, so a wrong count has to end the test here.
    ASSERT_EQ(verdicts.size(), c.runs.size()) << c.name;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      EXPECT_EQ(verdicts[i].fits, c.fits[i]) << c.name << ", run " << i;
      EXPECT_EQ(verdicts[i].free_left, c.free_left[i]) << c.name << ", run " << i;
    }
  }
}

TEST(BatchPlan, two_inputs_writing_one_output_are_told_apart_from_the_first) {
  // One output folder drops the input's own folder from the result, so the a.tif inputs all
  // collide there while b.tif stays alone.
  const auto earlier = shared_outputs({"/in/a.tif", "/in/b.tif", "/other/a.tif", "/in/./a.tif"}, "pmtiles", "/out");
  ASSERT_EQ(earlier.size(), 4U);
  EXPECT_FALSE(earlier[0]);
  EXPECT_FALSE(earlier[1]);
  EXPECT_EQ(earlier[2], "/in/a.tif");
  // This input also collides with the third, but the first one to claim the output is named.
  EXPECT_EQ(earlier[3], "/in/a.tif");
  // Beside their own inputs, two folders write two files.
  const auto beside = shared_outputs({"/in/a.tif", "/other/a.tif"}, "pmtiles", std::nullopt);
  EXPECT_FALSE(beside[0]);
  EXPECT_FALSE(beside[1]);
}

}  // namespace
}  // namespace quillet
