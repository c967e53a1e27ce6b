#include "bridge/api/api_server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/malloc_tuning.h"
#include "base/text_format.h"
#include "bridge/api/api_job_routes.h"
#include "bridge/api/api_routes.h"
#include "bridge/link/bridge.h"
#include "bridge/link/sampling_relay.h"
#include "common/crypto.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::TestRequest;
using testing::TestResponse;
namespace json = boost::json;

constexpr std::string_view kMacId = "MAC-0001";
constexpr std::string_view kPhoneId = "PHONE-0001";
const std::string kSecret = base64Encode(std::string(32, '\x07'));

std::string phoneToken(std::string_view secret = kSecret, std::string_view phone = kPhoneId) {
  return *deriveAuthToken(secret, phone, kMacId);
}
std::string pairHeader(std::string_view token = {}) {
  return fmt::format("QUILLOR-Pair {}:{}", kPhoneId, token.empty() ? phoneToken() : token);
}

std::shared_ptr<bridge> pairedBridge() {
  auto b = newBridge("http://127.0.0.1:1", "");
  PairingConfig cfg;
  cfg.DeviceId = std::string(kMacId);
  PairedPhone phone;
  phone.DeviceId = std::string(kPhoneId);
  phone.SharedSecret = kSecret;
  cfg.PairedPhones.push_back(phone);
  PairedPhone noSecret;
  noSecret.DeviceId = "PHONE-NO-SECRET";
  cfg.PairedPhones.push_back(noSecret);
  b->pairingConfig = cfg;
  return b;
}

// Routes whose behaviour the dispatch tests need.
void registerTestRoutes(APIServer& s) {
  s.registerRoute(
      "echo", "params back as the result",
      [](const Context::Ptr&, std::string_view params) -> Result<APIResponse> {
        return APIResponse::success(RawJson(params.empty() ? "\"<empty>\"" : std::string(params)));
      });
  s.registerRoute("fail", "a handler fault", [](const Context::Ptr&, std::string_view) {
    return Result<APIResponse>(fail("disk on fire"));
  });
  s.registerRoute("refuse", "ok false without result",
                  [](const Context::Ptr&, std::string_view) -> Result<APIResponse> {
                    return APIResponse::failure("invalid_args", "no <thanks> & bye");
                  });
}

APIRequestHead head(std::string method, std::string target, std::string remote = "127.0.0.1:4000") {
  APIRequestHead h;
  h.method = std::move(method);
  h.target = std::move(target);
  h.remoteAddr = std::move(remote);
  return h;
}

std::string headerOf(const APIHttpReply& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------
// The gate

TEST(APIGate, TableOfCallers) {
  APIServer s(pairedBridge(), 8436);
  struct Row {
    std::string what, remote;
    std::optional<std::string> auth, origin, host;
    APICaller want;
  };
  const std::string other = "QUILLOR-Pair PHONE-9999:" + phoneToken(kSecret, "PHONE-9999");
  const Row rows[] = {
      {"127.0.0.1", "127.0.0.1:5000", {}, {}, "127.0.0.1:8436", APICaller::kLocal},
      {"another 127.x", "127.9.8.7:5000", {}, {}, {}, APICaller::kLocal},
      {"::1", "[::1]:5000", {}, {}, "[::1]:8436", APICaller::kLocal},
      {"IPv4-mapped loopback",
       "[::ffff:127.0.0.1]:5000",
       {},
       {},
       "localhost:8436",
       APICaller::kLocal},
      {"LAN address", "192.0.2.10:5000", {}, {}, {}, APICaller::kRefused},
      {"LAN with a valid token", "192.0.2.10:5000", pairHeader(), {}, {}, APICaller::kPhone},
      {"forged token",
       "192.0.2.10:5000",
       pairHeader(phoneToken(base64Encode("other"))),
       {},
       {},
       APICaller::kRefused},
      {"unknown device id", "192.0.2.10:5000", other, {}, {}, APICaller::kRefused},
      {"missing colon",
       "192.0.2.10:5000",
       "QUILLOR-Pair " + phoneToken(),
       {},
       {},
       APICaller::kRefused},
      {"scheme without blank",
       "192.0.2.10:5000",
       fmt::format("QUILLOR-Pair{}:{}", kPhoneId, phoneToken()),
       {},
       {},
       APICaller::kRefused},
      {"phone without a secret",
       "192.0.2.10:5000",
       "QUILLOR-Pair PHONE-NO-SECRET:" +
           deriveAuthToken("", "PHONE-NO-SECRET", kMacId).value_or("x"),
       {},
       {},
       APICaller::kRefused},
      {"not an address", "nonsense", {}, {}, {}, APICaller::kRefused},
      {"loopback with Origin",
       "127.0.0.1:5000",
       {},
       "http://evil.example",
       "127.0.0.1:8436",
       APICaller::kRefused},
      {"loopback with Origin and a phone token",
       "127.0.0.1:5000",
       pairHeader(),
       "null",
       {},
       APICaller::kPhone},
      {"foreign Host", "127.0.0.1:5000", {}, {}, "evil.example:8436", APICaller::kRefused},
      {"Host with another port", "127.0.0.1:5000", {}, {}, "localhost:80", APICaller::kRefused},
      {"Host without port", "127.0.0.1:5000", {}, {}, "localhost", APICaller::kRefused},
      {"Host of a LAN address", "127.0.0.1:5000", {}, {}, "192.0.2.10:8436", APICaller::kRefused},
  };
  for (const Row& r : rows) {
    APIRequestHead h = head("POST", "/api/v1/status", r.remote);
    h.authorization = r.auth;
    h.origin = r.origin;
    h.host = r.host;
    EXPECT_EQ(s.admit(h), r.want) << r.what;
  }

  auto unpaired = newBridge("http://127.0.0.1:1", "");
  APIServer bare(unpaired, 8436);
  EXPECT_FALSE(bare.isAuthedPhoneRequest(pairHeader()));
}

// ---------------------------------------------------------------------------
// Dispatch

TEST(APIDispatch, FailureTable) {
  auto b = pairedBridge();
  APIServer s(b, 8436);
  s.registerBuiltinRoutes({});
  registerTestRoutes(s);
  auto ctx = Context::background();

  struct Row {
    std::string what;
    APIRequestHead h;
    std::optional<std::string> body;
    bool truncated;
    int status;
    std::string body_want;  // exact body, or a substring when it starts with "~"
  };
  auto lan = [](std::string method, std::string target, bool authed) {
    APIRequestHead h = head(std::move(method), std::move(target), "192.0.2.10:5000");
    if (authed) h.authorization = pairHeader();
    return h;
  };
  const std::string denied =
      R"({"ok":false,"error":{"code":"permission_denied","message":"API requires localhost or paired auth"}})"
      "\n";
  const std::vector<Row> rows = {
      {"LAN caller", lan("POST", "/api/v1/status", false), "", false, 403, denied},
      {"OPTIONS", head("OPTIONS", "/api/v1/status"), "", false, 204, ""},
      {"GET", head("GET", "/api/v1/status"), "", false, 405,
       R"({"ok":false,"error":{"code":"invalid_args","message":"only POST is supported"}})"
       "\n"},
      {"unknown route", head("POST", "/api/v1/nope/"), "", false, 404,
       R"({"ok":false,"error":{"code":"not_supported","message":"unknown route: nope"}})"
       "\n"},
      {"body unreadable", head("POST", "/api/v1/echo"), std::nullopt, false, 400,
       "~failed to read request body"},
      {"JSON array", head("POST", "/api/v1/echo"), "[1,2]", false, 400, "~invalid JSON body"},
      {"not JSON", head("POST", "/api/v1/echo"), "{\"params\":", false, 400, "~invalid JSON body"},
      {"over the limit", head("POST", "/api/v1/echo"), "{}", true, 400, "~invalid JSON body"},
      {"gateway body not JSON", head("POST", "/api/v1/gateway"), "nope", false, 400,
       "~invalid gateway body"},
      {"gateway over the limit", head("POST", "/api/v1/gateway"), "{}", true, 400,
       "~invalid gateway body"},
      {"gateway without route", head("POST", "/api/v1/gateway"), R"({"params":{}})", false, 400,
       "~route is required"},
      {"gateway route not a text", head("POST", "/api/v1/gateway"), R"({"route":7})", false, 400,
       "~invalid gateway body"},
      {"gateway to an unknown route", head("POST", "/api/v1/gateway"), R"({"route":"nope"})", false,
       400,
       R"({"ok":false,"error":{"code":"not_supported","message":"unknown route: nope"}})"
       "\n"},
      {"handler failure", head("POST", "/api/v1/fail"), "", false, 500,
       R"({"ok":false,"error":{"code":"internal","message":"disk on fire"}})"
       "\n"},
      {"reply with ok false", head("POST", "/api/v1/refuse"), "", false, 400,
       R"({"ok":false,"error":{"code":"invalid_args","message":"no \u003cthanks\u003e \u0026 bye"}})"
       "\n"},
      {"empty body", head("POST", "/api/v1/echo"), "", false, 200,
       R"({"ok":true,"result":"\u003cempty\u003e"})"
       "\n"},
      {"params of three trailing slashes", head("POST", "/api/v1/echo///?x=1"),
       R"({"params":{"a":"<b>"}})", false, 200,
       R"({"ok":true,"result":{"a":"\u003cb\u003e"}})"
       "\n"},
      {"params null", head("POST", "/api/v1/echo"), R"({"params":null})", false, 200,
       R"({"ok":true,"result":null})"
       "\n"},
      {"no params member", head("POST", "/api/v1/echo"), R"({"other":1})", false, 200,
       "~\\u003cempty"},
      {"escaped path", head("POST", "/api/v1/ec%68o"), "", false, 200, "~\\u003cempty"},
      {"phone asks for a sampling request", lan("POST", "/api/v1/sampling/pending", true), "",
       false, 403,
       R"({"ok":false,"error":{"code":"permission_denied","message":"route is only open to local callers"}})"
       "\n"},
      {"phone answers one through the gateway", lan("POST", "/api/v1/gateway", true),
       R"({"route":"sampling/respond","params":{"id":"s-1","result":{}}})", false, 400,
       "~route is only open to local callers"},
      {"local caller answers an unknown one", head("POST", "/api/v1/sampling/respond"),
       R"({"params":{"id":"s-1","result":{}}})", false, 400, "~no pending request with that ID"},
      {"gateway to a route", head("POST", "/api/v1/gateway"),
       R"({"route":"echo","params":{"x":1}})", false, 200,
       R"({"ok":true,"result":{"x":1}})"
       "\n"},
      {"outside the API", head("POST", "/other"), "", false, 404, "404 page not found\n"},
  };
  for (const Row& r : rows) {
    APIHttpReply reply = s.dispatch(
        ctx, r.h, r.body ? std::optional<std::string_view>(*r.body) : std::nullopt, r.truncated);
    EXPECT_EQ(reply.status, r.status) << r.what;
    if (r.body_want.starts_with("~")) {
      EXPECT_THAT(reply.body, HasSubstr(r.body_want.substr(1))) << r.what;
    } else {
      EXPECT_EQ(reply.body, r.body_want) << r.what;
    }
    // Only phone callers get CORS headers.
    EXPECT_EQ(headerOf(reply, "Access-Control-Allow-Origin"), r.h.authorization ? "*" : "")
        << r.what;
    if (r.status != 204 && !r.what.starts_with("outside")) {
      EXPECT_EQ(headerOf(reply, "Content-Type"), "application/json") << r.what;
    }
  }

  // A paired phone gets the CORS headers, on OPTIONS too.
  for (std::string method : {"POST", "OPTIONS"}) {
    APIHttpReply reply = s.dispatch(ctx, lan(method, "/api/v1/echo", true), "");
    EXPECT_EQ(reply.status, method == "POST" ? 200 : 204);
    EXPECT_EQ(headerOf(reply, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(headerOf(reply, "Access-Control-Allow-Methods"), "POST, GET, OPTIONS");
    EXPECT_EQ(headerOf(reply, "Access-Control-Allow-Headers"), "Content-Type, Authorization");
  }
}

TEST(APIDispatch, RefusalsAndFaultsAreLoggedWithCallerTextEscaped) {
  APIServer s(pairedBridge(), 8436);
  registerTestRoutes(s);
  LogCapture log;
  s.dispatch(Context::background(), head("POST", "/api/v1/x%0A2026/01/01 forged", "192.0.2.1:9"),
             "");
  s.dispatch(Context::background(), head("POST", "/api/v1/fail"), "");
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  EXPECT_THAT(lines[0], HasSubstr("[api] BLOCKED unauthenticated request from 192.0.2.1:9 to "
                                  "/api/v1/x\\n2026/01/01 forged"));
  EXPECT_THAT(lines[1], HasSubstr("[api] Route fail error: disk on fire"));
}

// What strangers on the network cause in the log shares one budget, however
// many addresses they use and however their flood stops and starts: a few
// lines, and once a minute a summary of the rest. Refusals from this Mac or
// the phone's listed address have a budget of their own. Paths are cut,
// escapes included.
TEST(APIDispatch, RefusalsShareOneBudgetAndASummaryTellsOfTheRest) {
  FakeClock clock;
  auto b = pairedBridge();
  b->pairingConfig->PairedPhones[0].Addresses = {"192.0.2.200"};
  APIServer s(b, 8436, {}, clock);
  LogCapture log;
  auto refuse = [&](APIRequestHead h) {
    EXPECT_EQ(s.dispatch(Context::background(), h, "").status, 403);
  };
  const auto stranger = [](int i, std::string path = "/api/v1/status") {
    return head("POST", std::move(path), fmt::format("10.1.{}.{}:1", i / 250, i % 250 + 1));
  };
  const std::string prefix = "[api] BLOCKED unauthenticated request from ";
  static_assert(kAPIRefusalLogLimits.burst == 10);
  static_assert(kAPIRefusalLogLimits.refill == 500ms);

  // The burst, paths cut to the same length whatever their escapes; then
  // nothing more from a thousand addresses.
  refuse(stranger(2000, "/api/v1/" + std::string(20'000, 'p')));
  refuse(stranger(2001, "/api/v1/" + std::string(20'000, '\x01')));
  for (int i = 0; i < 1000; ++i) refuse(stranger(i));
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(log.count(prefix), 10) << log.text();
  EXPECT_THAT(lines[0], ::testing::EndsWith(prefix + "10.1.8.1:1 to /api/v1/" +
                                            std::string(kMaxLoggedPathBytes - 8, 'p') + "..."));
  std::string escapes;
  for (size_t i = 0; i < (kMaxLoggedPathBytes - 8) / 4; ++i) escapes += "\\x01";
  EXPECT_THAT(lines[1], ::testing::EndsWith(prefix + "10.1.8.2:1 to /api/v1/" + escapes + "..."));
  // A web page on this Mac, and a request from the phone's address that
  // lacks its token, are still logged.
  APIRequestHead page = head("POST", "/api/v1/status", "127.0.0.1:5");
  page.origin = "http://evil.example";
  refuse(page);
  refuse(head("POST", "/api/v1/status", "192.0.2.200:7"));
  EXPECT_EQ(log.count(prefix + "127.0.0.1:5 "), 1);
  EXPECT_EQ(log.count(prefix + "192.0.2.200:7 "), 1);

  // The flood stops and starts again: the budget has filled up again, no
  // more; then one line each half second.
  clock.advance(30s);
  for (int i = 0; i < 1000; ++i) refuse(stranger(i));
  EXPECT_EQ(log.count(prefix + "10.1."), 20);
  clock.advance(500ms);
  refuse(stranger(0));
  refuse(stranger(1));
  EXPECT_EQ(log.count(prefix + "10.1."), 21);
  // A minute after the first line held back, the summary: every refusal
  // that was not logged, and from how many addresses.
  clock.advance(29500ms);
  refuse(stranger(5));
  lines = log.messages();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_THAT(lines[lines.size() - 2],
              ::testing::EndsWith(
                  "[api] \u2026 and 1,983 more refusals from 993 addresses in the last minute"));
  EXPECT_THAT(lines.back(), ::testing::EndsWith(prefix + "10.1.0.6:1 to /api/v1/status"));
  EXPECT_EQ(log.count(prefix + "10.1.") + 1983, 2 + 1000 + 1000 + 2 + 1);
}

TEST(APIDispatch, RouteTableHasTheBuiltinsInOrderAndRegistrationReplaces) {
  APIServer s(newBridge("http://127.0.0.1:1", ""), 8436);
  std::vector<APIRoute> services;
  for (std::string name :
       {"services/proxy", "services/list", "services/health", "services/setup"}) {
    services.push_back(APIRoute{name,
                                [](const Context::Ptr&, std::string_view) {
                                  return Result<APIResponse>(APIResponse::success());
                                },
                                "service route " + name});
  }
  s.registerBuiltinRoutes(std::move(services));
  std::vector<std::string> names;
  for (const APIRoute& r : s.routes()) names.push_back(r.Pattern);
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "gateway", "chat", "tools/call", "tools/list", "web/fetch", "replies/list",
                         "replies/get", "status", "todos", "services/proxy", "services/list",
                         "services/health", "services/setup", "jobs/submit", "jobs/query",
                         "jobs/get", "jobs/ack", "sampling/pending", "sampling/respond"));
  EXPECT_EQ(s.findRoute("status")->Description, "Get bridge and phone connection status");
  EXPECT_EQ(s.findRoute("services/health")->Description, "service route services/health");

  s.registerRoute("jobs/get", "replaced", [](const Context::Ptr&, std::string_view) {
    return Result<APIResponse>(APIResponse::success(RawJson("1")));
  });
  EXPECT_EQ(s.routes().size(), 19u);
  EXPECT_EQ(s.routes()[15].Description, "replaced");
  APIHttpReply r = s.dispatch(Context::background(), head("POST", "/api/v1/jobs/get"), "");
  EXPECT_EQ(r.body, "{\"ok\":true,\"result\":1}\n");
}

TEST(APIGateway, NestingIsBoundedAndRoutesMayBeNamed) {
  APIServer s(newBridge("http://127.0.0.1:1", ""), 8436);
  s.registerBuiltinRoutes({});
  registerTestRoutes(s);
  auto nest = [](int levels) {
    std::string body = R"({"route":"echo","params":{"deep":true}})";
    for (int i = 0; i < levels; ++i) body = R"({"route":"gateway","params":)" + body + "}";
    return body;
  };
  auto ctx = Context::background();
  EXPECT_EQ(s.dispatch(ctx, head("POST", "/api/v1/gateway"), nest(kMaxGatewayDepth - 1)).body,
            "{\"ok\":true,\"result\":{\"deep\":true}}\n");
  APIHttpReply deep = s.dispatch(ctx, head("POST", "/api/v1/gateway"), nest(500));
  EXPECT_EQ(deep.status, 400);
  EXPECT_THAT(deep.body, HasSubstr("gateway nested too deeply"));
  // A refused deep nesting leaves later calls unaffected.
  EXPECT_EQ(s.dispatch(ctx, head("POST", "/api/v1/gateway"), nest(1)).status, 200);
}

TEST(APIWriteJSON, EscapesForHTMLAndLeavesOutAbsentMembers) {
  APIResponse ok = APIResponse::success(RawJson(R"({ "x" : "<a href='&'>" , "n": 1.50 })"));
  EXPECT_EQ(encodeAPIResponse(ok),
            R"({"ok":true,"result":{"x":"\u003ca href='\u0026'\u003e","n":1.50}})"
            "\n");
  EXPECT_EQ(encodeAPIResponse(APIResponse::success()), "{\"ok\":true}\n");
  // A result that is not JSON is left out rather than breaking the reply.
  EXPECT_EQ(encodeAPIResponse(APIResponse::success(RawJson("{oops"))), "{\"ok\":true}\n");
  EXPECT_EQ(logSafe("plain /api/v1/status"), "plain /api/v1/status");
  EXPECT_EQ(logSafe("a\r\nb\x01"), "a\\r\\nb\\x01");
  EXPECT_TRUE(isLocalRequest("127.0.0.1:1"));
  EXPECT_FALSE(isLocalRequest("127.0.0.1"));
  EXPECT_FALSE(isLocalRequest("[::2]:1"));
}

// ---------------------------------------------------------------------------
// Serving over real sockets

// A raw client connection to the server.
class RawConn {
 public:
  /// `rcvbuf` > 0 shrinks the receive buffer (a client slow to take data).
  explicit RawConn(int64_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // Reads until one whole reply (by Content-Length) has arrived or the
  // connection ends; returns what arrived. The time-out only keeps a broken
  // test from hanging.
  std::string readReply(std::chrono::milliseconds timeout = 60s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = 0;
        std::string lower = asciiLower(in_.substr(0, end));
        if (size_t p = lower.find("content-length: "); p != std::string::npos) {
          cl = std::stoul(lower.substr(p + 16));
        }
        if (in_.size() >= end + 4 + cl) {
          std::string reply = in_.substr(0, end + 4 + cl);
          in_.erase(0, end + 4 + cl);
          return reply;
        }
      }
      if (!readSome(deadline)) {
        std::string rest = std::move(in_);
        in_.clear();
        return rest;
      }
    }
  }

  // A reply that has begun to arrive, read whole; empty when nothing has.
  std::string pendingReply() {
    pollfd p{fd_, POLLIN, 0};
    if (in_.empty() && ::poll(&p, 1, 0) <= 0) return "";
    return readReply();
  }

  // True while the server has neither closed nor reset the connection (bytes
  // waiting to be read are left there).
  bool stillOpen() {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // True when the server closes the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return closed_;
  }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool closed_ = false;
};

std::string post(int64_t port, std::string_view route, std::string_view body) {
  return fmt::format(
      "POST /api/v1/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n{}", route, port,
      body.size(), body);
}

// A server on a free port with short time-outs and routes to block on. Its
// connections' time-outs run on a clock that moves only when a test says.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<APIServer>(newBridge("http://127.0.0.1:1", ""), 0, APISubsystems{},
                                          clock_);
    server_->limits.readTimeout = 400ms;
    server_->limits.shutdownGrace = 300ms;
    server_->limits.baseThreads = 2;
    server_->registerBuiltinRoutes({});
    registerTestRoutes(*server_);
    server_->registerRoute("throw", "a handler that throws",
                           [](const Context::Ptr&, std::string_view) -> Result<APIResponse> {
                             throw std::runtime_error("bad <state>");
                           });
    server_->registerRoute("block", "waits until released or its Context ends",
                           [this](const Context::Ptr& ctx, std::string_view) {
                             {
                               std::lock_guard<std::mutex> g(mu_);
                               ++entered_;
                               cv_.notify_all();
                             }
                             waitCondition(ctx, mu_, cv_, [&] { return released_; });
                             std::lock_guard<std::mutex> g(mu_);
                             if (ctx->done()) ++cancelled_;
                             cv_.notify_all();
                             return Result<APIResponse>(APIResponse::success());
                           });
    root_ = Context::withCancel(Context::background());
    thread_ = std::thread([this] { server_->start(root_); });
    port_ = server_->waitListening();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    release();
    root_->cancel();
    if (thread_.joinable()) thread_.join();
  }

  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 60s, [&] { return entered_ >= n; });
  }
  bool waitCancelled(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 60s, [&] { return cancelled_ >= n; });
  }

  FakeClock clock_;
  std::unique_ptr<APIServer> server_;
  Context::Ptr root_;
  std::thread thread_;
  int64_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, cancelled_ = 0;
  bool released_ = false;
};

TEST_F(ServingTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  RawConn c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.send(post(port_, "status", "")));
  std::string first = c.readReply();
  EXPECT_THAT(first, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(first, HasSubstr("\"connection_path\":\"disconnected\""));
  ASSERT_TRUE(c.send(post(port_, "echo///", R"({"params":[1]})")));
  EXPECT_THAT(c.readReply(), HasSubstr("{\"ok\":true,\"result\":[1]}\n"));
  // A handler that throws gets its request a 500; the connection goes on.
  ASSERT_TRUE(c.send(post(port_, "throw", "")));
  std::string thrown = c.readReply();
  EXPECT_THAT(thrown, HasSubstr("HTTP/1.1 500"));
  EXPECT_THAT(thrown, HasSubstr(R"({"code":"internal","message":"bad \u003cstate\u003e"})"));
  ASSERT_TRUE(c.send(post(port_, "status", "")));
  EXPECT_THAT(c.readReply(), HasSubstr("200 OK"));
}

TEST_F(ServingTest, BadInputGetsItsReplyOrIsClosedAndOthersAreStillServed) {
  // Idle connections and a slow client, to be closed by the read time-out.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(std::make_unique<RawConn>(port_));
  RawConn slow(port_);
  ASSERT_TRUE(slow.send("POST /api/v1/status HTTP/1.1\r\n"));
  std::thread trickle([&] {
    for (char ch : std::string_view("Host: 127.0.0.1\r\n")) {
      if (!slow.send(std::string(1, ch))) return;
      std::this_thread::sleep_for(40ms);
    }
  });

  // Meanwhile others are served.
  {
    RawConn c(port_);
    ASSERT_TRUE(c.send(post(port_, "status", "")));
    EXPECT_THAT(c.readReply(), HasSubstr("200 OK"));
  }
  // Headers over the limit.
  {
    RawConn c(port_);
    c.send("POST /api/v1/status HTTP/1.1\r\nX-Big: " + std::string(kMaxAPIHeaderBytes, 'a') +
           "\r\n\r\n");
    EXPECT_THAT(c.readReply(), HasSubstr("431"));
  }
  // A body of 10 MiB and one byte.
  {
    RawConn c(port_);
    std::string body(kMaxAPIBodyBytes + 1, ' ');
    body.front() = '{';
    const std::string request = post(port_, "echo", body);
    const size_t head = request.find("\r\n\r\n") + 4;
    ASSERT_TRUE(c.send(std::string_view(request).substr(0, head)));
    std::thread writer([&] { c.send(std::string_view(request).substr(head)); });
    std::string reply = c.readReply();
    writer.join();
    EXPECT_THAT(reply, HasSubstr("400 Bad Request"));
    EXPECT_THAT(reply, HasSubstr("\"invalid JSON body\""));
  }
  // A body cut off: the client stops sending.
  {
    RawConn c(port_);
    c.send("POST /api/v1/echo HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"par");
    c.shutdownWrite();
    std::string reply = c.readReply();
    EXPECT_THAT(reply, HasSubstr("400 Bad Request"));
    EXPECT_THAT(reply, HasSubstr("failed to read request body"));
  }
  // Time runs out for the idle and the slow ones; the server's sweep closes
  // them within a few of its rounds.
  // Still open until then, however long the rest took.
  for (auto& c : idle) EXPECT_FALSE(c->closedWithin(1ms));
  clock_.advance(server_->limits.readTimeout);
  for (auto& c : idle) EXPECT_TRUE(c->closedWithin(60s));
  EXPECT_TRUE(slow.closedWithin(60s));
  trickle.join();
}

TEST_F(ServingTest, HandlersRunConcurrentlyAndEndWithTheirClient) {
  constexpr int kBlocked = 12;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kBlocked; ++i) {
    conns.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(conns.back()->send(post(port_, "block", "")));
  }
  ASSERT_TRUE(waitEntered(kBlocked));
  {
    RawConn c(port_);
    ASSERT_TRUE(c.send(post(port_, "status", "")));
    EXPECT_THAT(c.readReply(), HasSubstr("200 OK"));
  }
  // A client that goes away ends its request's Context.
  conns.front().reset();
  EXPECT_TRUE(waitCancelled(1));
  release();
  for (size_t i = 1; i < conns.size(); ++i) EXPECT_THAT(conns[i]->readReply(), HasSubstr("200 OK"));
}

// The threads of this process, as the kernel counts them.
int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// A server with the built-in and the test routes on a free port, serving
// until the end of its scope; `tune` sets its limits first. Its
// connections' time-outs run on `clock`, which moves only when a test says.
class RunningServer {
 public:
  explicit RunningServer(const std::function<void(APIServer::Limits&)>& tune,
                         std::shared_ptr<bridge> b = nullptr)
      : server(b ? std::move(b) : newBridge("http://127.0.0.1:1", ""), 0, APISubsystems{}, clock) {
    server.limits.baseThreads = 2;
    tune(server.limits);
    server.registerBuiltinRoutes({});
    registerTestRoutes(server);
    serving_ = std::thread([this] { server.start(root_); });
    port = server.waitListening();
  }
  ~RunningServer() {
    root_->cancel();
    serving_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  FakeClock clock;  // before the server, which holds it
  APIServer server;
  int64_t port = 0;

 private:
  Context::Ptr root_ = Context::withCancel(Context::background());
  std::thread serving_;
};

// Registers "hold": a handler that blocks until its caller goes (or the
// server stops), however slow the machine is.
void registerHold(APIServer& server) {
  server.registerRoute("hold", "a handler that blocks until its caller goes",
                       [](const Context::Ptr& ctx, std::string_view) {
                         std::mutex mu;
                         std::condition_variable cv;
                         waitCondition(ctx, mu, cv, [] { return false; });
                         return Result<APIResponse>(APIResponse::success());
                       });
}

// Handlers that block hold a thread each, but only as many as the pool has:
// the next ones wait in its queue, the rest are turned away at once, and
// the threads go once the clients have left.
TEST(APIServe, BlockingHandlersTakeAtMostThePoolsThreadsWhichGoWithTheirClients) {
  constexpr int kPool = 4, kQueue = 16, kPolls = 60;
  RunningServer running([](APIServer::Limits& l) {
    l.handlerThreads = kPool;
    l.queuedRequests = kQueue;
    l.handlerThreadIdle = 100ms;
  });
  APIServer& server = running.server;
  const int64_t port = running.port;
  ASSERT_GT(port, 0);
  registerHold(server);
  // One request that ends at once starts what the process starts only
  // once; the count after it is the baseline.
  {
    RawConn c(port);
    ASSERT_TRUE(c.send(post(port, "hold", "")));
    ASSERT_TRUE(eventually([&] { return server.handlerStats().running == 1; }));
  }
  ASSERT_TRUE(eventually([&] {
    auto st = server.handlerStats();
    return st.running == 0 && st.threads == 0;
  }));
  const int baseline = processThreads();

  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(polls.back()->send(post(port, "hold", "")));
  }
  // Those beyond the pool and its queue are answered at once.
  std::vector<bool> answered(kPolls, false);
  int busy = 0;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < kPolls; ++i) {
      if (answered[i]) continue;
      std::string reply = polls[i]->readReply(20ms);
      if (reply.empty()) continue;
      answered[i] = true;
      ++busy;
      EXPECT_THAT(reply, HasSubstr("HTTP/1.1 503"));
      EXPECT_THAT(reply, HasSubstr(R"({"ok":false,"error":{"code":"rate_limited","message":)"));
    }
    return busy >= kPolls - kPool - kQueue;
  }));
  ASSERT_TRUE(eventually([&] {
    auto st = server.handlerStats();
    return st.running == kPool && st.queued == kQueue;
  })) << server.handlerStats().running
      << " " << server.handlerStats().queued;
  EXPECT_EQ(busy, kPolls - kPool - kQueue);
  EXPECT_LE(processThreads(), baseline + kPool);
  EXPECT_LE(server.handlerStats().threads, kPool);

  polls.clear();
  EXPECT_TRUE(eventually([&] { return server.handlerStats().threads == 0; }));
  EXPECT_TRUE(eventually([&] { return processThreads() <= baseline; }))
      << processThreads() << " threads, " << baseline << " before";
}

// What a thread keeps for itself, as a library does (a crypto library's
// error queue): released as the thread ends, here slowly.
std::atomic<int> threadStatesReleased{0};
struct ThreadState {
  bool used = false;
  ~ThreadState() {
    if (!used) return;
    std::this_thread::sleep_for(50ms);
    ++threadStatesReleased;
  }
};
thread_local ThreadState threadState;

// Once start() has returned, no thread of the server is still ending: what
// its threads kept for themselves is released before the caller goes on,
// or ends the process. Handlers run on the loop's threads and on those
// started in their place; some of these idle out while the server runs.
TEST(APIServe, WhatItsThreadsKeptIsReleasedBeforeStartReturns) {
  std::atomic<int> used{0};
  {
    RunningServer running([](APIServer::Limits& l) {
      l.handlerThreads = 4;
      l.handlerThreadIdle = 1ms;
    });
    running.server.registerRoute("keep", "keeps a state on its thread",
                                 [&](const Context::Ptr&, std::string_view) {
                                   if (!threadState.used) {
                                     threadState.used = true;
                                     ++used;
                                   }
                                   return Result<APIResponse>(APIResponse::success());
                                 });
    for (int i = 0; i < 4; ++i) {
      std::vector<std::unique_ptr<RawConn>> calls;
      for (int k = 0; k < 4; ++k) {
        calls.push_back(std::make_unique<RawConn>(running.port));
        ASSERT_TRUE(calls.back()->send(post(running.port, "keep", "")));
      }
      for (auto& c : calls) EXPECT_THAT(c->readReply(), HasSubstr("200 OK"));
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_GT(used.load(), 0);
  EXPECT_EQ(threadStatesReleased.load(), used.load());
}

// Long polls wait on the loop: however many there are, they hold no thread
// and every other route is answered meanwhile, also while handlers that
// block fill the pool and its queue. A relay goes to one of them; the rest
// end after their wait, on the server's clock.
TEST(APIServe, LongPollsHoldNoThreadAndLeaveEveryRouteOpen) {
  constexpr int kPool = 2, kQueue = 2, kPolls = 200;
  auto b = newBridge("http://127.0.0.1:1", "");
  RunningServer running(
      [](APIServer::Limits& l) {
        l.handlerThreads = kPool;
        l.queuedRequests = kQueue;
      },
      b);
  APIServer& server = running.server;
  const int64_t port = running.port;
  ASSERT_GT(port, 0);
  registerHold(server);
  {
    RawConn c(port);
    ASSERT_TRUE(c.send(post(port, "status", "")));
    EXPECT_THAT(c.readReply(), HasSubstr("200 OK"));
  }
  const int baseline = processThreads();

  std::vector<std::unique_ptr<RawConn>> polls;
  for (int i = 0; i < kPolls; ++i) {
    polls.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(polls.back()->send(post(port, "sampling/pending", R"({"params":{}})")));
  }
  ASSERT_TRUE(eventually([&] { return b->samplingRelayCh.waiting() == kPolls; }))
      << b->samplingRelayCh.waiting();
  EXPECT_EQ(server.handlerStats().running, 0);
  EXPECT_EQ(server.handlerStats().threads, 0);
  EXPECT_LE(processThreads(), baseline);

  // Handlers that block fill the pool and its queue; one more is turned
  // away, while the routes that do not block are answered.
  std::vector<std::unique_ptr<RawConn>> holds;
  for (int i = 0; i < kPool + kQueue; ++i) {
    holds.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(holds.back()->send(post(port, "hold", "")));
  }
  ASSERT_TRUE(eventually([&] {
    auto st = server.handlerStats();
    return st.running == kPool && st.queued == kQueue;
  }));
  struct Case {
    std::string route, body, status, reply;
  };
  for (const Case& c : std::vector<Case>{
           {"hold", "", "503", R"("code":"rate_limited")"},
           {"status", "", "200 OK", R"("connection_path":"disconnected")"},
           {"jobs/query", "", "400", R"("message":"job protocol not enabled")"},
           {"sampling/respond", R"({"params":{"id":"x"}})", "400", R"("code":"not_found")"},
           {"gateway", R"({"route":"jobs/get","params":{"job_id":"j"}})", "400",
            R"("message":"job protocol not enabled")"},
       }) {
    SCOPED_TRACE(c.route);
    RawConn conn(port);
    ASSERT_TRUE(conn.send(post(port, c.route, c.body)));
    const std::string reply = conn.readReply();
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 " + c.status));
    EXPECT_THAT(reply, HasSubstr(c.reply));
  }
  holds.clear();

  // A relay goes to one poll, and its answer back to the requester.
  std::optional<Result<samplingAnswer>> answer;
  std::thread requester([&] {
    answer = requestSampling(*b, Context::background(), RawJson(R"({"maxTokens":5})"), 60s);
  });
  int got = -1;
  std::string relay;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kPolls && got < 0; ++i) {
      std::string reply = polls[i]->pendingReply();
      if (reply.empty()) continue;
      got = i;
      relay = reply;
    }
    return got >= 0;
  }));
  EXPECT_THAT(relay, HasSubstr("HTTP/1.1 200 OK"));
  auto body = parseJson(std::string_view(relay).substr(relay.find("\r\n\r\n") + 4));
  ASSERT_TRUE(body) << relay;
  const std::string id(body->at("result").at("id").as_string());
  {
    RawConn conn(port);
    ASSERT_TRUE(conn.send(
        post(port, "sampling/respond",
             R"({"params":{"id":")" + id +
                 R"(","result":{"role":"assistant","content":{"type":"text","text":"hi"}}}})")));
    EXPECT_THAT(conn.readReply(), HasSubstr("200 OK"));
  }
  requester.join();
  ASSERT_TRUE(answer && answer->has_value()) << answer->error().message();
  EXPECT_EQ((*answer)->text, "hi");

  // The others wait until their time has passed on the server's clock,
  // however long the rest took; then each answers without a result.
  for (int i = 0; i < kPolls; ++i) {
    if (i != got) {
      EXPECT_EQ(polls[i]->pendingReply(), "") << i;
    }
  }
  running.clock.advance(kSamplingPollWait);
  for (int i = 0; i < kPolls; ++i) {
    if (i == got) continue;
    const std::string reply = polls[i]->readReply();
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200 OK")) << i;
    EXPECT_THAT(reply, ::testing::EndsWith("\r\n\r\n{\"ok\":true}\n")) << i;
  }
  EXPECT_EQ(b->samplingRelayCh.waiting(), 0u);
}

// A phone whose answers the test holds back until it opens the gate. It
// answers control.server_info with the number of such calls so far.
class GatedPhone {
 public:
  GatedPhone() : server_([this](const TestRequest& r) { return answer(r); }) {}
  ~GatedPhone() { open(); }
  GatedPhone(const GatedPhone&) = delete;
  GatedPhone& operator=(const GatedPhone&) = delete;

  std::string url() const { return server_.url(); }
  void close() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = false;
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Calls of the phone tool `method` so far, and those held back now.
  int calls(std::string_view method) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
  }
  int held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }

 private:
  TestResponse answer(const TestRequest& r) {
    auto req = parseJson(r.body);
    const std::string method = req && req->is_object() && req->as_object().contains("method")
                                   ? std::string(req->at("method").as_string())
                                   : "";
    std::unique_lock<std::mutex> g(mu_);
    calls_.push_back(method);
    const int n = static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
    ++held_;
    cv_.wait(g, [&] { return open_; });
    --held_;
    TestResponse resp;
    resp.headers = {{"Content-Type", "application/json"}};
    if (method == "control.server_info") {
      resp.body =
          fmt::format(R"({{"ok":true,"result":{{"tool_count":{},"namespaces":["ui"]}}}})", n);
    } else if (method == "hardware.device.info") {
      resp.body = R"({"ok":true,"result":{"model":"Pixel 8","os":"Android"}})";
    } else {
      resp.body = R"({"ok":true,"result":{"done":true}})";
    }
    return resp;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int held_ = 0;
  std::vector<std::string> calls_;
  HttpTestServer server_;  // last: its threads go before what they use
};

// A loop route that waits on the disk (a job read behind the store's lock)
// holds its thread, but the loop puts another in its place: with every base
// thread in such a wait, status is still answered.
TEST(APIServe, LoopRoutesWaitingOnTheDiskLeaveTheLoopServing) {
  RunningServer running([](APIServer::Limits&) {});
  APIServer& server = running.server;
  const int64_t port = running.port;
  ASSERT_GT(port, 0);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  APIRoute stall;
  stall.Pattern = "stall";
  stall.Blocks = false;
  stall.Handler = [&](const Context::Ptr&, std::string_view) {
    std::unique_lock<std::mutex> g(mu);
    ++inside;
    cv.wait(g, [&] { return release; });
    return Result<APIResponse>(APIResponse::success());
  };
  server.registerRoute(std::move(stall));
  const auto letGo = [&] {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  };
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  } releaseAtEnd{letGo};  // however the test ends, the loop's threads come back

  constexpr int kBaseThreads = 2;  // RunningServer's
  std::vector<std::unique_ptr<RawConn>> stalls;
  for (int i = 0; i < kBaseThreads; ++i) {
    stalls.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(stalls.back()->send(post(port, "stall", "")));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return inside == kBaseThreads;
  }));
  RawConn conn(port);
  ASSERT_TRUE(conn.send(post(port, "status", "")));
  EXPECT_THAT(conn.readReply(), HasSubstr("HTTP/1.1 200 OK"));

  letGo();
  for (auto& c : stalls) EXPECT_THAT(c->readReply(), HasSubstr("HTTP/1.1 200 OK"));
}

// status waits for the phone only briefly, on the server's clock, and then
// answers with the last known values, marked; one refresh at a time asks
// the phone. Slow tool calls that fill the pool hold up no route that does
// not need them.
TEST(APIServe, StatusAnswersWithinItsBoundWhateverThePhoneDoes) {
  constexpr int kPool = 4, kQueue = 2;
  GatedPhone phone;
  auto b = newBridge(phone.url(), "");
  b->setConnected(true);
  RunningServer running(
      [](APIServer::Limits& l) {
        l.handlerThreads = kPool;
        l.queuedRequests = kQueue;
      },
      b);
  const int64_t port = running.port;
  ASSERT_GT(port, 0);
  auto result = [](const std::string& reply) {
    auto v = parseJson(std::string_view(reply).substr(reply.find("\r\n\r\n") + 4));
    return v ? v->at("result").as_object() : json::object();
  };
  auto status = [&] {
    auto c = std::make_unique<RawConn>(port);
    EXPECT_TRUE(c->send(post(port, "status", "")));
    return c;
  };

  // The phone answers: the values are fresh.
  json::object fresh = result(status()->readReply());
  EXPECT_EQ(fresh.at("tool_count"), 1);
  EXPECT_EQ(fresh.at("device_model"), "Pixel 8");
  EXPECT_FALSE(fresh.contains("phone_info_stale"));

  // The phone stops answering: status waits for its refresh until the
  // server's clock has moved on by the bound, then gives what it knew.
  phone.close();
  auto first = status();
  ASSERT_TRUE(eventually([&] { return phone.held() == 1; }));
  EXPECT_EQ(first->pendingReply(), "");
  running.clock.advance(kStatusPhoneWait);
  json::object stale = result(first->readReply());
  EXPECT_EQ(stale.at("tool_count"), 1);
  EXPECT_EQ(stale.at("namespaces"), json::array({"ui"}));
  EXPECT_EQ(stale.at("device_model"), "Pixel 8");
  EXPECT_EQ(stale.at("phone_info_stale"), true);

  // Slow tool calls take the rest of the pool and its queue; one more is
  // turned away, while the routes that do not wait for them are answered.
  // A second status joins the refresh in flight rather than asking again.
  std::vector<std::unique_ptr<RawConn>> calls;
  for (int i = 0; i < kPool - 1 + kQueue; ++i) {
    calls.push_back(std::make_unique<RawConn>(port));
    ASSERT_TRUE(calls.back()->send(post(port, "tools/call", R"({"params":{"tool":"ui.tap"}})")));
  }
  ASSERT_TRUE(eventually([&] {
    auto st = running.server.handlerStats();
    return st.running == kPool && st.queued == kQueue;
  }));
  {
    RawConn over(port);
    ASSERT_TRUE(over.send(post(port, "tools/call", R"({"params":{"tool":"ui.tap"}})")));
    EXPECT_THAT(over.readReply(), HasSubstr("HTTP/1.1 503"));
    RawConn jobs(port);
    ASSERT_TRUE(jobs.send(post(port, "jobs/query", "")));
    EXPECT_THAT(jobs.readReply(), HasSubstr("job protocol not enabled"));
  }
  auto second = status();
  ASSERT_TRUE(eventually([&] { return running.server.phoneInfo.waiting() == 1; }));
  EXPECT_EQ(second->pendingReply(), "");
  running.clock.advance(kStatusPhoneWait);
  EXPECT_EQ(result(second->readReply()).at("phone_info_stale"), true);
  EXPECT_EQ(phone.calls("control.server_info"), 2);

  // The phone answers again: the calls complete, and status is fresh again.
  phone.open();
  for (auto& c : calls) EXPECT_THAT(c->readReply(), HasSubstr("HTTP/1.1 200 OK"));
  ASSERT_TRUE(eventually([&] { return running.server.handlerStats().running == 0; }));
  json::object again = result(status()->readReply());
  EXPECT_EQ(again.at("tool_count"), 3);
  EXPECT_FALSE(again.contains("phone_info_stale"));
  EXPECT_EQ(phone.calls("hardware.device.info"), 1);
}

// Over its cap a connection is closed as soon as it is accepted; the ones
// within it are served.
TEST(APIServe, ConnectionsOverTheCapAreClosedAtOnce) {
  RunningServer running([](APIServer::Limits& l) {
    // Loopback's room: what the network's 2 leave of 6.
    l.caps = APIConnectionCaps{.total = 6, .remote = 2, .perPeer = 1};
  });
  APIServer& server = running.server;
  const int64_t port = running.port;
  ASSERT_GT(port, 0);

  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<RawConn>(port));
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 4; }));
  RawConn over(port);
  ASSERT_TRUE(over.ok());
  EXPECT_TRUE(over.closedWithin(60s));
  for (auto& c : held) EXPECT_TRUE(c->stillOpen());
  ASSERT_TRUE(held[0]->send(post(port, "status", "")));
  EXPECT_THAT(held[0]->readReply(), HasSubstr("200 OK"));

  held.pop_back();
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 3; }));
  RawConn again(port);
  ASSERT_TRUE(again.send(post(port, "status", "")));
  EXPECT_THAT(again.readReply(), HasSubstr("200 OK"));
}

// A burst of connections, or a few that each hold a big head, holds a
// LargeBufferScope while it lasts, so that what the loop threads free goes
// back as they free it; once the connections have gone it ends.
TEST(APIServe, ManyConnectionsOrAFewHoldingBigHeadsMakeABurstThatEndsWithThem) {
  struct Case {
    const char* name;
    int connections;
    size_t headBytes;  // header lines sent without the blank line that ends a head
  };
  const Case cases[] = {
      {"connections that send nothing", kAPIConnectionBurst, 0},
      {"a few holding big heads", kAPIConnectionBurst / 4, 60 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningServer running([](APIServer::Limits&) {});
    const int64_t port = running.port;
    ASSERT_GT(port, 0);
    ASSERT_EQ(LargeBufferScope::active(), 0);

    std::string head = fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    while (head.size() < c.headBytes) head += "X-Filler: " + std::string(90, 'x') + "\r\n";
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < c.connections; ++i) {
      held.push_back(std::make_unique<RawConn>(port));
      if (c.headBytes > 0) {
        ASSERT_TRUE(held.back()->send(head));
      }
    }
    ASSERT_TRUE(eventually([&] { return running.server.openConnections() == c.connections; }));
    EXPECT_TRUE(eventually([] { return LargeBufferScope::active() == 1; }));

    held.clear();
    EXPECT_TRUE(eventually([] { return LargeBufferScope::active() == 0; }));
  }
}

// A burst after which the count settles between a quarter of a burst and a
// burst (a busy Mac's clients, a phone's web view) ends once the count has
// stayed there for the quiet time on the server's clock: the scope does not
// stay for good.
TEST(APIServe, ABurstEndsWhereverTheCountSettles) {
  RunningServer running([](APIServer::Limits& l) {
    l.headTimeout = 1000h;
    l.readTimeout = 1000h;
  });
  const int64_t port = running.port;
  ASSERT_GT(port, 0);
  ASSERT_EQ(LargeBufferScope::active(), 0);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < kAPIConnectionBurst; ++i) held.push_back(std::make_unique<RawConn>(port));
  ASSERT_TRUE(eventually([&] { return running.server.openConnections() == kAPIConnectionBurst; }));
  ASSERT_TRUE(eventually([] { return LargeBufferScope::active() == 1; }));

  // Half stay open, well above a quarter of the burst.
  constexpr int kLeft = kAPIConnectionBurst / 2;
  held.resize(kLeft);
  ASSERT_TRUE(eventually([&] { return running.server.openConnections() == kLeft; }));
  EXPECT_EQ(LargeBufferScope::active(), 1);
  EXPECT_TRUE(eventually([&] {
    running.clock.advance(kAPIConnectionBurstQuiet / 10);
    return LargeBufferScope::active() == 0;
  }));
  EXPECT_EQ(running.server.openConnections(), kLeft);
  for (auto& c : held) EXPECT_TRUE(c->stillOpen());
}

// A head that does not arrive in time ends its connection long before the
// read time-out; a kept-alive connection may idle until the read time-out,
// its next head timed from its first byte. A refused request ends its
// connection once answered.
TEST(APIServe, HeadTimeOutKeepAliveIdleAndRefusedCallers) {
  RunningServer running([](APIServer::Limits& l) {
    l.headTimeout = 300ms;
    l.readTimeout = 60s;
  });
  const int64_t port = running.port;
  ASSERT_GT(port, 0);

  RawConn half(port), silent(port), kept(port), idler(port);
  ASSERT_TRUE(
      half.send(fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port)));
  for (RawConn* c : {&kept, &idler}) {
    ASSERT_TRUE(c->send(post(port, "status", "")));
    EXPECT_THAT(c->readReply(), HasSubstr("200 OK"));
  }
  // Nothing runs out before the clock has moved, however long that took.
  EXPECT_FALSE(half.closedWithin(1ms));
  EXPECT_FALSE(silent.closedWithin(1ms));

  running.clock.advance(300ms);
  EXPECT_TRUE(half.closedWithin(60s));
  EXPECT_TRUE(silent.closedWithin(60s));
  // The kept-alive connections have idled past the head time-out, and still
  // serve.
  ASSERT_TRUE(kept.stillOpen());
  ASSERT_TRUE(idler.stillOpen());
  ASSERT_TRUE(kept.send(post(port, "status", "")));
  EXPECT_THAT(kept.readReply(), HasSubstr("200 OK"));
  // Idling is bounded by the read time-out.
  running.clock.advance(60s);
  EXPECT_TRUE(idler.closedWithin(60s));

  RawConn refused(port);
  ASSERT_TRUE(refused.send(fmt::format(
      "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://evil.example\r\n"
      "Content-Length: 0\r\n\r\n",
      port)));
  EXPECT_THAT(refused.readReply(), HasSubstr("403 Forbidden"));
  EXPECT_TRUE(refused.closedWithin(60s));
}

// A client that sends requests but does not read the replies is cut off
// once the writing has not moved for the stall time-out, long before the
// write time-out.
TEST(APIServe, AReplyThatStopsMovingEndsItsConnection) {
  constexpr auto kStall = 20s;
  RunningServer running([&](APIServer::Limits& l) {
    l.writeStallTimeout = kStall;
    l.readTimeout = l.headTimeout = l.writeTimeout = 24h;
  });
  APIServer& server = running.server;
  const int64_t port = running.port;
  ASSERT_GT(port, 0);

  // A reply far larger than the socket buffers on both sides.
  RawConn reader(port, 4096);
  const std::string big = R"({"params":")" + std::string(8 << 20, 'x') + R"("})";
  std::thread writer([&] { reader.send(post(port, "echo", big)); });
  writer.join();
  ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
  // Until the buffers are full the reply still moves, and each move starts
  // the stall time-out again; the clock is moved on by it until the
  // connection goes. Far fewer rounds than the other time-outs would take.
  bool gone = false;
  for (int round = 0; round < 100 && !gone; ++round) {
    running.clock.advance(kStall);
    gone = eventually([&] { return server.openConnections() == 0; }, 500ms);
  }
  EXPECT_TRUE(gone);
  // What had been sent arrives: the start of the reply, cut off.
  const std::string got = reader.readReply();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_LT(got.size(), big.size());
}

TEST_F(ServingTest, ShutdownClosesIdleConnectionsAndCutsOffRequestsAfterTheGrace) {
  RawConn idle(port_);
  RawConn busy(port_);
  ASSERT_TRUE(busy.send(post(port_, "block", "")));
  ASSERT_TRUE(waitEntered(1));
  auto t0 = std::chrono::steady_clock::now();
  root_->cancel();
  EXPECT_TRUE(idle.closedWithin(60s));
  EXPECT_TRUE(waitCancelled(1));
  thread_.join();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  RawConn late(port_);
  EXPECT_FALSE(late.ok() && late.send(post(port_, "status", "")) && !late.readReply(1s).empty());
}

TEST(APIServe, PortInUseLeavesTheServerOff) {
  APIServer first(newBridge("http://127.0.0.1:1", ""), 0);
  auto root = Context::withCancel(Context::background());
  std::thread t([&] { first.start(root); });
  const int64_t port = first.waitListening();
  ASSERT_GT(port, 0);
  {
    LogCapture log;
    APIServer second(newBridge("http://127.0.0.1:1", ""), port);
    second.start(root);  // returns at once
    EXPECT_EQ(second.waitListening(), 0);
    EXPECT_EQ(log.count(fmt::format("[api] Failed to listen on 0.0.0.0:{}: ", port)), 1)
        << log.text();
  }
  root->cancel();
  t.join();
}

}  // namespace
}  // namespace quillor
