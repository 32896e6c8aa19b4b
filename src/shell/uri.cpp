/*
 * Takes URIs apart by plain string work, to judge navigations and links and to turn file URIs into
 * paths and back. scheme_of comes first in most checks, and origin_of builds on it for comparing
 * pages. Text that does not fit is reported through an empty string, false or no value, not by an
 * exception. path_for_page and path_from_page form a pair and must change together, since one has
 * to undo the other's escaping.
 */
#include "shell/uri.hpp"

#include <cctype>

#include "base/text.hpp"

namespace quillet::shell {
namespace {

// The scheme before ':' when it is well formed (letter, then letters, digits, "+-."), else "".
std::string scheme_of(std::string_view uri) {
  // The first colon decides, so "a/b:c" has no scheme: the slash before the colon is not an
  // allowed character.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return {};
  for (size_t i = 1; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return lower_ascii(uri.substr(0, colon));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // The bounds checks turn an escape cut off by the end of the text into -1, the same as a bad
      // digit. For "%41" the digits 4 and 1 give 4 * 16 + 1 = 65, the letter A, and the index then
      // skips both digits.
      const int hi = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out += text[i];
  }
  return out;
}

std::string origin_of(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme.empty()) return {};
  std::string_view rest = uri.substr(scheme.size() + 1);
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Credentials are not part of an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return scheme + "://" + lower_ascii(authority);
}

bool navigation_allowed(std::string_view uri, std::string_view app_origin) {
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  const std::string origin = origin_of(uri);
  // The emptiness test keeps a URI without an origin from matching an empty `app_origin`.
  return !origin.empty() && origin == lower_ascii(app_origin);
}

bool opens_externally(std::string_view uri) {
  const std::string scheme = scheme_of(uri);
  if (scheme == "http" || scheme == "https") return !origin_of(uri).empty();
  // Needs at least one character after the colon, so a bare "mailto:" is refused.
  if (scheme == "mailto" || scheme == "tel") return uri.size() > scheme.size() + 1;
  return false;
}

std::optional<std::string> file_uri_to_path(std::string_view uri) {
  if (scheme_of(uri) != "file") return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string host = lower_ascii(rest.substr(0, slash));
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // The cut comes before decoding, so an escaped "%23" or "%3F" stays in the file name as "#" or
  // "?".
  if (const auto end = rest.find_first_of("?#"); end != std::string_view::npos) rest = rest.substr(0, end);
  // Dereferencing is fine here because only strict decoding can return no value.
  std::string bytes = *percent_decode(rest, /*strict=*/false);
  // A decoded "%00" would end the path early in calls that take C strings.
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  return bytes;
}

std::string path_for_page(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Slashes stay as they are to keep the folder structure; a byte such as 0xE9 becomes "%E9", high
  // four bits first.
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4U];
      uri += kHex[b & 0xFU];
    }
  }
  return uri;
}

std::string path_from_page(std::string_view text) {
  if (scheme_of(text) != "file") return std::string(text);
  // The folder of a file at the top: the page cuts "file:///x" at its last slash.
  if (text.size() == 7 && text.substr(4) == "://") return "/";
  // A file URI that names another host, for example, yields no path, and its text is then returned
  // unchanged.
  return file_uri_to_path(text).value_or(std::string(text));
}

std::vector<std::string> paths_from_uri_list(std::string_view text) {
  std::vector<std::string> paths;
  for (std::string_view line : split_lines(text)) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Checked after trimming, so an indented "#" line is still a comment and a line of blanks is
    // skipped.
    if (line.empty() || line.front() == '#') continue;
    if (auto path = file_uri_to_path(line)) paths.push_back(path_for_page(*path));
  }
  return paths;
}

}  // namespace quillet::shell
