#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher.hpp"

namespace quillet {

std::string run_in_place(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("gdaladdo"));  // NOLINT: execv takes char* const[]
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Same process, same process group.
  ::execv(program.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace quillet
