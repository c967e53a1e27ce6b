// The API server against strangers on the network, in this process: the
// test moves into a network namespace of its own, where loopback carries
// addresses that the server sees as peers on the network (10.77.0.0/16).
// The server's time-outs, lingering closes and log budget run on a clock
// that moves only when the test says, so a flood of 30 s takes what its
// connections take, and the strangers' closes linger as long as they like.
//
//   - Strangers who send a request without a token, take their 403 and
//     leave the server lingering over the close, reopening as they go, fill
//     the network's room: the paired phone from an address config.json does
//     not list is answered every time, and so are the phone at its listed
//     address and this Mac.
//   - Strangers who hold every connection they can get and send nothing,
//     on the caller's own address or on twenty others, never keep out a
//     caller with a token, however slowly its head arrives.
//   - Strangers with one idle connection on each of many addresses (or two),
//     reopened as soon as the server closes them, never push out a caller
//     with a token whose head comes slowly: the connections that give way
//     are those of addresses lately refused or closed to make room.
//   - A flood from 130 or 250 addresses that begins while a caller's slow
//     head is on its way never shuts the caller out.
//   - Strangers who send nothing hold back no caller's first request, however
//     they reopen their connections, through however many addresses, or
//     when they begin again before each request.
//   - Strangers who send part of a head and leave each connection before
//     finishing it, reopening another, mark their addresses: a caller's first
//     request from a new address is answered every time.
//   - Each connection that gives way is closed, also when two give way to
//     one new connection.
//   - A program on this Mac leaking idle connections past loopback's room
//     leaves the network its own: the phone from an address config.json does
//     not list is answered.
//   - A flood of refused requests with long paths, closed and reopened every
//     50 ms for 30 s, from few addresses or many, adds less than 64 KB to
//     the log, and a summary a minute tells of the refusals it left out;
//     this Mac's and the phone's refusals are still logged meanwhile.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/api/api_server.h"
#include "bridge/link/bridge.h"
#include "bridge/link/pairing_config.h"
#include "common/crypto.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/network_callers.h"
#include "tests/support/sanitized_build.h"
#include "tests/support/service_peers.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::exchangeFrom;
using testing::HeldConnections;
using testing::httpStatusOf;
using testing::LogCapture;

const bool kIsolated = testing::enterLoopbackNetns();

// The address the callers dial: the server listens on all of them.
const std::string kServerAddress = "10.77.0.254";
// The paired phone's address as config.json lists it, and the one it has
// moved to.
const std::string kPhoneAddress = "10.77.0.200";
const std::string kMovedPhoneAddress = "10.77.0.99";
// Strangers' addresses, and more of them, through which strangers rotate
// (a network on loopback).
constexpr int kStrangers = 250;
std::string stranger(int i) { return fmt::format("10.77.{}.{}", 1 + i / 250, 1 + i % 250); }
const std::string kRotationNetwork = "10.78.0.0/16";
std::string rotating(int i) { return fmt::format("10.78.{}.{}", i / 250, 1 + i % 250); }
// Callers at a new address for each request: a phone that has moved again.
std::string newCaller(int i) { return fmt::format("10.77.3.{}", 1 + i % 250); }
// A request head's first part, without its end: what strangers who send
// part of a head send.
constexpr std::string_view kPartOfAHead = "POST /api/v1/status HTTP/1.1\r\nHost: 10.77.0.254\r\n";
// The caps of a daemon whose descriptor limit is 1,024: the network's room
// is 128, 32 per address.
const APIConnectionCaps kCaps = apiConnectionCaps(1024);
// What this process asks for itself: a flood holds over a thousand
// connections on both sides.
constexpr uint64_t kTestFiles = 8192;

constexpr std::string_view kMacId = "MAC-STRANGERS-0001";
constexpr std::string_view kPhoneId = "PHONE-STRANGERS-0001";
const std::string kSecret = base64Encode(std::string(32, '\x33'));

std::string phoneAuth() {
  return fmt::format("Authorization: QUILLOR-Pair {}:{}\r\n", kPhoneId,
                     *deriveAuthToken(kSecret, kPhoneId, kMacId));
}

// The bytes the log's lines take, as the log file would hold them.
size_t logBytes(LogCapture& log) {
  size_t n = 0;
  for (const std::string& line : log.lines()) n += line.size();
  return n;
}

// What the log tells of the network's strangers (the moved phone among
// them), not of the phone's listed address or this Mac.
testing::RefusalLog strangersLog(LogCapture& log) {
  return testing::readRefusalLog(log.text(), [](std::string_view address) {
    return address != kPhoneAddress && !address.starts_with("127.");
  });
}

// A server paired with one phone, which config.json lists at kPhoneAddress,
// serving on a free port with the caps of a daemon with 1,024 descriptors.
class StrangersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kIsolated) << "needs a network namespace of its own (run as root)";
    testing::raiseOpenFiles(kTestFiles);
    static const bool addressed = [] {
      std::vector<std::string> addresses = {kServerAddress, kPhoneAddress, kMovedPhoneAddress,
                                            kRotationNetwork};
      for (int i = 0; i < kStrangers; ++i) addresses.push_back(stranger(i));
      for (int i = 0; i < 250; ++i) addresses.push_back(newCaller(i));
      return testing::addLoopbackAddresses(addresses);
    }();
    ASSERT_TRUE(addressed) << "could not add the callers' addresses to loopback";

    auto b = newBridge("http://127.0.0.1:1", "");
    PairedPhone phone;
    phone.DeviceId = std::string(kPhoneId);
    phone.SharedSecret = kSecret;
    phone.Addresses = {kPhoneAddress};
    b->pairingConfig.emplace();
    b->pairingConfig->DeviceId = std::string(kMacId);
    b->pairingConfig->PairedPhones = {phone};
    server_ = std::make_unique<APIServer>(b, 0, APISubsystems{}, clock_);
    server_->limits.caps = kCaps;
    server_->limits.baseThreads = 2;
    server_->registerBuiltinRoutes({});
    serving_ = std::thread([this] { server_->start(root_); });
    port_ = static_cast<int>(server_->waitListening());
    ASSERT_GT(port_, 0);
  }

  void TearDown() override { stop(); }

  // Stops the server and waits until it has.
  void stop() {
    root_->cancel();
    if (serving_.joinable()) serving_.join();
  }

  // A whole request for `path` with `headers` to the server at `host`,
  // after which the connection closes.
  std::string request(const std::string& path, const std::string& headers = "",
                      const std::string& host = kServerAddress) const {
    return fmt::format(
        "POST {} HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n{}Content-Length: 0\r\n\r\n", path,
        host, port_, headers);
  }

  // The HTTP status of `request` sent from `source` (0: no answer).
  int ask(const std::string& source, const std::string& request) {
    return httpStatusOf(exchangeFrom(
        source, source.starts_with("127.") ? "127.0.0.1" : kServerAddress, port_, request));
  }

  // A flood of refused requests with paths of 2 KB: each of `addresses`
  // opens `perAddress` connections and sends one request on each, reads
  // what the server answers and closes them all, every `every` for 30 s of
  // the server's clock. Halfway, a web page on this Mac and the phone
  // without its token are refused too. The number of 403s read.
  int64_t flood(int addresses, int perAddress, Clock::Duration every, LogCapture& log) {
    const std::string refused = request("/api/v1/status/" + std::string(2048, 'x'));
    const int rounds = static_cast<int>(30s / every);
    int64_t refusals = 0;
    for (int round = 0; round < rounds; ++round) {
      std::vector<int> fds;
      for (int a = 0; a < addresses; ++a) {
        for (int k = 0; k < perAddress; ++k) {
          fds.push_back(testing::dialFrom(stranger(a), kServerAddress, port_, true));
        }
      }
      for (int fd : fds) {
        if (fd < 0) continue;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 10'000) > 0) ::send(fd, refused.data(), refused.size(), MSG_NOSIGNAL);
      }
      // Each is answered and closed, or closed unanswered, by the server.
      for (int fd : fds) {
        if (fd < 0) continue;
        std::string in;
        char buf[4096];
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 60'000) <= 0) break;
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        if (httpStatusOf(in) == 403) ++refusals;
        ::close(fd);
      }
      clock_.advance(every);
      if (round == rounds / 2) {
        EXPECT_EQ(ask("127.0.0.1",
                      request("/api/v1/status", "Origin: http://evil.example\r\n", "127.0.0.1")),
                  403);
        EXPECT_EQ(ask(kPhoneAddress, request("/api/v1/status")), 403);
        EXPECT_EQ(log.count("BLOCKED unauthenticated request from 127.0.0.1:"), 1) << log.text();
        EXPECT_EQ(log.count("BLOCKED unauthenticated request from 10.77.0.200:"), 1) << log.text();
      }
    }
    return refusals;
  }

  // Strangers open one connection on each of `addresses` addresses, each
  // sending part of a head and reopened as soon as the server closes it,
  // from the moment the first piece of a request has come from the phone at
  // an address config.json does not list, its head in two pieces 200 ms
  // apart; the phone asks again and again. It is answered every time: the
  // flood's connections came after its own and give way before it, and once
  // the gate has seen its token its address counts with the phones' share.
  // Before, at the first overflow its connection, the oldest without a head,
  // gave way, its address was marked for it, and from then on it was refused
  // as often as it asked. (The flood begins once the first piece is sent,
  // so the caller's connection is in the server's queue before any of the
  // flood's, however busy the machine.)
  void lateFlood(int addresses) {
    std::vector<std::string> sources;
    for (int i = 0; i < addresses; ++i) sources.push_back(stranger(i));
    std::optional<HeldConnections> flood;
    constexpr int kTries = 12;
    const testing::Answers answers = testing::askInTurn(
        kTries,
        [&] {
          return httpStatusOf(
              testing::exchangeInPieces(kMovedPhoneAddress, kServerAddress, port_,
                                        request("/api/v1/status", phoneAuth()), 200ms, [&] {
                                          if (!flood) {
                                            flood.emplace(sources, kServerAddress, port_, addresses,
                                                          std::string(kPartOfAHead));
                                          }
                                        }));
        },
        fmt::format("a flood from {} addresses beginning during the caller's head", addresses));
    EXPECT_EQ(answers.count(200), kTries);
    // The flood filled the network's room meanwhile.
    EXPECT_TRUE(eventually([&] { return server_->openConnections() >= kCaps.remote; }));
  }

  FakeClock clock_;  // before the server, which holds it
  std::unique_ptr<APIServer> server_;
  Context::Ptr root_ = Context::withCancel(Context::background());
  std::thread serving_;
  int port_ = 0;
};

TEST_F(StrangersTest, StrangersLeavingTheirRefusalsLingeringNeverKeepOutACallerWithAToken) {
  LogCapture log;
  // 20 addresses with 40 connections each: each sends a request without a
  // token, reads its 403 and the server's close, and keeps its own side
  // open (the server lingers over the close as long as it does), while a
  // new connection takes its place.
  constexpr int kAddresses = 20, kPerAddress = 40;
  std::vector<std::string> sources;
  for (int i = 0; i < kAddresses; ++i) sources.push_back(stranger(i));
  HeldConnections flood({.sources = sources,
                         .dest = kServerAddress,
                         .port = port_,
                         .count = kAddresses * kPerAddress,
                         .start = request("/api/v1/status"),
                         .keepAnswered = true});
  // They fill the network's room.
  ASSERT_TRUE(eventually([&] {
    return server_->openConnections() >= kCaps.remote && flood.answered() > kCaps.remote;
  })) << server_->openConnections()
      << " open, " << flood.answered() << " answered";

  // The phone from an address config.json does not list is answered each
  // time, while the flood goes on.
  const int64_t before = flood.answered();
  const testing::Answers moved = testing::askInTurn(
      30, [&] { return ask(kMovedPhoneAddress, request("/api/v1/status", phoneAuth())); },
      "the phone from an address not listed, during the flood");
  for (size_t i = 0; i < moved.statuses.size(); ++i) EXPECT_EQ(moved.statuses[i], 200) << i;
  // The flood went on meanwhile: the server still answers strangers. (The
  // phone's 30 answers can all come within one pass of the flood's thread
  // over its 800 connections, so its count may move only after them.)
  EXPECT_TRUE(eventually([&] { return flood.answered() > before; }))
      << flood.answered() << " answered, " << before << " before the phone's requests";
  // So are the phone at its listed address and this Mac.
  EXPECT_EQ(ask(kPhoneAddress, request("/api/v1/status", phoneAuth())), 200);
  EXPECT_EQ(ask("127.0.0.1", request("/api/v1/status", "", "127.0.0.1")), 200);

  // Their thousands of refusals, refused connections and connections given
  // way took one budget's lines: the server's clock has not moved, so no
  // more than its burst.
  const int lines = strangersLog(log).lines;
  EXPECT_GE(lines, 1) << log.text();
  EXPECT_LE(lines, static_cast<int>(kAPIRefusalLogLimits.burst)) << log.text();
  // When the server stops, a summary tells of the rest: the refusals, and
  // apart from them the connections closed to make room.
  const int64_t refusals = flood.answered();
  stop();
  const testing::RefusalLog told = strangersLog(log);
  EXPECT_GE(told.summarized - told.closed, refusals - lines) << log.text();
  EXPECT_GT(told.closed, 0) << log.text();
  EXPECT_NE(log.text().find(" more refusals and "), std::string::npos) << log.text();
}

// Strangers hold every connection they can get, sending nothing, and open a
// new one as soon as one is closed: on the caller's own address (another
// app on the phone, a device behind the same router), listed in
// config.json or not, or on twenty addresses of their own. A caller with a
// token is answered 19 times of 20 at least, its head sent at once or in
// two pieces up to 200 ms apart.
TEST_F(StrangersTest, IdleStrangersNeverKeepOutACallerWithATokenHoweverSlowlyItsHeadArrives) {
  struct Case {
    std::string_view name;
    std::vector<std::string> strangers;  // their addresses
    int perAddress;                      // the connections each keeps open
    std::string caller;                  // the caller's address
    std::chrono::milliseconds gap;       // between the two pieces of its head
  };
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(stranger(i));
  std::vector<Case> cases = {
      {"strangers on the caller's address, which config.json does not list",
       {kMovedPhoneAddress},
       40,
       kMovedPhoneAddress,
       0ms},
      {"strangers on the phone's address in config.json", {kPhoneAddress}, 40, kPhoneAddress, 0ms},
  };
  for (const auto gap : {0ms, 5ms, 20ms, 50ms, 200ms}) {
    cases.push_back({"20 addresses with 40 connections each", twenty, 40, kMovedPhoneAddress, gap});
  }
  constexpr int kTries = 20, kWant = 19;
  LogCapture log;
  for (const Case& c : cases) {
    const std::string what =
        fmt::format("{}; the caller at {}, its head {} ms apart", c.name, c.caller, c.gap.count());
    SCOPED_TRACE(what);
    // Each flood comes a while after the last has gone, whose marks have
    // faded: the strangers who left its connections marked their addresses
    // (the first one's, the caller's own), from which a newcomer may close
    // only connections of marked addresses (see connection_admission.h).
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 0; }));
    clock_.advance(15min);
    const int count = static_cast<int>(c.strangers.size()) * c.perAddress;
    HeldConnections flood(c.strangers, kServerAddress, port_, count, "");
    // They hold all the connections open to them, and reopen those closed.
    const int held = std::min(count, c.strangers.size() == 1 ? kCaps.perPeer : kCaps.remote);
    ASSERT_TRUE(eventually([&] {
      return server_->openConnections() >= held && flood.dialled() > 2 * count;
    })) << server_->openConnections()
        << " open, " << flood.dialled() << " dialled";
    const testing::Answers answers = testing::askInTurn(
        kTries,
        [&] {
          return httpStatusOf(testing::exchangeInPieces(
              c.caller, kServerAddress, port_, request("/api/v1/status", phoneAuth()), c.gap));
        },
        what);
    EXPECT_GE(answers.count(200), kWant);
  }
  // Each stranger's new connection took the place of another, but for a
  // few at a flood's start: from an address lately closed to make room,
  // while only connections of clean addresses could give way, it was
  // refused. When the server stops, the summary tells of both, apart.
  stop();
  const testing::RefusalLog told = strangersLog(log);
  for (const std::string& line : log.messages()) {
    if (line.find("\u2026") != std::string::npos) std::printf("%s\n", line.c_str());
  }
  EXPECT_NE(log.text().find("connections closed to make room from"), std::string::npos)
      << log.text();
  EXPECT_GT(told.closed, 1000);
  EXPECT_LT(told.summarized - told.closed, told.closed / 20);
}

// Strangers spread one or two idle connections over each of many
// addresses, more than the network's room holds, and open a new one as soon
// as the server closes one (thousands a second), for two seconds and more:
// a caller with a token at an address of its own, its head in two pieces up
// to a second apart, is answered 19 times of 20 at least. (Before the flood's
// connections have waited 2 s, nothing tells them from the caller's: see
// the limits.) Once, the oldest connection gave way once every address held
// as many: the slow head, after some 128 others.
TEST_F(StrangersTest, StrangersOnManyAddressesNeverPushOutACallerWhoseHeadComesSlowly) {
  struct Case {
    int addresses, perAddress;
    std::chrono::milliseconds gap;
    int tries;
  };
  const Case cases[] = {
      {130, 1, 200ms, 20}, {250, 1, 200ms, 20}, {200, 2, 200ms, 20},
      {130, 1, 50ms, 20},  {250, 1, 1000ms, 5},
  };
  LogCapture log;
  for (const Case& c : cases) {
    const std::string what =
        fmt::format("{} addresses x {} idle connections; the caller's head {} ms apart",
                    c.addresses, c.perAddress, c.gap.count());
    SCOPED_TRACE(what);
    std::vector<std::string> sources;
    for (int i = 0; i < c.addresses; ++i) sources.push_back(stranger(i));
    const int count = c.addresses * c.perAddress;
    HeldConnections flood(sources, kServerAddress, port_, count, "");
    ASSERT_TRUE(eventually([&] {
      return server_->openConnections() >= kCaps.remote && flood.dialled() > 2 * count;
    })) << server_->openConnections()
        << " open, " << flood.dialled() << " dialled";
    // The flood has lasted a while: its connections have waited long
    // enough without a head to give way first, marking their addresses.
    clock_.advance(kAPIHeadlessStale);
    const int64_t aged = flood.dialled();
    ASSERT_TRUE(eventually([&] { return flood.dialled() > aged + 2 * count; }));
    const testing::Answers answers = testing::askInTurn(
        c.tries,
        [&] {
          return httpStatusOf(testing::exchangeInPieces(kMovedPhoneAddress, kServerAddress, port_,
                                                        request("/api/v1/status", phoneAuth()),
                                                        c.gap));
        },
        what);
    EXPECT_GE(answers.count(200), c.tries - 1);
    // The flood went on meanwhile, its connections pushing out one another.
    const int64_t before = flood.dialled();
    EXPECT_TRUE(eventually([&] { return flood.dialled() > before + count; }));
  }
}

TEST_F(StrangersTest, AFloodFrom130AddressesBeginningDuringASlowHeadNeverShutsTheCallerOut) {
  lateFlood(130);
}

TEST_F(StrangersTest, AFloodFrom250AddressesBeginningDuringASlowHeadNeverShutsTheCallerOut) {
  lateFlood(250);
}

// Strangers who send nothing hold the network's room from 130 or 250
// addresses, each closing its connection itself after 1.5 s and opening
// another, so that none ever waits 2 s; or from 130 connections each opened
// again from the next of 5,000 addresses; or in a flood of 130 begun again
// 50 ms before each request. The phone asks from a new address each time
// (its token never seen there), its head in two pieces up to a second apart:
// it is answered every time, at once, though the server's clock stands still
// (so nothing ever waits 2 s). The connections that gave way were the
// strangers': they have sent nothing. Before, a stranger's next connection
// made the caller's, the youngest, give way: none was answered.
TEST_F(StrangersTest, StrangersWhoSendNothingNeverHoldBackAFirstRequest) {
  enum Kind { kReopening, kRotating, kAgain };
  struct Case {
    std::string_view name;
    Kind kind;
    int count;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"130 addresses, each connection reopened after 1.5 s", kReopening, 130, 200ms},
      {"250 addresses, each connection reopened after 1.5 s", kReopening, 250, 1000ms},
      {"130 connections rotating through 5,000 addresses", kRotating, 130, 200ms},
      {"130 addresses, begun again 50 ms before each request", kAgain, 130, 200ms},
  };
  int caller = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> sources;
    for (int i = 0; i < (c.kind == kRotating ? 5000 : c.count); ++i) {
      sources.push_back(c.kind == kRotating ? rotating(i) : stranger(i));
    }
    const HeldConnections::Options flooding{.sources = sources,
                                            .dest = kServerAddress,
                                            .port = port_,
                                            .count = c.count,
                                            .reopenAfter = c.kind == kReopening ? 1500ms : 0ms,
                                            .rotate = c.kind == kRotating};
    std::optional<HeldConnections> flood;
    if (c.kind != kAgain) {
      flood.emplace(flooding);
      ASSERT_TRUE(eventually([&] {
        return server_->openConnections() >= kCaps.remote && flood->dialled() > 2 * c.count;
      })) << server_->openConnections()
          << " open, " << flood->dialled() << " dialled";
    }
    const int tries = c.gap >= 1000ms ? 5 : 10;
    const testing::Answers answers = testing::askInTurn(
        tries,
        [&] {
          if (c.kind == kAgain) {
            flood.reset();
            flood.emplace(flooding);
            std::this_thread::sleep_for(50ms);
          }
          return httpStatusOf(testing::exchangeInPieces(newCaller(caller++), kServerAddress, port_,
                                                        request("/api/v1/status", phoneAuth()),
                                                        c.gap));
        },
        fmt::format("{}; a caller at a new address, its head {} ms apart", c.name, c.gap.count()));
    EXPECT_EQ(answers.count(200), tries);
    // The tokens the gate saw put the callers' addresses with the phones'
    // share for ten minutes: the next case's are new ones all the same.
    flood.reset();
    ASSERT_TRUE(eventually([&] { return server_->openConnections() == 0; }));
  }
}

// Strangers on 130 addresses send part of a head on each connection, close it
// themselves after 300 ms and open another. Closing a connection before its
// head marks its address: once each has done so, the phone asking from a new
// address each time, its head in two pieces 200 ms apart, is answered every
// time, though the server's clock stands still. Before, nothing marked them
// and none was answered.
TEST_F(StrangersTest, StrangersWhoLeaveTheirHeadsUnfinishedHoldBackNoFirstRequest) {
  constexpr int kAddresses = 130;
  std::vector<std::string> sources;
  for (int i = 0; i < kAddresses; ++i) sources.push_back(stranger(i));
  HeldConnections flood({.sources = sources,
                         .dest = kServerAddress,
                         .port = port_,
                         .count = kAddresses,
                         .start = std::string(kPartOfAHead),
                         .reopenAfter = 300ms});
  // Each has left one connection at least.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(eventually([&] {
    return server_->openConnections() >= kCaps.remote && flood.dialled() > 3 * kAddresses;
  })) << server_->openConnections()
      << " open, " << flood.dialled() << " dialled";
  int caller = 100;
  constexpr int kTries = 10;
  const testing::Answers answers = testing::askInTurn(
      kTries,
      [&] {
        return httpStatusOf(testing::exchangeInPieces(newCaller(caller++), kServerAddress, port_,
                                                      request("/api/v1/status", phoneAuth()),
                                                      200ms));
      },
      "strangers leaving their heads unfinished; a caller at a new address each time");
  EXPECT_EQ(answers.count(200), kTries);
}

// The phone at an address config.json does not list holds the 32 connections
// its address may, sent from before it showed its token (so they count with
// the network's share), and one after; the phones' share is full. Its next
// connection makes one of its own give way (its address at its cap) and
// then one of the phones' share (the share full): both are closed, and the
// server counts as open what is open. Before, the first stayed open,
// no longer counted.
TEST_F(StrangersTest, EveryConnectionThatGivesWayIsClosed) {
  const std::string moved = kMovedPhoneAddress, other = stranger(200);
  struct Held {
    std::string from;
    int fd;
  };
  std::vector<Held> held;
  const auto hold = [&](const std::string& from, int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = testing::dialFrom(from, kServerAddress, port_, false);
      ASSERT_GE(fd, 0);
      held.push_back({from, fd});
    }
  };
  const auto stillOpen = [&] {
    int n = 0;
    for (const Held& h : held) n += testing::stillOpen(h.fd) ? 1 : 0;
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(hold(moved, kCaps.perPeer));
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == kCaps.perPeer; }));
  // Its token: its oldest idle connection gives way to the request.
  ASSERT_EQ(ask(moved, request("/api/v1/status", phoneAuth())), 200);
  ASSERT_EQ(ask(other, request("/api/v1/status", phoneAuth())), 200);
  ASSERT_TRUE(eventually([&] { return stillOpen() == kCaps.perPeer - 1; }));
  // The phones' share: the listed address's, the other's and one more of
  // the moved phone's.
  ASSERT_NO_FATAL_FAILURE(hold(kPhoneAddress, kCaps.perPeer));
  ASSERT_NO_FATAL_FAILURE(hold(other, kCaps.phones - kCaps.perPeer - 1));
  ASSERT_NO_FATAL_FAILURE(hold(moved, 1));
  const int before = static_cast<int>(held.size()) - 1;
  ASSERT_TRUE(eventually([&] { return server_->openConnections() == before; }))
      << server_->openConnections() << " open, " << before << " held";
  // The next.
  ASSERT_NO_FATAL_FAILURE(hold(moved, 1));
  EXPECT_TRUE(eventually([&] { return stillOpen() == before + 1 - 2; }))
      << stillOpen() << " still open of " << before + 1;
  EXPECT_TRUE(eventually([&] { return server_->openConnections() == stillOpen(); }))
      << server_->openConnections() << " counted, " << stillOpen() << " open";
  for (const Held& h : held) ::close(h.fd);
}

// A program on this Mac leaks idle connections, more than the total, and
// opens a new one for each the server closes: loopback takes its room and
// no more, and the phone from an address config.json does not list is
// answered every time, as is the phone at its listed address.
TEST_F(StrangersTest, LoopbackLeakingConnectionsLeavesTheNetworkItsRoom) {
  LogCapture log;
  constexpr int kLeaked = 1000;
  ASSERT_GT(kLeaked, kCaps.loopback());
  HeldConnections leak({"127.0.0.1"}, "127.0.0.1", port_, kLeaked, "");
  ASSERT_TRUE(eventually([&] {
    return server_->openConnections() >= kCaps.loopback() && leak.dialled() > 2 * kLeaked;
  })) << server_->openConnections()
      << " open, " << leak.dialled() << " dialled";
  EXPECT_EQ(server_->openConnections(), kCaps.loopback());
  const testing::Answers moved = testing::askInTurn(
      20, [&] { return ask(kMovedPhoneAddress, request("/api/v1/status", phoneAuth())); },
      "the phone from an address not listed, while loopback leaks");
  for (size_t i = 0; i < moved.statuses.size(); ++i) EXPECT_EQ(moved.statuses[i], 200) << i;
  EXPECT_EQ(ask(kPhoneAddress, request("/api/v1/status", phoneAuth())), 200);
  EXPECT_TRUE(
      log.waitFor(fmt::format("Refusing connections from 127.0.0.1: connections from "
                              "this Mac at the limit of {}",
                              kCaps.loopback())))
      << log.text();
}

// The flood of 24 addresses with 8 connections each, every 50 ms; and one
// from as many addresses with a connection each (every 250 ms, which
// makes it no lighter for the log: the budget counts time, not callers).
// A sanitized build, where each connection costs many times as much, sends a
// quarter of them: still hundreds of refusals for every line the budget
// lets through.
TEST_F(StrangersTest, AFloodOfRefusalsAddsLessThan64KBToTheLogIn30Seconds) {
  struct Case {
    int addresses, perAddress;
    std::chrono::milliseconds every;
  };
  constexpr int kShare = testing::kSanitizedBuild ? 4 : 1;
  for (const Case c : {Case{24, 8 / kShare, 50ms}, Case{kStrangers, 1, 250ms * kShare}}) {
    const std::string what =
        fmt::format("{} addresses x {} connections, reopened every {} ms for 30 s", c.addresses,
                    c.perAddress, c.every.count());
    SCOPED_TRACE(what);
    LogCapture log;
    const int64_t refusals = flood(c.addresses, c.perAddress, c.every, log);
    const size_t bytes = logBytes(log);
    std::printf("%s: %lld refusals, %d lines about them, %zu bytes of log\n", what.c_str(),
                static_cast<long long>(refusals), strangersLog(log).lines, bytes);
    EXPECT_GT(refusals, 30s / c.every * c.addresses * c.perAddress / 2);
    EXPECT_LT(bytes, 64u << 10) << log.text();
    for (const std::string& line : log.lines()) EXPECT_LE(line.size(), 400u) << line;
    // A minute after the first line held back, its summary tells of every
    // refusal left out.
    clock_.advance(30s);
    ASSERT_TRUE(log.waitFor("more refusals")) << log.text();
    EXPECT_GE(strangersLog(log).summarized + strangersLog(log).lines, refusals) << log.text();
    // The next case starts with the budget full.
    clock_.advance(1h);
  }
}

}  // namespace
}  // namespace quillor
