#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "convert/folder_listing.hpp"

namespace quillet {

Result<std::vector<FolderEntry>> list_folder_entries(const std::filesystem::path& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return fail(std::strerror(errno));
  std::vector<FolderEntry> out;
  // readdir tells its end from a failure only by errno, which the stat calls set too.
  for (errno = 0; const dirent* d = readdir(dir); errno = 0) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry e;
    e.path = folder / name;
    struct stat st {};
    // A link counts as what it names; a dangling one is neither.
    if (stat(e.path.c_str(), &st) == 0) {
      e.is_folder = S_ISDIR(st.st_mode);
      e.is_file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(e));
  }
  const int error = errno;
  closedir(dir);
  if (error != 0) return fail(std::strerror(error));
  return out;
}

std::filesystem::path folder_identity(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  return ec ? folder : real;
}

}  // namespace quillet
