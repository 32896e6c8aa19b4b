#pragma once
// Text helpers shared by every subsystem: lossy UTF-8, full Unicode lower-casing
// and white space (ICU), and paths turned into text for users, the page and tools.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Full Unicode lower-casing (KELVIN SIGN -> "k", "İ" -> "i̇"); input is taken lossily.
std::string unicode_lower(std::string_view utf8);

// Strips Unicode White_Space from both ends.
std::string_view trim_unicode(std::string_view utf8);

// A-Z lowered, every other byte kept: for schemes, hosts and format keywords.
char lower_ascii(char c);
std::string lower_ascii(std::string_view text);

// ASCII-only case-insensitive equality, for format keywords.
bool iequals_ascii(std::string_view a, std::string_view b);

// Lines split at LF, with a CR right before the LF dropped; the last line need not end with LF.
std::vector<std::string_view> split_lines(std::string_view text);

// A path as the byte string that UTF-8 interfaces (SQLite's file names among them) take:
// the native bytes unchanged on POSIX, the UTF-16 name converted on Windows (where an
// unpaired surrogate gives bytes that are not UTF-8, so such a name is no text).
std::string path_utf8(const std::filesystem::path& path);
// The reverse, for paths that arrive as text (from the page or the command line).
std::filesystem::path path_from_utf8(std::string_view bytes);

// A path as text, with every part the platform cannot represent replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

// The final component of a path for messages, or "file" when it has none that is valid text.
std::string display_name(const std::filesystem::path& path);

// Extension of the final component (text after its last "."), lower-cased with full Unicode rules.
// A component whose only dot is its first character, and "..", have none; invalid UTF-8 counts as none.
std::string lowered_extension(const std::filesystem::path& path);

// The final component without its last extension (same dot rule as lowered_extension),
// or nothing when there is no final component or it is not valid UTF-8.
std::optional<std::string> file_stem_text(const std::filesystem::path& path);

// The final component of a path as raw bytes, with "." components skipped; nothing for
// a path that ends in "..", a bare root or an empty path.
std::optional<std::string> final_component(const std::filesystem::path& path);

// Wraps a name in the typographic quotation marks U+201C and U+201D.
std::string curly_quoted(std::string_view name);

}  // namespace quillet
