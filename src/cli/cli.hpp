#pragma once
// quillet-cli: the headless front end over the same dispatcher as the window.

#include <iosfwd>
#include <string>
#include <vector>

namespace quillet {

// Runs the command line; returns the exit status. Streams are passed in for tests.
int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace quillet
