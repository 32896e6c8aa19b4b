// The runner's text rules on their own: percentages, the error tail, GDAL error lines, notes,
// the detail line.

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "convert/runner.hpp"
#include "support/file_names.hpp"

namespace quillet::runner_detail {
namespace {

// A number counts as a whole run of digits and only up to 100, so "2024" gives nothing rather than
// 20 or 24. The class number after ERROR or Warning is passed over only when a colon follows it:
// "ERROR 4: stopped at 50" gives 50, while in "ERROR 4 of 5" both numbers are candidates and 5 is
// the larger. 4294967295 still fits 32 bits but is over 100, so that case ends with nothing as
// well.
TEST(RunnerText, largest_percentage_of_a_piece) {
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"0...10...20...30", 30},
      {"ERROR 1: band 3", 3},
      {"Warning 6: 'WEBP' is an unexpected value", std::nullopt},  // a message class, not progress
      {"ERROR 4: stopped at 50", 50},
      {"ERROR 4 of 5", 5},  // no colon: just numbers
      {"2024", std::nullopt},
      {"100 - done.", 100},
      {"101", std::nullopt},
      {"0", 0},
      {"no digits here", std::nullopt},
      {"99999999999 then 7", 7},  // too large for 32 bits: skipped
      {"4294967295 and 4294967296", std::nullopt},
      {"007", 7},
      {"12\xEF\xBF\xBD"
       "5",
       12},  // a replacement character ends a run
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(largest_percentage(text), expected) << text;
}

TEST(RunnerText, error_tail_is_cut_back_once_it_passes_4000_bytes) {
  std::string tail;
  // The limit itself is allowed; the cut needs at least one byte more.
  append_error_tail(tail, std::string(4000, 'a'));
  EXPECT_EQ(tail.size(), 4000U) << "4000 bytes are not yet too many";

  tail.clear();
  // 4103 bytes are over the limit, and the cut keeps the last 2000 of them, so the newest text
  // survives.
  append_error_tail(tail, std::string(4100, 'x') + "END");
  EXPECT_EQ(tail.size(), 2000U);
  EXPECT_TRUE(tail.ends_with("END"));
  // 2000 + 4 is well below 4000, so nothing is cut. The tail grows back towards the limit before
  // it is shortened again, which spares a cut on each small piece.
  append_error_tail(tail, "next");
  EXPECT_EQ(tail.size(), 2004U) << "cut before the next piece, not again";
}

// The two pieces make 2001 + 2101 = 4102 bytes, so keeping 2000 would start at offset 2102. The
// two-byte characters start at odd offsets, which puts 2102 in the middle of one. Moving the start
// forward to 2103 leaves 1999 bytes; moving it back would leave 2001 and break the upper bound
// below.
TEST(RunnerText, error_tail_cut_lands_on_a_character_boundary) {
  std::string two_byte;
  for (int i = 0; i < 1000; ++i) two_byte += "\xC3\xA9";  // é
  std::string tail;
  append_error_tail(tail, "a" + two_byte);  // 2001 bytes, é starting at odd offsets
  append_error_tail(tail, two_byte + "\xC3\xA9\xC3\xA9" + std::string(97, 'b'));
  EXPECT_TRUE(is_valid_utf8(tail));
  EXPECT_GE(tail.size(), 1999U);
  EXPECT_LE(tail.size(), 2000U);
  EXPECT_TRUE(tail.ends_with(std::string(97, 'b')));
}

// A line counts when it starts with ERROR in capitals, one space, a number and a colon right after
// it. Text after the colon is not needed, but leading white space or a missing number rules the
// line out.
TEST(RunnerText, gdal_error_lines) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ERROR 1: disk full", true}, {"ERROR 10: x", true}, {"ERROR 4:", true},
      {"ERROR : x", false},         {"ERROR 1 x", false},  {"ERROR: x", false},
      {" ERROR 1: x", false},       {"error 1: x", false}, {"Warning 1: x", false},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(is_gdal_error_line(line), expected) << line;
}

// The watch holds an unfinished line until a later piece completes it, so "ERR" and "OR 6: cannot
// crea" are judged as one line. White space at the end, the carriage return included, is removed,
// and a later error does not replace the first.
TEST(RunnerText, gdal_error_watch_finds_a_line_split_between_pieces) {
  GdalErrorWatch watch;
  watch.feed("Warning 1: x\nERR");
  watch.feed("OR 6: cannot crea");
  watch.feed("te file \r\nERROR 7: second\n");
  watch.finish();
  ASSERT_TRUE(watch.first());
  EXPECT_EQ(*watch.first(), "ERROR 6: cannot create file");

  GdalErrorWatch last_line;
  last_line.feed("ok\nERROR 3: without a newline");
  // Without a newline the line could still go on, so it is not judged until finish() says that no
  // more text comes.
  EXPECT_FALSE(last_line.first());
  last_line.finish();
  EXPECT_EQ(last_line.first(), std::optional<std::string>("ERROR 3: without a newline"));
}

// A note needs the lower-case prefix with its space at the very start of the line. The rest is
// trimmed, and if nothing is left there is no note.
TEST(RunnerText, notes_are_the_text_of_warning_lines) {
  // With the "x" in front this makes 801 bytes. A cut at 600 would split a character, so it falls
  // back to 599: the "x" and 299 whole characters. The ellipsis is added on top of the limit, and
  // a text of exactly kNoteLimit bytes gets none.
  std::string accents;
  for (int i = 0; i < 400; ++i) accents += "\xC3\xA9";  // é, 800 bytes
  // After "x" the characters start at odd offsets, so byte 600 is inside one.
  const std::string cut = "x" + accents.substr(0, 598) + "\u2026";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"warning: Reading takes longer than usual.", "Reading takes longer than usual."},
      {"warning:   spaced out \t", "spaced out"},
      {"warning: x" + accents, cut},
      {"warning: " + std::string(kNoteLimit, 'a'), std::string(kNoteLimit, 'a')},
      {"warning: ", std::nullopt},
      {"warning:x", std::nullopt},
      {"  warning: indented", std::nullopt},
      {"Warning 1: a GDAL warning", std::nullopt},
      {"error: cannot read", std::nullopt},
      {"45%", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    const auto note = note_of_line(line);
    EXPECT_EQ(note, expected) << line.substr(0, 40);
    if (note) {
      EXPECT_TRUE(is_valid_utf8(*note));
    }
  }
}

// feed() returns the notes of the lines completed by that piece, so the first two calls return
// nothing. The split line and the later whole one give the same text, which is why "slow to read"
// is returned once. finish() hands over a last line that had no newline.
TEST(RunnerText, note_watch_answers_each_note_once_however_the_pieces_fall) {
  NoteWatch watch;
  EXPECT_EQ(watch.feed("10%\nwarn"), std::vector<std::string>{});
  EXPECT_EQ(watch.feed("ing: slow to re"), std::vector<std::string>{});
  EXPECT_EQ(watch.feed("ad\r\n20%\nwarning: slow to read\nwarning: second\n"),
            (std::vector<std::string>{"slow to read", "second"}));
  EXPECT_EQ(watch.feed("warning: without an end"), std::vector<std::string>{});
  EXPECT_EQ(watch.finish(), std::vector<std::string>{"without an end"});

  // A tool repeating itself is heard a bounded number of times.
  NoteWatch chatty;
  std::string lines;
  // Five distinct notes too many: the last one returned has index kMaxNotes - 1, so the early
  // notes are kept and the later ones dropped.
  for (std::size_t i = 0; i < kMaxNotes + 5; ++i) lines += "warning: note " + std::to_string(i) + "\n";
  const auto notes = chatty.feed(lines);
  ASSERT_EQ(notes.size(), kMaxNotes);
  EXPECT_EQ(notes.back(), "note " + std::to_string(kMaxNotes - 1));

  // A line far longer than a note is still found, by its start.
  NoteWatch long_line;
  // Only the start of the line is needed for its note, so the result is the first kNoteLimit bytes
  // and an ellipsis, whatever the watch drops of the rest.
  const auto found = long_line.feed("warning: " + std::string(3 * kTailLimit, 'z') + "\n");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front(), std::string(kNoteLimit, 'z') + "\u2026");
}

// One call of detail_line with its expected answer. The output is raw bytes and need not be valid
// UTF-8, as one case shows.
struct DetailCase {
  const char* name;
  std::string tail;
  std::string output;
  std::string expected;
};

// The choice goes in steps: the first tail line with "error", "failed" or "cannot" in any case,
// then the first such line of the output, then the first tail line that is not blank, and last the
// text on how the tool ended. Thus "just noise" in the tail loses to "Cannot open file" in the
// output. Letters outside ASCII match nothing else, so ERRÖR is not "error".
TEST(RunnerText, detail_line) {
  const std::vector<DetailCase> cases = {
      {"first alarming line of the tail", "reading\n  Error: one \r\nERROR 2: two\n", "", "Error: one"},
      {"failed counts", "x\nthe write FAILED\n", "", "the write FAILED"},
      {"cannot counts, in any case", "CaNnOt open\n", "", "CaNnOt open"},
      {"non-ASCII text around the word", "Übersetzung FEHLGESCHLAGEN: ERRÖR\nStraße failed\n", "", "Straße failed"},
      {"tail wins over output", "Error in tail\n", "Cannot in output\n", "Error in tail"},
      {"output when the tail has none", "just noise\n", "ok\n Cannot open file \n", "Cannot open file"},
      {"first line of the trimmed tail", "\n \n  plain one \nplain two", "nothing\n", "plain one"},
      {"how it ended when all is blank", " \n\t\n", "", "exit status 3"},
      {"how it ended for nothing at all", "", "", "exit status 3"},
      {"output decoded lossily", "", "cannot \xFF read\n", "cannot \xEF\xBF\xBD read"},
      {"Unicode white space trimmed",
       "\xE2\x80\x83"
       "error here\xC2\xA0\n",
       "", "error here"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_line(c.tail, c.output, "exit status 3"), c.expected) << c.name;
}

// A code that is negative as an int is printed as its 32 bits in hexadecimal, so -1 becomes
// 0xFFFFFFFF, while 0x7FFFFFFF is still positive and stays decimal. The signal is reported when
// there is no code, and a fixed text covers the case of neither.
TEST(RunnerText, exit_description) {
  struct Case {
    std::optional<int> code;
    std::optional<int> signal;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {3, std::nullopt, "exit status 3"},
      {255, std::nullopt, "exit status 255"},
      {std::nullopt, 9, "ended by signal 9"},
      {std::nullopt, std::nullopt, "ended without an exit status"},
      // Windows status codes as GetExitCodeProcess gives them, cast to int.
      {static_cast<int>(0xC0000409U), std::nullopt, "exit status 0xC0000409"},
      {static_cast<int>(0xC0000005U), std::nullopt, "exit status 0xC0000005"},
      {static_cast<int>(0x80000003U), std::nullopt, "exit status 0x80000003"},
      {-1, std::nullopt, "exit status 0xFFFFFFFF"},
      {0x7FFFFFFF, std::nullopt, "exit status 2147483647"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_description(c.code, c.signal), c.expected) << c.expected;
}

// The answer is the last part of the path. A path without one, such as "/" or an empty path, gives
// the fallback "engine".
TEST(RunnerText, tool_file_name) {
  EXPECT_EQ(tool_file_name("/opt/q/binaries/gdal/Library/bin/gdal_translate"), "gdal_translate");
  EXPECT_EQ(tool_file_name("/opt/q/binaries/pmtiles"), "pmtiles");
  EXPECT_EQ(tool_file_name("/"), "engine");
  EXPECT_EQ(tool_file_name(""), "engine");
  // The path does have a last part here, but one that is not text, and this takes the fallback
  // too.
  EXPECT_EQ(tool_file_name("/opt/q" / test::not_text_name("")), "engine");
}

}  // namespace
}  // namespace quillet::runner_detail
