#pragma once
// The one interface between the shell's platform-neutral parts and a platform's window
// and web view (WebKitGTK today). Everything a back end must provide is here.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "shell/file_range.hpp"

namespace quillet::shell {

class Bridge;
class AssetMap;

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct DialogOptions {
  bool multiple = false;
  bool directory = false;
  std::string title;  // "" for the platform's default
  std::vector<DialogFilter> filters;
  std::string default_path;  // the folder the dialog opens in; "" for the platform's choice
};

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool file_drops = true;
  std::string icon_png;  // empty: the platform's default icon
};

struct ShellConfig {
  std::string app_name;
  std::string app_id;
  WindowConfig window;
  // The page: its URL, and the origin whose main frame may use the bridge.
  std::string start_url;
  std::string app_origin;
  // Served under app_origin when the page comes from the embedded assets; null for the dev server.
  const AssetMap* assets = nullptr;
  std::string asset_scheme;  // "app"
  std::string asset_host;    // "localhost"
  // The files the page may read under kFilePathPrefix, and their version on disk now; unset,
  // no file is served.
  StampOf readable_file;
  StampOf file_on_disk;
  bool automation = false;
  bool dialogs = true;
  bool open_links = true;
};

// What the bridge needs from the platform; all calls but post() come on the UI thread.
class PageHost {
 public:
  virtual ~PageHost() = default;
  // Runs `work` on the UI thread, from any thread, after at least `delay`.
  virtual void post(std::function<void()> work, std::chrono::milliseconds delay = {}) = 0;
  // Evaluates a script in the page's main frame; its outcome is ignored.
  virtual void evaluate_script(const std::string& script) = 0;
  // Shows the native open dialog; `done` gets the chosen paths, or nothing when cancelled.
  virtual void open_dialog(const DialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Forgets the window's kept size and place and gives it its first size again (Reset to
  // defaults); a host that keeps none does nothing.
  virtual void forget_window_geometry() {}
};

class WebviewHost : public PageHost {
 public:
  // Connects to the display; the failure text is the platform's own.
  virtual Status init(int& argc, char**& argv) = 0;
  // Creates the window and the web view, loads the page and runs until the window closes.
  virtual Status run(const ShellConfig& config, Bridge& bridge) = 0;
};

// The platform's back end, chosen at build time.
std::unique_ptr<WebviewHost> create_webview_host();

}  // namespace quillet::shell
