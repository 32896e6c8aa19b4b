// POSIX file names are bytes: those that are no UTF-8 are no text.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quillet {
namespace {

TEST(PathText, names_that_are_not_utf8_are_not_text) {
  struct Case {
    std::string path, ext, stem, display;
  };
  const Case cases[] = {
      {"bad\xFF.tif", "tif", "", "file"},
      {"ok.t\xFF", "", "ok", "file"},
      {"/data/\xff\xfe.mbtiles", "mbtiles", "", "file"},
      {"/data/\xc3.mbtiles", "mbtiles", "", "file"},
      // Overlong forms and UTF-16 surrogates are not text either.
      {"/data/\xc0\xaf.mbtiles", "mbtiles", "", "file"},
      {"/data/\xe0\x80\xaf.mbtiles", "mbtiles", "", "file"},
      {"/data/\xed\xa0\x80.mbtiles", "mbtiles", "", "file"},
      {"/data/\xf4\x90\x80\x80.mbtiles", "mbtiles", "", "file"},
  };
  for (const auto& c : cases) {
    const std::filesystem::path path(c.path);
    EXPECT_EQ(lowered_extension(path), c.ext) << c.path;
    EXPECT_EQ(file_stem_text(path).value_or(""), c.stem) << c.path;
    EXPECT_EQ(display_name(path), c.display) << c.path;
  }
  EXPECT_EQ(path_to_text("/tmp/\xFF"
                         "x"),
            "/tmp/\xEF\xBF\xBD"
            "x");
  EXPECT_EQ(path_utf8("/tmp/\xFF"), "/tmp/\xFF");
}

}  // namespace
}  // namespace quillet
