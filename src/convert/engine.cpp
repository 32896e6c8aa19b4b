/*
 * Builds the paths of the bundled tools and the environment they run with by joining text alone,
 * so a path returned here doesn't tell that the tool exists.
 */
#include "convert/engine.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace quillet {

std::string executable_name(std::string_view tool, Platform platform) {
  std::string name(tool);
  if (platform == Platform::kWindows) name += ".exe";
  return name;
}

std::filesystem::path engine_dir(const Resources& app) { return app.resource_dir / "binaries"; }

std::filesystem::path gdal_tool_path(const Resources& app, std::string_view tool, Platform platform) {
  return engine_dir(app) / "gdal" / "Library" / "bin" / executable_name(tool, platform);
}

std::filesystem::path pmtiles_tool_path(const Resources& app, Platform platform) {
  return engine_dir(app) / executable_name("pmtiles", platform);
}

EnvironmentList engine_environment(const Resources& app) {
  const auto share = engine_dir(app) / "gdal" / "Library" / "share";
  const std::string proj = path_to_text(share / "proj");
  // Newer PROJ versions read PROJ_DATA and older ones PROJ_LIB, so both get the same folder.
  EnvironmentList env = {{"PROJ_DATA", proj}, {"PROJ_LIB", proj}, {"GDAL_DATA", path_to_text(share / "gdal")}};
  for (const auto& setting : kNetworkOff) {
    // Windows names ignore letter case: "no_proxy" is "NO_PROXY" there, and is given once.
    const bool given = std::any_of(env.begin(), env.end(), [&setting](const auto& pair) {
      return kHostPlatform == Platform::kWindows && iequals_ascii(pair.first, setting.first);
    });
    if (!given) env.emplace_back(setting.first, setting.second);
  }
  return env;
}

}  // namespace quillet
