#pragma once
// How the page reaches this back end: WebKit's script message handler, whose postMessage
// answers a promise of the reply.

#include <string>
#include <string_view>

namespace quillet::shell {

// The name of the script message handler the user script posts to.
inline constexpr std::string_view kMessageHandlerName = "quillet";

// The transport for user_script(): the handler's postMessage, or null without one.
inline std::string webkit_transport_script() {
  return "var handlers = window.webkit && window.webkit.messageHandlers;\n"
         "    var port = handlers && handlers['" +
         std::string(kMessageHandlerName) +
         "'];\n"
         "    return port ? port.postMessage.bind(port) : null;";
}

}  // namespace quillet::shell
