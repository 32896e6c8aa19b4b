// Reading the arguments of `quillet-cli convert`: files, the output chosen and its knobs.
#include "cli/convert_options.hpp"

#include <charconv>

#include "base/text.hpp"
#include "cli/advanced_flags.hpp"
#include "cli/command_args.hpp"
#include "cli/folder_args.hpp"

namespace quillet {

// Walks the arguments once from left to right, filling `o` and returning at the first refusal or
// at a help request. Options with a value step the loop index past it, so the next round starts at
// the following argument. Checks that weigh several options against each other wait until the loop
// has ended, which makes the order of options irrelevant to them. Folders are expanded only once
// the usage and --json checks have passed.
std::optional<int> read_convert_options(const std::vector<std::string>& rest, ConvertOptions& o, std::ostream& out,
                                        std::ostream& err) {
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // After `--` each argument is a file name, even `-h` or a second `--`.
    if (o.options_ended) {
      o.files.push_back(a);
      continue;
    }
    if (a == "--") {
      o.options_ended = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out << "Usage: quillet-cli " << kConvertUsage << "\n          " << kAdvancedFlagsUsage << " [" << kAllLevelsFlag
          << "] [--verbose]\n";
      return 0;
    }
    // Tried before the options below, so a flag claimed here never reaches them.
    if (const FlagOutcome flag = take_advanced_flag(rest, i, o.advanced, err); flag != FlagOutcome::kNotMine) {
      if (flag == FlagOutcome::kRefused) return 2;
      continue;
    }
    if (a == kAllLevelsFlag) {
      o.all_levels = true;
      continue;
    }
    if (a == "--verbose" || a == "-v") {
      o.verbose = true;
      continue;
    }
    // Keeps each `rest[++i]` below in range; a new option that takes a value has to join this
    // list. Only presence is checked: in `--to --json` the format becomes "--json", which is
    // refused after the loop.
    if ((a == "--to" || a == "--out-dir" || a == "--min-zoom" || a == "--max-zoom" || a == "--assign-crs" ||
         a == "--tiles") &&
        i + 1 >= rest.size()) {
      err << "quillet-cli convert: " << a << " needs a value\n";
      return 2;
    }
    if (a == "--to") {
      o.format = rest[++i];
    } else if (a == "--out-dir") {
      o.out_dir = rest[++i];
    } else if (a == "--reproject") {
      o.reproject = true;
    } else if (a == "--min-zoom" || a == "--max-zoom") {
      const std::string& value = rest[++i];
      uint32_t level = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
      // Parsing stops at the first character that is not a digit, so "12x" is caught by the `end`
      // test. An empty value, "-1" and a number too large for 32 bits set `ec`.
      if (ec != std::errc() || end != value.data() + value.size() || level > kMaxChosenZoom) {
        err << "quillet-cli convert: " << a << " takes a zoom level from 0 to 24, not " << curly_quoted(value) << "\n";
        return 2;
      }
      (a == "--min-zoom" ? o.zoom.min : o.zoom.max) = level;
    } else if (a == "--dry-run" || a == "--json") {
      (a == "--dry-run" ? o.dry_run : o.json) = true;
    } else if (a == "--overwrite") {
      o.overwrite = true;
    } else if (a == "--assign-crs") {
      o.assign_crs = rest[++i];
      // The parse serves as a check only; the text itself is what is kept.
      if (!parse_epsg_code(*o.assign_crs)) {
        err << "quillet-cli convert: --assign-crs needs EPSG:N, for example EPSG:32633\n";
        return 2;
      }
    } else if (a == "--tiles") {
      o.tiles = rest[++i];
      if (*o.tiles != "picture" && *o.tiles != "terrain-rgb" && *o.tiles != "terrarium") {
        err << "quillet-cli convert: --tiles takes picture, terrain-rgb or terrarium, not " << curly_quoted(*o.tiles)
            << "\n";
        return 2;
      }
    } else if (looks_like_option(a)) {
      err << unknown_option_text("convert", a);
      return 2;
    } else {
      o.files.push_back(a);
    }
  }
  // Without --to the format is still empty, so this also makes --to mandatory. It counts the
  // arguments as typed: folders without map files can still leave `files` empty on success.
  if (o.files.empty() || (o.format != "cog" && o.format != "pmtiles")) {
    err << "quillet-cli convert: usage: " << kConvertUsage << "\n";
    return 2;
  }
  if (o.json && !o.dry_run) {
    err << "quillet-cli convert: --json goes with --dry-run\n";
    return 2;
  }
  o.files = expand_folders(o.files, o.all_levels, err);
  // A missing end counts as the widest one: --min-zoom 5 alone compares 5 with kMaxChosenZoom,
  // --max-zoom 3 alone compares 0 with 3. Equal ends pass and mean a single level.
  if (o.zoom.min.value_or(0) > o.zoom.max.value_or(kMaxChosenZoom)) {
    err << "quillet-cli convert: the zoom range " << describe_zoom(o.zoom)
        << " is empty: its lowest level is above its highest\n";
    return 2;
  }
  if (o.zoom.any() && o.format == "cog") {
    // Said rather than refused: the same command line may serve both formats in a script.
    err << "quillet-cli convert: note: --min-zoom and --max-zoom choose the levels of a PMTiles file; a COG keeps "
           "every pixel of the raster, so they are ignored\n";
  }
  return std::nullopt;
}

}  // namespace quillet
