// Folders on the command line replaced by the map files inside them.
#include "cli/folder_args.hpp"

#include <system_error>

#include "base/text.hpp"
#include "convert/classify.hpp"
#include "convert/folder_listing.hpp"

namespace quillet {

// Builds a new list in the order of the arguments, passing on whatever is not a folder exactly as
// typed. Nothing removes duplicates, so a file named both directly and through its folder appears
// twice. Problems are only reported on `err`; the caller gets whatever could be listed.
std::vector<std::string> expand_folders(const std::vector<std::string>& args, bool all_levels, std::ostream& err) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    const auto path = path_from_utf8(arg);
    std::error_code ec;
    // With an error code, a path that is missing or cannot be examined gives false instead of
    // throwing, so it stays in the list.
    if (!std::filesystem::is_directory(path, ec)) {
      out.push_back(arg);
      continue;
    }
    auto listed = collect_map_files(path, all_levels);
    if (!listed) {
      err << "quillet-cli: " << listed.error() << "\n";
      continue;
    }
    std::size_t maps = 0;
    for (const auto& f : listed->files) {
      // Sidecars are read beside their rasters; they are not inputs of their own.
      if (classify_extension(f) == ExtensionClass::kUnsupported) continue;
      out.push_back(path_utf8(f));
      // Counted after the skip, so a folder holding nothing but sidecars reports 0 and gets the
      // hint below.
      ++maps;
    }
    const std::string name = curly_quoted(display_name(path));
    err << name << ": " << maps << " map file" << (maps == 1 ? "" : "s");
    if (listed->left_out > 0)
      err << ", " << listed->left_out << " other file" << (listed->left_out == 1 ? "" : "s") << " left out";
    err << "\n";
    if (listed->beyond_cap > 0) {
      err << name << " holds " << listed->beyond_cap << " more map files than the " << kFolderFileCap
          << " taken at once; name its subfolders or the files themselves for the rest.\n";
    }
    if (!all_levels && maps == 0) err << name << ": pass " << kAllLevelsFlag << " to look in its subfolders too.\n";
  }
  return out;
}

}  // namespace quillet
