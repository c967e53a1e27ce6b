// proxy_bench: what the stdio proxy adds to a tool call.
//
// A loopback HTTP server plays a minimal phone. The program starts a real
// daemon (quillor-bridge --api-port 8436), a real proxy (quillor-bridge
// started while the daemon holds the lock) and a real stdio server in a
// home of its own, and times one tools/call round trip, in turn, along
// three roads:
//   1. proxy mode: client -> proxy -> daemon's local API -> phone;
//   2. direct MCP mode: client -> stdio server -> phone;
//   3. direct HTTP: a POST of the same call to the daemon's tools/call route.
// It prints the medians and p99s, and the proxy's cost over direct MCP mode
// beside its target (150 us). A second table times the HTML-to-text
// reduction of the web fetch route on hostile 512 KiB pages.
//
// It is a measurement, not a test: it exits 0 whatever the figures, and 2
// when it cannot run. Run it where only loopback is reachable (scripts/bench
// does); the daemon takes port 8436.
//
// Usage: proxy_bench [--bridge PATH] [--calls N] [--warmup N]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/process.h"
#include "bench/bench_phone.h"
#include "bench/bench_stats.h"
#include "bridge/api/api_web_fetch.h"
#include "fmt/format.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace quillor::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testing::HttpTestServer;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

constexpr int64_t kPort = 8436;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One MCP client over a child's pipes.
class McpChild {
 public:
  static std::unique_ptr<McpChild> start(const std::string& bridge, std::vector<std::string> args,
                                         std::vector<std::string> env, std::string& error) {
    ProcessSpec spec;
    spec.program = bridge;
    spec.args = std::move(args);
    spec.env = std::move(env);
    auto child = ChildProcess::start(Context::background(), spec);
    if (!child) {
      error = child.error().message();
      return nullptr;
    }
    auto c = std::unique_ptr<McpChild>(new McpChild());
    c->child_ = std::move(*child);
    return c;
  }

  /// Sends `line` and reads one reply line; the round trip in microseconds,
  /// or none when the reply did not hold `expect`.
  std::optional<double> roundTrip(const std::string& line, std::string_view expect) {
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(10));
    const auto t0 = Clock::now();
    if (!child_->writeStdin(ctx, line)) return std::nullopt;
    auto reply = child_->readLine(ctx, 1 << 20);
    const auto t1 = Clock::now();
    if (!reply || reply->find(expect) == std::string::npos) {
      if (reply) std::fprintf(stderr, "unexpected reply: %s\n", reply->c_str());
      return std::nullopt;
    }
    return micros(t1 - t0);
  }

  ~McpChild() {
    child_->closeStdin();
    (void)child_->kill(SIGTERM);  // the daemon does not end with its input
    auto ctx = Context::withTimeout(Context::background(), std::chrono::seconds(3));
    if (!child_->wait(ctx)) (void)child_->kill(SIGKILL);
  }

 private:
  McpChild() = default;
  std::unique_ptr<ChildProcess> child_;
};

std::string callLine(int64_t id) {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"bench.echo","arguments":{{"n":1}}}}}})"
      "\n",
      id);
}

int run(int argc, char** argv) {
  std::string bridge = QUILLOR_BRIDGE_PATH;
  size_t calls = 5000, warmup = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--bridge") bridge = argv[i + 1];
    if (a == "--calls") calls = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--warmup") warmup = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (calls <= warmup) {
    std::fprintf(stderr, "--calls must be above --warmup\n");
    return 2;
  }

  const PhoneReplies replies;
  HttpTestServer phone([&](const TestRequest& req) { return answerPhone(replies, req); });
  TempDir dir;
  const std::string daemonHome = dir.file("daemon-home");
  const std::string serverHome = dir.file("server-home");
  auto env = [&](const std::string& home, const std::string& log) {
    return std::vector<std::string>{"HOME=" + home, "QUILLOR_URL=" + phone.url(),
                                    "QUILLOR_LOG_FILE=" + dir.file(log),
                                    "PATH=/usr/local/bin:/usr/bin:/bin"};
  };

  std::string error;
  auto daemon = McpChild::start(bridge, {"--api-port", std::to_string(kPort), "--agent-mode"},
                                env(daemonHome, "daemon.log"), error);
  if (!daemon) {
    std::fprintf(stderr, "cannot start the daemon: %s\n", error.c_str());
    return 2;
  }
  // Wait until the daemon serves and sees the phone.
  HttpClient http(std::chrono::seconds(10));
  const std::string api = fmt::format("http://127.0.0.1:{}/api/v1", kPort);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    HttpRequest req;
    req.method = "POST";
    req.url = api + "/status";
    req.body = "{}";
    auto r = http.send(Context::background(), req);
    up = r && r->body.find(R"("connected":true)") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) {
    std::fprintf(stderr, "the daemon did not come up with the phone connected\n");
    return 2;
  }

  auto proxy = McpChild::start(bridge, {}, env(daemonHome, "proxy.log"), error);
  auto server = McpChild::start(bridge, {"--agent-mode"}, env(serverHome, "server.log"), error);
  if (!proxy || !server) {
    std::fprintf(stderr, "cannot start the MCP children: %s\n", error.c_str());
    return 2;
  }
  const std::string init =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"proxy_bench","version":"1"}}})"
      "\n";
  if (!proxy->roundTrip(init, "quillor-link") || !server->roundTrip(init, "protocolVersion")) {
    std::fprintf(stderr, "initialize failed\n");
    return 2;
  }

  HttpRequest direct;
  direct.method = "POST";
  direct.url = api + "/tools/call";
  direct.headers.emplace_back("Content-Type", "application/json");
  direct.body = R"({"params":{"tool":"bench.echo","args":{"n":1}}})";

  std::vector<double> viaProxy, viaServer, viaHttp;
  for (size_t i = 0; i < calls; ++i) {
    const std::string line = callLine(static_cast<int64_t>(i + 1));
    auto p = proxy->roundTrip(line, "pong");
    auto s = server->roundTrip(line, "pong");
    const auto t0 = Clock::now();
    auto h = http.send(Context::background(), direct);
    const double hu = micros(Clock::now() - t0);
    if (!p || !s || !h || h->body.find("pong") == std::string::npos) {
      std::fprintf(stderr, "call %zu failed\n", i);
      return 2;
    }
    if (i < warmup) continue;
    viaProxy.push_back(*p);
    viaServer.push_back(*s);
    viaHttp.push_back(hu);
  }

  const Summary sp = summarize(viaProxy), ss = summarize(viaServer), sh = summarize(viaHttp);
  std::printf("tools/call round trip, %zu calls each (after %zu warm-up), interleaved\n",
              calls - warmup, warmup);
  std::printf("  %-52s %10s %10s\n", "road", "median", "p99");
  std::printf("  %-52s %7.1f us %7.1f us\n", "proxy mode (client > proxy > daemon API > phone)",
              sp.median, sp.p99);
  std::printf("  %-52s %7.1f us %7.1f us\n", "direct MCP mode (client > stdio server > phone)",
              ss.median, ss.p99);
  std::printf("  %-52s %7.1f us %7.1f us\n", "direct HTTP (POST /api/v1/tools/call > phone)",
              sh.median, sh.p99);
  const double extra = sp.median - ss.median;
  std::printf("  proxy cost over direct MCP mode: %.1f us (target <= 150 us): %s\n", extra,
              extra <= 150 ? "PASS" : "FAIL");

  // The HTML-to-text reduction of web/fetch on hostile pages.
  std::printf("\nweb/fetch HTML to text, 512 KiB pages (target: well under 1 s)\n");
  auto repeat = [](std::string_view unit) {
    std::string s;
    while (s.size() < 512 * 1024) s += unit;
    return s;
  };
  const std::pair<const char*, std::string> pages[] = {
      {"nested tags <div><span>", repeat("<div><span>")},
      {"unclosed <script a/> elements", repeat("<script a/>x")},
      {"openings without an end <style", repeat("<style")},
      {"plain text with tags", repeat("<p>Some text here.</p>")},
  };
  for (const auto& [name, html] : pages) {
    const auto t0 = Clock::now();
    std::string text = stripHTMLTags(html);
    const double ms = micros(Clock::now() - t0) / 1000.0;
    std::printf("  %-34s %8.2f ms (%zu bytes out): %s\n", name, ms, text.size(),
                ms < 100 ? "PASS" : "FAIL");
  }
  return 0;
}

}  // namespace
}  // namespace quillor::bench

int main(int argc, char** argv) { return quillor::bench::run(argc, argv); }
