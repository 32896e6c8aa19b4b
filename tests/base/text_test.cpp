/*
 * Table-driven checks of the text helpers: repairing and validating UTF-8, lowering case,
 * trimming, splitting lines, and turning paths into text and back. Inputs and expected results are
 * spelled as raw bytes, so the outcome does not hang on the encoding of the source. A literal is
 * cut in two where the next character would otherwise be read as one more hex digit. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quillet {
namespace {

TEST(Text, utf8_lossy_replaces_each_invalid_sequence) {
  struct Case {
    std::string in, out;
  };
  // The number of replacements follows the longest prefix that could still begin a character. E2
  // 82 could, so both bytes share one U+FFFD. ED allows only 80 to 9F after it, so in ED A0 80 the
  // three bytes are replaced one by one.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated 3-byte sequence: one replacement
      {"\xE2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x97\xBA", "\xF0\x9F\x97\xBA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Repair leaves valid text alone and changes invalid text, so comparing input with output
    // gives the expected verdict without another column in the table.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, ascii_lowering_touches_only_a_to_z) {
  EXPECT_EQ(lower_ascii("HTTP://Quillet.LOCALHOST:80"), "http://quillet.localhost:80");
  // The neighbours of the A-Z range and bytes above ASCII stay as they are.
  EXPECT_EQ(lower_ascii("@AZ[`az{"), "@az[`az{");
  // C3 84 is a capital letter outside ASCII and C9 a lead byte with nothing after it; lowering
  // works on ASCII bytes alone and passes both through.
  EXPECT_EQ(lower_ascii("\xC3\x84\xC9"), "\xC3\x84\xC9");
  EXPECT_TRUE(iequals_ascii("EPSG", "epsg"));
  EXPECT_FALSE(iequals_ascii("EPSG", "epsgx"));
  // These are the capital and small form of one letter, equal under Unicode rules but different
  // here.
  EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));
}

// The result can differ in length from the input: C4 B0 (two bytes) becomes 69 CC 87 (three), and
// the Kelvin sign shrinks from three bytes to one, so offsets into the input do not carry over.
// Sigma also depends on its neighbours: it becomes CF 82 at the end of a word and CF 83 elsewhere
// or alone.
TEST(Text, unicode_lower_uses_full_rules) {
  struct Case {
    std::string in, out;
  };
  // The same table holds on every platform's Unicode back end.
  const Case cases[] = {
      {"TIF", "tif"},
      {"TP\xE2\x84\xAA", "tpk"},  // KELVIN SIGN
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      {"\xCE\xA3", "\xCF\x83"},                                  // a lone capital sigma
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // word-final sigma
      {"\xCE\x9F\xCE\xA3 \xCE\x9F", "\xCE\xBF\xCF\x82 \xCE\xBF"},
      {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},   // one code point becomes two
      {"\xE1\xBA\x9E", "\xC3\x9F"},              // capital sharp s
      {"\xC7\x85", "\xC7\x86"},                  // title-case digraph
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // outside the basic plane (Deseret)
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

TEST(Text, trim_unicode_strips_unicode_white_space) {
  EXPECT_EQ(trim_unicode("  x y \t\r\n"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0"
                         "abc"
                         "\xE3\x80\x80"),
            "abc");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(trim_unicode("\xE2\x80\xA8\xE2\x80\x8A"
                         "x\xC2\x85"),
            "x");  // line separator, hair space, NEL
  EXPECT_EQ(trim_unicode("\xE2\x80\x8B"
                         "x\xEF\xBB\xBF"),
            "\xE2\x80\x8B"
            "x\xEF\xBB\xBF");  // zero width: not white space
  // Trimming does not repair: the invalid byte is no white space, so it stops the trim and is kept
  // as it is.
  EXPECT_EQ(trim_unicode(" \xFF "), "\xFF");
}

TEST(Text, split_lines_drops_cr_before_lf) {
  const auto lines = split_lines("a\r\nb\n\nc");
  // The empty line between two breaks counts, which makes four; the size is asserted first because
  // the indexing below relies on it.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  // Empty input has no lines at all, not one empty line.
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, extension_stem_and_display_name) {
  struct Case {
    std::string path, ext, stem, display;
  };
  // The last dot decides, unless it is the name's first character: ".tpk" is all stem, while
  // "..tpk" splits into "." and "tpk".
  const Case cases[] = {
      {"/data/MAP.TIF", "tif", "MAP", "MAP.TIF"},
      {"map.Tiff", "tiff", "map", "map.Tiff"},
      {"map.tif.bak", "bak", "map.tif", "map.tif.bak"},
      {"archive.tar.tif", "tif", "archive.tar", "archive.tar.tif"},
      {"/x/.tpk", "", ".tpk", ".tpk"},
      {"..tpk", "tpk", ".", "..tpk"},
      {"noext", "", "noext", "noext"},
      {"trailing.", "", "trailing", "trailing."},
      {"dir/sub/", "", "sub", "sub"},
      {"/a/..", "", "", "file"},
      {"/", "", "", "file"},
      {"name.TP\xE2\x84\xAA", "tpk", "name", "name.TP\xE2\x84\xAA"},
  };
  // Names that are no text need the platform's own form of a path: see platform/*/path_*_test.cpp.
  for (const auto& c : cases) {
    const auto path = path_from_utf8(c.path);
    EXPECT_EQ(lowered_extension(path), c.ext) << c.path;
    auto stem = file_stem_text(path);
    // An absent stem and an empty one both pass as "", which the rows for "/" and "/a/.." use.
    EXPECT_EQ(stem.value_or(""), c.stem) << c.path;
    EXPECT_EQ(display_name(path), c.display) << c.path;
  }
}

TEST(Text, display_name_is_the_last_component_when_it_is_valid_text) {
  // A trailing slash or "." is skipped to reach the directory's name; with no name left, the
  // answer is the fixed word "file".
  const std::pair<std::string, std::string> cases[] = {
      {"/data/maps/world.mbtiles", "world.mbtiles"},
      {"world.mbtiles", "world.mbtiles"},
      {"/data/maps/", "maps"},
      {"/data/maps/.", "maps"},
      {"", "file"},
      {"/", "file"},
      {"/data/caf\xc3\xa9.mbtiles", "caf\xc3\xa9.mbtiles"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(display_name(path_from_utf8(path)), want) << path;
}

TEST(Text, paths_and_text_round_trip) {
  for (const std::string text : {"/data/caf\xc3\xa9.tif", "rel/\xF0\x9F\x97\xBA.mbtiles", "plain"}) {
    EXPECT_EQ(path_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_to_text(path_from_utf8(text)), text);
  }
  EXPECT_EQ(curly_quoted("a.tif"),
            "\xE2\x80\x9C"
            "a.tif\xE2\x80\x9D");
}

}  // namespace
}  // namespace quillet
