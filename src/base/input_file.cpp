/*
 * Decides from a path's type whether an input may be opened, and words the refusal.
 */
#include "base/input_file.hpp"

#include "base/file_io.hpp"
#include "base/text.hpp"

namespace quillet {

std::string not_a_regular_file_text(const std::filesystem::path& path) {
  return curly_quoted(display_name(path)) +
         " is not a regular file (a folder, pipe or device); choose the map file itself.";
}

Status require_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto type = std::filesystem::status(path, ec).type();
  // A status error that leaves the type unknown passes as well, so the step that opens the file
  // can report the cause.
  const bool plain = type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::regular ||
                     (ec && type == std::filesystem::file_type::none);
  if (!plain || file_io::names_a_device(path)) return fail(not_a_regular_file_text(path));
  return ok();
}

}  // namespace quillet
