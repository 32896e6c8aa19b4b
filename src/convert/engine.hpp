#pragma once
// Where the external tools live (the engine tree in the resource directory) and the
// environment the GDAL tools get. Nothing here touches the file system.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet {

// Where the installer placed the program's resources: the one thing a front end tells
// the back end about the running program.
struct Resources {
  std::filesystem::path resource_dir;
};

using EnvironmentList = std::vector<std::pair<std::string, std::string>>;

enum class Platform { kWindows, kPosix };

#ifdef _WIN32
inline constexpr Platform kHostPlatform = Platform::kWindows;
#else
inline constexpr Platform kHostPlatform = Platform::kPosix;
#endif

// "{}.exe" on Windows, the bare name elsewhere.
std::string executable_name(std::string_view tool, Platform platform = kHostPlatform);

std::filesystem::path engine_dir(const Resources& app);
std::filesystem::path gdal_tool_path(const Resources& app, std::string_view tool, Platform platform = kHostPlatform);
std::filesystem::path pmtiles_tool_path(const Resources& app, Platform platform = kHostPlatform);

// "PROJ_DATA", "PROJ_LIB" and "GDAL_DATA", in that order, pointing into the engine tree, then
// kNetworkOff: nothing a tool opens reaches the network.
EnvironmentList engine_environment(const Resources& app);

// GDAL's network file systems (/vsicurl/ and those built on it) refuse every name, and every
// connection GDAL still makes (plain URLs, the web service drivers, the streaming file systems)
// goes to a proxy at port 0, which no one can listen on; the proxy exceptions an inherited
// environment may hold are cleared. PROJ fetches no grids, whatever the user's environment says.
inline const EnvironmentList kNetworkOff = {
    {"CPL_VSIL_CURL_ALLOWED_FILENAME", "none"},
    {"GDAL_HTTP_PROXY", "http://127.0.0.1:0"},
    {"GDAL_HTTPS_PROXY", "http://127.0.0.1:0"},
    {"NO_PROXY", ""},
    {"no_proxy", ""},
    {"GDAL_HTTP_MAX_RETRY", "0"},
    {"PROJ_NETWORK", "OFF"},
};

}  // namespace quillet
