// pmtiles: packs an MBTiles tile set into a PMTiles archive, and describes or
// checks archives. Progress goes to stderr as "N%" lines; a failure ends with one
// "error: " line there and a non-zero exit.

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/version.hpp"
#include "pmtiles/convert.hpp"
#include "pmtiles/inspect.hpp"
#include "pmtiles/stop_cleanup.hpp"
#include "pmtiles/tile_id.hpp"

namespace {

// 1 means the command ran and failed, 2 that the command line itself was wrong.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Passed to fputs through data(), which needs a terminating zero. A string literal has one; a view
// cut from a longer string would not.
constexpr std::string_view kUsage =
    "usage: pmtiles convert [--minzoom N] [--maxzoom N] INPUT.mbtiles OUTPUT.pmtiles\n"
    "       pmtiles show FILE.pmtiles\n"
    "       pmtiles verify FILE.pmtiles\n"
    "       pmtiles --help | --version\n"
    "\n"
    "convert  pack the tiles and metadata of an MBTiles file into a PMTiles archive;\n"
    "         progress is printed on standard error as percentages; --minzoom and\n"
    "         --maxzoom keep only the levels from N up or up to N\n"
    "show     print the header and metadata of an archive\n"
    "verify   check the directory structure of an archive; exit status 1 on a fault\n";

// Returns the exit code it is given, so that a caller can print and leave in one return statement.
int error_line(const std::string& text, int code = kExitFailure) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return code;
}

std::string quoted(const std::filesystem::path& path) { return quillet::curly_quoted(quillet::display_name(path)); }

int run_convert(const std::filesystem::path& input, const std::filesystem::path& output,
                const quillet::pmtiles::ZoomFilter& zoom) {
  const auto temp = quillet::pmtiles::temp_path_for(output, quillet::pmtiles::process_id());
  // Registered before the conversion starts, so a stop at any point during it finds the path to
  // delete.
  quillet::pmtiles::remove_when_stopped(temp);
  quillet::pmtiles::ConvertHooks hooks;
  hooks.progress = [](int percent) { std::fprintf(stderr, "%d%%\n", percent); };
  // Flushed at once: a warning may come just before a long wait, and the runner shows it.
  hooks.warning = [](const std::string& text) {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
    std::fflush(stderr);
  };
  auto result = quillet::pmtiles::convert_mbtiles(input, output, temp, hooks, zoom);
  if (!result) return error_line(result.error());
  return 0;
}

// The text is built completely before anything is printed, so a faulty archive leaves standard
// output empty.
int run_show(const std::filesystem::path& file) {
  auto source = quillet::pmtiles::file_source(file);
  if (!source) return error_line("cannot open " + quoted(file) + ": " + source.error());
  auto text = quillet::pmtiles::describe_archive(*source);
  if (!text) return error_line(quoted(file) + ": " + text.error());
  // Not printf: the text holds metadata from the file, where a percent sign would be taken as a
  // format.
  std::fputs(text->c_str(), stdout);
  return 0;
}

// A valid archive gives one line on standard output and exit status 0; a fault goes to standard
// error with status 1.
int run_verify(const std::filesystem::path& file) {
  auto source = quillet::pmtiles::file_source(file);
  if (!source) return error_line("cannot open " + quoted(file) + ": " + source.error());
  auto summary = quillet::pmtiles::verify_archive(*source);
  if (!summary) return error_line(quoted(file) + " is not a valid archive: " + summary.error());
  // The casts match %llu on platforms where std::uint64_t is unsigned long.
  std::printf(
      "%s: valid: %llu addressed tiles, %llu tile entries, %llu tile contents, %llu leaf directories, zoom %u to %u\n",
      quoted(file).c_str(), static_cast<unsigned long long>(summary->addressed_tiles),
      static_cast<unsigned long long>(summary->tile_entries), static_cast<unsigned long long>(summary->tile_contents),
      static_cast<unsigned long long>(summary->leaf_directories), summary->lowest_zoom, summary->highest_zoom);
  return 0;
}

// A zoom bound: a whole number from 0 to 31, nothing else.
std::optional<std::uint32_t> zoom_value(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it can't use, so the end is compared too: "5x" fails
  // although 5 was read. It takes no blanks or signs for an unsigned value, so " 5", "+5" and "-1"
  // fail, as do an empty text and a number too big for 32 bits.
  if (ec != std::errc() || end != text.data() + text.size() || value > quillet::pmtiles::kMaxZoom) return std::nullopt;
  return value;
}

// Options may stand before, between or after the two paths, and a repeated option takes its last
// value. The arguments are checked completely before run_convert() touches any file.
int dispatch_convert(int argc, char** argv) {
  quillet::pmtiles::ZoomFilter zoom;
  std::vector<std::string_view> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--minzoom" || arg == "--maxzoom") {
      // An option at the very end has no value and ends in the same error as a malformed one.
      const auto value = i + 1 < argc ? zoom_value(argv[i + 1]) : std::nullopt;
      if (!value) {
        std::fputs(kUsage.data(), stderr);
        return error_line(std::string(arg) + " takes a zoom level from 0 to 31", kExitUsage);
      }
      (arg == "--minzoom" ? zoom.min : zoom.max) = value;
      // Steps over the value, which would otherwise be counted as a path.
      ++i;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) {
    std::fputs(kUsage.data(), stderr);
    return error_line("wrong number of arguments for convert", kExitUsage);
  }
  // Only a range with both ends given can be empty; equal ends are allowed and keep a single
  // level.
  if (zoom.min && zoom.max && *zoom.min > *zoom.max) {
    return error_line(
        "the zoom range " + std::to_string(*zoom.min) + "\u2013" + std::to_string(*zoom.max) + " is empty", kExitUsage);
  }
  return run_convert(paths[0], paths[1], zoom);
}

// Help and version requests print to standard output and succeed, whatever follows them. A command
// line that matches no command gets the usage text on standard error, then one error line as the
// last output.
int dispatch(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("pmtiles %s\n", quillet::kVersion.data());
    return 0;
  }
  if (command == "convert") return dispatch_convert(argc, argv);
  // A wrong argument count falls through to the usage text below, where the command name picks the
  // message.
  if (command == "show" && argc == 3) return run_show(argv[2]);
  if (command == "verify" && argc == 3) return run_verify(argv[2]);
  std::fputs(kUsage.data(), stderr);
  if (command.empty()) return error_line("no command given", kExitUsage);
  if (command == "show" || command == "verify") {
    return error_line("wrong number of arguments for " + std::string(command), kExitUsage);
  }
  return error_line("unknown command " + std::string(command), kExitUsage);
}

}  // namespace

int main(int argc, char** argv) {
  // Anything thrown here is a bug; it still must end as one error line.
  try {
    return dispatch(argc, argv);
  } catch (const std::exception& e) {
    // The stop handlers don't run for an exception, so the temp file is removed here. This does
    // nothing when no path was registered, as for show and verify.
    quillet::pmtiles::remove_temp_now();
    return error_line(std::string("internal failure: ") + e.what());
  } catch (...) {
    quillet::pmtiles::remove_temp_now();
    return error_line("internal failure");
  }
}
