// What happens to a user's files when conversions fail, are cancelled, race each other or
// are killed: the real tools, the real quillet-cli, a disk that fills up.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "convert/engine.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kSmall = fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif";
const fs::path kElevation = fs::path(QUILLET_TEST_DATA) / "elev_int16_utm12n_small.tif";

// Whole listings are compared, so a forgotten scratch or lock file fails a test as surely as a
// lost output. Native names keep bytes that are not valid text.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().native());
  return names;
}

// Throws when the file does not exist, because `file_size` does, so a vanished output can't pass
// as an empty one.
std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string bytes(fs::file_size(p), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// An upsampled copy of the elevation sample, big enough that the tools take a while.
void make_raster(const fs::path& target, int size) {
  // The source is the same sample whatever the target held before; tests use this to put a slower
  // input under an earlier name.
  auto made = run_tool_once("/usr/bin/gdal_translate",
                            {"-q", "-outsize", std::to_string(size), std::to_string(size), "-r", "bilinear",
                             kElevation.string(), target.string()},
                            {});
  ASSERT_TRUE(made) << made.error();
}

// Processes other than quillet-cli whose command line mentions the text: the tools a
// conversion started.
int processes_mentioning(const std::string& text) {
  // Callers pass a path inside the test's own folder, which is unique to the process, so tools of
  // other runs are not counted.
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    std::string cmdline;
    // Arguments are separated by zero bytes, so the text is read up to a byte that isn't expected
    // in it, which takes them all in. A process that ended in the meantime reads as empty and
    // doesn't match.
    std::getline(in, cmdline, '\x01');
    if (cmdline.find(text) != std::string::npos && cmdline.find("quillet-cli") == std::string::npos) ++count;
  }
  return count;
}

// A resource folder whose GDAL tools (gdalinfo aside) wait at a gate: each leaves the file
// "started" and runs the real tool once the file "open" exists.
// With `writes_into`, only the runs that name that folder wait: the output estimate a conversion
// runs first writes elsewhere and goes through.
fs::path gated_resources(const fs::path& dir, const fs::path& writes_into = {}) {
  // The real tools come from the engine folder of the test's own executable. Links get canonical
  // targets because a relative one would be resolved from the link's place.
  const fs::path real = engine_dir(Resources{*executable_dir()});
  const fs::path bin = dir / "binaries" / "gdal" / "Library" / "bin";
  fs::create_directories(bin);
  fs::create_symlink(fs::canonical(real / "pmtiles"), dir / "binaries" / "pmtiles");
  fs::create_directory_symlink(fs::canonical(real / "gdal" / "Library" / "share"), bin.parent_path() / "share");
  for (const auto& e : fs::directory_iterator(real / "gdal" / "Library" / "bin")) {
    const fs::path tool = fs::canonical(e.path());
    const fs::path entry = bin / e.path().filename();
    if (e.path().filename() == "gdalinfo") {
      fs::create_symlink(tool, entry);
      continue;
    }
    // The script checks its arguments first. With `writes_into` set to /t/out, a run whose
    // arguments contain /t/out goes on to the gate, and another is replaced by the real tool at
    // once. `exec` keeps the process id, so a signal sent to that process reaches the tool that
    // took the script's place.
    std::ofstream script(entry);
    script << "#!/bin/sh\n";
    if (!writes_into.empty())
      script << "case \"$*\" in *'" << writes_into.string() << "'*) ;; *) exec '" << tool.string()
             << "' \"$@\";; esac\n";
    script << ": > '" << (dir / "started").string() << "'\n"
           << "while [ ! -e '" << (dir / "open").string() << "' ]; do sleep 0.01; done\n"
           << "exec '" << tool.string() << "' \"$@\"\n";
    // A stream creates files without the execute bit, and the script could not be started without
    // it.
    fs::permissions(entry, fs::perms::owner_all);
  }
  return dir;
}

// The check runs at least once, and the limit is looked at only after it has failed. A check that
// is slow itself can therefore run past the limit.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// quillet-cli as a separate process: standard input and output on pipes, standard error
// into a file.
class Cli {
 public:
  // The argument strings and the pointer array are complete before `fork`, since the child of a
  // threaded process should only make plain system calls until `execv`. The pointers are taken
  // after the last insertion, because growth would move the strings.
  Cli(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& err_file) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the program; `dup2` clears the flag on
    // descriptors 0 and 1. If the child kept the write end of its own input, closing ours would
    // never give it end of input.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const std::string program = (*executable_dir() / "quillet-cli").string();
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = ::fork();
    if (m_pid == 0) {
      // Opened before `chdir`, so a relative error path counts from the parent's folder.
      const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // `_exit` leaves without running exit handlers or flushing stream buffers copied from the
      // test process. 126 means the setup failed, 127 that the program could not be started.
      if (::chdir(cwd.c_str()) != 0 || err < 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends are closed here by now; otherwise `read_all` would wait forever, as this
    // process would itself hold a write end.
    m_in = in[1];
    m_out = out[0];
  }
  ~Cli() {
    close_input();
    close_output();
    // `wait` sets the id to -1 once the child is reaped. The test matters: `kill` with -1 would
    // signal every process this user may signal.
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  pid_t pid() const { return m_pid; }
  void send(const std::string& line) { ASSERT_EQ(::write(m_in, line.data(), line.size()), ssize_t(line.size())); }
  void close_input() {
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }
  void close_output() {
    if (m_out >= 0) ::close(m_out);
    m_out = -1;
  }

  // Everything on standard output until it ends.
  std::string read_all() {
    // Call this before `wait`: a child that fills the pipe blocks until someone reads, and would
    // never exit. End of output comes when the last write end is closed.
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(m_out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  // The exit status as a shell reports it (128 + n for a signal), or -1 after the limit.
  int wait(std::chrono::seconds limit = 120s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // WNOHANG returns 0 while the child still runs. After a timeout the id is kept, so the
    // destructor kills the child.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(10ms);
    }
    m_pid = -1;
    // SIGKILL (9) gives 137. A program that exits by itself with 143 can't be told from one ended
    // by SIGTERM (15).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1;
  int m_out = -1;
};

// The arguments of `convert_file` for a raster.
Json convert_args(const std::string& id, const fs::path& input, const std::string& format, const fs::path& dir,
                  bool reproject) {
  const Json req = {{"id", id},
                    {"inputPath", input.string()},
                    {"kind", "geotiff"},
                    {"outputFormat", format},
                    {"outputDir", dir.string()},
                    {"reproject", reproject},
                    {"overwrite", true}};  // the reruns here replace earlier outputs, as a user allowed
  return {{"req", req}};
}

std::string convert_req_line(int call, const std::string& id, const fs::path& input, const std::string& format,
                             const fs::path& dir, bool reproject) {
  // The newline ends the request, as `serve` is sent one JSON object per line.
  return Json{{"call", call}, {"cmd", "convert_file"}, {"args", convert_args(id, input, format, dir, reproject)}}
             .dump() +
         "\n";
}

// Gives a test its own folder, which `TearDown` removes with everything in it, and optionally a
// small disk mounted inside. `convert` calls the dispatcher in this process, while `Cli` tests
// start the program; both work in `m_dir`.
class SafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder per process: other runs of the suite may use the same temporary folder.
    std::string pattern = (fs::temp_directory_path() / "quillet-safety-XXXXXX").string();
    // `mkdtemp` writes the real name over the X's in `pattern`, which is why the string is used as
    // the folder only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    // The disk goes first, since a mount point can't be removed. MNT_DETACH works even while
    // something still uses it.
    if (m_mounted) ::umount2(m_disk.c_str(), MNT_DETACH);
    fs::remove_all(m_dir);
  }

  // A small disk of its own, in a mount namespace of this test process (the tools it starts
  // share it). False where mounting is not permitted.
  bool mount_small_disk(const std::string& size) {
    // Call this before creating an `App`: `unshare` moves the calling thread and what it starts
    // later, not threads that already run.
    m_disk = m_dir / "disk";
    fs::create_directories(m_disk);
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Without the private flag, mounts could spread from the new namespace back to the system's.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string options = "size=" + size;
    m_mounted = ::mount("tmpfs", m_disk.c_str(), "tmpfs", 0, options.c_str()) == 0;
    return m_mounted;
  }

  // Makes "big.tif" of the given size and answers the command line that converts it into the
  // folder "out".
  std::vector<std::string> big_raster_into_out(int size, const std::string& format) {
    make_raster(m_dir / "big.tif", size);
    fs::create_directories(m_dir / "out");
    return {"convert", (m_dir / "big.tif").string(), "--to", format, "--out-dir", (m_dir / "out").string()};
  }

  CallOutcome convert(App& app, const std::string& id, const fs::path& input, const std::string& format,
                      const fs::path& dir, bool reproject) {
    // Blocks until the conversion has ended, so tests that cancel run it on a second thread.
    return app.dispatcher().call("convert_file", convert_args(id, input, format, dir, reproject).dump());
  }

  fs::path m_dir;
  fs::path m_disk;
  bool m_mounted = false;
  NullEventSink m_events;
};

TEST_F(SafetyTest, a_full_disk_leaves_the_earlier_output_as_it_was) {
  if (!mount_small_disk("4m")) GTEST_SKIP() << "mounting a small disk is not permitted here";
  const fs::path input = m_dir / "m.tif";
  struct Case {
    std::string format;
    bool reproject;
    std::string output;
  };
  const Case cases[] = {{"cog", true, "m_cog.tif"}, {"pmtiles", false, "m.pmtiles"}};
  App app(Resources{*executable_dir()}, m_events);
  for (const auto& c : cases) {
    // An earlier case leaves the enlarged raster here, and the first conversion needs the small
    // one again.
    fs::copy_file(kSmall, input, fs::copy_options::overwrite_existing);
    auto first = convert(app, "first", input, c.format, m_disk, c.reproject);
    ASSERT_TRUE(first.ok) << first.value.dump();
    const std::string earlier = bytes_of(m_disk / c.output);
    // A bigger input into what is left of the disk.
    make_raster(input, 1500);
    struct statvfs st {};
    ASSERT_EQ(::statvfs(m_disk.c_str(), &st), 0);
    const auto free_bytes = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    constexpr std::uint64_t kLeft = 128 * 1024;
    {
      std::ofstream filler(m_disk / "filler", std::ios::binary);
      const std::string block(64 * 1024, 'f');
      // Whole blocks of 64 KiB are written until at most 128 KiB are free. With 1 MiB free, `n`
      // runs from 0 to 832 KiB, which makes 14 blocks or 896 KiB.
      for (std::uint64_t n = 0; n + kLeft < free_bytes; n += block.size()) filler << block;
    }
    auto again = convert(app, "again", input, c.format, m_disk, c.reproject);
    EXPECT_FALSE(again.ok) << c.format;
    EXPECT_TRUE(bytes_of(m_disk / c.output) == earlier) << c.format << ": the earlier output changed";
    // Only the old output and the filler may be there, so the failed run must also have removed
    // its partial files.
    EXPECT_EQ(names_in(m_disk), (std::set<std::string>{c.output, "filler"})) << c.format;
    fs::remove(m_disk / "filler");
    fs::remove(m_disk / c.output);
  }
}

TEST_F(SafetyTest, a_cancel_at_any_point_of_a_rerun_leaves_the_earlier_output_as_it_was) {
  const fs::path input = m_dir / "m.tif";
  fs::copy_file(kSmall, input);
  App app(Resources{*executable_dir()}, m_events);
  // Earlier results of both chains, then a slower input under the same name.
  ASSERT_TRUE(convert(app, "first", input, "pmtiles", m_dir, false).ok);
  ASSERT_TRUE(convert(app, "first", input, "cog", m_dir, true).ok);
  std::map<std::string, std::string> earlier = {{"pmtiles", bytes_of(m_dir / "m.pmtiles")},
                                                {"cog", bytes_of(m_dir / "m_cog.tif")}};
  make_raster(input, 1200);
  const std::set<std::string> files = {"m.tif", "m.pmtiles", "m_cog.tif"};

  struct Case {
    std::string format;
    bool reproject;
    std::chrono::milliseconds delay;
  };
  std::vector<Case> cases;
  // The delays spread the cancel from the start of the run to well into it. Where it lands depends
  // on the machine, so both endings are accepted below.
  for (const auto delay : {0ms, 40ms, 150ms, 400ms, 900ms}) {
    cases.push_back({"pmtiles", false, delay});
    cases.push_back({"cog", true, delay});
  }
  int cancelled = 0;
  for (const auto& c : cases) {
    auto run =
        std::async(std::launch::async, [&] { return convert(app, "rerun", input, c.format, m_dir, c.reproject); });
    std::this_thread::sleep_for(c.delay);
    app.dispatcher().call("cancel_file", R"({"id":"rerun"})");
    const CallOutcome outcome = run.get();
    const std::string what = c.format + " after " + std::to_string(c.delay.count()) + " ms";
    EXPECT_EQ(names_in(m_dir), files) << what;
    const std::string now = bytes_of(m_dir / (c.format == "cog" ? "m_cog.tif" : "m.pmtiles"));
    if (outcome.ok) {
      // The run ended before the cancel: a new, complete output.
      earlier[c.format] = now;
      continue;
    }
    ++cancelled;
    EXPECT_EQ(outcome.value, "cancelled") << what;
    EXPECT_TRUE(now == earlier[c.format]) << what << ": the earlier output changed";
  }
  // If no run was cancelled, the loop has shown nothing about cancelling.
  EXPECT_GT(cancelled, 0);
}

TEST_F(SafetyTest, a_cancelled_run_never_takes_a_file_another_job_just_saved) {
  // a.tif and a.tiff give a_cog.tif and a_cog.tiff: the cancelled a.tif run must not take
  // the other job's result with it.
  make_raster(m_dir / "a.tif", 3000);
  fs::copy_file(kSmall, m_dir / "a.tiff");
  App app(Resources{*executable_dir()}, m_events);
  auto slow = std::async(std::launch::async, [&] { return convert(app, "slow", m_dir / "a.tif", "cog", m_dir, true); });
  // Waiting for a tool makes sure the slow run is in progress before the quick one starts.
  ASSERT_TRUE(eventually([&] { return processes_mentioning(m_dir.string()) > 0; }));
  auto quick = convert(app, "quick", m_dir / "a.tiff", "cog", m_dir, false);
  ASSERT_TRUE(quick.ok) << quick.value.dump();
  const std::string saved = bytes_of(m_dir / "a_cog.tiff");
  app.dispatcher().call("cancel_file", R"({"id":"slow"})");
  const CallOutcome cancelled = slow.get();
  EXPECT_EQ(cancelled.value, "cancelled");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"a.tif", "a.tiff", "a_cog.tiff"}));
  EXPECT_TRUE(bytes_of(m_dir / "a_cog.tiff") == saved) << "the other job's output changed";
}

TEST_F(SafetyTest, two_processes_converting_one_file_into_one_folder) {
  const auto args = big_raster_into_out(2500, "cog");
  const fs::path out = m_dir / "out";
  // The first run's tools wait at a gate until the second run has answered, so the second always
  // meets a conversion in progress, however slowly either starts.
  const fs::path gate = gated_resources(m_dir / "gated", out);
  // Only the first run gets the gated tools; the second uses the normal ones and would be able to
  // finish if it were not refused.
  std::vector<std::string> first_args = {"--resource-dir", gate.string()};
  first_args.insert(first_args.end(), args.begin(), args.end());
  Cli first(first_args, m_dir, m_dir / "first.err");
  first.close_input();
  ASSERT_TRUE(eventually([&] { return fs::exists(gate / "started"); }));
  Cli second(args, m_dir, m_dir / "second.err");
  second.close_input();
  const std::string second_said = second.read_all();
  EXPECT_EQ(second.wait(), 1);
  // The gate opens only after the second process has exited, so its refusal can't be a matter of
  // timing.
  std::ofstream(gate / "open").close();
  EXPECT_NE(second_said.find("“big_cog.tif” is already being written by another conversion."), std::string::npos)
      << second_said;
  const std::string first_said = first.read_all();
  EXPECT_EQ(first.wait(), 0) << first_said;
  EXPECT_EQ(first_said.rfind("✓ " + (out / "big_cog.tif").string(), 0), 0u) << first_said;
  EXPECT_EQ(names_in(out), (std::set<std::string>{"big_cog.tif"}));
  EXPECT_TRUE(run_tool_once("/usr/bin/gdalinfo", {(out / "big_cog.tif").string()}, {}));
}

TEST_F(SafetyTest, after_kill_9_the_tools_die_and_the_next_run_clears_what_was_left) {
  const auto args = big_raster_into_out(4000, "pmtiles");
  const fs::path out = m_dir / "out";
  {
    Cli killed(args, m_dir, m_dir / "killed.err");
    killed.close_input();
    // Killed while a tool writes a scratch file.
    const auto scratch_written = [&] {
      // The lock shares the prefix but isn't a tool's output, so it does not count.
      for (const std::string& name : names_in(out)) {
        if (name.starts_with("big.__tmp.") && name != "big.__tmp.lock") return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually([&] { return scratch_written() && processes_mentioning(out.string()) > 0; }));
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  // The tools are not children of this process and can't be waited for; the pause gives them time
  // to end.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(processes_mentioning(out.string()), 0);
  EXPECT_TRUE(names_in(out).contains("big.__tmp.lock"));

  // The same conversion again, on a quicker input of the same name.
  fs::copy_file(kSmall, m_dir / "big.tif", fs::copy_options::overwrite_existing);
  // The old lock file is still there, so its mere existence must not stop a new run.
  Cli again(args, m_dir, m_dir / "again.err");
  again.close_input();
  const std::string said = again.read_all();
  EXPECT_EQ(again.wait(), 0) << said;
  EXPECT_EQ(names_in(out), (std::set<std::string>{"big.pmtiles"}));
}

TEST_F(SafetyTest, asked_to_stop_each_front_end_cancels_cleans_up_and_exits) {
  make_raster(m_dir / "big.tif", 4000);
  struct Case {
    std::string command;
    int signal;
  };
  const Case cases[] = {{"serve", SIGTERM},   {"serve", SIGINT},   {"invoke", SIGTERM},
                        {"convert", SIGTERM}, {"convert", SIGHUP}, {"serve", SIGHUP}};
  const std::string req = convert_req_line(1, "stop-me", m_dir / "big.tif", "pmtiles", m_dir, false);
  for (const auto& c : cases) {
    const std::string what = c.command + " and signal " + std::to_string(c.signal);
    std::vector<std::string> args = {c.command};
    if (c.command == "invoke") {
      // `invoke` takes the command and its arguments separately, so only the `args` part of the
      // request line is passed on.
      args = {"invoke", "convert_file", Json::parse(req)["args"].dump()};
    } else if (c.command == "convert") {
      args = {"convert", (m_dir / "big.tif").string(), "--to", "pmtiles"};
    }
    // The error file sits beside the test's folder, because the final listing of that folder must
    // show the input alone. `TearDown` doesn't reach it, so it is removed at the end.
    Cli cli(args, m_dir, m_dir.parent_path() / (m_dir.filename().native() + ".err"));
    if (c.command == "serve") cli.send(req);
    ASSERT_TRUE(eventually([&] { return processes_mentioning(m_dir.string()) > 0; })) << what;
    ::kill(cli.pid(), c.signal);
    // The input stays open until the signal is sent; otherwise `serve` could end because its input
    // did.
    cli.close_input();
    const std::string said = cli.read_all();
    // SIGHUP (1) gives 129, SIGINT (2) 130 and SIGTERM (15) 143.
    EXPECT_EQ(cli.wait(), 128 + c.signal) << what << ": " << said;
    if (c.command != "convert") {
      EXPECT_NE(said.find("\"cancelled\""), std::string::npos) << what << ": " << said;
    }
    EXPECT_EQ(processes_mentioning(m_dir.string()), 0) << what;
    EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"big.tif"})) << what;
  }
  fs::remove(m_dir.parent_path() / (m_dir.filename().native() + ".err"));
}

TEST_F(SafetyTest, a_client_that_stops_reading_gets_its_conversion_cancelled) {
  make_raster(m_dir / "big.tif", 4000);
  Cli serve({"serve"}, m_dir, "/dev/null");
  serve.send(convert_req_line(1, "unread", m_dir / "big.tif", "pmtiles", m_dir, false));
  ASSERT_TRUE(eventually([&] { return processes_mentioning(m_dir.string()) > 0; }));
  // This was the only read end, so the next write to standard output raises SIGPIPE. The input is
  // still open and can't be what ends the process; the expected status is 128 + 13 = 141.
  serve.close_output();
  EXPECT_EQ(serve.wait(), 128 + SIGPIPE);
  EXPECT_EQ(processes_mentioning(m_dir.string()), 0);
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"big.tif"}));
}

TEST_F(SafetyTest, names_as_they_are) {
  struct Case {
    std::string input, cog, archive;
  };
  // With the suffix `_cog.tif` or `.pmtiles`, both eight bytes, the outputs reach 254 of the 255
  // bytes common Linux file systems allow. A scratch name made by adding more to the stem would
  // not fit.
  const std::string long_stem(246, 'n');  // a 250-byte file name
  const Case cases[] = {
      // A stem that is not text keeps its bytes.
      {"bad\xFF\xFE.tif", "bad\xFF\xFE_cog.tif", "bad\xFF\xFE.pmtiles"},
      {"-dash.tif", "-dash_cog.tif", "-dash.pmtiles"},
      {"--to.tif", "--to_cog.tif", "--to.pmtiles"},
      {long_stem + ".tif", long_stem + "_cog.tif", long_stem + ".pmtiles"},
  };
  for (const auto& c : cases) {
    const fs::path dir = m_dir / "names";
    fs::create_directories(dir);
    fs::copy_file(kSmall, dir / c.input);
    for (const char* format : {"cog", "pmtiles"}) {
      // Relative to the folder, as a user types it.
      Cli cli({"convert", c.input, "--to", format}, dir, m_dir / "names.err");
      cli.close_input();
      const std::string said = cli.read_all();
      EXPECT_EQ(cli.wait(), 0) << c.input << " " << format << ": " << said;
    }
    EXPECT_EQ(names_in(dir), (std::set<std::string>{c.input, c.cog, c.archive})) << c.input;
    fs::remove_all(dir);
  }
}

TEST_F(SafetyTest, one_output_per_input_in_a_run) {
  struct Case {
    std::vector<std::string> inputs;
    std::string format;
    std::set<std::string> outputs;
    std::vector<std::string> refused;  // inputs whose line says it shares an output
  };
  const Case cases[] = {
      // Names that are not text, once a shared stand-in name for both.
      {{"x\xFF.tif", "y\xFE.tif"}, "cog", {"x\xFF_cog.tif", "y\xFE_cog.tif"}, {}},
      {{"a\xFF.tif", "a\xFE.tif"}, "pmtiles", {"a\xFF.pmtiles", "a\xFE.pmtiles"}, {}},
      // One stem, two extensions: the second would replace the first's archive.
      {{"m.tif", "m.tiff"}, "pmtiles", {"m.pmtiles"}, {"m.tiff"}},
      {{"m.tif", "./m.tif"}, "cog", {"m_cog.tif"}, {"m.tif"}},
  };
  for (const auto& c : cases) {
    const fs::path dir = m_dir / "run";
    fs::create_directories(dir);
    std::vector<std::string> args = {"convert"};
    for (const auto& input : c.inputs) {
      // `m.tif` and `./m.tif` are one file, and copying onto an existing one would throw.
      if (!fs::exists(dir / input)) fs::copy_file(kSmall, dir / input);
      args.push_back(input);
    }
    // Replacing is allowed here, so a refusal can't come from an output that already exists.
    args.insert(args.end(), {"--to", c.format, "--overwrite"});
    Cli cli(args, dir, m_dir / "run.err");
    cli.close_input();
    const std::string said = cli.read_all();
    // One refused input makes the exit status 1, though the others are still converted.
    EXPECT_EQ(cli.wait(), c.refused.empty() ? 0 : 1) << said;
    std::set<std::string> written;
    for (const auto& name : names_in(dir)) {
      if (std::find(c.inputs.begin(), c.inputs.end(), name) == c.inputs.end()) written.insert(name);
    }
    EXPECT_EQ(written, c.outputs) << said;
    for (const auto& input : c.refused) {
      EXPECT_NE(said.find("\u2717 " + input + ": it would write the same output as "), std::string::npos) << said;
    }
    fs::remove_all(dir);
  }
}

TEST_F(SafetyTest, an_existing_output_is_replaced_only_when_asked) {
  const fs::path input = m_dir / "keep.tif";
  fs::copy_file(kSmall, input);
  std::ofstream(m_dir / "keep.pmtiles") << "the user's file";
  App app(Resources{*executable_dir()}, m_events);
  Json args = convert_args("k", input, "pmtiles", m_dir, false);
  // Without the key the request must behave as if replacing were forbidden.
  args["req"].erase("overwrite");
  const CallOutcome kept = app.dispatcher().call("convert_file", args.dump());
  EXPECT_FALSE(kept.ok);
  EXPECT_EQ(kept.value,
            "\u201Ckeep.pmtiles\u201D already exists and was left as it is; allow replacing it, or choose another "
            "output folder.");
  EXPECT_EQ(bytes_of(m_dir / "keep.pmtiles"), "the user's file");
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"keep.tif", "keep.pmtiles"}));
  args["req"]["overwrite"] = true;
  const CallOutcome replaced = app.dispatcher().call("convert_file", args.dump());
  EXPECT_TRUE(replaced.ok) << replaced.value;
  EXPECT_NE(bytes_of(m_dir / "keep.pmtiles"), "the user's file");
}

TEST_F(SafetyTest, an_output_folder_that_cannot_be_written_is_named_with_the_reason) {
  if (!mount_small_disk("1m")) GTEST_SKIP() << "mounting a small disk is not permitted here";
  // A read-only mount also stops root, whom permission bits would let through. The input stays
  // outside the disk, so only the output side can fail.
  ASSERT_EQ(::mount(nullptr, m_disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const fs::path input = m_dir / "m.tif";
  fs::copy_file(kSmall, input);
  App app(Resources{*executable_dir()}, m_events);
  for (const char* format : {"cog", "pmtiles"}) {
    auto r = convert(app, "ro", input, format, m_disk, false);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, "can't write in the output folder “" + m_disk.string() + "”: Read-only file system") << format;
  }
}

}  // namespace
}  // namespace quillet
