#include "cli/cli.hpp"

#include <cmath>
#include <cstdio>
#include <istream>
#include <mutex>
#include <optional>
#include <ostream>

#include "lib/commands.hpp"
#include "lib/startup.hpp"
#include "lib/text.hpp"

namespace quillet {
namespace {

constexpr const char* kUsage = R"(Usage: quillet-cli [--resource-dir DIR] COMMAND ...

Prepares map files for the web on this machine: GeoTIFF/TIFF (and COG), MBTiles and
Esri tile packages (.tpk, .tpkx) become Cloud-Optimized GeoTIFF or PMTiles.

Commands:
  inspect [--json] FILE...        what each file is, whether it can be mapped, what it converts to
  invoke COMMAND ARGS_JSON        run one back-end command (inspect_path, convert_file, cancel_file);
                                  prints the result JSON, or the failure value and exits 1;
                                  progress events go to stderr as JSON lines
  serve                           JSON lines on stdin/stdout:
                                    {"call":C,"cmd":"NAME","args":{...}} -> {"call":C,"ok":true,"value":V}
                                    or {"call":C,"ok":false,"error":E}; events as {"event":...,"payload":...}

Options:
  --resource-dir DIR              where the engine tree (binaries/) is; default: the program's folder
  -h, --help                      this text
  --version                       the version
)";

// Writes whole JSON lines to one stream from any thread.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : m_out(out) {}
  void write(const Json& line) {
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(m_mutex);
    m_out << text;
    m_out.flush();
  }

 private:
  std::ostream& m_out;
  std::mutex m_mutex;
};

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

std::string kind_label(const std::string& kind) {
  if (kind == "mbtiles") return "MBTiles";
  if (kind == "cog") return "COG";
  if (kind == "geotiff") return "GeoTIFF";
  if (kind == "tpk") return "TPK (Esri)";
  if (kind == "tpkx") return "TPKX (Esri)";
  return "Unknown";
}

void print_summary(std::ostream& out, const std::string& file, const Json& r) {
  auto text = [&](const char* key) { return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : ""; };
  out << file << "\n";
  out << "  kind:     " << kind_label(text("kind")) << "\n";
  const auto& v = r["validation"];
  out << "  verdict:  " << v.value("code", "");
  if (!v.value("message", "").empty()) out << " — " << v.value("message", "");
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
  std::string outputs;
  for (const auto& o : r["outputs"]) outputs += (outputs.empty() ? "" : ", ") + o.get<std::string>();
  out << "  outputs:  " << (outputs.empty() ? "none" : outputs) << "\n";
  out << "  size:     " << format_bytes(r.value("sizeBytes", uint64_t{0})) << "\n";
}

std::string failure_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

int cmd_inspect(App& app, const std::vector<std::string>& rest, std::ostream& out, std::ostream& err) {
  bool json = false;
  std::vector<std::string> files;
  for (const auto& a : rest) {
    if (a == "--json") {
      json = true;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    err << "quillet-cli inspect: name at least one file\n";
    return 2;
  }
  int status = 0;
  for (const auto& file : files) {
    Json args = Json::object();
    args["path"] = file;
    CallOutcome outcome = app.dispatcher().call("inspect_path", args.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!outcome.ok) {
      status = 1;
      if (json) {
        out << Json{{"path", file}, {"error", outcome.value}}.dump() << "\n";
      } else {
        out << file << "\n  error:    " << failure_text(outcome.value) << "\n";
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
  std::string line;
  while (std::getline(in, line)) {
    if (trim_unicode(line).empty()) continue;
    auto parsed = parse_args(line);
    if (!parsed) {
      writer.write(Json{{"call", nullptr}, {"ok", false}, {"error", "invalid request: " + parsed.error()}});
      continue;
    }
    Json call = nullptr;
    if (parsed->value.is_object() && parsed->value.contains("call")) call = parsed->value["call"];
    if (!parsed->value.is_object() || !parsed->value.contains("cmd") || !parsed->value["cmd"].is_string()) {
      writer.write(Json{{"call", call}, {"ok", false}, {"error", "invalid request: expected an object with a string `cmd`"}});
      continue;
    }
    std::string cmd = parsed->value["cmd"].get<std::string>();
    app.dispatcher().dispatch_parsed(std::move(cmd), parsed->member("args"), [&writer, call](CallOutcome outcome) {
      Json answer = Json::object();
      answer["call"] = call;
      answer["ok"] = outcome.ok;
      answer[outcome.ok ? "value" : "error"] = std::move(outcome.value);
      writer.write(answer);
    });
  }
  app.dispatcher().wait_idle();
  return 0;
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

  if (command == "invoke") {
    if (rest.size() != 2) {
      err << "quillet-cli invoke: expected COMMAND ARGS_JSON\n";
      return 2;
    }
    LineWriter events_out(err);
    LineEventSink events(events_out);
    App app(AppHandle{*resource_dir}, events);
    CallOutcome outcome = app.dispatcher().call(rest[0], rest[1]);
    out << outcome.value.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    return outcome.ok ? 0 : 1;
  }
  if (command == "serve") {
    LineWriter writer(out);
    LineEventSink events(writer);
    App app(AppHandle{*resource_dir}, events);
    return cmd_serve(app, writer, in);
  }
  if (command == "inspect") {
    NullEventSink events;
    App app(AppHandle{*resource_dir}, events);
    return cmd_inspect(app, rest, out, err);
  }
  err << "quillet-cli: unknown command `" << command << "`\n" << kUsage;
  return 2;
}

}  // namespace quillet
