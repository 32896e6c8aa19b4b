// Reading the subcommands' arguments: options told from file names.
#include "cli/command_args.hpp"

#include <system_error>

#include "base/text.hpp"

namespace quillet {

bool looks_like_option(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::error_code ec;
  return !std::filesystem::exists(path_from_utf8(arg), ec);
}

std::string unknown_option_text(const char* command, const std::string& arg) {
  return std::string("quillet-cli ") + command + ": unknown option " + curly_quoted(arg) +
         " (put -- before a file whose name starts with a dash)\n";
}

}  // namespace quillet
