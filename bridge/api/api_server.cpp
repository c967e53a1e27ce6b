#include "bridge/api/api_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <set>
#include <thread>
#include <variant>

#include "base/fd_limit.h"
#include "base/http_url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/mapped_memory.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"
#include "bridge/link/pairing_config.h"
#include "common/crypto.h"

namespace quillor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPathPrefix = "/api/v1/";
constexpr std::string_view kPairScheme = "QUILLOR-Pair ";
constexpr std::string_view kDeniedMessage = "API requires localhost or paired auth";
// Bytes read and dropped after the reply when a connection is closed with
// part of a request unread, so that the close does not turn into a reset
// that destroys the reply before the client has read it.
constexpr size_t kLingerBytes = 256 << 10;
constexpr auto kLingerTime = 1s;
// What a lingering close reads at once.
constexpr size_t kLingerReadBytes = 16 << 10;
// What a kept-alive connection reads at once while it waits for the first
// byte of its next request.
constexpr size_t kFirstReadBytes = 4096;
// Wait after a failed accept (out of descriptors) before the next one.
constexpr auto kAcceptRetry = 50ms;
// Bounds of the sweep that enforces time-outs and looks for clients gone.
constexpr std::chrono::steady_clock::duration kMinSweep = 10ms, kMaxSweep = 250ms;

using Headers = std::vector<std::pair<std::string, std::string>>;

// What a head is read into as it grows: 512 bytes at first (most heads fit),
// then 4 KB, then a block that holds the largest head allowed, taken from
// the server's pool (ReadBuffers). A big head costs one block, not a buffer
// for every doubling on the way.
constexpr size_t kHeadReadSteps[] = {512, kFirstReadBytes, kMaxAPIHeaderBytes};
// Read buffers from this size on are blocks of the pool, or mappings of
// their own when they are larger than a block (MappedResource), rather than
// pieces of malloc's heaps.
constexpr size_t kMappedReadBufferBytes = 16 << 10;
// The pool's blocks are mapped this many at a time.
constexpr size_t kReadBlocksPerSlab = 16;

// The connections' read buffers, which hold a request head until it is
// whole (up to kMaxAPIHeaderBytes) and what arrives of a body: the bytes
// they hold in all, for the sweep, and the pool their big ones come from. A
// big buffer (a big head, a body) is never a piece of malloc's heaps: a flood
// of big heads would otherwise fill the ends of the I/O threads' heaps,
// which go back only as memory is freed into them while a burst's
// LargeBufferScope is held (malloc_trim does not reach them), and so a
// flood's last buffers, freed just after it, could stay until the next
// flood. Nor is it mapped and unmapped for each connection: while a flood
// lasts its blocks pass from one connection to the next, and the sweep hands
// them back at once when it is over.
struct ReadBuffers {
  std::atomic<int64_t> bytes{0};
  MappedBlockPool blocks{kMaxAPIHeaderBytes, kReadBlocksPerSlab};
};

// The allocator of the connections' read buffers (ReadBuffers).
template <class T>
class CountedAllocator {
 public:
  using value_type = T;

  explicit CountedAllocator(ReadBuffers& buffers) noexcept : buffers_(&buffers) {}
  template <class U>
  CountedAllocator(const CountedAllocator<U>& o) noexcept : buffers_(o.buffers_) {}

  T* allocate(size_t n) {
    const size_t size = n * sizeof(T);
    T* p = size < kMappedReadBufferBytes ? std::allocator<T>().allocate(n)
           : pooled(size)                ? static_cast<T*>(buffers_->blocks.allocate())
                                         : static_cast<T*>(mapped().allocate(size, alignof(T)));
    buffers_->bytes.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
    return p;
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t size = n * sizeof(T);
    buffers_->bytes.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
    if (size < kMappedReadBufferBytes) {
      std::allocator<T>().deallocate(p, n);
    } else if (pooled(size)) {
      buffers_->blocks.deallocate(p);
    } else {
      mapped().deallocate(p, size, alignof(T));
    }
  }
  template <class U>
  bool operator==(const CountedAllocator<U>& o) const noexcept {
    return buffers_ == o.buffers_;
  }

 private:
  template <class U>
  friend class CountedAllocator;
  bool pooled(size_t size) const { return size <= buffers_->blocks.blockBytes(); }
  static MappedResource& mapped() {
    // Never destroyed: buffers may go after static objects at exit.
    static MappedResource* resource = new MappedResource;
    return *resource;
  }
  ReadBuffers* buffers_;
};

APIHttpReply failureReply(int status, std::string_view code, std::string_view message,
                          Headers headers = {}) {
  APIHttpReply r = writeJSON(status, APIResponse::failure(std::string(code), std::string(message)));
  r.headers.insert(r.headers.begin(), headers.begin(), headers.end());
  return r;
}

// Splits "host:port" / "[host]:port" into its two parts.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    host = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.starts_with(':')) return false;
    port = rest.substr(1);
    return true;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return false;  // IPv6 without brackets
  port = hostport.substr(colon + 1);
  return true;
}

bool isLoopbackIP(std::string_view text) {
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(std::string(text), ec);
  if (ec) return false;
  if (addr.is_v4()) return addr.to_v4().is_loopback();
  net::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
}

// The addresses config.json lists for the paired phones, as the socket
// layer writes a peer's address; loopback and names that are not addresses
// are left out.
std::set<std::string, std::less<>> pairedPhoneAddresses(const bridge& b) {
  std::set<std::string, std::less<>> out;
  if (!b.pairingConfig) return out;
  for (const PairedPhone& phone : b.pairingConfig->PairedPhones) {
    for (const std::string& text : phone.Addresses) {
      boost::system::error_code ec;
      net::ip::address addr = net::ip::make_address(std::string(trimSpace(text)), ec);
      if (ec || isLoopbackIP(addr.to_string())) continue;
      if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
        addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
      }
      out.insert(addr.to_string());
    }
  }
  return out;
}

// Whether `host` (a Host header) names this machine's loopback with `port`:
// "localhost", a 127.x.x.x address or [::1], with the port; without a port
// only when the port is HTTP's default.
bool isLoopbackHost(std::string_view host, int64_t port) {
  std::string_view name = host;
  std::string_view portText;
  bool hasPort = false;
  if (host.starts_with('[') || std::count(host.begin(), host.end(), ':') == 1) {
    if (host.starts_with('[') && host.ends_with(']')) {
      name = host.substr(1, host.size() - 2);
    } else {
      if (!splitHostPort(host, name, portText)) return false;
      hasPort = true;
    }
  }
  if (hasPort) {
    if (portText != std::to_string(port)) return false;
  } else if (port != 80) {
    return false;
  }
  if (equalsIgnoreCase(name, "localhost") || equalsIgnoreCase(name, "localhost.")) return true;
  return isLoopbackIP(name);
}

// The path of a request target: the part before "?", percent-decoded. None
// when an escape is malformed.
std::optional<std::string> targetPath(std::string_view target) {
  return percentDecode(target.substr(0, target.find('?')), PercentEscapes::kStrict);
}

// The admitted caller of the request this thread is running.
thread_local APICaller requestCaller = APICaller::kLocal;

// Sets the admitted caller of this thread for a scope.
struct CallerScope {
  APICaller saved;
  explicit CallerScope(APICaller c) : saved(std::exchange(requestCaller, c)) {}
  ~CallerScope() { requestCaller = saved; }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};

// The sampling relay hands requests of this Mac's MCP client to its own
// proxies: a phone has no business reading or answering them.
bool isLocalOnlyRoute(std::string_view route) { return route.starts_with("sampling/"); }
constexpr std::string_view kLocalOnlyMessage = "route is only open to local callers";

}  // namespace

APICaller currentAPICaller() { return requestCaller; }

// ---- Encoding -----------------------------------------------------------------

std::string encodeAPIResponse(const APIResponse& reply) {
  std::string out = reply.ok ? R"({"ok":true)" : R"({"ok":false)";
  if (reply.result.isEncoded()) {
    out += R"(,"result":)";
    out += reply.result.text();
  } else if (!reply.result.empty()) {
    std::string result;
    if (appendCompactJson(result, reply.result.text(), /*htmlSafe=*/true)) {
      out += R"(,"result":)";
      out += result;
    }
  }
  if (reply.error) {
    out += R"(,"error":{"code":)";
    appendJsonString(out, reply.error->code);
    out += R"(,"message":)";
    appendJsonString(out, reply.error->message);
    if (reply.error->retryable) out += R"(,"retryable":true)";
    out += '}';
  }
  out += "}\n";
  return out;
}

APIHttpReply writeJSON(int status, const APIResponse& reply) {
  APIHttpReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = encodeAPIResponse(reply);
  return r;
}

bool isLocalRequest(std::string_view remoteAddr) {
  std::string_view host, port;
  if (!splitHostPort(remoteAddr, host, port)) return false;
  return isLoopbackIP(host);
}

// ---- Route table -------------------------------------------------------------------

APIServer::APIServer(std::shared_ptr<bridge> b, int64_t port, APISubsystems subsystems,
                     Clock& clock)
    : subsystems(std::move(subsystems)), bridge_(std::move(b)), port_(port), clock_(clock) {}

std::unique_ptr<APIServer> newAPIServer(std::shared_ptr<bridge> b, int64_t port,
                                        APISubsystems subsystems) {
  return std::make_unique<APIServer>(std::move(b), port, std::move(subsystems));
}

void APIServer::registerRoute(APIRoute route) {
  if (route.Waits) {
    route.Handler = [this, waits = route.Waits](const Context::Ptr& ctx, std::string_view params) {
      return awaitReply(waits, ctx, params);
    };
  }
  std::string name = route.Pattern;
  auto entry = std::make_shared<const APIRoute>(std::move(route));
  std::unique_lock<std::shared_mutex> g(mu_);
  if (!routes_.contains(name)) order_.push_back(name);
  routes_.insert_or_assign(std::move(name), std::move(entry));
}

void APIServer::registerRoute(std::string name, std::string description, RouteHandler handler) {
  APIRoute route;
  route.Pattern = std::move(name);
  route.Handler = std::move(handler);
  route.Description = std::move(description);
  registerRoute(std::move(route));
}

std::shared_ptr<const APIRoute> APIServer::findRoute(std::string_view name) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  auto it = routes_.find(name);
  if (it == routes_.end()) return nullptr;
  return it->second;
}

std::vector<APIRoute> APIServer::routes() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  std::vector<APIRoute> out;
  out.reserve(order_.size());
  for (const std::string& name : order_) out.push_back(*routes_.at(name));
  return out;
}

// ---- Gate ------------------------------------------------------------------------

bool APIServer::isAuthedPhoneRequest(std::string_view authorization) const {
  const std::optional<PairingConfig>& cfg = bridge_->pairingConfig;
  if (!cfg) return false;
  if (!authorization.starts_with(kPairScheme)) return false;
  std::string_view rest = authorization.substr(kPairScheme.size());
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view deviceId = rest.substr(0, colon);
  std::string_view token = rest.substr(colon + 1);
  if (deviceId.empty() || token.empty()) return false;
  for (const PairedPhone& phone : cfg->PairedPhones) {
    if (phone.DeviceId != deviceId) continue;
    // A phone without a secret has no token: an HMAC keyed with nothing is
    // one anybody can compute.
    auto secret = base64Decode(trimSpace(phone.SharedSecret));
    if (phone.SharedSecret.empty() || (secret && secret->empty())) return false;
    auto expected = deriveAuthToken(phone.SharedSecret, phone.DeviceId, cfg->DeviceId);
    if (!expected) return false;
    return constantTimeEqual(*expected, token);
  }
  return false;
}

APICaller APIServer::admit(const APIRequestHead& head) const {
  const bool local = head.local ? *head.local : isLocalRequest(head.remoteAddr);
  if (local && !head.origin && (!head.host || isLoopbackHost(*head.host, port()))) {
    return APICaller::kLocal;
  }
  if (head.authorization && isAuthedPhoneRequest(*head.authorization)) return APICaller::kPhone;
  return APICaller::kRefused;
}

// ---- Log lines of refused callers --------------------------------------------------

namespace {

// What a line under a refusal budget tells of, counted apart in its summary:
// a refused request or connection, or a connection closed to make room.
enum : size_t { kRefusalLine, kClosedLine };

}  // namespace

ConnectionAdmission::Share APIServer::shareOf(const APIRequestHead& head) const {
  if (head.share) return *head.share;
  if (head.local ? *head.local : isLocalRequest(head.remoteAddr)) {
    return ConnectionAdmission::Share::kLoopback;
  }
  std::string_view host, port;
  if (!splitHostPort(head.remoteAddr, host, port)) host = head.remoteAddr;
  return pairedPhoneAddresses(*bridge_).contains(host) ? ConnectionAdmission::Share::kPhones
                                                       : ConnectionAdmission::Share::kNetwork;
}

void APIServer::logRefusal(const APIRequestHead& head, std::string_view path) {
  std::string_view host, port;
  if (!splitHostPort(head.remoteAddr, host, port)) host = head.remoteAddr;
  const bool stranger = shareOf(head) == ConnectionAdmission::Share::kNetwork;
  logRefusalSummaries();
  if (!(stranger ? strangerLog_ : refusalLog_).admit(host, kRefusalLine)) return;
  QLOG("[api] BLOCKED unauthenticated request from {} to {}", logSafe(head.remoteAddr),
       logSafeExcerpt(path, kMaxLoggedPathBytes));
}

void APIServer::logConnectionNote(ConnectionAdmission::Share share, std::string_view peer,
                                  const ConnectionAdmission::Decision& decision) {
  if (share == ConnectionAdmission::Share::kNetwork) {
    logRefusalSummaries();
    if (!strangerLog_.admit(peer, decision.gaveWay.empty() ? kRefusalLine : kClosedLine)) return;
  }
  QLOG("[api] {}", logSafe(decision.note));
}

void APIServer::logRefusalSummaries(bool early) {
  const auto plural = [](uint64_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", groupDigits(n), n == 1 ? one : many);
  };
  const auto write = [&](const LogThrottle::Summary& s, std::string_view whose) {
    const auto seconds =
        std::max(std::chrono::duration_cast<std::chrono::seconds>(s.span), std::chrono::seconds(1));
    // Refusals, and connections closed to make room, each told when there
    // were any.
    const uint64_t refusals = s.kinds[kRefusalLine], closed = s.kinds[kClosedLine];
    std::string what = refusals > 0 || closed == 0
                           ? plural(refusals, "more refusal", "more refusals")
                           : plural(closed, "more connection", "more connections");
    if (refusals > 0 && closed > 0) {
      what += fmt::format(" and {}", plural(closed, "connection", "connections"));
    }
    if (closed > 0) what += " closed to make room";
    QLOG("[api] \u2026 and {} from {}{}{} in the last {}", what, s.moreKeys ? "more than " : "",
         plural(s.keys, "address", "addresses"), whose,
         seconds == std::chrono::minutes(1) ? std::string("minute") : formatDuration(seconds));
  };
  if (auto s = strangerLog_.takeSummary(early)) write(*s, "");
  if (auto s = refusalLog_.takeSummary(early)) write(*s, " of this Mac or the paired phones");
}

// ---- Dispatch ----------------------------------------------------------------------

std::optional<APIHttpReply> APIServer::dispatchHead(const APIRequestHead& head, std::string& route,
                                                    Headers& cors, APICaller& caller) {
  std::optional<std::string> path = targetPath(head.target);
  if (!path) return failureReply(400, "invalid_args", "malformed request path");
  if (!path->starts_with(kPathPrefix)) {
    APIHttpReply r;
    r.status = 404;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = "404 page not found\n";
    return r;
  }

  caller = admit(head);
  if (caller == APICaller::kRefused) {
    APIHttpReply r = failureReply(403, "permission_denied", kDeniedMessage);
    logRefusal(head, *path);
    return r;
  }
  cors.clear();
  if (caller == APICaller::kPhone) {
    cors = {{"Access-Control-Allow-Origin", "*"},
            {"Access-Control-Allow-Methods", "POST, GET, OPTIONS"},
            {"Access-Control-Allow-Headers", "Content-Type, Authorization"}};
  }
  if (head.method == "OPTIONS") {
    APIHttpReply r;
    r.status = 204;
    r.headers = cors;
    return r;
  }
  if (head.method != "POST") {
    return failureReply(405, "invalid_args", "only POST is supported", cors);
  }

  route = path->substr(kPathPrefix.size());
  while (!route.empty() && route.back() == '/') route.pop_back();
  if (!findRoute(route)) {
    return failureReply(404, "not_supported", fmt::format("unknown route: {}", route), cors);
  }
  return std::nullopt;
}

namespace {

// What the body of a gateway names, through nested gateways: the route and
// its params, or the reply that ends the request there.
using GatewayTarget =
    std::variant<APIResponse, std::pair<std::shared_ptr<const APIRoute>, RawJson>>;

GatewayTarget resolveGateway(const APIServer& s, std::string_view body, APICaller caller) {
  std::string inner;
  for (int depth = 0;; ++depth) {
    std::string route;
    RawJson params;
    if (!body.empty()) {
      auto members = rawObjectMembers(body);
      if (!members) return APIResponse::failure("invalid_args", "invalid gateway body");
      RawJson routeRaw = rawMember(*members, "route");
      if (!routeRaw.empty() && !routeRaw.isNull()) {
        auto v = routeRaw.parse();
        if (!v || !v->is_string()) {
          return APIResponse::failure("invalid_args", "invalid gateway body");
        }
        route = std::string(v->get_string());
      }
      params = rawMember(*members, "params");
    }
    if (route.empty()) return APIResponse::failure("invalid_args", "route is required");
    std::shared_ptr<const APIRoute> entry = s.findRoute(route);
    if (!entry) {
      return APIResponse::failure("not_supported", fmt::format("unknown route: {}", route));
    }
    if (caller != APICaller::kLocal && isLocalOnlyRoute(route)) {
      return APIResponse::failure("permission_denied", std::string(kLocalOnlyMessage));
    }
    if (depth >= kMaxGatewayDepth) {
      return APIResponse::failure("invalid_args", "gateway nested too deeply");
    }
    if (route != "gateway") return std::pair(std::move(entry), std::move(params));
    // A gateway that names a gateway hands it its own params as the body.
    inner = params.text();
    body = inner;
  }
}

}  // namespace

APIServer::PreparedCall APIServer::prepareCall(const std::string& route, const Headers& cors,
                                               std::optional<std::string_view> body, bool truncated,
                                               APICaller caller) const {
  PreparedCall call;
  if (!body) {
    call.early = failureReply(400, "invalid_args", "failed to read request body", cors);
    return call;
  }
  call.route = findRoute(route);
  if (!call.route) {
    call.early = failureReply(404, "not_supported", fmt::format("unknown route: {}", route), cors);
    return call;
  }
  if (caller != APICaller::kLocal && isLocalOnlyRoute(route)) {
    call.early = failureReply(403, "permission_denied", std::string(kLocalOnlyMessage), cors);
    return call;
  }
  if (route == "gateway") {
    // A body cut at the limit is never a whole document.
    GatewayTarget target =
        truncated ? GatewayTarget(APIResponse::failure("invalid_args", "invalid gateway body"))
                  : resolveGateway(*this, *body, caller);
    if (auto* answer = std::get_if<APIResponse>(&target)) {
      call.early = finishCall(route, cors, std::move(*answer));
      return call;
    }
    auto& [entry, params] = std::get<1>(target);
    call.route = std::move(entry);
    call.params = params.text();
    return call;
  }
  if (truncated) {
    call.early = failureReply(400, "invalid_args", "invalid JSON body", cors);
    return call;
  }
  if (!body->empty()) {
    auto members = rawObjectMembers(*body);
    if (!members) {
      call.early = failureReply(400, "invalid_args", "invalid JSON body", cors);
      return call;
    }
    call.params = rawMember(*members, "params").text();
  }
  return call;
}

APIHttpReply APIServer::finishCall(const std::string& route, const Headers& cors,
                                   const Result<APIResponse>& reply) {
  if (!reply) {
    QLOG("[api] Route {} error: {}", logSafe(route), reply.error());
    return failureReply(500, "internal", reply.error().message(), cors);
  }
  APIHttpReply r = writeJSON(reply->ok ? 200 : 400, *reply);
  r.headers.insert(r.headers.begin(), cors.begin(), cors.end());
  return r;
}

APIHttpReply APIServer::dispatchBody(const Context::Ptr& ctx, const std::string& route,
                                     Headers cors, std::optional<std::string_view> body,
                                     bool truncated, APICaller caller) {
  PreparedCall call = prepareCall(route, cors, body, truncated, caller);
  if (call.early) return std::move(*call.early);
  CallerScope scope(caller);
  return finishCall(route, cors, call.route->Handler(ctx, call.params));
}

APIHttpReply APIServer::dispatch(const Context::Ptr& ctx, const APIRequestHead& head,
                                 std::optional<std::string_view> body, bool truncated) {
  std::string route;
  Headers cors;
  APICaller caller = APICaller::kRefused;
  if (auto early = dispatchHead(head, route, cors, caller)) return std::move(*early);
  return dispatchBody(ctx, route, std::move(cors), body, truncated, caller);
}

// ---- Waits on the loop -------------------------------------------------------------

Context::Ptr APIServer::waitContext(const Context::Ptr& parent, Context::Duration d) {
  Context::Ptr ctx = Context::withCancel(parent);
  std::lock_guard<std::mutex> g(waitsMu_);
  waits_.emplace(clock_.now() + d, ctx);
  return ctx;
}

void APIServer::endDueWaits() {
  std::vector<Context::Ptr> due;
  {
    const auto now = clock_.now();
    std::lock_guard<std::mutex> g(waitsMu_);
    auto end = waits_.upper_bound(now);
    for (auto it = waits_.begin(); it != end; ++it) {
      if (auto ctx = it->second.lock()) due.push_back(std::move(ctx));
    }
    waits_.erase(waits_.begin(), end);
  }
  for (const Context::Ptr& ctx : due) ctx->finish(kDeadlineExceeded);
}

Result<APIResponse> APIServer::awaitReply(const WaitingRouteHandler& waits, const Context::Ptr& ctx,
                                          std::string_view params) {
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<APIResponse>> reply;
  };
  auto slot = std::make_shared<Slot>();
  waits(ctx, params, [slot](Result<APIResponse> r) {
    std::lock_guard<std::mutex> g(slot->mu);
    if (slot->reply) return;
    slot->reply = std::move(r);
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> g(slot->mu);
  // Nothing else may be watching the server's clock: the waits are ended
  // here as the sweep would end them.
  while (!slot->cv.wait_for(g, kMinSweep, [&] { return slot->reply.has_value(); })) {
    g.unlock();
    endDueWaits();
    g.lock();
  }
  return std::move(*slot->reply);
}

// ---- Serving ----------------------------------------------------------------------

class Session;

struct APIServer::Impl : std::enable_shared_from_this<APIServer::Impl> {
  Impl(APIServer& s, int base, APIServer::Limits l, APIConnectionCaps c,
       std::set<std::string, std::less<>> phoneAddrs, Clock& clk)
      : server(s),
        baseThreads(base),
        limits(std::move(l)),
        admission(c, std::move(phoneAddrs)),
        clock(clk) {
    // What a connection's caller has sent counts from when it came, however
    // late its strand reads it: a look at what waits in its socket (mu is
    // held). A head longer than the look counts as begun.
    admission.setSentProbe([this](const ConnectionAdmission::Slot& slot) {
      using Sent = ConnectionAdmission::Sent;
      const auto it = sockets.find(&slot);
      if (it == sockets.end()) return Sent::kNothing;
      const int fd = it->second->load();
      if (fd < 0) return Sent::kNothing;  // closed: its number may be another's now
      char look[4096];
      const ssize_t n = ::recv(fd, look, sizeof look, MSG_PEEK | MSG_DONTWAIT);
      if (n <= 0) return Sent::kNothing;
      return std::string_view(look, static_cast<size_t>(n)).find("\r\n\r\n") ==
                     std::string_view::npos
                 ? Sent::kPart
                 : Sent::kHead;
    });
  }
  ~Impl() {
    std::lock_guard<std::mutex> g(mu);
    destroying = true;
  }

  APIServer& server;
  const int baseThreads;
  const APIServer::Limits limits;
  // Open connections, counted from accept to the session's end (or until
  // it gives way to a newer one), and the rules of who is let in.
  ConnectionAdmission admission;  // guarded by mu
  // The connections' read buffers (CountedAllocator).
  ReadBuffers readBuffers;
  // Measures the connections' time-outs (the server's clock).
  Clock& clock;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Threads that run the loop or, for a while, a blocking handler.
  int threads = 0;  // guarded by mu
  // The same threads, and those of them that have left the loop: the
  // sweeper joins those as they go, start() the rest at its end, so that no
  // thread of the server is still ending (freeing what it kept for itself)
  // once start() has returned.
  std::vector<std::thread> spawned;   // guarded by mu
  std::vector<std::thread::id> left;  // guarded by mu
  int blocked = 0;                    // guarded by mu: inside a handler
  int handlers = 0;                   // guarded by mu: handler slots taken
  std::atomic<bool> stopping{false};  // written under mu
  bool destroying = false;            // guarded by mu
  // The sessions admitted, by their slot in the admission's counts.
  std::map<const ConnectionAdmission::Slot*, std::weak_ptr<Session>> sessions;  // guarded by mu
  // Their sockets' descriptors (-1 once closed), for the admission to see
  // what has come; each lives in its session, which erases it before it goes.
  std::map<const ConnectionAdmission::Slot*, const std::atomic<int>*> sockets;  // guarded by mu

  // Parent of every request's Context; ends when the grace period is over.
  Context::Ptr serverCtx = Context::withCancel(Context::background());

  std::mutex sweepMu;
  std::condition_variable sweepCv;
  bool sweepStop = false;  // guarded by sweepMu

  // Declared after what sessions use, so that the handlers it still holds
  // end their sessions while those members are alive; the I/O objects after
  // it go before it.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  net::steady_timer graceTimer{ioc};
  // Blocking work waiting for a handler slot, with the executor it runs on.
  // Last: its tasks hold sessions, which go before everything above.
  std::deque<std::pair<std::function<void()>, net::any_io_executor>> waiting;  // guarded by mu

  // Starts a thread for the loop: one of the base ones, or one that takes
  // the place of a thread gone into a handler and ends once it idles.
  void spawnLocked(bool extra);
  // Joins the threads that have left the loop.
  void joinLeft();
  // Every few moments: closes connections past their deadline or stalled
  // in a write, ends the Context of handlers whose client has gone away and
  // the waits whose time has come.
  void sweepLoop();
  static void threadMain(std::shared_ptr<Impl> self, bool extra);
  void accept();
  void beginShutdown();
  void stopIfDrained();  // mu held

  // ---- Handler pool
  // Runs `task`, which blocks, as one handler: when a slot is free, at once
  // on this thread (`here`: an io thread, which the loop replaces) or
  // posted to `ex`; else, while the queue has room, later through `ex`.
  // False when every slot is taken and the queue is full.
  bool runBlocking(std::function<void()>& task, const net::any_io_executor& ex, bool here);
  // Marks this thread as inside a handler; the loop gets a thread in its
  // place when fewer than half of its base threads are left to it.
  void enterLocked();
  // Around a loop route, which takes no slot but may still wait a moment on
  // the job store's lock or read a job file: the thread counts as inside a
  // handler meanwhile, so a slow disk cannot take the whole loop.
  void enterLoopRoute() {
    std::lock_guard<std::mutex> g(mu);
    enterLocked();
  }
  void leaveLoopRoute() {
    std::lock_guard<std::mutex> g(mu);
    --blocked;
  }
  // After a handler: its slot goes to the next waiting task, or is freed.
  void leave();
  // Posts `task` to `ex` to run as a handler whose slot is taken.
  void startLater(std::function<void()> task, const net::any_io_executor& ex);
};

// One connection: reads requests one after another, runs each route where
// it runs (on the loop, as a wait on the loop, or on the handler pool),
// writes the reply. Its socket work runs on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(APIServer::Impl& impl, tcp::socket&& socket, std::string remote, std::string peer,
          ConnectionAdmission::Share share)
      : impl_(impl),
        server_(impl.server),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        local_(share == ConnectionAdmission::Share::kLoopback),
        buffer_(CountedAllocator<char>(impl.readBuffers)),
        slot(share, std::move(peer)) {}

  ~Session() {
    std::lock_guard<std::mutex> g(impl_.mu);
    impl_.sessions.erase(&slot);
    impl_.sockets.erase(&slot);
    impl_.admission.release(slot);
    impl_.stopIfDrained();
  }

  // Counts the connection against the caps (a refused connection of its
  // share or one without a head giving way, as the admission says) and
  // starts reading; closes it at once when it does not fit.
  void start() {
    std::vector<std::shared_ptr<Session>> evicted;
    ConnectionAdmission::Decision d;
    {
      std::lock_guard<std::mutex> g(impl_.mu);
      d = impl_.admission.admit(slot, impl_.clock.now());
      if (d.admitted) {
        impl_.sessions.emplace(&slot, weak_from_this());
        fd_.store(stream_.socket().native_handle());
        impl_.sockets.emplace(&slot, &fd_);
      }
      for (const ConnectionAdmission::Slot* gone : d.gaveWay) {
        if (auto it = impl_.sessions.find(gone); it != impl_.sessions.end()) {
          if (auto s = it->second.lock()) evicted.push_back(std::move(s));
        }
      }
    }
    if (!d.note.empty()) server_.logConnectionNote(slot.share(), slot.peer(), d);
    for (const std::shared_ptr<Session>& s : evicted) {
      net::post(s->stream_.get_executor(), [s] { s->resetClose(); });
    }
    if (!d.admitted) return resetClose();
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHead(); });
  }

  // Shutdown: a connection waiting for its next request is closed at once.
  void closeIfIdle() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

  // End of the grace period: closed whatever it does.
  void forceClose() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // For the sweeper: closes the connection once its deadline has passed at
  // `due` (the server clock's time; ending its handler's Context, if one
  // runs) or its reply has not moved for the stall time-out by then, and
  // ends the Context of a handler that has run for `after` by `now` when its
  // client has closed its side or the connection.
  void sweep(Clock::Steady::time_point due, std::chrono::steady_clock::time_point now,
             std::chrono::steady_clock::duration after) {
    const int64_t deadline = deadline_.load();
    Context::Ptr ctx;
    bool slow = false;
    {
      std::lock_guard<std::mutex> g(handlerMu_);
      ctx = handlerCtx_;
      slow = ctx && now - handlerStart_ >= after;
    }
    const int64_t progress = writeProgress_.load();
    const bool stalled =
        progress != 0 &&
        ticks(due) - progress >= Clock::Duration(impl_.limits.writeStallTimeout).count();
    if ((deadline != 0 && ticks(due) >= deadline) || stalled) {
      deadline_.store(0);
      writeProgress_.store(0);
      if (ctx) ctx->cancel();
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
      return;
    }
    if (!slow) return;
    // The socket stays open while its handler runs: closing goes through
    // the strand, which waits for the handler's reply.
    const int fd = stream_.socket().native_handle();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return;
    bool gone = (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!gone && (p.revents & POLLIN) != 0) {
      char c;
      ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    if (gone) ctx->cancel();
  }

 private:
  static int64_t ticks(Clock::Steady::time_point t) { return t.time_since_epoch().count(); }
  void setDeadline(Clock::Duration d) { deadline_.store(ticks(impl_.clock.now() + d)); }

  void close() {
    fd_.store(-1);
    deadline_.store(0);
    writeProgress_.store(0);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // Closed with a reset rather than a goodbye, so that the descriptor and
  // the socket's state go right away (a connection over the caps, or one
  // that gives way to a newer one).
  void resetClose() {
    beast::error_code ec;
    stream_.socket().set_option(net::socket_base::linger(true, 0), ec);
    close();
  }

  void readHead() {
    {
      std::lock_guard<std::mutex> g(impl_.mu);
      if (impl_.stopping) return close();
    }
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kMaxAPIHeaderBytes);
    parser_->body_limit(kMaxAPIBodyBytes);
    if (served_ == 0 || buffer_.size() > 0) return readHeadNow();
    // A kept-alive connection may idle up to the read time-out; its next
    // head is timed from its first byte.
    setDeadline(impl_.limits.readTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeadNow();
                            });
  }

  void readHeadNow() {
    requestStart_ = impl_.clock.now();
    setDeadline(std::min(impl_.limits.headTimeout, impl_.limits.readTimeout));
    parseHead();
  }

  // Parses what the buffer holds of the head (a head that has already
  // arrived whole is parsed here, rather than by a read that would only
  // come back through the loop), and reads more until it is whole.
  void parseHead() {
    while (buffer_.size() > 0 && !parser_->is_header_done()) {
      beast::error_code ec;
      const size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) break;
      if (ec) return onHead(ec);
      if (used == 0) break;
    }
    if (parser_->is_header_done()) return onHead({});
    if (!headSeen_ && !local_ && !begun_ && parser_->got_some()) {
      // Part of the first head has come: the connection gives way after
      // those that have sent nothing.
      begun_ = true;
      std::lock_guard<std::mutex> g(impl_.mu);
      impl_.admission.headBegun(slot);
    }
    stream_.async_read_some(buffer_.prepare(headReadBytes()),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) {
                                self->headCutOff(ec);
                                return self->close();
                              }
                              self->buffer_.commit(n);
                              self->parseHead();
                            });
  }

  // The read of a head failed with `ec`: when the caller closed the
  // connection before its first head was whole, its address is marked.
  // (The server's own closes end the read as aborted.)
  void headCutOff(beast::error_code ec) {
    if (headSeen_ || local_ || ec == net::error::operation_aborted) return;
    std::lock_guard<std::mutex> g(impl_.mu);
    impl_.admission.leftHeadless(slot, impl_.clock.now());
  }

  // What the next read of a head takes: the room left in the buffer, or,
  // once little is left, the room of the next of kHeadReadSteps. The parser
  // refuses a head before it fills the last step.
  size_t headReadBytes() const {
    const size_t size = buffer_.size();
    const size_t room = buffer_.capacity() - size;
    const size_t least = kHeadReadSteps[0];
    if (room >= least) return room;
    for (size_t step : kHeadReadSteps) {
      if (step >= size + least) return step - size;
    }
    return room > 0 ? room : least;
  }

  void onHead(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit) {
      return reply(failureReply(431, "invalid_args", "request headers too large"), false);
    }
    // A Content-Length over the limit is refused as soon as the head is in.
    const bool tooLong = ec == http::error::body_limit;
    if (ec && !tooLong) return close();
    if (!headSeen_) {
      // A whole head: the connection no longer gives way to newer ones,
      // unless it has already given way (its close is on its way); then
      // its request is not served.
      headSeen_ = true;
      if (!local_) {
        bool gaveWay = false;
        {
          std::lock_guard<std::mutex> g(impl_.mu);
          gaveWay = !slot.counted();
          if (!gaveWay) impl_.admission.headArrived(slot);
        }
        if (gaveWay) return resetClose();
      }
    }
    // The body has what is left of the read time-out.
    deadline_.store(ticks(requestStart_ + impl_.limits.readTimeout));

    const auto& req = parser_->get();
    APIRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.remoteAddr = remote_;
    head.local = local_;
    head.share = slot.share();
    if (auto it = req.find(http::field::authorization); it != req.end()) {
      head.authorization = std::string(it->value());
    }
    if (auto it = req.find(http::field::origin); it != req.end()) {
      head.origin = std::string(it->value());
    }
    if (auto it = req.find(http::field::host); it != req.end()) {
      head.host = std::string(it->value());
    }
    keepAlive_ = req.keep_alive();
    cors_.clear();
    route_.clear();
    auto early = server_.dispatchHead(head, route_, cors_, caller_);
    if (caller_ == APICaller::kPhone && !local_) {
      // Its address is a phone's for a while, wherever it comes from.
      std::lock_guard<std::mutex> g(impl_.mu);
      impl_.admission.tokenShown(slot, impl_.clock.now());
    }
    if (early) {
      // The body, if any, stays unread: the connection cannot be reused. A
      // refused caller gets nothing more from this connection either.
      const bool again =
          keepAlive_ && !tooLong && parser_->is_done() && caller_ != APICaller::kRefused;
      return reply(std::move(*early), again);
    }
    if (tooLong) return runHandler(std::string_view(), true);
    if (parser_->is_done()) return runHandler(std::string_view(), false);

    // A small body has usually arrived with its head: parse it from the
    // buffer instead of going back to the socket.
    while (buffer_.size() > 0 && !parser_->is_done()) {
      beast::error_code perr;
      size_t used = parser_->put(buffer_.data(), perr);
      buffer_.consume(used);
      if (perr == http::error::need_more) break;
      if (perr) return onBody(perr);
      if (used == 0) break;
    }
    if (parser_->is_done()) return onBody({});

    auto expect = req.find(http::field::expect);
    if (expect != req.end() && equalsIgnoreCase(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = shared_from_this()](beast::error_code ec, size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec == http::error::body_limit) return runHandler(std::string_view(), true);
    if (ec == net::error::operation_aborted) return close();
    if (ec) {
      keepAlive_ = false;
      return reply(server_.dispatchBody(nullptr, route_, cors_, std::nullopt, false, caller_),
                   false);
    }
    runHandler(parser_->get().body(), false);
  }

  // Runs the request's route where it runs: on the loop, as a wait on the
  // loop, or on the handler pool. The body stays in the parser, which
  // nothing else touches until the reply is written.
  void runHandler(std::optional<std::string_view> body, bool truncated) {
    if (!connCtx_) connCtx_ = Context::withCancel(impl_.serverCtx);
    Context::Ptr ctx = Context::withCancel(connCtx_);
    // The reply, its handler's time and its wait for a thread included, is
    // bounded by the write time-out.
    setDeadline(impl_.limits.writeTimeout);
    inHandler_ = true;
    truncated_ = truncated;
    {
      std::lock_guard<std::mutex> g(handlerMu_);
      handlerCtx_ = ctx;
      handlerStart_ = std::chrono::steady_clock::now();
    }
    call_ = server_.prepareCall(route_, cors_, body, truncated, caller_);
    if (call_.early) return finishHandler(std::move(*call_.early));
    if (call_.route->Waits) return startWait(ctx);
    if (!call_.route->Blocks) {
      impl_.enterLoopRoute();
      APIHttpReply r = runRoute(ctx);
      impl_.leaveLoopRoute();
      return finishHandler(std::move(r));
    }

    std::function<void()> task = [self = shared_from_this(), ctx] {
      // A request whose client left, or whose time ran out, while it waited
      // is not run.
      if (ctx->done()) return self->close();
      self->finishHandler(self->runRoute(ctx));
    };
    if (!impl_.runBlocking(task, stream_.get_executor(), /*here=*/true)) {
      finishHandler(
          failureReply(503, "rate_limited", "too many requests at once, try again later", cors_),
          false);
    }
  }

  APIHttpReply runRoute(const Context::Ptr& ctx) {
    try {
      CallerScope scope(caller_);
      return APIServer::finishCall(route_, cors_, call_.route->Handler(ctx, call_.params));
    } catch (const std::exception& e) {
      // A fault of the handler ends this request only.
      QLOG("[api] Route {} error: {}", logSafe(route_), e.what());
      return failureReply(500, "internal", e.what(), cors_);
    }
  }

  // Starts the wait of a waiting route. A reply given while it starts is
  // written at once; a later one comes back to the strand.
  void startWait(const Context::Ptr& ctx) {
    struct Pending {
      std::mutex mu;
      bool starting = true, answered = false;
      std::optional<Result<APIResponse>> early;
    };
    auto pending = std::make_shared<Pending>();
    RouteReply reply = [self = shared_from_this(), pending](Result<APIResponse> r) {
      {
        std::lock_guard<std::mutex> g(pending->mu);
        if (std::exchange(pending->answered, true)) return;
        if (pending->starting) {
          pending->early = std::move(r);
          return;
        }
      }
      net::post(self->stream_.get_executor(), [self, r = std::move(r)] {
        self->finishHandler(APIServer::finishCall(self->route_, self->cors_, r));
      });
    };
    try {
      CallerScope scope(caller_);
      call_.route->Waits(ctx, call_.params, reply);
    } catch (const std::exception& e) {
      reply(fail(e.what()));
    }
    std::optional<Result<APIResponse>> now;
    {
      std::lock_guard<std::mutex> g(pending->mu);
      pending->starting = false;
      now = std::move(pending->early);
    }
    if (now) finishHandler(APIServer::finishCall(route_, cors_, *now));
  }

  void finishHandler(APIHttpReply r, bool keepAlive = true) {
    {
      std::lock_guard<std::mutex> g(handlerMu_);
      // Ends what the request started and did not wait for.
      if (handlerCtx_) handlerCtx_->cancel();
      handlerCtx_.reset();
    }
    call_ = {};
    reply(std::move(r), keepAlive && keepAlive_ && !truncated_);
    inHandler_ = false;
  }

  void reply(APIHttpReply r, bool keepAlive) {
    if (!keepAlive && caller_ == APICaller::kRefused && !local_) {
      // A caller the gate did not let in gets nothing more from this
      // connection: while it closes, it gives way to new ones.
      std::lock_guard<std::mutex> g(impl_.mu);
      impl_.admission.refused(slot, impl_.clock.now());
    }
    res_ = {};
    res_.version(11);
    res_.result(static_cast<unsigned>(r.status));
    for (auto& [name, value] : r.headers) res_.insert(name, value);
    res_.body() = std::move(r.body);
    res_.keep_alive(keepAlive);
    res_.prepare_payload();
    // A 204 has no content, not even an empty one.
    if (r.status == 204) res_.erase(http::field::content_length);
    if (!inHandler_) setDeadline(impl_.limits.writeTimeout);
    serializer_.emplace(res_);
    writeProgress_.store(ticks(impl_.clock.now()));
    writeSome(keepAlive);
  }

  // Writes the reply piece by piece, so that the sweep sees whether it moves.
  void writeSome(bool keepAlive) {
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this(), keepAlive](beast::error_code ec, size_t n) {
                             if (ec) return self->close();
                             if (n > 0) self->writeProgress_.store(ticks(self->impl_.clock.now()));
                             if (!self->serializer_->is_done()) return self->writeSome(keepAlive);
                             self->writeProgress_.store(0);
                             self->serializer_.reset();
                             ++self->served_;
                             if (keepAlive) return self->readHead();
                             self->lingerClose();
                           });
  }

  // Closes the sending side, then reads and drops what the client still
  // sends for a moment before closing.
  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    setDeadline(kLingerTime);
    // Only a connection that lingers holds a buffer for it: a flood's
    // connections would otherwise hold one each.
    scratch_ = std::make_unique_for_overwrite<char[]>(kLingerReadBytes);
    drain();
  }

  void drain() {
    if (drained_ >= kLingerBytes) return close();
    stream_.async_read_some(net::buffer(scratch_.get(), kLingerReadBytes),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->drained_ += n;
                              self->drain();
                            });
  }

  APIServer::Impl& impl_;
  APIServer& server_;
  beast::tcp_stream stream_;
  const std::string remote_;
  const bool local_;
  beast::basic_flat_buffer<CountedAllocator<char>> buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string route_;
  Headers cors_;
  APICaller caller_ = APICaller::kRefused;
  APIServer::PreparedCall call_;  // the request's route and params while it runs
  bool headSeen_ = false;         // a whole request head has arrived
  bool begun_ = false;            // the first head's first bytes have come
  std::atomic<int> fd_{-1};       // the socket's descriptor while open, for the admission
  bool keepAlive_ = false;
  bool truncated_ = false;
  bool idle_ = false;  // waiting for a request's first bytes
  size_t served_ = 0;  // replies written on this connection
  size_t drained_ = 0;
  std::unique_ptr<char[]> scratch_;         // what a lingering close reads and drops
  Clock::Steady::time_point requestStart_;  // on the server's clock
  // When the connection is closed (ticks of the server's clock; 0: none).
  // Checked by the sweeper instead of a timer per operation.
  std::atomic<int64_t> deadline_{0};
  // When the reply being written last moved (ticks of the server's clock;
  // 0: no reply is being written).
  std::atomic<int64_t> writeProgress_{0};
  bool inHandler_ = false;
  // Parent of the connection's request Contexts; ends with the server's.
  Context::Ptr connCtx_;
  std::mutex handlerMu_;
  Context::Ptr handlerCtx_;                             // guarded by handlerMu_
  std::chrono::steady_clock::time_point handlerStart_;  // guarded by handlerMu_

 public:
  ConnectionAdmission::Slot slot;  // guarded by impl_.mu
};

bool APIServer::Impl::runBlocking(std::function<void()>& task, const net::any_io_executor& ex,
                                  bool here) {
  std::unique_lock<std::mutex> g(mu);
  if (handlers >= std::max(1, limits.handlerThreads)) {
    if (waiting.size() >= static_cast<size_t>(std::max(0, limits.queuedRequests))) return false;
    waiting.emplace_back(std::move(task), ex);
    return true;
  }
  ++handlers;
  if (!here) {
    g.unlock();
    startLater(std::move(task), ex);
    return true;
  }
  enterLocked();
  g.unlock();
  std::function<void()> run = std::move(task);
  run();
  run = nullptr;  // what it holds goes before the lock is taken
  leave();
  return true;
}

void APIServer::Impl::startLater(std::function<void()> task, const net::any_io_executor& ex) {
  net::post(ex, [this, task = std::move(task)]() mutable {
    {
      std::lock_guard<std::mutex> g(mu);
      enterLocked();
    }
    task();
    task = nullptr;
    leave();
  });
}

void APIServer::Impl::enterLocked() {
  ++blocked;
  // The loop keeps at least half of its base threads; a thread started in
  // place of one gone into a handler ends once it idles with the base ones
  // all back.
  if (threads - blocked < std::max(1, baseThreads / 2) && !stopping) spawnLocked(true);
}

void APIServer::Impl::leave() {
  std::pair<std::function<void()>, net::any_io_executor> next;
  {
    std::lock_guard<std::mutex> g(mu);
    --blocked;
    if (waiting.empty()) {
      --handlers;
      return;
    }
    next = std::move(waiting.front());
    waiting.pop_front();
  }
  startLater(std::move(next.first), next.second);
}

void APIServer::Impl::sweepLoop() {
  const auto period = std::clamp<std::chrono::steady_clock::duration>(
      std::min(
          {limits.readTimeout, limits.headTimeout, limits.writeTimeout, limits.writeStallTimeout}) /
          8,
      kMinSweep, kMaxSweep);
  BurstMemory burst(kAPIConnectionBurst, kAPIConnectionBurstQuiet);
  std::unique_lock<std::mutex> g(sweepMu);
  while (!sweepStop) {
    sweepCv.wait_for(g, period, [&] { return sweepStop; });
    if (sweepStop) break;
    g.unlock();
    std::vector<std::shared_ptr<Session>> live;
    // Connections, each counting once more for every kAPIBurstBufferBytes
    // that the read buffers hold, so that a few connections holding big
    // heads make a burst too.
    int load = static_cast<int>(readBuffers.bytes.load(std::memory_order_relaxed) /
                                static_cast<int64_t>(kAPIBurstBufferBytes));
    {
      std::lock_guard<std::mutex> lk(mu);
      live.reserve(sessions.size());
      for (auto& [ptr, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
      load += admission.open();
    }
    const auto due = clock.now();
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : live) s->sweep(due, now, period);
    live.clear();
    server.endDueWaits();
    server.logRefusalSummaries();
    // What a burst's connections used stays in the loop threads' heaps,
    // in pieces between ones still in use and at each heap's end, which
    // malloc does not give back by itself: while the burst lasts the ends
    // go back as the loop frees them, and once it is over the rest, here
    // rather than on the loop.
    // The read buffers' pool keeps its free blocks while a burst lasts, for
    // the burst's next connections, and gives them back with the rest.
    if (burst.update(load, due) || !burst.lasting()) readBuffers.blocks.release();
    joinLeft();
    g.lock();
  }
}

void APIServer::Impl::spawnLocked(bool extra) {
  if (!extra) {
    spawned.emplace_back(threadMain, shared_from_this(), false);
    ++threads;
    return;
  }
  try {
    spawned.emplace_back(threadMain, shared_from_this(), true);
    ++threads;
  } catch (const std::system_error& e) {
    // Out of threads: the loop goes on with those it has left, and gets its
    // threads back as handlers return.
    QLOG("[api] HTTP server error: no thread for the loop: {}", e.what());
  }
}

void APIServer::Impl::threadMain(std::shared_ptr<Impl> self, bool extra) {
  for (;;) {
    try {
      if (!extra) {
        self->ioc.run();
        if (self->ioc.stopped()) break;
        continue;
      }
      if (self->ioc.run_one_for(self->limits.handlerThreadIdle) == 0) {
        std::lock_guard<std::mutex> g(self->mu);
        if (self->ioc.stopped() || self->threads - self->blocked > self->baseThreads) break;
      }
    } catch (const std::exception& e) {
      QLOG("[api] HTTP server error: {}", e.what());
    }
  }
  // Work that outlives its request (refreshes on the pool) ends with the
  // loop.
  if (self->ioc.stopped()) self->serverCtx->cancel();
  std::lock_guard<std::mutex> g(self->mu);
  --self->threads;
  self->left.push_back(std::this_thread::get_id());
  self->cv.notify_all();
}

void APIServer::Impl::joinLeft() {
  std::vector<std::thread> gone;
  {
    std::lock_guard<std::mutex> g(mu);
    for (std::thread::id id : left) {
      auto it = std::find_if(spawned.begin(), spawned.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == spawned.end()) continue;
      gone.push_back(std::move(*it));
      spawned.erase(it);
    }
    left.clear();
  }
  for (std::thread& t : gone) t.join();
}

void APIServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: give closing connections a
      // moment instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(ioc, kAcceptRetry);
      timer->async_wait([this, timer](beast::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    beast::error_code epErr;
    tcp::endpoint remote = socket.remote_endpoint(epErr);
    std::string remoteText, peer;
    if (!epErr) {
      peer = remote.address().to_string();
      remoteText = remote.address().is_v6() ? fmt::format("[{}]:{}", peer, remote.port())
                                            : fmt::format("{}:{}", peer, remote.port());
    }
    ConnectionAdmission::Share share;
    {
      std::lock_guard<std::mutex> g(mu);
      share = admission.shareOf(peer, isLocalRequest(remoteText), clock.now());
    }
    socket.set_option(tcp::no_delay(true), epErr);
    auto session = std::make_shared<Session>(*this, std::move(socket), std::move(remoteText),
                                             std::move(peer), share);
    session->start();
    accept();
  });
}

void APIServer::Impl::beginShutdown() {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> g(mu);
    if (stopping) return;
    stopping = true;
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  beast::error_code ec;
  acceptor.close(ec);
  for (auto& s : live) s->closeIfIdle();
  live.clear();
  graceTimer.expires_after(limits.shutdownGrace);
  graceTimer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    serverCtx->cancel();
    std::vector<std::shared_ptr<Session>> rest;
    {
      std::lock_guard<std::mutex> g(mu);
      for (auto& [ptr, weak] : sessions) {
        if (auto s = weak.lock()) rest.push_back(std::move(s));
      }
    }
    for (auto& s : rest) s->forceClose();
    rest.clear();
    // Handlers that ignore their Context are not waited for any longer.
    graceTimer.expires_after(1s);
    graceTimer.async_wait([this](beast::error_code ec) {
      if (!ec) ioc.stop();
    });
  });
  std::lock_guard<std::mutex> g(mu);
  stopIfDrained();
}

void APIServer::Impl::stopIfDrained() {
  if (stopping && !destroying && sessions.empty()) ioc.stop();
}

void APIServer::start(const Context::Ptr& ctx) {
  startedAt_.store(clock_.now().time_since_epoch().count());
  const int base = limits.baseThreads > 0
                       ? limits.baseThreads
                       : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  const APIConnectionCaps caps =
      limits.caps ? *limits.caps : apiConnectionCaps(descriptorLimit().soft);
  auto impl =
      std::make_shared<Impl>(*this, base, limits, caps, pairedPhoneAddresses(*bridge_), clock_);
  std::atomic_store(&impl_, impl);

  const std::string address = fmt::format("0.0.0.0:{}", port_);
  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::address_v4::any(), static_cast<unsigned short>(port_));
  if (port_ < 0 || port_ > 65535) ec = net::error::invalid_argument;
  if (!ec) impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    QLOG("[api] Failed to listen on {}: listen tcp {}: {}", address, address, ec.message());
    std::lock_guard<std::mutex> g(listenMu_);
    bound_ = 0;
    listenCv_.notify_all();
    return;
  }
  const int64_t bound = impl->acceptor.local_endpoint(ec).port();
  QLOG("[api] HTTP API server listening on 0.0.0.0:{} (localhost + paired phones)", bound);

  impl->work.emplace(impl->ioc.get_executor());
  impl->accept();
  uint64_t onEnd = ctx->onCancel([this, impl] {
    // The process may end before the shutdown does: what the log budgets
    // held back is told at once.
    logRefusalSummaries(/*early=*/true);
    net::post(impl->ioc, [impl] { impl->beginShutdown(); });
  });
  {
    std::lock_guard<std::mutex> g(listenMu_);
    bound_ = bound;
    listenCv_.notify_all();
  }
  std::thread sweeper([impl] { impl->sweepLoop(); });
  {
    std::unique_lock<std::mutex> g(impl->mu);
    for (int i = 0; i < base; ++i) impl->spawnLocked(false);
    impl->cv.wait(g, [&] { return impl->threads == 0; });
  }
  {
    std::lock_guard<std::mutex> g(impl->sweepMu);
    impl->sweepStop = true;
    impl->sweepCv.notify_all();
  }
  sweeper.join();
  impl->joinLeft();
  // Handlers that were still running held their threads, so they have
  // returned (their Contexts ended with the grace period). Those still
  // waiting for one are dropped, and with them their connections.
  std::deque<std::pair<std::function<void()>, net::any_io_executor>> dropped;
  {
    std::lock_guard<std::mutex> g(impl->mu);
    dropped.swap(impl->waiting);
  }
  dropped.clear();
  ctx->removeCallback(onEnd);
  impl->work.reset();
  // What was held back during the shutdown.
  logRefusalSummaries(/*early=*/true);
}

int64_t APIServer::waitListening() const {
  std::unique_lock<std::mutex> g(listenMu_);
  listenCv_.wait(g, [&] { return bound_.has_value(); });
  return *bound_;
}

int64_t APIServer::port() const {
  std::lock_guard<std::mutex> g(listenMu_);
  return bound_.value_or(0) > 0 ? *bound_ : port_;
}

Clock::Steady::time_point APIServer::startedAt() const {
  return Clock::Steady::time_point(Clock::Steady::duration(startedAt_.load()));
}

APIServer::HandlerStats APIServer::handlerStats() const {
  auto impl = std::atomic_load(&impl_);
  if (!impl) return {};
  std::lock_guard<std::mutex> g(impl->mu);
  return {std::max(0, impl->threads - impl->baseThreads), impl->handlers,
          static_cast<int>(impl->waiting.size())};
}

bool APIServer::runBlocking(std::function<void()> task) {
  auto impl = std::atomic_load(&impl_);
  if (!impl || impl->ioc.stopped()) {
    task();
    return true;
  }
  return impl->runBlocking(task, impl->ioc.get_executor(), /*here=*/false);
}

Context::Ptr APIServer::serverContext() const {
  auto impl = std::atomic_load(&impl_);
  return impl ? impl->serverCtx : Context::background();
}

int APIServer::openConnections() const {
  auto impl = std::atomic_load(&impl_);
  if (!impl) return 0;
  std::lock_guard<std::mutex> g(impl->mu);
  return impl->admission.open();
}

APIServer::ReadBufferStats APIServer::readBufferStats() const {
  auto impl = std::atomic_load(&impl_);
  if (!impl) return {};
  return {impl->readBuffers.bytes.load(std::memory_order_relaxed),
          impl->readBuffers.blocks.stats()};
}

APIServer::~APIServer() = default;

}  // namespace quillor
