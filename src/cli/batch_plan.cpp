// The batch's checks before its first run: shared outputs and the room of shared folders.
#include "cli/batch_plan.hpp"

#include <algorithm>
#include <map>
#include <system_error>

#include "base/text.hpp"
#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "lib/records.hpp"

namespace quillet {

// Finds, before a batch starts, which files clash over an output and which runs have room. Places
// are compared by the spelling path_key gives them, and both checks walk the runs in order, so the
// earlier run wins.
std::string parent_dir_of(const std::string& file) {
  const auto parent = path_from_utf8(file).parent_path();
  return parent.empty() ? "." : path_utf8(parent);
}

std::string path_key(const std::filesystem::path& path) {
  std::error_code ec;
  // Resolves the parent alone, so a final name that is a link keeps its own key. If resolving
  // fails, the parent is just normalised as text.
  const auto dir = std::filesystem::weakly_canonical(path.parent_path().empty() ? "." : path.parent_path(), ec);
  const std::string key = path_utf8((ec ? path.parent_path() : dir).lexically_normal() / path.filename());
  // Windows names differ by more than letter case.
  return kHostPlatform == Platform::kWindows ? unicode_lower(key) : key;
}

std::vector<std::optional<std::string>> shared_outputs(const std::vector<std::string>& files, const std::string& format,
                                                       const std::optional<std::string>& out_dir) {
  std::vector<std::optional<std::string>> earlier(files.size());
  std::map<std::string, std::string> first_of;
  for (size_t i = 0; i < files.size(); ++i) {
    ConvertRequest req;
    req.input_path = files[i];
    req.output_format = format;
    req.output_dir = out_dir.value_or(parent_dir_of(files[i]));
    // emplace keeps the first entry, so a third file with the same output is also told of the
    // first.
    const auto [at, fresh] = first_of.emplace(path_key(conversion_names(req, 0).output), files[i]);
    if (!fresh) earlier[i] = at->second;
  }
  return earlier;
}

std::vector<RoomVerdict> fit_in_folders(const std::vector<RoomAsked>& runs) {
  std::vector<RoomVerdict> verdicts;
  verdicts.reserve(runs.size());
  std::map<std::string, uint64_t> taken;
  for (const RoomAsked& run : runs) {
    RoomVerdict verdict;
    if (run.free) {
      uint64_t& used = taken[run.folder_key];
      // With 100 free, a run needing 60 and leaving 40 fits; the next sees 60 left, and if it
      // needs 70 it is refused and adds nothing. The min keeps the unsigned subtraction from
      // wrapping.
      verdict.free_left = *run.free - std::min(*run.free, used);
      verdict.fits = run.needed <= *verdict.free_left;
      if (verdict.fits) used += run.output;
    }
    verdicts.push_back(verdict);
  }
  return verdicts;
}

}  // namespace quillet
