#include "convert/space.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "base/text.hpp"

namespace quillet {
namespace {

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
  while (value >= 999.5 && unit + 1 < kUnits.size()) {
    value /= 1000.0;
    ++unit;
  }
  std::array<char, 32> text{};
  // One decimal below ten, where a whole number would hide a tenth of the figure.
  if (value < 9.95) {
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

std::optional<FreeSpaceRefusal> find_free_space_refusal(std::string_view tool_text) {
  std::size_t at = 0;
  const auto free = number_after(tool_text, "Free disk space available is ", at);
  if (!free) return std::nullopt;
  const auto needed = number_after(tool_text, "bytes, whereas ", at);
  if (!needed) return std::nullopt;
  return FreeSpaceRefusal{*free, *needed};
}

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

}  // namespace quillet
