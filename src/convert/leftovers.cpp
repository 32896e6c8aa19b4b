/*
 * Clears a folder of files whose conversion is gone, using the lock files as proof. A sweep lists
 * the names, tries to take each lock it recognises by suffix, and for a scratch lock removes the
 * files of that prefix before the lock itself.
 */
#include "convert/leftovers.hpp"

#include <system_error>

#include "base/text.hpp"
#include "convert/file_system.hpp"
#include "convert/output_names.hpp"

namespace quillet {
namespace fs = std::filesystem;

namespace {

// An empty path can't be opened as a directory; "." stands for the current one.
fs::path folder(const fs::path& dir) { return dir.empty() ? fs::path(".") : dir; }

bool ends_with(const std::string& name, std::string_view suffix) { return name.ends_with(suffix); }

}  // namespace

// The names are gathered before any caller deletes, so removals don't disturb a running directory
// walk.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder(dir), ec), end; !ec && it != end; it.increment(ec)) {
    names.insert(path_utf8(it->path().filename()));
  }
  return names;
}

void remove_scratch_of(const fs::path& dir, const std::string& prefix, const std::set<std::string>& keep) {
  const std::string lock_name = prefix + std::string(kScratchMark) + "lock";
  for (const auto& name : names_in(dir)) {
    if (name == lock_name || keep.contains(name)) continue;
    // The owner must match in full: prefix "a" leaves "a-1.__tmp.tif" to its own run.
    if (scratch_owner(name) != prefix) continue;
    // The error is dropped on purpose of going on: one file that can't be removed does not stop
    // the rest.
    std::error_code ec;
    fs::remove(folder(dir) / path_from_utf8(name), ec);
  }
}

void sweep_leftovers(const fs::path& dir) {
  const std::string scratch_lock_tail = std::string(kScratchMark) + "lock";
  for (const auto& name : names_in(dir)) {
    const bool scratch_lock = ends_with(name, scratch_lock_tail) && name.size() > scratch_lock_tail.size();
    const bool output_lock = ends_with(name, kOutputLockSuffix) && name.size() > kOutputLockSuffix.size();
    if (!scratch_lock && !output_lock) continue;
    // Taking the lock proves its owner is gone; holding it keeps a new run off the prefix
    // while its files go.
    auto lock = LockFile::acquire(folder(dir) / path_from_utf8(name), false, "");
    if (!lock || !*lock) continue;
    // Leaving the loop body here releases the lock but does not delete the file.
    if (!is_lock_content((*lock)->previous_content())) continue;
    // Cutting the tail off "a.__tmp.lock" leaves the prefix "a".
    if (scratch_lock) remove_scratch_of(dir, name.substr(0, name.size() - scratch_lock_tail.size()), {});
    (*lock)->remove();
  }
}

}  // namespace quillet
