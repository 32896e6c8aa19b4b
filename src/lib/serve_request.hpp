#pragma once
// One request line of the line-based transport (`quillet-cli serve`):
// {"call":C,"cmd":"NAME","args":{...}}, read with bounds on its length and nesting.

#include <cstddef>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "lib/json_args.hpp"
#include "lib/records.hpp"

namespace quillet {

// Far above any request (a path is at most a few kilobytes); bounds what one line may hold in memory.
inline constexpr size_t kMaxRequestLine = size_t{1} << 20;

enum class LineStatus { kLine, kTooLong, kEnd };

// Reads up to the next newline (not kept). A line longer than `max_bytes` is read to its end
// but not kept, and reported as too long.
LineStatus read_request_line(std::streambuf& in, std::string& line, size_t max_bytes = kMaxRequestLine);

std::string line_too_long_text(size_t max_bytes = kMaxRequestLine);

struct ServeRequest {
  Json call = nullptr;  // echoed in the answer; null when the line has none to echo
  std::string command;
  ParsedArgs args;
  std::optional<std::string> refusal;  // set: the error of the answer, and nothing is run
};

ServeRequest read_serve_request(std::string_view line);

}  // namespace quillet
