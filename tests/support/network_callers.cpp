/*
 * Gives tests in a private network namespace network peers to play against a server. Tests can
 * raise the fd limit, add loopback addresses with ip, dial from a chosen source address, check
 * whether a connection is still open, and make one exchange whole or split. They can also time
 * requests asked in turn and tally a server log's refusal lines. HeldConnections runs a background
 * thread that keeps many connections open and replaces them; dialFrom underlies it and the
 * exchanges, and stillOpen decides when it redials.
 */
#include "tests/support/network_callers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <regex>

#include "base/context.h"
#include "base/process.h"

namespace quillor::testing {

using namespace std::chrono_literals;

// Never lowers either limit. If raising the hard limit is refused, only the soft limit is raised
// as far as the hard one allows: soft 1024, hard 4096 and want 100000 give soft 4096.
void raiseOpenFiles(uint64_t files) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  const auto want = static_cast<rlim_t>(files);
  rlimit more{std::max(rl.rlim_cur, want), std::max(rl.rlim_max, want)};
  if (::setrlimit(RLIMIT_NOFILE, &more) != 0) {
    rl.rlim_cur = std::max(rl.rlim_cur, std::min(rl.rlim_max, want));
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool addLoopbackAddresses(const std::vector<std::string>& addresses) {
  for (const std::string& address : addresses) {
    ProcessSpec ip;
    ip.program = "ip";
    ip.args = {"addr", "add", address.find('/') == std::string::npos ? address + "/32" : address,
               "dev", "lo"};
    ip.env = envFromCurrent({"PATH"});
    auto r = runProcess(Context::background(), ip);
    if (!r || !r->success()) return false;
  }
  return true;
}

int dialFrom(const std::string& source, const std::string& dest, int port, bool nonblocking) {
  // SOCK_CLOEXEC keeps processes the test starts, such as ip, from inheriting the connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
  // Binding with port 0 fixes the source address and lets the kernel pick the port. On a
  // non-blocking socket EINPROGRESS counts as success, so a refusal shows only later through
  // stillOpen or a read.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// poll with timeout 0: nothing readable means no close or reset is pending. Otherwise a peeked
// byte means open, 0 means the peer closed, and an error other than EAGAIN means reset.
bool stillOpen(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return true;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

namespace {

// Sends `pieces` on a new connection, `gap` apart, and reads what comes
// back as exchangeFrom does.
std::string exchange(const std::string& source, const std::string& dest, int port,
                     const std::vector<std::string_view>& pieces, std::chrono::milliseconds gap,
                     std::chrono::milliseconds limit,
                     const std::function<void()>& afterFirst = {}) {
  int fd = dialFrom(source, dest, port, false);
  if (fd < 0) return "";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) std::this_thread::sleep_for(gap);
    ::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL);
    if (i == 0 && afterFirst) afterFirst();
  }
  std::string in;
  char buf[65536];
  // One deadline covers all reads, and each poll waits only the time left; reading also stops when
  // the peer closes or recv fails.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

}  // namespace

std::string exchangeFrom(const std::string& source, const std::string& dest, int port,
                         const std::string& request, std::chrono::milliseconds limit) {
  return exchange(source, dest, port, {request}, {}, limit);
}

std::string exchangeInPieces(const std::string& source, const std::string& dest, int port,
                             const std::string& request, std::chrono::milliseconds gap,
                             const std::function<void()>& afterFirst) {
  const std::string_view all(request);
  const size_t head = all.find("\r\n\r\n");
  // The cut falls at half the head: a 40-byte head gives a first piece of 20 bytes, and without a
  // blank line the whole request is halved.
  const size_t cut = (head == std::string_view::npos ? all.size() : head) / 2;
  return exchange(source, dest, port, {all.substr(0, cut), all.substr(cut)}, gap,
                  std::chrono::seconds(60), afterFirst);
}

int httpStatusOf(const std::string& reply) {
  // The size test makes sure the three status digits are there, so "HTTP/1.1 404 Not Found" gives
  // 404; any other version gives 0.
  return reply.size() > 12 && reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
}

int Answers::count(int status) const {
  return static_cast<int>(std::count(statuses.begin(), statuses.end(), status));
}

Answers askInTurn(int times, const std::function<int()>& ask, std::string_view who, int want) {
  Answers out;
  for (int i = 0; i < times; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    out.statuses.push_back(ask());
    out.worstMs = std::max(
        out.worstMs,
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::printf("%.*s: %d of %d answered, worst %.1f ms\n", static_cast<int>(who.size()), who.data(),
              out.count(want), times, out.worstMs);
  return out;
}

RefusalLog readRefusalLog(std::string_view text,
                          const std::function<bool(std::string_view address)>& counts) {
  static const std::regex about(
      R"(\[api\] (?:BLOCKED unauthenticated request from |Making room for |)"
      R"(Refusing connections from )(\d+\.\d+\.\d+\.\d+))");
  // Group 1 is the first count and group 2 its kind; group 3 is the optional count of connections
  // closed that follows refusals.
  static const std::regex summary(
      R"(\[api\] … and ([\d,]+) more (refusals?|connections? closed to make room))"
      R"((?: and ([\d,]+) connections? closed to make room)? from (?:more than )?[\d,]+ )"
      R"((?:address|addresses) in the last)");
  RefusalLog out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string line(text.substr(at, end - at));
    at = end + 1;
    std::smatch m;
    // Summary lines are tested first, so one never also counts as a line about a caller.
    if (std::regex_search(line, m, summary)) {
      // Drops thousands separators, so "1,234" gives 1234; an absent optional group gives 0.
      const auto number = [&](int i) {
        std::string digits = m[i].str();
        std::erase(digits, ',');
        return digits.empty() ? int64_t{0} : std::stoll(digits);
      };
      // For "… and 5 more refusals and 2 connections closed to make room from 3 addresses in the
      // last", summarized grows by 7 and closed by 2. For "… and 4 more connections closed to make
      // room from …", both grow by 4.
      const bool closedFirst = m[2].str().starts_with("connection");
      out.summarized += number(1) + number(3);
      out.closed += closedFirst ? number(1) : number(3);
    } else if (std::regex_search(line, m, about)) {
      if (counts(m[1].str())) ++out.lines;
    }
  }
  return out;
}

// thread_ is declared last, so stop_ and the counters exist before run starts.
HeldConnections::HeldConnections(Options options)
    : thread_([this, options = std::move(options)] { run(options); }) {}

// run checks stop_ once per pass, and a pass may wait up to 100 ms per new connection, so the join
// can take that long.
HeldConnections::~HeldConnections() {
  stop_ = true;
  thread_.join();
}

void HeldConnections::run(const Options& o) {
  // How long an answered connection stays open on this side: longer than a
  // server lingers over a close.
  constexpr auto kKeepAnswered = 3s;
  // -1 marks a slot with no connection, at the start or after a failed dial, which each pass dials
  // again.
  std::vector<int> fds(static_cast<size_t>(o.count), -1);
  std::vector<std::chrono::steady_clock::time_point> opened(fds.size());
  size_t next = 0;  // the next of the sources, when they rotate
  std::deque<std::pair<int, std::chrono::steady_clock::time_point>> kept;
  const auto end = std::chrono::steady_clock::now() + 10min;
  while (!stop_ && std::chrono::steady_clock::now() < end) {
    const auto now = std::chrono::steady_clock::now();
    // Without keepAnswered, an open slot is kept unless it is due for reopening or the server
    // closed it. With keepAnswered, the slot is drained: EAGAIN keeps it, end of file counts it as
    // answered and moves it to kept, and an error closes it. In every case but keeping, the slot
    // is dialled afresh.
    for (size_t i = 0; i < fds.size(); ++i) {
      int& fd = fds[i];
      if (fd >= 0 && !o.keepAnswered) {
        const bool due = o.reopenAfter > 0ms && now - opened[i] >= o.reopenAfter;
        if (!due && stillOpen(fd)) continue;
        ::close(fd);
      } else if (fd >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n == 0) {
          ++answered_;
          kept.emplace_back(fd, now);
        } else {
          ::close(fd);
        }
      }
      // With rotate, successive dials cycle through all sources (a, b, c, a, …); without it, slot
      // i always uses sources[i % size].
      fd = dialFrom(o.sources[(o.rotate ? next++ : i) % o.sources.size()], o.dest, o.port, true);
      if (fd < 0) continue;
      opened[i] = now;
      ++dialled_;
      if (o.start.empty()) continue;
      // The non-blocking connect gets up to 100 ms to complete; if it does not, `start` is never
      // sent on that connection.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) > 0) ::send(fd, o.start.data(), o.start.size(), MSG_NOSIGNAL);
    }
    // A kept connection is closed after 3 s, or sooner, oldest first, once more than `count` are
    // kept.
    while (!kept.empty() && (now - kept.front().second >= kKeepAnswered ||
                             kept.size() > static_cast<size_t>(o.count))) {
      ::close(kept.front().first);
      kept.pop_front();
    }
    std::this_thread::sleep_for(5ms);
  }
  // Connections still held at the end are closed, both in slots and kept.
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  for (const auto& [fd, since] : kept) ::close(fd);
}

}  // namespace quillor::testing
