#pragma once
// What ran: each tool stage of a conversion, its command line and the last lines of what the tool
// said, sent as one "convert:details" event when the stage ends, for the card's details and the
// command line's --verbose.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/progress.hpp"

namespace quillet {

inline constexpr std::string_view kDetailsEvent = "convert:details";

// Lines of a tool's messages kept for the details.
inline constexpr std::size_t kDetailLines = 12;

struct StageDetails {
  std::string stage;                  // the stage text the bar showed
  std::string command;                // the tool's name and its arguments, quoted where they hold blanks
  std::vector<std::string> messages;  // the last lines the tool wrote, progress counts left out
  bool ok = true;
};

// The tool's file name and its arguments as one line a user can read (and paste into a shell).
std::string command_line(std::string_view tool, const std::vector<std::string>& arguments);

// The last `count` lines of `text` that say something: blank lines and bare progress counts
// ("0...10...20", "45%") left out.
std::vector<std::string> last_message_lines(std::string_view text, std::size_t count = kDetailLines);

// {"id", "stage", "command", "messages", "ok"}.
Json to_json(std::string_view id, const StageDetails& details);

void emit_details(EventSink& sink, std::string_view id, const StageDetails& details);

}  // namespace quillet
