// The conversion knobs' flags of `quillet-cli convert`, read into the page's record.
#include "cli/advanced_flags.hpp"

namespace quillet {

// Handles at most one flag per call and reports how it went. A word outside the four leaves i and
// options untouched, so the caller can try it as something else; a known flag has its following
// word checked, and the failure text goes to err if the check refuses it.
FlagOutcome take_advanced_flag(const std::vector<std::string>& rest, std::size_t& i, AdvancedOptions& options,
                               std::ostream& err) {
  const std::string& a = rest[i];
  if (a != "--resampling" && a != "--webp-quality" && a != "--tile-size" && a != "--compression") {
    return FlagOutcome::kNotMine;
  }
  if (i + 1 >= rest.size()) {
    err << "quillet-cli convert: " << a << " needs a value\n";
    return FlagOutcome::kRefused;
  }
  // a was bound before i moves, so it still names the flag below. After kTaken i rests on the
  // value, and the caller's own step reaches the next argument.
  const std::string& value = rest[++i];
  Status st = ok();
  if (a == "--resampling") {
    auto r = check_resampling(value);
    if (r) options.resampling = *r;
    st = r ? ok() : Status(std::move(r).failure());
  } else if (a == "--webp-quality") {
    auto q = check_webp_quality(value);
    if (q) options.webp_quality = *q;
    st = q ? ok() : Status(std::move(q).failure());
  } else if (a == "--tile-size") {
    auto t = check_tile_size(value);
    if (t) options.tile_size = *t;
    st = t ? ok() : Status(std::move(t).failure());
  } else {
    auto c = check_compression(value);
    if (c) options.compression = *c;
    st = c ? ok() : Status(std::move(c).failure());
  }
  if (!st) {
    err << "quillet-cli convert: " << st.error() << "\n";
    return FlagOutcome::kRefused;
  }
  return FlagOutcome::kTaken;
}

}  // namespace quillet
