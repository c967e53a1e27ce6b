/*
 * Tests fetchContextSummary against an HttpTestServer that plays the phone. The success case
 * checks the returned summary, the length log line and the exact request sent. A table of
 * unsuccessful or malformed replies must each give empty text with no log at all. A stopped server
 * and a hanging server must each give empty text with one transport-failure line.
 */
#include "bridge/agents/context_summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using testing::LogCapture;

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// Status defaults to 200, so most cases vary only the body.
TestResponse answer(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

TEST(FetchContextSummary, ReturnsTheSummaryAndLogsItsLength) {
  LogCapture log;
  HttpTestServer phone([](const TestRequest&) {
    return answer(
        R"({"ok":true,"result":{"contents":[{"text":"{\"summary\":\"caf\u00e9 notes\"}"},{"text":"x"}]}})");
  });
  auto b = newBridge(phone.url(), "key");
  EXPECT_EQ(fetchContextSummary(Context::background(), *b), "caf\xC3\xA9 notes");
  EXPECT_EQ(log.count("[link] Injecting context summary into instructions (11 chars)"), 1);

  ASSERT_EQ(phone.requests().size(), 1u);
  const TestRequest req = phone.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/mcp/v1/resources/read");
  EXPECT_EQ(req.body, R"({"uri":"quillor://context"})");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer key");
}

TEST(FetchContextSummary, AnythingElseYieldsEmptyTextSilently) {
  // Each reply hits a different return: status 500, ok false, no contents, no result, inner text
  // not JSON, empty summary, numeric summary, result not an object, HTML body, empty body.
  const std::vector<TestResponse> replies = {
      answer(R"({"ok":true,"result":{"contents":[{"text":"{\"summary\":\"s\"}"}]}})", 500),
      answer(R"({"ok":false,"result":{"contents":[{"text":"{\"summary\":\"s\"}"}]}})"),
      answer(R"({"ok":true,"result":{"contents":[]}})"),
      answer(R"({"ok":true})"),
      answer(R"({"ok":true,"result":{"contents":[{"text":"not json"}]}})"),
      answer(R"({"ok":true,"result":{"contents":[{"text":"{\"summary\":\"\"}"}]}})"),
      answer(R"({"ok":true,"result":{"contents":[{"text":"{\"summary\":5}"}]}})"),
      answer(R"({"ok":true,"result":"contents"})"),
      answer("<html></html>"),
      answer(""),
  };
  for (size_t i = 0; i < replies.size(); ++i) {
    LogCapture log;
    // A fresh server and log capture per case keep requests and log lines from carrying over; the
    // server dies with the iteration, so capturing i by reference reads the current case.
    HttpTestServer phone([&](const TestRequest&) { return replies[i]; });
    auto b = newBridge(phone.url(), "");
    EXPECT_EQ(fetchContextSummary(Context::background(), *b), "") << i;
    // Zero log lines shows that these failures are silent, unlike a transport failure.
    EXPECT_EQ(log.size(), 0u) << i;
  }
}

TEST(FetchContextSummary, TransportFailureIsLogged) {
  LogCapture log;
  HttpTestServer phone;
  const std::string url = phone.url();
  // Stopping the server after taking its URL makes the send itself fail.
  phone.stop();
  auto b = newBridge(url, "");
  EXPECT_EQ(fetchContextSummary(Context::background(), *b), "");
  // Only the start of the line is pinned; the transport error's own text follows the colon.
  EXPECT_EQ(log.count("[link] Could not fetch context from phone: Post \"" + url +
                      "/mcp/v1/resources/read\": "),
            1);
}

TEST(FetchContextSummary, EndsWithTheCallersContext) {
  LogCapture log;
  HttpTestServer phone([](const TestRequest&) {
    TestResponse r;
    r.action = TestResponse::Action::kHang;
    return r;
  });
  auto b = newBridge(phone.url(), "");
  // 100 ms is far below kContextSummaryTimeout, and the 10 s bound is too; a run that waited the
  // full 15 s would fail, so the caller's deadline must end the request.
  auto ctx = Context::withTimeout(Context::background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetchContextSummary(ctx, *b), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The hang ends as a send failure and is logged exactly once.
  EXPECT_EQ(log.count("[link] Could not fetch context from phone: "), 1);
}

}  // namespace
}  // namespace quillor
