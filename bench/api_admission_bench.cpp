// api_admission_bench: how often a caller with a token gets its answer
// while strangers hold and churn every connection they can get on the
// daemon's local API, its request head sent in two pieces with a gap
// between them (a slow link).
//
// A real quillor-bridge daemon, paired with one phone that config.json lists
// at one address, gets floods of idle connections from strangers on the
// network, each opened again as soon as the daemon closes it:
//   130x1, 250x1, 200x2  one or two connections on each of many addresses;
//   20x40                forty on each of twenty addresses;
//   own-40               forty on the caller's own address, which
//                        config.json does not list;
//   listed-40            forty on the phone's listed address, the caller
//                        there too;
//   late-130, late-250   one on each of 130 or 250 addresses, the flood
//                        beginning 10 ms after the first piece of the
//                        caller's first request.
// The caller asks for status, again and again, its head's two pieces 0, 50,
// 200 and 1,000 ms apart; printed: how many were answered, and the longest
// wait.
//
// With --first, a caller's first requests instead, each from an address the
// daemon has not seen (its token never shown there), asked again at once
// until answered, for 30 s at most; printed: how many were answered, the
// longest wait for one and its tries. Each cell has a daemon of its own.
// The floods, sending nothing (or, named -part, the first line of a request
// and nothing more):
//   reopen-130, reopen-250  one connection on each of 130 or 250 addresses,
//                           each closed by its stranger 1.5 s after it was
//                           opened (so none waits 2 s) and opened again;
//   again-130               one on each of 130 addresses, the flood begun
//                           again 50 ms before each request;
//   rotate-5000, -8000      130 connections, each opened again from the next
//                           of 5,000 or 8,000 addresses.
//
// With --old-bridge the same runs against that build too, in the same
// session, and its figures stand beside. It is a measurement, not a test: it
// exits 0 whatever the figures, and 2 only when it cannot run at all.
//
// The network's addresses are extra addresses on loopback, so the program
// moves into a network namespace of its own first (as root).
//
// Usage: api_admission_bench [--bridge PATH] [--old-bridge PATH] [--first]
//                            [--floods NAME,...] [--gaps MS,...] [--asks N]

#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_daemon.h"
#include "bridge/link/pairing_config.h"
#include "common/crypto.h"
#include "tests/support/network_callers.h"

namespace {

using namespace std::chrono_literals;
using quillor::bench::die;

// The daemon's address on the network, the phone's listed address and the
// one it has moved to; the strangers are 10.9.4.1 on.
const std::string kDaemonAddress = "10.9.5.254";
const std::string kListedAddress = "10.9.5.200";
const std::string kMovedAddress = "10.9.5.99";
constexpr int kStrangers = 250;
std::string stranger(int i) { return fmt::format("10.9.4.{}", i + 1); }
// Networks on loopback, every address of which a socket may take: the
// strangers who rotate, and the callers at a new address each time.
const std::string kRotating = "10.10.0.0/16", kNewCallers = "10.11.0.0/16";
std::string rotating(int i) { return fmt::format("10.10.{}.{}", i / 250, 1 + i % 250); }
std::string newCaller(int i) { return fmt::format("10.11.{}.{}", i / 250, 1 + i % 250); }
// What strangers who send part of a head send.
const std::string kPartOfAHead = "POST /api/v1/status HTTP/1.1\r\n";

const std::string kMacId = "MAC-ADMISSION-BENCH";
const std::string kPhoneId = "PHONE-ADMISSION-BENCH";

// A flood: `perAddress` idle connections on each of `sources`, the caller at
// `caller`; when `late`, beginning during the caller's first request. For
// --first: `count` connections (0: as many as above), each closed by its
// stranger `reopenAfter` after it was opened (0: never), from the next of
// `sources` each time (`rotate`), begun again before each request (`again`),
// sending part of a head (`part`).
struct FloodShape {
  std::string name{};
  std::vector<std::string> sources{};
  int perAddress = 1;
  std::string caller{};
  bool late = false;
  int count = 0;
  std::chrono::milliseconds reopenAfter{0};
  bool rotate = false, again = false, part = false;
  int connections() const {
    return count > 0 ? count : static_cast<int>(sources.size()) * perAddress;
  }
};

std::vector<FloodShape> floodShapes() {
  const auto strangers = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stranger(i));
    return out;
  };
  return {
      {"130x1", strangers(130), 1, kMovedAddress},
      {"250x1", strangers(250), 1, kMovedAddress},
      {"200x2", strangers(200), 2, kMovedAddress},
      {"20x40", strangers(20), 40, kMovedAddress},
      {"own-40", {kMovedAddress}, 40, kMovedAddress},
      {"listed-40", {kListedAddress}, 40, kListedAddress},
      {"late-130", strangers(130), 1, kMovedAddress, true},
      {"late-250", strangers(250), 1, kMovedAddress, true},
  };
}

// The floods of --first: the callers are new each time.
std::vector<FloodShape> firstShapes() {
  const auto strangers = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stranger(i));
    return out;
  };
  const auto rotation = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(rotating(i));
    return out;
  };
  std::vector<FloodShape> out;
  for (const bool part : {false, true}) {
    const std::string tail = part ? "-part" : "";
    for (const int n : {130, 250}) {
      out.push_back({.name = fmt::format("reopen-{}{}", n, tail),
                     .sources = strangers(n),
                     .perAddress = 1,
                     .reopenAfter = std::chrono::milliseconds(1500),
                     .part = part});
    }
    out.push_back({.name = "again-130" + tail,
                   .sources = strangers(130),
                   .perAddress = 1,
                   .again = true,
                   .part = part});
    for (const int n : {5000, 8000}) {
      out.push_back({.name = fmt::format("rotate-{}{}", n, tail),
                     .sources = rotation(n),
                     .perAddress = 1,
                     .count = 130,
                     .rotate = true,
                     .part = part});
    }
  }
  return out;
}

// Keeps `count` idle connections to `dest`:`port` open, from `sources` in
// turn, and opens a new one the moment the daemon closes or refuses one;
// until it is destroyed. Each sends `start` first (when not empty); with
// `reopenAfter`, each is closed that long after it was opened and another
// opened; with `rotate`, each new one comes from the next of `sources`.
class Churn {
 public:
  Churn(std::vector<std::string> sources, std::string dest, int port, int count,
        std::string start = "", std::chrono::milliseconds reopenAfter = {}, bool rotate = false)
      : sources_(std::move(sources)),
        dest_(std::move(dest)),
        port_(port),
        start_(std::move(start)),
        reopenAfter_(reopenAfter),
        rotate_(rotate),
        fds_(count, -1),
        opened_at_(count) {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1 failed");
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ::close(ep_);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

  /// Connections opened so far.
  int64_t opened() const { return opened_.load(); }

 private:
  void open(size_t i) {
    int& fd = fds_[i];
    if (fd >= 0) ::close(fd);
    fd = quillor::testing::dialFrom(sources_[(rotate_ ? next_++ : i) % sources_.size()], dest_,
                                    port_, true);
    if (fd < 0) return;
    ++opened_;
    opened_at_[i] = std::chrono::steady_clock::now();
    if (!start_.empty()) {
      // Sent once the connection is up: a connect on loopback takes a moment.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) ::send(fd, start_.data(), start_.size(), MSG_NOSIGNAL);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void run() {
    for (size_t i = 0; i < fds_.size(); ++i) open(i);
    std::vector<epoll_event> events(256);
    while (!stop_) {
      const int n = ::epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 5);
      for (int k = 0; k < n; ++k) open(events[static_cast<size_t>(k)].data.u64);
      // Those that could not be dialled are tried again; those due are
      // closed and opened again.
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (fds_[i] < 0 || (reopenAfter_.count() > 0 && now - opened_at_[i] >= reopenAfter_)) {
          open(i);
        }
      }
    }
  }

  const std::vector<std::string> sources_;
  const std::string dest_;
  const int port_;
  const std::string start_;
  const std::chrono::milliseconds reopenAfter_;
  const bool rotate_;
  size_t next_ = 0;  // the next of sources_, when they rotate
  std::vector<int> fds_;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
  int ep_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> opened_{0};
  std::thread thread_;  // last: it starts once the rest is there
};

// One cell of the table (for --first: the most tries for one answer too).
struct Cell {
  int answered = 0, asked = 0;
  double worstMs = 0;
  int worstTries = 0;
};

// A daemon of `bridgePath` paired with the phone, its API on `port`.
struct PairedDaemon {
  std::filesystem::path dir;
  std::unique_ptr<quillor::bench::Child> process;
  ~PairedDaemon() {
    if (process) process->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<PairedDaemon> startDaemon(const std::string& bridgePath, int port,
                                          const std::string& secret) {
  auto d = std::make_unique<PairedDaemon>();
  d->dir = std::filesystem::temp_directory_path() /
           fmt::format("api-admission-bench-{}-{}", ::getpid(), port);
  const auto config = d->dir / "home/Library/Application Support/QUILLOR";
  std::filesystem::create_directories(config);
  {
    std::ofstream out(config / "config.json");
    out << fmt::format(
        R"({{"device_id":"{}","paired_phones":[{{"device_id":"{}","display_name":"Bench",)"
        R"("shared_secret":"{}","addresses":["{}"],"port":1,"is_active":true}}]}})",
        kMacId, kPhoneId, secret, kListedAddress);
  }
  std::filesystem::permissions(config / "config.json", std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
  d->process =
      quillor::bench::spawnDaemon(bridgePath, port, (d->dir / "home").string(),
                                  quillor::bench::noPhoneURL(), (d->dir / "bridge.log").string());
  // A busy machine may take a while to start it.
  quillor::HttpClient client(2s);
  const std::string status = fmt::format("http://127.0.0.1:{}/api/v1/status", port);
  for (int i = 0; i < 600 && quillor::bench::post(client, status, "{}").empty(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  quillor::bench::waitReady(status);
  std::this_thread::sleep_for(2s);
  return d;
}

// The caller's asks behind `shape` for each of `gaps`.
std::vector<Cell> measure(const std::string& bridgePath, const FloodShape& shape,
                          const std::vector<int>& gaps, int asks) {
  const std::string secret = quillor::base64Encode(std::string(32, '\x42'));
  // Below the ephemeral ports, which the floods' connections take by the
  // thousand: a port the daemon could not bind.
  static int next = 20000;
  int port = 0;
  std::unique_ptr<PairedDaemon> daemon;
  std::string request;
  // A daemon on a new port.
  const auto begin = [&] {
    daemon.reset();
    port = next++;
    daemon = startDaemon(bridgePath, port, secret);
    request = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n"
        "Authorization: QUILLOR-Pair {}:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\n\r\n{{\"params\":{{}}}}",
        kDaemonAddress, port, kPhoneId, *quillor::deriveAuthToken(secret, kPhoneId, kMacId));
  };
  begin();
  const int count = static_cast<int>(shape.sources.size()) * shape.perAddress;
  std::vector<Cell> cells;
  for (const int gap : gaps) {
    // A late flood starts 10 ms into the caller's first request; a daemon
    // of its own each time, so that nothing of the last one is remembered.
    if (shape.late && !cells.empty()) begin();
    std::optional<Churn> flood;
    std::thread starter;
    if (!shape.late) {
      flood.emplace(shape.sources, kDaemonAddress, port, count);
      // The flood holds what it can and churns.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (flood->opened() < 3 * count + 300 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
      }
    }
    const int64_t before = flood ? flood->opened() : 0;
    const auto began = std::chrono::steady_clock::now();
    Cell cell;
    const int times = gap >= 1000 ? std::max(1, asks / 2) : asks;
    const quillor::testing::Answers answers = quillor::testing::askInTurn(
        times,
        [&] {
          if (shape.late && !starter.joinable()) {
            starter = std::thread([&] {
              std::this_thread::sleep_for(10ms);
              flood.emplace(shape.sources, kDaemonAddress, port, count);
            });
          }
          return quillor::testing::httpStatusOf(quillor::testing::exchangeInPieces(
              shape.caller, kDaemonAddress, port, request, std::chrono::milliseconds(gap)));
        },
        fmt::format("  {} behind {}, head {} ms apart", bridgePath, shape.name, gap));
    if (starter.joinable()) starter.join();
    cell.asked = times;
    cell.answered = answers.count(200);
    cell.worstMs = answers.worstMs;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::fprintf(stderr, "    the flood opened %.0f connections a second meanwhile\n",
                 static_cast<double>(flood->opened() - before) / std::max(seconds, 0.001));
    cells.push_back(cell);
  }
  return cells;
}

// For --first: the first requests of callers at new addresses behind
// `shape` for each of `gaps`, `asks` of them in each, each asked again at
// once until answered, for 30 s at most. A daemon of its own for each gap.
std::vector<Cell> firstAnswers(const std::string& bridgePath, const FloodShape& shape,
                               const std::vector<int>& gaps, int asks) {
  constexpr auto kAtMost = std::chrono::seconds(30);
  const std::string secret = quillor::base64Encode(std::string(32, '\x42'));
  static int next = 20000;
  static int caller = 0;
  std::vector<Cell> cells;
  for (const int gap : gaps) {
    const int port = next++;
    const std::unique_ptr<PairedDaemon> daemon = startDaemon(bridgePath, port, secret);
    const std::string request = fmt::format(
        "POST /api/v1/status HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n"
        "Authorization: QUILLOR-Pair {}:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: 13\r\n\r\n{{\"params\":{{}}}}",
        kDaemonAddress, port, kPhoneId, *quillor::deriveAuthToken(secret, kPhoneId, kMacId));
    const int count = shape.connections();
    std::optional<Churn> flood;
    const auto flooding = [&] {
      flood.reset();
      flood.emplace(shape.sources, kDaemonAddress, port, count, shape.part ? kPartOfAHead : "",
                    shape.reopenAfter, shape.rotate);
    };
    if (!shape.again) {
      flooding();
      // The flood holds what it can and churns, past its first reopening.
      const auto began = std::chrono::steady_clock::now();
      const auto settled = [&] {
        return flood->opened() >= 3 * count + 300 &&
               std::chrono::steady_clock::now() - began >= shape.reopenAfter + 500ms;
      };
      while (!settled() && std::chrono::steady_clock::now() - began < 30s) {
        std::this_thread::sleep_for(20ms);
      }
    }
    Cell cell;
    for (int a = 0; a < asks; ++a) {
      if (shape.again) {
        flooding();
        std::this_thread::sleep_for(50ms);
      }
      const std::string from = newCaller(caller++);
      const auto began = std::chrono::steady_clock::now();
      int tries = 0;
      bool answered = false;
      while (!answered && std::chrono::steady_clock::now() - began < kAtMost) {
        ++tries;
        answered = quillor::testing::httpStatusOf(quillor::testing::exchangeInPieces(
                       from, kDaemonAddress, port, request, std::chrono::milliseconds(gap))) == 200;
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count();
      std::fprintf(stderr, "  %s behind %s, head %d ms apart: %s after %.0f ms, %d tries\n",
                   bridgePath.c_str(), shape.name.c_str(), gap,
                   answered ? "answered" : "not answered", ms, tries);
      ++cell.asked;
      cell.answered += answered ? 1 : 0;
      cell.worstMs = std::max(cell.worstMs, ms);
      cell.worstTries = std::max(cell.worstTries, tries);
    }
    cells.push_back(cell);
  }
  return cells;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    if (comma > at) out.push_back(list.substr(at, comma - at));
    at = comma + 1;
  }
  return out;
}

void enterNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) die("cannot make a network namespace (run as root)");
  if (std::system("ip link set lo up") != 0) die("cannot bring loopback up");
  std::vector<std::string> addresses = {kDaemonAddress, kListedAddress, kMovedAddress, kRotating,
                                        kNewCallers};
  for (int i = 0; i < kStrangers; ++i) addresses.push_back(stranger(i));
  if (!quillor::testing::addLoopbackAddresses(addresses)) die("cannot add addresses to loopback");
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bridgePath = QUILLOR_BRIDGE_PATH;
  std::string oldBridge;
  std::vector<std::string> floods;
  std::vector<int> gaps;
  int asks = 0;
  bool first = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--bridge" && i + 1 < argc) {
      bridgePath = argv[++i];
    } else if (a == "--old-bridge" && i + 1 < argc) {
      oldBridge = argv[++i];
    } else if (a == "--floods" && i + 1 < argc) {
      floods = split(argv[++i]);
    } else if (a == "--gaps" && i + 1 < argc) {
      gaps.clear();
      for (const std::string& g : split(argv[++i])) gaps.push_back(std::atoi(g.c_str()));
    } else if (a == "--asks" && i + 1 < argc) {
      asks = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--first") {
      first = true;
    } else {
      die("unknown argument " + a);
    }
  }
  if (gaps.empty())
    gaps = first ? std::vector<int>{0, 200, 1000} : std::vector<int>{0, 50, 200, 1000};
  if (asks == 0) asks = first ? 3 : 20;
  std::vector<FloodShape> shapes;
  for (const FloodShape& s : first ? firstShapes() : floodShapes()) {
    if (floods.empty() || std::find(floods.begin(), floods.end(), s.name) != floods.end()) {
      shapes.push_back(s);
    }
  }
  if (shapes.empty() || gaps.empty()) die("nothing to measure");
  // The floods' sockets, and the daemon's, which inherits the limit and so
  // the connection caps of 1,152 descriptors or more.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 4096) die("the descriptor limit is below 4,096");
  enterNetwork();

  std::vector<std::vector<Cell>> now, old;
  for (const FloodShape& s : shapes) {
    const auto run = first ? firstAnswers : measure;
    now.push_back(run(bridgePath, s, gaps, asks));
    if (!oldBridge.empty()) old.push_back(run(oldBridge, s, gaps, asks));
  }

  if (first) {
    std::printf(
        "API admission benchmark, first requests: a caller with a token at an address the daemon "
        "has not seen, its head in two pieces the gap apart, asking again at once until answered "
        "(30 s at most), behind strangers' connections (see the header): answered of asked, the "
        "longest wait in s and the most tries for one%s\n",
        oldBridge.empty() ? "" : "; the old build's figures in brackets");
  } else {
    std::printf(
        "API admission benchmark: a caller with a token, its head in two pieces the gap apart, "
        "behind strangers' idle connections (addresses x connections each, reopened as soon as "
        "closed; own-40: on the caller's own address, listed-40: on the phone's listed address, "
        "the caller there too): answered of asked, and the longest wait in ms%s\n",
        oldBridge.empty() ? "" : "; the old build's figures in brackets");
  }
  const auto text = [&](const Cell& c) {
    return first ? fmt::format("{}/{} {:.1f} s {}", c.answered, c.asked, c.worstMs / 1000,
                               c.worstTries)
                 : fmt::format("{}/{} {:.0f}", c.answered, c.asked, c.worstMs);
  };
  const int nameWidth = first ? 17 : 10, width = first ? 30 : 24;
  std::printf("%-*s", nameWidth, "flood");
  for (const int g : gaps) std::printf(" %*s", width, fmt::format("gap {} ms", g).c_str());
  std::printf("\n");
  for (size_t s = 0; s < shapes.size(); ++s) {
    std::printf("%-*s", nameWidth, shapes[s].name.c_str());
    for (size_t g = 0; g < gaps.size(); ++g) {
      std::string cell = text(now[s][g]);
      if (!old.empty()) cell += " (" + text(old[s][g]) + ")";
      std::printf(" %*s", width, cell.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
