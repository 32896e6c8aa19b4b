#pragma once
// The map files inside a folder the user named or dropped: one level, or every level below it,
// in a stable order, with a count of what was left out and a cap for folders of thousands.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace quillet {

struct FolderEntry {
  std::filesystem::path path;
  bool is_folder = false;  // a folder, or a link to one
  bool is_file = false;    // a regular file, or a link to one
};

// The entries of one folder, "." and ".." left out, in no particular order; a failure is the
// system's text. Platform code (platform/<name>/folder_listing_<name>.cpp).
Result<std::vector<FolderEntry>> list_folder_entries(const std::filesystem::path& folder);

// The folder a link or path finally names, to tell a folder seen before (a link loop).
std::filesystem::path folder_identity(const std::filesystem::path& folder);

// More map files than this in one folder are not added at once.
inline constexpr std::size_t kFolderFileCap = 1000;

struct MapFolder {
  std::vector<std::filesystem::path> files;  // map files and sidecars, sorted by path
  uint64_t left_out = 0;                     // files that are neither
  uint64_t beyond_cap = 0;                   // map files past the cap, not in `files`
  uint64_t unreadable = 0;                   // folders below that could not be read
};

struct FolderLister {
  std::function<Result<std::vector<FolderEntry>>(const std::filesystem::path&)> list = list_folder_entries;
  std::function<std::filesystem::path(const std::filesystem::path&)> identity = folder_identity;
};

// The map files (by extension: tif, tiff, mbtiles, tpk, tpkx) and the sidecars beside them
// (prj, tfw, wld); `all_levels` goes into the folders below, each folder once even through a
// loop of links. Fails only when `folder` itself cannot be read, with "can't read the folder
// “{}”: {}". Sidecars do not count towards the cap.
Result<MapFolder> collect_map_files(const std::filesystem::path& folder, bool all_levels,
                                    std::size_t cap = kFolderFileCap, const FolderLister& lister = {});

}  // namespace quillet
