/*
 * Starts child programs with posix_spawn, either silent and waited for at once or held on two
 * pipes, and adds up the processor time they used. A PipedChild owns its pid and both pipe ends
 * from a successful start on; -1 marks each as gone, and the methods that close, kill and wait
 * test for that, so they can be repeated. CPU time of a child counts in the children's total only
 * once it has been reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "bench_system.hpp"

extern char** environ;  // NOLINT: the POSIX process environment has no header declaration

namespace quillet::bench {
namespace {

// argv or envp for exec: pointers into `texts`, which must outlive them. exec never writes
// through them; the const_cast only meets its old C signature.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));  // NOLINT: see above
  // exec finds the end of the list by this null pointer.
  out.push_back(nullptr);
  return out;
}

// Gives 0 once the child is reaped and -1 on failure. A signal handler can interrupt the wait,
// which says nothing about the child, so EINTR tries again. wait4 is used when the caller also
// wants the child's resource usage.
int wait_for(pid_t pid, int& status, rusage* used) {
  for (;;) {
    const pid_t r = used != nullptr ? ::wait4(pid, &status, 0, used) : ::waitpid(pid, &status, 0);
    if (r >= 0 || errno != EINTR) return r < 0 ? -1 : 0;
  }
}

// Exit code 3 gives 3; a child ended by SIGKILL gives -1.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The child gets the default for SIGPIPE back, which we ignore (see PipedChild).
struct SpawnAttributes {
  posix_spawnattr_t attr;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    // An ignored signal stays ignored across exec, so without this reset the child would inherit
    // our SIG_IGN.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// The reset to -1 makes a second call do nothing; the old number may by then belong to another
// open file.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

int run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
  std::vector<std::string> arg_texts = {program.string()};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  const auto argv = pointers_to(arg_texts);
  const auto envp = pointers_to(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const SpawnAttributes attributes;
  const int rc = posix_spawn(&pid, arg_texts[0].c_str(), &actions, &attributes.attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (wait_for(pid, status, nullptr) != 0) return -1;
  return exit_status(status);
}

ProcessUsage own_and_children_usage() {
  rusage children{};
  rusage self{};
  ::getrusage(RUSAGE_CHILDREN, &children);
  ::getrusage(RUSAGE_SELF, &self);
  // Seconds and microseconds are summed apart: 1 s + 2 s and 600000 + 700000 µs give 4.3.
  const auto seconds = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  // ru_maxrss is in KiB here.
  return {seconds(children) + seconds(self),
          static_cast<double>(std::max(children.ru_maxrss, self.ru_maxrss)) / 1024.0};
}

PipedChild::PipedChild(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // A child that dies (or is killed) while we still write to it makes the write fail with EPIPE
  // instead of ending the bench.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  // Close-on-exec keeps our ends out of other programs. One that inherited in[1] would hold the
  // pipe open, and this child would not see end of file after close_input().
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  std::vector<std::string> arg_texts = {program.string()};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  const auto argv = pointers_to(arg_texts);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so only these two ends reach the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  const SpawnAttributes attributes;
  const int rc = posix_spawn(&pid, arg_texts[0].c_str(), &actions, &attributes.attr, argv.data(), environ);
  // The child has its own copies by now, so ours of its two ends go. With out[1] still open here,
  // read_some() would not reach end of file when the child ends.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  // Set only after a successful start: the early returns leave all three at -1 and running()
  // false.
  m_pid = pid;
  m_in = in[1];
  m_out = out[0];
}

PipedChild::~PipedChild() {
  close_input();
  close_output();
  // The kill comes first because wait() blocks until the child has ended.
  if (m_pid > 0) {
    kill();
    wait();
  }
}

// A pipe may take part of the data: if 65536 of 100000 bytes go, the loop sends the other 34464.
// It blocks while the pipe is full.
bool PipedChild::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(m_in, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void PipedChild::close_input() { close_fd(m_in); }

Output PipedChild::read_some(std::string& into, std::chrono::milliseconds timeout) {
  for (;;) {
    // poll also reports a hangup as ready; read then returns 0, which becomes kEnd. After
    // close_output() the descriptor is -1, which poll skips, so the call ends in kSilent.
    pollfd p{m_out, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return Output::kSilent;
    char chunk[65536];
    const ssize_t n = ::read(m_out, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Output::kEnd;
    into.append(chunk, static_cast<std::size_t>(n));
    return Output::kData;
  }
}

void PipedChild::close_output() { close_fd(m_out); }

void PipedChild::kill() {
  // The test matters: kill with pid -1 would signal every process we may signal.
  if (m_pid > 0) ::kill(m_pid, SIGKILL);
}

ChildEnd PipedChild::wait() {
  ChildEnd end;
  if (m_pid <= 0) return end;
  int status = 0;
  rusage used{};
  if (wait_for(m_pid, status, &used) == 0) {
    end.status = exit_status(status);
    end.cpu_seconds = static_cast<double>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) +
                      static_cast<double>(used.ru_utime.tv_usec + used.ru_stime.tv_usec) / 1e6;
  }
  // Once reaped, the pid may be given to another process, so it is forgotten here. A further
  // wait() returns the default ChildEnd.
  m_pid = -1;
  return end;
}

}  // namespace quillet::bench
