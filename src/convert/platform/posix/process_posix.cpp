// POSIX child processes: fork and exec into a new process group (on Linux with a
// parent-death signal), pipes closed on exec, both streams read from one thread with poll(2).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "convert/process.hpp"

extern char** environ;  // NOLINT: the POSIX process environment has no header declaration

namespace quillet {
namespace {

std::string os_error_text(int err) { return std::system_category().message(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : m_fd(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      m_fd = other.release();
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec from the start, so no other child started meanwhile inherits them.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The inherited environment with the given pairs added; a pair replaces a variable of the same name.
std::vector<std::string> merged_environment(const EnvironmentList& added) {
  std::set<std::string> overridden;
  for (const auto& [name, value] : added) overridden.insert(name);
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    const std::string name(text.substr(0, eq));
    if (!overridden.contains(name)) env.emplace_back(text);
  }
  for (const auto& [name, value] : added) env.push_back(name + "=" + value);
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The input channel is one end of a socket pair rather than a pipe: send() with MSG_NOSIGNAL
// reports a child that is gone as EPIPE, where a pipe's write would raise SIGPIPE in a program
// (a test) that does not ignore it.
Result<Pipe> make_input_channel() {
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) return fail(os_error_text(errno));
  ::shutdown(fds[0], SHUT_WR);
  ::shutdown(fds[1], SHUT_RD);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, Fd out, Fd err, Fd in) : m_pid(pid), m_input(std::move(in)) {
    m_streams[0] = std::move(out);
    m_streams[1] = std::move(err);
  }

  Status write_input(std::span<const uint8_t> bytes) override {
    if (!m_input.valid()) return ChildProcess::write_input(bytes);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(m_input.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return ok();
  }

  void close_input() override { m_input.reset(); }

  ~PosixChild() override {
    if (!m_reaped) {
      terminate();
      int status = 0;
      while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  void terminate() noexcept override {
    std::lock_guard lock(m_reap_lock);
    // The whole group: GDAL utilities and the packer may start helpers of their own.
    if (!m_reaped) ::kill(-m_pid, SIGKILL);
  }

  std::optional<StreamPiece> next_piece(std::size_t max_bytes) override {
    while (true) {
      std::array<pollfd, 2> polled{};
      std::array<int, 2> which{};
      nfds_t count = 0;
      // Alternate which stream is served first, so a flood on one cannot starve the other.
      for (int k = 0; k < 2; ++k) {
        const int i = (m_first + k) % 2;
        if (!m_streams[i].valid()) continue;
        polled[count] = pollfd{m_streams[i].get(), POLLIN, 0};
        which[count] = i;
        ++count;
      }
      if (count == 0) return std::nullopt;
      if (::poll(polled.data(), count, -1) < 0) {
        if (errno == EINTR) continue;
        // poll itself failing leaves no way to read: treat both streams as ended.
        const int i = which[0];
        m_streams[i].reset();
        return StreamPiece{stream_of(i), {}};
      }
      for (nfds_t k = 0; k < count; ++k) {
        if (polled[k].revents == 0) continue;
        const int i = which[k];
        m_first = (i + 1) % 2;
        std::string bytes(max_bytes, '\0');
        ssize_t n = 0;
        do {
          n = ::read(m_streams[i].get(), bytes.data(), bytes.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
          // End of file or a read error: either way that stream is done.
          m_streams[i].reset();
          return StreamPiece{stream_of(i), {}};
        }
        bytes.resize(static_cast<std::size_t>(n));
        return StreamPiece{stream_of(i), std::move(bytes)};
      }
    }
  }

  Result<ExitStatus> wait() override {
    // Wait without reaping first, so terminate() can never signal a recycled process id.
    siginfo_t info{};
    int rc = 0;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      const int err = errno;
      std::lock_guard lock(m_reap_lock);
      m_reaped = true;
      return fail(os_error_text(err));
    }
    int status = 0;
    {
      std::lock_guard lock(m_reap_lock);
      m_reaped = true;
      pid_t done = 0;
      do {
        done = ::waitpid(m_pid, &status, 0);
      } while (done < 0 && errno == EINTR);
      if (done < 0) return fail(os_error_text(errno));
    }
    ExitStatus exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    return exit;
  }

 private:
  static StreamId stream_of(int index) { return index == 0 ? StreamId::kStdout : StreamId::kStderr; }

  pid_t m_pid;
  Fd m_input;
  std::array<Fd, 2> m_streams;  // 0: standard output, 1: standard error
  int m_first = 1;
  std::mutex m_reap_lock;
  bool m_reaped = false;
};

// In the child between fork and exec only async-signal-safe calls are allowed: the
// parent has other threads whose locks the child inherits held.
void set_fd_onto(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else {
    ::dup2(fd, target);
  }
}

[[noreturn]] void exec_child(pid_t parent, const char* program, char* const* argv, char* const* envp, int stdin_fd,
                             int out_fd, int err_fd, int status_fd, const rlimit* memory) {
  ::setpgid(0, 0);
  if (memory != nullptr && ::setrlimit(RLIMIT_AS, memory) != 0) {
    const int err = errno;
    (void)!::write(status_fd, &err, sizeof err);
    ::_exit(127);
  }
#ifdef __linux__
  // The tool dies with us, even after kill -9. The signal follows the thread that forked,
  // which waits for the tool anyway; a parent gone before this line is caught just below.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
#else
  (void)parent;
#endif
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  // Default dispositions whatever this program does with them (it ignores SIGPIPE).
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
  if (stdin_fd >= 0) set_fd_onto(stdin_fd, STDIN_FILENO);
  set_fd_onto(out_fd, STDOUT_FILENO);
  set_fd_onto(err_fd, STDERR_FILENO);
  ::execve(program, argv, envp);
  const int err = errno;
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::string tool_path_argument(const std::filesystem::path& path) {
  if (path.empty() || path.is_absolute()) return path.native();
  return "./" + path.native();
}

Result<std::shared_ptr<ChildProcess>> start_process(const ProcessSpec& spec) {
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  // Tells the parent why exec failed; closed by a successful exec.
  auto status = make_pipe();
  if (!status) return fail(status.error());
  Fd null_in;
  Fd input;  // our end of the child's standard input
  if (spec.stdin_mode == StdinMode::kNull) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) return fail(os_error_text(errno));
  } else if (spec.stdin_mode == StdinMode::kPipe) {
    auto channel = make_input_channel();
    if (!channel) return fail(channel.error());
    null_in = std::move(channel->read);
    input = std::move(channel->write);
  }
#ifdef F_SETPIPE_SZ
  // A child fed through its input answers in bulk (a LERC tile's heights are about 300 KB):
  // a larger pipe takes an answer in one or two reads rather than in sixteen.
  if (spec.stdin_mode == StdinMode::kPipe) (void)::fcntl(out->write.get(), F_SETPIPE_SZ, 1 << 20);
#endif
  rlimit memory{};
  if (spec.memory_limit_bytes) {
    memory.rlim_cur = static_cast<rlim_t>(*spec.memory_limit_bytes);
    memory.rlim_max = memory.rlim_cur;
  }

  std::string program = spec.program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(spec.arguments.size() + 1);
  argv_text.push_back(program);
  for (const auto& a : spec.arguments) argv_text.push_back(a);
  std::vector<std::string> env_text = merged_environment(spec.environment);
  std::vector<char*> argv = c_strings(argv_text);
  std::vector<char*> envp = c_strings(env_text);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return fail(os_error_text(errno));
  if (pid == 0) {
    exec_child(parent, program.c_str(), argv.data(), envp.data(), null_in.get(), out->write.get(), err->write.get(),
               status->write.get(), spec.memory_limit_bytes ? &memory : nullptr);
  }
  // Both sides set the group, so a cancel right after the start already reaches it.
  ::setpgid(pid, pid);
  // Only the child keeps the write ends; our copies would hold the pipes open forever.
  out->write.reset();
  err->write.reset();
  status->write.reset();
  null_in.reset();
  int exec_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(status->read.get(), &exec_error, sizeof exec_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(exec_error));
  }
  return std::shared_ptr<ChildProcess>(
      std::make_shared<PosixChild>(pid, std::move(out->read), std::move(err->read), std::move(input)));
}

}  // namespace quillet
