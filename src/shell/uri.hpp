#pragma once
// URI rules of the window: which origin a page has, where the main frame may go, which
// links open with the system's handler, and the paths a file drop carries.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::shell {

// Decodes %XX escapes. A "%" not followed by two hex digits is refused when `strict`, and kept
// as it stands otherwise.
std::optional<std::string> percent_decode(std::string_view text, bool strict);

// "scheme://host[:port]" with scheme and host lower-cased; "" for a URI without an authority.
std::string origin_of(std::string_view uri);

// A navigation of any frame stays on the app's origin (or a blank document).
bool navigation_allowed(std::string_view uri, std::string_view app_origin);

// A link that asked for a new window may go to the system's handler: http, https, mailto, tel.
bool opens_externally(std::string_view uri);

// The path of a "file:" URI (host empty or "localhost"), percent escapes decoded, with
// bytes that are not UTF-8 replaced by U+FFFD; nothing for other URIs.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// The file paths of a text/uri-list: one URI a line, "#" lines are comments, other schemes skipped.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace quillet::shell
