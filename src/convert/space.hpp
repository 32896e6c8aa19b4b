#pragma once
// Disk space around a run: the check that refuses a run that will not fit in its output folder
// before it starts, its sentence, and GDAL's own free-space refusal said the same way when a
// tool meets it.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "convert/free_space.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

// "74 GB", "7.4 GB", "930 MB": decimal units, as the file managers beside the user show them.
std::string decimal_size(uint64_t bytes);

// "“map.tif” needs about 74 GB of free space in “out”, 71 GB is free: choose a smaller zoom range
// or another folder." `zoomable` says whether a smaller zoom range would help (PMTiles).
std::string no_room_message(std::string_view file_name, const std::filesystem::path& folder, uint64_t needed,
                            uint64_t free, bool zoomable);

// The figures of GDAL's "Free disk space available is N bytes, whereas M are at least
// necessary" inside a tool's text, or none when the text holds no such refusal.
struct FreeSpaceRefusal {
  uint64_t free = 0;
  uint64_t needed = 0;
};
std::optional<FreeSpaceRefusal> find_free_space_refusal(std::string_view tool_text);

// A tool's failure for want of space (GDAL's refusal with its figures, or the system's "no
// space left"), said as the user's sentence; none for any other failure.
std::optional<std::string> out_of_space_message(std::string_view tool_text, std::string_view file_name,
                                                const std::filesystem::path& folder, bool zoomable);

// The room the latest estimated requests need, so that a run estimated just before (as the page
// and the command line do) is checked without measuring it again. Any thread.
class MeasuredRooms {
 public:
  void remember(const ConvertRequest& req, uint64_t needed_bytes);
  // The bytes remembered for the request (its id aside), while its input is unchanged.
  std::optional<uint64_t> needed_for(const ConvertRequest& req) const;

 private:
  struct Entry {
    ConvertRequest req;  // without its id
    std::filesystem::file_time_type input_written;
    uint64_t input_bytes = 0;
    uint64_t needed = 0;
  };
  mutable std::mutex m_mutex;
  std::deque<Entry> m_entries;  // the latest first
};

// Refuses the request's run, with no_room_message's sentence, when the room it needs in its
// output folder (remembered in `measured`, else measured by estimate_output under `job`'s id
// without progress events, so a cancel ends it) is more than is free there. A run whose room
// cannot be measured goes ahead and meets its own failures; a refusal or a cancel clears the
// job's cancel request.
Status check_room_for_run(const Resources& app, const ConvertRequest& req, const JobContext& job, unsigned threads,
                          const FreeSpaceSource& free_space, const MeasuredRooms& measured);

}  // namespace quillet
