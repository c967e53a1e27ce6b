// The real quillor-bridge daemon against callers that misbehave, from the
// network and from this machine. The test process moves into a network
// namespace of its own, where loopback carries a few more addresses
// (10.77.0.0/24): connections from those come to the daemon as from peers
// on the network. A phone simulator plays the paired phone on loopback and
// its WebSocket job channel.
//
//   - A flood of half-sent requests from the network, against a daemon
//     started with a low descriptor limit, takes only what its connection
//     caps allow: a request from this machine and a job submitted over the
//     job channel are answered while the flood's connections are still
//     held, and the held ones are ended by the head time-out.
//   - Strangers on ten addresses, and on the phone's own address, hold
//     every connection they can get and reopen each one the daemon closes:
//     the paired phone is still answered, from the address config.json
//     lists for it (a share of connections strangers elsewhere cannot take,
//     where connections that have sent no request give way to new ones)
//     and from one it does not list, however slowly its head arrives
//     (connections without a head of addresses lately refused or closed to
//     make room give way), and so is this Mac.
//   - A client on this Mac leaks more idle connections than the daemon's
//     whole total and reopens each one the daemon closes: the paired phone
//     is still answered from its listed address and from one config.json
//     does not list (loopback cannot take the phones' share nor the
//     network's room), and this Mac once the leak has stopped.
//   - Strangers who send nothing, closing each connection themselves before
//     it has waited 2 s or rotating through thousands of addresses, never
//     hold back the paired phone's first request from an address the daemon
//     has not seen.
//   - Strangers on twenty addresses send requests without a token, take
//     their 403s and leave the daemon lingering over the closes, reopening
//     as they go: the paired phone from an address config.json does not
//     list is answered every time.
//   - A flood of refused requests from the network, with long paths, leaves
//     the daemon's log within its bounds: a few lines a second in all,
//     paths cut, a summary of the rest when the daemon stops, the file
//     rotated by size.
//   - A paired phone's web/fetch never reaches a service that listens only
//     on the Mac's loopback, whatever the URL's spelling or a redirect; a
//     local caller still can.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "base/rotating_file.h"
#include "bridge/api/api_server.h"
#include "bridge/link/pairing_config.h"
#include "common/crypto.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/network_callers.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/sanitized_build.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::dialFrom;
using testing::eventually;
using testing::exchangeFrom;
using testing::HeldConnections;
using testing::httpStatusOf;
using testing::HttpTestServer;
using testing::PhoneSimProcess;
using testing::stillOpen;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

const bool kIsolated = testing::enterLoopbackNetns();
constexpr int kApiPort = 8436;
// Peers "on the network": addresses added to loopback in this namespace.
constexpr int kPeers = 16;
std::string peerAddress(int i) { return fmt::format("10.77.0.{}", i + 1); }
// The paired phone's address on the network, as config.json lists it, and
// one it has moved to, which config.json does not list.
const std::string kPhoneAddress = "10.77.0.200";
const std::string kMovedPhoneAddress = "10.77.0.99";
// More strangers: 10.77.1.0/24.
constexpr int kStrangers = 20;
std::string strangerAddress(int i) { return fmt::format("10.77.1.{}", i + 1); }
// Networks on loopback, every address of which a socket may take: strangers
// who rotate through thousands, and the phone at a new address each time.
const std::string kRotationNetwork = "10.78.0.0/16", kNewCallerNetwork = "10.79.0.0/16";
std::string rotatingAddress(int i) { return fmt::format("10.78.{}.{}", i / 250, 1 + i % 250); }
std::string newCallerAddress(int i) { return fmt::format("10.79.{}.{}", i / 250, 1 + i % 250); }
// The daemon's descriptor limits: a low soft limit under the hard one.
constexpr int kSoftFiles = 256, kHardFiles = 1024;
// What this test process asks for itself: its floods hold over a thousand
// connections at once.
constexpr rlim_t kTestFiles = 8192;
constexpr int kFlood = 2000;

constexpr std::string_view kMacId = "MAC-ABUSE-0001";
constexpr std::string_view kPhoneId = "PHONE-ABUSE-0001";
const std::string kSecret = base64Encode(std::string(32, '\x5a'));

// One POST to the daemon's API from `source`, read until the daemon closes
// the connection: the status and the decoded envelope.
struct Reply {
  int status = 0;
  json::value body;
  bool ok() const { return body.is_object() && body.at("ok").as_bool(); }
  std::string text(std::string_view path) const {
    const json::value* v = &body;
    for (std::string_view key : {std::string_view("error"), path}) {
      if (!v->is_object() || !v->as_object().contains(key)) return "";
      v = &v->as_object().at(key);
    }
    return v->is_string() ? std::string(v->as_string()) : "";
  }
};

// Sends `request` from `source` to the daemon and reads until the daemon
// closes the connection: what it read ("" when it could not connect).
std::string sendAndRead(const std::string& source, const std::string& request) {
  return exchangeFrom(source, source.starts_with("127.") ? "127.0.0.1" : peerAddress(0), kApiPort,
                      request);
}

// `body` is the whole request body.
Reply postBody(const std::string& source, const std::string& route, const std::string& body,
               const std::string& extraHeaders = "") {
  const std::string in = sendAndRead(
      source,
      fmt::format("POST /api/v1/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}"
                  "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  route, kApiPort, extraHeaders, body.size(), body));
  Reply r;
  r.status = httpStatusOf(in);
  if (size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
    if (auto v = parseJson(std::string_view(in).substr(end + 4))) r.body = *v;
  }
  return r;
}

Reply postFrom(const std::string& source, const std::string& route, const std::string& params,
               const std::string& extraHeaders = "") {
  return postBody(source, route, R"({"params":)" + params + "}", extraHeaders);
}

class ApiAbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kIsolated) << "needs a network namespace of its own (run as root)";
    testing::raiseOpenFiles(kTestFiles);
    static const bool addressed = [] {
      std::vector<std::string> addresses = {kPhoneAddress, kMovedPhoneAddress, kRotationNetwork,
                                            kNewCallerNetwork};
      for (int i = 0; i < kPeers; ++i) addresses.push_back(peerAddress(i));
      for (int i = 0; i < kStrangers; ++i) addresses.push_back(strangerAddress(i));
      return testing::addLoopbackAddresses(addresses);
    }();
    ASSERT_TRUE(addressed) << "could not add the peers' addresses to loopback";
  }

  // Starts the phone simulator, pairs this Mac with it in config.json and
  // starts the daemon under a low soft descriptor limit and `hardFiles`,
  // which it lifts its soft limit to.
  void startDaemon(int hardFiles = kHardFiles) {
    auto sim = PhoneSimProcess::startPaired(std::string(kMacId), std::string(kPhoneId), kSecret,
                                            home_.path(), {"127.0.0.1", kPhoneAddress});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);

    ProcessSpec spec;
    spec.program = "prlimit";
    spec.args = {fmt::format("--nofile={}:{}", kSoftFiles, hardFiles), "--", QUILLOR_BRIDGE_PATH,
                 "--api-port", std::to_string(kApiPort)};
    spec.env = envFromCurrent({"PATH"});
    spec.env.push_back("HOME=" + home_.path());
    spec.env.push_back("QUILLOR_URL=" + sim_->url());
    spec.env.push_back("QUILLOR_JOB_PROTOCOL=1");
    auto daemon = testing::DaemonProcess::start(spec);
    ASSERT_TRUE(daemon) << daemon.error().message();
    bridge_ = std::move(*daemon);
    ASSERT_TRUE(eventually([&] { return postFrom("127.0.0.1", "status", "{}").status == 200; },
                           testing::kDaemonStartLimit))
        << log();
    // The job channel is up once the daemon has welcomed the phone.
    auto welcome = sim_->control("GET", "ws/frames/wait?dir=in&type=ws.welcome&timeoutMs=60000");
    ASSERT_TRUE(welcome) << welcome.error().message() << "\n" << log();
  }

  std::string log() { return bridge_ ? bridge_->log() : ""; }

  // The paired phone's authorisation header.
  static std::string phoneAuth() {
    return fmt::format("Authorization: QUILLOR-Pair {}:{}\r\n", kPhoneId,
                       *deriveAuthToken(kSecret, kPhoneId, kMacId));
  }

  // The paired phone asks for status `times` times from its address in
  // config.json, one request after another: the HTTP status of each (0: no
  // answer). How many were answered and the longest wait are printed for
  // the record, `during` telling when.
  std::vector<int> phoneAsks(int times, std::string_view during) {
    return testing::askInTurn(
               times, [&] { return postFrom(kPhoneAddress, "status", "{}", phoneAuth()).status; },
               fmt::format("the phone's requests from its address {}", during))
        .statuses;
  }

  // The daemon's "Max open files": soft and hard limit.
  std::pair<std::string, std::string> openFilesLimit() {
    std::istringstream limits(testing::readFile(fmt::format("/proc/{}/limits", bridge_->pid())));
    std::string line;
    while (std::getline(limits, line)) {
      if (!line.starts_with("Max open files")) continue;
      std::istringstream words(line.substr(std::string_view("Max open files").size()));
      std::string soft, hard;
      words >> soft >> hard;
      return {soft, hard};
    }
    return {};
  }

  // Submits a job over the job channel; the type of the daemon's answer to
  // it ("job.accepted" or "job.error") and its payload.
  std::pair<std::string, json::value> submitJob(const std::string& requestId) {
    auto sent = sim_->control(
        "POST", "ws/submit",
        json::object{{"type", "chat_message"}, {"query", "hello"}, {"request_id", requestId}});
    if (!sent) return {"submit failed: " + sent.error().message(), nullptr};
    const int64_t since = sent->at("frame").at("seq").to_number<int64_t>();
    std::pair<std::string, json::value> answer{"no answer", nullptr};
    eventually([&] {
      auto frames = sim_->control(
          "GET", fmt::format("ws/frames/wait?dir=in&since={}&count=1&timeoutMs=5000", since));
      if (!frames) return false;
      for (const json::value& f : frames->at("frames").as_array()) {
        const json::object& o = f.as_object();
        if (!o.contains("json")) continue;
        const json::object& env = o.at("json").as_object();
        const std::string type(env.at("type").as_string());
        if (type != "job.accepted" && type != "job.error") continue;
        if (env.contains("request_id") && env.at("request_id") != json::value(requestId)) {
          continue;
        }
        answer = {type, env.at("payload")};
        return true;
      }
      return false;
    });
    return answer;
  }

  TempDir home_;
  std::unique_ptr<PhoneSimProcess> sim_;
  std::unique_ptr<testing::DaemonProcess> bridge_;
};

TEST_F(ApiAbuseTest, AFloodFromTheNetworkLeavesRoomForThisMacAndItsJobs) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // The daemon has lifted its soft limit to the hard one.
  EXPECT_EQ(openFilesLimit(),
            std::make_pair(std::to_string(kHardFiles), std::to_string(kHardFiles)));

  // Rounds of 2,000 connections from the network, each sending a request
  // line and a Host header and then nothing. The daemon ends the ones it
  // holds by its head time-out, on its own real clock: on a machine so busy
  // that the answers below came only after that, a round shows nothing
  // about them and is made again.
  struct FloodConn {
    int fd;
    int peer;
  };
  const std::string half =
      fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: {}:{}\r\n", peerAddress(0), kApiPort);
  const auto open = stillOpen;
  const APIConnectionCaps caps = apiConnectionCaps(kHardFiles);
  int held = 0;
  for (int round = 0; round < 5 && held == 0; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<FloodConn> flood;
    for (int i = 0; i < kFlood; ++i) {
      int fd = dialFrom(peerAddress(i % kPeers), peerAddress(0), kApiPort, true);
      ASSERT_GE(fd, 0) << i << ": " << strerror(errno);
      flood.push_back({fd, i % kPeers});
    }
    for (FloodConn& c : flood) {
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, 10'000);
      ::send(c.fd, half.data(), half.size(), MSG_NOSIGNAL);
    }

    // Meanwhile this Mac's own callers and the phone's job channel are
    // served.
    Reply status = postFrom("127.0.0.1", "status", "{}");
    EXPECT_EQ(status.status, 200) << log();
    auto [answer, payload] = submitJob(fmt::format("r-during-flood-{}", round));
    EXPECT_EQ(answer, "job.accepted") << json::serialize(payload) << "\n" << log();

    // ... while the flood's connections that were taken in are still held:
    // the answers did not wait for the flood to time out. The rest of the
    // flood was closed: turned away at the door, or pushed out by newer
    // connections.
    std::map<int, int> heldPerPeer;
    for (const FloodConn& c : flood) {
      if (!open(c.fd)) continue;
      ++held;
      ++heldPerPeer[c.peer];
    }
    EXPECT_LE(held, caps.remote);
    for (const auto& [peer, n] : heldPerPeer) EXPECT_LE(n, caps.perPeer) << peerAddress(peer);

    // The held ones end by the head time-out.
    EXPECT_TRUE(eventually([&] {
      for (const FloodConn& c : flood) {
        if (open(c.fd)) return false;
      }
      return true;
    }));
    for (const FloodConn& c : flood) ::close(c.fd);
  }
  EXPECT_GT(held, 0) << "the flood's connections were ended before the answers came in every round";
  // Beyond the caps, the flood's newer connections pushed out its older ones.
  EXPECT_NE(log().find("[api] Making room for 10.77.0."), std::string::npos) << log();

  // A request from the network that completes its head is answered by the
  // gate again.
  EXPECT_EQ(postFrom(peerAddress(3), "status", "{}").status, 403);
  EXPECT_EQ(submitJob("r-after-flood").first, "job.accepted") << log();
}

TEST_F(ApiAbuseTest, StrangersHoldingEveryConnectionLeaveRoomForThePairedPhone) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // Ten addresses, and another app on the phone at the phone's own address,
  // each keeping 64 connections that send the start of a request and then
  // nothing, and opening a new one for each that the daemon closes or
  // refuses.
  constexpr int kAttackers = 11, kPerAttacker = 64;
  std::vector<std::string> strangers = {kPhoneAddress};
  for (int i = 0; i + 1 < kAttackers; ++i) strangers.push_back(peerAddress(i));
  HeldConnections attack(strangers, peerAddress(0), kApiPort, kAttackers * kPerAttacker,
                         "POST /api/v1/status HTTP/1.1\r\n");

  // The strangers fill the connections open to them.
  ASSERT_TRUE(eventually([&] {
    const std::string text = log();
    return text.find("[api] Making room for 10.77.0.") != std::string::npos ||
           text.find("[api] Refusing connections from 10.77.0.") != std::string::npos;
  })) << log();
  const int64_t before = attack.dialled();
  ASSERT_TRUE(eventually([&] { return attack.dialled() > before + kAttackers * kPerAttacker; }));

  // The phone from its address in config.json is answered each time, at
  // once: one of the other app's connections gives way to it.
  const std::vector<int> statuses = phoneAsks(10, "during the attack");
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << i << "\n" << log();
  // From an address config.json does not list, its request head in two
  // pieces 200 ms apart as on a slow link, it is answered 19 times of 20
  // at least: the strangers, whose addresses floods have marked, give way.
  const std::string slow = fmt::format(
      "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}"
      "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{{\"params\":{{}}}}",
      kApiPort, phoneAuth());
  const testing::Answers moved = testing::askInTurn(
      20,
      [&] {
        return httpStatusOf(testing::exchangeInPieces(peerAddress(kPeers - 1), peerAddress(0),
                                                      kApiPort, slow, 200ms));
      },
      "the phone from an address not listed, its head 200 ms apart, during the attack");
  EXPECT_GE(moved.count(200), 19) << log();
  // This Mac is answered as ever; a stranger who sends a request is
  // answered by the gate.
  EXPECT_EQ(postFrom("127.0.0.1", "status", "{}").status, 200);
  EXPECT_TRUE(
      eventually([&] { return postFrom(peerAddress(kPeers - 2), "status", "{}").status == 403; }));
  EXPECT_EQ(log().find("[api] Refusing connections from " + kPhoneAddress), std::string::npos)
      << log();
}

// Strangers who send nothing fill the network's room: on 130 addresses, each
// closing its connection itself 1.5 s after opening it and opening another,
// so that none ever waits 2 s; or on 130 connections, each opened again from
// the next of 5,000 addresses. The paired phone asks from an address the
// daemon has not seen, a new one each time, its head in two pieces 200 ms
// apart: it is answered at its first try every time, the strangers' idle
// connections giving way to it and before it. Before, its connection, the
// youngest, gave way to the strangers' next one: first answers came after
// several seconds, or none in 30 s.
TEST_F(ApiAbuseTest, StrangersWhoSendNothingHoldBackNoFirstRequest) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string slow = fmt::format(
      "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}"
      "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{{\"params\":{{}}}}",
      kApiPort, phoneAuth());
  struct Case {
    std::string_view name;
    bool rotate;
  };
  int caller = 0;
  for (const Case& c : {Case{"130 addresses, each connection reopened after 1.5 s", false},
                        Case{"130 connections rotating through 5,000 addresses", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kConnections = 130;
    std::vector<std::string> sources;
    for (int i = 0; i < (c.rotate ? 5000 : kConnections); ++i) {
      sources.push_back(c.rotate ? rotatingAddress(i) : fmt::format("10.78.200.{}", 1 + i));
    }
    HeldConnections flood({.sources = sources,
                           .dest = peerAddress(0),
                           .port = kApiPort,
                           .count = kConnections,
                           .reopenAfter = c.rotate ? 0ms : 1500ms,
                           .rotate = c.rotate});
    // The flood holds the network's room, past its first reopening.
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(eventually([&] { return flood.dialled() > 3 * kConnections; }))
        << flood.dialled() << " dialled";
    constexpr int kTries = 5;
    const testing::Answers answers = testing::askInTurn(
        kTries,
        [&] {
          return httpStatusOf(testing::exchangeInPieces(newCallerAddress(caller++), peerAddress(0),
                                                        kApiPort, slow, 200ms));
        },
        fmt::format("{}; the phone at a new address, its head 200 ms apart", c.name));
    EXPECT_EQ(answers.count(200), kTries) << log();
  }
}

TEST_F(ApiAbuseTest, StrangersLeavingTheirRefusalsLingeringNeverKeepOutACallerWithAToken) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  // 20 addresses with 40 connections each: each sends a whole request
  // without a token, reads its 403 and the daemon's close, and keeps its
  // own side open, so that the daemon lingers over the close, while a new
  // connection takes its place.
  constexpr int kPerStranger = 40;
  std::vector<std::string> strangers;
  for (int i = 0; i < kStrangers; ++i) strangers.push_back(strangerAddress(i));
  HeldConnections flood({.sources = strangers,
                         .dest = peerAddress(0),
                         .port = kApiPort,
                         .count = kStrangers * kPerStranger,
                         .start = fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: {}:{}\r\n"
                                              "Content-Length: 0\r\n\r\n",
                                              peerAddress(0), kApiPort),
                         .keepAnswered = true});
  // They fill the network's room.
  const APIConnectionCaps caps = apiConnectionCaps(kHardFiles);
  ASSERT_TRUE(eventually([&] {
    return flood.answered() > caps.remote &&
           (bridge_->logged("[api] Making room for 10.77.1.") ||
            bridge_->logged("[api] Refusing connections from 10.77.1."));
  })) << log();

  // The paired phone from an address config.json does not list is answered
  // each time, while the flood goes on.
  const int64_t before = flood.answered();
  const testing::Answers moved = testing::askInTurn(
      30, [&] { return postFrom(kMovedPhoneAddress, "status", "{}", phoneAuth()).status; },
      "the phone's requests from an address not listed, during the flood");
  for (size_t i = 0; i < moved.statuses.size(); ++i) EXPECT_EQ(moved.statuses[i], 200) << i;
  std::printf("%lld strangers' requests refused meanwhile\n",
              static_cast<long long>(flood.answered() - before));
  EXPECT_GT(flood.answered(), before);
  // So are the phone at its listed address and this Mac.
  const std::vector<int> statuses = phoneAsks(5, "during the flood");
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(postFrom("127.0.0.1", "status", "{}").status, 200);
}

TEST_F(ApiAbuseTest, ALocalClientLeakingConnectionsLeavesThePairedPhoneItsShare) {
  // A descriptor limit that gives the API its whole total.
  constexpr int kFiles = kAPIMaxConns + kAPIDescriptorReserve;
  const APIConnectionCaps caps = apiConnectionCaps(kFiles);
  ASSERT_EQ(caps.total, kAPIMaxConns);
  ASSERT_NO_FATAL_FAILURE(startDaemon(kFiles));
  EXPECT_EQ(openFilesLimit(), std::make_pair(std::to_string(kFiles), std::to_string(kFiles)));

  // A client on this Mac leaking sockets: 1,100 connections that send
  // nothing, more than the daemon's total, each reopened when the daemon
  // closes or refuses it.
  constexpr int kLeaked = 1100;
  static_assert(kLeaked > kAPIMaxConns);
  rlimit own{};
  ::getrlimit(RLIMIT_NOFILE, &own);
  ASSERT_GE(own.rlim_cur, static_cast<rlim_t>(kLeaked + 256)) << "too few descriptors for the leak";
  std::optional<HeldConnections> leak(std::in_place, std::vector<std::string>{"127.0.0.1"},
                                      "127.0.0.1", kApiPort, kLeaked, "");

  // The leak fills the room that this Mac and the network share, and is
  // refused beyond it.
  ASSERT_TRUE(eventually([&] {
    return log().find("[api] Refusing connections from 127.0.0.1") != std::string::npos;
  })) << log();
  const int64_t before = leak->dialled();
  ASSERT_TRUE(eventually([&] { return leak->dialled() > before + kLeaked; }));

  // The phone from its address in config.json is answered each time: the
  // phones' share is out of loopback's reach.
  const std::vector<int> statuses = phoneAsks(10, "while a local client leaks connections");
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << i << "\n" << log();
  // So is the phone from an address config.json does not list: loopback
  // cannot take the network's room either.
  const testing::Answers moved = testing::askInTurn(
      10, [&] { return postFrom(kMovedPhoneAddress, "status", "{}", phoneAuth()).status; },
      "the phone from an address not listed, while a local client leaks connections");
  for (size_t i = 0; i < moved.statuses.size(); ++i) {
    EXPECT_EQ(moved.statuses[i], 200) << i << "\n" << log();
  }
  EXPECT_NE(log().find(fmt::format("[api] Refusing connections from 127.0.0.1: connections from "
                                   "this Mac at the limit of {}",
                                   caps.loopback())),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("[api] Refusing connections from " + kPhoneAddress), std::string::npos)
      << log();

  // Once the leak has stopped, this Mac is answered again.
  leak.reset();
  EXPECT_TRUE(eventually([&] { return postFrom("127.0.0.1", "status", "{}").status == 200; }))
      << log();
}

TEST_F(ApiAbuseTest, AFloodOfRefusedRequestsLeavesTheLogWithinItsBounds) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const std::string logPath = home_.path() + "/Library/Logs/QUILLOR/redo.log";
  ASSERT_TRUE(std::filesystem::exists(logPath));
  // Another writer of the log (an instance of the bridge started by an AI
  // client) has taken it to 2 KiB short of its limit: the flood's lines
  // rotate it.
  {
    const auto size = static_cast<int64_t>(std::filesystem::file_size(logPath));
    ASSERT_LT(size, kLogRotateBytes - 2048);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string filler(static_cast<size_t>(kLogRotateBytes - 2048 - size), '.');
    filler.back() = '\n';
    ASSERT_EQ(::write(fd, filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
    ::close(fd);
  }

  // 100,000 requests without credentials from the network (a quarter of
  // them in a sanitized build, where each costs many times as much), each
  // with a path of 2,000 bytes; the daemon answers each with 403 and
  // closes. A connection beyond the connection caps is closed unanswered
  // (the flood's own connections still count while the daemon closes them)
  // and never reaches the gate; its request is sent again.
  constexpr int kRequests = testing::kSanitizedBuild ? 25'000 : 100'000;
  const std::string path = "/api/v1/status/" + std::string(2000, 'x');
  const std::string request =
      fmt::format("POST {} HTTP/1.1\r\nHost: {}:{}\r\nContent-Length: 0\r\n\r\n", path,
                  peerAddress(0), kApiPort);
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> refused{0}, unanswered{0}, other{0};
  std::vector<std::thread> senders;
  for (int p = 0; p < kPeers; ++p) {
    senders.emplace_back([&, p] {
      for (int i = p; i < kRequests && unanswered < kRequests;) {
        const int status = httpStatusOf(sendAndRead(peerAddress(p), request));
        if (status == 0) {
          ++unanswered;
          continue;
        }
        (status == 403 ? refused : other)++;
        i += kPeers;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(refused.load(), kRequests) << unanswered << " unanswered";
  EXPECT_EQ(other.load(), 0);
  // The daemon answers this Mac as before.
  EXPECT_EQ(postFrom("127.0.0.1", "status", "{}").status, 200) << log();

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  // When the daemon stops, a summary tells of what its log left out.
  bridge_.reset();

  // The filler and what came before it went to redo.log.1; neither file
  // passes the limit.
  ASSERT_TRUE(std::filesystem::exists(logPath + ".1"));
  EXPECT_FALSE(std::filesystem::exists(logPath + ".2"));
  for (const std::string& file : {logPath, logPath + ".1"}) {
    EXPECT_LE(static_cast<int64_t>(std::filesystem::file_size(file)), kLogRotateBytes) << file;
  }
  const std::string text = testing::readFile(logPath + ".1") + testing::readFile(logPath);
  const std::regex blocked(
      R"(\[api\] BLOCKED unauthenticated request from 10\.77\.0\.\d+:\d+ to (\S+)$)");
  std::istringstream lines(text);
  std::string line;
  int blockedLines = 0;
  while (std::getline(lines, line)) {
    if (line.find("10.77.0.") == std::string::npos) continue;
    EXPECT_LE(line.size(), 400u) << line;
    std::smatch m;
    if (line.find("BLOCKED") == std::string::npos || !std::regex_search(line, m, blocked)) {
      continue;
    }
    ++blockedLines;
    EXPECT_EQ(m[1].str(), path.substr(0, kMaxLoggedPathBytes) + "...");
  }
  // Every refusal is a line or told of in a summary, and the lines are at
  // most what the budget lets through in the time the flood took.
  const testing::RefusalLog refusals =
      testing::readRefusalLog(text, [](std::string_view a) { return a.starts_with("10.77.0."); });
  std::printf(
      "%d refused requests in %lld s: %d lines about them (%d of them BLOCKED lines), "
      "%lld told of in summaries\n",
      kRequests, static_cast<long long>(seconds), refusals.lines, blockedLines,
      static_cast<long long>(refusals.summarized));
  EXPECT_GE(blockedLines, 1);
  EXPECT_GE(refusals.lines + refusals.summarized, kRequests);
  EXPECT_LE(refusals.lines,
            static_cast<int64_t>(kAPIRefusalLogLimits.burst) +
                (seconds + 1) * std::chrono::seconds(1) / kAPIRefusalLogLimits.refill)
      << seconds << " s";
}

TEST_F(ApiAbuseTest, APhonesWebFetchStaysOffTheMacsLoopback) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  HttpTestServer secret([](const TestRequest&) {
    return TestResponse{.body = "<html><body>loopback-only secret</body></html>"};
  });
  const int secretPort = secret.port();
  HttpTestServer site(
      [&](const TestRequest& r) {
        if (r.target == "/away") {
          return TestResponse{
              .status = 302,
              .headers = {{"Location", fmt::format("http://127.0.0.1:{}/secret", secretPort)}}};
        }
        return TestResponse{.body = "<html><body>public page</body></html>"};
      },
      peerAddress(1));
  const std::string auth = phoneAuth();
  auto fetch = [&](const std::string& source, const std::string& url, const std::string& headers) {
    return postFrom(source, "web/fetch", toJson(json::object{{"url", url}}), headers);
  };

  // Every spelling of this Mac's loopback, a name for it, and a redirect to it.
  const std::string p = std::to_string(secretPort);
  for (const std::string& url :
       {"http://127.0.0.1:" + p + "/secret", "http://0x7f000001:" + p + "/secret",
        "http://2130706433:" + p + "/secret", "http://127.1:" + p + "/secret",
        "http://0177.0.0.1:" + p + "/secret", "http://localhost:" + p + "/secret",
        "http://[::1]:" + p + "/secret", "http://[::ffff:127.0.0.1]:" + p + "/secret",
        "http://0.0.0.0:" + p + "/secret", "http://169.254.169.254:" + p + "/latest",
        site.url() + "/away"}) {
    SCOPED_TRACE(url);
    Reply r = fetch(peerAddress(2), url, auth);
    EXPECT_EQ(r.status, 400) << json::serialize(r.body);
    EXPECT_EQ(r.text("code"), "internal");
    EXPECT_NE(r.text("message").find("address not allowed"), std::string::npos)
        << r.text("message");
    // Through the gateway, as a micro-app in the phone's web view asks.
    Reply g = postBody(
        peerAddress(2), "gateway",
        toJson(json::object{{"route", "web/fetch"}, {"params", json::object{{"url", url}}}}), auth);
    EXPECT_EQ(g.text("code"), "internal") << json::serialize(g.body);
    EXPECT_NE(g.text("message").find("address not allowed"), std::string::npos)
        << g.text("message");
  }
  EXPECT_TRUE(secret.requests().empty());

  // The network itself stays open to the phone, and the Mac's own callers
  // keep reaching loopback.
  Reply page = fetch(peerAddress(2), site.url() + "/page", auth);
  ASSERT_TRUE(page.ok()) << json::serialize(page.body);
  EXPECT_NE(json::serialize(page.body).find("public page"), std::string::npos);
  Reply local = fetch("127.0.0.1", "http://127.0.0.1:" + p + "/secret", "");
  ASSERT_TRUE(local.ok()) << json::serialize(local.body);
  EXPECT_NE(json::serialize(local.body).find("loopback-only secret"), std::string::npos);
}

}  // namespace
}  // namespace quillor
