// A page dropping a thousand rasters at once, and a busy client: N calls written to
// `quillet-cli serve` in one burst. Two cases: "inspections" (N inspect_path calls on one
// raster, then one cancel_file) and "mixed" (inspections, cancels, inspections of files that
// are not maps, refused requests, with garbage lines between them). For each program it
// counts the answers each call got (duplicates, missing), lines that are not JSON, the wall
// time until every call had its answer, how many gdalinfo processes and threads ran at once,
// how long the cancel waited, and the processor time serve and its tools used (the wall time
// also depends on what else shares the cores). A program that loses answers cannot hang it:
// reading stops when no line came for --idle seconds, and the program is then killed. Each
// program is run in turn, several rounds, alternating which goes first; run it under
// `taskset -c 2,3` to see a two-core machine.
//
// Usage: bench_serve [--calls N] [--rounds R] [--idle S] [--case inspections|mixed|both]
//                    [BASELINE_CLI...]
//   BASELINE_CLI: another build's quillet-cli (for example an older main) to compare with ours.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cores.hpp"
#include "bench_system.hpp"
#include "lib/records.hpp"
#include "lib/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;      // until every call had an answer (or the last answer, when some never came)
  double cancel_ms = 0;    // from writing the cancel to reading its answer (inspections case)
  double cpu_seconds = 0;  // user + system time of serve and the tools it waited for
  int most_tools = 0;      // gdalinfo processes alive at once
  int most_threads = 0;    // threads of the serve process at once
  int answers = 0;         // answer lines naming one of our calls
  int duplicates = 0;      // answers beyond a call's first
  int missing = 0;         // calls that never got an answer
  int bad_lines = 0;       // lines that are not JSON objects
  bool killed = false;     // the program was still running when reading gave up
};

enum class Case { kInspections, kMixed };

const char* case_name(Case c) { return c == Case::kInspections ? "inspections" : "mixed"; }

// The burst: call ids 0..calls-1, and for the inspections case one cancel_file as call `calls`.
std::string burst_for(Case c, int calls) {
  using quillet::Json;
  std::string burst;
  for (int call = 0; call < calls; ++call) {
    if (c == Case::kInspections) {
      burst += Json{{"call", call}, {"cmd", "inspect_path"}, {"args", {{"path", QUILLET_BENCH_RASTER}}}}.dump() + "\n";
      continue;
    }
    const std::string id = std::to_string(call);
    switch (call % 5) {
      case 0:
        burst += R"({"call":)" + id + R"(,"cmd":"inspect_path","args":{"path":")" QUILLET_BENCH_RASTER "\"}}\n";
        break;
      case 1:
        burst += R"({"call":)" + id + R"(,"cmd":"cancel_file","args":{"id":"job-)" + id + "\"}}\n";
        break;
      case 2:
        burst += R"({"call":)" + id + R"(,"cmd":"inspect_path","args":{"path":"notes.txt"}})" + "\n";
        break;
      case 3:
        burst += R"({"call":)" + id + R"(,"cmd":"inspect_path","args":{"path":"a","path":"b"}})" + "\n";
        break;
      default:
        burst += R"({"call":)" + id + R"(,"cmd":"no_such_command","args":{}})" + "\n";
        break;
    }
    if (call % 50 == 49) burst += "this is not a request\n";
  }
  if (c == Case::kInspections) {
    burst += Json{{"call", calls}, {"cmd", "cancel_file"}, {"args", {{"id", "x"}}}}.dump() + "\n";
  }
  return burst;
}

Figures run_once(const std::string& cli, Case c, int calls, int idle_seconds) {
  quillet::bench::PipedChild serve(cli, {"--resource-dir", QUILLET_BENCH_RESOURCE_DIR, "serve"});
  if (!serve.running()) {
    std::fprintf(stderr, "bench_serve: cannot start %s\n", cli.c_str());
    std::exit(1);
  }

  Figures f;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      f.most_tools = std::max(f.most_tools, serve.children_named("gdalinfo"));
      f.most_threads = std::max(f.most_threads, serve.threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  const std::string burst = burst_for(c, calls);
  const int expected = c == Case::kInspections ? calls + 1 : calls;
  const int cancel_call = c == Case::kInspections ? calls : -1;
  const auto start = Clock::now();
  std::atomic<int64_t> cancel_sent_ns{0};
  std::thread writer([&] {
    // The cancel is the last line; its answer is timed from the moment the rest was written.
    const size_t cancel_at = c == Case::kInspections ? burst.rfind('\n', burst.size() - 2) + 1 : burst.size();
    const std::string_view all(burst);
    if (serve.write_all(all.substr(0, cancel_at))) {
      cancel_sent_ns = (Clock::now() - start).count();
      serve.write_all(all.substr(cancel_at));
    }
    serve.close_input();
  });

  std::vector<int> answers_of(static_cast<size_t>(expected), 0);
  int answered = 0;
  std::string buffer;
  Clock::time_point last = start;
  Clock::time_point all_answered{};
  while (true) {
    const auto got = serve.read_some(buffer, std::chrono::seconds(idle_seconds));
    if (got == quillet::bench::Output::kSilent) {
      f.killed = true;  // silent for too long: whatever has not answered by now never will
      break;
    }
    if (got == quillet::bench::Output::kEnd) break;
    size_t nl = 0;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const auto line = quillet::Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (line.is_discarded() || !line.is_object()) {
        ++f.bad_lines;
        continue;
      }
      if (!line.contains("call") || !line["call"].is_number_integer()) continue;  // events, garbage answers
      const int call = line["call"].get<int>();
      if (call < 0 || call >= expected) continue;
      const auto now = Clock::now();
      if (call == cancel_call && answers_of[static_cast<size_t>(call)] == 0) {
        f.cancel_ms = static_cast<double>((now - start).count() - cancel_sent_ns.load()) / 1e6;
      }
      ++f.answers;
      if (answers_of[static_cast<size_t>(call)]++ > 0) {
        ++f.duplicates;
      } else if (++answered == expected) {
        all_answered = now;
      }
      last = now;
    }
  }
  if (!buffer.empty()) ++f.bad_lines;  // a last line without its end
  f.missing = expected - answered;
  f.seconds = std::chrono::duration<double>((answered == expected ? all_answered : last) - start).count();
  if (f.killed) serve.kill();
  serve.close_output();  // a writer blocked on a full pipe sees it go
  writer.join();
  // The sampler stops before the child is reaped, so it never looks at a reused process id.
  done = true;
  sampler.join();
  f.cpu_seconds = serve.wait().cpu_seconds;
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void report(Case c, int calls, const std::vector<std::string>& programs,
            const std::vector<std::vector<Figures>>& results) {
  const int expected = c == Case::kInspections ? calls + 1 : calls;
  std::printf(" case %s: %d calls%s\n", case_name(c), expected,
              c == Case::kInspections ? " (inspections, then one cancel)" : "");
  std::vector<double> medians;
  for (size_t k = 0; k < programs.size(); ++k) {
    std::vector<double> seconds, cancels, cpu;
    int tools = 0, threads = 0, duplicates = 0, missing = 0, bad = 0, killed = 0;
    long answers = 0;
    for (const auto& f : results[k]) {
      seconds.push_back(f.seconds);
      cancels.push_back(f.cancel_ms);
      cpu.push_back(f.cpu_seconds);
      tools = std::max(tools, f.most_tools);
      threads = std::max(threads, f.most_threads);
      duplicates = std::max(duplicates, f.duplicates);
      missing = std::max(missing, f.missing);
      bad = std::max(bad, f.bad_lines);
      answers += f.answers;
      killed += f.killed ? 1 : 0;
    }
    medians.push_back(median(seconds));
    std::printf("  %s\n    answered %7.2f s (median)", k == 0 ? "this build" : programs[k].c_str(), medians.back());
    std::printf("  %7.2f s of processor time (median)", median(cpu));
    if (c == Case::kInspections) std::printf("  cancel answered after %8.1f ms (median)", median(cancels));
    std::printf(
        "\n    %.3f answers per call over %zu rounds; worst round: %d duplicates, %d missing, %d lines not JSON;"
        " %d rounds stopped by the idle limit\n"
        "    at most %d gdalinfo and %d threads at once\n",
        static_cast<double>(answers) / (static_cast<double>(expected) * static_cast<double>(results[k].size())),
        results[k].size(), duplicates, missing, bad, killed, tools, threads);
  }
  for (size_t k = 1; k < programs.size(); ++k) {
    std::printf("  this build takes %.2fx the wall time of %s\n", medians[0] / medians[k], programs[k].c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  int rounds = 3;
  int idle_seconds = 60;
  std::vector<Case> cases = {Case::kInspections, Case::kMixed};
  std::vector<std::string> programs = {(*quillet::executable_dir() / "quillet-cli").string()};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::printf(
          "usage: bench_serve [--calls N] [--rounds R] [--idle S] [--case inspections|mixed|both]\n"
          "                   [BASELINE_CLI...]\n"
          "Writes N calls to `quillet-cli serve` in one burst and counts the answers, the time until the\n"
          "last one and the tools running at once; BASELINE_CLI is another build's quillet-cli to compare.\n");
      return 0;
    }
    if (a == "--calls" && i + 1 < argc) {
      calls = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--idle" && i + 1 < argc) {
      idle_seconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--case" && i + 1 < argc) {
      const std::string which = argv[++i];
      if (which == "inspections") {
        cases = {Case::kInspections};
      } else if (which == "mixed") {
        cases = {Case::kMixed};
      } else if (which != "both") {
        std::fprintf(stderr, "bench_serve: --case takes inspections, mixed or both\n");
        return 2;
      }
    } else {
      programs.push_back(a);
    }
  }
  std::printf("bench_serve: %d rounds, %u cores usable, idle limit %d s\n", rounds, quillet::usable_cores(),
              idle_seconds);
  for (const Case c : cases) {
    std::vector<std::vector<Figures>> results(programs.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < programs.size(); ++k) {
        const size_t which = round % 2 == 0 ? k : programs.size() - 1 - k;
        results[which].push_back(run_once(programs[which], c, calls, idle_seconds));
      }
    }
    report(c, calls, programs, results);
  }
  return 0;
}
