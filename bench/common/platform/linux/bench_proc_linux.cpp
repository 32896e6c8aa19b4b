/*
 * Answers questions about this process and a PipedChild by reading /proc entries as text and
 * picking out single fields, true at the moment of the read. An entry that can't be opened reads
 * as empty text, so the searches in it end in 0 or move on.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bench_system.hpp"

// What a process is doing, from /proc.
namespace quillet::bench {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::filesystem::path own_program() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}

std::uint64_t own_peak_resident_bytes() {
  const std::string status = read_text("/proc/self/status");
  const auto at = status.find("VmHWM:");
  // The 6 skips "VmHWM:"; strtoull passes the blanks and stops at the unit. The kernel counts in
  // KiB, so 2048 gives 2097152 bytes.
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

int PipedChild::threads() const {
  if (m_pid <= 0) return 0;
  const std::string status = read_text("/proc/" + std::to_string(m_pid) + "/status");
  const auto at = status.find("Threads:");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

int PipedChild::children_named(const std::string& name) const {
  if (m_pid <= 0) return 0;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid[0] < '0' || pid[0] > '9') continue;
    // "pid (name) state parent ...": the name may hold spaces and parentheses.
    const std::string stat = read_text(entry.path() / "stat");
    // In "42 (a (b)) S 7" the first '(' and last ')' enclose the name a (b); the scan then skips S
    // and reads parent 7. The kernel keeps 15 bytes of a name, so `name` must be cut likewise.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat.compare(open + 1, close - open - 1, name) != 0) continue;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &parent) == 1 && parent == m_pid) ++count;
  }
  return count;
}

}  // namespace quillet::bench
