/*
 * Tests StdioProxy against a fake daemon: an HttpTestServer answering each API route with one
 * canned reply, while the proxy's output sink collects every line written. Most tests call
 * handleLine directly and read the single reply line, then inspect the requests the daemon
 * received and the captured log; one drives run through a pipe. mu_ guards the canned replies and
 * the collected lines, which the server thread, the proxy's threads and the test body all touch,
 * and cv_ wakes a test waiting for lines.
 */
#include "bridge/mcp/stdio_proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::LogCapture;
using ::testing::StartsWith;
using testing::TestRequest;
using testing::TestResponse;

// Every canned reply claims JSON; the status defaults to 200 but the proxy ignores it, so tests
// vary it freely.
TestResponse jsonReply(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// A fake daemon API with one answer per route, and a proxy on it whose
// output lines are collected.
class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() {
    // The handler runs on the server's thread, which is why answer and reply both take mu_.
    daemon_.setHandler([this](const TestRequest& r) { return answer(r); });
  }
  // The daemon's handler reads the members below it: it stops before they go.
  ~ProxyTest() override { daemon_.stop(); }

  TestResponse answer(const TestRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    // Strips the "/api/v1/" prefix, so a target of /api/v1/tools/list looks up "tools/list"; any
    // route without a canned reply gets a 404 envelope with ok false.
    const std::string route = r.target.substr(std::string("/api/v1/").size());
    if (auto it = replies_.find(route); it != replies_.end()) return it->second;
    return jsonReply(R"({"ok":false,"error":{"code":"not_supported","message":"unknown route"}})",
                     404);
  }
  void reply(const std::string& route, TestResponse r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[route] = std::move(r);
  }

  StdioProxy& proxy(StdioProxyOptions opts = {}) {
    // The default port 8436 means unset and is replaced by the fake daemon's port; a test that
    // sets its own port, such as a stopped daemon's, keeps it.
    if (opts.port == 8436) opts.port = daemon_.port();
    // Replacing proxy_ destroys any earlier proxy, which stops and joins its threads before the
    // new one starts.
    proxy_ = std::make_unique<StdioProxy>(opts);
    proxy_->setOutputSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      // Each line arrives with its line end, which the last-character cut removes before storing.
      lines_.emplace_back(line.substr(0, line.size() - 1));
      cv_.notify_all();
    });
    return *proxy_;
  }

  // The one line written for `line`.
  std::string roundTrip(std::string_view line) {
    // handleLine writes its reply before returning, so exactly one new line must be there
    // afterwards.
    size_t before = lines().size();
    proxy_->handleLine(line);
    std::vector<std::string> now = lines();
    EXPECT_EQ(now.size(), before + 1) << line;
    return now.size() > before ? now.back() : std::string();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  bool waitLines(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    // Bounded at a minute so a proxy that never writes fails the test instead of hanging it.
    return cv_.wait_for(lk, 60s, [&] { return lines_.size() >= n; });
  }
  // Polls `pred` until it holds; false when it still does not after a minute.
  static bool waitUntil(const std::function<bool()>& pred) {
    for (const auto until = std::chrono::steady_clock::now() + 60s; !pred();) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::vector<TestRequest> requestsTo(const std::string& route) {
    std::vector<TestRequest> out;
    for (TestRequest& r : daemon_.requests()) {
      // Matches the full target, so "status" never picks up requests to other routes.
      if (r.target == "/api/v1/" + route) out.push_back(std::move(r));
    }
    return out;
  }

  LogCapture log_;
  HttpTestServer daemon_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, TestResponse> replies_;
  std::vector<std::string> lines_;
  // Counts sampling polls from the server thread without taking mu_.
  std::atomic<int> polls_{0};
  // Declared last so it is destroyed first: its threads are joined while mu_, cv_ and lines_, used
  // by its sink, still exist.
  std::unique_ptr<StdioProxy> proxy_;
};

TEST_F(ProxyTest, AnswersItselfAndEchoesIdsExactly) {
  proxy();
  struct Case {
    std::string line, reply;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"ping"})",
       R"({"id":1.50,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234,"method":"ping"})",
       R"({"id":123456789012345678901234,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"<&>","method":"prompts/list"})",
       R"({"id":"\u003c\u0026\u003e","jsonrpc":"2.0","result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
       R"({"id":3,"jsonrpc":"2.0","result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/read"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/read"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/get"})",
       R"({"error":{"code":-32601,"message":"method not found: prompts/get"},"id":5,"jsonrpc":"2.0"})"},
      // An answer line whose id is no relayed request.
      {R"({"jsonrpc":"2.0","id":"zz","result":{}})",
       R"({"error":{"code":-32601,"message":"method not found: "},"id":"zz","jsonrpc":"2.0"})"},
  };
  // 1.50 and the 24-digit integer show ids echoed as written, not renormalised; "<&>" shows the
  // compacted id with its characters escaped. The "zz" case is an answer line for no relayed
  // request and so reaches the method-not-found reply.
  for (const Case& c : cases) EXPECT_EQ(roundTrip(c.line), c.reply);

  // Lines that are no requests get nothing back.
  for (std::string_view line :
       {"not json", "[1,2]", R"({"method":5,"id":1})", R"({"jsonrpc":"2.0","method":"x"})",
        R"({"jsonrpc":"2.0","id":null,"method":"ping"})"}) {
    // Three lines fail parsing (not JSON, an array, a numeric method); the other two, a missing id
    // and a null id, are notifications with no reply.
    proxy_->handleLine(line);
  }
  EXPECT_EQ(lines().size(), cases.size());
  EXPECT_EQ(log_.count("[proxy] Parse error: "), 3);
  EXPECT_EQ(log_.count("[proxy] Notification: x"), 1);
  // None of these reaches the daemon: ping and the lists are answered by the proxy.
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(ProxyTest, InitializeChecksTheDaemon) {
  reply("status", jsonReply(R"({"ok":true,"result":{"connected":true}})"));
  StdioProxyOptions opts;
  // An hour-long fallback keeps the latch closed until the test sends the notification itself.
  opts.initializedFallback = 1h;
  proxy(opts);
  EXPECT_EQ(
      roundTrip(
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"protocolVersion":"2025-11-25","capabilities":)"
      R"({"tools":{}},"serverInfo":{"name":"quillor-link","version":"0.1.0"}}})");
  // An older client gets its own version, an unknown one the newest.
  struct Version {
    std::string asked, answered;
  };
  for (const Version& v : std::vector<Version>{{"2025-06-18", "2025-06-18"},
                                               {"2024-11-05", "2024-11-05"},
                                               {"1999-01-01", "2025-11-25"},
                                               {"", "2025-11-25"}}) {
    EXPECT_THAT(
        roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" +
                  v.asked + R"("}})"),
        HasSubstr(R"("protocolVersion":")" + v.answered + R"(")"))
        << v.asked;
  }
  EXPECT_EQ(requestsTo("status").at(0).body, "{}");
  EXPECT_EQ(requestsTo("status").at(0).header("Content-Type"), "application/json");
  // One initialize above plus four in the version loop make five; the empty protocolVersion also
  // gets the newest version.
  EXPECT_EQ(log_.count("[proxy] Initialize OK (daemon connected=true)"), 5);
  log_.clear();
  // A reply that does not read counts as not connected.
  reply("status", jsonReply("<html>", 500));
  // A 500 with an HTML body still succeeds: apiPost returns any body, and a body that does not
  // parse just leaves connected false.
  roundTrip(R"({"jsonrpc":"2.0","id":2,"method":"initialize"})");
  EXPECT_EQ(log_.count("[proxy] Initialize OK (daemon connected=false)"), 1);

  // The client's notification opens the latch; the fallback then stays quiet.
  EXPECT_FALSE(proxy_->initialized());
  proxy_->handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_TRUE(proxy_->initialized());
  // The fallback tasks are still in their hour-long sleep; the proxy's destructor cancels them
  // when the fixture ends.
  EXPECT_EQ(log_.count("Fallback"), 0);
}

TEST_F(ProxyTest, DaemonDownGetsErrorsAndTheFallbackOpensTheLatch) {
  StdioProxyOptions opts;
  const uint16_t port = daemon_.port();
  // A stopped daemon leaves a port nobody listens on, so every post fails in transport.
  daemon_.stop();
  opts.port = port;
  opts.initializedFallback = 10ms;
  opts.pollRetryDelay = 20ms;
  proxy(opts);
  EXPECT_THAT(roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"),
              StartsWith(R"({"error":{"code":-32000,"message":"daemon not reachable: Post )"));
  EXPECT_THAT(roundTrip(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
              StartsWith(R"({"error":{"code":-32000,"message":"daemon error: )"));
  EXPECT_THAT(roundTrip(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a"}})"),
              StartsWith(R"({"error":{"code":-32000,"message":"daemon error: )"));
  // The latch opens through the 10 ms fallback even though initialize failed; the poller then
  // keeps failing and retrying every 20 ms.
  EXPECT_TRUE(waitUntil([&] { return proxy_->initialized(); }));
  EXPECT_TRUE(log_.waitFor("Fallback"));
  EXPECT_EQ(log_.count("[proxy] Fallback: initialized signal after 500ms"), 1);
}

TEST_F(ProxyTest, ToolListKeepsTheDaemonsRecords) {
  proxy();
  reply(
      "tools/list",
      jsonReply(
          R"({"ok":true,"result":{"tools":[)"
          R"({"name":"debug.echo","description":"Echo","input_schema":{"type":"object","properties":{"text":{"type":"string"}}},"source":"phone"},)"
          R"({"name":"hardware.permissions_status","description":"P","input_schema":null,"source":"phone"},)"
          R"({"name":"every.add","description":"Add","source":"every"}]}})"));
  // The three records cover a real schema, a null schema and no schema at all.
  std::string line = roundTrip(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  json::value v = *parseJson(line);
  const json::array& tools = v.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 3u) << line;
  EXPECT_EQ(toJson(tools[0]),
            R"({"name":"debug.echo","description":"Echo","source":"phone","inputSchema":)"
            R"({"type":"object","properties":{"text":{"type":"string"}}}})");
  // The null schema is replaced by the empty object schema; the record's other members keep their
  // order and inputSchema comes last.
  EXPECT_EQ(toJson(tools[1].at("inputSchema")), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[2].at("source").as_string(), "every");
  EXPECT_FALSE(tools[0].as_object().contains("input_schema"));
  EXPECT_EQ(log_.count("[proxy] tools/list: 3 tools"), 1);

  for (std::string body :
       {std::string(R"({"ok":false,"error":{"code":"internal","message":"phone unreachable"}})"),
        std::string("garbage"), std::string(R"({"ok":true,"result":{"tools":7}})")}) {
    // The 400 status plays no part: the ok-false envelope, a non-JSON body and a non-array tools
    // each fail on decoding alone.
    reply("tools/list", jsonReply(body, 400));
    EXPECT_EQ(roundTrip(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"),
              R"({"error":{"code":-32000,"message":"tools/list failed"},"id":9,"jsonrpc":"2.0"})")
        << body;
  }
}

TEST_F(ProxyTest, ToolCallsAndTheirFailures) {
  proxy();
  auto call = [&](std::string_view params) {
    return roundTrip(std::string(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":)") +
                     std::string(params) + "}");
  };
  reply("tools/call", jsonReply(R"({"ok":true,"result":{"a": 1}})"));
  EXPECT_EQ(
      call(R"({"name":"debug.echo","arguments":[1,2]})"),
      R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"a\":1}"}]}})");
  EXPECT_EQ(requestsTo("tools/call").back().body, R"({"params":{"tool":"debug.echo","args":{}}})");
  call(R"({"name":"ui.tap","arguments":{"x":1.5,"s":"<"}})");
  EXPECT_EQ(requestsTo("tools/call").back().body,
            R"({"params":{"tool":"ui.tap","args":{"x":1.5,"s":"\u003c"}}})");
  EXPECT_EQ(log_.count("[proxy] tools/call debug.echo OK"), 1);

  reply("tools/call", jsonReply(R"({"ok":true})"));
  // An ok envelope without a result yields the text null.
  EXPECT_THAT(call(R"({"name":"x"})"), HasSubstr(R"("text":"null"}]})"));

  reply("tools/call",
        jsonReply(R"({"ok":false,"error":{"code":"internal","message":"tool error: boom"}})", 400));
  // A daemon failure with a message becomes an isError tool result, not a JSON-RPC error.
  EXPECT_EQ(
      call(R"({"name":"x"})"),
      R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"type":"text","text":"tool error: boom"}],"isError":true}})");

  // Replies that are no envelope are failures, never results.
  for (TestResponse r :
       {jsonReply("<html>oops</html>", 500), jsonReply("", 502), jsonReply(R"({"ok":"yes"})"),
        jsonReply(R"({"ok":false})", 400), jsonReply(R"({"ok":false,"error":"boom"})", 400)}) {
    // Each body fails in its own way; a daemon error and an isError result are both accepted, but
    // never a result whose text is null.
    reply("tools/call", r);
    std::string line = call(R"({"name":"x"})");
    EXPECT_TRUE(line.starts_with(R"({"error":{"code":-32000,"message":"daemon error: )") ||
                line.find(R"("isError":true)") != std::string::npos)
        << r.body << " -> " << line;
    EXPECT_EQ(line.find(R"("text":"null")"), std::string::npos) << line;
  }

  // Params that do not decode.
  EXPECT_THAT(roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})"),
              StartsWith(R"({"error":{"code":-32602,"message":"invalid params: )"));
  EXPECT_THAT(call(R"({"name":5})"),
              StartsWith(R"({"error":{"code":-32602,"message":"invalid params: )"));

  // A daemon that never answers: the request's deadline ends the wait.
  StdioProxyOptions shortWait;
  shortWait.requestTimeout = 300ms;
  // A new proxy with a 300 ms request timeout; the previous proxy is destroyed here.
  proxy(shortWait);
  TestResponse hang;
  hang.action = TestResponse::Action::kHang;
  reply("tools/call", hang);
  // The hanging route never answers, so only the request's deadline ends the call.
  EXPECT_THAT(call(R"({"name":"x"})"),
              StartsWith(R"({"error":{"code":-32000,"message":"daemon error: )"));
}

TEST_F(ProxyTest, RelaysSamplingRequestsAndAnswers) {
  daemon_.setHandler([this](const TestRequest& r) {
    if (r.target == "/api/v1/sampling/pending") {
      // Only the first poll returns a request; later polls answer idle after 100 ms, like a
      // daemon's long poll.
      if (polls_.fetch_add(1) == 0) {
        return jsonReply(R"({"ok":true,"result":{"id":"rel-1","method":"sampling/createMessage",)"
                         R"("params":{"messages":[],"maxTokens":5}}})");
      }
      TestResponse idle = jsonReply(R"({"ok":true})");
      idle.delay = 100ms;
      return idle;
    }
    return answer(r);
  });
  reply("sampling/respond", jsonReply(R"({"ok":true})"));
  StdioProxyOptions opts;
  opts.pollRetryDelay = 10ms;
  proxy(opts);
  // The notification opens the latch, which starts the poller.
  proxy_->handleLine(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(waitLines(1));
  EXPECT_EQ(
      lines()[0],
      R"({"id":"rel-1","jsonrpc":"2.0","method":"sampling/createMessage","params":{"messages":[],"maxTokens":5}})");
  EXPECT_EQ(requestsTo("sampling/pending").at(0).body, R"({"params":{}})");
  // pending_ is filled before the line is written, so the id is already pending once the line is
  // seen.
  EXPECT_EQ(proxy_->pendingRelays(), 1u);

  proxy_->handleLine(
      R"({"jsonrpc":"2.0","id":"rel-1","result":{"role":"assistant","content":{"type":"text","text":"hi"},"model":"m"}})");
  ASSERT_EQ(requestsTo("sampling/respond").size(), 1u);
  // The quotes are stripped from the id, and the absent error member is sent as null.
  EXPECT_EQ(
      requestsTo("sampling/respond")[0].body,
      R"({"params":{"id":"rel-1","result":{"role":"assistant","content":{"type":"text","text":"hi"},"model":"m"},"error":null}})");
  EXPECT_EQ(lines().size(), 1u) << "no reply line for an answer";
  EXPECT_EQ(proxy_->pendingRelays(), 0u);
  EXPECT_EQ(log_.count("[proxy] Relayed sampling response rel-1 to daemon"), 1);
  // The poller logs the relay just after writing its line.
  EXPECT_TRUE(log_.waitFor("[proxy] Relayed sampling request rel-1 to Claude Desktop"));
  EXPECT_EQ(log_.count("[proxy] Relayed sampling request rel-1 to Claude Desktop"), 1);

  // The same id again is no pending request any more.
  EXPECT_THAT(roundTrip(R"({"jsonrpc":"2.0","id":"rel-1","error":{"code":1,"message":"x"}})"),
              HasSubstr("method not found: "));
}

TEST_F(ProxyTest, QuickEmptyPollsDoNotSpin) {
  // A daemon without the sampling routes answers every poll at once.
  StdioProxyOptions opts;
  opts.pollRetryDelay = 100ms;
  opts.initializedFallback = 1ms;
  // The 1 ms fallback opens the latch right after initialize; no sampling routes are configured,
  // so every poll gets the immediate 404 envelope.
  proxy(opts);
  reply("status", jsonReply(R"({"ok":true,"result":{"connected":false}})"));
  const auto start = std::chrono::steady_clock::now();
  roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  ASSERT_TRUE(waitUntil([&] { return requestsTo("sampling/pending").size() >= 3; }));
  const auto took = std::chrono::steady_clock::now() - start;
  // The first poll goes at once, every later one after the delay: a busy
  // machine can only make fewer.
  const size_t n = requestsTo("sampling/pending").size();
  // Example: if three polls took 250 ms, 250 / 100 gives 2, so at most 4 polls are allowed; polls
  // at 0, 100 and 200 ms fit.
  EXPECT_LE(n, 2 + static_cast<size_t>(took / opts.pollRetryDelay)) << "polled in a loop";
}

TEST_F(ProxyTest, RunEndsWithItsInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  StdioProxyOptions opts;
  opts.inputFd = fds[0];
  proxy(opts);
  const std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";
  // The blank line must be skipped without a reply, and the last line, which has no line end, must
  // still be handled.
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  // Closing the write end lets the reader reach the end of input, so run returns instead of
  // blocking.
  proxy_->run();
  ::close(fds[0]);
  EXPECT_EQ(lines(), (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})",
                                               R"({"id":2,"jsonrpc":"2.0","result":{}})"}));
  EXPECT_EQ(log_.count("[proxy] Stdin closed, exiting proxy"), 1);
}

}  // namespace
}  // namespace quillor
