/*
 * Tests how named commands are run and answered. A command is added with a body, and optionally a
 * mode and an admission step; call() waits for the outcome, while dispatch() returns and hands it
 * to a callback. The modes decide where a body runs: on its own thread, on a pool with a queue, or
 * on the caller's thread. Many tests hold a body on a promise to fix the order of events, so the
 * release must come after the step under test. Shared results are read after call() or wait_idle()
 * has returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "lib/dispatcher.hpp"

namespace quillet {
namespace {

TEST(Dispatcher, bodies_run_on_a_worker_thread) {
  Dispatcher d;
  std::thread::id body_thread;
  d.add("where", [&](const CallArgs&) -> Result<Json> {
    body_thread = std::this_thread::get_id();
    return Json(nullptr);
  });
  auto outcome = d.call("where", "{}");
  EXPECT_TRUE(outcome.ok);
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

// If calls ran one after another, "release" would never start, and this test would hang instead of
// failing.
TEST(Dispatcher, calls_overlap) {
  Dispatcher d;
  std::promise<void> release;
  // A shared future can be waited on from the body without being used up by it.
  auto released = release.get_future().share();
  d.add("block", [&](const CallArgs&) -> Result<Json> {
    released.wait();
    return Json("unblocked");
  });
  d.add("release", [&](const CallArgs&) -> Result<Json> {
    release.set_value();
    return Json(nullptr);
  });
  std::promise<CallOutcome> blocked;
  d.dispatch("block", "{}", [&](CallOutcome o) { blocked.set_value(std::move(o)); });
  // The second call must run to completion while the first still waits for it.
  EXPECT_TRUE(d.call("release", "{}").ok);
  auto outcome = blocked.get_future().get();
  EXPECT_EQ(outcome.value, "unblocked");
}

// What a call's thread still holds goes before the dispatcher does: a thread left to wind down
// alone could still be running while the process exits.
TEST(Dispatcher, a_call_thread_has_ended_when_the_dispatcher_is_gone) {
  using namespace std::chrono_literals;
  // The slow destructor sets the flag 100 ms late. A dispatcher that did not wait for its threads
  // would be gone while the flag was still false.
  struct SlowToLetGo {
    explicit SlowToLetGo(std::shared_ptr<std::atomic<bool>> flag) : released(std::move(flag)) {}
    ~SlowToLetGo() {
      std::this_thread::sleep_for(100ms);
      *released = true;
    }
    // Shared with the test, so the flag still exists whenever the destructor writes to it.
    std::shared_ptr<std::atomic<bool>> released;
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    Dispatcher d;
    d.add("quick", [](const CallArgs&) -> Result<Json> { return Json(nullptr); });
    // The callback holds the only SlowToLetGo, so it is destroyed with the callback, after the
    // call has already been answered.
    d.dispatch("quick", "{}", [held = std::make_shared<SlowToLetGo>(released)](const CallOutcome&) {});
    // Calls after the first one ended: their start joins the ended thread.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.call("quick", "{}").ok);
  }
  EXPECT_TRUE(*released);
}

// A null argument is refused like a missing one, and a repeated field is an error, while an
// unknown extra field is ignored. Each refusal arrives as an ordinary outcome with ok unset and a
// message as its value.
TEST(Dispatcher, refusals_name_the_argument_and_the_command) {
  Dispatcher d;
  d.add("inspect_path", [](const CallArgs& args) -> Result<Json> {
    auto path = args.string("path");
    if (!path) return fail(path.error());
    return Json(*path);
  });
  // An exception must not escape from the worker thread, where it would end the program; it
  // becomes an answer that carries its text.
  d.add("boom", [](const CallArgs&) -> Result<Json> { throw std::runtime_error("bug"); });
  struct Case {
    const char* command;
    const char* args;
    bool ok;
    const char* has;
  };
  const Case cases[] = {
      {"inspect_path", R"({"path":"a.tif"})", true, "a.tif"},
      {"inspect_path", R"({"path":"a.tif","extra":1})", true, "a.tif"},
      {"inspect_path", "{}", false, "`path` for command `inspect_path`"},
      {"inspect_path", R"({"path":null})", false, "`path` for command `inspect_path`"},
      {"inspect_path", R"({"path":7})", false, "expected a string"},
      {"inspect_path", R"({"path":"a","path":"b"})", false, "duplicate field `path`"},
      {"inspect_path", "[]", false, "`path` for command `inspect_path`"},
      {"inspect_path", "not json", false, "invalid args for command `inspect_path`"},
      {"inspect_path", "", false, "invalid args"},
      {"unknown", "{}", false, "unknown command `unknown`"},
      {"boom", "{}", false, "internal error: bug"},
  };
  for (const auto& c : cases) {
    auto outcome = d.call(c.command, c.args);
    EXPECT_EQ(outcome.ok, c.ok) << c.command << " " << c.args;
    // Must hold before the next check, since reading the value as a string throws when it is of
    // another type.
    ASSERT_TRUE(outcome.value.is_string()) << c.args;
    EXPECT_NE(outcome.value.get<std::string>().find(c.has), std::string::npos)
        << c.args << " -> " << outcome.value.get<std::string>();
  }
}

TEST(Dispatcher, a_cancel_is_told_apart_by_its_code_not_its_text) {
  // A cancel passed up through two layers keeps its code; a text that only mentions the word has none.
  const auto inner = []() -> Status { return cancel_failure(); };
  const auto middle = [&]() -> Result<int> {
    // Passes the whole failure on, not just its text, so the code survives the change from Status
    // to Result<int> and then to Result<Json>.
    if (auto st = inner(); !st) return std::move(st).failure();
    return 1;
  };
  Dispatcher d;
  d.add("stopped", [&](const CallArgs&) -> Result<Json> {
    auto r = middle();
    if (!r) return std::move(r).failure();
    return Json(*r);
  });
  d.add("failed", [](const CallArgs&) -> Result<Json> {
    // The word stands in the message, yet the code stays kFailed. A caller that searched the text
    // would take this error for a cancel.
    return fail("can't write \u201ccancelled\u201d: the folder is read-only");
  });
  const auto stopped = d.call("stopped", "{}");
  EXPECT_FALSE(stopped.ok);
  EXPECT_EQ(stopped.code, FailureCode::kCancelled);
  EXPECT_EQ(stopped.value, Json("cancelled"));
  const auto failed = d.call("failed", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.code, FailureCode::kFailed);
}

// No callback is given, so wait_idle() is the only way to learn that the body has ended. The sleep
// makes it likely that the body is still running when the wait begins.
TEST(Dispatcher, wait_idle_waits_for_running_calls) {
  Dispatcher d;
  std::atomic<bool> finished{false};
  d.add("slow", [&](const CallArgs&) -> Result<Json> {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    return Json(nullptr);
  });
  d.dispatch("slow", "{}", nullptr);
  d.wait_idle();
  EXPECT_TRUE(finished);
}

// With a single pool thread the bodies can't overlap, so the order in which they finish shows the
// order in which they were taken from the queue.
TEST(Dispatcher, pooled_calls_run_in_arrival_order_and_inline_ones_never_queue) {
  Dispatcher d(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex order_lock;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  d.add("work", Command{[&](const CallArgs& args) -> Result<Json> {
                          // Call 0 keeps the pool's thread until the release, so the other
                          // nineteen have to queue behind it.
                          if (args.raw("n")->get<int>() == 0) released.wait();
                          std::lock_guard lock(order_lock);
                          order.push_back(args.raw("n")->get<int>());
                          threads.insert(std::this_thread::get_id());
                          return Json(nullptr);
                        },
                        CallMode::kPooled, nullptr});
  std::thread::id inline_thread;
  d.add("now", Command{[&](const CallArgs&) -> Result<Json> {
                         inline_thread = std::this_thread::get_id();
                         return Json("done");
                       },
                       CallMode::kInline, nullptr});
  for (int n = 0; n < 20; ++n) d.dispatch("work", "{\"n\":" + std::to_string(n) + "}", nullptr);
  // The pool's one thread is held by the first call; an inline call answers regardless.
  EXPECT_EQ(d.call("now", "{}").value, "done");
  // An inline body runs on the thread that called, which is why it needs no free worker.
  EXPECT_EQ(inline_thread, std::this_thread::get_id());
  release.set_value();
  // After this no body is running, so the order and the thread ids can be read without the lock.
  d.wait_idle();
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(threads.size(), 1u);
}

// A dropped call never runs its body but is still answered, with "cancelled". A caller waiting for
// its callback is therefore not left waiting.
TEST(Dispatcher, queued_pooled_calls_can_be_dropped_while_running_ones_finish) {
  Dispatcher d(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> bodies{0};
  d.add("work", Command{[&](const CallArgs& args) -> Result<Json> {
                          ++bodies;
                          if (args.raw("n")->get<int>() == 0) {
                            // Tells the test that call 0 is off the queue and running.
                            started.set_value();
                            released.wait();
                          }
                          return Json("ran");
                        },
                        CallMode::kPooled, nullptr});
  std::mutex answers_lock;
  std::vector<Json> answers(5);
  for (int n = 0; n < 5; ++n) {
    d.dispatch("work", "{\"n\":" + std::to_string(n) + "}", [&, n](CallOutcome o) {
      // The lock is needed because the answers may come from different threads: call 0 from its
      // worker, the dropped ones from wherever the queue is emptied.
      std::lock_guard lock(answers_lock);
      answers[static_cast<size_t>(n)] = o.value;
    });
  }
  // The order of these steps matters. Dropping before call 0 has started could drop it as well,
  // and releasing it before the drop would let queued calls run.
  started.get_future().wait();
  d.drop_queued();
  release.set_value();
  d.wait_idle();
  EXPECT_EQ(bodies, 1);
  EXPECT_EQ(answers, (std::vector<Json>{"ran", "cancelled", "cancelled", "cancelled", "cancelled"}));
}

// The admission step runs inside dispatch() on the calling thread. That is why the list needs no
// lock and keeps the order a, b, c, although each body has a thread of its own.
TEST(Dispatcher, admission_runs_in_call_order_and_its_token_outlives_the_body) {
  Dispatcher d;
  std::vector<std::string> admitted;  // only touched on this thread
  std::atomic<int> tokens_alive{0};
  std::atomic<bool> token_alive_in_body{false};
  d.add("job", Command{[&](const CallArgs&) -> Result<Json> {
                         token_alive_in_body = tokens_alive.load() > 0;
                         return Json(nullptr);
                       },
                       CallMode::kOwnThread,
                       [&](const CallArgs& args) -> Result<std::shared_ptr<void>> {
                         auto id = args.string("id");
                         if (!id) return fail(id.error());
                         // Refused before the counter goes up, so a call that is not admitted
                         // leaves no token behind.
                         if (*id == "refused") return fail("not now");
                         admitted.push_back(*id);
                         ++tokens_alive;
                         // The pointer is null, but a shared_ptr with a deleter still calls it
                         // when the last copy goes. The counter therefore follows the life of the
                         // token, not of an object.
                         return std::shared_ptr<void>(nullptr, [&](void*) { --tokens_alive; });
                       }});
  std::promise<CallOutcome> refused;
  d.dispatch("job", R"({"id":"refused"})", [&](CallOutcome o) { refused.set_value(std::move(o)); });
  // A refusal is answered before dispatch returns, without a worker.
  ASSERT_EQ(refused.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  for (const char* id : {"a", "b", "c"}) d.dispatch("job", std::string(R"({"id":")") + id + "\"}", nullptr);
  d.wait_idle();
  EXPECT_EQ(admitted, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(token_alive_in_body);
  // The token is let go once the call is over, and wait_idle() does not return before that.
  EXPECT_EQ(tokens_alive, 0);
  // The id is a number here, so the failure comes from the admission step. Position 0 means that
  // the message begins with this text.
  EXPECT_EQ(d.call("job", R"({"id":3})").value.get<std::string>().find("invalid args `id`"), 0u);
}

}  // namespace
}  // namespace quillet
