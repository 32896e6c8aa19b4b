/*
 * Builds and reads the text that passes between the page and the shell. user_script fills the
 * template below; the resulting script posts a token, a command name and arguments.
 * parse_bridge_message takes that text apart, route_for sorts the name, and reply_ok or
 * reply_error packs the answer that settles the page's promise. Events go the other way:
 * event_batch_script wraps a queue of them in a call to the script's deliver function. Nothing is
 * kept between calls, and the token is only carried here, so comparing it is left to the caller.
 */
#include "shell/protocol.hpp"

#include <cstdio>
#include <random>

#include "base/text.hpp"

namespace quillet::shell {
namespace {

// Kept free of the page's globals: everything is captured when the script runs, before
// any page script, so a page cannot swap the transport under the bridge.
constexpr std::string_view kUserScript = R"JS((function () {
  'use strict';
  var APP_ORIGIN = @ORIGIN@;
  var TOKEN = @TOKEN@;
  if (window !== window.top) return;
  if ((location.protocol + '//' + location.host).toLowerCase() !== APP_ORIGIN) return;
  var post = (function () {
    @TRANSPORT@
  })();
  if (!post || Object.prototype.hasOwnProperty.call(window, '__QUILLET_IPC__')) return;
  var parse = JSON.parse, stringify = JSON.stringify;
  var listeners = new Map();
  var nextListener = 1;

  function send(cmd, args) {
    var text;
    try {
      text = stringify({ token: TOKEN, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (err) {
      return Promise.reject('invalid args for command `' + String(cmd) + '`: ' + err.message);
    }
    return post(text).then(function (replyText) {
      var reply = parse(replyText);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  }

  function deliver(batch) {
    for (var i = 0; i < batch.length; i++) {
      var entry = batch[i];
      var forEvent = listeners.get(entry.event);
      if (!forEvent) continue;
      var current = Array.from(forEvent.values());
      for (var j = 0; j < current.length; j++) {
        try {
          current[j]({ event: entry.event, payload: entry.payload });
        } catch (err) {
          console.error(err);
        }
      }
    }
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen needs a handler function');
    var name = String(event);
    var id = nextListener++;
    var forEvent = listeners.get(name);
    if (!forEvent) listeners.set(name, (forEvent = new Map()));
    forEvent.set(id, handler);
    var drop = function () {
      forEvent.delete(id);
      if (forEvent.size === 0 && listeners.get(name) === forEvent) listeners.delete(name);
    };
    return send('listen', { event: name }).then(function () {
      var ended = false;
      return function unlisten() {
        if (ended) return;
        ended = true;
        drop();
        send('unlisten', { event: name }).catch(function () {});
      };
    }, function (err) {
      drop();
      throw err;
    });
  }

  var ipc = Object.create(null);
  Object.defineProperty(ipc, 'invoke', { value: function invoke(cmd, args) { return send(cmd, args); }, enumerable: true });
  Object.defineProperty(ipc, 'listen', { value: listen, enumerable: true });
  Object.defineProperty(ipc, '__deliver', { value: deliver });
  Object.freeze(ipc);
  Object.defineProperty(window, '__QUILLET_IPC__', { value: ipc, enumerable: false, configurable: false, writable: false });
})();
)JS";

std::string js_string(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', true, Json::error_handler_t::replace);
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: an empty match would be found forever.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string dump(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

}  // namespace

std::string user_script(std::string_view token, std::string_view app_origin, std::string_view transport) {
  std::string script(kUserScript);
  // The transport goes in as raw script, being a function body, while the two values after it go
  // in as string literals.
  replace_all(script, "@TRANSPORT@", std::string(transport));
  // The script lower-cases the page's protocol and host before comparing, so the origin must be
  // lower-cased too; with a capital left in it the comparison would fail and the bridge would not
  // be defined.
  replace_all(script, "@ORIGIN@", js_string(lower_ascii(app_origin)));
  replace_all(script, "@TOKEN@", js_string(token));
  return script;
}

std::string make_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) {
    // Room for eight hex digits and the terminating zero. Padding keeps the token at 4 × 8 = 32
    // characters: a draw of 0x1f adds "0000001f".
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(device()));
    token += buf;
  }
  return token;
}

// The window's own names are tested before the dispatcher, so a command registered as `listen`
// would not be reached through here.
Route route_for(std::string_view cmd, const Dispatcher* commands) {
  if (cmd == "dialog_open") return Route::kDialog;
  if (cmd == "listen") return Route::kListen;
  if (cmd == "unlisten") return Route::kUnlisten;
  if (cmd == "forget_window") return Route::kForgetWindow;
  if (commands != nullptr && commands->has(std::string(cmd))) return Route::kCommand;
  return Route::kRefused;
}

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto parsed = parse_args(text);
  if (!parsed) return fail("bridge message is not JSON: " + parsed.error());
  const Json& root = parsed->value;
  if (!root.is_object()) return fail("bridge message is not an object");
  BridgeMessage message;
  const auto cmd = root.find("cmd");
  if (cmd == root.end() || !cmd->is_string()) return fail("bridge message has no command name");
  message.cmd = cmd->get<std::string>();
  // A missing or non-string token is no failure: the field stays empty and the message still
  // parses.
  const auto token = root.find("token");
  if (token != root.end() && token->is_string()) message.token = token->get<std::string>();
  if (root.contains("args")) {
    // Taken through the parsed form rather than from `root`, so that repeated keys survive. The
    // kind of `args` is not checked here; a list or null passes on as it is.
    message.args = parsed->member("args");
  } else {
    message.args.value = Json::object();
  }
  return message;
}

// The script tests `ok` and then reads either `value` or `error`, so the key names in both replies
// must match kUserScript.
std::string reply_ok(const Json& value) {
  Json reply = Json::object();
  reply["ok"] = true;
  reply["value"] = value;
  return dump(reply);
}

std::string reply_error(const Json& error) {
  Json reply = Json::object();
  reply["ok"] = false;
  reply["error"] = error;
  return dump(reply);
}

std::string refused_text(std::string_view cmd) {
  return "command `" + std::string(cmd) + "` is not allowed in this window";
}

Result<DialogOptions> parse_dialog_options(const Json& args) {
  DialogOptions options;
  if (!args.is_object()) return fail("invalid args for command `dialog_open`: expected an object");
  // Absent and null both leave the default in `out`; another type gives an error naming the key,
  // and the first such error ends the parse.
  auto flag = [&](const char* key, bool& out) -> Status {
    const auto it = args.find(key);
    if (it == args.end() || it->is_null()) return ok();
    if (!it->is_boolean())
      return fail(std::string("invalid args `") + key + "` for command `dialog_open`: expected a boolean");
    out = it->get<bool>();
    return ok();
  };
  if (auto s = flag("multiple", options.multiple); !s) return fail(s.error());
  if (auto s = flag("directory", options.directory); !s) return fail(s.error());
  if (const auto it = args.find("title"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid args `title` for command `dialog_open`: expected a string");
    options.title = it->get<std::string>();
  }
  if (const auto it = args.find("defaultPath"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return fail("invalid args `defaultPath` for command `dialog_open`: expected a string");
    options.default_path = it->get<std::string>();
  }
  if (const auto it = args.find("filters"); it != args.end() && !it->is_null()) {
    // One text serves for each malformed spot in the list, and a single bad entry refuses the
    // whole call rather than being dropped.
    const auto bad = fail("invalid args `filters` for command `dialog_open`: expected a list of {name, extensions}");
    if (!it->is_array()) return bad;
    for (const auto& entry : *it) {
      if (!entry.is_object()) return bad;
      const auto name = entry.find("name");
      const auto exts = entry.find("extensions");
      if (name == entry.end() || !name->is_string() || exts == entry.end() || !exts->is_array()) return bad;
      DialogFilter filter{name->get<std::string>(), {}};
      for (const auto& ext : *exts) {
        if (!ext.is_string()) return bad;
        filter.extensions.push_back(ext.get<std::string>());
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

Json dialog_answer(const std::optional<std::vector<std::string>>& paths, bool multiple) {
  // An empty list counts as cancelled, which also keeps front() below from being called on
  // nothing. With `multiple`, one chosen path is still answered as a list of one.
  if (!paths || paths->empty()) return nullptr;
  if (multiple) return Json(*paths);
  return Json(paths->front());
}

std::string event_batch_script(const std::vector<PageEvent>& events) {
  Json batch = Json::array();
  // The inner pairs each start with a string, so the JSON library builds an object from them, not
  // a nested array. deliver reads these same two keys.
  for (const auto& e : events) batch.push_back(Json{{"event", e.event}, {"payload", e.payload}});
  // ensure_ascii: the batch is script source; escaped text cannot break out of it.
  return "window.__QUILLET_IPC__&&window.__QUILLET_IPC__.__deliver(" + dump(batch) + ");";
}

Json drag_drop_payload(std::string_view type, const std::vector<std::string>& paths) {
  Json payload = Json::object();
  payload["type"] = std::string(type);
  // An "enter" without paths still carries an empty list, while "over" gives just {"type":"over"}.
  if (type == "enter" || type == "drop") payload["paths"] = paths;
  return payload;
}

}  // namespace quillet::shell
