#pragma once
// Starting a tool as a child process with its output on pipes. The runner and the
// one-shot run are written against this interface; each platform supplies one
// implementation (platform/<name>/process_<name>.cpp, chosen by CMake).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/convert_state.hpp"

namespace quillet {

// kPipe: the parent writes the child's standard input (write_input, close_input); POSIX only.
enum class StdinMode { kInherit, kNull, kPipe };

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // without the program name
  EnvironmentList environment;         // added to the inherited environment, same names overridden
  StdinMode stdin_mode = StdinMode::kInherit;
  // The most address space the child may take (POSIX: RLIMIT_AS; not applied on Windows).
  std::optional<uint64_t> memory_limit_bytes;
};

// How a process ended: an exit code, or (POSIX) the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;

  bool success() const { return code.has_value() && *code == 0; }
};

enum class StreamId { kStdout, kStderr };

// One read from one of the two streams. An empty `bytes` means that stream has ended
// (end of file or a read error); it is reported once per stream.
struct StreamPiece {
  StreamId stream = StreamId::kStdout;
  std::string bytes;
};

// A started child in its own process group with standard output and error on pipes.
// terminate() may be called from any thread; everything else belongs to the thread
// that started the process.
class ChildProcess : public RunningProcess {
 public:
  // The next piece of at most `max_bytes` from whichever stream has data; blocks until
  // one has. Nothing once both streams have ended.
  virtual std::optional<StreamPiece> next_piece(std::size_t max_bytes) = 0;

  // Writes all the bytes to the child's standard input (StdinMode::kPipe). A child that is gone
  // makes it fail with the system's text, never with a signal to this program.
  virtual Status write_input(std::span<const uint8_t> bytes) {
    (void)bytes;
    return fail("the process was started without an input pipe");
  }
  // Ends the child's standard input, so it reads end of file.
  virtual void close_input() {}

  // Waits for the end of the process and releases it; the failure text is the system's.
  // After a wait (successful or not) terminate() does nothing.
  virtual Result<ExitStatus> wait() = 0;
};

// A path as a tool's argument: its bytes as they are, and never readable as an option
// ("./" before a relative path, so "-x.tif" is a file name).
std::string tool_path_argument(const std::filesystem::path& path);

// Starts the process; the failure text is the operating system's error text.
// A process that is dropped without wait() is killed and reaped.
Result<std::shared_ptr<ChildProcess>> start_process(const ProcessSpec& spec);

}  // namespace quillet
