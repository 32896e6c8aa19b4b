/*
 * Lists a folder's direct entries with their kind, and resolves a folder to one canonical path.
 * File system errors arrive through error codes, not exceptions.
 */
#include <system_error>

#include "convert/folder_listing.hpp"

namespace quillet {

Result<std::vector<FolderEntry>> list_folder_entries(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::vector<FolderEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(ec.message());
    FolderEntry e;
    e.path = it->path();
    // Kept apart from ec, so an entry whose type cannot be read stays in the list with both flags
    // false.
    std::error_code type_ec;
    // A junction or link counts as what it names.
    const auto st = std::filesystem::status(e.path, type_ec);
    e.is_folder = !type_ec && std::filesystem::is_directory(st);
    e.is_file = !type_ec && std::filesystem::is_regular_file(st);
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end one, so its error is seen here.
  if (ec) return fail(ec.message());
  return out;
}

std::filesystem::path folder_identity(const std::filesystem::path& folder) {
  std::error_code ec;
  auto real = std::filesystem::canonical(folder, ec);
  return ec ? folder : real;
}

}  // namespace quillet
