#pragma once
// The page bridge's wire format, shared by every platform: the user script that defines
// window.__QUILLET_IPC__, the message the script posts, the reply envelope it settles
// its promise from, the capability list, and the script that delivers queued events.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "lib/dispatcher.hpp"
#include "lib/json_args.hpp"
#include "lib/records.hpp"
#include "shell/webview_host.hpp"

namespace quillet::shell {

inline constexpr std::string_view kDragDropEvent = "drag-drop";

// The user script, run at document start in the top frame; it defines the bridge only
// when the document's origin is `app_origin`, and signs every message with `token`.
// `transport` comes from the platform back end: a function body that returns the function
// posting one message text and answering a promise of the reply text, or null without one.
std::string user_script(std::string_view token, std::string_view app_origin, std::string_view transport);

// A fresh random token (hex) for one run of the program.
std::string make_token();

// What the page may ask for: the window's own calls, and the commands `commands` has
// registered (none when it is null).
enum class Route { kCommand, kDialog, kListen, kUnlisten, kRefused, kForgetWindow };
Route route_for(std::string_view cmd, const Dispatcher* commands);

struct BridgeMessage {
  std::string token;
  std::string cmd;
  ParsedArgs args;  // the `args` member, duplicates kept for the command surface
};

// The message text the user script posts: {"token":T,"cmd":C,"args":{...}}.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// The reply the user script settles with: resolve with `value`, or reject with `error` unchanged.
std::string reply_ok(const Json& value);
std::string reply_error(const Json& error);

// The text a refused command name rejects with.
std::string refused_text(std::string_view cmd);

// Options of dialog_open: `multiple`, `directory` (booleans), `title`, `defaultPath` (strings or
// null), `filters` (list of {name, extensions}); absent keys take their defaults, wrong types are refused.
Result<DialogOptions> parse_dialog_options(const Json& args);
// null when cancelled, a path for a single choice, a list of paths with `multiple`.
Json dialog_answer(const std::optional<std::vector<std::string>>& paths, bool multiple);

// One queued event.
struct PageEvent {
  std::string event;
  Json payload;
};

// One script that hands a whole batch to the page's listeners, in order.
std::string event_batch_script(const std::vector<PageEvent>& events);

// The payload of one "drag-drop" event; `paths` only with "enter" and "drop".
Json drag_drop_payload(std::string_view type, const std::vector<std::string>& paths);

}  // namespace quillet::shell
