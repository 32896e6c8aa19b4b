// The command line's entry: its usage, the options before the command, and which subcommand
// runs (each in its own file).
#include "cli/cli.hpp"

#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/console.hpp"
#include "cli/stop_signals.hpp"
#include "cli/subcommands.hpp"
#include "cli/terminal_text.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

// Reads the options that stand before the command, settles the resource folder and hands the
// remaining words to one subcommand, whose return value becomes the exit status. Help and version
// end the run at once with 0, a command line that cannot be understood gives 2, and a program
// folder that cannot be determined gives 1. This usage text goes to out when it was asked for and
// to err when the command is absent or unknown.
constexpr const char* kUsage = R"(Usage: quillet-cli [--resource-dir DIR] COMMAND ...

Prepares map files for the web on this machine: GeoTIFF/TIFF (and COG), MBTiles and
Esri tile packages (.tpk, .tpkx) become Cloud-Optimized GeoTIFF or PMTiles.

Commands:
  inspect [--json] FILE...        what each file is, whether it can be mapped, what it converts to;
                                  a FOLDER stands for the map files in it (--all-levels: and in
                                  its subfolders), for convert too
  convert FILE... --to cog|pmtiles [--out-dir DIR] [--reproject] [--min-zoom N] [--max-zoom N]
          [--overwrite] [--assign-crs EPSG:N] [--tiles picture|terrain-rgb|terrarium]
          [--dry-run [--json]]
                                  inspects, then converts the files one after another; Ctrl-C
                                  cancels the running job and leaves no partial output;
                                  PMTiles hold only the zoom levels N (0 to 24) chosen; an
                                  existing output is kept unless --overwrite is given;
                                  --assign-crs gives rasters without a coordinate system one;
                                  --tiles terrain-rgb or terrarium makes a DEM's PMTiles terrain
                                  tiles (heights in the colours) instead of a picture
          [--resampling nearest|bilinear|cubic|average|lanczos] [--webp-quality 1-100]
          [--tile-size 256|512] [--compression deflate|zstd|jpeg|webp]
                                  the resampling of warps and overviews, the WebP tiles'
                                  quality, 256- or 512-pixel tiles, the COG's compression
                                  (JPEG and WebP for 8-bit pictures only); a COG converted
                                  to COG without any of these is copied as it is;
                                  --verbose prints each tool's command line and last messages;
                                  every file is measured before the first run, and one whose run
                                  would not fit in its output folder (beside the outputs of the
                                  files before it there) is named and refused then; --dry-run
                                  plans each file as a run would and prints its output,
                                  estimated size and the space its run needs, writing nothing
                                  (--json: one JSON record per file)
  invoke COMMAND ARGS_JSON        run one back-end command (inspect_path, convert_file, cancel_file,
                                  check_output, reveal_path, list_jobs, list_folder,
                                  estimate_output, preview_image);
                                  prints the result JSON, or the failure value and exits 1;
                                  progress events go to stderr as JSON lines
  serve                           JSON lines on stdin/stdout:
                                    {"call":C,"cmd":"NAME","args":{...}} -> {"call":C,"ok":true,"value":V}
                                    or {"call":C,"ok":false,"error":E}; events as {"event":...,"payload":...};
                                  at most two conversions run at once, the others wait their turn

Options:
  --resource-dir DIR              where the engine tree (binaries/) is; default: the program's folder
  --                              inspect, convert: what follows are files, even names starting with -
  -h, --help                      this text
  --version                       the version
)";

}  // namespace

// Options take effect from left to right. With `--version --resource-dir` the version is printed
// and the missing folder is never noticed; with `--resource-dir --version` the second word is
// taken as the folder, no command is left, and the result is 2.
int run_cli(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err) {
  std::optional<std::filesystem::path> resource_dir;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    }
    if (a == "--version") {
      out << "quillet-cli " << kVersion << "\n";
      return 0;
    }
    if (a == "--resource-dir") {
      if (i + 1 >= args.size()) {
        err << "quillet-cli: --resource-dir needs a folder\n";
        return 2;
      }
      // A repeated option replaces the earlier folder. Stepping by two keeps the folder's name
      // from being read as the command.
      resource_dir = args[i + 1];
      i += 2;
      continue;
    }
    // The first word that is none of these options is taken as the command, even with a leading
    // dash, so a mistyped option is reported as an unknown command.
    break;
  }
  if (i >= args.size()) {
    err << kUsage;
    return 2;
  }
  // The program's folder is looked up only when none was given, so a failed lookup cannot stop a
  // run that names its own.
  if (!resource_dir) {
    auto dir = executable_dir();
    if (!dir) {
      err << "quillet-cli: " << dir.error() << "\n";
      return 1;
    }
    resource_dir = *dir;
  }
  const std::string command = args[i];
  // The size check above guarantees that args[i] exists. For `--resource-dir d convert a.tif`, i
  // is 2 and rest holds just a.tif.
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  // A reader that goes away makes writes fail; that is a stop request, not the end of us.
  ignore_broken_pipe();
  // These two write JSON for programs, so they return before the terminal wrapping below and get
  // the streams as passed in.
  if (command == "invoke") return cmd_invoke(*resource_dir, rest, out, err);
  if (command == "serve") return cmd_serve(*resource_dir, in, out);
  // What a person reads on a terminal shows a file name's control characters instead of
  // obeying them; the progress bar draws with its own carriage returns.
  TerminalTextBuf out_text(out.rdbuf());
  TerminalTextBuf err_text(err.rdbuf());
  // The wrapping streams use the two buffers above, which are declared first so that they outlive
  // them.
  std::ostream out_on_terminal(&out_text);
  std::ostream err_on_terminal(&err_text);
  // The terminal question is about the process's own standard output, while out may be any stream.
  // Comparing addresses keeps a string stream, for instance, from being wrapped just because the
  // process runs on a terminal.
  std::ostream& shown_out = stdout_is_terminal() && &out == &std::cout ? out_on_terminal : out;
  const bool err_terminal = stderr_is_terminal() && &err == &std::cerr;
  std::ostream& shown_err = err_terminal ? err_on_terminal : err;
  if (command == "inspect") return cmd_inspect(*resource_dir, rest, shown_out, shown_err);
  // convert gets standard error twice: shown_err for messages, and the bare err for the progress
  // bar, whose carriage returns must reach the terminal unchanged. err_terminal tells it whether
  // the bar is drawn on a terminal.
  if (command == "convert") return cmd_convert(*resource_dir, rest, shown_out, shown_err, err, err_terminal);
  err << "quillet-cli: unknown command `" << command << "`\n" << kUsage;
  return 2;
}

}  // namespace quillet
