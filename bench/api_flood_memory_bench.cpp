// api_flood_memory_bench: the daemon's resident memory through connection
// floods on its local API, and 30 s after each.
//
// A real quillor-bridge daemon (its phone unreachable) gets floods of the
// shapes an attacker would send, one kind after another, each in rounds
// with a rest after every round. A connection that the daemon closes or
// refuses is opened again after a short pause, as an attacker would. The
// kinds:
//   big-heads          1,000 loopback connections that each send a request
//                      line and 60 KB of header lines without the blank line
//                      that ends a head, then wait;
//   big-heads-few      60 such: fewer connections than make a burst of
//                      connections, though the heads they hold do;
//   big-heads-network  800 such from 20 addresses on the network, 40 each,
//                      without a token;
//   big-heads-both     big-heads and big-heads-network at once;
//   refused            20 addresses on the network, 75 connections each,
//                      sending a request without a token, reading the 403
//                      and holding their side open for a while as a new one
//                      takes their place;
//   idle               1,500 loopback connections that send nothing;
//   slow-heads         1,500 loopback connections that send a head a line a
//                      second, never finishing it;
//   keep-alives        1,500 loopback connections that ask for status once a
//                      second on the same connection;
//   mixed              1,500 loopback connections, a third of each of the
//                      three above.
// Each kind runs against a daemon of its own. Printed beside the daemon's
// resident memory at rest before the first round: the peak resident memory
// (VmHWM, reset before each round) and the peak number of threads during
// each round, and the resident memory and threads at the end of each rest.
// With --old-bridge the same floods run against that build too, in the same
// session, and its figures stand in brackets. The targets: at the end of
// every rest (30 s by default) within 10 MB of rest before the floods; the
// peak of a flood of big heads at most kBigHeadPeakMB.
// With --status one loopback client asks for status on one kept-alive
// connection, a request after each answer, through every round, and the
// answers it got a second and its worst wait stand beside the memory; the
// floods are then big-heads and idle-1000 (1,000 loopback connections that
// send nothing) unless --floods says otherwise, and the status rate during
// big heads is printed over the rate during idle connections, round by
// round (target: at least kStatusRatioTarget).
// It is a measurement, not a test: it exits 0 whatever the figures, and 2
// only when it cannot run at all.
//
// The network's addresses are extra addresses on loopback, so the program
// moves into a network namespace of its own first (as root), whatever
// namespace it was started in.
//
// Usage: api_flood_memory_bench [--bridge PATH] [--old-bridge PATH]
//                               [--floods KIND,...] [--rounds R]
//                               [--flood S] [--rest S] [--status]
// (defaults: the build's quillor-bridge, every kind, 2 rounds each of 10 s
// floods and 30 s rests).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bench/bench_stats.h"

namespace {

using namespace std::chrono_literals;
using quillor::bench::die;
using quillor::bench::procStatusKiB;
using quillor::bench::settledKiB;

using SteadyClock = std::chrono::steady_clock;

// A closed or refused connection is opened again after this pause.
constexpr auto kReconnectPause = 100ms;
// A slow head sends a line, a keep-alive a request, this often.
constexpr auto kTrickle = 1s;
// A refused stranger holds its side of an answered connection this long.
constexpr auto kHoldAnswered = 3s;
// What a big head sends before it waits.
constexpr size_t kBigHeadBytes = 60 << 10;
// The network's addresses: strangers, and the daemon's own address there.
constexpr int kStrangers = 20;
const char* const kDaemonAddress = "10.77.0.254";
std::string stranger(int i) { return fmt::format("10.77.0.{}", i + 1); }
// Targets: memory at the end of a rest beside rest before the floods, and
// the peak of a flood of big heads.
constexpr double kAfterTargetMB = 10;
constexpr double kBigHeadPeakMB = 100;
// Status answers a second during big heads over those during idle
// connections.
constexpr double kStatusRatioTarget = 0.8;

// What a connection sends.
enum class Kind { kIdle, kSlowHead, kKeepAlive, kBigHead, kRefused };

// One connection of a flood.
struct Conn {
  Kind kind = Kind::kIdle;
  int source = -1;  // index of a stranger's address; -1: loopback
  int fd = -1;
  bool connected = false;
  // When it is opened again (closed), or sends its next piece (open).
  SteadyClock::time_point due{};
  int lines = 0;       // lines of the head a slow head has sent
  size_t sent = 0;     // bytes of its start sent so far
  bool waits = false;  // waiting for a reply (keep-alive, refused)
};

// A part of a flood: `count` connections of `kind`, from loopback or from
// the strangers' addresses in turn.
struct Part {
  Kind kind;
  int count;
  bool network;
};

// A kind of flood, by its name.
struct FloodKind {
  const char* name;
  std::vector<Part> parts;
  bool bigHeads;
};

const std::vector<FloodKind>& floodKinds() {
  static const std::vector<FloodKind> kinds = {
      {"big-heads", {{Kind::kBigHead, 1000, false}}, true},
      {"big-heads-few", {{Kind::kBigHead, 60, false}}, true},
      {"big-heads-network", {{Kind::kBigHead, kStrangers * 40, true}}, true},
      {"big-heads-both",
       {{Kind::kBigHead, 1000, false}, {Kind::kBigHead, kStrangers * 40, true}},
       true},
      {"refused", {{Kind::kRefused, kStrangers * 75, true}}, false},
      {"idle", {{Kind::kIdle, 1500, false}}, false},
      {"idle-1000", {{Kind::kIdle, 1000, false}}, false},
      {"slow-heads", {{Kind::kSlowHead, 1500, false}}, false},
      {"keep-alives", {{Kind::kKeepAlive, 1500, false}}, false},
      {"mixed",
       {{Kind::kIdle, 500, false}, {Kind::kSlowHead, 500, false}, {Kind::kKeepAlive, 500, false}},
       false},
  };
  return kinds;
}

// What one round of a flood did.
struct FloodCounts {
  long opened = 0;    // connections opened (refused ones included)
  long closed = 0;    // closed or refused by the daemon
  long answered = 0;  // replies read (keep-alives, refused strangers)
};

sockaddr_in ipv4(const std::string& address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) die("bad address " + address);
  return a;
}

class Flood {
 public:
  Flood(int port, const std::vector<Part>& parts) : port_(port) {
    int turn = 0;
    for (const Part& p : parts) {
      for (int i = 0; i < p.count; ++i) {
        Conn c;
        c.kind = p.kind;
        c.source = p.network ? turn++ % kStrangers : -1;
        conns_.push_back(c);
      }
    }
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1 failed");
    status_ = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        port);
    refused_ = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        kDaemonAddress, port);
    bigHead_ = fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
    for (int i = 0; bigHead_.size() < kBigHeadBytes; ++i) {
      bigHead_ += fmt::format("X-Pad-{}: {}\r\n", i, std::string(100, 'y'));
    }
    slowStart_ = fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port);
  }
  ~Flood() { ::close(ep_); }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Holds the connections open for `length`, then closes them all.
  FloodCounts run(SteadyClock::duration length) {
    counts_ = {};
    const auto end = SteadyClock::now() + length;
    for (Conn& c : conns_) c.due = SteadyClock::now();
    std::vector<epoll_event> events(256);
    while (SteadyClock::now() < end) {
      const auto now = SteadyClock::now();
      for (Conn& c : conns_) {
        if (c.due > now) continue;
        if (c.fd < 0) {
          open(c);
        } else if (c.connected) {
          trickle(c, now);
        }
      }
      while (!held_.empty() && (held_.front().second <= now || held_.size() > conns_.size())) {
        ::close(held_.front().first);
        held_.pop_front();
      }
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 10);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[static_cast<size_t>(i)].data.u64];
        onEvent(c, events[static_cast<size_t>(i)].events);
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) drop(c, false);
    }
    for (auto& [fd, until] : held_) ::close(fd);
    held_.clear();
    return counts_;
  }

 private:
  void open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die("socket failed (raise the descriptor limit)");
    c.connected = false;
    c.lines = 0;
    c.sent = 0;
    c.waits = false;
    c.due = SteadyClock::time_point::max();
    ++counts_.opened;
    sockaddr_in dest = ipv4(c.source < 0 ? "127.0.0.1" : kDaemonAddress, port_);
    if (c.source >= 0) {
      sockaddr_in src = ipv4(stranger(c.source), 0);
      if (::bind(c.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
        return drop(c, false);
      }
    }
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0 &&
        errno != EINPROGRESS) {
      return drop(c, false);
    }
    watch(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_ADD);
  }

  void watch(Conn& c, uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
    if (::epoll_ctl(ep_, op, c.fd, &ev) != 0) die("epoll_ctl failed");
  }

  // Closes the connection; it is opened again after the pause.
  void drop(Conn& c, bool byDaemon) {
    ::close(c.fd);
    c.fd = -1;
    c.connected = false;
    c.due = SteadyClock::now() + kReconnectPause;
    if (byDaemon) ++counts_.closed;
  }

  // Sends what is left of `bytes` from c.sent on; false when the daemon
  // closed the connection. Watches for room while some is left.
  bool sendRest(Conn& c, const std::string& bytes) {
    while (c.sent < bytes.size()) {
      const ssize_t n = ::send(c.fd, bytes.data() + c.sent, bytes.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_MOD);
        return true;
      }
      drop(c, true);
      return false;
    }
    watch(c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    return true;
  }

  // What the connection sends once it is connected.
  const std::string* start(const Conn& c) const {
    switch (c.kind) {
      case Kind::kSlowHead:
        return &slowStart_;
      case Kind::kKeepAlive:
        return &status_;
      case Kind::kBigHead:
        return &bigHead_;
      case Kind::kRefused:
        return &refused_;
      case Kind::kIdle:
        break;
    }
    return nullptr;
  }

  void onEvent(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    if ((events & EPOLLOUT) != 0) {
      if (!c.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return drop(c, true);
        c.connected = true;
        if (c.kind == Kind::kSlowHead) c.due = SteadyClock::now() + kTrickle;
        c.waits = c.kind == Kind::kKeepAlive || c.kind == Kind::kRefused;
      }
      const std::string* bytes = start(c);
      if (bytes == nullptr) {
        watch(c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
      } else if (!sendRest(c, *bytes)) {
        return;
      }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        // A reply fits in one read.
        if (c.waits) {
          c.waits = false;
          ++counts_.answered;
          if (c.kind == Kind::kRefused) return holdAnswered(c);
          c.due = SteadyClock::now() + kTrickle;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return drop(c, true);
    }
  }

  // A refused stranger keeps its side of the answered connection open for
  // a while, and a new connection takes its place at once.
  void holdAnswered(Conn& c) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
    held_.emplace_back(c.fd, SteadyClock::now() + kHoldAnswered);
    c.fd = -1;
    c.connected = false;
    c.due = SteadyClock::now();
  }

  // The next line of a slow head, or the next request of a keep-alive.
  void trickle(Conn& c, SteadyClock::time_point now) {
    c.due = SteadyClock::time_point::max();
    if (c.kind == Kind::kSlowHead) {
      const std::string line = fmt::format("X-Slow-{}: {}\r\n", c.lines, std::string(32, 'x'));
      c.sent = 0;
      if (!sendRest(c, line)) return;
      ++c.lines;
      c.due = now + kTrickle;
    } else if (c.kind == Kind::kKeepAlive) {
      c.sent = 0;
      c.waits = true;
      sendRest(c, status_);
    }
  }

  const int port_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  std::string status_, refused_, bigHead_, slowStart_;
  std::deque<std::pair<int, SteadyClock::time_point>> held_;  // answered, held open
  FloodCounts counts_;
};

// One round: the flood's figures and the daemon's.
struct Round {
  FloodCounts counts;
  long peakKiB = 0;
  long peakThreads = 0;
  long afterKiB = 0;
  long afterThreads = 0;
  // The status client's answers a second and worst wait (--status).
  double statusPerSecond = 0;
  double worstWaitMs = 0;
};

// The rounds of one kind of flood against a daemon of one build.
struct Run {
  const FloodKind* kind = nullptr;
  long idleKiB = 0;
  long idleThreads = 0;
  std::vector<Round> rounds;
  double logKB = 0;
};

struct Schedule {
  std::vector<const FloodKind*> kinds;
  int rounds = 2;
  int floodSeconds = 10;
  int restSeconds = 30;
  bool status = false;
};

// One loopback client that asks for status on one kept-alive connection, a
// request after each answer, until it is stopped; a connection the daemon
// closes is opened again.
class StatusClient {
 public:
  explicit StatusClient(int port) : port_(port) {
    request_ = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        port);
    // Connected and answered once before a flood begins.
    if (!ask()) die("the status client got no answer at rest");
  }
  ~StatusClient() {
    stop();
    if (fd_ >= 0) ::close(fd_);
  }
  void start() {
    answers_ = 0;
    worst_ = SteadyClock::duration::zero();
    running_ = true;
    begin_ = SteadyClock::now();
    thread_ = std::thread([this] {
      while (running_.load()) {
        const auto sent = SteadyClock::now();
        if (ask()) {
          ++answers_;
          worst_ = std::max(worst_, SteadyClock::now() - sent);
        }
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    end_ = SteadyClock::now();
  }
  double perSecond() const {
    return static_cast<double>(answers_) / std::chrono::duration<double>(end_ - begin_).count();
  }
  double worstWaitMs() const { return std::chrono::duration<double, std::milli>(worst_).count(); }

 private:
  // One request and its whole answer; false (and the connection closed)
  // when there was none.
  bool ask() {
    if (fd_ < 0 && !connect()) return false;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      return fail();
    }
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos, length = 0;
    for (;;) {
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) return true;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return fail();
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        if (at == std::string::npos || at > headEnd) return fail();
        length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      }
    }
  }
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // An answer that takes longer counts as none.
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in dest = ipv4("127.0.0.1", port_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&dest), sizeof dest) != 0) return fail();
    return true;
  }
  bool fail() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // A pause before the next try, as a caller would.
    if (running_.load()) std::this_thread::sleep_for(kReconnectPause);
    return false;
  }

  const int port_;
  std::string request_;
  int fd_ = -1;
  std::thread thread_;
  std::atomic<bool> running_{false};
  long answers_ = 0;
  SteadyClock::duration worst_{};
  SteadyClock::time_point begin_, end_;
};

// Rounds of `kind` against a daemon of `bridgePath` of its own.
Run runFloods(const std::string& bridgePath, const FloodKind& kind, const Schedule& s,
              const char* label) {
  auto started = quillor::bench::startIdleDaemon(bridgePath, "api-flood-memory-bench");
  auto& daemon = started.process;
  Run run;
  run.kind = &kind;
  run.idleKiB = settledKiB(daemon->pid);
  run.idleThreads = procStatusKiB(daemon->pid, "Threads:");
  Flood flood(started.port, kind.parts);
  std::optional<StatusClient> status;
  if (s.status) status.emplace(started.port);
  for (int r = 0; r < s.rounds; ++r) {
    Round round;
    if (!quillor::bench::resetPeak(daemon->pid)) {
      die("cannot reset the daemon's peak resident memory (/proc/<pid>/clear_refs)");
    }
    std::atomic<bool> sampling{true};
    std::atomic<long> peakThreads{0};
    std::thread sampler([&] {
      while (sampling.load()) {
        peakThreads.store(std::max(peakThreads.load(), procStatusKiB(daemon->pid, "Threads:")));
        std::this_thread::sleep_for(20ms);
      }
    });
    if (status) status->start();
    round.counts = flood.run(std::chrono::seconds(s.floodSeconds));
    if (status) {
      status->stop();
      round.statusPerSecond = status->perSecond();
      round.worstWaitMs = status->worstWaitMs();
    }
    sampling = false;
    sampler.join();
    round.peakKiB = procStatusKiB(daemon->pid, "VmHWM:");
    round.peakThreads = peakThreads.load();
    // The rest; its last second is spent measuring.
    std::this_thread::sleep_for(std::chrono::seconds(s.restSeconds) - 1s);
    round.afterKiB = settledKiB(daemon->pid);
    round.afterThreads = procStatusKiB(daemon->pid, "Threads:");
    std::fprintf(stderr,
                 "%s, %s round %d: at rest %.1f MB, peak %.1f MB, after the rest %.1f MB, status "
                 "%.1f/s (worst wait %.0f ms)\n",
                 label, kind.name, r + 1, run.idleKiB / 1024.0, round.peakKiB / 1024.0,
                 round.afterKiB / 1024.0, round.statusPerSecond, round.worstWaitMs);
    run.rounds.push_back(round);
  }
  const std::string log = started.logFile();
  namespace fs = std::filesystem;
  run.logKB = fs::exists(log) ? static_cast<double>(fs::file_size(log)) / 1024.0 : 0;
  daemon->stop();
  std::filesystem::remove_all(started.dir);
  return run;
}

// A figure of the new build, with the old one's in brackets when there is
// one.
std::string figure(double value, const std::optional<double>& old, const char* format = "{:.1f}") {
  std::string text = fmt::format(fmt::runtime(format), value);
  if (old) text += " (" + fmt::format(fmt::runtime(format), *old) + ")";
  return text;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// Moves this process into a network namespace of its own with loopback up,
// and adds the strangers' addresses and the daemon's address there.
void enterNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    die("cannot make a network namespace (run as root)");
  }
  if (std::system("ip link set lo up") != 0) die("cannot bring loopback up");
  std::vector<std::string> addresses{kDaemonAddress};
  for (int i = 0; i < kStrangers; ++i) addresses.push_back(stranger(i));
  for (const std::string& a : addresses) {
    if (std::system(fmt::format("ip addr add {}/32 dev lo", a).c_str()) != 0) {
      die("cannot add address " + a + " to loopback");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  std::string oldBridge;
  std::string kindList;
  Schedule s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int least) { return std::max(least, std::atoi(argv[++i])); };
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--old-bridge" && i + 1 < argc) {
      oldBridge = argv[++i];
    } else if (a == "--floods" && i + 1 < argc) {
      kindList = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      s.rounds = number(1);
    } else if (a == "--flood" && i + 1 < argc) {
      s.floodSeconds = number(1);
    } else if (a == "--rest" && i + 1 < argc) {
      s.restSeconds = number(2);
    } else if (a == "--status") {
      s.status = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (s.status && kindList.empty()) kindList = "big-heads,idle-1000";
  for (const FloodKind& k : floodKinds()) {
    if (kindList.empty() ||
        ("," + kindList + ",").find("," + std::string(k.name) + ",") != std::string::npos) {
      s.kinds.push_back(&k);
    }
  }
  if (s.kinds.empty()) die("no such flood: " + kindList);
  // The flood's sockets, and the daemon's beside them.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) {
    die(fmt::format("the descriptor limit ({}) is below the floods' 4,096", files.rlim_cur));
  }
  enterNetwork();

  // Each kind against a daemon of its own, the old build's right after.
  std::vector<Run> now, old;
  for (const FloodKind* k : s.kinds) {
    now.push_back(runFloods(bridgePath, *k, s, "this build"));
    if (!oldBridge.empty()) old.push_back(runFloods(oldBridge, *k, s, "old build"));
  }
  const bool withOld = !old.empty();

  std::printf(
      "API flood memory benchmark: floods of %d s on the daemon's local API, each followed by a "
      "rest of %d s, %d rounds of each kind, each kind against a daemon of its own:\n",
      s.floodSeconds, s.restSeconds, s.rounds);
  for (const FloodKind* k : s.kinds) {
    std::string parts;
    for (const Part& p : k->parts) {
      static const char* const names[] = {"idle", "slow heads", "keep-alives", "60 KB heads",
                                          "refused requests"};
      if (!parts.empty()) parts += " + ";
      parts += fmt::format(
          "{} {} from {}", p.count, names[static_cast<int>(p.kind)],
          p.network ? fmt::format("{} network addresses", kStrangers) : std::string("loopback"));
    }
    std::printf("  %-18s %s\n", k->name, parts.c_str());
  }
  std::printf(
      "per round: connections the flood opened, of them closed or refused by the daemon, "
      "replies read; the daemon's resident memory at rest before the first round, its peak "
      "resident memory (VmHWM) and threads during the flood, its resident memory and threads at "
      "the end of the rest and that memory beside rest%s\n",
      withOld ? "; the old build's figures in brackets" : "");
  std::printf("%-18s %5s %15s %15s %15s %13s %13s %9s %13s %13s %9s\n", "flood", "round", "opened",
              "closed", "replies", "rest MB", "peak MB", "threads", "after MB", "vs rest",
              "threads");
  for (size_t k = 0; k < now.size(); ++k) {
    const Run& run = now[k];
    const Run* was = withOld ? &old[k] : nullptr;
    for (size_t i = 0; i < run.rounds.size(); ++i) {
      const Round& r = run.rounds[i];
      const Round* o = was ? &was->rounds[i] : nullptr;
      // A figure of this build and, in brackets, the old one's.
      auto both = [&](auto get, const char* format = "{:.1f}") {
        return figure(get(run, r), o ? std::optional(get(*was, *o)) : std::nullopt, format);
      };
      auto mb = [](long kib) { return kib / 1024.0; };
      auto count = [](long FloodCounts::*member) {
        return
            [member](const Run&, const Round& y) { return static_cast<double>(y.counts.*member); };
      };
      std::printf(
          "%-18s %5zu %15s %15s %15s %13s %13s %9s %13s %13s %9s\n", run.kind->name, i + 1,
          both(count(&FloodCounts::opened), "{:.0f}").c_str(),
          both(count(&FloodCounts::closed), "{:.0f}").c_str(),
          both(count(&FloodCounts::answered), "{:.0f}").c_str(),
          both([&](const Run& x, const Round&) { return mb(x.idleKiB); }).c_str(),
          both([&](const Run&, const Round& y) { return mb(y.peakKiB); }).c_str(),
          both([](const Run&, const Round& y) { return static_cast<double>(y.peakThreads); },
               "{:.0f}")
              .c_str(),
          both([&](const Run&, const Round& y) { return mb(y.afterKiB); }).c_str(),
          both([&](const Run& x, const Round& y) { return mb(y.afterKiB - x.idleKiB); }, "{:+.1f}")
              .c_str(),
          both([](const Run&, const Round& y) { return static_cast<double>(y.afterThreads); },
               "{:.0f}")
              .c_str());
    }
  }
  // The worst round of every kind against the targets.
  std::printf("%-58s %15s %8s %6s\n", "figure", "value", "target", "");
  for (size_t k = 0; k < now.size(); ++k) {
    auto worst = [](const Run& run, auto get) {
      double w = -1e9;
      for (const Round& r : run.rounds) w = std::max(w, get(run, r));
      return w;
    };
    auto after = [](const Run& run, const Round& r) { return (r.afterKiB - run.idleKiB) / 1024.0; };
    auto peak = [](const Run&, const Round& r) { return r.peakKiB / 1024.0; };
    const char* name = now[k].kind->name;
    const double a = worst(now[k], after);
    std::printf(
        "%-58s %15s %8s %6s\n",
        fmt::format("{}: after a rest ({} s) beside rest, MB", name, s.restSeconds).c_str(),
        figure(a, withOld ? std::optional(worst(old[k], after)) : std::nullopt, "{:+.1f}").c_str(),
        fmt::format("<= {:.0f}", kAfterTargetMB).c_str(), verdict(a <= kAfterTargetMB));
    if (now[k].kind->bigHeads) {
      const double p = worst(now[k], peak);
      std::printf("%-58s %15s %8s %6s\n", fmt::format("{}: peak during a round, MB", name).c_str(),
                  figure(p, withOld ? std::optional(worst(old[k], peak)) : std::nullopt).c_str(),
                  fmt::format("<= {:.0f}", kBigHeadPeakMB).c_str(), verdict(p <= kBigHeadPeakMB));
    }
  }
  if (s.status) {
    // Status during big heads over status during idle connections, round by
    // round, for each build.
    auto find = [&](const std::vector<Run>& runs, std::string_view name) -> const Run* {
      for (const Run& r : runs) {
        if (name == r.kind->name) return &r;
      }
      return nullptr;
    };
    std::printf(
        "status from one loopback keep-alive client (answers a second, worst wait): during the "
        "big heads, during 1,000 idle connections, the ratio%s\n",
        withOld ? "; the old build's figures in brackets" : "");
    std::printf("%5s %22s %22s %15s\n", "round", "big heads /s (ms)", "idle /s (ms)", "ratio");
    const Run* big = find(now, "big-heads");
    const Run* idle = find(now, "idle-1000");
    const Run* oldBig = withOld ? find(old, "big-heads") : nullptr;
    const Run* oldIdle = withOld ? find(old, "idle-1000") : nullptr;
    if (big == nullptr || idle == nullptr) die("--status needs the floods big-heads and idle-1000");
    auto cell = [](const Round& r) {
      return fmt::format("{:.1f} ({:.0f})", r.statusPerSecond, r.worstWaitMs);
    };
    double worst = 1e9, oldWorst = 1e9;
    for (size_t i = 0; i < big->rounds.size() && i < idle->rounds.size(); ++i) {
      const Round& b = big->rounds[i];
      const Round& d = idle->rounds[i];
      const double ratio = b.statusPerSecond / std::max(d.statusPerSecond, 1e-9);
      worst = std::min(worst, ratio);
      std::string bigCell = cell(b), idleCell = cell(d);
      std::optional<double> oldRatio;
      if (oldBig != nullptr && oldIdle != nullptr) {
        const Round& ob = oldBig->rounds[i];
        const Round& od = oldIdle->rounds[i];
        oldRatio = ob.statusPerSecond / std::max(od.statusPerSecond, 1e-9);
        oldWorst = std::min(oldWorst, *oldRatio);
        bigCell += " [" + cell(ob) + "]";
        idleCell += " [" + cell(od) + "]";
      }
      std::printf("%5zu %22s %22s %15s\n", i + 1, bigCell.c_str(), idleCell.c_str(),
                  figure(ratio, oldRatio, "{:.2f}").c_str());
    }
    std::printf("%-58s %15s %8s %6s\n", "status during big heads over during idle, worst round",
                figure(worst, withOld ? std::optional(oldWorst) : std::nullopt, "{:.2f}").c_str(),
                fmt::format(">= {:.1f}", kStatusRatioTarget).c_str(),
                verdict(worst >= kStatusRatioTarget));
  }
  double logKB = 0, oldLogKB = 0;
  for (const Run& r : now) logKB += r.logKB;
  for (const Run& r : old) oldLogKB += r.logKB;
  std::printf("%-58s %15s\n", "log written in all, KB",
              figure(logKB, withOld ? std::optional(oldLogKB) : std::nullopt).c_str());
  return 0;
}
