/*
 * Checks HttpClient against local test servers, running every test twice: with HttpEngine::kAuto,
 * where http URLs go to the client's own HTTP/1.1 code, and with kCurl, where libcurl carries
 * them. Each test starts an HttpTestServer, or a RawHttpServer that sends fixed bytes, whose
 * handler builds the reply from the TestRequest. It then sends through a fresh client and checks
 * both the HttpResponse and the requests and connections the server recorded. Timing tests measure
 * with steady_clock and use wide upper bounds, so they test that a limit fired rather than how
 * fast the machine is.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/growing_deadline.h"
#include "tests/support/http_test_server.h"
#include "tests/support/raw_http_server.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RawHttpServer;
using testing::RawReply;
using testing::TestRequest;
using testing::TestResponse;
using Action = TestResponse::Action;
using SteadyClock = std::chrono::steady_clock;

// Answers 200 with the request's own body and names its method in X-Echo-Method, so one exchange
// shows what the server received in both the body and the method.
TestResponse echo(const TestRequest& r) {
  return TestResponse{.status = 200, .headers = {{"X-Echo-Method", r.method}}, .body = r.body};
}

// A body whose bytes depend on their position, so a cut is seen where it is.
std::string pattern(size_t n) {
  // Position i holds letter i mod 26, so pattern(30) is a..z then abcd. pattern(n) is a prefix of
  // pattern(m) for n < m, which lets a body cut at 40 bytes be compared with pattern(40).
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Root context that never ends; tests of cancellation and deadlines derive their own contexts from
// it.
Context::Ptr bg() { return Context::background(); }

// Every behaviour below holds for both engines: our own client on http URLs,
// and libcurl.
class HttpClientTest : public ::testing::TestWithParam<HttpEngine> {
 protected:
  // The engine under test, supplied by the instantiation below.
  HttpEngine engine() const { return GetParam(); }
};

// Runs every TEST_P once per engine; the name generator maps kCurl to the suffix Curl and kAuto to
// Plain, so a failure reads as, for example, Engines/HttpClientTest.Redirects/Plain.
INSTANTIATE_TEST_SUITE_P(Engines, HttpClientTest,
                         ::testing::Values(HttpEngine::kAuto, HttpEngine::kCurl),
                         [](const auto& info) {
                           return info.param == HttpEngine::kCurl ? "Curl" : "Plain";
                         });

// Each case pairs a method and body with the Content-Length the server must see. POST, PUT and
// PATCH always carry one, 0 for an empty POST, while GET and DELETE without a body carry none, as
// HttpRequest::body promises.
TEST_P(HttpClientTest, SendsMethodHeadersAndBody) {
  HttpTestServer server([](const TestRequest& r) {
    auto resp = echo(r);
    // Status 201 rather than 200, so a default status cannot pass the check.
    resp.status = 201;
    return resp;
  });
  // The 60 s time-out only bounds a broken run; none of these requests should come near it.
  HttpClient client(60s, engine());
  struct Case {
    std::string method;
    std::string body;
    std::string contentLength;  // "" when none is expected
  };
  const Case cases[] = {
      {"GET", "", ""},          {"POST", R"({"id":1})", "8"}, {"POST", "", "0"},
      {"PUT", "put body", "8"}, {"PATCH", "p", "1"},          {"DELETE", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    // The query string must reach the server unchanged as part of the target.
    HttpRequest req{.method = c.method,
                    .url = server.url() + "/mcp/v1/tools?x=1",
                    .headers = {{"Authorization", "Bearer k"}, {"X-Bridge-Port", "7777"}},
                    .body = c.body};
    auto resp = client.send(bg(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->header("x-echo-method"), c.method);
    EXPECT_FALSE(resp->truncated);
    EXPECT_FALSE(resp->bodyError.has_value());

    // The server keeps every request in order; back() is the one just sent.
    const TestRequest got = server.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/mcp/v1/tools?x=1");
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Authorization"), "Bearer k");
    EXPECT_EQ(got.header("X-Bridge-Port"), "7777");
    EXPECT_EQ(got.header("Content-Length"), c.contentLength);
    // Nothing of curl's own making beyond Host and Content-Length.
    EXPECT_FALSE(got.hasHeader("Content-Type"));
    EXPECT_FALSE(got.hasHeader("Expect"));
    EXPECT_FALSE(got.hasHeader("Accept"));
    EXPECT_FALSE(got.hasHeader("User-Agent"));
  }
}

// A 3 MiB POST with a caller-set Content-Type and Accept: the caller's values must be the ones
// sent, a header with an empty value must still go out, and no Expect header may appear even for a
// body this large.
TEST_P(HttpClientTest, CallerHeadersWinAndLargeBodiesGoWithoutExpect) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  std::string big = pattern(3 * 1024 * 1024);
  auto resp = client.send(
      bg(),
      {.method = "POST",
       .url = server.url() + "/upload",
       .headers = {{"Content-Type", "application/json"}, {"Accept", "text/plain"}, {"X-Empty", ""}},
       .body = big});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body.size(), big.size());
  // EXPECT_EQ would print both 3 MiB strings on failure; comparing with == inside EXPECT_TRUE
  // prints only the expression.
  EXPECT_TRUE(resp->body == big);
  const TestRequest got = server.requests().back();
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Accept"), "text/plain");
  EXPECT_TRUE(got.hasHeader("X-Empty"));
  EXPECT_FALSE(got.hasHeader("Expect"));
}

TEST_P(HttpClientTest, AnyStatusIsAResponse) {
  HttpTestServer server([](const TestRequest& r) {
    // The status is parsed from the target, so /404 is answered with 404.
    int status = std::atoi(r.target.substr(1).c_str());
    return TestResponse{.status = status, .headers = {{"X-Status", r.target}}, .body = "s"};
  });
  HttpClient client(60s, engine());
  for (int status : {200, 204, 401, 403, 404, 500, 503}) {
    auto resp = client.send(bg(), {.url = fmt::format("{}/{}", server.url(), status)});
    ASSERT_TRUE(resp.has_value()) << status << ": " << resp.error().message();
    EXPECT_EQ(resp->status, status);
    // A 204 response carries no body, so an empty body is expected for it even though the handler
    // supplies one.
    EXPECT_EQ(resp->body, status == 204 ? "" : "s");
    // Header lookup is case-insensitive: X-STATUS finds X-Status.
    EXPECT_EQ(resp->header("X-STATUS"), fmt::format("/{}", status));
  }
}

TEST_P(HttpClientTest, BodyIsReadUpToTheLimit) {
  // The target names the body's length.
  HttpTestServer server([](const TestRequest& r) {
    // The target /11 asks for pattern(11).
    return TestResponse{.body = pattern(std::stoul(r.target.substr(1)))};
  });
  HttpClient client(60s, engine());
  struct Case {
    size_t size;
    size_t limit;
    size_t want;
    bool truncated;
  };
  // Trace {11, 10}: 11 bytes arrive, the first 10 are kept and truncated is set. {10, 10} fits
  // exactly and is not truncated. {1, 0} shows that a zero limit keeps nothing yet still reports
  // the cut. In no case is truncation a bodyError.
  const Case cases[] = {
      {0, 10, 0, false},
      {9, 10, 9, false},
      {10, 10, 10, false},
      {11, 10, 10, true},
      {1, 0, 0, true},
      {1 << 20, 1000, 1000, true},
      {1 << 20, 1 << 20, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("size {} limit {}", c.size, c.limit));
    auto resp = client.send(
        bg(), {.url = server.url() + "/" + std::to_string(c.size), .maxBodyBytes = c.limit});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.want);
    EXPECT_TRUE(resp->body == pattern(c.want));
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_FALSE(resp->bodyError.has_value());
  }
}

// Without maxBodyBytes the request uses kDefaultMaxBodyBytes, 52,428,800 bytes or 50 MiB, so a 60
// MiB body must stop exactly there.
TEST_P(HttpClientTest, DefaultLimitCutsA60MiBBodyAt50MiB) {
  const std::string huge = pattern(60 * 1024 * 1024);
  HttpTestServer server([&](const TestRequest&) { return TestResponse{.body = huge}; });
  HttpClient client(60s, engine());
  auto resp = client.send(bg(), {.url = server.url() + "/big"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body.size(), 52'428'800u);
  EXPECT_TRUE(resp->truncated);
  EXPECT_FALSE(resp->bodyError.has_value());
  EXPECT_TRUE(std::string_view(huge).substr(0, 52'428'800) == resp->body);
}

// Five alternating GET and POST requests in a row must all use one TCP connection. That holds only
// if each response was read to its end and the connection went back to the pool.
TEST_P(HttpClientTest, SequentialRequestsReuseOneConnection) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  for (int i = 0; i < 5; ++i) {
    auto resp = client.send(
        bg(),
        {.method = i % 2 ? "POST" : "GET", .url = server.url() + "/r", .body = std::to_string(i)});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.requests().size(), 5u);
}

// 8 threads × 25 POSTs share one client. Each thread counts a success only when it gets its own
// body back, so a response delivered to the wrong thread would show as a shortfall in good.
TEST_P(HttpClientTest, ManyThreadsAtOnce) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string body = fmt::format("thread {} request {}", t, i);
        auto resp = client.send(bg(), {.method = "POST", .url = server.url() + "/e", .body = body});
        if (resp && resp->status == 200 && resp->body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kPerThread);
  // Connections are pooled, not made per request.
  EXPECT_LE(server.connections(), kThreads);
}

// The server never answers. In the second case the client allows 1 h and the request 300 ms, so
// only the request's override can end it. Either way the error is kHttpTimeout rather than the
// Context's kDeadlineExceeded, and the message says the headers never came.
TEST_P(HttpClientTest, ClientTimeoutEndsAHangingRequest) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{.action = Action::kHang}; });
  struct Case {
    std::string name;
    Context::Duration clientTimeout;
    std::optional<Context::Duration> requestTimeout;
  };
  const Case cases[] = {
      {"client", 300ms, std::nullopt},
      {"request overrides client", 1h, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.clientTimeout, engine());
    auto start = SteadyClock::now();
    auto resp = client.send(bg(), {.url = server.url() + "/hang", .timeout = c.requestTimeout});
    auto took = SteadyClock::now() - start;
    // A failure before the headers is an error of send itself, not a bodyError.
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().is(kHttpTimeout));
    EXPECT_FALSE(resp.error().is(kDeadlineExceeded));
    EXPECT_EQ(resp.error().message(),
              "Get \"" + server.url() + "/hang\": client timeout exceeded while awaiting headers");
    // The window of 250 ms to 10 s checks that the time-out fired near 300 ms without depending on
    // scheduling delays.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 10s);
    // The abandoned connection is closed, not left to the server.
    EXPECT_TRUE(server.waitNoOpenConnections());
  }
}

// The handler sends status 202 and the first 40 of 100 body bytes. Then it closes the connection
// for any target but /hang, where it stalls instead. Both failures come after the head, so send
// returns a response and bodyError carries the cause.
TEST_P(HttpClientTest, FailureWhileReadingTheBodyKeepsTheResponse) {
  HttpTestServer server([](const TestRequest& r) {
    Action action = r.target == "/hang" ? Action::kHang : Action::kClose;
    return TestResponse{.status = 202, .body = pattern(100), .action = action, .partialBody = 40};
  });
  HttpClient client(60s, engine());

  auto cut = client.send(bg(), {.url = server.url() + "/close"});
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  EXPECT_EQ(cut->status, 202);
  EXPECT_EQ(cut->body, pattern(40));
  ASSERT_TRUE(cut->bodyError.has_value());
  EXPECT_EQ(cut->bodyError->message(), "unexpected EOF");

  // The time-out must come after the head and the first bytes are in.
  Result<HttpResponse> slow = fail("not run");
  // The lambda counts an attempt as good only when send returned a response, meaning the time-out
  // passed after the head; slow keeps the last attempt for the checks below.
  testing::withGrowingDeadline(500ms, 20s, [&](Context::Duration d) {
    HttpClient timed(d, engine());
    slow = timed.send(bg(), {.url = server.url() + "/hang"});
    return slow.has_value();
  });
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  EXPECT_EQ(slow->status, 202);
  EXPECT_EQ(slow->body, pattern(40));
  ASSERT_TRUE(slow->bodyError.has_value());
  EXPECT_TRUE(slow->bodyError->is(kHttpTimeout));
  EXPECT_EQ(slow->bodyError->message(), "client timeout exceeded while reading body");
}

// Another thread cancels once the server holds the request, and the time from that cancel to send
// returning is measured. The check is therefore on how fast a cancel takes effect, not on the
// total duration.
TEST_P(HttpClientTest, ContextCancelFromAnotherThreadEndsTheRequestAtOnce) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{.action = Action::kHang}; });
  HttpClient client(1h, engine());
  auto ctx = Context::withCancel(bg());
  SteadyClock::time_point cancelled;
  std::thread canceller([&] {
    // Cancelling only after the server has seen the request makes the cancel hit a transfer in
    // progress rather than an already ended Context.
    server.waitRequests(1, 60s);
    cancelled = SteadyClock::now();
    ctx->cancel();
  });
  auto resp = client.send(ctx, {.method = "POST", .url = server.url() + "/slow", .body = "{}"});
  auto ended = SteadyClock::now();
  canceller.join();
  auto took = ended - cancelled;
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(kCanceled));
  EXPECT_FALSE(resp.error().is(kHttpTimeout));
  EXPECT_EQ(resp.error().message(), "Post \"" + server.url() + "/slow\": context canceled");
  // Well under the transfer loop's longest wait (5 s): the cancel woke it.
  EXPECT_LT(took, 4s);
  // Cancelling must also close the connection instead of leaving it open on the server.
  EXPECT_TRUE(server.waitNoOpenConnections());
}

// The Context's 300 ms deadline ends the request even though the client allows 1 h. The result is
// kDeadlineExceeded, not kHttpTimeout, so a caller can tell whose limit passed.
TEST_P(HttpClientTest, ContextDeadlineBoundsTheRequest) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{.action = Action::kHang}; });
  HttpClient client(1h, engine());
  auto start = SteadyClock::now();
  auto ctx = Context::withTimeout(bg(), 300ms);
  auto resp = client.send(ctx, {.url = server.url() + "/slow"});
  auto took = SteadyClock::now() - start;
  // How long send kept running past the Context's own deadline.
  auto afterDeadline = SteadyClock::now() - *ctx->deadline();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(kDeadlineExceeded));
  EXPECT_FALSE(resp.error().is(kHttpTimeout));
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/slow\": context deadline exceeded");
  EXPECT_GE(took, 250ms);
  // The deadline wakes the transfer loop; it does not wait for its next
  // poll (up to 5 s later).
  EXPECT_LT(afterDeadline, 4s);
}

// A Context cancelled before send must fail with kCanceled and open no connection at all.
TEST_P(HttpClientTest, EndedContextSendsNothing) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  auto ctx = Context::withCancel(bg());
  ctx->cancel();
  auto resp = client.send(ctx, {.url = server.url() + "/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().is(kCanceled));
  EXPECT_EQ(server.connections(), 0);
}

// Checks four transport failures and their exact messages: a port with no listener, the same URL
// with a password in it, a name that cannot resolve, and a server that closes without answering.
TEST_P(HttpClientTest, TransportFailureTexts) {
  std::string deadUrl;
  {
    // The server is destroyed at the end of this block, leaving a URL with no listener behind it.
    HttpTestServer gone;
    deadUrl = gone.url();
  }
  HttpTestServer closer([](const TestRequest&) { return TestResponse{.action = Action::kClose}; });
  HttpClient client(60s, engine());

  auto refused = client.send(bg(), {.method = "POST", .url = deadUrl + "/mcp/v1/initialize"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Post \"" + deadUrl + "/mcp/v1/initialize\": connection refused");
  EXPECT_FALSE(refused.error().is(kHttpInvalidRequest));

  // A password in the URL is not repeated in the error.
  std::string withUser = "http://user:secret@" + deadUrl.substr(7) + "/";
  auto redacted = client.send(bg(), {.method = "DELETE", .url = withUser});
  ASSERT_FALSE(redacted.has_value());
  EXPECT_EQ(redacted.error().message(),
            "Delete \"http://user:***@" + deadUrl.substr(7) + "/\": connection refused");

  // Names ending in .invalid never resolve.
  auto lookup = client.send(bg(), {.url = "http://no-such-host.invalid:8080/x"});
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(
      lookup.error().message(),
      "Get \"http://no-such-host.invalid:8080/x\": lookup no-such-host.invalid: no such host");

  auto nothing = client.send(bg(), {.url = closer.url() + "/x"});
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(
      nothing.error().message(),
      "Get \"" + closer.url() + "/x\": EOF (server closed the connection without a response)");
}

// Two kinds of stall: a server that never answers and one that would answer after an hour.
// Stopping the server mid-request must end send with the same EOF error as a server that closes,
// long before the 1 h client time-out.
TEST_P(HttpClientTest, ServerGoingAwayMidRequestIsATransportError) {
  const TestResponse stalls[] = {
      {.action = Action::kHang},
      {.body = "late", .delay = std::chrono::hours(1)},
  };
  for (const auto& stall : stalls) {
    HttpTestServer server([&](const TestRequest&) { return stall; });
    HttpClient client(1h, engine());
    std::thread stopper([&] {
      server.waitRequests(1);
      server.stop();
    });
    auto start = SteadyClock::now();
    auto resp = client.send(bg(), {.url = server.url() + "/x"});
    stopper.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(
        resp.error().message(),
        "Get \"" + server.url() + "/x\": EOF (server closed the connection without a response)");
    EXPECT_LT(SteadyClock::now() - start, 60s) << "far sooner than the stall";
  }
}

// Every case must fail with kHttpInvalidRequest, and the final check proves none opened a
// connection. Scheme names are lower-cased in the message, so FILE shows as file. localhost:8080/x
// parses with scheme localhost, and a bare path has an empty scheme. The method keeps only its
// first letter in capitals, so G T shows as G t. The CR LF value would start a second header line.
TEST_P(HttpClientTest, RefusesRequestsItMustNotSend) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  const std::string base = server.url();
  struct Case {
    HttpRequest req;
    std::string message;
  };
  const Case cases[] = {
      {{.url = "file:///etc/passwd"},
       R"(Get "file:///etc/passwd": unsupported protocol scheme "file")"},
      {{.url = "ftp://127.0.0.1/x"},
       R"(Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {{.url = "FILE:///etc/passwd"},
       R"(Get "FILE:///etc/passwd": unsupported protocol scheme "file")"},
      {{.url = "localhost:8080/x"},
       R"(Get "localhost:8080/x": unsupported protocol scheme "localhost")"},
      {{.url = "/just/a/path"}, R"(Get "/just/a/path": unsupported protocol scheme "")"},
      {{.method = "POST", .url = "http://[::1"}, ""},
      {{.method = "G T", .url = base}, "G t \"" + base + "\": invalid method \"G T\""},
      {{.url = base, .headers = {{"X-A", "v\r\nX-Injected: 1"}}},
       "Get \"" + base + "\": invalid header field value for \"X-A\""},
      {{.url = base, .headers = {{"Bad Name", "v"}}},
       "Get \"" + base + "\": invalid header field name \"Bad Name\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto resp = client.send(bg(), c.req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().is(kHttpInvalidRequest));
    // An empty expected message means only the error kind is checked, as for the unclosed IPv6
    // bracket.
    if (!c.message.empty()) {
      EXPECT_EQ(resp.error().message(), c.message);
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

// The handler maps targets to redirects, and any other target answers with its method, target and
// body, so the final hop shows how it was sent. A 302 keeps GET, a 303 turns POST into GET without
// body, and a 307 repeats the POST with its body.
TEST_P(HttpClientTest, Redirects) {
  HttpTestServer server([](const TestRequest& r) {
    auto redirect = [](int status, std::string to) {
      return TestResponse{
          .status = status, .headers = {{"Location", std::move(to)}}, .body = "moved"};
    };
    if (r.target == "/to-b") return redirect(302, "/b");
    if (r.target == "/see-other") return redirect(303, "/b");
    if (r.target == "/temporary") return redirect(307, "/b");
    if (r.target == "/to-file") return redirect(302, "file:///etc/passwd");
    if (r.target == "/to-ftp") return redirect(301, "ftp://127.0.0.1/x");
    if (r.target == "/loop") return redirect(302, "/loop");
    return TestResponse{.body = r.method + " " + r.target + " " + r.body};
  });
  HttpClient client(60s, engine());
  const std::string base = server.url();

  struct Follow {
    std::string method, path, body, want;
  };
  const Follow follows[] = {
      {"GET", "/to-b", "", "GET /b "},
      {"POST", "/see-other", "data", "GET /b "},
      {"POST", "/temporary", "data", "POST /b data"},
  };
  for (const auto& f : follows) {
    SCOPED_TRACE(f.path);
    auto resp = client.send(bg(), {.method = f.method, .url = base + f.path, .body = f.body});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, f.want);
    EXPECT_EQ(resp->url, base + "/b");
    // The headers are those of the final response, not of the 3xx hop, so no Location remains.
    EXPECT_EQ(resp->header("Location"), "");
  }

  // With followRedirects false, the 302 itself, with its Location and body, is the response.
  auto kept = client.send(bg(), {.url = base + "/to-b", .followRedirects = false});
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->header("location"), "/b");
  EXPECT_EQ(kept->body, "moved");

  struct Refused {
    std::string path, message;
  };
  // Redirects to schemes other than http and https fail before connecting, and /loop redirects to
  // itself until the 10-hop limit stops it. Each message starts with the operation and the first
  // URL, not the redirect target.
  const Refused refusals[] = {
      {"/to-file", R"(redirect to "file:///etc/passwd": unsupported protocol scheme "file")"},
      {"/to-ftp", R"(redirect to "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")"},
      {"/loop", "stopped after 10 redirects"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.path);
    auto resp = client.send(bg(), {.url = base + r.path});
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().message(), "Get \"" + base + r.path + "\": " + r.message);
  }
}

// The address check is made on the address being connected: a direct URL,
// a name, a redirect and a pooled connection all meet it.
TEST_P(HttpClientTest, AllowAddressIsAskedForEveryConnection) {
  HttpTestServer forbidden([](const TestRequest&) { return TestResponse{.body = "secret"}; });
  const std::string target = forbidden.url() + "/secret";
  HttpTestServer allowed([&](const TestRequest& r) {
    if (r.target == "/away") {
      return TestResponse{.status = 302, .headers = {{"Location", target}}, .body = "moved"};
    }
    return TestResponse{.body = "public"};
  });
  const uint16_t forbiddenPort = static_cast<uint16_t>(forbidden.port());
  auto allow = [forbiddenPort](const sockaddr& a) {
    return reinterpret_cast<const sockaddr_in&>(a).sin_port != htons(forbiddenPort);
  };
  HttpClient client(60s, engine());
  // A connection to the forbidden server made without the check stays in
  // the pool; a checked request must not ride on it.
  auto unchecked = client.send(bg(), {.url = target});
  ASSERT_TRUE(unchecked.has_value()) << unchecked.error().message();
  // The forbidden server has now served exactly one request; the same count at the end proves the
  // checked requests below never reached it.
  ASSERT_EQ(forbidden.requests().size(), 1u);

  // Three routes to the forbidden port: its URL directly, where the pooled connection must not be
  // reused, through the name localhost, and through a 302 from the allowed server. Each must fail
  // in connect with address not allowed, and the message names the URL first requested.
  for (const std::string& url : {target, fmt::format("http://localhost:{}/secret", forbiddenPort),
                                 allowed.url() + "/away"}) {
    SCOPED_TRACE(url);
    auto resp = client.send(bg(), {.url = url, .allowAddress = allow});
    // resp->body is printed only when the request unexpectedly succeeded, which is when it exists.
    ASSERT_FALSE(resp.has_value()) << resp->body;
    // localhost may end on either of its addresses.
    const std::string& msg = resp.error().message();
    EXPECT_TRUE(msg.starts_with("Get \"" + url + "\": connect to ")) << msg;
    EXPECT_TRUE(msg.ends_with(fmt::format(":{}: address not allowed", forbiddenPort))) << msg;
  }
  EXPECT_EQ(forbidden.requests().size(), 1u);
  // The same check lets an allowed address through.
  auto ok = client.send(bg(), {.url = allowed.url() + "/page", .allowAddress = allow});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "public");
}

// Every credential header a caller sets stays with the first origin.
TEST_P(HttpClientTest, RedirectToAnotherHostDropsCredentialHeaders) {
  const char* credentials[] = {"Authorization", "x-api-key", "api-key", "Proxy-Authorization",
                               "Cookie"};
  for (const char* name : credentials) {
    SCOPED_TRACE(name);
    HttpTestServer other(echo, "127.0.0.2");
    HttpTestServer first([&](const TestRequest&) {
      return TestResponse{.status = 302, .headers = {{"Location", other.url() + "/landed"}}};
    });
    HttpClient client(60s, engine());
    auto resp = client.send(
        bg(), {.url = first.url() + "/start", .headers = {{name, "secret"}, {"X-Keep", "1"}}});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(first.requests().at(0).header(name), "secret");
    EXPECT_FALSE(other.requests().at(0).hasHeader(name));
    EXPECT_EQ(other.requests().at(0).header("X-Keep"), "1");
  }
}

// Memory for a body grows with the bytes that arrive, not with what the
// peer declares.
TEST_P(HttpClientTest, ADeclaredLengthReservesNothingBeforeTheData) {
  // RawHttpServer sends these bytes unchanged: a head declaring 50,000,000 bytes of body, then
  // only abc before closing.
  RawHttpServer server([](const std::string&, int) {
    return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\nabc",
                    .close = true};
  });
  HttpClient client(60s, engine());
  auto resp = client.send(bg(), {.url = server.url() + "/"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "abc");
  // The early close is reported in bodyError while the response and its 3 bytes are kept.
  EXPECT_TRUE(resp->bodyError.has_value());
  // A capacity under 1 MiB shows the client did not reserve the declared 50 MB before the data
  // came.
  EXPECT_LT(resp->body.capacity(), size_t{1} << 20);
}

// Every proxy variable points at a second echo server and NO_PROXY is cleared, so a client that
// honoured the environment would go through that proxy. The variables are unset before the
// asserts, so a failing ASSERT cannot return early and leave them set for later tests.
TEST_P(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  HttpTestServer proxy(echo);
  HttpTestServer server(echo);
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(var, proxy.url().c_str(), 1);
  }
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  HttpClient client(60s, engine());
  auto resp = client.send(bg(), {.url = server.url() + "/direct"});
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(var);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

TEST_P(HttpClientTest, UserInTheUrlIsSentAsBasicAuthorization) {
  HttpTestServer server(echo);
  HttpClient client(60s, engine());
  const std::string hostPort = server.url().substr(7);
  struct Case {
    std::string url;
    HttpHeaders headers;
    std::string want;  // the Authorization the server sees
  };
  // A percent-encoded password is decoded before use, a user with no password still gets Basic
  // authorisation, and a caller's own Authorization wins over the URL's user. A URL without a user
  // sends none, which header() reports as an empty string.
  const Case cases[] = {
      // "user:p@ss w" once decoded.
      {"http://user:p%40ss%20w@" + hostPort + "/a", {}, "Basic dXNlcjpwQHNzIHc="},
      {"http://user@" + hostPort + "/a", {}, "Basic dXNlcjo="},
      {"http://user:pw@" + hostPort + "/a", {{"Authorization", "Bearer k"}}, "Bearer k"},
      {server.url() + "/a", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.send(bg(), {.url = c.url, .headers = c.headers});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(server.requests().back().header("Authorization"), c.want);
  }
}

// Relative Location forms are resolved against the request URL. c?x=1 replaces the last path
// segment, ../up/./c from /a/b/dots gives /a/up/c, ?q=2 keeps the path and swaps the query, and
// //host:port/p keeps the scheme but changes the host. A 308 repeats PUT with its body, a 302
// keeps HEAD, whose final response has no body, and an empty Location is not followed, so the 302
// is returned.
TEST_P(HttpClientTest, RedirectTargetsAndMethods) {
  HttpTestServer other(
      [](const TestRequest& r) { return TestResponse{.body = r.method + " " + r.target}; },
      "127.0.0.2");
  HttpTestServer server([&](const TestRequest& r) {
    auto redirect = [](int status, std::string to) {
      return TestResponse{.status = status, .headers = {{"Location", std::move(to)}}};
    };
    const std::string otherHostPort = other.url().substr(7);
    if (r.target == "/a/b/rel") return redirect(302, "c?x=1");
    if (r.target == "/a/b/dots") return redirect(302, "../up/./c");
    if (r.target == "/a/query") return redirect(302, "?q=2");
    if (r.target == "/a/net") return redirect(302, "//" + otherHostPort + "/p");
    if (r.target == "/put-303") return redirect(303, "/landed");
    if (r.target == "/put-308") return redirect(308, "/landed");
    if (r.target == "/head-302") return redirect(302, "/landed");
    if (r.target == "/empty") return redirect(302, "");
    return TestResponse{.body = r.method + " " + r.target + " " + r.body};
  });
  HttpClient client(60s, engine());
  const std::string base = server.url();
  struct Case {
    std::string method, path, body;
    std::string wantUrl;
    int wantStatus;
    std::string wantBody;
  };
  const Case cases[] = {
      {"GET", "/a/b/rel", "", base + "/a/b/c?x=1", 200, "GET /a/b/c?x=1 "},
      {"GET", "/a/b/dots", "", base + "/a/up/c", 200, "GET /a/up/c "},
      {"GET", "/a/query", "", base + "/a/query?q=2", 200, "GET /a/query?q=2 "},
      {"GET", "/a/net", "", other.url() + "/p", 200, "GET /p"},
      {"PUT", "/put-308", "data", base + "/landed", 200, "PUT /landed data"},
      {"HEAD", "/head-302", "", base + "/landed", 200, ""},
      {"GET", "/empty", "", "", 302, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto resp = client.send(bg(), {.method = c.method, .url = base + c.path, .body = c.body});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, c.wantStatus);
    EXPECT_EQ(resp->body, c.wantBody);
    // The /empty case names no expected URL, so its url is not checked.
    if (!c.wantUrl.empty()) {
      EXPECT_EQ(resp->url, c.wantUrl);
    }
  }
}

// The chain goes first, then a 307 to other, then a 302 back to first. Credential headers are
// dropped on the hop to other and return once the chain is back at the scheme, host and port of
// the first URL, so each hop is compared with the original URL, not the previous hop.
TEST_P(HttpClientTest, RedirectBackToTheFirstHostKeepsAuthorization) {
  HttpTestServer first(echo);
  HttpTestServer other([&](const TestRequest&) {
    return TestResponse{.status = 302, .headers = {{"Location", first.url() + "/back"}}};
  });
  // The handler is set after other exists because each server's handler needs the other's URL.
  first.setHandler([&](const TestRequest& r) {
    if (r.target == "/start") {
      return TestResponse{.status = 307, .headers = {{"Location", other.url() + "/away"}}};
    }
    return echo(r);
  });
  HttpClient client(60s, engine());
  auto resp = client.send(
      bg(),
      {.url = first.url() + "/start",
       .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
  EXPECT_FALSE(other.requests()[0].hasHeader("Cookie"));
  EXPECT_EQ(other.requests()[0].header("X-Keep"), "1");
  ASSERT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(first.requests()[1].target, "/back");
  EXPECT_EQ(first.requests()[1].header("Authorization"), "Bearer secret");
}

}  // namespace
}  // namespace quillor
