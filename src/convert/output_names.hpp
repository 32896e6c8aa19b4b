#pragma once
// The names a conversion uses in its output folder: the output, the scratch files the
// chain writes (its output among them, until it is complete) and the lock files that
// claim both across processes.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/records.hpp"

namespace quillet {

// The longest file name (one path component, in bytes) the planner makes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// What marks a scratch name: "{prefix}.__tmp.{rest}".
inline constexpr std::string_view kScratchMark = ".__tmp.";

struct ConversionNames {
  std::filesystem::path output;          // what the user gets
  std::filesystem::path output_lock;     // beside the output: claims it across processes
  std::string scratch_prefix;            // every scratch name is "{prefix}.__tmp.{rest}"
  std::filesystem::path scratch_lock;    // "{prefix}.__tmp.lock": claims the prefix
  std::filesystem::path scratch_raster;  // "{prefix}.__tmp.tif"
  std::filesystem::path scratch_tiles;   // "{prefix}.__tmp.mbtiles"
  std::filesystem::path scratch_output;  // "{prefix}.__tmp.out.{ext}": the chain's output until renamed
};

// The stem of the input (its file name without the last extension, as bytes, whether they are
// text or not), or "output" for a path without a file name.
std::string conversion_stem(const std::filesystem::path& input);

// "{}_cog.{}" (tif or tiff) for "cog", else "{}.{}" with the format as sent.
std::string output_file_name(const ConvertRequest& req);

// Where the request's output goes: that name in its output folder.
std::filesystem::path output_path(const ConvertRequest& req);

// Names in the output folder. Variant 0 uses the stem as scratch prefix, variant n > 0
// "{stem}-{n}", to keep simultaneous conversions apart. A stem too long for the scratch
// names and what the tools derive from them is cut; a long output name gets a shortened
// lock name that still differs from output to output.
ConversionNames conversion_names(const ConvertRequest& req, unsigned scratch_variant);

// The prefix of a scratch name ("a.__tmp.tif.aux.xml" -> "a"), or nothing for a name
// without the mark. The last mark counts, since a stem may hold one.
std::optional<std::string> scratch_owner(std::string_view file_name);

// What a lock file says about its owner; a lock file without it is not one of ours.
std::string lock_content(std::uint64_t process_id);
bool is_lock_content(std::string_view content);

// The file name of a lock beside the output: "{output name}.__lock".
inline constexpr std::string_view kOutputLockSuffix = ".__lock";

}  // namespace quillet
