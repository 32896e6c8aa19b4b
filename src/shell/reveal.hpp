#pragma once
// Showing a file in the desktop's file manager. Safe to call from any thread.

#include <filesystem>

#include "base/result.hpp"

namespace quillet::shell {

// Asks the file manager to show the file selected (the FileManager1 interface on the session
// bus); without one, opens the file's folder with the default handler for folders.
Status reveal_file(const std::filesystem::path& file);

}  // namespace quillet::shell
