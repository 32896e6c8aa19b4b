#pragma once
// What the subcommands share in reading their arguments: an option told from a file name, the
// refusal of an unknown one, and what the front end needs to start.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillet {

// A mistyped flag must not be taken for a file name: its choice would be lost while the run
// goes ahead. A file that is there keeps its name, dash or not.
bool looks_like_option(const std::string& arg);

// "quillet-cli convert: unknown option “-x” (put -- before a file whose name starts with a dash)".
std::string unknown_option_text(const char* command, const std::string& arg);

// The subcommands, each in its own file; each returns the exit status.
int cmd_inspect(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
                std::ostream& err);
// `bar`: where the progress bar draws, with its own carriage returns (`err` shows control
// characters instead of obeying them).
int cmd_convert(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
                std::ostream& err, std::ostream& bar, bool bar_on_terminal);
int cmd_invoke(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
               std::ostream& err);
int cmd_serve(const std::filesystem::path& resource_dir, std::istream& in, std::ostream& out);

}  // namespace quillet
