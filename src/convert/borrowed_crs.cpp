/*
 * Finds a coordinate system for a raster whose report names none. borrowed_crs chooses the source,
 * an assigned code before a .prj beside the raster, and hands its text to resolve_srs. That runs
 * gdal_translate to write a VRT on standard output, and vrt_srs_text cuts the WKT back out of it.
 * A cancel is passed on as a failure from either source; other errors end the call only for an
 * assigned code.
 */
#include "convert/borrowed_crs.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

#include "base/text.hpp"
#include "convert/process.hpp"
#include "convert/runner.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

// A .prj is one line of WKT; anything far larger is not one.
constexpr std::uintmax_t kMaxPrjBytes = 64 * 1024;

// One pass over the input, so decoded text is never decoded again: "&amp;lt;" gives "&" for its
// first five characters, then "lt;" is copied, which leaves "&lt;" and not "<". An ampersand that
// starts none of the five entities is copied as it stands.
std::string xml_unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : kEntities) {
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// WKT opens with a keyword and a bracket ("PROJCS[", "GEOGCRS["). GDAL would take other text as
// a file name or a URL to read the system from: a .prj must not point anywhere else.
bool is_wkt(std::string_view text) {
  std::size_t i = 0;
  // Digits and underscores count only after the first letter. "EPSG:4326" stops at the colon with
  // i = 4 and is refused, while "PROJCS[" stops at the bracket with i = 6 and passes.
  while (i < text.size() && ((text[i] >= 'A' && text[i] <= 'Z') || (text[i] >= 'a' && text[i] <= 'z') ||
                             (i > 0 && (text[i] == '_' || (text[i] >= '0' && text[i] <= '9'))))) {
    ++i;
  }
  return i > 0 && i < text.size() && text[i] == '[';
}

std::optional<std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // The size is checked before the file is opened, so an oversized one is never read into memory.
  if (ec || size > kMaxPrjBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<fs::path> sidecar_prj(const fs::path& raster) {
  // Only the last extension is replaced: "scan.v2.tif" looks for "scan.v2.prj".
  const fs::path exact = fs::path(raster).replace_extension(".prj");
  std::error_code ec;
  if (fs::is_regular_file(exact, ec)) return exact;
  // A bare file name has an empty parent path, which cannot be listed as a folder; "." stands for
  // it.
  const fs::path dir = raster.parent_path().empty() ? fs::path(".") : raster.parent_path();
  const std::string wanted = path_to_text(exact.filename());
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // When several names differ only in letter case, the first one the folder lists wins, and that
    // order is unspecified.
    if (iequals_ascii(path_to_text(it->path().filename()), wanted) && it->is_regular_file(ec)) return it->path();
  }
  return std::nullopt;
}

std::string vrt_srs_text(std::string_view vrt) {
  const auto open = vrt.find("<SRS");
  if (open == std::string_view::npos) return "";
  // The opening tag may carry attributes, so the body starts after its ">" and not at a fixed
  // distance from "<SRS". An end tag found before that ">" gives "", since the length below would
  // otherwise wrap around.
  const auto body = vrt.find('>', open);
  const auto close = vrt.find("</SRS>", open);
  if (body == std::string_view::npos || close == std::string_view::npos || close < body) return "";
  return xml_unescaped(vrt.substr(body + 1, close - body - 1));
}

Result<std::string> resolve_srs(const Resources& app, const fs::path& raster, const std::string& srs,
                                const JobContext* job) {
  // A VRT of the raster with the system assigned, written to standard output: GDAL checks the
  // text and writes it back as WKT, without touching the raster.
  auto vrt =
      run_tool_once(gdal_tool_path(app, "gdal_translate"),
                    {"-q", "-if", "GTiff", "-of", "VRT", "-a_srs", srs, tool_path_argument(raster), "/vsistdout/"},
                    engine_environment(app), job);
  // Handed on unchanged and before the other errors, because borrowed_crs tells a cancel by its
  // code alone.
  if (!vrt && vrt.code() == FailureCode::kCancelled) return std::move(vrt).failure();
  if (!vrt) {
    const auto lines = split_lines(vrt.error());
    return fail(lines.empty() ? std::string("unknown error") : std::string(trim_unicode(lines.back())));
  }
  std::string wkt = vrt_srs_text(*vrt);
  // A run that succeeds can still yield no usable text. Failing here means a caller that gets a
  // value never holds a blank WKT.
  if (trim_unicode(wkt).empty()) return fail("GDAL gave no coordinate system for it");
  return wkt;
}

Result<std::optional<BorrowedCrs>> borrowed_crs(const Resources& app, const fs::path& raster,
                                                std::string_view report_wkt, const std::optional<std::string>& assigned,
                                                const JobContext* job) {
  // A raster with its own system ends here, before any file or tool is touched. The empty optional
  // is a success: nothing to borrow, as opposed to a failure.
  if (!trim_unicode(report_wkt).empty()) return std::optional<BorrowedCrs>{};
  if (assigned) {
    auto wkt = resolve_srs(app, raster, *assigned, job);
    if (!wkt && wkt.code() == FailureCode::kCancelled) return std::move(wkt).failure();
    if (!wkt) return fail(*assigned + " is not a coordinate system this program knows (" + wkt.error() + ").");
    return std::optional<BorrowedCrs>{BorrowedCrs{std::move(*wkt), std::nullopt}};
  }
  const auto prj = sidecar_prj(raster);
  if (!prj) return std::optional<BorrowedCrs>{};
  const auto text = read_small_file(*prj);
  // Trimmed first, since is_wkt wants a letter at the very start and a leading blank or line break
  // would refuse good WKT.
  if (!text || !is_wkt(trim_unicode(*text))) return std::optional<BorrowedCrs>{};
  auto wkt = resolve_srs(app, raster, std::string(trim_unicode(*text)), job);
  // Without this check a cancel would pass for an unreadable sidecar, and the caller would go on
  // as if there were none.
  if (!wkt && wkt.code() == FailureCode::kCancelled) return std::move(wkt).failure();
  if (!wkt) return std::optional<BorrowedCrs>{};
  return std::optional<BorrowedCrs>{BorrowedCrs{std::move(*wkt), display_name(*prj)}};
}

}  // namespace quillet
