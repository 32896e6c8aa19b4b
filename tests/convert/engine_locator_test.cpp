#include <gtest/gtest.h>

#include "convert/engine.hpp"

namespace quillet {
namespace {

TEST(EngineLocator, tool_paths_follow_the_engine_tree) {
  const Resources app{"/opt/quillet"};
  EXPECT_EQ(engine_dir(app), std::filesystem::path("/opt/quillet/binaries"));
  EXPECT_EQ(gdal_tool_path(app, "gdalwarp", Platform::kPosix),
            std::filesystem::path("/opt/quillet/binaries/gdal/Library/bin/gdalwarp"));
  EXPECT_EQ(gdal_tool_path(app, "gdalwarp", Platform::kWindows),
            std::filesystem::path("/opt/quillet/binaries/gdal/Library/bin/gdalwarp.exe"));
  EXPECT_EQ(pmtiles_tool_path(app, Platform::kWindows), std::filesystem::path("/opt/quillet/binaries/pmtiles.exe"));
  EXPECT_EQ(pmtiles_tool_path(app, Platform::kPosix), std::filesystem::path("/opt/quillet/binaries/pmtiles"));
  EXPECT_EQ(executable_name("gdalinfo", kHostPlatform),
            kHostPlatform == Platform::kWindows ? "gdalinfo.exe" : "gdalinfo");
}

#ifdef _WIN32
TEST(EngineLocator, environment_order_and_replacement_characters) {
  // A lone surrogate is the Windows form of a name that is not valid text; its three bytes
  // each become U+FFFD, as stray bytes do.
  const Resources app{std::filesystem::path(L"C:\\Qu\xD800illet \u00E9")};
  const auto env = engine_environment(app);
  ASSERT_EQ(env.size(), 3u + kNetworkOff.size() - 1);  // no_proxy is NO_PROXY here
  EXPECT_EQ(env[0].first, "PROJ_DATA");
  EXPECT_EQ(env[1].first, "PROJ_LIB");
  EXPECT_EQ(env[2].first, "GDAL_DATA");
  EXPECT_EQ(env[0].second,
            "C:\\Qu\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDillet \xC3\xA9\\binaries\\gdal\\Library\\share\\proj");
  EXPECT_EQ(env[1].second, env[0].second);
  EXPECT_EQ(env[2].second,
            "C:\\Qu\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDillet \xC3\xA9\\binaries\\gdal\\Library\\share\\gdal");
  // The paths themselves keep the UTF-16 units, so the tools are still found.
  EXPECT_EQ(gdal_tool_path(app, "gdalinfo").native(),
            L"C:\\Qu\xD800illet \u00E9\\binaries\\gdal\\Library\\bin\\gdalinfo.exe");
}
#else
TEST(EngineLocator, environment_order_and_replacement_characters) {
  const Resources app{"/opt/qu\xFFillet"};
  const auto env = engine_environment(app);
  ASSERT_EQ(env.size(), 3u + kNetworkOff.size());
  EXPECT_EQ(env[0].first, "PROJ_DATA");
  EXPECT_EQ(env[1].first, "PROJ_LIB");
  EXPECT_EQ(env[2].first, "GDAL_DATA");
  EXPECT_EQ(env[0].second, "/opt/qu\xEF\xBF\xBDillet/binaries/gdal/Library/share/proj");
  EXPECT_EQ(env[1].second, env[0].second);
  EXPECT_EQ(env[2].second, "/opt/qu\xEF\xBF\xBDillet/binaries/gdal/Library/share/gdal");
  // The paths themselves keep the raw bytes, so the tools are still found.
  EXPECT_EQ(gdal_tool_path(app, "gdalinfo", Platform::kPosix).native(),
            "/opt/qu\xFFillet/binaries/gdal/Library/bin/gdalinfo");
}
#endif

}  // namespace
}  // namespace quillet
