#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quillet {
namespace {

TEST(Text, utf8_lossy_replaces_each_invalid_sequence) {
  struct Case {
    std::string in, out;
  };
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
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, ascii_lowering_touches_only_a_to_z) {
  EXPECT_EQ(lower_ascii("HTTP://Quillet.LOCALHOST:80"), "http://quillet.localhost:80");
  // The neighbours of the A-Z range and bytes above ASCII stay as they are.
  EXPECT_EQ(lower_ascii("@AZ[`az{"), "@az[`az{");
  EXPECT_EQ(lower_ascii("\xC3\x84\xC9"), "\xC3\x84\xC9");
  EXPECT_TRUE(iequals_ascii("EPSG", "epsg"));
  EXPECT_FALSE(iequals_ascii("EPSG", "epsgx"));
  EXPECT_FALSE(iequals_ascii("\xC3\x84", "\xC3\xA4"));
}

TEST(Text, unicode_lower_uses_full_rules) {
  EXPECT_EQ(unicode_lower("TIF"), "tif");
  EXPECT_EQ(unicode_lower("TP\xE2\x84\xAA"), "tpk");  // KELVIN SIGN
  EXPECT_EQ(unicode_lower("\xC3\x84RGER"), "\xC3\xA4rger");
  EXPECT_EQ(unicode_lower("\xCE\xA3"), "\xCF\x83");
}

TEST(Text, trim_unicode_strips_unicode_white_space) {
  EXPECT_EQ(trim_unicode("  x y \t\r\n"), "x y");
  EXPECT_EQ(trim_unicode("\xC2\xA0"
                         "abc"
                         "\xE3\x80\x80"),
            "abc");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode(" \n "), "");
  EXPECT_EQ(trim_unicode("\xC3\xA9"), "\xC3\xA9");
}

TEST(Text, split_lines_drops_cr_before_lf) {
  const auto lines = split_lines("a\r\nb\n\nc");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "c");
  EXPECT_TRUE(split_lines("").empty());
}

TEST(Text, extension_stem_and_display_name) {
  struct Case {
    std::string path, ext, stem, display;
  };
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
      {"bad\xFF.tif", "tif", "", "file"},
      {"ok.t\xFF", "", "ok", "file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lowered_extension(c.path), c.ext) << c.path;
    auto stem = file_stem_text(c.path);
    EXPECT_EQ(stem.value_or(""), c.stem) << c.path;
    EXPECT_EQ(display_name(c.path), c.display) << c.path;
  }
}

TEST(Text, display_name_is_the_last_component_when_it_is_valid_text) {
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/data/maps/world.mbtiles", "world.mbtiles"},
      {"world.mbtiles", "world.mbtiles"},
      {"/data/maps/", "maps"},
      {"/data/maps/.", "maps"},
      {"", "file"},
      {"/", "file"},
      {"/data/caf\xc3\xa9.mbtiles", "caf\xc3\xa9.mbtiles"},
      {"/data/\xff\xfe.mbtiles", "file"},
      {"/data/\xc3.mbtiles", "file"},
      // Overlong forms and UTF-16 surrogates are not text either.
      {"/data/\xc0\xaf.mbtiles", "file"},
      {"/data/\xe0\x80\xaf.mbtiles", "file"},
      {"/data/\xed\xa0\x80.mbtiles", "file"},
      {"/data/\xf4\x90\x80\x80.mbtiles", "file"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(display_name(path), want) << path;
}

TEST(Text, path_to_text_replaces_undecodable_bytes) {
  EXPECT_EQ(path_to_text("/tmp/\xFF"
                         "x"),
            "/tmp/\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(curly_quoted("a.tif"),
            "\xE2\x80\x9C"
            "a.tif\xE2\x80\x9D");
}

}  // namespace
}  // namespace quillet
