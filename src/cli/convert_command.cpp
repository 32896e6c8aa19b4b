// `quillet-cli convert`: plans every file of the batch with the back end (what it is, what it
// becomes, how large that is, the room its run needs), refuses before the first run what cannot
// be done or would not fit, then converts the others one after another with a progress bar.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands.hpp"
#include "base/text.hpp"
#include "cli/back_end_calls.hpp"
#include "cli/batch_plan.hpp"
#include "cli/command_args.hpp"
#include "cli/convert_options.hpp"
#include "cli/progress_bar.hpp"
#include "cli/stop_signals.hpp"
#include "cli/subcommands.hpp"
#include "cli/words.hpp"
#include "convert/space.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

// A file the back end has planned: its request and what it measured.
struct PlannedFile {
  std::string file;
  std::string name;
  Json req;
  bool kept_as_it_is = false;
  Json estimate;  // the estimate record; null when the back end could not measure the run
};

Json request_for(const ConvertOptions& o, const std::string& file, const std::string& name, const Json& record, int n) {
  Json req = Json::object();
  req["id"] = "cli-" + std::to_string(n) + "-" + name;
  req["inputPath"] = file;
  req["kind"] = record["kind"];
  req["outputFormat"] = o.format;
  req["outputDir"] = o.out_dir.value_or(parent_dir_of(file));
  req["reproject"] = o.reproject;
  if (o.zoom.any() && o.format == "pmtiles") {
    req["zoom"] = {{"min", o.zoom.min ? Json(*o.zoom.min) : Json(nullptr)},
                   {"max", o.zoom.max ? Json(*o.zoom.max) : Json(nullptr)}};
  }
  req["assignCrs"] = o.assign_crs ? Json(*o.assign_crs) : Json(nullptr);
  if (o.tiles && o.format == "pmtiles") req["tiles"] = *o.tiles;
  req["overwrite"] = o.overwrite;
  if (o.advanced.any()) req["advanced"] = to_json(o.advanced);
  return req;
}

uint64_t record_bytes(const Json& record, const char* key) {
  return record.is_object() && record[key].is_number_unsigned() ? record[key].get<uint64_t>() : 0;
}

class Batch {
 public:
  Batch(App& app, ConsoleProgress& progress, const ConvertOptions& o, std::ostream& out, std::ostream& err)
      : m_app(app), m_progress(progress), m_o(o), m_out(out), m_err(err) {}

  int run() {
    // Ctrl-C or a termination request cancels the running job; the rest are skipped. The main
    // thread may be waiting on an inspection or a conversion whose tool hangs: cancelling from
    // here ends that tool, so the wait ends too.
    StopSignals stop([this](int sig) {
      int none = 0;
      m_stopped_by.compare_exchange_strong(none, sig);
      m_app.cancel_all();
    });
    const auto started = std::chrono::steady_clock::now();
    if (!m_o.dry_run && !m_o.files.empty()) {
      m_err << "Measuring " << m_o.files.size() << (m_o.files.size() == 1 ? " file" : " files")
            << " before the first run\n";
    }
    std::vector<PlannedFile> planned = plan_all();
    const std::vector<bool> fits = check_room(planned);
    if (!m_o.dry_run) {
      for (std::size_t i = 0; i < planned.size(); ++i) {
        if (fits[i]) convert(planned[i], planned, i);
      }
    }
    sum_up(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (m_stopped_by != 0) return 128 + m_stopped_by;
    return m_failures || m_wont_fit ? 1 : 0;
  }

 private:
  // One line per file that fails; with --json, its record.
  void failed(const std::string& file, const std::string& text) {
    ++m_failures;
    if (m_o.json) {
      m_out << json_line(Json{{"input", file},
                              {"output", nullptr},
                              {"estimatedBytes", nullptr},
                              {"neededBytes", nullptr},
                              {"freeBytes", nullptr},
                              {"error", text}})
            << "\n";
      return;
    }
    m_out << "✗ " << display_name(file) << ": " << text << "\n";
  }

  void skipped(const std::string& name) {
    m_out << "- " << name << ": skipped (interrupted)\n";
    ++m_failures;
    ++m_skipped;
  }

  // Every file asked of the back end before anything runs; those it cannot take are said here.
  std::vector<PlannedFile> plan_all() {
    std::vector<PlannedFile> planned;
    const auto earlier = shared_outputs(m_o.files, m_o.format, m_o.out_dir);
    for (size_t at = 0; at < m_o.files.size(); ++at) {
      const std::string& file = m_o.files[at];
      const std::string name = display_name(file);
      if (m_stopped_by != 0) {
        skipped(name);
        continue;
      }
      if (earlier[at]) {
        failed(file, "it would write the same output as " + curly_quoted(display_name(*earlier[at])) +
                         " earlier in this run; convert it on its own, or into another folder with --out-dir.");
        continue;
      }
      // Inspection answers a missing .mbtiles with "ok" and a raster with the engine's own
      // words; a mistyped name deserves plain ones.
      std::error_code missing;
      if (!std::filesystem::exists(path_from_utf8(file), missing) && !missing) {
        failed(file, "there is no file at this path");
        continue;
      }
      Json inspect_args = Json{{"path", file}};
      if (m_o.assign_crs) inspect_args["assignCrs"] = *m_o.assign_crs;
      CallOutcome inspected = call_with(m_app, "inspect_path", inspect_args);
      if (!inspected.ok) {
        failed(file, failure_text(inspected.value));
        continue;
      }
      const Json& r = inspected.value;
      if (r["validation"]["code"] != "ok") {
        failed(file, for_the_command_line(r["validation"]["message"].get<std::string>()));
        continue;
      }
      // What the file can become is the back end's answer; so is why a run of it cannot go,
      // which its conversion says in its own words.
      bool offered = false;
      for (const auto& output : r["outputs"]) offered = offered || output == m_o.format;
      if (!offered) {
        failed(file, curly_quoted(name) + " converts to " + outputs_in_words(r["outputs"]) + " only.");
        continue;
      }
      PlannedFile p{file, name, request_for(m_o, file, name, r, ++m_requests), false, nullptr};
      p.kept_as_it_is =
          r["kind"] == "cog" && m_o.format == "cog" && !m_o.reproject && !m_o.assign_crs && !m_o.advanced.any();
      if (!m_o.overwrite) {
        CallOutcome there = call_with(m_app, "check_output", Json{{"req", p.req}});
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
      CallOutcome estimate = call_with(m_app, "estimate_output", Json{{"req", p.req}});
      if (estimate.ok) {
        p.estimate = std::move(estimate.value);
      } else if (m_o.dry_run || m_stopped_by != 0) {
        failed(file, failure_text(estimate.value));
        continue;
      }
      // A real run that cannot be measured still goes: its conversion meets its own failures.
      planned.push_back(std::move(p));
    }
    return planned;
  }

  // The room of each folder for the runs planned in it, together: files sharing a folder add
  // up. Those that would not fit are said before the first run; with --dry-run every plan is.
  std::vector<bool> check_room(const std::vector<PlannedFile>& planned) {
    std::vector<RoomAsked> asked;
    for (const PlannedFile& p : planned) {
      RoomAsked a;
      a.folder_key = path_key(path_from_utf8(p.req["outputDir"].get<std::string>()) / "");
      a.output = record_bytes(p.estimate, "estimatedBytes");
      a.needed = record_bytes(p.estimate, "neededBytes");
      if (p.estimate.is_object() && p.estimate["freeBytes"].is_number_unsigned()) {
        a.free = p.estimate["freeBytes"].get<uint64_t>();
      }
      asked.push_back(std::move(a));
    }
    const std::vector<RoomVerdict> verdicts = fit_in_folders(asked);
    std::vector<bool> fits;
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const PlannedFile& p = planned[i];
      const RoomVerdict& v = verdicts[i];
      fits.push_back(v.fits);
      std::optional<std::string> refusal;
      if (!v.fits) {
        ++m_wont_fit;
        refusal = no_room_message(p.name, path_from_utf8(p.req["outputDir"].get<std::string>()), asked[i].needed,
                                  *v.free_left, m_o.format == "pmtiles");
      }
      m_planned_bytes += asked[i].output;
      if (m_o.dry_run) {
        print_plan(p, v, refusal);
      } else if (refusal) {
        m_out << "✗ " << p.name << ": " << *refusal << "\n";
      }
    }
    if (!m_o.dry_run && m_wont_fit > 0) {
      m_err << m_wont_fit << (m_wont_fit == 1 ? " file does" : " files do")
            << " not fit in its output folder and will not run; the others do\n";
    }
    return fits;
  }

  void print_plan(const PlannedFile& p, const RoomVerdict& v, const std::optional<std::string>& refusal) {
    Json record = p.estimate;
    if (v.free_left) record["freeBytes"] = *v.free_left;
    record["fits"] = v.fits;
    record["message"] = refusal ? Json(*refusal) : Json(nullptr);
    if (m_o.json) {
      m_out << json_line(record) << "\n";
      return;
    }
    const auto bytes = [&](const char* key) { return format_bytes(record[key].get<uint64_t>()); };
    const bool sampled = record["lowBytes"] != record["highBytes"];
    m_out << (v.fits ? "· " : "✗ ") << record["output"].get<std::string>() << ": about " << bytes("estimatedBytes")
          << (sampled ? " (" + bytes("lowBytes") + " to " + bytes("highBytes") + ")" : std::string()) << ", needs "
          << bytes("neededBytes") << " while it runs"
          << (record["freeBytes"].is_null() ? std::string() : ", " + bytes("freeBytes") + " free") << "\n";
    if (refusal) m_out << "  " << *refusal << "\n";
  }

  void convert(const PlannedFile& p, const std::vector<PlannedFile>& planned, std::size_t at) {
    if (m_stopped_by != 0) {
      skipped(p.name);
      return;
    }
    m_err << p.name << " -> " << m_o.format << "\n";
    const std::string id = p.req["id"].get<std::string>();
    BatchPace pace = m_pace;
    for (std::size_t i = at + 1; i < planned.size(); ++i)
      pace.bytes_after += record_bytes(planned[i].estimate, "estimatedBytes");
    const uint64_t planned_bytes = record_bytes(p.estimate, "estimatedBytes");
    m_progress.start(id, planned_bytes, pace);
    const auto started = std::chrono::steady_clock::now();
    std::promise<CallOutcome> done;
    auto future = done.get_future();
    m_app.dispatcher().dispatch_parsed("convert_file", ParsedArgs{Json{{"req", p.req}}, {}},
                                       [&done](CallOutcome o) { done.set_value(std::move(o)); });
    bool cancel_sent = false;
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      m_progress.tick();
      if (m_stopped_by != 0 && !cancel_sent) {
        m_app.dispatcher().call("cancel_file", json_line(Json{{"id", id}}));
        cancel_sent = true;
      }
    }
    CallOutcome converted = future.get();
    m_progress.finish_line();
    if (!converted.ok) {
      failed(p.file, failure_text(converted.value));
      return;
    }
    m_pace.bytes_done += planned_bytes;
    m_pace.seconds_done += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ++m_converted;
    const uint64_t written = converted.value["outputBytes"].get<uint64_t>();
    m_written_bytes += written;
    m_out << "✓ " << converted.value["outputPath"].get<std::string>() << " (" << format_bytes(written) << ")"
          << (p.kept_as_it_is ? ": already a COG: kept as it is" : "") << "\n";
  }

  // The batch's last line: what became of each file, what was written and how long it took.
  void sum_up(double took) {
    const std::size_t n = m_o.files.size();
    if (m_o.dry_run && !m_o.json) {
      m_out << n << (n == 1 ? " file" : " files") << " planned: about " << format_bytes(m_planned_bytes) << " to write"
            << (m_wont_fit > 0 ? ", " + std::to_string(m_wont_fit) + " would not fit" : std::string())
            << "; nothing written\n";
    } else if (!m_o.dry_run) {
      m_out << n << (n == 1 ? " file: " : " files: ") << m_converted << " done, " << m_failures + m_wont_fit - m_skipped
            << " failed, " << m_skipped << " skipped · " << format_bytes(m_written_bytes) << " written in "
            << clock_text(took) << "\n";
    }
  }

  App& m_app;
  ConsoleProgress& m_progress;
  const ConvertOptions& m_o;
  std::ostream& m_out;
  std::ostream& m_err;
  std::atomic<int> m_stopped_by{0};
  int m_requests = 0;
  int m_failures = 0;  // refused, failed or skipped, the files that would not fit aside
  int m_skipped = 0;
  int m_wont_fit = 0;
  int m_converted = 0;
  uint64_t m_written_bytes = 0;
  uint64_t m_planned_bytes = 0;
  BatchPace m_pace;
};

}  // namespace

int cmd_convert(const std::filesystem::path& resource_dir, const std::vector<std::string>& rest, std::ostream& out,
                std::ostream& err, std::ostream& bar, bool bar_on_terminal) {
  ConvertOptions options;
  if (const auto status = read_convert_options(rest, options, out, err)) return *status;
  ConsoleProgress progress(bar, bar_on_terminal);
  progress.set_verbose(options.verbose);
  App app(Resources{resource_dir}, progress);
  return Batch(app, progress, options, out, err).run();
}

}  // namespace quillet
