/*
 * Exits with 1 on a refusal; otherwise run_in_place takes over, and the lines after it run only
 * when the tool could not be started.
 */
#include <cstdio>

#include "launcher.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto refused = quillet::refusal(args)) {
    std::fprintf(stderr, "ERROR 1: %s\n", refused->c_str());
    return 1;
  }
  const std::string error = quillet::run_in_place(QUILLET_SYSTEM_GDALADDO, quillet::gdaladdo_arguments(args));
  std::fprintf(stderr, "ERROR 1: cannot run %s: %s\n", QUILLET_SYSTEM_GDALADDO, error.c_str());
  return 1;
}
