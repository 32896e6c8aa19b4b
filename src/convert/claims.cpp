/*
 * Reserves an output name and a set of scratch names for one conversion. OutputClaims::claim locks
 * the output on disk, sweeps the folder, then tries numbered scratch names until one is free both
 * in the in-process sets and on disk. The Claim it returns owns both lock files, and its
 * destructor undoes everything. The sets are shared between threads and guarded by m_mutex; a
 * Claim points back to its OutputClaims, which must therefore outlive it.
 */
#include "convert/claims.hpp"

#include <system_error>

#include "base/text.hpp"
#include "convert/leftovers.hpp"

namespace quillet {
namespace fs = std::filesystem;

// weakly_canonical resolves the part of the path that exists, so an output not yet written still
// gets a key. On an error the path is only tidied as text.
fs::path written_key(const fs::path& p) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : canonical;
}

namespace {

constexpr unsigned kMaxScratchVariants = 1000;

std::string key(const fs::path& p) { return path_utf8(written_key(p)); }

bool present(const fs::path& p) { return file_identity(p).exists; }

std::string folder_text(const fs::path& dir) { return curly_quoted(path_to_text(dir.empty() ? fs::path(".") : dir)); }

Failure cannot_write_in(const fs::path& dir, const std::string& reason) {
  return fail("can't write in the output folder " + folder_text(dir) + ": " + reason);
}

Failure already_written(const fs::path& output) {
  return fail(curly_quoted(display_name(output)) + " is already being written by another conversion.");
}

}  // namespace

Claim::Claim(OutputClaims& owner, ConversionNames names, LockFile output_lock, LockFile scratch_lock,
             std::set<std::string> present_before)
    : m_owner(&owner),
      m_names(std::move(names)),
      m_output_lock(std::move(output_lock)),
      m_scratch_lock(std::move(scratch_lock)),
      m_present_before(std::move(present_before)) {}

Claim::Claim(Claim&& other) noexcept
    : m_owner(other.m_owner),
      m_names(std::move(other.m_names)),
      m_output_lock(std::move(other.m_output_lock)),
      m_scratch_lock(std::move(other.m_scratch_lock)),
      m_present_before(std::move(other.m_present_before)) {
  // Marks the moved-from claim as empty, so its destructor returns at once. Otherwise it would
  // delete the scratch files and release the names while the new claim still uses them.
  other.m_owner = nullptr;
}

Claim::~Claim() {
  if (m_owner == nullptr) return;
  // Nothing here may throw: this runs while an exception leaves the run too.
  try {
    // The order matters: scratch files go while both locks are held, and the names are released
    // last, so no other run can take them during the clean-up.
    std::error_code ec;
    for (const auto* p : {&m_names.scratch_raster, &m_names.scratch_tiles, &m_names.scratch_output}) {
      if (!m_present_before.contains(path_utf8(p->filename()))) fs::remove(*p, ec);
    }
    remove_scratch_of(m_names.output.parent_path(), m_names.scratch_prefix, m_present_before);
  } catch (...) {  // NOLINT(bugprone-empty-catch): clean-up is best effort; the locks still go
  }
  if (m_scratch_lock) m_scratch_lock->remove();
  if (m_output_lock) m_output_lock->remove();
  m_owner->release(m_names);
}

// Takes both keys or neither under one lock, so two threads cannot each get half. A false does not
// say which key was in use.
bool OutputClaims::take(const std::string& output_key, const std::string& prefix_key) {
  std::lock_guard lock(m_mutex);
  if (m_outputs.contains(output_key) || m_prefixes.contains(prefix_key)) return false;
  m_outputs.insert(output_key);
  m_prefixes.insert(prefix_key);
  return true;
}

void OutputClaims::release(const ConversionNames& names) {
  std::lock_guard lock(m_mutex);
  // Both keys are worked out again from the names and must match those claim passed to take: the
  // output, and the scratch lock file for the prefix.
  m_outputs.erase(key(names.output));
  m_prefixes.erase(key(names.scratch_lock));
}

Result<Claim> OutputClaims::claim(const ConvertRequest& req) {
  const ConversionNames first = conversion_names(req, 0);
  const fs::path dir = first.output.parent_path();
  const std::string output_key = key(first.output);
  {
    std::lock_guard lock(m_mutex);
    if (m_outputs.contains(output_key)) return already_written(first.output);
  }
  const std::string content = lock_content(current_process_id());
  // Two ways to miss: an error means the lock file could not be made, an empty result that another
  // run holds it.
  auto output_lock = LockFile::acquire(first.output_lock, true, content);
  if (!output_lock) return cannot_write_in(dir, output_lock.error());
  if (!*output_lock) return already_written(first.output);
  LockFile& held_output = **output_lock;
  auto give_up = [&held_output](Failure failure) -> Result<Claim> {
    held_output.remove();
    return failure;
  };

  // Runs with the output lock held and before the loop, so scratch names freed by the sweep can be
  // chosen below.
  sweep_leftovers(dir);

  for (unsigned n = 0; n < kMaxScratchVariants; ++n) {
    ConversionNames names = conversion_names(req, n);
    if (!take(output_key, key(names.scratch_lock))) {
      std::lock_guard lock(m_mutex);
      // Tells the two refusals of take apart: a taken output ends the claim, a taken prefix only
      // moves on to the next n.
      if (m_outputs.contains(output_key)) return give_up(already_written(first.output));
      continue;
    }
    auto scratch_lock = LockFile::acquire(names.scratch_lock, true, content);
    if (!scratch_lock || !*scratch_lock || present(names.scratch_raster) || present(names.scratch_tiles) ||
        present(names.scratch_output)) {
      // A file we did not make is never used as scratch, so it is never deleted either.
      if (scratch_lock && *scratch_lock) (*scratch_lock)->remove();
      // Gives back the output key as well, which the next round takes again; the output's lock
      // file stays held throughout.
      release(names);
      if (!scratch_lock) return give_up(cannot_write_in(dir, scratch_lock.error()));
      continue;
    }
    std::set<std::string> before;
    for (const auto& name : names_in(dir)) {
      if (scratch_owner(name) == names.scratch_prefix) before.insert(name);
    }
    // The lock file was made a moment ago by this claim, so it does not count as a file that stood
    // there before.
    before.erase(path_utf8(names.scratch_lock.filename()));
    return Claim(*this, std::move(names), std::move(held_output), std::move(**scratch_lock), std::move(before));
  }
  return give_up(fail("no free scratch file name in " + folder_text(dir)));
}

}  // namespace quillet
