// Byte-range answers for the files the page may read.
#include "shell/file_range.hpp"

#include <algorithm>
#include <charconv>
#include <variant>

#include "shell/uri.hpp"

namespace quillet::shell {
namespace {

// Builds an answer whose body is `text`; `path` stays empty and the span stays zero.
FileAnswer refusal(int status, std::string reason, std::string text) {
  FileAnswer a;
  a.status = status;
  a.reason = std::move(reason);
  a.text = std::move(text);
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}};
  return a;
}

// Accepts digits only, and the whole text must be used up: "12x", "+5", "-5" and a number beyond
// 64 bits all give nothing.
std::optional<uint64_t> whole_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Because `last` is inclusive, 0 to 0 is one byte and an empty span can't be expressed; an empty
// file therefore has no valid range.
struct Span {
  uint64_t first = 0, last = 0;  // inclusive
};

// `kMalformed` is answered with 400, the other two with 416.
enum class RangeError { kMalformed, kSeveral, kUnsatisfiable };

// "bytes=a-b", "bytes=a-", "bytes=-n" against a file of `size` bytes.
std::variant<Span, RangeError> parse_range(std::string_view header, uint64_t size) {
  header = trimmed(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return RangeError::kMalformed;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    const char c = header[i];
    // Compares the unit without regard to ASCII case, so "Bytes=0-9" is accepted too.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i]) return RangeError::kMalformed;
  }
  const std::string_view spec = trimmed(header.substr(kUnit.size()));
  // Tested before the dash is split, so "0-1,5-6" is reported as several ranges and not as a
  // malformed number.
  if (spec.find(',') != std::string_view::npos) return RangeError::kSeveral;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeError::kMalformed;
  const std::string_view from = trimmed(spec.substr(0, dash));
  const std::string_view to = trimmed(spec.substr(dash + 1));
  if (from.empty()) {  // the last n bytes
    auto n = whole_number(to);
    if (!n) return RangeError::kMalformed;
    // The check for an empty file also keeps `size - 1` below from wrapping around.
    if (*n == 0 || size == 0) return RangeError::kUnsatisfiable;
    // For 1000 bytes, "-200" gives 800 to 999. Asking for more than there is, as in "-5000", is
    // cut to the whole file, 0 to 999.
    return Span{size - std::min(*n, size), size - 1};
  }
  auto first = whole_number(from);
  if (!first) return RangeError::kMalformed;
  std::optional<uint64_t> last;
  if (!to.empty()) {
    last = whole_number(to);
    // A reversed pair such as "5-3" is malformed whatever the file's size, so this comes before
    // the comparison with `size`.
    if (!last || *last < *first) return RangeError::kMalformed;
  }
  // This also catches every range on an empty file, so `size - 1` in the next line can't wrap.
  // With 1000 bytes, "990-" and "990-2000" both end at 999, while "1000-" is refused.
  if (*first >= size) return RangeError::kUnsatisfiable;
  return Span{*first, std::min(last.value_or(size - 1), size - 1)};
}

// Uses the same three fields that `FileStamp` compares, so the tag changes whenever the stamp
// does. The quotes are part of the ETag syntax.
std::string etag_of(const FileStamp& s) {
  return "\"" + std::to_string(s.size) + "-" + std::to_string(s.modified_ns) + "-" + std::to_string(s.inode) + "\"";
}

}  // namespace

std::optional<std::string> file_path_for_request(std::string_view request_path) {
  if (request_path.substr(0, kFilePathPrefix.size()) != kFilePathPrefix) return std::nullopt;
  std::string_view encoded = request_path.substr(kFilePathPrefix.size());
  // The query is cut off before decoding, so a "?" or "#" in a file name survives as long as the
  // page sent it as %3F or %23.
  if (const auto query = encoded.find_first_of("?#"); query != std::string_view::npos)
    encoded = encoded.substr(0, query);
  auto decoded = percent_decode(encoded, true);
  // A zero byte is refused because system calls taking C strings would stop at it and open a
  // different, shorter path.
  if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos) return std::nullopt;
  return path_from_page(*decoded);
}

FileAnswer answer_file_request(std::string_view request_path, std::optional<std::string_view> range,
                               const StampOf& allowed, const StampOf& current) {
  const auto path = file_path_for_request(request_path);
  // Not allowed and not there answer alike: the page learns nothing about other paths.
  if (!path) return refusal(404, "Not Found", "no such file");
  // Permission is asked before the disk is looked at, so a path that isn't allowed never reaches
  // `current`.
  const auto seen = allowed(*path);
  if (!seen) return refusal(404, "Not Found", "no such file");
  const auto now = current(*path);
  if (!now) return refusal(404, "Not Found", "the file is gone");
  // A difference in size, time or inode is enough. Answering with bytes of another version would
  // let a reader that fetches piece by piece mix two files.
  if (*now != *seen) return refusal(409, "Conflict", "the file changed since this run wrote or inspected it");

  FileAnswer a;
  a.path = *path;
  a.headers = {{"Accept-Ranges", "bytes"},
               {"ETag", etag_of(*now)},
               {"Cache-Control", "no-store"},
               {"Content-Type", "application/octet-stream"}};
  // Without a Range header the whole file is the body; `kMaxRangeBytes` limits only partial
  // answers.
  if (!range) {
    a.status = 200;
    a.reason = "OK";
    a.length = now->size;
    a.headers.emplace_back("Content-Length", std::to_string(now->size));
    return a;
  }
  const auto parsed = parse_range(*range, now->size);
  if (const auto* error = std::get_if<RangeError>(&parsed)) {
    if (*error == RangeError::kMalformed) return refusal(400, "Bad Request", "malformed Range header");
    FileAnswer r = refusal(416, "Range Not Satisfiable",
                           *error == RangeError::kSeveral ? "one range at a time" : "the range is outside the file");
    // The 416 answer states the real size, from which the client can form a range that fits.
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(now->size));
    return r;
  }
  const Span span = std::get<Span>(parsed);
  a.status = 206;
  a.reason = "Partial Content";
  a.offset = span.first;
  // The limit is 16 MiB, or 16777216 bytes. For "bytes=0-" on a 20000000-byte file the span is 0
  // to 19999999, the length is cut to 16777216, and the header below says "bytes
  // 0-16777215/20000000". The client has to ask again for the rest.
  a.length = std::min(span.last - span.first + 1, kMaxRangeBytes);
  // The end is computed from the shortened length, not from `span.last`, so that it agrees with
  // Content-Length. The length is at least 1 here, so subtracting 1 can't wrap.
  a.headers.emplace_back("Content-Range", "bytes " + std::to_string(a.offset) + "-" +
                                              std::to_string(a.offset + a.length - 1) + "/" +
                                              std::to_string(now->size));
  a.headers.emplace_back("Content-Length", std::to_string(a.length));
  return a;
}

}  // namespace quillet::shell
