#pragma once
// The checks a batch of conversions gets before its first run: two files that would write one
// output, and files whose runs together would not fit in the folder they share.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// The folder a file's output goes to when no --out-dir is given: the file's own.
std::string parent_dir_of(const std::string& file);

// One spelling per file or folder, for telling whether two of a run's names are one.
std::string path_key(const std::filesystem::path& path);

// For each file, the earlier file of the run whose output it would write too, if any: the
// later one is refused before anything runs, so no run replaces another's output.
std::vector<std::optional<std::string>> shared_outputs(const std::vector<std::string>& files, const std::string& format,
                                                       const std::optional<std::string>& out_dir);

// What one planned run asks of its output folder, as the back end measured it.
struct RoomAsked {
  std::string folder_key;        // path_key of the output folder
  uint64_t output = 0;           // the output's estimated bytes, which stay after the run
  uint64_t needed = 0;           // the bytes the run holds at its peak, the output included
  std::optional<uint64_t> free;  // free in that folder before the batch; none when unknown
};

struct RoomVerdict {
  bool fits = true;
  std::optional<uint64_t> free_left;  // free for this run once the earlier ones of its folder wrote theirs
};

// The runs in their order: each fits when what its folder has left after the earlier runs that
// fit there is at least what it needs; a run that does not fit is not run and takes nothing.
// A folder whose free space is unknown takes every run.
std::vector<RoomVerdict> fit_in_folders(const std::vector<RoomAsked>& runs);

}  // namespace quillet
