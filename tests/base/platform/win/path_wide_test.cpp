// Windows file names are UTF-16: a name with an unpaired surrogate is no text.
#include <gtest/gtest.h>

#include "base/text.hpp"

namespace quillet {
namespace {

TEST(PathText, names_with_unpaired_surrogates_are_not_text) {
  const std::filesystem::path lone_high(std::wstring(L"C:\\data\\bad") + wchar_t(0xD800) + L".tif");
  const std::filesystem::path lone_low(std::wstring(L"C:\\data\\ok.t") + wchar_t(0xDC01));
  EXPECT_EQ(display_name(lone_high), "file");
  EXPECT_EQ(file_stem_text(lone_high), std::nullopt);
  EXPECT_EQ(lowered_extension(lone_high), "tif");
  EXPECT_EQ(display_name(lone_low), "file");
  EXPECT_EQ(lowered_extension(lone_low), "");
  EXPECT_EQ(path_to_text(lone_high), "C:\\data\\bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.tif");
  // Their bytes come back as the same name: an output named from them is the input's own.
  for (const auto& p : {lone_high, lone_low, std::filesystem::path(L"C:\\caf\u00e9 \U0001F600.tif")}) {
    EXPECT_EQ(path_from_utf8(path_utf8(p)), p) << path_to_text(p);
  }
  EXPECT_EQ(path_from_utf8("bad\xFF\xC3"), std::filesystem::path(L"bad\uFFFD\uFFFD"));
}

TEST(PathText, drive_roots_and_separators) {
  struct Case {
    std::wstring path;
    std::string display;
  };
  const Case cases[] = {
      {L"C:\\", "file"},          {L"C:\\maps\\world.mbtiles", "world.mbtiles"},
      {L"C:/maps/sub/", "sub"},   {L"\\\\server\\share\\caf\u00e9.tif", "caf\xC3\xA9.tif"},
      {L"D:rel\\x.tpk", "x.tpk"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_name(std::filesystem::path(c.path)), c.display);
  // Text from the page names the same file as the system's own form.
  EXPECT_EQ(path_from_utf8("C:\\caf\xC3\xA9.tif"), std::filesystem::path(L"C:\\caf\u00e9.tif"));
}

}  // namespace
}  // namespace quillet
