// `quillet-cli serve` as a busy client drives it: thousands of requests written at once, the
// answers read while they are still being written.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>

#include "lib/records.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

// The status is the raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS; -1 stands
// until the child has been reaped.
struct ServeRun {
  std::string out;
  int status = -1;
};

// Runs serve over `input` (written from a second thread while stdout is drained here).
ServeRun run_serve(const std::string& input) {
  int in[2], out[2];
  // Close-on-exec removes the child's copies of all four pipe ends, while the duplicates made as
  // descriptors 0 and 1 stay open. Without it the child would hold the write end of its own input
  // and never see it end.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const auto cli = *executable_dir() / "quillet-cli";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execl(cli.c_str(), "quillet-cli", "--resource-dir", "/nonexistent-resources", "serve",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // Writing needs its own thread because pipes hold only a limited amount: if both sides wrote
  // without reading, each would wait for the other. A write may take only part of the data, so the
  // loop goes on from where it stopped. Closing the descriptor is what tells serve that the input
  // is over.
  std::thread writer([fd = in[1], &input] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  ServeRun run;
  char buf[65536];
  // Reading ends at 0, once no process holds the write end any more; that is why the parent closed
  // its own copy above.
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  // The thread uses the caller's input by reference and must be finished before this function
  // returns.
  writer.join();
  ::close(out[0]);
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(Serve, every_call_gets_exactly_one_answer_under_load) {
  constexpr int kRounds = 6;
  constexpr int kCallsPerRound = 2500;
  // Each kind of request with the answer it must get.
  struct Kind {
    const char* line_after_call;
    bool ok;
  };
  const Kind kinds[] = {
      {R"(,"cmd":"cancel_file","args":{"id":"job"}})", true},
      {R"(,"cmd":"inspect_path","args":{"path":"tiles.mbtiles"}})", true},
      {R"(,"cmd":"inspect_path","args":{"path":"notes.txt"}})", true},
      {R"(,"cmd":"inspect_path","args":{"path":"a","path":"b"}})", false},
      {R"(,"cmd":"convert_file","args":{"req":{"id":7}}})", false},
      {R"(,"cmd":"no_such_command","args":{}})", false},
      {R"(,"args":{}})", false},
  };
  constexpr size_t kKinds = std::size(kinds);
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    int garbage = 0;
    for (int call = 0; call < kCallsPerRound; ++call) {
      // The call number alone fixes the kind, and so the expected answer, in whatever order
      // answers arrive: call 9 gives 9 % 7 = 2, the "notes.txt" request. Garbage goes in after
      // calls 0, 100 and so on to 2400, 25 lines a round.
      input += "{\"call\":" + std::to_string(call) + kinds[static_cast<size_t>(call) % kKinds].line_after_call + "\n";
      if (call % 100 == 0) {
        input += "not json at all\n";
        ++garbage;
      }
    }
    const ServeRun run = run_serve(input);
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "round " << round;
    std::map<int, int> answers;
    int uncalled = 0;
    size_t start = 0;
    while (start < run.out.size()) {
      const size_t nl = run.out.find('\n', start);
      ASSERT_NE(nl, std::string::npos) << "round " << round << ": the output ends inside a line";
      const std::string line = run.out.substr(start, nl - start);
      start = nl + 1;
      // Parsing without exceptions returns a discarded value, so two answers written into each
      // other fail with the round and the text shown.
      const Json answer = Json::parse(line, nullptr, false);
      ASSERT_FALSE(answer.is_discarded()) << "round " << round << ": not JSON: " << line.substr(0, 200);
      ASSERT_TRUE(answer.contains("ok")) << line;
      if (answer["call"].is_null()) {
        ++uncalled;
        continue;
      }
      const int call = answer["call"].get<int>();
      ++answers[call];
      EXPECT_EQ(answer["ok"].get<bool>(), kinds[static_cast<size_t>(call) % kKinds].ok) << line;
    }
    EXPECT_EQ(uncalled, garbage) << "round " << round;
    // The map's size finds calls left unanswered; the counts below find calls answered twice.
    ASSERT_EQ(answers.size(), static_cast<size_t>(kCallsPerRound)) << "round " << round << ": calls without answer";
    for (const auto& [call, count] : answers) ASSERT_EQ(count, 1) << "round " << round << ", call " << call;
  }
}

}  // namespace
}  // namespace quillet
