/*
 * Prepares what the user sees of a finished tool stage: its command line as one quoted string and
 * the last telling lines of its output, sent as a JSON event. The functions share no state. The
 * sender swallows every exception, so a failing sink cannot end the run.
 */
#include "lib/details.hpp"

#include <algorithm>

namespace quillet {
namespace {

// The letters of "done" fail the character test, hence the separate suffix test, which drops any
// other line with that ending too.
bool is_progress_count(std::string_view line) {
  // "0...10...20...30 - done.", "45%", "[=====>   ] 45%": nothing but counting.
  return std::all_of(line.begin(), line.end(),
                     [](char c) {
                       return (c >= '0' && c <= '9') || c == '.' || c == '%' || c == ' ' || c == '-' || c == '=' ||
                              c == '>' || c == '[' || c == ']' || c == '|' || c == '\t';
                     }) ||
         line.ends_with(" - done.");
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string command_line(std::string_view tool, const std::vector<std::string>& arguments) {
  std::string line(tool);
  for (const std::string& a : arguments) {
    line += ' ';
    // An empty argument has to be quoted as '' or it would vanish from the line.
    const bool plain = !a.empty() && a.find_first_of(" \t\"'\\$`") == std::string::npos;
    if (plain) {
      line += a;
      continue;
    }
    line += '\'';
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and reopens them: it's becomes 'it'\''s'.
    for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

std::vector<std::string> last_message_lines(std::string_view text, std::size_t count) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Splitting at \r too separates counts that overwrite each other; the empty piece inside \r\n
    // is dropped as blank.
    std::size_t end = text.find_first_of("\n\r", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    if (!line.empty() && !is_progress_count(line)) lines.emplace_back(line);
    start = end + 1;
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

Json to_json(std::string_view id, const StageDetails& d) {
  Json j = Json::object();
  j["id"] = std::string(id);
  j["stage"] = d.stage;
  j["command"] = d.command;
  j["messages"] = d.messages;
  j["ok"] = d.ok;
  return j;
}

void emit_details(EventSink& sink, std::string_view id, const StageDetails& details) {
  try {
    sink.send(kDetailsEvent, to_json(id, details));
  } catch (...) {  // NOLINT(bugprone-empty-catch): details are a courtesy; the run goes on without them
  }
}

}  // namespace quillet
