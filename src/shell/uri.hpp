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

// The path of a "file:" URI (host empty or "localhost"), percent escapes decoded to the
// path's bytes; nothing for other URIs.
std::optional<std::string> file_uri_to_path(std::string_view uri);

// A path as the page holds it: the path itself when it is UTF-8, else its "file://" URI, so
// that its bytes come back whole while the page shows the name as text (a page string can
// hold only text).
std::string path_for_page(std::string_view bytes);

// The path the page means: a "file:" URI from path_for_page decoded to its bytes, any other
// text as it stands.
std::string path_from_page(std::string_view text);

// The file paths of a text/uri-list, as the page holds them (path_for_page): one URI a line,
// "#" lines are comments, other schemes skipped.
std::vector<std::string> paths_from_uri_list(std::string_view text);

}  // namespace quillet::shell
