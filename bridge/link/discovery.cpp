/*
 * Finds the phone on the local network and picks a reachable URL for it. discoverPhone sends a UDP
 * discovery request to every host and broadcast address of the local IPv4 subnets and takes the
 * first reply. The bridge methods instead probe known addresses in parallel with an HTTP
 * initialize request, fall back to a TCP-then-HTTP sweep of /24 prefixes, and adopt whichever URL
 * answers first. Interface and subnet helpers turn getifaddrs output into host-order IPv4 networks
 * used by both paths, and waitForServer retries the current URL, re-running the address probe
 * every tenth attempt.
 */
#include "bridge/link/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/cancel_fd.h"
#include "base/json.h"
#include "base/log.h"
#include "bridge/link/bridge.h"

namespace quillor {

using namespace std::chrono_literals;

namespace {

std::string errnoText(int err) { return std::strerror(err); }

// Owns a socket descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // Closes only a valid descriptor, so a failed socket() result of -1 can be wrapped and then
  // checked through fd().
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Takes address and port in host byte order and stores them in network order.
sockaddr_in socketAddress(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(addr);
  return sa;
}

// Whether a TCP connection to addr:port opens within `timeout`; closed again
// at once.
bool tcpConnects(uint32_t addr, uint16_t port, Context::Duration timeout, const CancelFd& cancel) {
  // Non-blocking, so connect returns at once and the wait can honour both the timeout and
  // cancellation.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return false;
  sockaddr_in sa = socketAddress(addr, port);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
  if (errno != EINPROGRESS) return false;
  // Any result other than 1 is treated as unreachable.
  if (cancel.waitReady(s.fd(), POLLOUT, timeout) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says the attempt finished; SO_ERROR holds whether it succeeded, e.g.
  // ECONNREFUSED.
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

// The IPv4 address inside a 16-byte IPv6 address in its mapped form.
std::optional<uint32_t> mappedIPv4(const in6_addr& a6) {
  // The ::ffff:0:0/96 prefix of an IPv4-mapped IPv6 address.
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a6.s6_addr, kPrefix, 12) != 0) return std::nullopt;
  uint32_t v = 0;
  for (int i = 12; i < 16; ++i) v = (v << 8) | a6.s6_addr[i];
  return v;
}

// An interface address as an IPv4 network: none for IPv6 addresses.
std::optional<LocalSubnet> subnetOf(const InterfaceAddress& a) {
  // parseIPv4 also accepts mapped IPv6 text, so only a plain IPv6 address yields none here.
  std::optional<uint32_t> ip = parseIPv4(a.ip);
  if (!ip) return std::nullopt;
  uint32_t mask = 0;
  in_addr m4{};
  in6_addr m6{};
  if (::inet_pton(AF_INET, a.mask.c_str(), &m4) == 1) {
    mask = ntohl(m4.s_addr);
  } else if (::inet_pton(AF_INET6, a.mask.c_str(), &m6) == 1) {
    // A 16-byte mask of a mapped address: its IPv4 part is the last four bytes.
    for (int i = 12; i < 16; ++i) mask = (mask << 8) | m6.s6_addr[i];
  } else {
    return std::nullopt;
  }
  return LocalSubnet{*ip & mask, mask};
}

// Down and loopback interfaces are dropped both from the subnet list and from the scan-prefix
// list.
bool usable(const NetInterface& i) { return i.up && !i.loopback; }

std::vector<NetInterface> listOrSystem(const InterfaceLister& lister) {
  // A non-empty lister replaces the getifaddrs lookup.
  return lister ? lister() : systemInterfaces();
}

}  // namespace

// ---- Interfaces and addresses --------------------------------------------------

std::vector<NetInterface> systemInterfaces() {
  ifaddrs* list = nullptr;
  // On getifaddrs failure no interfaces are reported.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetInterface> out;
  std::map<std::string, size_t> index;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    // getifaddrs yields one entry per address with the name repeated; the map keeps each name at
    // its first position, so flags come from its first entry and later entries only add addresses.
    auto [pos, added] = index.emplace(it->ifa_name, out.size());
    if (added) {
      NetInterface ni;
      ni.name = it->ifa_name;
      ni.up = (it->ifa_flags & IFF_UP) != 0;
      ni.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
      out.push_back(std::move(ni));
    }
    // Entries without an address or netmask still register the interface, just with no address.
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    char ip[INET6_ADDRSTRLEN] = {0};
    char mask[INET6_ADDRSTRLEN] = {0};
    int family = it->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, ip, sizeof ip);
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_netmask)->sin_addr, mask,
                  sizeof mask);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr, ip,
                  sizeof ip);
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(it->ifa_netmask)->sin6_addr, mask,
                  sizeof mask);
    } else {
      // Other address families are skipped.
      continue;
    }
    out[pos->second].addrs.push_back({ip, mask});
  }
  ::freeifaddrs(list);
  return out;
}

std::string ipv4Text(uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xff, (addr >> 8) & 0xff,
                     addr & 0xff);
}

std::optional<uint32_t> parseIPv4(std::string_view text) {
  std::string s(text);
  in_addr a4{};
  // Result is in host order.
  if (::inet_pton(AF_INET, s.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  // IPv6 text yields a value only when it is IPv4-mapped.
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1) return mappedIPv4(a6);
  return std::nullopt;
}

int maskPrefixLength(uint32_t mask) {
  // Leading ones give the prefix length; any set bit after them means a non-contiguous mask,
  // reported as -1: 0xFFFFFF00 → 24, while 0xFF00FF00 has 8 ones with bits left → -1.
  int ones = std::countl_one(mask);
  // The ones < 32 test also keeps the shift below 32, where shifting a 32-bit value is undefined.
  if (ones < 32 && (mask << ones) != 0) return -1;
  return ones;
}

std::vector<LocalSubnet> localSubnets(const std::vector<NetInterface>& interfaces) {
  std::vector<LocalSubnet> out;
  for (const NetInterface& i : interfaces) {
    if (!usable(i)) continue;
    for (const InterfaceAddress& a : i.addrs) {
      // Only IPv4 or mapped addresses give a subnet; duplicates across interfaces are kept.
      if (auto s = subnetOf(a)) out.push_back(*s);
    }
  }
  return out;
}

std::vector<LocalSubnet> localSubnets() { return localSubnets(systemInterfaces()); }

std::vector<uint32_t> localBroadcastAddrs(const std::vector<NetInterface>& interfaces) {
  std::vector<uint32_t> out;
  for (const LocalSubnet& s : localSubnets(interfaces)) out.push_back(s.network | ~s.mask);
  return out;
}

std::vector<uint32_t> localBroadcastAddrs() { return localBroadcastAddrs(systemInterfaces()); }

// ---- UDP discovery -------------------------------------------------------------

std::vector<uint32_t> discoveryUnicastHosts(const LocalSubnet& subnet) {
  int ones = maskPrefixLength(subnet.mask);
  // A non-contiguous mask gives 0 host bits; like a /32, that makes hosts -1 and the list empty.
  int hostBits = ones < 0 ? 0 : 32 - ones;
  // Subnets wider than kDiscoveryMaxHostBits get no unicast sweep; discoverPhone still reaches
  // them through their broadcast address.
  if (hostBits > kDiscoveryMaxHostBits) return {};
  // Excludes the network and broadcast addresses: /24 gives 254 hosts, network+1 to network+254;
  // /31 gives none.
  int64_t hosts = (int64_t{1} << hostBits) - 2;
  std::vector<uint32_t> out;
  for (int64_t k = 1; k <= hosts; ++k) out.push_back(subnet.network + static_cast<uint32_t>(k));
  return out;
}

namespace {

Result<DiscoveryReply> decodeDiscoveryReply(std::string_view text) {
  auto v = parseJson(text);
  if (!v) return std::unexpected(v.error());
  DiscoveryReply r;
  JsonDecoder d(*v);
  // Errors from the chained fields are checked once, through ok(), after all five.
  d.field("service", r.service)
      .field("port", r.port)
      .field("apiKey", r.apiKey)
      .field("deviceId", r.deviceId)
      .field("pairingRequired", r.pairingRequired);
  if (!d.ok()) return std::unexpected(d.error());
  return r;
}

}  // namespace

Result<DiscoveredPhone> discoverPhone(const Context::Ptr& ctx, const DiscoveryOptions& opts) {
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return failf("listen: socket: {}", errnoText(errno));
  sockaddr_in any = socketAddress(INADDR_ANY, 0);
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return failf("listen: bind: {}", errnoText(errno));
  }
  // Needed so sendto may target the subnet and global broadcast addresses.
  int on = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  auto send = [&](uint32_t addr) {
    // An injected sendTo replaces the socket send and is always counted as sent.
    if (opts.sendTo) {
      opts.sendTo(addr, opts.port);
      return true;
    }
    sockaddr_in to = socketAddress(addr, opts.port);
    return ::sendto(sock.fd(), kDiscoveryRequest.data(), kDiscoveryRequest.size(), MSG_NOSIGNAL,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
  };

  const std::vector<NetInterface> interfaces = listOrSystem(opts.interfaces);
  const std::vector<LocalSubnet> subnets = localSubnets(interfaces);
  int sent = 0;
  for (const LocalSubnet& s : subnets) {
    // Unicast to every host goes out first; sent counts only these, not the broadcasts below.
    for (uint32_t host : discoveryUnicastHosts(s)) {
      if (send(host)) ++sent;
    }
  }
  for (uint32_t b : localBroadcastAddrs(interfaces)) send(b);
  if (opts.globalBroadcast) send(INADDR_BROADCAST);
  QLOG("[link] Discovery: sent to {} hosts across {} subnets", sent, subnets.size());

  CancelFd cancel(ctx);
  // Waits only for the first datagram; that one alone decides the result.
  int ready = cancel.waitReady(sock.fd(), POLLIN, opts.wait);
  if (ready != 1) {
    // Cancellation or deadline of ctx is reported before poll errors and a plain timeout.
    if (auto e = ctx->err()) return failWrap(*e, "no response");
    if (ready < 0) return failf("no response: poll: {}", errnoText(errno));
    return fail("no response: i/o timeout");
  }
  // A longer datagram is truncated to these 1024 bytes.
  char buf[1024];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  ssize_t n =
      ::recvfrom(sock.fd(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return failf("no response: read: {}", errnoText(errno));
  const std::string text(buf, static_cast<size_t>(n));

  auto reply = decodeDiscoveryReply(text);
  if (!reply) return failWrap(reply.error(), "parse response");
  // A port outside 1..65535 gives no usable URL either.
  if ((reply->service != "quillor" && reply->service != "tolva") || reply->port <= 0 ||
      reply->port > 65535) {
    return failf("invalid response: {}", text);
  }
  // The URL uses the datagram's source address, not anything in the reply, together with the port
  // the reply names.
  const std::string sender = ipv4Text(ntohl(from.sin_addr.s_addr));
  // Pairing-required replies are only logged; the phone is still returned.
  if (reply->pairingRequired) {
    QLOG("[link] Phone found at {} but requires pairing (deviceId={}). Use QUILLOR Redo to pair.",
         sender, reply->deviceId);
  }
  return DiscoveredPhone{fmt::format("http://{}:{}", sender, reply->port), reply->apiKey};
}

// ---- Subnet scan helpers -------------------------------------------------------

std::optional<uint32_t> scanPrefix(std::string_view address) {
  std::optional<uint32_t> ip = parseIPv4(address);
  if (!ip) return std::nullopt;
  // Compares the top `bits` bits of the address with those of the range; bits is 8 to 16, so the
  // shift stays in range.
  auto in = [&](uint32_t net, int bits) { return (*ip >> (32 - bits)) == (net >> (32 - bits)); };
  bool scannable = in(0x0A000000, 8)      // 10.0.0.0/8
                   || in(0xAC100000, 12)  // 172.16.0.0/12
                   || in(0xC0A80000, 16)  // 192.168.0.0/16
                   || in(0x64400000, 10)  // 100.64.0.0/10
                   || in(0x7F000000, 8);  // 127.0.0.0/8
  if (!scannable) return std::nullopt;
  return *ip & 0xFFFFFF00u;
}

// The phone's stored addresses come first, then local interface addresses; the order of first
// appearance is kept and repeats are dropped.
std::vector<uint32_t> subnetScanPrefixes(const PairedPhone* phone,
                                         const std::vector<NetInterface>& interfaces) {
  std::vector<uint32_t> out;
  auto add = [&](std::string_view address) {
    if (auto p = scanPrefix(address); p && std::find(out.begin(), out.end(), *p) == out.end()) {
      out.push_back(*p);
    }
  };
  if (phone != nullptr) {
    // Loopback is filtered only for interfaces, so a stored 127.x address of the phone still
    // yields a prefix.
    for (const std::string& a : phone->Addresses) add(a);
  }
  for (const NetInterface& i : interfaces) {
    if (!usable(i)) continue;
    for (const InterfaceAddress& a : i.addrs) add(a.ip);
  }
  return out;
}

// ---- The bridge's probing ------------------------------------------------------

HttpRequest bridge::buildInitializeRequest(const std::string& base, std::string_view body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/mcp/v1/initialize";
  req.body = std::string(body);
  limitResponseBody(req);
  req.headers.emplace_back("Content-Type", "application/json");
  // An auth header is added only when authHeaderForPhone returns a non-empty name.
  if (auto [name, value] = authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  return req;
}

bool bridge::probeURL(const Context::Ptr& ctx, const std::string& baseURL) {
  auto r = healthClient.send(ctx, buildInitializeRequest(baseURL, kProbeBody));
  // 403 counts as reachable alongside 200; transport errors and other statuses do not.
  return r && (r->status == 200 || r->status == 403);
}

namespace {

// "http://host:port", with IPv6 literals in brackets.
std::string hostURL(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos && !host.starts_with('[')) {
    return fmt::format("http://[{}]:{}", host, port);
  }
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace

std::vector<std::string> bridge::phoneAddresses() const {
  // Current target first, then the phone's stored addresses at its port, then loopback at that
  // port; empty and repeated URLs are dropped.
  std::vector<std::string> out;
  auto add = [&](std::string url) {
    if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) {
      out.push_back(std::move(url));
    }
  };
  add(targetURL());
  const PairedPhone* phone = pairingConfig ? pairingConfig->ActivePhone() : nullptr;
  if (phone != nullptr) {
    for (const std::string& a : phone->Addresses) add(hostURL(a, phone->Port));
    add(fmt::format("http://127.0.0.1:{}", phone->Port));
  }
  return out;
}

void bridge::probeAndSelectURL(const Context::Ptr& ctx) {
  const std::vector<std::string> candidates = phoneAddresses();
  if (candidates.empty()) return;

  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::string winner;
    size_t finished = 0;
  } slot;
  // One deadline bounds every probe and the wait; cancelling it below stops the probes still
  // running.
  Context::Ptr window = Context::withTimeout(ctx, probeWindow);
  std::vector<std::jthread> probes;
  for (const std::string& c : candidates) {
    // Each thread copies its candidate and the window pointer but shares slot by reference, so
    // slot must outlive the threads; clear() below joins them first.
    probes.emplace_back([this, &slot, window, c] {
      bool ok = probeURL(window, c);
      std::lock_guard<std::mutex> g(slot.mu);
      // The first successful probe to take the lock wins, not the first in candidate order.
      if (ok && slot.winner.empty()) slot.winner = c;
      ++slot.finished;
      slot.cv.notify_all();
    });
  }
  // Also stop once every probe has failed: no later answer can come.
  waitCondition(window, slot.mu, slot.cv,
                [&] { return !slot.winner.empty() || slot.finished == candidates.size(); });
  // Cancelled before the join so slow probes do not hold it up.
  window->cancel();
  probes.clear();  // joins; the cancelled probes end promptly

  std::string winner;
  {
    // All probes are joined by now, so winner is final.
    std::lock_guard<std::mutex> g(slot.mu);
    winner = slot.winner;
  }
  const std::string current = targetURL();
  if (!winner.empty()) {
    if (winner == current) {
      QLOG("[link] Primary URL reachable: {}", winner);
    } else {
      QLOG("[link] Switched to reachable address: {} (was {})", winner, current);
      adoptURL(winner);
    }
    return;
  }

  QLOG("[link] No known addresses reachable — trying subnet scan");
  const PairedPhone* phone = pairingConfig ? pairingConfig->ActivePhone() : nullptr;
  // Without an active paired phone there is no port to scan.
  if (phone != nullptr) {
    // Uses ctx, because the probe window is already cancelled.
    std::string found = scanSubnetForPhone(ctx, phone->Port);
    if (!found.empty()) {
      QLOG("[link] Subnet scan found phone at {} (was {})", found, targetURL());
      adoptURL(found);
      return;
    }
  }
  QLOG("[link] No fallback addresses reachable, keeping primary: {}", targetURL());
}

std::string bridge::scanSubnetForPhone(const Context::Ptr& ctx, int64_t port) {
  const PairedPhone* phone = pairingConfig ? pairingConfig->ActivePhone() : nullptr;
  const std::vector<uint32_t> prefixes = subnetScanPrefixes(phone, listOrSystem(interfaces));
  if (prefixes.empty()) return "";
  QLOG("[link] Scanning {} subnet(s) for phone on port {}...", prefixes.size(), port);
  // The port is checked after the log line; an invalid one also gives an empty result.
  if (port <= 0 || port > 65535) return "";

  std::vector<uint32_t> hosts;
  for (uint32_t p : prefixes) {
    // Every prefix is a /24, so each adds hosts .1 to .254.
    for (uint32_t h = 1; h <= 254; ++h) hosts.push_back(p | h);
  }

  Context::Ptr scan = Context::withTimeout(ctx, scanOptions.deadline);
  CancelFd cancel(scan);
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::string found;
    int running = 0;
  } slot;
  std::atomic<size_t> next{0};
  // At least one worker and no more than there are hosts; hosts is non-empty because prefixes is.
  const int workers = std::clamp<int>(scanOptions.concurrency, 1, static_cast<int>(hosts.size()));
  // Set before any thread starts, so the wait below cannot see zero before a worker has run.
  slot.running = workers;

  auto work = [&] {
    while (!scan->done()) {
      // The shared atomic counter hands each host index to exactly one worker.
      size_t i = next.fetch_add(1);
      if (i >= hosts.size()) break;
      // A TCP connect filters hosts before the slower HTTP probe; cancel lets it return early once
      // the scan ends.
      if (!tcpConnects(hosts[i], static_cast<uint16_t>(port), scanOptions.connectTimeout, cancel)) {
        continue;
      }
      std::string url = fmt::format("http://{}:{}", ipv4Text(hosts[i]), port);
      if (probeURL(scan, url)) {
        {
          std::lock_guard<std::mutex> g(slot.mu);
          // Only the first find is kept if two workers succeed.
          if (slot.found.empty()) slot.found = url;
          slot.cv.notify_all();
        }
        scan->cancel();  // the others stop at their next step
        break;
      }
    }
    // Every worker decrements on exit, found or not, so running == 0 means all hosts were tried or
    // the scan was cancelled.
    std::lock_guard<std::mutex> g(slot.mu);
    --slot.running;
    slot.cv.notify_all();
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(static_cast<size_t>(workers));
    for (int w = 0; w < workers; ++w) pool.emplace_back(work);
    // Returns on a find, when all workers have exited, or when the scan deadline or ctx ends.
    waitCondition(scan, slot.mu, slot.cv, [&] { return !slot.found.empty() || slot.running == 0; });
    // Cancelled before the pool's jthreads join at the end of the block, so the workers stop
    // promptly.
    scan->cancel();
  }  // joins the pool

  std::lock_guard<std::mutex> g(slot.mu);
  return slot.found;
}

Status bridge::waitForServer(const Context::Ptr& ctx) {
  constexpr int kAttempts = 60;
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (auto e = ctx->err()) return failWrap(*e, "context cancelled while waiting for server");
    // Re-probes on attempts 11, 21, 31, 41 and 51, which may change targetURL before this attempt
    // reads it.
    if (attempt > 1 && attempt % 10 == 1) {
      QLOG("[link] Re-probing all addresses (attempt {})...", attempt);
      probeAndSelectURL(ctx);
    }
    const std::string url = targetURL();
    auto r = httpClient.send(ctx, buildInitializeRequest(url, kHealthCheckBody));
    if (!r) {
      waitMissed_ = true;
      QLOG("[link] Waiting for QUILLOR at {} (attempt {}): {}", url, attempt, r.error());
      last = r.error();
      // Transport errors back off 1, 2, 3 and 4 s, then 5 s on every later attempt.
      clock.sleep(ctx, std::chrono::seconds(std::min(attempt, 5)));
      continue;
    }
    // Every HTTP status is passed on, including ones treated as not ready.
    notePhoneStatus(r->status);
    if (r->status == 200 || r->status == 403) {
      QLOG("[link] QUILLOR is ready at {} (HTTP {})", url, r->status);
      return {};
    }
    waitMissed_ = true;
    last = Error(fmt::format("unexpected status {}", r->status));
    // Any other status waits a flat 2 s.
    clock.sleep(ctx, 2s);
  }
  // Every iteration that does not return sets last, so it always holds a value here.
  return failWrap(*last, fmt::format("server not ready after {} attempts", kAttempts));
}

}  // namespace quillor
