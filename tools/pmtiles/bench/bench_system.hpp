#pragma once
// What the bench asks of the system (platform/<name>/bench_system_<name>.cpp).

#include <filesystem>
#include <string>
#include <vector>

namespace quillet::pmtiles::bench {

struct ChildRun {
  double seconds = 0;
  double cpu = 0;         // user and system time of the child
  double peak_bytes = 0;  // its largest resident set
  int status = -1;        // exit status, -1 when it did not exit
};

// Runs `program` with `args`, its standard error thrown away, and waits for it.
ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args);

// User and system time of this process so far.
double own_cpu_seconds();

// Writes the file's pages out and drops them from the page cache, so that the next reader
// gets them from the disk.
void drop_cached(const std::filesystem::path& file);

// The folder this program was started from.
std::filesystem::path own_folder();

}  // namespace quillet::pmtiles::bench
