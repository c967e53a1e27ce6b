// api_flood_memory_bench: the daemon's resident memory through rounds of
// connection floods on its local API, and after them.
//
// A real quillor-bridge daemon (its phone unreachable) gets rounds of a
// loopback flood: N connections held open at once, a third of them idle
// (they send nothing), a third slow heads (a request head sent a line a
// second, never finished) and a third keep-alives (a status request a
// second on the same connection). A connection that the daemon closes or
// refuses is opened again after a short pause, as an attacker would. After
// each round every connection is closed and the daemon rests. Printed
// beside its resident memory at rest before the first round:
//   - the peak resident memory (VmHWM, reset before each round) and the
//     peak number of threads during each round;
//   - the resident memory at the end of each rest;
//   - the resident memory at the end of the last rest against its target
//     (within 10 MB of rest before the flood), and the last round's peak
//     against the first's (no growth from round to round).
// It is a measurement, not a test: it exits 0 whatever the figures, and 2
// only when it cannot run at all.
//
// Usage: api_flood_memory_bench [--bridge PATH] [--rounds R] [--connections N]
//                               [--flood S] [--rest S]
// (defaults: the build's quillor-bridge, 9 rounds of 1,500 connections for
// 10 s, each followed by a rest of 10 s). Run it where only loopback is
// reachable (scripts/bench does).

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <filesystem>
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

// One connection of the flood.
struct Conn {
  enum class Kind { kIdle, kSlowHead, kKeepAlive } kind = Kind::kIdle;
  int fd = -1;
  bool connected = false;
  // When it is opened again (closed), or sends its next piece (open).
  SteadyClock::time_point due{};
  int lines = 0;  // lines of the head a slow head has sent
};

// What one round of the flood did.
struct FloodCounts {
  long opened = 0;    // connections opened (refused ones included)
  long closed = 0;    // closed or refused by the daemon
  long answered = 0;  // replies read by keep-alives
};

class Flood {
 public:
  Flood(int port, int connections) : port_(port), conns_(static_cast<size_t>(connections)) {
    for (size_t i = 0; i < conns_.size(); ++i) conns_[i].kind = static_cast<Conn::Kind>(i % 3);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1 failed");
    request_ = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: "
        "application/json\r\nContent-Length: 2\r\n\r\n{{}}",
        port);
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
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 10);
      for (int i = 0; i < n; ++i) {
        Conn& c = conns_[events[static_cast<size_t>(i)].data.u64];
        onEvent(c, events[static_cast<size_t>(i)].events);
      }
    }
    for (Conn& c : conns_) {
      if (c.fd >= 0) drop(c, false);
    }
    return counts_;
  }

 private:
  void open(Conn& c) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) die("socket failed (raise the descriptor limit)");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connected = false;
    c.lines = 0;
    c.due = SteadyClock::time_point::max();
    ++counts_.opened;
    if (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      return drop(c, false);
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl failed");
  }

  // Closes the connection; it is opened again after the pause.
  void drop(Conn& c, bool byDaemon) {
    ::close(c.fd);
    c.fd = -1;
    c.connected = false;
    c.due = SteadyClock::now() + kReconnectPause;
    if (byDaemon) ++counts_.closed;
  }

  bool send(Conn& c, const std::string& bytes) {
    if (::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(bytes.size())) {
      return true;
    }
    drop(c, true);
    return false;
  }

  void onEvent(Conn& c, uint32_t events) {
    if (c.fd < 0) return;
    if (!c.connected && (events & EPOLLOUT) != 0) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return drop(c, true);
      c.connected = true;
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = static_cast<uint64_t>(&c - conns_.data());
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd, &ev);
      c.due = SteadyClock::time_point::max();
      if (c.kind == Conn::Kind::kSlowHead) {
        if (!send(c,
                  fmt::format("POST /api/v1/status HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", port_))) {
          return;
        }
        c.due = SteadyClock::now() + kTrickle;
      } else if (c.kind == Conn::Kind::kKeepAlive) {
        if (!send(c, request_)) return;
      }
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        // A keep-alive's reply fits in one read; its next request follows
        // after a while.
        if (c.kind == Conn::Kind::kKeepAlive && c.due == SteadyClock::time_point::max()) {
          ++counts_.answered;
          c.due = SteadyClock::now() + kTrickle;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return drop(c, true);
    }
  }

  // The next line of a slow head, or the next request of a keep-alive.
  void trickle(Conn& c, SteadyClock::time_point now) {
    c.due = SteadyClock::time_point::max();
    if (c.kind == Conn::Kind::kSlowHead) {
      if (!send(c, fmt::format("X-Slow-{}: {}\r\n", c.lines, std::string(32, 'x')))) return;
      ++c.lines;
      c.due = now + kTrickle;
    } else if (c.kind == Conn::Kind::kKeepAlive) {
      send(c, request_);
    }
  }

  const int port_;
  std::vector<Conn> conns_;
  int ep_ = -1;
  std::string request_;
  FloodCounts counts_;
};

// One round: the flood's figures and the daemon's.
struct Round {
  FloodCounts counts;
  long peakKiB = 0;
  long peakThreads = 0;
  long afterKiB = 0;
  long afterThreads = 0;
};

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  int rounds = 9;
  int connections = 1500;
  int floodSeconds = 10;
  int restSeconds = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto number = [&](int least) { return std::max(least, std::atoi(argv[++i])); };
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      rounds = number(1);
    } else if (a == "--connections" && i + 1 < argc) {
      connections = number(3);
    } else if (a == "--flood" && i + 1 < argc) {
      floodSeconds = number(1);
    } else if (a == "--rest" && i + 1 < argc) {
      restSeconds = number(1);
    } else {
      die("unknown argument " + a);
    }
  }
  // The flood's sockets, and the daemon's beside them.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(connections) + 64) {
    die(fmt::format("the descriptor limit ({}) is below the flood's {} connections", files.rlim_cur,
                    connections));
  }

  auto started = quillor::bench::startIdleDaemon(bridgePath, "api-flood-memory-bench");
  auto& daemon = started.process;
  const long idleKiB = settledKiB(daemon->pid);
  const long idleThreads = procStatusKiB(daemon->pid, "Threads:");

  Flood flood(started.port, connections);
  std::vector<Round> done;
  for (int r = 0; r < rounds; ++r) {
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
    round.counts = flood.run(std::chrono::seconds(floodSeconds));
    sampling = false;
    sampler.join();
    round.peakKiB = procStatusKiB(daemon->pid, "VmHWM:");
    round.peakThreads = peakThreads.load();
    // The rest; its last second is spent measuring.
    std::this_thread::sleep_for(std::chrono::seconds(restSeconds) - 1s);
    round.afterKiB = settledKiB(daemon->pid);
    round.afterThreads = procStatusKiB(daemon->pid, "Threads:");
    done.push_back(round);
    std::fprintf(stderr, "round %d: peak %.1f MB, after the rest %.1f MB\n", r + 1,
                 round.peakKiB / 1024.0, round.afterKiB / 1024.0);
  }
  const std::string log = started.logFile();
  namespace fs = std::filesystem;
  const auto logBytes = fs::exists(log) ? fs::file_size(log) : 0;
  daemon->stop();
  std::filesystem::remove_all(started.dir);

  std::printf(
      "API flood memory benchmark: %d rounds of %d loopback connections held for %d s (a third "
      "idle, a third slow heads, a third keep-alives), each followed by a rest of %d s; daemon "
      "at rest before them: %.1f MB resident, %ld threads\n",
      rounds, connections, floodSeconds, restSeconds, idleKiB / 1024.0, idleThreads);
  std::printf(
      "per round: connections the flood opened, of them closed or refused by the daemon, "
      "replies to keep-alives; the daemon's peak resident memory (VmHWM) and threads during the "
      "flood, its resident memory and threads at the end of the rest and that memory beside "
      "rest before the first round\n");
  std::printf("%-6s %8s %8s %8s %9s %8s %9s %9s %8s\n", "round", "opened", "closed", "replies",
              "peak MB", "threads", "after MB", "vs rest", "threads");
  for (size_t i = 0; i < done.size(); ++i) {
    const Round& r = done[i];
    std::printf("%-6zu %8ld %8ld %8ld %9.1f %8ld %9.1f %+9.1f %8ld\n", i + 1, r.counts.opened,
                r.counts.closed, r.counts.answered, r.peakKiB / 1024.0, r.peakThreads,
                r.afterKiB / 1024.0, (r.afterKiB - idleKiB) / 1024.0, r.afterThreads);
  }
  const double lastDelta = (done.back().afterKiB - idleKiB) / 1024.0;
  const double peakGrowth = (done.back().peakKiB - done.front().peakKiB) / 1024.0;
  std::printf("%-58s %10s %10s %6s\n", "figure", "value", "target", "");
  std::printf("%-58s %+10.1f %10s %6s\n",
              fmt::format("after the last rest ({} s) beside rest before, MB", restSeconds).c_str(),
              lastDelta, "<= 10", verdict(lastDelta <= 10));
  std::printf("%-58s %+10.1f %10s %6s\n", "peak of the last round beside the first's, MB",
              peakGrowth, "<= 5", verdict(peakGrowth <= 5));
  std::printf("%-58s %10.1f\n", "log written, KB", static_cast<double>(logBytes) / 1024.0);
  return 0;
}
