#include "convert/input_format.hpp"

#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMagicBytes = 16;
// Classic and BigTIFF, in both byte orders.
constexpr std::array<std::string_view, 4> kTiffMagic = {std::string_view("II*\0", 4), std::string_view("MM\0*", 4),
                                                        std::string_view("II+\0", 4), std::string_view("MM\0+", 4)};
constexpr std::string_view kSqliteMagic("SQLite format 3\0", 16);
// What GDAL looks for beside a GeoTIFF and opens with any driver it has.
constexpr std::array<std::string_view, 2> kSideFiles = {".ovr", ".msk"};
// An overview file may have overviews and a mask of its own; a chain this long is no map's.
constexpr int kMaxSideDepth = 8;

// The first bytes of the file, nothing when there is no file, or the system's reason it cannot
// be read.
Result<std::optional<std::string>> head_of(const fs::path& path) {
  const int fd = file_io::open_read(path);
  if (fd < 0 && errno == ENOENT) return std::optional<std::string>();
  if (fd < 0) {
    return fail("can't read " + curly_quoted(display_name(path)) + ": " + std::system_category().message(errno));
  }
  std::string head(kMagicBytes, '\0');
  const std::int64_t n = file_io::read_at(fd, head.data(), head.size(), 0);
  const int err = errno;
  file_io::close(fd);
  if (n < 0) return fail("can't read " + curly_quoted(display_name(path)) + ": " + std::system_category().message(err));
  head.resize(static_cast<std::size_t>(n));
  return std::optional<std::string>(std::move(head));
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool is_tiff(std::string_view head) {
  for (const auto magic : kTiffMagic) {
    if (head.starts_with(magic)) return true;
  }
  return false;
}

std::string not_geotiff_text(const fs::path& input) {
  return curly_quoted(display_name(input)) +
         " is not a GeoTIFF (its content is another format); export the map as a GeoTIFF and add that file instead.";
}

}  // namespace

Status require_geotiff(const fs::path& input) {
  auto head = head_of(input);
  if (!head) return std::move(head).failure();
  // A missing file passes: the step that opens it says so.
  if (!*head) return ok();
  if (!is_tiff(**head)) return fail(not_geotiff_text(input));

  const fs::path dir = input.parent_path().empty() ? fs::path(".") : input.parent_path();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(path_utf8(it->path().filename()));
  }
  // A folder that cannot be listed: GDAL then tries the names as they are, in both letter cases.
  const bool listed = !ec;
  const auto name = final_component(input);
  if (!name) return ok();
  // Breadth first from the input's own name: each side file found is looked at in turn.
  std::deque<std::pair<std::string, int>> pending = {{*name, 0}};
  while (!pending.empty()) {
    const auto [owner, depth] = pending.front();
    pending.pop_front();
    if (depth >= kMaxSideDepth) continue;
    for (const auto suffix : kSideFiles) {
      const std::string wanted = owner + std::string(suffix);
      const std::vector<std::string> guesses = {wanted, owner + upper_ascii(suffix)};
      for (const auto& candidate : listed ? names : guesses) {
        if (!iequals_ascii(candidate, wanted)) continue;
        const fs::path side = dir / path_from_utf8(candidate);
        if (fs::is_directory(side, ec)) continue;
        // A link would put another file's pixels into the output as the map's own.
        if (fs::is_symlink(side, ec)) {
          return fail(curly_quoted(display_name(side)) + " beside " + curly_quoted(display_name(input)) +
                      " is a link to another file, which GDAL would read with the map; remove it, or put the file "
                      "itself there, then try again.");
        }
        auto side_head = head_of(side);
        if (!side_head) return std::move(side_head).failure();
        if (!*side_head) continue;  // gone since the listing
        if (!is_tiff(**side_head)) {
          return fail(curly_quoted(display_name(side)) + " beside " + curly_quoted(display_name(input)) +
                      " is not a GeoTIFF, yet GDAL would read it with the map (as its overviews or mask); remove or "
                      "rename it, then try again.");
        }
        pending.emplace_back(candidate, depth + 1);
      }
    }
  }
  return ok();
}

Status require_mbtiles(const fs::path& input) {
  auto head = head_of(input);
  if (!head) return std::move(head).failure();
  if (*head && !(*head)->starts_with(kSqliteMagic)) {
    return fail(curly_quoted(display_name(input)) +
                " is not an MBTiles database (its content is another format); choose the .mbtiles file the tiles "
                "were exported to.");
  }
  return ok();
}

}  // namespace quillet
