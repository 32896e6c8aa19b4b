// quillet-tile-converter: the windowed program.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "convert/file_system.hpp"
#include "lib/startup.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/reveal.hpp"
#include "shell/uri.hpp"
#include "shell/webview_host.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: quillet-tile-converter [--dev-server] [--automation] [FILE...]\n"
    "\n"
    "Opens the Quillet Tile Converter window; FILEs are added to the queue.\n"
    "\n"
    "Options:\n"
    "  --dev-server   load the page from the development server on port 5180\n"
    "  --automation   allow a WebDriver session to drive the window\n"
    "  -h, --help     this text\n"
    "  --version      the version\n";

#ifdef _WIN32
// WebView2 serves the assets on an https origin of our own through its resource filter.
constexpr std::string_view kAssetScheme = "https";
constexpr std::string_view kAssetHost = "quillet.localhost";
#else
constexpr std::string_view kAssetScheme = "app";
constexpr std::string_view kAssetHost = "localhost";
#endif
// Written without a trailing slash, because the page's path is appended to it below. The port is
// also named in the usage text.
constexpr std::string_view kDevServerOrigin = "http://localhost:5180";

// Returns the exit code, so that callers can report and leave in one statement.
int fatal(const std::string& error) {
  std::fprintf(stderr, "error: running the application failed: %s\n", error.c_str());
  return 1;
}

// Gives an empty string both for an empty table and for an entry that fails to load, so a missing
// icon doesn't stop the program. Only the table's first entry is considered.
std::string first_asset(const quillet::shell::EmbeddedTable& table) {
  if (table.count == 0) return {};
  auto bytes = quillet::shell::AssetMap(table).load(table.files[0].path);
  return bytes ? std::move(bytes->bytes) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quillet;
  bool automation = false;
  bool dev_server = false;
  std::vector<std::string> files;
  // Help and version return from inside the loop, before a window or web view exists. Other
  // arguments beginning with "-" are passed over here, though `host->init` still receives the full
  // list; a file whose name starts with a dash has to be given as "./-name".
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", kProductName.data(), kVersion.data());
      return 0;
    }
    if (arg == "--automation") {
      automation = true;
    } else if (arg == "--dev-server") {
      dev_server = true;
    } else if (!arg.empty() && arg[0] != '-') {
      std::error_code ec;
      // Made absolute while the launch directory is still the reference for relative names, then
      // put into the form the page can hold. The error code overload keeps a failing lookup from
      // throwing.
      files.push_back(shell::path_for_page(path_utf8(std::filesystem::absolute(std::filesystem::path(arg), ec))));
    }
  }

  // The builder with its core facilities: window, web view, events.
  shell::ShellConfig config;
  auto host = shell::create_webview_host();
  // Runs before the bridge and the app are built, so a failure here has nothing of theirs to shut
  // down.
  if (auto started = host->init(argc, argv); !started) return fatal(started.error());
  // Capabilities: links to the system's handler, native dialogs.
  config.open_links = true;
  config.dialogs = true;

  auto resource_dir = executable_dir();
  if (!resource_dir) return fatal(resource_dir.error());

  // The configuration keeps only this object's address, so it must live until `run` returns.
  const shell::AssetMap assets(shell::kPageAssets);
  // One string serves both the start address and the bridge's check of the sending page. If they
  // differed, the bridge would refuse the app's own messages.
  const std::string origin =
      dev_server ? std::string(kDevServerOrigin) : std::string(kAssetScheme) + "://" + std::string(kAssetHost);
  // Declaration order matters: `app` refers to the bridge and the bridge to the host, and locals
  // are destroyed in reverse, so each goes before what it refers to.
  shell::Bridge bridge(*host, origin, shell::make_token());
  bridge.set_dialogs_enabled(config.dialogs);
  bridge.set_startup_files(std::move(files));

  // The shared ConvertState and the commands.
  App app(Resources{*resource_dir}, bridge);
  // The app needs the bridge to be constructed and the bridge needs the app's dispatcher, so this
  // second half of the link is made afterwards, but before `run` loads the page.
  bridge.set_dispatcher(&app.dispatcher());
  app.set_revealer(&shell::reveal_file);

  // The application's description: identity, window, page, icon.
  config.app_name = std::string(kProductName);
  config.app_id = std::string(kAppId);
  config.window.label = "main";
  config.window.title = std::string(kProductName);
  config.window.width = 900;
  config.window.height = 740;
  config.window.min_width = 720;
  config.window.min_height = 560;
  config.window.resizable = true;
  config.window.file_drops = true;
  config.window.icon_png = first_asset(shell::kIconAssets);
  config.app_origin = origin;
  config.start_url = origin + "/index.html";
  // With the development server, the page comes from its root and the asset fields stay unset;
  // otherwise it is "/index.html" from the embedded table.
  if (dev_server) {
    config.start_url = origin + "/";
  } else {
    config.assets = &assets;
    config.asset_scheme = std::string(kAssetScheme);
    config.asset_host = std::string(kAssetHost);
  }
  config.automation = automation;
  // The map reads this run's outputs and inspected inputs, and nothing else.
  auto stamp = [](const FileIdentity& id) { return shell::FileStamp{id.size, id.modified_ns, id.inode}; };
  // Supplies the version recorded when the run wrote or inspected the file. It captures `app` by
  // reference, which holds because `app` outlives `run`.
  config.readable_file = [&app, stamp](const std::string& path) -> std::optional<shell::FileStamp> {
    auto seen = app.readable_file(path_from_utf8(path));
    if (!seen) return std::nullopt;
    return stamp(*seen);
  };
  config.file_on_disk = [stamp](const std::string& path) -> std::optional<shell::FileStamp> {
    std::error_code ec;
    // Symbolic links are resolved first, so the stamp describes the file they lead to. If
    // resolving fails, the path is tried as given, and a file that doesn't exist yields nothing.
    const auto real = std::filesystem::weakly_canonical(path_from_utf8(path), ec);
    const FileIdentity now = file_identity(ec ? path_from_utf8(path) : real);
    if (!now.exists) return std::nullopt;
    return stamp(now);
  };

  // The result is kept rather than returned at once, so that a failed run goes through `shutdown`
  // as well before its error is printed.
  const Status ran = host->run(config, bridge);
  // Closing the window ends running conversions: their tools are stopped and their files removed.
  app.shutdown();
  if (!ran) return fatal(ran.error());
  return 0;
}
