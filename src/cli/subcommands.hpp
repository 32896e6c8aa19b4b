#pragma once
// The command line's subcommands, each in a file of its own (inspect_command.cpp, ...); each
// returns the exit status.

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace quillet {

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
