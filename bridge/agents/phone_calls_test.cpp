/*
 * Tests the phone calls against an in-process HttpTestServer that stands in for the phone, with a
 * FakeClock for ids, elapsed times and retry waits, and LogCapture to count log lines. Each test
 * builds its own bridge with newBridge and checks the exact wire request, the error message
 * prefix, the log lines and, for retries, the sleeps the clock recorded. Failing phones come from
 * a closed port, a scripted or hanging handler, a truncated body, or an ftp URL that cannot become
 * a request.
 */
#include "bridge/agents/phone_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::TestRequest;
using testing::TestResponse;

// 2026-01-01T00:00:00Z, the FakeClock's wall time, in Unix milliseconds.
constexpr int64_t kFakeUnixMs = 1767225600000;

// The status defaults to 200, so every non-2xx reply passes its status explicitly.
TestResponse answer(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// A phone that answers the n-th request (from 0) with replies[n], and the
// last reply to every request after that.
HttpTestServer::Handler scripted(std::vector<TestResponse> replies) {
  // The counter and mutex are held by shared_ptr so every copy of the handler steps one count, and
  // they are locked because requests may arrive together.
  auto n = std::make_shared<size_t>(0);
  auto mu = std::make_shared<std::mutex>();
  return [replies = std::move(replies), n, mu](const TestRequest&) {
    std::lock_guard<std::mutex> g(*mu);
    // The index is clamped to the last reply: with three replies, request 0 gets replies[0] and
    // request 5 gets replies[2]. replies must not be empty.
    const size_t i = std::min(*n, replies.size() - 1);
    ++*n;
    return replies[i];
  };
}

std::string stoppedPhoneURL() {
  HttpTestServer phone;
  return phone.url();  // nothing listens there once the server is gone
}

// Checks that the result's text is passed through unchanged (7.0 and 1e0 keep their spelling, and
// the reply's own id is ignored) and that the envelope carries escaped angle brackets and an id of
// agent- plus the fake wall time.
TEST(CallPhoneTool, PostsTheEnvelopeAndReturnsTheRawResult) {
  LogCapture log;
  FakeClock clock;
  HttpTestServer phone([](const TestRequest&) {
    return answer(R"({"ok":true,"result":{"z":7.0,"a":[1e0]},"id":"whatever"})");
  });
  auto b = newBridge(phone.url(), "key", clock);

  boost::json::object args;
  args["text"] = "<hi>";
  args["nested"] = boost::json::object{{"y", 1}, {"b", true}};
  auto got = callPhoneTool(Context::background(), *b, "control.chat_reply", args);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text(), R"({"z":7.0,"a":[1e0]})");

  ASSERT_EQ(phone.requests().size(), 1u);
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/mcp/v1/tools/call");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer key");
  // Key order follows the encoder, not insertion: nested comes before text and b before y, though
  // args were filled the other way.
  EXPECT_EQ(req.body, R"({"method":"control.chat_reply","params":{"nested":{"b":true,"y":1},)"
                      R"("text":"\u003chi\u003e"},"id":"agent-)" +
                          std::to_string(kFakeUnixMs) + R"("})");
  // The FakeClock's now() does not move during a call, so the elapsed part formats as 0s.
  EXPECT_EQ(log.count("[link] callPhoneTool control.chat_reply OK (0s)"), 1);
}

TEST(CallPhoneTool, EmptyParamsAndNoAuthAreLeftOut) {
  FakeClock clock;
  HttpTestServer phone([](const TestRequest&) { return answer(R"({"ok":true})"); });
  auto b = newBridge(phone.url(), "", clock);
  // With empty args the envelope has no params member at all, and the empty key leaves out the
  // Authorization header.
  auto got = callPhoneTool(Context::background(), *b, "control.ping", {});
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());  // ok without a result: an empty result, no error
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.body,
            R"({"method":"control.ping","id":"agent-)" + std::to_string(kFakeUnixMs) + R"("})");
  EXPECT_FALSE(req.hasHeader("Authorization"));
}

// The HTTP status never decides success: a 500 with ok:false is a tool error, a 503 with ok:true
// is a success, and HTML, a string ok or an empty body fail to decode.
TEST(CallPhoneTool, RepliesAreJudgedByOkNotByStatus) {
  struct Case {
    TestResponse reply;
    std::string result;  // raw text on success
    std::string error;   // the error text; a prefix when it ends in a space
    std::string logLine;
  };
  // A bare null body decodes as ok:false without an error object, so it reports "unknown error"
  // rather than a decode failure.
  const std::vector<Case> cases = {
      {answer(R"({"ok":false,"error":{"code":"internal","message":"boom"}})", 500), "",
       "tool error: boom", "[link] callPhoneTool t.x returned error after 0s: boom"},
      {answer(R"({"ok":false})"), "", "tool error: unknown error",
       "[link] callPhoneTool t.x returned error after 0s: unknown error"},
      {answer("null"), "", "tool error: unknown error",
       "[link] callPhoneTool t.x returned error after 0s: unknown error"},
      {answer(R"({"ok":true,"result":[1, 2]})", 503), "[1, 2]", "",
       "[link] callPhoneTool t.x OK (0s)"},
      {answer(R"({"ok":true,"result":null})"), "null", "", "[link] callPhoneTool t.x OK (0s)"},
      {answer("<html>Internal Server Error</html>", 500), "",
       "decode response: ", "[link] callPhoneTool t.x decode FAILED after 0s: "},
      {answer(R"({"ok":"yes"})"), "",
       "decode response: ", "[link] callPhoneTool t.x decode FAILED after 0s: "},
      {answer(""), "", "decode response: ", "[link] callPhoneTool t.x decode FAILED after 0s: "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    LogCapture log;
    FakeClock clock;
    // c is captured by reference and the server lives only for this iteration, so each server
    // answers with its own case.
    HttpTestServer phone([&](const TestRequest&) { return c.reply; });
    auto b = newBridge(phone.url(), "", clock);
    auto got = callPhoneTool(Context::background(), *b, "t.x", {});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
      EXPECT_EQ(got->text(), c.result) << i;
    } else {
      ASSERT_FALSE(got.has_value()) << i;
      if (c.error.back() == ' ') {  // the cause's text follows
        EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u)
            << i << ": " << got.error().message();
      } else {
        EXPECT_EQ(got.error().message(), c.error) << i;
      }
    }
    EXPECT_EQ(log.count(c.logLine), 1) << i << ": " << log.text();
    // Exactly one line per call: with a phone that never refused, status reporting adds no line of
    // its own.
    EXPECT_EQ(log.size(), 1u) << i;
  }
}

// Walks one bridge through the refusal states: a 403 alone, then 401s, then 403s and an
// undecodable 401 while refused, then a 2xx that clears it.
TEST(CallPhoneTool, ARefusingPhoneIsLoggedOnceNotPerCall) {
  LogCapture log;
  FakeClock clock;
  std::mutex mu;
  TestResponse reply;  // guarded by mu
  // Replies are swapped between calls while the server side may be reading them, hence the lock in
  // both places.
  auto setReply = [&](TestResponse r) {
    std::lock_guard<std::mutex> g(mu);
    reply = std::move(r);
  };
  HttpTestServer phone([&](const TestRequest&) {
    std::lock_guard<std::mutex> g(mu);
    return reply;
  });
  auto b = newBridge(phone.url(), "", clock);
  const TestResponse denied =
      answer(R"({"ok":false,"error":{"code":"permission_denied","message":"not paired"}})", 403);
  const std::string deniedLine = "[link] callPhoneTool t.x returned error after 0s: not paired";

  // A 403 alone may be a tool's own refusal: logged, and no refusal of the Mac.
  setReply(denied);
  EXPECT_FALSE(callPhoneTool(Context::background(), *b, "t.x", {}));
  // A 403 is not passed to notePhoneStatus, so phoneAuthFailed stays false and the tool error is
  // logged as usual.
  EXPECT_FALSE(b->phoneAuthFailed());
  EXPECT_EQ(log.count(deniedLine), 1);

  // A 401 is: the refusal is logged once, and neither it nor the 403s that
  // follow are logged call by call.
  setReply(answer(R"({"ok":false,"error":{"code":"unauthorized","message":"not paired"}})", 401));
  // The first 401 sets the refused state before its body is decoded, so even its own tool-error
  // line is suppressed; only the bridge's single refusal line appears.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(callPhoneTool(Context::background(), *b, "t.x", {}));
  EXPECT_TRUE(b->phoneAuthFailed());
  setReply(denied);
  // A 403 now counts as refused because phoneAuthFailed is already true, so these calls stay
  // silent too.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(callPhoneTool(Context::background(), *b, "t.x", {}));
  setReply(answer("<html>401</html>", 401));
  // The HTML 401 fails to decode, and that decode line is suppressed as refused, which is why no
  // decode FAILED line appears.
  EXPECT_FALSE(callPhoneTool(Context::background(), *b, "t.x", {}));
  EXPECT_TRUE(b->phoneAuthFailed());
  EXPECT_EQ(log.count(deniedLine), 1);
  EXPECT_EQ(log.count("decode FAILED"), 0);
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 401)"), 1);

  // Any answer in 2xx ends it, an ok:false one too.
  setReply(answer(R"({"ok":false,"error":{"code":"internal","message":"busy"}})"));
  // A 200 reaches notePhoneStatus and clears the refusal even though the tool itself failed; the
  // bridge logs the change once.
  EXPECT_FALSE(callPhoneTool(Context::background(), *b, "t.x", {}));
  EXPECT_FALSE(b->phoneAuthFailed());
  EXPECT_EQ(log.count("[link] Phone accepts this Mac's authorisation again"), 1);
  EXPECT_EQ(log.count("[link] Phone refuses"), 1);
}

TEST(CallPhoneTool, TransportAndReadFailures) {
  {
    LogCapture log;
    // The closed port fails the send, so the error reads "HTTP request:" followed by the client's
    // Post message for the full endpoint URL.
    const std::string url = stoppedPhoneURL();
    auto b = newBridge(url, "");
    auto got = callPhoneTool(Context::background(), *b, "t.x", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(
        got.error().message().rfind("HTTP request: Post \"" + url + "/mcp/v1/tools/call\": ", 0),
        0u)
        << got.error().message();
    EXPECT_EQ(log.count("[link] callPhoneTool t.x FAILED after "), 1) << log.text();
  }
  {
    // The headers arrive, then the connection drops mid-body.
    LogCapture log;
    HttpTestServer phone([](const TestRequest&) {
      TestResponse r = answer(R"({"ok":true,"result":"a long enough result"})");
      // partialBody sends only the first 5 body bytes before dropping the connection, so the send
      // succeeds and limitedReadAll fails.
      r.partialBody = 5;
      return r;
    });
    auto b = newBridge(phone.url(), "");
    auto got = callPhoneTool(Context::background(), *b, "t.x", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("read response: ", 0), 0u) << got.error().message();
    EXPECT_EQ(log.count("[link] callPhoneTool t.x read FAILED after "), 1) << log.text();
  }
  {
    // A phone address that cannot make a request: no log line.
    LogCapture log;
    // The ftp scheme cannot become a request, so the kHttpInvalidRequest branch returns before any
    // log line or reachability report.
    auto b = newBridge("ftp://127.0.0.1:1", "");
    auto got = callPhoneTool(Context::background(), *b, "t.x", {});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message().rfind("create request: ", 0), 0u) << got.error().message();
    EXPECT_EQ(log.size(), 0u) << log.text();
  }
}

// The handler hangs, so only a deadline can end the call; the caller's 100 ms deadline wins over
// the 30 s tool timeout.
TEST(CallPhoneTool, EndsWithTheCallersContext) {
  HttpTestServer phone([](const TestRequest&) {
    TestResponse r;
    r.action = TestResponse::Action::kHang;
    return r;
  });
  auto b = newBridge(phone.url(), "");
  auto ctx = Context::withTimeout(Context::background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto got = callPhoneTool(ctx, *b, "t.x", {});
  // The 10 s bound shows the call did not wait out kPhoneToolTimeout, while leaving room for slow
  // machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  // The deadline's error kind survives the "HTTP request:" wrapping.
  EXPECT_TRUE(got.error().is(kDeadlineExceeded)) << got.error().message();
  EXPECT_EQ(got.error().message().rfind("HTTP request: ", 0), 0u);
}

// The default FakeClock ends each sleep at once and moves its time forward by it, so the three
// waits add exactly 7 s to now() with no real waiting.
TEST(CallPhoneToolWithRetry, GivesUpAfterThreeAttemptsAndSevenSeconds) {
  LogCapture log;
  FakeClock clock;
  // The second reply is a non-JSON 502, so attempt 2 fails with a decode error and is retried like
  // the tool errors around it.
  HttpTestServer phone(scripted({
      answer(R"({"ok":false,"error":{"message":"first"}})"),
      answer("not json", 502),
      answer(R"({"ok":false,"error":{"message":"third"}})"),
  }));
  auto b = newBridge(phone.url(), "", clock);
  const auto start = clock.now();
  auto got = callPhoneToolWithRetry(Context::background(), *b, "t.x", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "tool error: third");
  EXPECT_EQ(phone.requests().size(), 3u);
  // The 4 s wait after the third attempt is recorded too, because the loop sleeps before checking
  // whether attempts remain.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(clock.now() - start, 7s);

  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x attempt 1 failed: tool error: first"), 1);
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x attempt 2 failed: decode response: "), 1);
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x attempt 3 failed: tool error: third"), 1);
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x GAVE UP after 3 attempts: tool error: "
                      "third"),
            1);
  // Every attempt is a fresh envelope with its own time-based id.
  const auto reqs = phone.requests();
  // The bodies differ because the ids come from the wall time, which the 1 s sleep moved.
  EXPECT_NE(reqs[0].body, reqs[1].body);
}

TEST(CallPhoneToolWithRetry, SucceedsOnALaterAttempt) {
  LogCapture log;
  FakeClock clock;
  // The first request fails with a 500, and every later request gets the success reply.
  HttpTestServer phone(scripted({
      answer(R"({"ok":false})", 500),
      answer(R"({"ok":true,"result":{"done":1}})"),
  }));
  auto b = newBridge(phone.url(), "", clock);
  auto got = callPhoneToolWithRetry(Context::background(), *b, "t.x", {});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->text(), R"({"done":1})");
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s}));
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x succeeded on attempt 2"), 1);
  EXPECT_EQ(log.count("GAVE UP"), 0);

  // A first-attempt success waits for nothing and says nothing about retries.
  LogCapture log2;
  auto again = callPhoneToolWithRetry(Context::background(), *b, "t.x", {});
  ASSERT_TRUE(again.has_value());
  // sleeps() accumulates over the clock's life, so a single entry still means the second call did
  // not sleep at all.
  EXPECT_EQ(clock.sleeps().size(), 1u);
  EXPECT_EQ(log2.count("callPhoneToolWithRetry"), 0);
}

TEST(CallPhoneToolWithRetry, CancelDuringTheSecondWaitReturnsAtOnce) {
  LogCapture log;
  // With autoAdvance off, each sleep blocks until the test advances the clock, which lets the test
  // cancel during the second wait.
  FakeClock clock(/*autoAdvance=*/false);
  HttpTestServer phone([](const TestRequest&) { return answer(R"({"ok":false})"); });
  auto b = newBridge(phone.url(), "", clock);
  auto ctx = Context::withCancel(Context::background());

  std::optional<Result<RawJson>> got;
  // The retry runs on its own thread because it blocks in the clock's sleep; got is read only
  // after join.
  std::thread caller([&] { got = callPhoneToolWithRetry(ctx, *b, "t.x", {}); });
  // Polls for up to 10 s of real time and returns the condition's final value, so a stuck call
  // fails the assertion instead of hanging the test.
  auto waitUntil = [](auto pred) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    return pred();
  };
  ASSERT_TRUE(waitUntil([&] { return clock.sleepers() == 1; }));
  clock.advance(1s);  // ends the first wait
  // Requiring both two requests and one sleeper shows that the second wait has begun, rather than
  // the first one still finishing.
  ASSERT_TRUE(waitUntil([&] { return phone.requests().size() == 2 && clock.sleepers() == 1; }));
  // The cancel wakes the 2 s sleep, which returns false; ctx->err() then supplies the canceled
  // error, so no third request is sent.
  ctx->cancel();
  caller.join();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(got->error().is(kCanceled));
  EXPECT_EQ(got->error().message(), "context canceled");
  // The interrupted 2 s wait is still recorded at its requested length.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s}));
  EXPECT_EQ(phone.requests().size(), 2u);
  EXPECT_EQ(log.count("attempt 2 failed: tool error: unknown error"), 1);
  EXPECT_EQ(log.count("GAVE UP"), 0);
}

TEST(CallPhoneToolWithRetry, AFinishedContextStopsRetrying) {
  LogCapture log;
  FakeClock clock;
  HttpTestServer phone;
  auto b = newBridge(phone.url(), "", clock);
  auto ctx = Context::withCancel(Context::background());
  // Cancelled before the call: attempt 1 fails at the send, done() breaks the loop before any
  // wait, and the give-up line carries the HTTP error.
  ctx->cancel();
  auto got = callPhoneToolWithRetry(ctx, *b, "t.x", {});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message().rfind("HTTP request: ", 0), 0u) << got.error().message();
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x attempt 1 failed: HTTP request: "), 1);
  EXPECT_EQ(log.count("[link] callPhoneToolWithRetry t.x GAVE UP after 3 attempts: HTTP request: "),
            1);
}

TEST(AckTask, PostsTheAckWhateverTheStatus) {
  LogCapture log;
  HttpTestServer phone([](const TestRequest&) { return answer("<html>oops</html>", 500); });
  auto b = newBridge(phone.url(), "key");
  // The 500 HTML reply is still logged as sent, since ackTask never looks at the status or the
  // body.
  ackTask(Context::background(), *b, "task-7");
  ASSERT_EQ(phone.requests().size(), 1u);
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.target, "/mcp/v1/tools/call");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer key");
  EXPECT_EQ(req.body,
            R"({"method":"control.task_ack","params":{"task_id":"task-7"},"id":"ack-task-7"})");
  EXPECT_EQ(log.count("[link] task_ack sent for task-7"), 1);

  LogCapture failLog;
  auto down = newBridge(stoppedPhoneURL(), "");
  // Against a closed port, exactly one line is logged, carrying the client's Post message.
  ackTask(Context::background(), *down, "task-8");
  EXPECT_EQ(failLog.count("[link] task_ack failed for task-8: Post \""), 1) << failLog.text();
  EXPECT_EQ(failLog.size(), 1u);
}

TEST(SendPhoneNotification, PostsTitleAndMessageWithoutAnId) {
  LogCapture log;
  HttpTestServer phone([](const TestRequest&) { return answer(R"({"ok":true})"); });
  auto b = newBridge(phone.url(), "");
  sendPhoneNotification(Context::background(), *b, "Build done", "Your app & game are ready");
  ASSERT_EQ(phone.requests().size(), 1u);
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.target, "/mcp/v1/tools/call");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.body,
            R"({"method":"hardware.notifications_send","params":{"message":"Your app \u0026 game )"
            R"(are ready","title":"Build done"}})");
  EXPECT_EQ(log.count("[link] Phone notification sent: Build done"), 1);

  LogCapture failLog;
  auto down = newBridge(stoppedPhoneURL(), "");
  sendPhoneNotification(Context::background(), *down, "t", "m");
  EXPECT_EQ(failLog.count("[link] notification failed: Post \""), 1) << failLog.text();

  LogCapture badLog;
  auto bad = newBridge("ftp://127.0.0.1:1", "");
  // An ftp URL takes the request-failed log variant, where ackTask would stay silent.
  sendPhoneNotification(Context::background(), *bad, "t", "m");
  EXPECT_EQ(badLog.count("[link] notification request failed: "), 1) << badLog.text();
}

TEST(FallbackNotification, WritesOneChatMessageLine) {
  LogCapture log;
  // The URL is never contacted: fallbackNotification writes only to the stdout writer, whose sink
  // collects the lines here.
  auto b = newBridge("http://127.0.0.1:1", "");
  std::vector<std::string> lines;
  b->stdoutWriter.setSink([&](std::string_view line) { lines.emplace_back(line); });

  fallbackNotification(Context::background(), *b, "task-3", "Build <me> a \"game\"\nnow");
  ASSERT_EQ(lines.size(), 1u);
  // Keys keep insertion order; the angle brackets, quotes and newline in the task text are
  // escaped, and the line ends with a newline of its own.
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info",)"
            R"("data":{"type":"chat_message","payload":{"text":"Build \u003cme\u003e a )"
            R"(\"game\"\nnow","task_id":"task-3","conversation_id":"agent_talk",)"
            R"("reply_tool":"control.chat_reply"}}}})"
            "\n");
  EXPECT_EQ(log.count("[link] Sent fallback notification for task task-3"), 1);
}

TEST(FormatElapsed, RoundsToTheMillisecond) {
  EXPECT_EQ(formatElapsed(0ns), "0s");
  EXPECT_EQ(formatElapsed(1499us), "1ms");
  EXPECT_EQ(formatElapsed(1500us), "2ms");
  EXPECT_EQ(formatElapsed(499us), "0s");
  // 7 s plus 123456 us is 7,123,456,000 ns; adding 500,000 and truncating to whole milliseconds
  // gives 7123 ms, shown as 7.123s.
  EXPECT_EQ(formatElapsed(7s + 123456us), "7.123s");
  EXPECT_EQ(formatElapsed(-1500us), "-2ms");
}

}  // namespace
}  // namespace quillor
