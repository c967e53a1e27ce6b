/*
 * Exercises the bridge's phone link: the defaults newBridge sets, the Latch, the response-body
 * cap, the headers doPhoneRequest puts on phone requests, its failover race to the paired phone's
 * other addresses, checkConnection with the circuit breaker and the WebSocket seam, and the
 * tracking of the phone's refusal of this Mac's authorisation. Every test builds its bridge
 * through testBridge, which replaces the write-back and interface seams so no configuration file
 * or real network is touched. Fake phones are HttpTestServer or RawHttpServer instances on
 * loopback addresses, and a FakeClock holds the breaker's time still unless a test advances it.
 * Results are read through the public accessors, and logged lines are counted with LogCapture.
 */
#include "bridge/link/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "tests/support/fake_clock.h"
#include "tests/support/growing_deadline.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/recorder.h"

namespace quillor {
namespace {

using testing::LogCapture;

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// Records the URLs the bridge writes back, in place of the config file.
using WriteBacks = testing::Recorder<std::string>;

// A bridge with its seams set right after newBridge, before any request or task, as the header
// requires. URLs that the bridge writes back land in `wb` rather than a configuration file.
std::shared_ptr<bridge> testBridge(const std::string& target, WriteBacks& wb,
                                   const std::string& apiKey = "", Clock& clock = Clock::real()) {
  auto b = newBridge(target, apiKey, clock);
  b->writeBackURL = wb.fn();
  // A lister that returns no interfaces keeps a subnet scan off this host's real networks. Leaving
  // the seam empty would mean systemInterfaces().
  b->interfaces = [] { return std::vector<NetInterface>{}; };
  // Long enough for any answer on a busy machine; tests of the window set
  // their own.
  b->failoverWindow = 60s;
  return b;
}

// A pairing configuration whose active phone lists `addresses` with `port`.
PairingConfig pairedWith(std::vector<std::string> addresses, int64_t port, std::string token = "") {
  // "mac-1" is the id that appears in the "QUILLOR-Pair mac-1:<token>" header. An empty `token`
  // makes authHeaderForPhone fall back to the bearer key. IsActive makes this phone the one whose
  // addresses and port phoneAddresses offers as failover candidates.
  PairingConfig cfg;
  cfg.DeviceId = "mac-1";
  PairedPhone p;
  p.DeviceId = "phone-1";
  p.DisplayName = "Test phone";
  p.Addresses = std::move(addresses);
  p.Port = port;
  p.AuthToken = std::move(token);
  p.IsActive = true;
  cfg.PairedPhones.push_back(p);
  return cfg;
}

// A reply with status `code`; the default body "{}" is enough for tests that look only at the
// status.
TestResponse status(int code, std::string body = "{}") {
  TestResponse r;
  r.status = code;
  r.body = std::move(body);
  return r;
}

// ---- Basics --------------------------------------------------------------------

TEST(Bridge, NewBridgeStartsEmpty) {
  // The id is "bridge-" followed by 36 characters, the length of a UUID in its usual text form,
  // and a second bridge gets a different id. linkStarting() is true because connReady is still
  // open and no waitForServer attempt has gone unanswered.
  auto b = newBridge("http://127.0.0.1:8435", "key");
  EXPECT_TRUE(b->bridgeID.starts_with("bridge-"));
  EXPECT_EQ(b->bridgeID.size(), std::string("bridge-").size() + 36);
  EXPECT_NE(b->bridgeID, newBridge("", "")->bridgeID);
  EXPECT_EQ(b->targetURL(), "http://127.0.0.1:8435");
  EXPECT_EQ(b->apiKey, "key");
  EXPECT_EQ(b->httpClient.timeout(), 60s);
  EXPECT_EQ(b->healthClient.timeout(), 15s);
  EXPECT_FALSE(b->pairingConfig);
  EXPECT_FALSE(b->isConnected());
  EXPECT_EQ(b->cb.currentState(), circuitState::CLOSED);
  EXPECT_FALSE(b->connReady.isClosed());
  EXPECT_TRUE(b->linkStarting());
  EXPECT_EQ(b->apiPort, 0);
  EXPECT_EQ(b->failoverWindow, 5s);
  EXPECT_EQ(b->probeWindow, 5s);
  EXPECT_EQ(b->lastTaskSummary(), "");
  b->setLastTaskSummary("Weather");
  EXPECT_EQ(b->lastTaskSummary(), "Weather");
  b->setTargetURL("http://10.0.0.7:8435");
  EXPECT_EQ(b->targetURL(), "http://10.0.0.7:8435");
  // Pins the body sizes that the header states next to kProbeBody and kHealthCheckBody.
  EXPECT_EQ(kProbeBody.size(), 48u);
  EXPECT_EQ(kHealthCheckBody.size(), 55u);
}

TEST(Bridge, ConnReadyLatch) {
  Latch l;
  auto ctx = Context::withCancel(Context::background());
  // The cancel may come before or during the wait; either way wait must return false once the
  // context ends.
  std::thread canceller([&] { ctx->cancel(); });
  EXPECT_FALSE(l.wait(ctx));  // ends with the context
  canceller.join();

  std::atomic<bool> woke{false};
  // The waiter may start before or after close(); in both orders it must return true.
  std::thread waiter([&] { woke = l.wait(Context::background()); });
  l.close();
  l.close();  // closing twice is harmless
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(l.isClosed());
  EXPECT_TRUE(l.wait(Context::background()));
}

TEST(Bridge, LimitedReadAllCapsAndReportsOnlyReadErrors) {
  HttpRequest req;
  // Starting from 1 shows that limitResponseBody overwrites the limit rather than relying on a
  // default.
  req.maxBodyBytes = 1;
  EXPECT_EQ(limitResponseBody(req).maxBodyBytes, 52'428'800u);

  HttpResponse big;
  // A body above the cap is cut to exactly kMaxResponseBytes, and the read still succeeds.
  big.body.assign(60u << 20, 'x');  // 60 MiB
  auto r = limitedReadAll(big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 52'428'800u);

  HttpResponse broken;
  broken.body = "par";
  // A read error wins over the partial body already read: the error comes back unchanged.
  broken.bodyError = Error("unexpected EOF");
  auto e = limitedReadAll(broken);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "unexpected EOF");
}

// ---- Headers -------------------------------------------------------------------

TEST(DoPhoneRequest, HeadersByMethodPortAndCredentials) {
  // In each case, Content-Type goes only with a POST that has a body, X-Bridge-Port only when
  // apiPort is nonzero, and Authorization comes from the paired token ahead of the key. The fourth
  // case shows that the token wins.
  struct Case {
    std::string name;
    std::string method;
    int64_t apiPort;
    std::string apiKey;
    std::string token;  // active phone's token; empty: no pairing config
    std::string contentType, bridgePort, authorization;
  };
  const std::vector<Case> cases = {
      {"get, nothing", "GET", 0, "", "", "", "", ""},
      {"post, bearer", "POST", 0, "k1", "", "application/json", "", "Bearer k1"},
      {"get, daemon port", "GET", 9123, "", "", "", "9123", ""},
      {"paired token wins over key", "POST", 9123, "k1", "tok", "application/json", "9123",
       "QUILLOR-Pair mac-1:tok"},
  };
  HttpTestServer phone;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBacks wb;
    auto b = testBridge(phone.url(), wb, c.apiKey);
    b->apiPort = c.apiPort;
    // Without a token the case has no pairing config, so only apiKey can supply Authorization.
    if (!c.token.empty()) b->pairingConfig = pairedWith({}, 8435, c.token);
    // One fake phone serves every case, so each case looks only at the requests it added.
    size_t before = phone.requests().size();
    std::optional<std::string> body;
    if (c.method == "POST") body = R"({"a":1})";
    auto r = b->doPhoneRequest(Context::background(), b->httpClient, c.method,
                               "/mcp/v1/outbox?peek=true", body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    auto reqs = phone.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const TestRequest& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/mcp/v1/outbox?peek=true");
    EXPECT_EQ(got.body, body.value_or(""));
    EXPECT_EQ(got.hasHeader("Content-Type"), !c.contentType.empty());
    EXPECT_EQ(got.header("Content-Type"), c.contentType);
    EXPECT_EQ(got.hasHeader("X-Bridge-Port"), !c.bridgePort.empty());
    EXPECT_EQ(got.header("X-Bridge-Port"), c.bridgePort);
    EXPECT_EQ(got.hasHeader("Authorization"), !c.authorization.empty());
    EXPECT_EQ(got.header("Authorization"), c.authorization);
  }
}

TEST(DoPhoneRequest, AuthHeaderForPhone) {
  WriteBacks wb;
  auto b = testBridge("", wb, "");
  // With no key and no pairing, both strings are empty, which tells callers to send no
  // Authorization header.
  EXPECT_EQ(b->authHeaderForPhone(), std::make_pair(std::string(), std::string()));
  // A paired phone without a token falls back to the key.
  auto k = testBridge("", wb, "legacy");
  k->pairingConfig = pairedWith({"10.0.0.7"}, 8435, "");
  EXPECT_EQ(k->authHeaderForPhone(),
            std::make_pair(std::string("Authorization"), std::string("Bearer legacy")));
  k->pairingConfig = pairedWith({"10.0.0.7"}, 8435, "T0K");
  EXPECT_EQ(k->authHeaderForPhone(),
            std::make_pair(std::string("Authorization"), std::string("QUILLOR-Pair mac-1:T0K")));
}

// ---- Failover ------------------------------------------------------------------

// Fake phones on 127.0.0.3, 127.0.0.4 ... sharing one port; 127.0.0.2 on that
// port is the dead primary.
struct Phones {
  std::unique_ptr<HttpTestServer> first;
  std::vector<std::unique_ptr<HttpTestServer>> more;
  uint16_t port() const { return first->port(); }
  std::string dead() const { return "http://127.0.0.2:" + std::to_string(port()); }
};

Phones startPhones(std::vector<HttpTestServer::Handler> handlers) {
  Phones p;
  p.first = std::make_unique<HttpTestServer>(handlers[0], "127.0.0.3", 0);
  for (size_t i = 1; i < handlers.size(); ++i) {
    p.more.push_back(std::make_unique<HttpTestServer>(handlers[i], "127.0.0.3" + std::to_string(i),
                                                      p.first->port()));
  }
  return p;
}

// A handler that answers every request with `code` and a fixed body, after `delay`.
HttpTestServer::Handler answer(int code, std::chrono::milliseconds delay = 0ms) {
  return [code, delay](const TestRequest&) {
    TestResponse r = status(code, R"({"ok":true})");
    r.delay = delay;
    return r;
  };
}

TEST(DoPhoneRequest, FailoverPicksTheCandidateThatAnswers) {
  struct Case {
    std::string name;
    int code;
  };
  // Any HTTP response wins, an error status or a refusal included.
  for (const Case& c : std::vector<Case>{{"ok", 200}, {"server error", 500}, {"refused", 403}}) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Phones phones = startPhones({answer(c.code)});
    WriteBacks wb;
    auto b = testBridge(phones.dead(), wb);
    b->apiPort = 7000;
    // The dead primary is listed again among the addresses. phoneAddresses drops duplicates, so it
    // is not raced twice.
    b->pairingConfig = pairedWith({"127.0.0.2", "127.0.0.3"}, phones.port(), "tok");
    // Three recorded failures let the test show that the winning answer resets the breaker's
    // failure count to 0.
    for (int i = 0; i < 3; ++i) b->cb.recordFailure();

    auto r = b->doPhoneRequest(Context::background(), b->httpClient, "POST", "/mcp/v1/tools/call",
                               std::string(R"({"method":"x"})"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.code);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(b->targetURL(), phones.first->url());
    // The write-back runs on a task of its own, so the recorder is waited on rather than read at
    // once.
    EXPECT_EQ(wb.waitFor(1), std::vector<std::string>{phones.first->url()});
    EXPECT_EQ(b->cb.consecutiveFails(), 0);
    // A 403 that wins the race still counts as a refusal of this Mac's authorisation.
    EXPECT_EQ(b->phoneAuthFailed(), c.code == 403);
    EXPECT_EQ(log.count("[link] Failover: " + phones.first->url() + " responded (was " +
                        phones.dead() + ")"),
              1);
    // The attempt is the same request, headers and body included.
    auto reqs = phones.first->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/mcp/v1/tools/call");
    EXPECT_EQ(reqs[0].body, R"({"method":"x"})");
    EXPECT_EQ(reqs[0].header("Authorization"), "QUILLOR-Pair mac-1:tok");
    EXPECT_EQ(reqs[0].header("X-Bridge-Port"), "7000");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  }
}

TEST(DoPhoneRequest, FastCandidateBeatsSlowOneAndLosersAreCancelled) {
  // 127.0.0.3 answers only after the test; 127.0.0.31 answers as soon as the
  // slow one has its request, which shows that both were asked at once.
  auto slowAsked = std::make_shared<Latch>();
  auto slow = [slowAsked](const TestRequest&) {
    slowAsked->close();
    TestResponse r = status(200, R"({"ok":true})");
    r.delay = 600s;  // cut short when the server stops
    return r;
  };
  auto fast = [slowAsked](const TestRequest&) {
    // The fast handler blocks until the slow one holds its request, so it can answer only if both
    // candidates were asked together. The 60 s timeout bounds the wait if they were not.
    slowAsked->wait(Context::withTimeout(Context::background(), 60s));
    return status(200, R"({"ok":true})");
  };
  Phones phones = startPhones({slow, fast});
  WriteBacks wb;
  auto b = testBridge(phones.dead(), wb);
  // A window this long makes the time check below meaningful: the call must return on the first
  // answer, not when the window ends.
  b->failoverWindow = 120s;
  b->pairingConfig = pairedWith({"127.0.0.3", "127.0.0.31"}, phones.port());

  auto start = std::chrono::steady_clock::now();
  auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/x");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(b->targetURL(), phones.more[0]->url());
  // The first answer ended the race: neither the slow attempt nor the rest
  // of the window was awaited.
  EXPECT_LT(took, b->failoverWindow);
  // The slow candidate did get its request even though it lost the race.
  EXPECT_TRUE(phones.first->waitRequests(1));
}

TEST(DoPhoneRequest, NoFailoverWithOneCandidateOrAnInvalidRequest) {
  Phones phones = startPhones({answer(200)});
  {
    LogCapture log;
    WriteBacks wb;
    auto b = testBridge(phones.dead(), wb);  // no pairing: the target is the only candidate
    auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/x");
    ASSERT_FALSE(r);
    // The primary's transport error comes back unwrapped, so it names the primary's host.
    EXPECT_NE(r.error().message().find("127.0.0.2"), std::string::npos) << r.error().message();
    EXPECT_EQ(log.count("Failover"), 0);
    EXPECT_EQ(b->targetURL(), phones.dead());
  }
  {
    WriteBacks wb;
    // A URL with a space cannot be built into a request. The error is kHttpInvalidRequest, and no
    // failover starts even though a paired address is reachable.
    auto b = testBridge("http://bad host:1", wb);
    b->pairingConfig = pairedWith({"127.0.0.3"}, phones.port());
    auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kHttpInvalidRequest)) << r.error().message();
    EXPECT_EQ(b->targetURL(), "http://bad host:1");
  }
  // Neither block reached the fake phone: one had no other candidate, and the other never sent
  // anything.
  EXPECT_TRUE(phones.first->requests().empty());
}

// The window bounds the wait for an answer, not the reading of its body: a
// large body whose rest is sent only after the window's end arrives whole.
TEST(DoPhoneRequest, TheWindowNeverCutsTheWinnersBody) {
  // A 20 MiB body that ends in 'e', so a body cut short anywhere cannot compare equal.
  const size_t size = 20u << 20;
  const std::string body = std::string(size - 1, 'b') + "e";
  // Only the head and the first 1 MiB are sent at once; the rest follows later.
  const size_t early = 1u << 20;
  std::atomic<std::chrono::milliseconds> lateAfter{0ms};
  testing::RawHttpServer slow(
      [&](const std::string&, int) {
        return testing::RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " +
                                          std::to_string(size) + "\r\n\r\n" + body.substr(0, early),
                                 .late = body.substr(early),
                                 .lateAfter = lateAfter.load()};
      },
      "127.0.0.3");
  WriteBacks wb;
  auto b = testBridge("http://127.0.0.1:1", wb);
  b->pairingConfig = pairedWith({"127.0.0.3"}, slow.port());
  // The head, written as soon as the request arrives, must get through
  // within the window.
  Result<HttpResponse> r = fail("not run");
  // Retries with larger windows, from 200 ms up to 30 s, until an attempt gets a response, so a
  // slow machine still gets the head through inside the window.
  testing::withGrowingDeadline(200ms, 30s, [&](Context::Duration window) {
    b->failoverWindow = window;
    // The rest of the body is sent 500 ms after the window ends, so its reading must carry on past
    // the window.
    lateAfter = std::chrono::duration_cast<std::chrono::milliseconds>(window) + 500ms;
    r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/big");
    return r.has_value();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->bodyError.has_value()) << r->bodyError->message();
  EXPECT_EQ(r->body.size(), size);
  EXPECT_TRUE(r->body == body);
}

// A head that comes as the window ends belongs to an attempt that is being
// cancelled: the request then has no answer, never that attempt's body cut
// short.
TEST(DoPhoneRequest, AHeadAtTheWindowsEndNeverWinsWithACutBody) {
  // A 256 KiB body of which only 1 KiB comes with the head; the rest comes 20 ms later.
  const std::string body(256u << 10, 'b');
  const size_t early = 1024;
  std::atomic<int> headAfterUs{0};
  testing::RawHttpServer slow(
      [&](const std::string&, int) {
        // Delays the head itself, so that it lands before, at or after the end of the window.
        std::this_thread::sleep_for(std::chrono::microseconds(headAfterUs.load()));
        return testing::RawReply{
            .bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body.substr(0, early),
            .late = body.substr(early),
            .lateAfter = 20ms};
      },
      "127.0.0.3");
  WriteBacks wb;
  auto b = testBridge("http://127.0.0.1:1", wb);
  b->pairingConfig = pairedWith({"127.0.0.3"}, slow.port());
  // Heads from at once to nearly twice the window, twenty times over; a window
  // that no head of the first twenty beats (a slow machine) is doubled.
  int answered = 0;
  // Windows go 5, 10, 20 … 1280 ms and stop at the first window in which any run got an answer.
  for (auto window = 5ms; answered == 0 && window <= 1280ms; window *= 2) {
    b->failoverWindow = window;
    // Twenty runs per window. Once an answer has come, the loop goes on to 400 runs to hit the
    // window's edge more often.
    for (int i = 0; i < 400 && (i < 20 || answered > 0); ++i) {
      // For example, with a 5 ms window (5000 µs) and i % 20 = 19, the head waits 5000 × 19 / 10 =
      // 9500 µs, nearly twice the window; with i % 20 = 0 it waits 0 µs.
      headAfterUs = static_cast<int>(std::chrono::microseconds(window).count() * (i % 20) / 10);
      // A winner becomes the target, so the dead primary is restored each run; otherwise later
      // runs would skip the failover entirely.
      b->setTargetURL("http://127.0.0.1:1");
      auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/big");
      // Having no answer is allowed here. What must never happen is an answer whose body is cut.
      if (!r) continue;
      ++answered;
      ASSERT_FALSE(r->bodyError.has_value())
          << "window " << window.count() << " ms, head after " << headAfterUs
          << " us: " << r->bodyError->message() << " after " << r->body.size();
      ASSERT_TRUE(r->body == body) << r->body.size() << " bytes";
    }
  }
  EXPECT_GT(answered, 0);
}

TEST(DoPhoneRequest, NoAnswerInTheWindowReturnsThePrimaryError) {
  auto hang = [](const TestRequest&) {
    TestResponse r;
    r.action = TestResponse::Action::kHang;
    return r;
  };
  Phones phones = startPhones({hang, hang});
  WriteBacks wb;
  auto b = testBridge(phones.dead(), wb);
  b->failoverWindow = 300ms;
  b->pairingConfig = pairedWith({"127.0.0.3", "127.0.0.31"}, phones.port());

  // With no pairing, this bridge has only the dead target to try, so its error is the one the
  // failing race must return.
  auto primaryOnly = testBridge(phones.dead(), wb);
  // Uses the same client as the race below, so the two error messages are comparable.
  auto want = primaryOnly->doPhoneRequest(Context::background(), b->httpClient, "GET", "/x");
  ASSERT_FALSE(want);

  auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), want.error().message());
  // Since nobody answered, the target stays, no write-back happens, and both hanging candidates
  // were still asked.
  EXPECT_EQ(b->targetURL(), phones.dead());
  EXPECT_TRUE(phones.first->waitRequests(1));
  EXPECT_TRUE(phones.more[0]->waitRequests(1));
  EXPECT_TRUE(wb.now().empty());
}

// ---- Connection check ----------------------------------------------------------

TEST(CheckConnection, TracksStatusAndLogsEachChangeOnce) {
  // Atomic because the server's thread reads the status while the test changes it between steps.
  std::atomic<int> code{200};
  HttpTestServer phone([&](const TestRequest&) { return status(code); });
  const std::string url = phone.url();
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(url, wb, "", clock);

  struct Step {
    int code;  // -1: the phone is gone
    bool connected;
    int64_t fails;
    std::string logged;  // the line this step adds, if any
  };
  // A 403 still counts as connected because the phone answered. A 401 or 500 disconnects and
  // counts a breaker failure, and a later 403 reconnects and resets the count. Only a change of
  // state adds a log line, so repeated failures add none.
  const std::vector<Step> steps = {
      {200, true, 0, "[link] Phone CONNECTED at " + url + " (HTTP 200)"},
      {403, true, 0, ""},
      {401, false, 1, "[link] Phone DISCONNECTED: HTTP 401"},
      {500, false, 2, ""},
      {403, true, 0, "[link] Phone CONNECTED at " + url + " (HTTP 403)"},
      {-1, false, 1, "[link] Phone DISCONNECTED: Post \"" + url + "/mcp/v1/initialize\""},
      {-1, false, 2, ""},
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    if (s.code < 0) {
      phone.stop();
    } else {
      code = s.code;
    }
    int connectedLines = log.count("CONNECTED at");
    int disconnectedLines = log.count("DISCONNECTED");
    b->checkConnection(Context::background());
    EXPECT_EQ(b->isConnected(), s.connected);
    EXPECT_EQ(b->cb.consecutiveFails(), s.fails);
    int added =
        log.count("CONNECTED at") - connectedLines + log.count("DISCONNECTED") - disconnectedLines;
    EXPECT_EQ(added, s.logged.empty() ? 0 : 1);
    if (!s.logged.empty()) {
      EXPECT_EQ(log.count(s.logged), 1);
    }
  }
  auto reqs = phone.requests();
  // Five requests: the two gone-phone steps reach no server.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp/v1/initialize");
  EXPECT_EQ(reqs[0].body, kHealthCheckBody);
}

TEST(CheckConnection, OpenBreakerSendsNothing) {
  HttpTestServer phone;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, "", clock);
  // Five failures open the breaker, so the check below must send nothing and leave the count at 5.
  for (int i = 0; i < 5; ++i) b->cb.recordFailure();
  ASSERT_EQ(b->cb.currentState(), circuitState::OPEN);
  b->checkConnection(Context::background());
  EXPECT_EQ(b->cb.currentState(), circuitState::OPEN);
  EXPECT_EQ(b->cb.consecutiveFails(), 5);
  EXPECT_FALSE(b->isConnected());
  EXPECT_TRUE(phone.requests().empty());

  // Past the cool-down, one probe goes out and closes the breaker.
  clock.advance(10s);
  b->checkConnection(Context::background());
  // One successful probe after the cool-down closes the breaker and marks the phone connected.
  EXPECT_EQ(b->cb.currentState(), circuitState::CLOSED);
  EXPECT_TRUE(b->isConnected());
  EXPECT_EQ(phone.requests().size(), 1u);
}

TEST(CheckConnection, WebSocketLinkCountsAsConnected) {
  HttpTestServer phone;
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, "", clock);
  b->wsConnected = [] { return true; };
  // The breaker starts open; a connected WebSocket link must still close it and reset the count.
  for (int i = 0; i < 5; ++i) b->cb.recordFailure();
  for (int i = 0; i < 3; ++i) {
    b->checkConnection(Context::background());
    EXPECT_TRUE(b->isConnected());
    EXPECT_EQ(b->cb.currentState(), circuitState::CLOSED);
    EXPECT_EQ(b->cb.consecutiveFails(), 0);
    // A failure between checks lets each round show that the check resets the count to 0 again.
    b->cb.recordFailure();
  }
  EXPECT_TRUE(phone.requests().empty());
  // Logged once across three checks, because the state never changed.
  EXPECT_EQ(log.count("[link] Phone CONNECTED via WebSocket at " + phone.url()), 1);

  // A link that reports disconnected sends the HTTP check as usual.
  b->wsConnected = [] { return false; };
  b->checkConnection(Context::background());
  EXPECT_EQ(phone.requests().size(), 1u);
}

// ---- The phone's answer to this Mac's authorisation ----------------------------

TEST(PhoneAuth, ARefusalIsLoggedOnceWhenItStartsAndOnceWhenItEnds) {
  std::atomic<int> code{200};
  HttpTestServer phone([&](const TestRequest&) { return status(code); });
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge(phone.url(), wb);
  b->pairingConfig = pairedWith({}, phone.port(), "token");

  struct Step {
    int code;
    bool refused;
  };
  // 401 and 403 refuse, 2xx accepts; other answers say nothing either way.
  const std::vector<Step> steps = {{200, false}, {403, true}, {403, true},  {500, true},
                                   {404, true},  {401, true}, {204, false}, {200, false},
                                   {500, false}, {401, true}, {403, true},  {200, false}};
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    code = s.code;
    auto r = b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/mcp/v1/outbox");
    ASSERT_TRUE(r);
    EXPECT_EQ(b->phoneAuthFailed(), s.refused);
  }
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation"), 2);
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 403) — pair it again"),
            1);
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 401)"), 1);
  EXPECT_EQ(log.count("[link] Phone accepts this Mac's authorisation again"), 2);
  // Every request carried the pairing authorisation.
  for (const TestRequest& r : phone.requests()) {
    EXPECT_EQ(r.header("Authorization"), "QUILLOR-Pair mac-1:token");
  }
}

TEST(PhoneAuth, ARefusingPhoneIsConnectedButRefusesFromTheFirstAnswer) {
  std::atomic<int> code{403};
  HttpTestServer phone([&](const TestRequest&) { return status(code); });
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, "", clock);

  // The bring-up wait takes the refusal as an answer: the phone is there.
  ASSERT_TRUE(b->waitForServer(Context::background()));
  EXPECT_TRUE(b->phoneAuthFailed());
  EXPECT_EQ(phone.requests().size(), 1u);

  b->checkConnection(Context::background());
  EXPECT_TRUE(b->isConnected());
  EXPECT_TRUE(b->phoneAuthFailed());

  // A 2xx health check ends the refusal and logs the acceptance once.
  code = 200;
  b->checkConnection(Context::background());
  EXPECT_TRUE(b->isConnected());
  EXPECT_FALSE(b->phoneAuthFailed());
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 403)"), 1);
  EXPECT_EQ(log.count("[link] Phone accepts this Mac's authorisation again"), 1);
}

// A refusal lasts only while the phone answers. Once a request finds no
// phone at its address, or none that answers within the client's time-out,
// the phone is neither connected nor refusing; a request that its caller
// ended or gave a deadline says nothing about it, and neither does one
// while the job link is up.
TEST(PhoneAuth, APhoneThatStopsAnsweringNoLongerRefusesNorIsConnected) {
  enum class Phone { gone, silent };
  enum class Ask { poll, check, cancelledPoll, pollWithDeadline };
  struct Case {
    const char* name;
    Phone phone;
    Ask ask;
    bool wsUp;
    bool forgotten;  // no longer connected, no longer refusing
  };
  const Case cases[] = {
      {"an outbox poll finds no phone", Phone::gone, Ask::poll, false, true},
      {"the connection check finds no phone", Phone::gone, Ask::check, false, true},
      {"an outbox poll gets no answer in the client's time", Phone::silent, Ask::poll, false, true},
      {"its caller ends the poll", Phone::gone, Ask::cancelledPoll, false, false},
      {"the caller's deadline passes", Phone::silent, Ask::pollWithDeadline, false, false},
      {"the job link is up", Phone::gone, Ask::poll, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    WriteBacks wb;
    FakeClock clock;
    std::atomic<bool> silent{false};
    HttpTestServer phone([&](const TestRequest&) {
      TestResponse r = status(403);
      if (silent) r.action = TestResponse::Action::kHang;
      return r;
    });
    auto b = testBridge(phone.url(), wb, "", clock);
    b->pairingConfig = pairedWith({}, phone.port(), "token");
    b->wsConnected = [&] { return c.wsUp; };
    // Without the job link, a check connects and records the 403 refusal. With the link up,
    // checkConnection would send no HTTP, so the test sets the flag directly and lets a poll
    // record the refusal.
    if (!c.wsUp) {
      b->checkConnection(Context::background());
      ASSERT_TRUE(b->isConnected());
    } else {
      b->setConnected(true);
      ASSERT_TRUE(b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/mcp/v1/outbox"));
    }
    ASSERT_TRUE(b->phoneAuthFailed());

    if (c.phone == Phone::gone) {
      phone.stop();
    } else {
      silent = true;
    }
    // The quick client's 300 ms time-out turns the silent phone into a client time-out, which
    // counts as unreachable. The patient client with a 300 ms context deadline instead ends the
    // request through the caller, which says nothing about the phone.
    HttpClient quick(300ms);
    HttpClient patient(60s);
    Context::Ptr ctx = Context::withCancel(Context::background());
    // Cancelled before the request is sent, so the request ends through its caller.
    if (c.ask == Ask::cancelledPoll) ctx->cancel();
    if (c.ask == Ask::check) {
      b->checkConnection(ctx);
    } else if (c.ask == Ask::pollWithDeadline) {
      EXPECT_FALSE(
          b->doPhoneRequest(Context::withTimeout(ctx, 300ms), patient, "GET", "/mcp/v1/outbox"));
    } else {
      EXPECT_FALSE(b->doPhoneRequest(ctx, quick, "GET", "/mcp/v1/outbox"));
    }
    EXPECT_EQ(b->isConnected(), !c.forgotten);
    EXPECT_EQ(b->phoneAuthFailed(), !c.forgotten);
    EXPECT_EQ(log.count("[link] Phone DISCONNECTED: "), c.forgotten ? 1 : 0);
    EXPECT_EQ(log.count("[link] Phone no longer answers, so it no longer counts as refusing"),
              c.forgotten ? 1 : 0);
    // Stops this case's server before the next case starts its own.
    phone.stop();
  }

  // Back at its address and still refusing: connected, and refusing again.
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  uint16_t port = 0;
  std::shared_ptr<bridge> b;
  {
    // The server lives only in this block; its port is freed when the block ends and is reused
    // below.
    HttpTestServer first([](const TestRequest&) { return status(403); });
    port = first.port();
    b = testBridge(first.url(), wb, "", clock);
    b->checkConnection(Context::background());
  }
  // The phone is gone from its address, so the poll fails and the bridge forgets both the
  // connection and the refusal.
  ASSERT_FALSE(b->doPhoneRequest(Context::background(), b->httpClient, "GET", "/mcp/v1/outbox"));
  EXPECT_FALSE(b->isConnected());
  EXPECT_FALSE(b->phoneAuthFailed());
  // A new refusing server on the same port: the next check connects again and logs a second
  // refusal, giving the count of 2 below.
  HttpTestServer back([](const TestRequest&) { return status(403); }, "127.0.0.1", port);
  b->checkConnection(Context::background());
  EXPECT_TRUE(b->isConnected());
  EXPECT_TRUE(b->phoneAuthFailed());
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 403)"), 2);
}

}  // namespace
}  // namespace quillor
