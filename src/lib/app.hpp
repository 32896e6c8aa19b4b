#pragma once
// What the shell tells the back end about the running application.

#include <filesystem>

namespace quillet {

struct AppHandle {
  // The directory in which the installer places the program's resources (the engine tree).
  std::filesystem::path resource_dir;
};

}  // namespace quillet
