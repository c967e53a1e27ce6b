// api_status_bench: what the daemon's local API costs.
//
// 1. wrk (keep-alive, 4 threads, 64 connections) against the status route of
//    a real quillor-bridge daemon whose phone is unreachable (the route then
//    answers from memory), and, in the same run, against a minimal Beast
//    server with as many threads that answers every request with the same
//    bytes: requests per second and p99 latency of both, and their ratio.
// 2. The daemon's resident memory after the run.
// 3. A tools/call of "control.ping" through the API of a daemon connected
//    to the phone simulator, beside the same call posted straight to the
//    simulator (median and p99 of sequential calls on keep-alive).
// Each figure stands beside its target with PASS or FAIL. It is a
// measurement, not a test: it exits 0 whatever the figures, and 2 only when
// it cannot run at all.
//
// Usage: api_status_bench [--bridge PATH] [--seconds N] [--rounds N] [--calls N]
// The two servers are measured in turn for N rounds; the medians are shown.
// Run it where only loopback is reachable (scripts/bench does).

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "bench/bench_daemon.h"
#include "bench/bench_stats.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using quillor::Context;
using quillor::HttpClient;
using quillor::HttpRequest;
using quillor::bench::die;
using quillor::bench::freePort;
using quillor::bench::post;
using quillor::bench::spawn;
using quillor::bench::summarize;
using quillor::bench::Summary;
using quillor::bench::waitReady;

// The minimal server: every request gets `body` as application/json.
class MinimalServer {
 public:
  MinimalServer(int threads, std::string body) : body_(std::move(body)), acceptor_(ioc_) {
    tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~MinimalServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(tcp::socket s, const std::string& b) : stream(std::move(s)), body(b) {}
    beast::tcp_stream stream;
    const std::string& body;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    void read() {
      req = {};
      http::async_read(stream, buf, req, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return;
        self->res = {};
        self->res.result(http::status::ok);
        self->res.set(http::field::content_type, "application/json");
        self->res.body() = self->body;
        self->res.keep_alive(self->req.keep_alive());
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code ec, size_t) {
          if (!ec && self->res.keep_alive()) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<Conn>(std::move(s), body_)->read();
      accept();
    });
  }

  std::string body_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::vector<std::thread> threads_;
};

struct WrkResult {
  double rps = 0, p99ms = 0;
};

double toMs(const std::string& v) {
  double x = std::atof(v.c_str());
  if (v.ends_with("us")) return x / 1000;
  if (v.ends_with("ms")) return x;
  if (v.ends_with("s")) return x * 1000;
  return x;
}

WrkResult runWrk(const std::string& url, const std::string& script, int seconds) {
  std::string cmd = "wrk -t4 -c64 -d" + std::to_string(seconds) + "s --latency -s " + script + " " +
                    url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) die("cannot run wrk");
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  WrkResult r;
  if (size_t i = out.find("Requests/sec:"); i != std::string::npos) {
    r.rps = std::atof(out.c_str() + i + 13);
  }
  if (size_t i = out.find(" 99%"); i != std::string::npos) {
    std::string rest = out.substr(i + 4);
    size_t b = rest.find_first_not_of(' ');
    r.p99ms = toMs(rest.substr(b, rest.find('\n') - b));
  }
  if (r.rps == 0) die("wrk output not understood:\n" + out);
  if (out.find("Non-2xx") != std::string::npos) die("wrk saw errors:\n" + out);
  return r;
}

// The median of the runs' figures, each taken on its own.
WrkResult median(std::vector<WrkResult> runs) {
  WrkResult m;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.rps < b.rps; });
  m.rps = runs[runs.size() / 2].rps;
  std::sort(runs.begin(), runs.end(), [](auto& a, auto& b) { return a.p99ms < b.p99ms; });
  m.p99ms = runs[runs.size() / 2].p99ms;
  return m;
}

// Median and p99 in microseconds.
Summary timeCalls(HttpClient& client, const std::string& url, const std::string& body, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = post(client, url, body);
    auto t1 = std::chrono::steady_clock::now();
    if (reply.find("\"ok\":true") == std::string::npos) die("call failed: " + reply);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return summarize(std::move(us));
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  int seconds = 5;
  int rounds = 3;
  int calls = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc)
      bridgePath = argv[++i];
    else if (a == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (a == "--calls" && i + 1 < argc)
      calls = std::atoi(argv[++i]);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else
      die("unknown argument " + a);
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("api-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  const std::string home = (dir / "home").string();
  const std::string script = (dir / "post.lua").string();
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = '{\"params\":{}}'\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n";

  // 1-2. The status route of a daemon with no phone, against the minimal server.
  const int apiPort = freePort();
  auto daemon = quillor::bench::spawnDaemon(bridgePath, apiPort, home, quillor::bench::noPhoneURL(),
                                            (dir / "bridge.log").string());
  const std::string statusURL = "http://127.0.0.1:" + std::to_string(apiPort) + "/api/v1/status";
  waitReady(statusURL);
  HttpClient client(10s);
  const std::string sample = post(client, statusURL, R"({"params":{}})");
  const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  MinimalServer minimal(threads, sample.substr(0, sample.size() - 1) + "\n");
  const std::string minimalURL = "http://127.0.0.1:" + std::to_string(minimal.port()) + "/";

  runWrk(statusURL, script, 2);  // warm-up
  runWrk(minimalURL, script, 2);
  // Rounds taken in turn, so that a change of the machine's load hits both.
  std::vector<WrkResult> apiRuns, baseRuns;
  for (int r = 0; r < rounds; ++r) {
    apiRuns.push_back(runWrk(statusURL, script, seconds));
    baseRuns.push_back(runWrk(minimalURL, script, seconds));
  }
  WrkResult api = median(apiRuns);
  WrkResult base = median(baseRuns);
  std::this_thread::sleep_for(500ms);
  const long rss = quillor::bench::procStatusKiB(daemon->pid, "VmRSS:");
  daemon->stop();

  // 3. tools/call through the API beside the direct call.
  const quillor::bench::PhoneSim sim = quillor::bench::startPhoneSim(
      QUILLOR_PHONE_SIM_PATH, {quillor::bench::pathEntry(), "HOME=" + home});
  const std::string& simURL = sim.url;
  const int api2Port = freePort();
  fs::create_directories(dir / "home2");
  auto daemon2 = quillor::bench::spawnDaemon(bridgePath, api2Port, home + "2", simURL,
                                             (dir / "bridge2.log").string());
  const std::string callURL = "http://127.0.0.1:" + std::to_string(api2Port) + "/api/v1/tools/call";
  waitReady(callURL);
  HttpClient c1(10s), c2(10s);
  const std::string viaAPI = R"({"params":{"tool":"control.ping","args":{}}})";
  const std::string direct = R"({"method":"control.ping","params":{},"id":"bench"})";
  timeCalls(c1, callURL, viaAPI, 200);
  timeCalls(c2, simURL + "/mcp/v1/tools/call", direct, 200);
  Summary through = timeCalls(c1, callURL, viaAPI, calls);
  Summary straight = timeCalls(c2, simURL + "/mcp/v1/tools/call", direct, calls);
  daemon2->stop();
  sim.child->stop();
  fs::remove_all(dir);

  const double ratio = api.rps / base.rps;
  std::printf(
      "local API benchmark (wrk -t4 -c64 -d%ds keep-alive, %d rounds in turn, medians; %d "
      "server threads)\n",
      seconds, rounds, threads);
  std::printf("%-44s %12s %12s %8s\n", "figure", "value", "target", "");
  std::printf("%-44s %12.0f %12s %8s\n", "status route, requests/s", api.rps, ">= 20000",
              verdict(api.rps >= 20000));
  std::printf("%-44s %12.0f %12s\n", "minimal Beast server, requests/s", base.rps, "");
  std::printf("%-44s %12.2f %12s %8s\n", "ratio status / minimal", ratio, ">= 0.70",
              verdict(ratio >= 0.7));
  std::printf("%-44s %12.2f %12s %8s\n", "status route p99, ms", api.p99ms, "<= 10",
              verdict(api.p99ms <= 10));
  std::printf("%-44s %12.2f %12s\n", "minimal Beast server p99, ms", base.p99ms, "");
  std::printf("%-44s %12.1f %12s %8s\n", "daemon resident memory after the run, MB", rss / 1024.0,
              "<= 20", verdict(rss >= 0 && rss <= 20 * 1024));
  std::printf("%-44s %12.0f %12s\n", "tools/call via API, median us", through.median, "");
  std::printf("%-44s %12.0f %12s\n", "tools/call via API, p99 us", through.p99, "");
  std::printf("%-44s %12.0f %12s\n", "same call straight to the phone, median us", straight.median,
              "");
  std::printf("%-44s %12.0f %12s\n", "same call straight to the phone, p99 us", straight.p99, "");
  std::printf("%-44s %12.0f %12s\n", "API overhead per call (medians), us",
              through.median - straight.median, "");
  return 0;
}
