// Prints the shell's generated scripts for the node tests:
//   shell_script_dump user-script TOKEN ORIGIN
//   shell_script_dump batch JSON      (JSON: a list of [event, payload])
//   shell_script_dump reply-ok JSON | reply-error JSON
#include <cstdio>
#include <string>

#include "shell/platform/gtk/webkit_transport.hpp"
#include "shell/protocol.hpp"

int main(int argc, char** argv) {
  using namespace quillet;
  using namespace quillet::shell;
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string out;
  if (mode == "user-script" && argc == 4) {
    out = user_script(argv[2], argv[3], webkit_transport_script());
  } else if (mode == "batch" && argc == 3) {
    std::vector<PageEvent> events;
    for (const auto& e : Json::parse(argv[2])) events.push_back({e.at(0).get<std::string>(), e.at(1)});
    out = event_batch_script(events);
  } else if (mode == "reply-ok" && argc == 3) {
    out = reply_ok(Json::parse(argv[2]));
  } else if (mode == "reply-error" && argc == 3) {
    out = reply_error(Json::parse(argv[2]));
  } else {
    std::fputs("usage: shell_script_dump user-script TOKEN ORIGIN | batch JSON | reply-ok JSON | reply-error JSON\n",
               stderr);
    return 2;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
