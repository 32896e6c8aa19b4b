#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "launcher.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> full = quillet::gdaladdo_arguments(args);
  std::vector<char*> exec_args;
  exec_args.push_back(const_cast<char*>("gdaladdo"));  // NOLINT: execv takes char* const[]
  for (auto& a : full) exec_args.push_back(a.data());
  exec_args.push_back(nullptr);
  // Same process, same process group: progress, exit code and cancellation pass straight through.
  ::execv(QUILLET_SYSTEM_GDALADDO, exec_args.data());
  std::fprintf(stderr, "ERROR 1: cannot run %s: %s\n", QUILLET_SYSTEM_GDALADDO, std::strerror(errno));
  return 1;
}
