#pragma once
// What conversions that died (killed, crashed, power lost) left in an output folder.

#include <filesystem>
#include <set>
#include <string>

namespace quillet {

// The names in the folder ("." for an empty path); nothing when it cannot be read.
std::set<std::string> names_in(const std::filesystem::path& dir);

// Removes, for every scratch lock file of ours in `dir` that no live process holds, the
// scratch files of its prefix and then the lock, and every output lock file of ours that no
// one holds. Files without our patterns, and scratch names no lock file of ours owns, are
// never touched.
void sweep_leftovers(const std::filesystem::path& dir);

// Removes the files in `dir` whose scratch owner is `prefix`, except `keep` and the lock.
void remove_scratch_of(const std::filesystem::path& dir, const std::string& prefix, const std::set<std::string>& keep);

}  // namespace quillet
