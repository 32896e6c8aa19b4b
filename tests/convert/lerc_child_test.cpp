// LERC tiles through the decoder child: the real lerc-decode for tiles made with liblerc's
// encoder, the fake tool for children that crash, hang or talk nonsense; and the parent's
// reading of the answers.
#include "convert/lerc_child.hpp"

#include "convert/elevation_cog.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "lerc_fixtures.hpp"
#include "support/recording_sink.hpp"
#include "test_support.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizers reserve a huge range of addresses for their own bookkeeping, so the test with a tiny
// address space limit can't run under them and is left out.
#define QUILLET_TEST_SANITIZED 1
#endif

namespace quillet {
namespace {

using namespace std::chrono_literals;

// Marks a cell without data. NaN is not equal to itself, so comparisons have to ask isnan first.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A view, not a copy: the string must live as long as the span is used. A temporary passed
// straight into a call lasts until that call has returned.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::filesystem::path real_decoder() { return lerc_decoder_path(Resources{QUILLET_TEST_RESOURCE_DIR}); }

// Shortens just the wait for an answer, so hanging children cost little time. The expected
// messages quote this 300 ms and must change with it.
LercChildLimits quick_limits() {
  LercChildLimits limits = default_lerc_child_limits();
  limits.answer_time = 300ms;
  return limits;
}

// The order of members matters: they are built from top to bottom, and job is initialised from
// sink and state.
struct Job {
  test::RecordingSink sink;
  ConvertState state;
  JobContext job{"job-1", sink, state};
};

// With a hole, the first 7 columns of the first 5 rows are NaN, 35 cells in all. The rest run from
// -11.25 to 110.75 in steps of an eighth, which a float holds exactly, so the decoded values can
// be compared with == after a round trip through floats.
std::vector<double> heights_of(uint32_t side, bool hole) {
  std::vector<double> h(std::size_t{side} * side);
  for (std::size_t i = 0; i < h.size(); ++i) {
    h[i] = hole && i % side < 7 && i / side < 5 ? kNaN : -11.25 + 0.125 * static_cast<double>(i % 977);
  }
  return h;
}

std::vector<float> as_floats(const std::vector<double>& h) { return {h.begin(), h.end()}; }

void expect_same_heights(const LercTile& tile, const std::vector<double>& want) {
  // Leaves just this helper when the sizes differ, which keeps the loop within both vectors; the
  // calling test goes on.
  ASSERT_EQ(tile.heights.size(), want.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const bool same = std::isnan(want[i]) ? std::isnan(tile.heights[i]) : tile.heights[i] == want[i];
    // Each mismatch is counted but the first three alone are printed, because a broken tile could
    // differ in all of its 65536 heights.
    if (!same && ++wrong <= 3) ADD_FAILURE() << "height " << i << ": " << tile.heights[i] << " not " << want[i];
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(LercChild, one_child_decodes_every_tile_of_a_run_and_a_refusal_does_not_end_it) {
  struct Case {
    const char* name;
    std::string blob;
    std::vector<double> want;
    uint32_t type;
  };
  const std::vector<double> h256 = heights_of(256, true), h257 = heights_of(257, false), h16 = heights_of(16, true);
  const std::vector<Case> cases = {
      {"float 256 with no data", test::lerc2_blob(as_floats(h256), 256), h256, kLercFloat},
      {"float 257", test::lerc2_blob(as_floats(h257), 257), h257, kLercFloat},
      {"double 16", test::lerc2_typed_blob(h16, 16, 7), h16, kLercDouble},
  };
  Job run;
  // Declared after run, so the decoder is destroyed while the job it points to still exists.
  ChildLercDecoder decoder(real_decoder(), {}, &run.job, default_lerc_child_limits());
  // The second pass shows that the same child still decodes after it has refused two blobs in the
  // first.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto tile = decoder.decode(bytes_of(c.blob));
      ASSERT_TRUE(tile) << tile.error();
      EXPECT_EQ(tile->data_type, c.type);
      EXPECT_EQ(std::size_t{tile->width} * tile->height, c.want.size());
      expect_same_heights(*tile, c.want);
    }
    auto refused = decoder.decode(bytes_of(std::string(300, 'x')));
    ASSERT_FALSE(refused);
    // rfind with position 0 can match just at the start, so this is a prefix test; the error
    // number is left open.
    EXPECT_EQ(refused.error().rfind("it is not LERC data (error ", 0), 0u) << refused.error();
    const std::string lerc1 = test::lerc1_blob(as_floats(h16), 16);
    auto old = decoder.decode(bytes_of(lerc1));
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().rfind("it is in the first LERC encoding", 0), 0u) << old.error();
  }
  // Each tile asked for with the next, which the child decodes while this one's heights are read;
  // one announced and then not asked for is dropped, and the answers stay in step.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string("ahead: ") + cases[i].name);
    // The last round wraps around and announces case 0. The decode after the loop asks for case 1
    // instead, so the answer for case 0 has to be thrown away and not taken for case 1's.
    const std::string& next = cases[(i + 1) % cases.size()].blob;
    auto tile = decoder.decode_ahead(bytes_of(cases[i].blob), bytes_of(next));
    ASSERT_TRUE(tile) << tile.error();
    expect_same_heights(*tile, cases[i].want);
  }
  auto after_skip = decoder.decode(bytes_of(cases[1].blob));
  ASSERT_TRUE(after_skip) << after_skip.error();
  expect_same_heights(*after_skip, cases[1].want);
  // Fourteen tiles were asked for, four of them refused, and one process served them all.
  EXPECT_EQ(decoder.children_started(), 1u);
}

TEST(LercChild, a_child_that_crashes_hangs_or_talks_nonsense_fails_the_tile_and_every_later_one) {
  struct Case {
    const char* name;
    // Arguments for the fake tool. The doubled backslashes send the escapes as text, since a
    // command line argument can't hold a zero byte. Where "hang" follows the output, the child
    // stays alive, so the verdict must come from the bytes already received and not from its exit.
    std::vector<std::string> actions;
    const char* message;
  };
  // After QLT1 come little-endian 32-bit numbers, the first being the kind: 0 for heights, 1 for a
  // refusal. The oversized case claims sides of 65536 each. In "an answer and more" the refusal
  // announces one byte of text but two follow.
  const Case cases[] = {
      // SIGKILL: a sanitized fake tool would report a segfault itself and exit.
      {"killed", {"raise=9"}, "the decoder crashed on it (ended by signal 9)"},
      {"abort", {"raise=6"}, "the decoder crashed on it (ended by signal 6)"},
      {"hang", {"hang"}, "the decoder gave no answer within 300 ms"},
      {"half an answer, then a hang", {"out=QLT1\\x00\\x00", "hang"}, "the decoder gave no answer within 300 ms"},
      {"not our answer", {"out=Segmentation fault\\n", "hang"}, "the decoder's answer makes no sense"},
      {"an unknown kind", {"out=QLT1\\x07\\x00\\x00\\x00", "hang"}, "the decoder's answer makes no sense"},
      {"heights larger than any tile",
       {"out=QLT1\\x00\\x00\\x00\\x00\\x00\\x00\\x01\\x00\\x00\\x01\\x00\\x00\\x06\\x00\\x00\\x00", "hang"},
       "the decoder's answer makes no sense"},
      {"a refusal with a control character",
       {"out=QLT1\\x01\\x00\\x00\\x00\\x02\\x00\\x00\\x00a\\x1b", "hang"},
       "the decoder's answer makes no sense"},
      {"an answer and more",
       {"out=QLT1\\x01\\x00\\x00\\x00\\x01\\x00\\x00\\x00ab", "hang"},
       "the decoder's answer makes no sense"},
      {"silent exit", {"exit=0"}, "the decoder ended without answering (exit status 0)"},
  };
  const std::string blob = test::lerc2_blob(std::vector<float>(16 * 16, 3.0F), 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildLercDecoder decoder(test::fake_tool(), c.actions, nullptr, quick_limits());
    auto tile = decoder.decode(bytes_of(blob));
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error(), c.message);
    // Once a child has failed, the decoder repeats the same error for later tiles and starts no
    // replacement, which the count of 1 below confirms.
    auto again = decoder.decode(bytes_of(blob));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), c.message);
    EXPECT_EQ(decoder.children_started(), 1u);
  }
}

TEST(LercChild, a_tile_liblerc_aborts_on_ends_only_the_child) {
  std::ifstream in(test::data_dir() / "lerc" / "lerc2_huffman_crash.bin", std::ios::binary);
  std::string crash(4096, '\0');
  in.read(crash.data(), static_cast<std::streamsize>(crash.size()));
  // Trims the buffer to what was read. A file that couldn't be opened gives 0 bytes, and the size
  // check below then names the real problem.
  crash.resize(static_cast<std::size_t>(in.gcount()));
  ASSERT_EQ(crash.size(), 264u);
  ChildLercDecoder decoder(real_decoder(), {}, nullptr, default_lerc_child_limits());
  auto tile = decoder.decode(bytes_of(crash));
  ASSERT_FALSE(tile);
  // An abort (SIGABRT from glibc's heap check), or a sanitized child's report and exit.
  const bool crashed = tile.error() == "the decoder crashed on it (ended by signal 6)";
  // A sanitized child chooses its own exit status, so just the text before the number is compared.
  const bool reported = tile.error().rfind("the decoder ended without answering (exit status ", 0) == 0;
  EXPECT_TRUE(crashed || reported) << tile.error();
  // The next conversion's child is a new one and decodes.
  ChildLercDecoder next(real_decoder(), {}, nullptr, default_lerc_child_limits());
  EXPECT_TRUE(next.decode(bytes_of(test::lerc2_blob(std::vector<float>(16 * 16, 3.0F), 16))));
}

TEST(LercChild, a_cancel_ends_a_waiting_child_and_says_cancelled) {
  Job run;
  LercChildLimits limits = quick_limits();
  // Far longer than the 100 ms before the cancel, so a timeout can't be what ends the wait.
  limits.answer_time = 30s;
  ChildLercDecoder decoder(test::fake_tool(), {"hang"}, &run.job, limits);
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    run.state.cancel("job-1");
  });
  auto tile = decoder.decode(bytes_of(std::string("Lerc2 ")));
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.code(), FailureCode::kCancelled);
}

TEST(LercChild, a_blob_larger_than_a_tile_can_be_never_reaches_a_child) {
  ChildLercDecoder decoder(real_decoder(), {}, nullptr, default_lerc_child_limits());
  // One byte over the limit of 16777216, which is 16 MiB.
  const std::string huge(kMaxLercBlobBytes + 1, 'L');
  auto tile = decoder.decode(bytes_of(huge));
  ASSERT_FALSE(tile);
  EXPECT_EQ(tile.error(), "the tile is 16777217 bytes long, more than an elevation tile can be");
  // Shows that the size is checked first, and also that constructing a decoder starts no process
  // by itself.
  EXPECT_EQ(decoder.children_started(), 0u);
}

TEST(ChildInput, a_piped_child_reads_what_is_written_and_its_address_space_is_limited) {
  auto started = start_process(ProcessSpec{test::fake_tool(), {"stdin"}, {}, StdinMode::kPipe, {}});
  ASSERT_TRUE(started) << started.error();
  // More than a pipe usually buffers, so the write can finish only while the child is reading.
  const std::string text(300000, 'q');
  ASSERT_TRUE((*started)->write_input(bytes_of(text)));
  (*started)->close_input();
  std::string out;
  // Pieces of both output streams arrive here until they end; just stdout is compared. The input
  // has to be closed first, or the child would go on waiting for more and this loop with it.
  while (auto piece = (*started)->next_piece(4096)) {
    if (piece->stream == StreamId::kStdout) out += piece->bytes;
  }
  EXPECT_EQ(out, "stdin: 300000 bytes\n");
  auto exit = (*started)->wait();
  ASSERT_TRUE(exit && exit->success());

  // A child that is gone is an error, not a signal that ends this program.
  auto gone = start_process(ProcessSpec{test::fake_tool(), {"exit=0"}, {}, StdinMode::kPipe, {}});
  ASSERT_TRUE(gone) << gone.error();
  // Reading until the output ends gives the child time to exit before the write is tried.
  while ((*gone)->next_piece(4096)) {
  }
  EXPECT_FALSE((*gone)->write_input(bytes_of(text)));

#ifndef QUILLET_TEST_SANITIZED
  // 4 MiB of address space holds neither the program nor its libraries.
  auto small = start_process(ProcessSpec{real_decoder(), {}, {}, StdinMode::kPipe, uint64_t{4} << 20});
  // The limit either stops the start or ends the child before it reads its (empty) input.
  if (small) {
    (*small)->close_input();
    // The output is drained and dropped; just the exit status counts here.
    while ((*small)->next_piece(4096)) {
    }
    auto ended = (*small)->wait();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->success());
  }
#endif
}

// A no-data value must be one that no height uses. The type's lowest value is tried first, then
// its highest: shorts from -32768 to 4000 get 32767, and shorts that use both ends get nothing.
// Type 0 is a signed char, which Byte can't hold, so it widens to Int16 and has -32768 free.
TEST(ElevationType, integer_heights_keep_their_type_where_a_value_is_free_for_no_data) {
  struct Case {
    const char* name;
    uint32_t type;
    double lowest, highest;
    std::optional<IntegerHeights> want;
  };
  const Case cases[] = {
      {"shorts", 2, -400, 4000, IntegerHeights{"Int16", -32768}},
      {"shorts reaching the lowest", 2, -32768, 4000, IntegerHeights{"Int16", 32767}},
      {"shorts taking both ends", 2, -32768, 32767, std::nullopt},
      {"bytes from 0", 1, 0, 200, IntegerHeights{"Byte", 255}},
      {"chars, held by Int16", 0, -128, 127, IntegerHeights{"Int16", -32768}},
      {"unsigned ints", 5, 10, 4294967295.0, IntegerHeights{"UInt32", 0}},
      {"no height at all", 3, kNaN, kNaN, IntegerHeights{"UInt16", 0}},
      {"floats", kLercFloat, 1, 2, std::nullopt},
      {"doubles", kLercDouble, 1, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElevationRaster raster;
    raster.data_type = c.type;
    raster.lowest = c.lowest;
    raster.highest = c.highest;
    const auto got = integer_heights(raster);
    // Both must agree on having a value before got and want are dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->type, c.want->type);
      EXPECT_EQ(got->no_data, c.want->no_data);
    }
  }
}

TEST(LercAnswer, heights_and_refusals_read_back_and_malformed_answers_are_nonsense) {
  // 1e300 is beyond the range of a float, so it comes back right only if heights keep double
  // precision. The last height is marked invalid by the mask and must read as NaN, not as its
  // stored 0.
  const std::vector<double> values = {1.5, -2.25, 1e300, 0};
  const std::vector<uint8_t> valid = {1, 1, 1, 0};
  const std::string answer = lerc_heights_answer(2, 2, kLercDouble, values, valid);
  auto length = lerc_answer_length(bytes_of(answer));
  ASSERT_TRUE(length && *length);
  EXPECT_EQ(**length, answer.size());
  // Every shorter head either waits for more or already knows the length.
  for (std::size_t n = 0; n < answer.size(); ++n) {
    // An incomplete head is no error, since more bytes may still come from the pipe: the result
    // succeeds but holds no length. Once a length is given it must be the full one.
    auto partial = lerc_answer_length(bytes_of(answer.substr(0, n)));
    ASSERT_TRUE(partial) << n;
    if (*partial) {
      EXPECT_EQ(**partial, answer.size()) << n;
    }
  }
  auto tile = read_lerc_answer(bytes_of(answer));
  ASSERT_TRUE(tile) << tile.error();
  EXPECT_EQ(tile->width, 2u);
  EXPECT_EQ(tile->data_type, kLercDouble);
  expect_same_heights(*tile, {1.5, -2.25, 1e300, kNaN});

  auto refused = read_lerc_answer(bytes_of(lerc_refusal_answer("it does not decode (error 1 from the decoder)")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "it does not decode (error 1 from the decoder)");

  std::string bad_mask = answer;
  // The answer ends with the mask byte of the last height, where 0 and 1 are the valid values.
  bad_mask.back() = 2;
  std::string bad_type = answer;
  // Byte 16 is the low byte of the data type, after the four-byte mark, the kind and the two
  // sides. 8 is one past kLercDouble, which is 7.
  bad_type[16] = 8;
  // The others are one byte short, one byte too long, a wrong mark, a refusal without text and a
  // refusal that isn't valid UTF-8. All must end in the same message, so nothing unreadable
  // reaches the user.
  const std::string cases[] = {
      bad_mask,
      bad_type,
      answer.substr(0, answer.size() - 1),
      answer + "x",
      "QLT2",
      lerc_refusal_answer(""),
      lerc_refusal_answer("\xff\xfe"),
  };
  for (const std::string& c : cases) {
    auto read = read_lerc_answer(bytes_of(c));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the decoder's answer makes no sense");
  }
}

}  // namespace
}  // namespace quillet
