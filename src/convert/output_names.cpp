#include "convert/output_names.hpp"

#include <array>
#include <cstdio>

#include "base/text.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

// Room left after the scratch prefix for ".__tmp.out.pmtiles" and what the tools append
// (".aux.xml", "-journal", ".tmp-{pid}").
constexpr std::size_t kScratchReserve = 48;
// 255 - 48 leaves 207 bytes for the prefix, variant included.
constexpr std::size_t kMaxScratchPrefix = kMaxFileNameBytes - kScratchReserve;
constexpr std::size_t kHashText = 17;  // "~" and 16 hex digits

// The longest start of `text` of at most `limit` bytes that ends at a character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the byte that
  // starts it. With "é" (C3 A9) and a limit of 1, the cut falls on A9 and moves to 0, giving "".
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
  return std::string(text.substr(0, cut));
}

// The arithmetic is fixed and wraps at 64 bits, so separate processes get the same text for the
// same name. They must, or they would not meet at the same lock file.
std::string hash_text(std::string_view text) {
  constexpr std::uint64_t kOffset = 14695981039346656037ULL;
  constexpr std::uint64_t kPrime = 1099511628211ULL;
  std::uint64_t h = kOffset;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= kPrime;
  }
  // One byte more than the text, for the zero that snprintf writes at the end.
  std::array<char, kHashText + 1> buf{};
  std::snprintf(buf.data(), buf.size(), "~%016llx", static_cast<unsigned long long>(h));
  return buf.data();
}

// What follows the mark in the names a run makes.
// "warp.vrt": the description of the warped top zoom the raster chain cuts into bands.
constexpr std::array<std::string_view, 8> kScratchForms = {"tif",         "mbtiles",          "out.tif", "out.tiff",
                                                           "out.pmtiles", "partial_tiles.db", "lock",    "warp.vrt"};
// What the tools add to a name they were given (GDAL's side files, SQLite's journals, the
// packer's temporary output "{name}.tmp-{pid}").
// ".spill": the archive writer's contents waiting beside the archive of a tile package chain.
constexpr std::array<std::string_view, 9> kToolSuffixes = {".aux.xml", ".ovr", ".ovr.tmp", ".msk",  "-journal",
                                                           "-wal",     "-shm", ".tmp-",    ".spill"};

bool is_tool_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  for (const auto suffix : kToolSuffixes) {
    // This suffix needs a process id after it: ".tmp-812" passes, ".tmp-" and ".tmp-x" do not.
    if (suffix == ".tmp-" && rest.starts_with(suffix)) {
      const auto digits = rest.substr(suffix.size());
      return !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    }
    if (rest == suffix) return true;
  }
  return false;
}

}  // namespace

std::string conversion_stem(const fs::path& input) {
  // The name's own bytes, text or not: a shared stand-in would give two inputs one output.
  const auto name = final_component(input);
  if (!name) return "output";
  const auto dot = name->rfind('.');
  return dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
}

std::string output_file_name(const ConvertRequest& req) {
  const std::string stem = conversion_stem(path_from_utf8(req.input_path));
  // A "tiff" input keeps its spelling: scan.tiff becomes scan_cog.tiff; other inputs get "tif".
  if (req.output_format == "cog") {
    return stem + "_cog." + (lowered_extension(path_from_utf8(req.input_path)) == "tiff" ? "tiff" : "tif");
  }
  return stem + "." + req.output_format;
}

fs::path output_path(const ConvertRequest& req) {
  return path_from_utf8(req.output_dir) / path_from_utf8(output_file_name(req));
}

ConversionNames conversion_names(const ConvertRequest& req, unsigned scratch_variant) {
  const std::string variant = scratch_variant > 0 ? "-" + std::to_string(scratch_variant) : "";
  const std::string prefix =
      cut_utf8(conversion_stem(path_from_utf8(req.input_path)), kMaxScratchPrefix - variant.size()) + variant;
  const std::string output_name = output_file_name(req);
  std::string lock_name = output_name + std::string(kOutputLockSuffix);
  if (lock_name.size() > kMaxFileNameBytes) {
    lock_name = cut_utf8(output_name, kMaxFileNameBytes - kOutputLockSuffix.size() - kHashText) +
                hash_text(output_name) + std::string(kOutputLockSuffix);
  }
  const std::string out_ext =
      req.output_format == "cog" ? path_utf8(path_from_utf8(output_name).extension()) : ".pmtiles";
  const fs::path dir = path_from_utf8(req.output_dir);
  const std::string scratch = prefix + std::string(kScratchMark);
  auto in_dir = [&dir](const std::string& name) { return dir / path_from_utf8(name); };
  return {output_path(req),
          in_dir(lock_name),
          prefix,
          in_dir(scratch + "lock"),
          in_dir(scratch + "tif"),
          in_dir(scratch + "mbtiles"),
          in_dir(scratch + "out" + out_ext)};
}

std::optional<std::string> scratch_owner(std::string_view file_name) {
  const auto at = file_name.rfind(kScratchMark);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view rest = file_name.substr(at + kScratchMark.size());
  for (const auto form : kScratchForms) {
    if (rest.starts_with(form) && is_tool_suffix(rest.substr(form.size()))) return std::string(file_name.substr(0, at));
  }
  // A band of the top zoom's render: "band{n}.mbtiles", the tile writer's own
  // "band{n}.partial_tiles.db" while it works, and "band{n}.tif", the band's warped pixels.
  constexpr std::string_view kBand = "band";
  if (rest.starts_with(kBand)) {
    std::size_t digits = kBand.size();
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    const std::string_view after = rest.substr(digits);
    for (const std::string_view end :
         {std::string_view(".mbtiles"), std::string_view(".partial_tiles.db"), std::string_view(".tif")}) {
      if (digits > kBand.size() && after.starts_with(end) && is_tool_suffix(after.substr(end.size()))) {
        return std::string(file_name.substr(0, at));
      }
    }
  }
  return std::nullopt;
}

namespace {
// Written and tested through this one constant; lock files holding a different text would no
// longer count as ours.
constexpr std::string_view kLockSignature = "quillet conversion lock\n";
}  // namespace

std::string lock_content(std::uint64_t process_id) {
  return std::string(kLockSignature) + "pid " + std::to_string(process_id) + "\n";
}

// Only the start is compared, so the process id after it may be anything.
bool is_lock_content(std::string_view content) { return content.starts_with(kLockSignature); }

}  // namespace quillet
