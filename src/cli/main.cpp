// quillet-cli's main: the process's arguments and standard streams handed to run_cli.
#include <iostream>

#include "cli/cli.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  return quillet::run_cli(args, std::cin, std::cout, std::cerr);
}
