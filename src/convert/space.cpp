/*
 * Decides whether a conversion has room on disk and words the refusal when it has not. Before a
 * run, check_room_for_run compares a remembered need with the free space, or has the output
 * estimated when nothing usable is remembered. After a tool has failed, out_of_space_message
 * searches its text for signs of a full disk. Both the remembered need and a tool's own figures
 * are worded by no_room_message. MeasuredRooms guards its list with a mutex and trusts an entry
 * only while the input file keeps its time and size.
 */
#include "convert/space.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "convert/estimate.hpp"
#include "convert/output_names.hpp"

namespace quillet {
namespace fs = std::filesystem;
namespace {

// Moves `at` past the number read, so a second call with the same `at` finds only what follows the
// first. No digits right after the marker, or a number too large for 64 bits, gives none.
std::optional<uint64_t> number_after(std::string_view text, std::string_view marker, std::size_t& at) {
  const std::size_t found = text.find(marker, at);
  if (found == std::string_view::npos) return std::nullopt;
  at = found + marker.size();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  at = static_cast<std::size_t>(end - text.data());
  return value;
}

}  // namespace

std::string decimal_size(uint64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static constexpr std::array<const char*, 5> kUnits = {"KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The limit is 999.5 rather than 1000 because the value is rounded later: 999500 bytes would
  // otherwise read "1000 KB" and instead becomes "1.0 MB". Past PB there is no unit, so the number
  // just grows.
  while (value >= 999.5 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  std::array<char, 32> text{};
  // One decimal below ten, where a whole number would hide a tenth of the figure.
  if (value < 9.95) {
    // Rounds to whole tenths first, then splits them: 1250 bytes is 1.25, gives 13 tenths and
    // reads "1.3 KB". From 9.95 on, the tenths would round to 10.0, so the other branch takes
    // over.
    std::snprintf(text.data(), text.size(), "%d.%d %s", static_cast<int>(std::floor(value * 10 + 0.5)) / 10,
                  static_cast<int>(std::floor(value * 10 + 0.5)) % 10, kUnits[unit]);
  } else {
    std::snprintf(text.data(), text.size(), "%lld %s", static_cast<long long>(std::llround(value)), kUnits[unit]);
  }
  return text.data();
}

namespace {

std::string folder_text(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path shown = folder.empty() ? std::filesystem::current_path(ec) : folder;
  // A path ending in a separator has no file name; its parent is the same folder without the
  // separator.
  if (!shown.has_filename()) shown = shown.parent_path();
  const std::string name = display_name(shown);
  return curly_quoted(name == "file" ? path_to_text(shown) : name);
}

std::string way_out(bool zoomable) {
  return zoomable ? "choose a smaller zoom range or another folder." : "free some space or choose another folder.";
}

}  // namespace

std::string no_room_message(std::string_view file_name, const std::filesystem::path& folder, uint64_t needed,
                            uint64_t free, bool zoomable) {
  return curly_quoted(file_name) + " needs about " + decimal_size(needed) + " of free space in " + folder_text(folder) +
         ", " + decimal_size(free) + " is free: " + way_out(zoomable);
}

// Both numbers must be present, the free one first: "Free disk space available is 500 bytes,
// whereas 900" gives free 500 and needed 900.
std::optional<FreeSpaceRefusal> find_free_space_refusal(std::string_view tool_text) {
  std::size_t at = 0;
  const auto free = number_after(tool_text, "Free disk space available is ", at);
  if (!free) return std::nullopt;
  const auto needed = number_after(tool_text, "bytes, whereas ", at);
  if (!needed) return std::nullopt;
  return FreeSpaceRefusal{*free, *needed};
}

// The refusal with figures is tried first because it makes the fuller message. None means the text
// shows no sign of a full disk, so the caller keeps its own failure.
std::optional<std::string> out_of_space_message(std::string_view tool_text, std::string_view file_name,
                                                const std::filesystem::path& folder, bool zoomable) {
  if (const auto refusal = find_free_space_refusal(tool_text)) {
    return no_room_message(file_name, folder, refusal->needed, refusal->free, zoomable);
  }
  // The system's words for a full disk, as the tools pass them on (POSIX and Windows), and
  // SQLite's, as the tile writer passes them on.
  for (std::string_view full :
       {"No space left on device", "not enough space on the disk", "database or disk is full"}) {
    if (tool_text.find(full) != std::string_view::npos) {
      return curly_quoted(file_name) + " ran out of free space in " + folder_text(folder) + ": " + way_out(zoomable);
    }
  }
  return std::nullopt;
}

namespace {

// Enough for the files a page or a batch measured just before running them.
constexpr std::size_t kRememberedRooms = 256;

struct InputStamp {
  fs::file_time_type written;
  uint64_t bytes = 0;
};

std::optional<InputStamp> stamp_of(const std::string& input) {
  std::error_code ec;
  const fs::path path = path_from_utf8(input);
  const auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto bytes = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return InputStamp{written, bytes};
}

// Two requests that differ only in id count as the same measurement.
ConvertRequest without_id(ConvertRequest req) {
  req.id.clear();
  return req;
}

}  // namespace

void MeasuredRooms::remember(const ConvertRequest& req, uint64_t needed_bytes) {
  const auto stamp = stamp_of(req.input_path);
  if (!stamp) return;
  Entry entry{without_id(req), stamp->written, stamp->bytes, needed_bytes};
  std::lock_guard lock(m_mutex);
  // Keeps at most one entry per request, so needed_for can stop at the first match. New entries go
  // to the front, so the one dropped at the limit is the oldest.
  std::erase_if(m_entries, [&](const Entry& e) { return e.req == entry.req; });
  m_entries.push_front(std::move(entry));
  if (m_entries.size() > kRememberedRooms) m_entries.pop_back();
}

std::optional<uint64_t> MeasuredRooms::needed_for(const ConvertRequest& req) const {
  const auto stamp = stamp_of(req.input_path);
  if (!stamp) return std::nullopt;
  const ConvertRequest key = without_id(req);
  std::lock_guard lock(m_mutex);
  for (const Entry& e : m_entries) {
    if (e.req == key) {
      if (e.input_written != stamp->written || e.input_bytes != stamp->bytes) return std::nullopt;
      return e.needed;
    }
  }
  return std::nullopt;
}

Status check_room_for_run(const Resources& app, const ConvertRequest& req, const JobContext& job, unsigned threads,
                          const FreeSpaceSource& free_space, const MeasuredRooms& measured) {
  Status verdict = ok();
  if (const auto needed = measured.needed_for(req)) {
    const fs::path folder = conversion_names(req, 0).output.parent_path();
    // Unknown free space does not block the run, and a need exactly equal to the free space
    // passes.
    if (auto free = free_space(folder); free && *needed > *free) {
      verdict = Failure{no_room_message(display_name(path_from_utf8(req.input_path)), folder, *needed, *free,
                                        req.output_format == "pmtiles"),
                        FailureCode::kUnusableChoice};
    }
  } else {
    // The run's own bar starts with its first tool; the measuring says nothing to it.
    NullEventSink quiet;
    const JobContext measuring{job.id, quiet, job.state};
    auto estimate = estimate_output(app, req, measuring, threads, free_space);
    // An estimate that fails for a reason other than a cancel leaves the verdict ok: the run goes
    // ahead.
    if (!estimate && (estimate.code() == FailureCode::kCancelled || job.cancelled())) {
      verdict = cancel_failure();
    } else if (estimate && estimate->no_room) {
      verdict = Failure{*estimate->no_room, FailureCode::kUnusableChoice};
    }
  }
  // Only a run stopped here drops its cancel request; on ok, one made meanwhile stays in place for
  // the run.
  if (!verdict) job.state.clear_cancel_request(job.id);
  return verdict;
}

}  // namespace quillet
