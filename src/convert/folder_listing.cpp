/*
 * Walks a folder with a stack of pending paths and sorts what it finds into map files, sidecars
 * and a count of the rest. Listing and link resolution go through the caller's lister. Maps are
 * sorted and cut to the cap before the sidecars join them, and the joined list is sorted again.
 */
#include "convert/folder_listing.hpp"

#include <algorithm>
#include <set>

#include "base/text.hpp"
#include "convert/classify.hpp"

namespace quillet {
namespace {

bool is_sidecar(const std::filesystem::path& path) {
  std::string ext = path_utf8(path.extension());
  // Folds ASCII letters only, so ".PRJ" matches ".prj" whatever the locale.
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext == ".prj" || ext == ".tfw" || ext == ".wld";
}

}  // namespace

Result<MapFolder> collect_map_files(const std::filesystem::path& folder, bool all_levels, std::size_t cap,
                                    const FolderLister& lister) {
  MapFolder out;
  std::vector<std::filesystem::path> maps;
  std::vector<std::filesystem::path> sidecars;
  std::set<std::filesystem::path> seen;
  std::vector<std::filesystem::path> pending = {folder};
  bool first = true;
  while (!pending.empty()) {
    const std::filesystem::path here = pending.back();
    pending.pop_back();
    // Compares resolved identities, not paths, so a link back to a parent is dropped here and the
    // loop ends.
    if (!seen.insert(lister.identity(here)).second) continue;
    auto entries = lister.list(here);
    if (!entries) {
      // Only the starting folder can fail the call; an unreadable folder below it is just counted.
      if (first) return fail("can't read the folder " + curly_quoted(display_name(folder)) + ": " + entries.error());
      ++out.unreadable;
      continue;
    }
    first = false;
    for (const FolderEntry& e : *entries) {
      if (e.is_folder) {
        if (all_levels) pending.push_back(e.path);
      } else if (!e.is_file) {
        ++out.left_out;
      } else if (classify_extension(e.path) != ExtensionClass::kUnsupported) {
        maps.push_back(e.path);
      } else if (is_sidecar(e.path)) {
        sidecars.push_back(e.path);
      } else {
        ++out.left_out;
      }
    }
  }
  std::sort(maps.begin(), maps.end());
  // Cutting after the sort keeps the same files on each run, whatever order the lister gave: 1003
  // maps with a cap of 1000 keep the first 1000 by path and set beyond_cap to 3.
  if (maps.size() > cap) {
    out.beyond_cap = maps.size() - cap;
    maps.resize(cap);
  }
  out.files = std::move(maps);
  out.files.insert(out.files.end(), sidecars.begin(), sidecars.end());
  std::sort(out.files.begin(), out.files.end());
  return out;
}

}  // namespace quillet
