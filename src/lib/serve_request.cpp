/*
 * Reads newline-ended requests from a stream buffer and decodes each into a command name, its
 * arguments and a value to echo. Problems in a request are returned as a refusal text in the
 * result.
 */
#include "lib/serve_request.hpp"

namespace quillet {

LineStatus read_request_line(std::streambuf& in, std::string& line, size_t max_bytes) {
  line.clear();
  bool too_long = false;
  bool any = false;
  while (true) {
    const auto c = in.sbumpc();
    if (c == std::streambuf::traits_type::eof()) break;
    any = true;
    if (c == '\n') break;
    if (too_long) continue;
    // The test comes before the append, so a line of exactly max_bytes is kept. Beyond that, bytes
    // are still consumed up to the newline, so the next read starts on a fresh line.
    if (line.size() >= max_bytes) {
      too_long = true;
      line.clear();
      line.shrink_to_fit();
      continue;
    }
    line.push_back(static_cast<char>(c));
  }
  if (too_long) return LineStatus::kTooLong;
  // An empty line is still a line, and so is final text without a newline.
  return any ? LineStatus::kLine : LineStatus::kEnd;
}

std::string line_too_long_text(size_t max_bytes) {
  return "invalid request: the line is longer than " + std::to_string(max_bytes) + " bytes";
}

ServeRequest read_serve_request(std::string_view line) {
  ServeRequest request;
  auto parsed = parse_args(line);
  if (!parsed) {
    request.refusal = "invalid request: " + parsed.error();
    return request;
  }
  const Json& root = parsed->value;
  // `call` is taken before the checks below, so their refusals can still echo it.
  if (root.is_object()) {
    if (auto call = root.find("call"); call != root.end()) request.call = *call;
  }
  // Only repeats at the root are refused here; those inside `args` travel on with member.
  for (const auto& d : parsed->duplicates) {
    if (d.path.empty()) {
      request.refusal = "invalid request: duplicate field `" + d.key + "`";
      return request;
    }
  }
  const auto cmd = root.is_object() ? root.find("cmd") : root.end();
  if (cmd == root.end() || !cmd->is_string()) {
    request.refusal = "invalid request: expected an object with a string `cmd`";
    return request;
  }
  request.command = cmd->get<std::string>();
  request.args = parsed->member("args");
  return request;
}

}  // namespace quillet
