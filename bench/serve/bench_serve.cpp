// A page dropping a thousand rasters at once: N inspect_path calls written to `quillet-cli serve`
// in one burst, then one cancel_file. Measures the wall time until every inspection has answered,
// how many gdalinfo processes and threads ran at once, and how long the cancel waited for its
// answer. Each program is run in turn, several rounds, alternating which goes first; run it under
// `taskset -c 0,1` to see a two-core machine.
//
// Usage: bench_serve [--calls N] [--rounds R] [BASELINE_CLI]
//   BASELINE_CLI: another build's quillet-cli (for example today's main) to compare with ours.

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/cores.hpp"
#include "lib/records.hpp"
#include "lib/startup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double seconds = 0;    // until the last inspection answered
  double cancel_ms = 0;  // from writing the cancel to reading its answer
  int most_tools = 0;    // gdalinfo processes alive at once
  int most_threads = 0;  // threads of the serve process at once
  int ok_answers = 0;
};

std::string read_text(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

int threads_of(pid_t pid) {
  const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

// Processes whose parent is `pid` and whose name is gdalinfo.
int tools_of(pid_t pid) {
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (stat.compare(open + 1, close - open - 1, "gdalinfo") != 0) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == pid) ++count;
  }
  ::closedir(proc);
  return count;
}

Figures run_once(const std::string& cli, int calls) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(cli.c_str(), "quillet-cli", "--resource-dir", QUILLET_BENCH_RESOURCE_DIR, "serve",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  Figures f;
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      f.most_tools = std::max(f.most_tools, tools_of(pid));
      f.most_threads = std::max(f.most_threads, threads_of(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::string burst;
  for (int call = 0; call < calls; ++call) {
    burst += quillet::Json{{"call", call}, {"cmd", "inspect_path"}, {"args", {{"path", QUILLET_BENCH_RASTER}}}}.dump() +
             "\n";
  }
  const std::string cancel = quillet::Json{{"call", -1}, {"cmd", "cancel_file"}, {"args", {{"id", "x"}}}}.dump() + "\n";
  const auto start = Clock::now();
  Clock::time_point cancel_sent;
  std::thread writer([&] {
    size_t at = 0;
    while (at < burst.size()) {
      const ssize_t n = ::write(in[1], burst.data() + at, burst.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    cancel_sent = Clock::now();
    if (::write(in[1], cancel.data(), cancel.size()) < 0) std::exit(1);
    ::close(in[1]);
  });

  std::string buffer;
  char chunk[65536];
  int inspections = 0;
  Clock::time_point last;
  while (inspections < calls) {
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t nl = 0;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      const auto line = quillet::Json::parse(buffer.substr(0, nl), nullptr, false);
      buffer.erase(0, nl + 1);
      if (line.is_discarded() || !line.contains("call")) continue;
      if (line["call"] == -1) {
        f.cancel_ms = std::chrono::duration<double, std::milli>(Clock::now() - cancel_sent).count();
        continue;
      }
      ++inspections;
      if (line.value("ok", false)) ++f.ok_answers;
      last = Clock::now();
    }
  }
  f.seconds = std::chrono::duration<double>(last - start).count();
  writer.join();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  done = true;
  sampler.join();
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 1000;
  int rounds = 3;
  std::vector<std::string> programs = {(*quillet::executable_dir() / "quillet-cli").string()};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--calls" && i + 1 < argc) {
      calls = std::atoi(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      programs.push_back(a);
    }
  }
  std::vector<std::vector<Figures>> results(programs.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t k = 0; k < programs.size(); ++k) {
      const size_t which = round % 2 == 0 ? k : programs.size() - 1 - k;
      results[which].push_back(run_once(programs[which], calls));
    }
  }
  std::printf("bench_serve: %d inspections at once, %d rounds, %u cores usable\n", calls, rounds,
              quillet::usable_cores());
  std::vector<double> medians;
  for (size_t k = 0; k < programs.size(); ++k) {
    std::vector<double> seconds, cancels;
    int tools = 0, threads = 0, ok = calls;
    for (const auto& f : results[k]) {
      seconds.push_back(f.seconds);
      cancels.push_back(f.cancel_ms);
      tools = std::max(tools, f.most_tools);
      threads = std::max(threads, f.most_threads);
      ok = std::min(ok, f.ok_answers);
    }
    medians.push_back(median(seconds));
    std::printf(
        "  %s\n    all answered %7.2f s (median)  cancel answered after %8.1f ms (median)\n"
        "    at most %d gdalinfo and %d threads at once; %d of %d answers ok in the worst round\n",
        k == 0 ? "this build" : programs[k].c_str(), medians.back(), median(cancels), tools, threads, ok, calls);
  }
  for (size_t k = 1; k < programs.size(); ++k) {
    std::printf("  this build takes %.2fx the time of %s\n", medians[0] / medians[k], programs[k].c_str());
  }
  return 0;
}
