/*
 * Tests for the address helpers, UDP discovery and the bridge's probing, subnet scan and
 * wait-for-server loop, all kept on the host: phones are played by HttpTestServer instances or a
 * UDP Responder thread bound to distinct 127.x addresses, and discovery's sends are either
 * captured through sendTo or aimed only at loopback. Each bridge comes from testBridge, whose
 * empty interface list means scan prefixes come only from the paired phone unless a test installs
 * its own list. The waitForServer tests pass a FakeClock, so back-off sleeps are recorded instead
 * of waited and the exact sleep sequence can be asserted. Log lines are checked by counting
 * matches in a LogCapture, and URL write-backs through the WriteBacks recorder.
 */
#include "bridge/link/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "bridge/link/bridge.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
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

// The empty interface list keeps the host's real networks out of every scan, so only the paired
// phone's addresses yield scan prefixes; a test that wants an interface replaces `interfaces`
// itself.
std::shared_ptr<bridge> testBridge(const std::string& target, WriteBacks& wb,
                                   Clock& clock = Clock::real()) {
  auto b = newBridge(target, "", clock);
  b->writeBackURL = wb.fn();
  b->interfaces = [] { return std::vector<NetInterface>{}; };
  // Long enough for any answer on a busy machine: the probes and the scan
  // end as soon as they have their answers.
  b->probeWindow = 60s;
  b->scanOptions.deadline = 120s;
  return b;
}

// One active paired phone with the given addresses and port; the DeviceId "mac-1" and the phone's
// AuthToken, when a test sets one, make up the probe's "QUILLOR-Pair mac-1:tok" Authorization
// header.
PairingConfig pairedWith(std::vector<std::string> addresses, int64_t port) {
  PairingConfig cfg;
  cfg.DeviceId = "mac-1";
  PairedPhone p;
  p.DeviceId = "phone-1";
  p.Addresses = std::move(addresses);
  p.Port = port;
  p.IsActive = true;
  cfg.PairedPhones.push_back(p);
  return cfg;
}

// A handler that always answers `code` with body "{}"; a long `delay` holds the reply past the end
// of a test, so that server can never win a race.
HttpTestServer::Handler answer(int code, std::chrono::milliseconds delay = 0ms) {
  return [code, delay](const TestRequest&) {
    TestResponse r;
    r.status = code;
    r.body = "{}";
    r.delay = delay;
    return r;
  };
}

std::string portText(const HttpTestServer& s) { return std::to_string(s.port()); }

// ---- Addresses and networks ----------------------------------------------------

TEST(Addresses, ParseAndMaskHelpers) {
  EXPECT_EQ(parseIPv4("192.168.1.9"), 0xC0A80109u);
  EXPECT_EQ(parseIPv4("::ffff:10.0.0.1"), 0x0A000001u);
  EXPECT_FALSE(parseIPv4("phone.local"));
  EXPECT_FALSE(parseIPv4("fe80::1"));
  EXPECT_FALSE(parseIPv4("10.0.0"));
  EXPECT_EQ(ipv4Text(0xC0A80109u), "192.168.1.9");
  EXPECT_EQ(maskPrefixLength(0xFFFFFF00u), 24);
  EXPECT_EQ(maskPrefixLength(0xFFFFFFFFu), 32);
  // An all-zero mask is a valid /0 prefix, so it gives 0 rather than -1; 0xFF00FF00 has a gap of
  // zero bits and gives -1.
  EXPECT_EQ(maskPrefixLength(0), 0);
  EXPECT_EQ(maskPrefixLength(0xFF00FF00u), -1);
}

TEST(Addresses, LocalSubnetsAndBroadcasts) {
  std::vector<NetInterface> ifs = {
      {"lo", true, true, {{"127.0.0.1", "255.0.0.0"}}},          // loopback: skipped
      {"down0", false, false, {{"10.9.9.9", "255.255.255.0"}}},  // down: skipped
      {"eth0",
       true,
       false,
       {{"192.168.1.9", "255.255.255.0"},
        {"fe80::1", "ffff:ffff:ffff:ffff::"},  // IPv6: skipped
        {"10.1.2.3", "255.255.252.0"}}},
      {"map0", true, false, {{"::ffff:172.20.1.1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:0"}}},
      {"odd0", true, false, {{"100.100.1.1", "255.0.255.0"}}},  // not a prefix mask
  };
  std::vector<LocalSubnet> want = {
      {0xC0A80100u, 0xFFFFFF00u},
      {0x0A010000u, 0xFFFFFC00u},
      {0xAC140000u, 0xFFFF0000u},
      {0x64000100u, 0xFF00FF00u},
  };
  EXPECT_EQ(localSubnets(ifs), want);
  std::vector<std::string> bcast;
  for (uint32_t a : localBroadcastAddrs(ifs)) bcast.push_back(ipv4Text(a));
  EXPECT_EQ(bcast, (std::vector<std::string>{"192.168.1.255", "10.1.3.255", "172.20.255.255",
                                             "100.255.1.255"}));
}

TEST(Addresses, SystemInterfacesListLoopback) {
  // Reads the host's interface list only; nothing is sent.
  bool found = false;
  for (const NetInterface& i : systemInterfaces()) {
    for (const auto& a : i.addrs) found |= i.loopback && a.ip == "127.0.0.1";
  }
  EXPECT_TRUE(found);
}

// ---- UDP discovery -------------------------------------------------------------

TEST(Discovery, UnicastCountsByPrefixLength) {
  struct Case {
    std::string mask;
    size_t hosts;
  };
  // 254 and 1022 are 2^8-2 and 2^10-2 hosts; a /21 has 11 host bits, above kDiscoveryMaxHostBits,
  // so it gets none; /30 keeps 2, while /31 and /32 have nothing left once the network and
  // broadcast addresses are removed; a non-prefix mask gets none.
  for (const Case& c : std::vector<Case>{{"255.255.255.0", 254},
                                         {"255.255.252.0", 1022},
                                         {"255.255.248.0", 0},
                                         {"255.255.0.0", 0},
                                         {"255.255.255.252", 2},
                                         {"255.255.255.254", 0},
                                         {"255.255.255.255", 0},
                                         {"255.0.255.0", 0}}) {
    SCOPED_TRACE(c.mask);
    std::vector<NetInterface> ifs = {{"eth0", true, false, {{"10.20.30.40", c.mask}}}};
    std::vector<uint32_t> sent;
    DiscoveryOptions opts;
    opts.interfaces = [&] { return ifs; };
    // The short wait makes the expected "no response" failure quick, and sendTo replaces real
    // sending, so no datagram leaves the process.
    opts.wait = 20ms;
    opts.port = 9;
    opts.sendTo = [&](uint32_t addr, uint16_t port) {
      EXPECT_EQ(port, 9);
      sent.push_back(addr);
    };
    LogCapture log;
    auto r = discoverPhone(Context::background(), opts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no response: i/o timeout");
    EXPECT_EQ(
        log.count(fmt::format("[link] Discovery: sent to {} hosts across 1 subnets", c.hosts)), 1);
    // The unicasts, then the network's broadcast, then the global one.
    LocalSubnet net = localSubnets(ifs)[0];
    ASSERT_EQ(sent.size(), c.hosts + 2);
    EXPECT_EQ(discoveryUnicastHosts(net).size(), c.hosts);
    if (c.hosts > 0) {
      EXPECT_EQ(sent.front(), net.network + 1);
      EXPECT_EQ(sent[c.hosts - 1], (net.network | ~net.mask) - 1);
    }
    EXPECT_EQ(sent[c.hosts], net.network | ~net.mask);
    EXPECT_EQ(sent.back(), 0xFFFFFFFFu);
  }
}

// A UDP responder on a loopback address: answers the first discovery datagram
// with the given datagrams, in order.
class Responder {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back for the
  // test; the thread starts only after fd_ and port_ are set, because run reads them.
  Responder(const std::string& addr, std::vector<std::string> replies)
      : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the join, and run checks it at least every 20 ms, so the destructor
  // returns promptly.
  ~Responder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_; }

 private:
  // The 20 ms poll time-out is what lets run see stop_ even when no datagram arrives.
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Datagrams other than the exact discovery request, or longer than the 64-byte buffer, are
      // ignored.
      if (n < 0 || std::string(buf, static_cast<size_t>(n)) != "quillor-discover") continue;
      // Every request is counted, but only the first is answered, so a test can check that exactly
      // one of discovery's unicasts reached this address.
      if (received_++ > 0) continue;
      for (const auto& r : replies_) {
        ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> replies_;
  std::atomic<bool> stop_{false};
  // Atomic because run increments it on its own thread while received() reads it from the test
  // thread.
  std::atomic<int> received_{0};
  std::thread thread_;
};

DiscoveryOptions loopbackDiscovery(uint16_t port) {
  DiscoveryOptions opts;
  // One interface on 127.0.0.0/24: the unicasts stay on loopback.
  opts.interfaces = [] {
    return std::vector<NetInterface>{{"fake0", true, false, {{"127.0.0.1", "255.255.255.0"}}}};
  };
  opts.port = port;
  opts.globalBroadcast = false;
  opts.wait = 60s;  // ends with the first reply
  return opts;
}

TEST(Discovery, RepliesOverLoopback) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::string url;    // on success
    std::string key;    // on success
    std::string error;  // prefix of the failure
  };
  // The URL pairs the reply's source address with the JSON port, and "tolva" is accepted as a
  // service too; port 0, 70000 and a foreign service are rejected with the datagram quoted, while
  // non-JSON or a string port fail as parse errors. "garbage first" shows that only the first
  // datagram is judged: its parse failure ends discovery although a valid reply follows.
  const std::vector<Case> cases = {
      {"quillor",
       {R"({"service":"quillor","port":8435,"apiKey":"k9"})"},
       "http://127.0.0.5:8435",
       "k9",
       ""},
      {"tolva, no key", {R"({"service":"tolva","port":9000})"}, "http://127.0.0.5:9000", "", ""},
      {"port 0",
       {R"({"service":"quillor","port":0})"},
       "",
       "",
       R"(invalid response: {"service":"quillor","port":0})"},
      {"wrong service", {R"({"service":"other","port":1})"}, "", "", "invalid response: "},
      {"port out of range",
       {R"({"service":"quillor","port":70000})"},
       "",
       "",
       "invalid response: "},
      {"garbage first",
       {"hello?", R"({"service":"quillor","port":8435})"},
       "",
       "",
       "parse response: "},
      {"wrong type", {R"({"service":"quillor","port":"8435"})"}, "", "", "parse response: "},
      {"no reply", {}, "", "", "no response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder phone("127.0.0.5", c.replies);
    DiscoveryOptions opts = loopbackDiscovery(phone.port());
    // With no reply expected, a short wait keeps the failing case fast.
    if (c.replies.empty()) opts.wait = 200ms;
    LogCapture log;
    auto r = discoverPhone(Context::background(), opts);
    EXPECT_EQ(log.count("[link] Discovery: sent to 254 hosts across 1 subnets"), 1);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->apiKey, c.key);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
    // Exactly one discovery request reached the responder each time, so discovery sent a single
    // datagram to each unicast host.
    EXPECT_EQ(phone.received(), 1);
  }
}

TEST(Discovery, PairingRequiredIsLoggedAndAccepted) {
  Responder phone(
      "127.0.0.6",
      {R"({"service":"quillor","port":8435,"deviceId":"PH-1","pairingRequired":true})"});
  LogCapture log;
  // A reply that asks for pairing still yields the phone's URL; it only adds the log line below.
  auto r = discoverPhone(Context::background(), loopbackDiscovery(phone.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->url, "http://127.0.0.6:8435");
  EXPECT_EQ(log.count("[link] Phone found at 127.0.0.6 but requires pairing (deviceId=PH-1). "
                      "Use QUILLOR Redo to pair."),
            1);
}

TEST(Discovery, CancelledContextEndsTheWait) {
  DiscoveryOptions opts = loopbackDiscovery(9);
  // The no-op sender means nothing is ever answered, so only the cancellation 50 ms later can end
  // the 60 s wait.
  opts.sendTo = [](uint32_t, uint16_t) {};
  opts.wait = 60s;
  auto ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->cancel();
  });
  auto r = discoverPhone(ctx, opts);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no response: context canceled");
}

// ---- Candidates and probing ----------------------------------------------------

TEST(Probing, PhoneAddresses) {
  WriteBacks wb;
  auto b = testBridge("http://10.0.0.7:8435", wb);
  // With no pairing, the only candidate is the bridge's target URL.
  EXPECT_EQ(b->phoneAddresses(), std::vector<std::string>{"http://10.0.0.7:8435"});

  b->pairingConfig = pairedWith({"192.168.1.20", "10.0.0.7", "phone.local", "fe80::1"}, 8435);
  EXPECT_EQ(b->phoneAddresses(),
            (std::vector<std::string>{"http://10.0.0.7:8435", "http://192.168.1.20:8435",
                                      "http://phone.local:8435", "http://[fe80::1]:8435",
                                      "http://127.0.0.1:8435"}));

  auto empty = testBridge("", wb);
  EXPECT_TRUE(empty->phoneAddresses().empty());
  empty->pairingConfig = pairedWith({}, 9000);
  // No target and no pairing gives no candidates; a pairing without addresses still adds the
  // loopback candidate.
  EXPECT_EQ(empty->phoneAddresses(), std::vector<std::string>{"http://127.0.0.1:9000"});
}

TEST(Probing, ProbeURLCountsOnly200And403) {
  std::atomic<int> code{200};
  HttpTestServer phone([&](const TestRequest&) {
    TestResponse r;
    r.status = code;
    return r;
  });
  WriteBacks wb;
  auto b = testBridge("", wb);
  b->pairingConfig = pairedWith({}, 1);
  b->pairingConfig->PairedPhones[0].AuthToken = "tok";
  b->apiPort = 7000;
  for (int c : {200, 403, 401, 404, 500}) {
    code = c;
    // Only 200 and 403 count as reachable; 401, 404 and 500 do not.
    EXPECT_EQ(b->probeURL(Context::background(), phone.url()), c == 200 || c == 403) << c;
  }
  EXPECT_FALSE(b->probeURL(Context::background(), "http://127.0.0.2:" + portText(phone)));
  EXPECT_FALSE(b->probeURL(Context::background(), "http://bad host"));
  auto reqs = phone.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp/v1/initialize");
  EXPECT_EQ(reqs[0].body, kProbeBody);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "QUILLOR-Pair mac-1:tok");
}

TEST(Probing, FastestReachableCandidateWins) {
  // The current URL answers only after the test; another candidate at once.
  HttpTestServer slow(answer(200, 600s), "127.0.0.3", 0);
  // Both servers share one port, because a paired phone has a single port for all its addresses.
  HttpTestServer fast(answer(403), "127.0.0.4", slow.port());
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge(slow.url(), wb);
  b->pairingConfig = pairedWith({"127.0.0.3", "127.0.0.4"}, slow.port());
  b->probeAndSelectURL(Context::background());
  EXPECT_EQ(b->targetURL(), fast.url());
  EXPECT_EQ(log.count("[link] Switched to reachable address: " + fast.url() + " (was " +
                      slow.url() + ")"),
            1);
  // Switching to a new URL records exactly one write-back.
  EXPECT_EQ(wb.waitFor(1), std::vector<std::string>{fast.url()});

  // Now the current URL is the fast one: it stays, nothing is written.
  b->probeAndSelectURL(Context::background());
  EXPECT_EQ(b->targetURL(), fast.url());
  EXPECT_EQ(log.count("[link] Primary URL reachable: " + fast.url()), 1);
  EXPECT_EQ(wb.now().size(), 1u);
}

TEST(Probing, NothingReachableWithoutPairingKeepsPrimary) {
  HttpTestServer refusing(answer(401), "127.0.0.3", 0);
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge(refusing.url(), wb);
  // 401 is not reachable, and with no pairing and no interfaces there is no prefix to scan, so no
  // "Scanning" line appears and the primary URL is kept without a write-back.
  b->probeAndSelectURL(Context::background());
  EXPECT_EQ(b->targetURL(), refusing.url());
  EXPECT_EQ(log.count("[link] No known addresses reachable — trying subnet scan"), 1);
  EXPECT_EQ(log.count("Scanning"), 0);
  EXPECT_EQ(log.count("[link] No fallback addresses reachable, keeping primary: " + refusing.url()),
            1);
  EXPECT_TRUE(wb.now().empty());
}

TEST(Probing, SubnetScanTakesOverWhenNoCandidateAnswers) {
  // The phone moved to 127.0.0.7; every known address is dead.
  HttpTestServer phone(answer(200), "127.0.0.7", 0);
  const std::string port = portText(phone);
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge("http://127.0.0.2:" + port, wb);
  b->pairingConfig = pairedWith({"127.0.0.9", "phone.invalid"}, phone.port());
  b->probeAndSelectURL(Context::background());
  EXPECT_EQ(b->targetURL(), phone.url());
  EXPECT_EQ(log.count("[link] Scanning 1 subnet(s) for phone on port " + port + "..."), 1);
  EXPECT_EQ(log.count("[link] Subnet scan found phone at " + phone.url() +
                      " (was http://127.0.0.2:" + port + ")"),
            1);
  EXPECT_EQ(wb.waitFor(1), std::vector<std::string>{phone.url()});
}

// ---- Subnet scan ---------------------------------------------------------------

TEST(SubnetScan, PrefixRules) {
  struct Case {
    std::string address;
    std::string prefix;  // empty: not scanned
  };
  for (const Case& c : std::vector<Case>{{"10.1.2.3", "10.1.2.0"},
                                         {"172.20.1.1", "172.20.1.0"},
                                         {"172.16.0.1", "172.16.0.0"},
                                         {"172.32.0.1", ""},
                                         {"100.100.1.1", "100.100.1.0"},
                                         {"100.128.0.1", ""},
                                         {"192.0.2.5", ""},
                                         {"192.168.1.9", "192.168.1.0"},
                                         {"8.8.8.8", ""},
                                         {"127.0.0.5", "127.0.0.0"},
                                         {"phone.local", ""},
                                         {"fe80::1", ""}}) {
    SCOPED_TRACE(c.address);
    auto p = scanPrefix(c.address);
    EXPECT_EQ(p ? ipv4Text(*p) : "", c.prefix);
  }

  PairedPhone phone;
  phone.Addresses = {"192.168.1.20", "phone.local", "192.168.1.30", "203.0.113.9"};
  std::vector<NetInterface> ifs = {
      {"lo", true, true, {{"127.0.0.1", "255.0.0.0"}}},
      {"down0", false, false, {{"10.9.9.9", "255.255.255.0"}}},
      {"eth0", true, false, {{"10.1.2.3", "255.255.255.0"}, {"192.0.2.5", "255.255.255.0"}}},
      {"wlan0", true, false, {{"192.168.1.9", "255.255.255.0"}}},
  };
  std::vector<std::string> got;
  for (uint32_t p : subnetScanPrefixes(&phone, ifs)) got.push_back(ipv4Text(p));
  EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.0", "10.1.2.0"}));
  EXPECT_TRUE(subnetScanPrefixes(nullptr, {}).empty());
}

TEST(SubnetScan, FindsThePhoneOnLoopback) {
  HttpTestServer phone(answer(403), "127.0.0.8", 0);
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge("", wb);
  b->scanOptions.concurrency = 16;
  // The phone's address gives the prefix; the interface list adds nothing.
  b->pairingConfig = pairedWith({"127.0.0.200"}, phone.port());
  EXPECT_EQ(b->scanSubnetForPhone(Context::background(), phone.port()), phone.url());
  EXPECT_EQ(log.count("[link] Scanning 1 subnet(s) for phone on port " + portText(phone) + "..."),
            1);

  // An interface in 127/8 gives the prefix as well.
  auto viaIf = testBridge("", wb);
  // The interface's /8 mask does not widen the scan: scanPrefix always takes the /24 of the
  // address, here 127.0.0.0.
  viaIf->interfaces = [] {
    return std::vector<NetInterface>{{"fake0", true, false, {{"127.0.0.1", "255.0.0.0"}}}};
  };
  EXPECT_EQ(viaIf->scanSubnetForPhone(Context::background(), phone.port()), phone.url());
}

TEST(SubnetScan, NothingToScanOrNobodyThere) {
  LogCapture log;
  WriteBacks wb;
  auto b = testBridge("", wb);
  b->pairingConfig = pairedWith({"phone.local", "192.0.2.5"}, 8435);
  EXPECT_EQ(b->scanSubnetForPhone(Context::background(), 8435), "");
  EXPECT_EQ(log.count("Scanning"), 0);

  // A prefix, but nothing listens: every host refuses, the scan ends early.
  HttpTestServer gone(answer(200), "127.0.0.3", 0);
  uint16_t port = gone.port();
  gone.stop();
  b->pairingConfig = pairedWith({"127.0.0.3"}, port);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(b->scanSubnetForPhone(Context::background(), port), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, b->scanOptions.deadline);
}

// ---- Waiting for the phone -----------------------------------------------------

TEST(WaitForServer, ErrorStatusMakesSixtyAttempts) {
  HttpTestServer phone(answer(500));
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, clock);
  // Status 500 never counts as ready: all 60 attempts fail, each followed by a fixed 2 s sleep.
  auto st = b->waitForServer(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "server not ready after 60 attempts: unexpected status 500");
  EXPECT_EQ(clock.sleeps(), std::vector<Clock::Duration>(60, 2s));
  for (int a : {11, 21, 31, 41, 51}) {
    EXPECT_EQ(log.count(fmt::format("[link] Re-probing all addresses (attempt {})...", a)), 1);
  }
  EXPECT_EQ(log.count("Re-probing"), 5);
  // 60 health checks plus one probe per re-probe.
  auto reqs = phone.requests();
  // A re-probe runs before attempts 11, 21, 31, 41 and 51, each sending one probe to the only
  // candidate, the target; so 60 health checks plus 5 probes gives 65, and reqs[10] is the first
  // probe, coming right after attempts 1 to 10.
  ASSERT_EQ(reqs.size(), 65u);
  EXPECT_EQ(reqs[0].body, kHealthCheckBody);
  EXPECT_EQ(reqs[10].body, kProbeBody);
  // Error statuses do not produce the "Waiting for QUILLOR" line; in these tests it appears only
  // after dropped connections.
  EXPECT_EQ(log.count("Waiting for QUILLOR"), 0);
}

TEST(WaitForServer, PhoneComesUpAfterSomeAttempts) {
  // Three dropped connections, then two error replies, then ready.
  std::atomic<int> n{0};
  HttpTestServer phone([&](const TestRequest&) {
    TestResponse r;
    int i = ++n;
    if (i <= 3) {
      r.action = TestResponse::Action::kClose;
    } else {
      r.status = i <= 5 ? 503 : 403;
    }
    return r;
  });
  LogCapture log;
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, clock);
  ASSERT_TRUE(b->waitForServer(Context::background()));
  // Dropped connections sleep 1 s, 2 s and 3 s by attempt number, the two 503 replies sleep 2 s
  // each, and the 403 on attempt 6 ends the loop without a sleep.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{1s, 2s, 3s, 2s, 2s}));
  EXPECT_EQ(log.count("[link] Waiting for QUILLOR at " + phone.url() + " (attempt 3): Post"), 1);
  EXPECT_EQ(log.count("[link] QUILLOR is ready at " + phone.url() + " (HTTP 403)"), 1);
}

TEST(WaitForServer, TransportBackoffIsCappedAtFiveSeconds) {
  HttpTestServer gone;
  const std::string url = gone.url();
  gone.stop();
  WriteBacks wb;
  FakeClock clock;
  LogCapture log;
  auto b = testBridge(url, wb, clock);
  auto st = b->waitForServer(Context::background());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("server not ready after 60 attempts: Post \"" + url +
                                               "/mcp/v1/initialize\""))
      << st.error().message();
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 60u);
  // Transport back-off grows by a second per attempt up to a 5 s cap, and a sleep follows every
  // failed attempt, the last one included, giving 60 sleeps.
  EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin(), sleeps.begin() + 6),
            (std::vector<Clock::Duration>{1s, 2s, 3s, 4s, 5s, 5s}));
  EXPECT_EQ(sleeps.back(), 5s);
  EXPECT_EQ(log.count("[link] Waiting for QUILLOR at " + url + " (attempt 60): "), 1);
}

// The link counts as starting while the first attempt is under way and
// after it found the phone, until the bring-up ends; an attempt that finds
// no phone (no answer, or an answer other than 200 or 403) ends it.
TEST(WaitForServer, LinkIsStartingUntilAnAttemptMissesThePhone) {
  struct Case {
    const char* name;
    std::vector<int> answers;  // per attempt; 0 drops the connection
    bool startingAfter;
  };
  const Case cases[] = {
      {"ready at once", {200}, true},
      {"refused at once", {403}, true},
      {"error first", {503, 200}, false},
      {"no answer first", {0, 200}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> n{0};
    std::vector<bool> startingDuring(c.answers.size());
    // Declared before the server so the handler can reach it by reference; it is set before
    // waitForServer sends the first request.
    std::shared_ptr<bridge> b;
    HttpTestServer phone([&](const TestRequest&) {
      const size_t i = n++;
      startingDuring[i] = b->linkStarting();
      TestResponse r;
      if (c.answers[i] == 0) {
        r.action = TestResponse::Action::kClose;
      } else {
        r.status = c.answers[i];
      }
      return r;
    });
    WriteBacks wb;
    FakeClock clock;
    b = testBridge(phone.url(), wb, clock);
    ASSERT_TRUE(b->waitForServer(Context::background()));
    ASSERT_EQ(n.load(), c.answers.size());
    EXPECT_TRUE(startingDuring[0]);
    EXPECT_EQ(b->linkStarting(), c.startingAfter);
    // Closing connReady ends the bring-up, after which the link no longer counts as starting in
    // any case.
    b->connReady.close();
    EXPECT_FALSE(b->linkStarting());
  }
}

TEST(WaitForServer, CancellationIsNoticedAtTheNextAttempt) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<int> n{0};
  HttpTestServer phone([&](const TestRequest&) {
    // Cancelling during the third request is noticed before a fourth is sent, so exactly three
    // requests arrive and the error carries kCanceled.
    if (++n == 3) ctx->cancel();
    TestResponse r;
    r.status = 500;
    return r;
  });
  WriteBacks wb;
  FakeClock clock;
  auto b = testBridge(phone.url(), wb, clock);
  auto st = b->waitForServer(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context cancelled while waiting for server: context canceled");
  EXPECT_TRUE(st.error().is(kCanceled));
  EXPECT_EQ(n.load(), 3);
}

}  // namespace
}  // namespace quillor
