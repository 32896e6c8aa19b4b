#pragma once
// What the subcommands share in reading their arguments: an option told from a file name and the
// refusal of an unknown one.

#include <string>

namespace quillet {

// A mistyped flag must not be taken for a file name: its choice would be lost while the run
// goes ahead. A file that is there keeps its name, dash or not.
bool looks_like_option(const std::string& arg);

// "quillet-cli convert: unknown option “-x” (put -- before a file whose name starts with a dash)".
std::string unknown_option_text(const char* command, const std::string& arg);

}  // namespace quillet
