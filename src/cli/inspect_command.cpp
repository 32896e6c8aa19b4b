// `quillet-cli inspect`: what each named file (or the map files of a named folder) is, as lines
// or as the back end's JSON records.
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "cli/back_end_calls.hpp"
#include "cli/command_args.hpp"
#include "cli/folder_args.hpp"
#include "cli/subcommands.hpp"
#include "cli/words.hpp"

namespace quillet {

// Reads all options first, then expands folders, then makes one "inspect_path" call per file
// through a single App. A file that fails is reported in its place among the results and the loop
// goes on. The exit status is 2 for a bad command line, 1 when at least one file failed, and 0
// otherwise.
int cmd_inspect(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
                std::ostream& err) {
  bool json = false;
  bool all_levels = false;
  std::vector<std::string> files;
  bool options_ended = false;
  for (const auto& a : rest) {
    if (options_ended) {
      files.push_back(a);
    } else if (a == "--") {
      options_ended = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      out << "Usage: quillet-cli inspect [--json] [" << kAllLevelsFlag << "] FILE|FOLDER...\n";
      return 0;
    } else if (a == kAllLevelsFlag) {
      all_levels = true;
    } else if (looks_like_option(a)) {
      err << unknown_option_text("inspect", a);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  // Tested before the expansion: a folder without map files passes here, and the command then ends
  // with 0 and no results.
  if (files.empty()) {
    err << "quillet-cli inspect: name at least one file\n";
    return 2;
  }
  files = expand_folders(files, all_levels, err);
  // Declared before the App that is given it, so that it is destroyed after it.
  NullEventSink events;
  App app(Resources{resource_dir}, events);
  int status = 0;
  for (const auto& file : files) {
    CallOutcome outcome = call_with(app, "inspect_path", Json{{"path", file}});
    if (!outcome.ok) {
      // Never set back to 0, so one failure decides the exit status whatever follows.
      status = 1;
      if (json) {
        // Failures go to `out` like the results, so a reader of the JSON finds a record for each
        // file there.
        out << json_line(Json{{"path", file}, {"error", outcome.value}}) << "\n";
      } else {
        out << utf8_lossy(file) << "\n  error:    " << failure_text(outcome.value) << "\n";
      }
      continue;
    }
    if (json) {
      out << json_line(outcome.value) << "\n";
    } else {
      print_summary(out, utf8_lossy(file), outcome.value);
    }
  }
  return status;
}

}  // namespace quillet
