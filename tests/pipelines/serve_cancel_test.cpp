// Cancellation as a client of `quillet-cli serve` sees it: requests and events as JSON lines.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "convert/runner.hpp"
#include "lib/records.hpp"
#include "lib/startup.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// Owns the child and the parent's ends of two pipes, one to its standard input and one from its
// standard output. send() writes a line, next() and answer() read lines back, and the destructor
// waits for the child to end.
class ServeProcess {
 public:
  explicit ServeProcess(const fs::path& cli) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the exec'd program, while the copies
    // dup2 makes on 0 and 1 stay open. If the child kept the write end of its own input, it would
    // not see that input end.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    m_pid = ::fork();
    // execl returns only on failure. _exit then ends the child without running the exit handlers
    // or flushing the buffers it inherited from the test program.
    if (m_pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(cli.c_str(), "quillet-cli", "serve", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed in the parent just before. With out[1] still open here, reading
    // would not report the end of the stream after the child exits.
    m_in = in[1];
    m_out = out[0];
  }
  ~ServeProcess() {
    // Closing the input comes before waitpid, because the end of its input is what tells the child
    // to finish; the other order would wait for a child that is still waiting for requests.
    close_input();
    if (m_pid > 0) {
      int status = 0;
      ::waitpid(m_pid, &status, 0);
    }
    ::close(m_out);
  }

  void send(const Json& request) {
    const std::string line = request.dump() + "\n";
    // One write must take the whole line; a partial write counts as a failure. ASSERT returns from
    // send() only, not from the calling test.
    ASSERT_EQ(::write(m_in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void close_input() {
    // Setting m_in to -1 makes a second call do nothing, so a test may close the input early and
    // the destructor can still call this.
    if (m_in >= 0) ::close(m_in);
    m_in = -1;
  }

  // The next line, or null when the stream ended or `timeout` passed.
  Json next(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      // The buffer is searched before reading, because one read may bring several lines or part of
      // one. If it holds a full line and half of the next, the first is returned and the half
      // stays for the next call.
      if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return Json::parse(line);
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      char buf[4096];
      const ssize_t n = ::read(m_out, buf, sizeof buf);
      // 0 is the end of the stream and a negative value an error. Both give null, and an
      // unfinished line is not returned.
      if (n <= 0) return nullptr;
      m_buffer.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until the answer to `call`, collecting the events on the way.
  Json answer(int call, std::vector<Json>* events = nullptr) {
    while (true) {
      Json line = next();
      if (line.is_null()) return nullptr;
      if (line.contains("event")) {
        if (events) events->push_back(line["payload"]);
        continue;
      }
      // Answers to other calls are dropped. In the cancel test this lets answer(1) skip the reply
      // to cancel_file if it arrives first, and answer(3) skip it if it arrives late.
      if (line["call"] == call) return line;
    }
  }

 private:
  pid_t m_pid = -1;
  int m_in = -1, m_out = -1;
  std::string m_buffer;
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Processes whose command line mentions the folder: the tools a conversion started.
int processes_mentioning(const std::string& text) {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc made of digits alone are process ids; the rest, such as `meminfo`, are
    // passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    const int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    // A process can end between the listing and this open, so a failure here just means it is
    // gone.
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmdline.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The arguments in cmdline are separated by zero bytes, which std::string keeps, so find looks
    // through all of them. The server is left out so that the count covers its tools alone.
    if (cmdline.find(text) != std::string::npos && cmdline.find("quillet-cli") == std::string::npos) ++count;
  }
  return count;
}

// The number in `call` is chosen by the client and comes back in the answer, which is how answer()
// pairs the two.
Json request(int call, const std::string& cmd, Json args) { return {{"call", call}, {"cmd", cmd}, {"args", args}}; }

Json convert_req(const std::string& id, const fs::path& input, const std::string& kind, const std::string& format,
                 const fs::path& dir) {
  return {{"req",
           {{"id", id},
            {"inputPath", input.string()},
            {"kind", kind},
            {"outputFormat", format},
            {"outputDir", dir.string()},
            {"reproject", false}}}};
}

class ServeCancelTest : public ::testing::Test {
 protected:
  // Must stay above m_dir, which is initialised from it.
  test::TempDir m_temp{"quillet-serve"};
  const fs::path m_dir = m_temp.path();
};

// The sequence is: start a slow conversion, wait until a tool is visibly at work, cancel from a
// second request, then check the answer, the events, the processes and the folder before reusing
// the id.
TEST_F(ServeCancelTest, cancel_during_a_tool_leaves_nothing_and_the_id_runs_again) {
  // Big enough that reprojecting takes a few seconds.
  const fs::path input = m_dir / "big.tif";
  auto made = run_tool_once("/usr/bin/gdal_translate",
                            {"-q", "-outsize", "6000", "6000", "-r", "bilinear",
                             std::string(QUILLET_TEST_DATA) + "/elev_int16_utm12n_small.tif", input.string()},
                            {});
  ASSERT_TRUE(made) << made.error();
  ServeProcess serve(*executable_dir() / "quillet-cli");
  serve.send(request(1, "convert_file", convert_req("same-id", input, "geotiff", "pmtiles", m_dir)));
  // Wait until a tool of the top zoom is running (the level's description, then the bands'
  // warps and renders, reported as the render), then cancel it.
  std::vector<Json> events;
  // Both conditions are needed. A stage can be announced before its tool starts or while none is
  // running, and cancelling then would not test stopping a live process. If no tool is found, the
  // loop waits for the next event and looks again.
  while (true) {
    Json line = serve.next();
    ASSERT_FALSE(line.is_null()) << "no progress before the end";
    ASSERT_FALSE(line.contains("call")) << "conversion ended before it could be cancelled: " << line.dump();
    events.push_back(line["payload"]);
    const Json& stage = line["payload"]["stage"];
    if ((stage == "Reprojecting to Web Mercator" || stage == "Rendering tile pyramid") &&
        processes_mentioning(m_dir.string()) > 0)
      break;
  }
  serve.send(request(2, "cancel_file", {{"id", "same-id"}}));
  // New events are appended to those gathered while waiting, so the check for later stages covers
  // the whole run.
  Json cancelled = serve.answer(1, &events);
  ASSERT_FALSE(cancelled.is_null());
  EXPECT_FALSE(cancelled["ok"].get<bool>());
  EXPECT_EQ(cancelled["error"], "cancelled");
  for (const auto& e : events) {
    EXPECT_NE(e["stage"], "Building overviews") << "a later stage was started";
    EXPECT_NE(e["stage"], "Packing PMTiles") << "a later stage was started";
  }
  // Looked at as soon as the answer has arrived: by the time the client hears `cancelled`, the
  // tools must have ended, not merely been told to.
  EXPECT_EQ(processes_mentioning(m_dir.string()), 0);
  EXPECT_EQ(names_in(m_dir), (std::set<std::string>{"big.tif"}));

  // The cancel request was cleared: the same id converts normally next time.
  const fs::path small = m_dir / "small.tif";
  // Copied only now, because the folder listing above expects big.tif and nothing else.
  fs::copy_file(std::string(QUILLET_TEST_DATA) + "/utm11n_nad27_byte_20x20.tif", small);
  serve.send(request(3, "convert_file", convert_req("same-id", small, "geotiff", "cog", m_dir)));
  Json done = serve.answer(3);
  ASSERT_FALSE(done.is_null());
  EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_TRUE(fs::exists(m_dir / "small_cog.tif"));
  serve.close_input();
}

}  // namespace
}  // namespace quillet
