#include "cli/cli.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "cli/advanced_flags.hpp"
#include "cli/console.hpp"
#include "cli/folder_args.hpp"
#include "cli/stop_signals.hpp"
#include "cli/terminal_text.hpp"
#include "cli/time_left.hpp"
#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "convert/raster_report.hpp"
#include "convert/space.hpp"
#include "lib/details.hpp"
#include "lib/serve_request.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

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
                                  a file whose run would not fit in the output folder is refused
                                  before it starts; --dry-run plans each file as a run would and
                                  prints its output, estimated size and the space its run needs,
                                  writing nothing (--json: one JSON record per file)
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

constexpr const char* kConvertUsage =
    "convert FILE... --to cog|pmtiles [--out-dir DIR] [--reproject] [--min-zoom N] [--max-zoom N] "
    "[--overwrite] [--assign-crs EPSG:N] [--tiles picture|terrain-rgb|terrarium] [--dry-run [--json]]";

// Writes whole JSON lines to one stream from any thread; `on_broken` runs once when a
// write fails (the reader went away).
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out, std::function<void()> on_broken = {})
      : m_out(out), m_on_broken(std::move(on_broken)) {}
  void write(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    bool broke = false;
    {
      std::lock_guard lock(m_mutex);
      m_out << text;
      m_out.flush();
      broke = !m_out && !m_broken;
      m_broken = m_broken || broke;
    }
    if (broke && m_on_broken) m_on_broken();
  }

 private:
  std::ostream& m_out;
  std::function<void()> m_on_broken;
  std::mutex m_mutex;
  bool m_broken = false;
};

// Calls a command with arguments built in memory: paths keep their bytes, which JSON text
// could not carry when they are not UTF-8.
CallOutcome call_with(App& app, const std::string& command, Json args) {
  std::promise<CallOutcome> done;
  auto future = done.get_future();
  app.dispatcher().dispatch_parsed(command, ParsedArgs{std::move(args), {}},
                                   [&done](CallOutcome o) { done.set_value(std::move(o)); });
  return future.get();
}

class LineEventSink final : public EventSink {
 public:
  explicit LineEventSink(LineWriter& writer) : m_writer(writer) {}
  void send(std::string_view event, const Json& payload) override {
    Json line = Json::object();
    line["event"] = std::string(event);
    line["payload"] = payload;
    m_writer.write(line);
  }

 private:
  LineWriter& m_writer;
};

// Degrees with five decimals (about a metre), with a point whatever the locale.
std::string format_degrees(double v) {
  std::array<char, 32> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, 5);
  return ec == std::errc() ? std::string(buf.data(), end) : std::string("?");
}

std::string format_bytes(uint64_t n) {
  if (n < 1024) return std::to_string(n) + " B";
  static const char* units[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n) / 1024.0;
  size_t u = 0;
  while (v >= 1024.0 && u < 3) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  if (v < 10) {
    std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  } else {
    std::snprintf(buf, sizeof buf, "%.0f %s", std::round(v), units[u]);
  }
  return buf;
}

// "COG", "PMTiles", "COG and PMTiles": a list of outputs as a reader says it.
std::string outputs_in_words(const Json& outputs) {
  std::vector<std::string> words;
  for (const auto& o : outputs) {
    if (o.is_string()) words.push_back(o == "pmtiles" ? "PMTiles" : o == "cog" ? "COG" : o.get<std::string>());
  }
  if (words.empty()) return "nothing";
  std::string text = words.front();
  for (size_t i = 1; i < words.size(); ++i) text += (i + 1 == words.size() ? " and " : ", ") + words[i];
  return text;
}

std::string kind_label(const std::string& kind) {
  if (kind == "mbtiles") return "MBTiles";
  if (kind == "cog") return "COG";
  if (kind == "geotiff") return "GeoTIFF";
  if (kind == "tpk") return "TPK (Esri)";
  if (kind == "tpkx") return "TPKX (Esri)";
  if (kind == "pmtiles") return "PMTiles";
  return "Unknown";
}

// The window's advice to drop a sidecar in too means nothing here: name the flag instead.
std::string for_the_command_line(std::string message) {
  constexpr std::string_view kDropAdvice = "If a .prj/.tfw file came with this image, drop it in too.";
  const auto at = message.find(kDropAdvice);
  if (at != std::string::npos) {
    message.replace(at, kDropAdvice.size(),
                    "Give it one with --assign-crs EPSG:N, or put its .prj file beside it with the same name.");
  }
  return message;
}

void print_summary(std::ostream& out, const std::string& file, const Json& r) {
  auto text = [&](const char* key) { return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : ""; };
  out << file << "\n";
  out << "  kind:     " << kind_label(text("kind")) << "\n";
  const auto& v = r["validation"];
  out << "  verdict:  " << v.value("code", "");
  if (!v.value("message", "").empty()) out << " — " << for_the_command_line(v.value("message", ""));
  out << "\n";
  std::string crs = text("crsName");
  if (r["epsg"].is_number()) crs += (crs.empty() ? "EPSG:" : " (EPSG:") + r["epsg"].dump() + (crs.empty() ? "" : ")");
  out << "  CRS:      " << (crs.empty() ? "unknown" : crs) << "\n";
  if (!text("bandSummary").empty()) {
    out << "  bands:    " << text("bandSummary") << (r.value("dataRaster", false) ? " (data raster)" : "") << "\n";
  }
  if (r["nativeMaxZoom"].is_number()) {
    out << "  zoom:     " << r["minZoomFloor"].dump() << "–" << r["nativeMaxZoom"].dump() << "\n";
  }
  if (r.contains("tileFormat")) {
    out << "  tiles:    " << r["tileCount"].dump() << " "
        << (text("tileFormat").empty() ? "(format not stated)" : text("tileFormat")) << "\n";
  }
  if (r.contains("footprint") && r["footprint"].is_array()) {
    double w = 180, s = 90, e = -180, n = -90;
    for (const auto& p : r["footprint"]) {
      w = std::min(w, p[0].get<double>());
      e = std::max(e, p[0].get<double>());
      s = std::min(s, p[1].get<double>());
      n = std::max(n, p[1].get<double>());
    }
    out << "  bounds:   " << format_degrees(w) << ", " << format_degrees(s) << " to " << format_degrees(e) << ", "
        << format_degrees(n) << "\n";
  }
  out << "  outputs:  " << (r["outputs"].empty() ? "none" : outputs_in_words(r["outputs"])) << "\n";
  out << "  size:     " << format_bytes(r.value("sizeBytes", uint64_t{0})) << "\n";
}

// A mistyped flag must not be taken for a file name: its choice would be lost while the
// run goes ahead. "--" ends the options, for a file whose name starts with a dash.
// A file that is there keeps its name, dash or not, as it always has.
bool looks_like_option(const std::string& arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::error_code ec;
  return !std::filesystem::exists(path_from_utf8(arg), ec);
}

std::string unknown_option_text(const char* command, const std::string& arg) {
  return std::string("quillet-cli ") + command + ": unknown option " + curly_quoted(arg) +
         " (put -- before a file whose name starts with a dash)\n";
}

std::string failure_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

int cmd_inspect(App& app, const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  bool json = false;
  bool all_levels = false;
  std::vector<std::string> files;
  bool options_ended = false;
  for (const auto& a : rest) {
    if (options_ended) {
      files.push_back(a);
    } else if (a == "--") {
      options_ended = true;
    } else if (a == "--json") {
      json = true;
    } else if (a == "-h" || a == "--help") {
      out << "Usage: quillet-cli inspect [--json] [" << kAllLevelsFlag << "] FILE|FOLDER...\n";
      return 0;
    } else if (a == kAllLevelsFlag) {
      all_levels = true;
    } else if (looks_like_option(a)) {
      err << unknown_option_text("inspect", a);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    err << "quillet-cli inspect: name at least one file\n";
    return 2;
  }
  files = expand_folders(files, all_levels, err);
  int status = 0;
  for (const auto& file : files) {
    CallOutcome outcome = call_with(app, "inspect_path", Json{{"path", file}});
    if (!outcome.ok) {
      status = 1;
      if (json) {
        out << Json{{"path", file}, {"error", outcome.value}}.dump(-1, ' ', false, Json::error_handler_t::replace)
            << "\n";
      } else {
        out << utf8_lossy(file) << "\n  error:    " << failure_text(outcome.value) << "\n";
      }
      continue;
    }
    if (json) {
      out << outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    } else {
      print_summary(out, utf8_lossy(file), outcome.value);
    }
  }
  return status;
}

int cmd_serve(App& app, LineWriter& writer, std::istream& in) {
  // A tied input stream flushes the output before every read, outside the writer's lock:
  // answers went missing or came twice.
  std::ostream* const tied = in.tie(nullptr);
  std::string line;
  while (in.rdbuf() != nullptr) {
    const LineStatus status = read_request_line(*in.rdbuf(), line);
    if (status == LineStatus::kEnd) break;
    if (status == LineStatus::kTooLong) {
      writer.write(Json{{"call", nullptr}, {"ok", false}, {"error", line_too_long_text()}});
      continue;
    }
    if (trim_unicode(line).empty()) continue;
    ServeRequest request = read_serve_request(line);
    if (request.refusal) {
      writer.write(Json{{"call", request.call}, {"ok", false}, {"error", *request.refusal}});
      continue;
    }
    app.dispatcher().dispatch_parsed(std::move(request.command), std::move(request.args),
                                     [&writer, call = std::move(request.call)](CallOutcome outcome) {
                                       Json answer = Json::object();
                                       answer["call"] = call;
                                       answer["ok"] = outcome.ok;
                                       answer[outcome.ok ? "value" : "error"] = std::move(outcome.value);
                                       writer.write(answer);
                                     });
  }
  app.dispatcher().wait_idle();
  in.tie(tied);
  return 0;
}

// Renders progress events of the running job: a bar on a terminal, plain lines otherwise.
// The shown percentage only grows (a tool may step back between parts of its work), and on a
// terminal the clock moves every second even while the tool reports nothing.
class ConsoleProgress final : public EventSink {
 public:
  ConsoleProgress(std::ostream& err, bool terminal) : m_err(err), m_terminal(terminal) {}

  void start(std::string id) {
    std::lock_guard lock(m_mutex);
    m_id = std::move(id);
    m_started = std::chrono::steady_clock::now();
    m_last_stage.clear();
    m_last_percent = -1;
    m_shown_percent = 0;
    m_shown_seconds = -1;
    m_notes.clear();
    m_left = TimeLeft();
  }

  void show_details(const Json& d) {
    if (m_terminal && m_shown_seconds >= 0) m_err << "\r\033[K";
    m_err << "  $ " << d.value("command", "") << "\n";
    for (const auto& line : d.value("messages", Json::array())) {
      if (line.is_string()) m_err << "    " << line.get<std::string>() << "\n";
    }
    m_shown_seconds = -1;
  }

  void finish_line() {
    std::lock_guard lock(m_mutex);
    if (m_terminal && m_shown_seconds >= 0) m_err << "\n";
    m_last_percent = -1;
    m_shown_seconds = -1;
  }

  // Called often while a job runs: redraws the bar when the clock has moved on a second.
  void tick() {
    std::lock_guard lock(m_mutex);
    if (!m_terminal || m_id.empty()) return;
    if (elapsed_seconds() != m_shown_seconds) draw();
  }

  // With --verbose each tool stage's command line and last messages are printed as it ends.
  void set_verbose(bool on) { m_verbose = on; }

  void send(std::string_view event, const Json& payload) override {
    std::lock_guard lock(m_mutex);
    if (payload.value("id", "") != m_id) return;
    if (event == kDetailsEvent) {
      if (m_verbose) show_details(payload);
      return;
    }
    if (const auto note = payload.find("note"); note != payload.end() && note->is_string()) {
      show_note(note->get<std::string>());
    }
    const double fraction = payload.value("fraction", 0.0);
    const std::string stage = payload.value("stage", "");
    const int percent = std::max(m_shown_percent, static_cast<int>(std::lround(fraction * 100)));
    m_left.observe(precise_seconds(), fraction);
    if (percent == m_last_percent && stage == m_last_stage) return;
    m_shown_percent = percent;
    if (m_terminal) {
      m_stage = terminal_text(stage);
      draw();
    } else if (stage != m_last_stage || percent / 10 != m_last_percent / 10) {
      m_err << "  " << percent << "% " << stage << " (" << times_text() << ")\n" << std::flush;
    }
    m_last_percent = percent;
    m_last_stage = stage;
  }

 private:
  double precise_seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
  }

  // "0:15 elapsed · about 0:11 left"; the time left once the bar has moved enough to tell.
  std::string times_text() const {
    const double now = precise_seconds();
    std::string text = clock_text(std::floor(now)) + " elapsed";
    const auto left = m_left.left(now);
    if (left && m_shown_percent < 100) text += " · about " + clock_text(*left) + " left";
    return text;
  }

  long long elapsed_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_started).count();
  }

  // A note is its own line, said once: on a terminal it takes the bar's place and the bar is
  // drawn again below it.
  void show_note(const std::string& note) {
    if (note.empty() || std::find(m_notes.begin(), m_notes.end(), note) != m_notes.end()) return;
    m_notes.push_back(note);
    if (m_terminal && m_shown_seconds >= 0) m_err << "\r" << std::string(m_drawn_width, ' ') << "\r";
    m_err << "  " << (m_terminal ? terminal_text(note) : note) << "\n" << std::flush;
    if (m_terminal && m_shown_seconds >= 0) draw();
  }

  void draw() {
    constexpr int kWidth = 30;
    const long long elapsed = elapsed_seconds();
    const int filled = m_shown_percent * kWidth / 100;
    char line[320];
    std::snprintf(line, sizeof line, "\r  [%s%s] %3d%%  %-34s  %-40.40s", std::string(filled, '#').c_str(),
                  std::string(kWidth - filled, '.').c_str(), m_shown_percent, times_text().c_str(), m_stage.c_str());
    m_err << line << std::flush;
    m_drawn_width = std::strlen(line) - 1;  // after the carriage return
    m_shown_seconds = elapsed;
  }

  std::ostream& m_err;
  bool m_terminal;
  bool m_verbose = false;
  std::mutex m_mutex;
  std::string m_id;
  std::string m_last_stage;
  std::string m_stage;
  int m_last_percent = -1;
  int m_shown_percent = 0;
  long long m_shown_seconds = -1;
  std::size_t m_drawn_width = 0;
  std::vector<std::string> m_notes;  // shown for this job
  std::chrono::steady_clock::time_point m_started;
  TimeLeft m_left;
};

std::string parent_dir_of(const std::string& file) {
  const auto parent = path_from_utf8(file).parent_path();
  return parent.empty() ? "." : path_utf8(parent);
}

// One spelling per output file, for telling whether two inputs of a run would write one.
std::string output_key(const std::filesystem::path& output) {
  std::error_code ec;
  const auto dir = std::filesystem::weakly_canonical(output.parent_path().empty() ? "." : output.parent_path(), ec);
  const std::string key = path_utf8((ec ? output.parent_path() : dir).lexically_normal() / output.filename());
  // Windows names differ by more than letter case.
  return kHostPlatform == Platform::kWindows ? unicode_lower(key) : key;
}

// For each file, the earlier file of the run whose output it would write too, if any: the
// later one is refused before anything runs, so no run replaces another's output.
std::vector<std::optional<std::string>> shared_outputs(const std::vector<std::string>& files, const std::string& format,
                                                       const std::optional<std::string>& out_dir) {
  std::vector<std::optional<std::string>> earlier(files.size());
  std::map<std::string, std::string> first_of;
  for (size_t i = 0; i < files.size(); ++i) {
    ConvertRequest req;
    req.input_path = files[i];
    req.output_format = format;
    req.output_dir = out_dir.value_or(parent_dir_of(files[i]));
    const auto [at, fresh] = first_of.emplace(output_key(conversion_names(req, 0).output), files[i]);
    if (!fresh) earlier[i] = at->second;
  }
  return earlier;
}

int cmd_convert(App& app, ConsoleProgress& progress, const std::vector<std::string>& rest, std::ostream& out,
                std::ostream& err) {
  std::vector<std::string> files;
  std::string format;
  std::optional<std::string> out_dir;
  bool reproject = false;
  ZoomChoice zoom;
  bool overwrite = false;
  std::optional<std::string> assign_crs;
  AdvancedOptions advanced;
  bool all_levels = false;
  std::optional<std::string> tiles;
  bool options_ended = false;
  // A dry run plans and measures each file and writes nothing.
  bool dry_run = false;
  bool json = false;
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    if (options_ended) {
      files.push_back(a);
      continue;
    }
    if (a == "--") {
      options_ended = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      out << "Usage: quillet-cli " << kConvertUsage << "\n          " << kAdvancedFlagsUsage << " [" << kAllLevelsFlag
          << "] [--verbose]\n";
      return 0;
    }
    if (const FlagOutcome flag = take_advanced_flag(rest, i, advanced, err); flag != FlagOutcome::kNotMine) {
      if (flag == FlagOutcome::kRefused) return 2;
      continue;
    }
    if (a == kAllLevelsFlag) {
      all_levels = true;
      continue;
    }
    if (a == "--verbose" || a == "-v") {
      progress.set_verbose(true);
      continue;
    }
    if ((a == "--to" || a == "--out-dir" || a == "--min-zoom" || a == "--max-zoom" || a == "--assign-crs" ||
         a == "--tiles") &&
        i + 1 >= rest.size()) {
      err << "quillet-cli convert: " << a << " needs a value\n";
      return 2;
    }
    if (a == "--to") {
      format = rest[++i];
    } else if (a == "--out-dir") {
      out_dir = rest[++i];
    } else if (a == "--reproject") {
      reproject = true;
    } else if (a == "--min-zoom" || a == "--max-zoom") {
      const std::string& value = rest[++i];
      uint32_t level = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), level);
      if (ec != std::errc() || end != value.data() + value.size() || level > kMaxChosenZoom) {
        err << "quillet-cli convert: " << a << " takes a zoom level from 0 to 24, not " << curly_quoted(value) << "\n";
        return 2;
      }
      (a == "--min-zoom" ? zoom.min : zoom.max) = level;
    } else if (a == "--dry-run" || a == "--json") {
      (a == "--dry-run" ? dry_run : json) = true;
    } else if (a == "--overwrite") {
      overwrite = true;
    } else if (a == "--assign-crs") {
      assign_crs = rest[++i];
      if (!parse_epsg_code(*assign_crs)) {
        err << "quillet-cli convert: --assign-crs needs EPSG:N, for example EPSG:32633\n";
        return 2;
      }
    } else if (a == "--tiles") {
      tiles = rest[++i];
      if (*tiles != "picture" && *tiles != "terrain-rgb" && *tiles != "terrarium") {
        err << "quillet-cli convert: --tiles takes picture, terrain-rgb or terrarium, not " << curly_quoted(*tiles)
            << "\n";
        return 2;
      }
    } else if (looks_like_option(a)) {
      err << unknown_option_text("convert", a);
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || (format != "cog" && format != "pmtiles")) {
    err << "quillet-cli convert: usage: " << kConvertUsage << "\n";
    return 2;
  }
  if (json && !dry_run) {
    err << "quillet-cli convert: --json goes with --dry-run\n";
    return 2;
  }
  files = expand_folders(files, all_levels, err);
  if (zoom.min.value_or(0) > zoom.max.value_or(kMaxChosenZoom)) {
    err << "quillet-cli convert: the zoom range " << describe_zoom(zoom)
        << " is empty: its lowest level is above its highest\n";
    return 2;
  }
  if (zoom.any() && format == "cog") {
    // Said rather than refused: the same command line may serve both formats in a script.
    err << "quillet-cli convert: note: --min-zoom and --max-zoom choose the levels of a PMTiles file; a COG keeps "
           "every pixel of the raster, so they are ignored\n";
  }
  // Ctrl-C or a termination request cancels the running job; the rest are skipped. The main
  // thread may be waiting on an inspection or a conversion whose tool hangs: cancelling from
  // here ends that tool, so the wait ends too.
  std::atomic<int> stopped_by{0};
  StopSignals stop([&stopped_by, &app](int sig) {
    int none = 0;
    stopped_by.compare_exchange_strong(none, sig);
    app.cancel_all();
  });
  int failures = 0;
  int n = 0;
  // The batch's last line: what became of each file, what was written and how long it took.
  int skipped = 0;
  int converted_files = 0;
  uint64_t written_bytes = 0;
  uint64_t planned_bytes = 0;
  int wont_fit = 0;
  const auto batch_started = std::chrono::steady_clock::now();
  // Earlier files of a dry run will have taken their share of a folder by the time a later one runs.
  std::map<std::string, uint64_t> taken_in_folder;
  // One line per file that fails; with --json, its record.
  const auto failed = [&](const std::string& file, const std::string& text) {
    ++failures;
    if (json) {
      out << Json{{"input", file},          {"output", nullptr},    {"estimatedBytes", nullptr},
                  {"neededBytes", nullptr}, {"freeBytes", nullptr}, {"error", text}}
                 .dump(-1, ' ', false, Json::error_handler_t::replace)
          << "\n";
      return;
    }
    out << "✗ " << display_name(file) << ": " << text << "\n";
  };
  const auto earlier = shared_outputs(files, format, out_dir);
  for (size_t at = 0; at < files.size(); ++at) {
    const std::string& file = files[at];
    const std::string name = display_name(file);
    if (stopped_by != 0) {
      out << "- " << name << ": skipped (interrupted)\n";
      ++failures;
      ++skipped;
      continue;
    }
    if (earlier[at]) {
      failed(file, "it would write the same output as " + curly_quoted(display_name(*earlier[at])) +
                       " earlier in this run; convert it on its own, or into another folder with --out-dir.");
      continue;
    }
    // Inspection answers a missing .mbtiles with "ok" and a raster with the engine's own words;
    // a mistyped name deserves plain ones.
    std::error_code missing;
    if (!std::filesystem::exists(path_from_utf8(file), missing) && !missing) {
      failed(file, "there is no file at this path");
      continue;
    }
    Json inspect_args = Json{{"path", file}};
    if (assign_crs) inspect_args["assignCrs"] = *assign_crs;
    CallOutcome inspected = call_with(app, "inspect_path", inspect_args);
    if (!inspected.ok) {
      failed(file, failure_text(inspected.value));
      continue;
    }
    const Json& r = inspected.value;
    if (r["validation"]["code"] != "ok") {
      failed(file, for_the_command_line(r["validation"]["message"].get<std::string>()));
      continue;
    }
    bool offered = false;
    for (const auto& o : r["outputs"]) offered = offered || o == format;
    const bool raster = r["kind"] == "geotiff" || r["kind"] == "cog";
    bool placeable = !raster;
    for (const auto& o : r["outputs"]) placeable = placeable || o == "pmtiles";
    if (!placeable && (!offered || reproject)) {
      // A raster offered COG alone cannot be placed on Web Mercator at all.
      failed(file, other_world_message(name));
      continue;
    }
    if (!offered) {
      failed(file, "converts to " + outputs_in_words(r["outputs"]) + " only");
      continue;
    }
    Json req = Json::object();
    req["id"] = "cli-" + std::to_string(++n) + "-" + name;
    req["inputPath"] = file;
    req["kind"] = r["kind"];
    req["outputFormat"] = format;
    req["outputDir"] = out_dir.value_or(parent_dir_of(file));
    req["reproject"] = reproject;
    if (zoom.any() && format == "pmtiles") {
      req["zoom"] = {{"min", zoom.min ? Json(*zoom.min) : Json(nullptr)},
                     {"max", zoom.max ? Json(*zoom.max) : Json(nullptr)}};
    }
    req["assignCrs"] = assign_crs ? Json(*assign_crs) : Json(nullptr);
    if (tiles && format == "pmtiles") req["tiles"] = *tiles;
    req["overwrite"] = overwrite;
    if (advanced.any()) req["advanced"] = to_json(advanced);
    const bool kept_as_it_is = r["kind"] == "cog" && format == "cog" && !reproject && !assign_crs && !advanced.any();
    const std::string id = req["id"].get<std::string>();
    if (!overwrite) {
      CallOutcome there = call_with(app, "check_output", Json{{"req", req}});
      if (!there.ok) {
        failed(file, failure_text(there.value));
        continue;
      }
      if (there.value["exists"].get<bool>()) {
        failed(file, curly_quoted(display_name(std::filesystem::path(there.value["outputPath"].get<std::string>()))) +
                         " already exists; pass --overwrite to replace it.");
        continue;
      }
    }
    // Said before the run is measured, which takes a few tool runs on a large raster.
    if (!dry_run) err << name << " -> " << format << "\n";
    {
      // The run's room in its folder, said before anything of it runs; a dry run stops here.
      CallOutcome estimate = call_with(app, "estimate_output", Json{{"req", req}});
      if (dry_run) {
        if (!estimate.ok) {
          failed(file, failure_text(estimate.value));
          continue;
        }
        Json record = estimate.value;
        const std::string folder = req["outputDir"].get<std::string>();
        if (record["freeBytes"].is_number_unsigned()) {
          const uint64_t free = record["freeBytes"].get<uint64_t>();
          const uint64_t left = free - std::min(free, taken_in_folder[folder]);
          record["freeBytes"] = left;
          const bool fits = record["neededBytes"].get<uint64_t>() <= left;
          record["fits"] = fits;
          if (!fits) {
            record["message"] = no_room_message(name, path_from_utf8(folder), record["neededBytes"].get<uint64_t>(),
                                                left, format == "pmtiles");
          }
        }
        taken_in_folder[folder] += record["estimatedBytes"].get<uint64_t>();
        planned_bytes += record["estimatedBytes"].get<uint64_t>();
        wont_fit += record["fits"].get<bool>() ? 0 : 1;
        if (json) {
          out << record.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
        } else {
          const auto bytes = [&](const char* key) { return format_bytes(record[key].get<uint64_t>()); };
          const bool sampled = record["lowBytes"] != record["highBytes"];
          out << (record["fits"].get<bool>() ? "· " : "✗ ") << record["output"].get<std::string>() << ": about "
              << bytes("estimatedBytes")
              << (sampled ? " (" + bytes("lowBytes") + " to " + bytes("highBytes") + ")" : std::string()) << ", needs "
              << bytes("neededBytes") << " while it runs"
              << (record["freeBytes"].is_null() ? std::string() : ", " + bytes("freeBytes") + " free") << "\n";
          if (!record["message"].is_null()) out << "  " << record["message"].get<std::string>() << "\n";
        }
        continue;
      }
      if (estimate.ok && !estimate.value["message"].is_null()) {
        failed(file, estimate.value["message"].get<std::string>());
        continue;
      }
    }
    progress.start(id);
    std::promise<CallOutcome> done;
    auto future = done.get_future();
    app.dispatcher().dispatch_parsed("convert_file", ParsedArgs{Json{{"req", req}}, {}},
                                     [&done](CallOutcome o) { done.set_value(std::move(o)); });
    bool cancel_sent = false;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      progress.tick();
      if (stopped_by != 0 && !cancel_sent) {
        app.dispatcher().call("cancel_file", Json{{"id", id}}.dump(-1, ' ', false, Json::error_handler_t::replace));
        cancel_sent = true;
      }
    }
    CallOutcome converted = future.get();
    progress.finish_line();
    if (converted.ok) {
      ++converted_files;
      written_bytes += converted.value["outputBytes"].get<uint64_t>();
      out << "✓ " << converted.value["outputPath"].get<std::string>() << " ("
          << format_bytes(converted.value["outputBytes"].get<uint64_t>()) << ")"
          << (kept_as_it_is ? ": already a COG: kept as it is" : "") << "\n";
    } else {
      failed(file, failure_text(converted.value));
    }
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_started).count();
  if (dry_run && !json) {
    out << files.size() << (files.size() == 1 ? " file" : " files") << " planned: about " << format_bytes(planned_bytes)
        << " to write" << (wont_fit > 0 ? ", " + std::to_string(wont_fit) + " would not fit" : std::string())
        << "; nothing written\n";
  } else if (!dry_run) {
    out << files.size() << (files.size() == 1 ? " file: " : " files: ") << converted_files << " done, "
        << failures - skipped << " failed, " << skipped << " skipped · " << format_bytes(written_bytes)
        << " written in " << clock_text(took) << "\n";
  }
  if (stopped_by != 0) return 128 + stopped_by;
  return failures || wont_fit ? 1 : 0;
}

}  // namespace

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
      resource_dir = args[i + 1];
      i += 2;
      continue;
    }
    break;
  }
  if (i >= args.size()) {
    err << kUsage;
    return 2;
  }
  if (!resource_dir) {
    auto dir = executable_dir();
    if (!dir) {
      err << "quillet-cli: " << dir.error() << "\n";
      return 1;
    }
    resource_dir = *dir;
  }
  const std::string command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  // A reader that goes away makes writes fail; that is a stop request, not the end of us.
  ignore_broken_pipe();
  if (command == "invoke") {
    if (rest.size() != 2) {
      err << "quillet-cli invoke: expected COMMAND ARGS_JSON\n";
      return 2;
    }
    std::atomic<int> stopped_by{0};
    std::atomic<App*> running{nullptr};
    std::mutex app_in_use;  // as in serve: the App outlives a stop that uses it
    StopSignals stop([&](int sig) {
      int none = 0;
      stopped_by.compare_exchange_strong(none, sig);
      std::lock_guard hold(app_in_use);
      if (App* app = running.load()) app->cancel_all();
    });
    LineWriter events_out(err, [&stop] { stop.request(broken_pipe_signal()); });
    LineEventSink events(events_out);
    App app(Resources{*resource_dir}, events);
    running = &app;
    CallOutcome outcome = app.dispatcher().call(rest[0], rest[1]);
    out << outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    out.flush();
    {
      std::lock_guard done(app_in_use);
      running = nullptr;
    }
    if (stopped_by != 0) return 128 + stopped_by;
    return outcome.ok ? 0 : 1;
  }
  if (command == "serve") {
    std::atomic<App*> running{nullptr};
    // Held while the stop uses the App, so that the main thread, done with its input, cannot
    // destroy the App under it.
    std::mutex app_in_use;
    // Stopping: cancel every call, let each answer and clean up, then end at once (the main
    // thread may be blocked reading a request that never comes).
    StopSignals stop([&](int sig) {
      std::lock_guard hold(app_in_use);
      if (App* app = running.load()) app->shutdown();
      out.flush();
      std::_Exit(128 + sig);
    });
    LineWriter writer(out, [&stop] { stop.request(broken_pipe_signal()); });
    LineEventSink events(writer);
    App app(Resources{*resource_dir}, events);
    running = &app;
    const int status = cmd_serve(app, writer, in);
    std::lock_guard done(app_in_use);
    running = nullptr;
    return status;
  }
  // What a person reads on a terminal shows a file name's control characters instead of
  // obeying them; the progress bar draws with its own carriage returns.
  TerminalTextBuf out_text(out.rdbuf());
  TerminalTextBuf err_text(err.rdbuf());
  std::ostream out_on_terminal(&out_text);
  std::ostream err_on_terminal(&err_text);
  std::ostream& shown_out = stdout_is_terminal() && &out == &std::cout ? out_on_terminal : out;
  const bool err_terminal = stderr_is_terminal() && &err == &std::cerr;
  std::ostream& shown_err = err_terminal ? err_on_terminal : err;
  if (command == "inspect") {
    NullEventSink events;
    App app(Resources{*resource_dir}, events);
    return cmd_inspect(app, rest, shown_out, shown_err);
  }
  if (command == "convert") {
    ConsoleProgress progress(err, err_terminal);
    App app(Resources{*resource_dir}, progress);
    return cmd_convert(app, progress, rest, shown_out, shown_err);
  }
  err << "quillet-cli: unknown command `" << command << "`\n" << kUsage;
  return 2;
}

}  // namespace quillet
