#pragma once
// What the benches ask of the system: child programs, their pipes and the processor time they
// used (platform/<name>/bench_*_<name>.cpp).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::bench {

// This process's environment, as NAME=value texts.
std::vector<std::string> own_environment();

// Runs `program` with `args` and exactly the environment `env` (NAME=value texts), its three
// standard streams on the null device, and waits for it. Its exit status; -1 when it could
// not start or did not exit.
int run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env);

// Processor time (user + system) of this process and of the children it waited for, and the
// peak memory of the largest single one of them.
struct ProcessUsage {
  double cpu_seconds = 0;
  double peak_mib = 0;
};
ProcessUsage own_and_children_usage();

// The program file of this process, to start another copy of it.
std::filesystem::path own_program();

// The high-water mark of this process's resident memory, in bytes (0 when unknown). Unlike
// the rusage figure it leaves out the parent's memory from before exec.
std::uint64_t own_peak_resident_bytes();

// How a child ended.
struct ChildEnd {
  int status = -1;         // exit status, -1 when it did not exit
  double cpu_seconds = 0;  // user and system time of it and the children it waited for
};

// What a wait for a child's output gave.
enum class Output { kData, kEnd, kSilent };

// A program running with its standard input and output on pipes to us; its standard error is
// ours. One thread may write while another reads.
class PipedChild {
 public:
  // Starts `program` with `args`; running() is false when it could not start.
  PipedChild(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~PipedChild();  // kills and reaps a child that was not waited for
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool running() const { return m_pid > 0; }

  // Writes all of `bytes` to its input; false when the input was closed on it.
  bool write_all(std::string_view bytes);
  // Ends its input: the child reads end of file.
  void close_input();
  // Waits up to `timeout` for its output and appends what came to `into`.
  Output read_some(std::string& into, std::chrono::milliseconds timeout);
  // Stops reading: a child (or a writer of ours) blocked on a full pipe sees it go.
  void close_output();

  void kill();
  // Waits for it to end.
  ChildEnd wait();

  // Threads of the child now (0 once it has gone).
  int threads() const;
  // The child's own children whose program name is `name`, now.
  int children_named(const std::string& name) const;

 private:
  int m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

}  // namespace quillet::bench
