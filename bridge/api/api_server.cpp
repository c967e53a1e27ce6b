#include "bridge/api/api_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <set>
#include <thread>

#include "base/fd_limit.h"
#include "base/http_url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "base/worker_pool.h"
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
// What a kept-alive connection reads at once while it waits for the first
// byte of its next request.
constexpr size_t kFirstReadBytes = 4096;
// Wait after a failed accept (out of descriptors) before the next one.
constexpr auto kAcceptRetry = 50ms;
// Bounds of the sweep that enforces time-outs and looks for clients gone.
constexpr std::chrono::steady_clock::duration kMinSweep = 10ms, kMaxSweep = 250ms;

using Headers = std::vector<std::pair<std::string, std::string>>;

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

// The line of a refused request: at most one a second per peer address,
// with the path cut, so that strangers cannot fill the log.
void logRefusal(LogThrottle& throttle, std::string_view remoteAddr, std::string_view path) {
  std::string_view host, port;
  if (!splitHostPort(remoteAddr, host, port)) host = remoteAddr;
  const LogThrottle::Admission a = throttle.admit(host);
  if (!a.log) return;
  std::string note;
  if (a.heldBack > 0) {
    note = fmt::format(" ({} more {}not logged)", a.heldBack, a.shared ? "from other peers " : "");
  }
  QLOG("[api] BLOCKED unauthenticated request from {} to {}{}", logSafe(remoteAddr),
       logSafe(excerpt(path, kMaxLoggedPathBytes)), note);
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

// Nesting of gateway calls on this thread (handlers run on their caller's
// thread).
thread_local int gatewayDepth = 0;

// The admitted caller of the request this thread is running.
thread_local APICaller requestCaller = APICaller::kLocal;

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

std::string logSafe(std::string_view text) {
  bool plain = isValidUtf8(text);
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') plain = false;
  }
  if (plain && text.find("\xe2\x80\xa8") == std::string_view::npos &&
      text.find("\xe2\x80\xa9") == std::string_view::npos) {
    return std::string(text);
  }
  std::string q = quote(text);
  return q.substr(1, q.size() - 2);
}

// ---- Route table -------------------------------------------------------------------

APIServer::APIServer(std::shared_ptr<bridge> b, int64_t port, APISubsystems subsystems,
                     Clock& clock)
    : subsystems(std::move(subsystems)), bridge_(std::move(b)), port_(port), clock_(clock) {}

std::unique_ptr<APIServer> newAPIServer(std::shared_ptr<bridge> b, int64_t port,
                                        APISubsystems subsystems) {
  return std::make_unique<APIServer>(std::move(b), port, std::move(subsystems));
}

void APIServer::registerRoute(std::string name, std::string description, RouteHandler handler) {
  std::unique_lock<std::shared_mutex> g(mu_);
  auto it = routes_.find(name);
  if (it == routes_.end()) order_.push_back(name);
  auto route =
      std::make_shared<const APIRoute>(APIRoute{name, std::move(handler), std::move(description)});
  routes_.insert_or_assign(std::move(name), std::move(route));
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
    logRefusal(refusals_, head.remoteAddr, *path);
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

APIHttpReply APIServer::dispatchBody(const Context::Ptr& ctx, const std::string& route,
                                     Headers cors, std::optional<std::string_view> body,
                                     bool truncated, APICaller caller) {
  if (!body) return failureReply(400, "invalid_args", "failed to read request body", cors);
  std::shared_ptr<const APIRoute> entry = findRoute(route);
  if (!entry) {
    return failureReply(404, "not_supported", fmt::format("unknown route: {}", route), cors);
  }
  if (caller != APICaller::kLocal && isLocalOnlyRoute(route)) {
    return failureReply(403, "permission_denied", std::string(kLocalOnlyMessage), cors);
  }
  struct CallerScope {
    APICaller saved;
    explicit CallerScope(APICaller c) : saved(std::exchange(requestCaller, c)) {}
    ~CallerScope() { requestCaller = saved; }
  } scope(caller);

  Result<APIResponse> reply;
  if (route == "gateway") {
    // A body cut at the limit is never a whole document.
    reply = truncated ? APIResponse::failure("invalid_args", "invalid gateway body")
                      : handleGateway(ctx, *body);
  } else {
    std::string params;
    if (truncated) {
      return failureReply(400, "invalid_args", "invalid JSON body", cors);
    }
    if (!body->empty()) {
      auto members = rawObjectMembers(*body);
      if (!members) return failureReply(400, "invalid_args", "invalid JSON body", cors);
      params = rawMember(*members, "params").text();
    }
    reply = entry->Handler(ctx, params);
  }

  if (!reply) {
    QLOG("[api] Route {} error: {}", logSafe(route), reply.error());
    return failureReply(500, "internal", reply.error().message(), cors);
  }
  APIHttpReply r = writeJSON(reply->ok ? 200 : 400, *reply);
  r.headers.insert(r.headers.begin(), cors.begin(), cors.end());
  return r;
}

APIHttpReply APIServer::dispatch(const Context::Ptr& ctx, const APIRequestHead& head,
                                 std::optional<std::string_view> body, bool truncated) {
  std::string route;
  Headers cors;
  APICaller caller = APICaller::kRefused;
  if (auto early = dispatchHead(head, route, cors, caller)) return std::move(*early);
  return dispatchBody(ctx, route, std::move(cors), body, truncated, caller);
}

Result<APIResponse> APIServer::handleGateway(const Context::Ptr& ctx, std::string_view body) {
  std::string route;
  RawJson params;
  if (!body.empty()) {
    auto members = rawObjectMembers(body);
    if (!members) return APIResponse::failure("invalid_args", "invalid gateway body");
    RawJson routeRaw = rawMember(*members, "route");
    if (!routeRaw.empty() && !routeRaw.isNull()) {
      auto v = routeRaw.parse();
      if (!v || !v->is_string())
        return APIResponse::failure("invalid_args", "invalid gateway body");
      route = std::string(v->get_string());
    }
    params = rawMember(*members, "params");
  }
  if (route.empty()) return APIResponse::failure("invalid_args", "route is required");
  std::shared_ptr<const APIRoute> entry = findRoute(route);
  if (!entry) return APIResponse::failure("not_supported", fmt::format("unknown route: {}", route));
  if (requestCaller != APICaller::kLocal && isLocalOnlyRoute(route)) {
    return APIResponse::failure("permission_denied", std::string(kLocalOnlyMessage));
  }
  if (gatewayDepth >= kMaxGatewayDepth) {
    return APIResponse::failure("invalid_args", "gateway nested too deeply");
  }
  ++gatewayDepth;
  Result<APIResponse> reply = entry->Handler(ctx, params.text());
  --gatewayDepth;
  return reply;
}

// ---- Serving ----------------------------------------------------------------------

class Session;

struct APIServer::Impl : std::enable_shared_from_this<APIServer::Impl> {
  Impl(int base, APIServer::Limits l, APIConnectionCaps c, Clock& clk)
      : baseThreads(base),
        limits(std::move(l)),
        caps(c),
        clock(clk),
        pool(limits.handlerThreads, static_cast<size_t>(std::max(0, limits.queuedRequests)),
             limits.handlerThreadIdle) {}
  ~Impl() {
    std::lock_guard<std::mutex> g(mu);
    destroying = true;
  }

  const int baseThreads;
  const APIServer::Limits limits;
  const APIConnectionCaps caps;
  // Measures the connections' time-outs (the server's clock).
  Clock& clock;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  int threads = 0;                                      // guarded by mu
  std::atomic<bool> stopping{false};                    // written under mu
  bool destroying = false;                              // guarded by mu
  std::map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu

  // Open connections, counted from accept to the session's end.
  int open = 0;                                     // guarded by mu
  int remoteOpen = 0;                               // guarded by mu
  std::map<std::string, int, std::less<>> perPeer;  // guarded by mu: remote only
  // Caps hit and logged, so that a flood logs once rather than per refusal.
  std::set<std::string, std::less<>> loggedPeers;  // guarded by mu
  bool loggedRemote = false, loggedTotal = false;  // guarded by mu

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
  // Runs the handlers. Last: its waiting tasks hold sessions, which go
  // before everything above.
  WorkerPool pool;

  void spawnLocked();
  // Every few moments: closes connections past their deadline or stalled
  // in a write, and ends the Context of handlers whose client has gone away.
  void sweepLoop();
  static void threadMain(std::shared_ptr<Impl> self);
  void accept(APIServer& server);
  // Whether a new connection from `peer` fits the caps; counts it if so.
  bool admitConnection(const std::string& peer, bool local);
  void releaseConnection(const std::string& peer, bool local);
  void beginShutdown();
  void stopIfDrained();  // mu held
};

bool APIServer::Impl::admitConnection(const std::string& peer, bool local) {
  std::lock_guard<std::mutex> g(mu);
  // Each cap is logged when it is first hit, not at every refusal.
  auto refuse = [&](bool alreadyLogged, std::string_view what, int cap) {
    if (!alreadyLogged) {
      QLOG("[api] Refusing connections from {}: {} at the limit of {}", logSafe(peer), what, cap);
    }
    return false;
  };
  if (open >= caps.total) {
    return refuse(std::exchange(loggedTotal, true), "open connections", caps.total);
  }
  if (!local) {
    if (remoteOpen >= caps.remote) {
      return refuse(std::exchange(loggedRemote, true), "connections from the network", caps.remote);
    }
    if (auto it = perPeer.find(peer); it != perPeer.end() && it->second >= caps.perPeer) {
      return refuse(!loggedPeers.insert(peer).second, "connections from this address",
                    caps.perPeer);
    }
    ++remoteOpen;
    ++perPeer[peer];
  }
  ++open;
  return true;
}

void APIServer::Impl::releaseConnection(const std::string& peer, bool local) {
  // mu is held by the caller (the session's destructor). A flood's notes
  // are forgotten once it has gone.
  --open;
  if (open <= caps.total / 2) loggedTotal = false;
  if (local) return;
  if (--remoteOpen == 0) loggedRemote = false;
  if (auto it = perPeer.find(peer); it != perPeer.end() && --it->second <= 0) {
    perPeer.erase(it);
    loggedPeers.erase(peer);
  }
}

// One connection: reads requests one after another, runs each through
// dispatch (the handler on the pool), writes the reply. Its socket work runs
// on its own strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(APIServer::Impl& impl, APIServer& server, tcp::socket&& socket, std::string remote,
          std::string peer, bool local)
      : impl_(impl),
        server_(server),
        stream_(std::move(socket)),
        remote_(std::move(remote)),
        peer_(std::move(peer)),
        local_(local) {}

  ~Session() {
    std::lock_guard<std::mutex> g(impl_.mu);
    impl_.sessions.erase(this);
    impl_.releaseConnection(peer_, local_);
    impl_.stopIfDrained();
  }

  void start() {
    {
      std::lock_guard<std::mutex> g(impl_.mu);
      impl_.sessions.emplace(this, weak_from_this());
    }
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
    deadline_.store(0);
    writeProgress_.store(0);
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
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
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    idle_ = false;
    if (ec == http::error::header_limit) {
      return reply(failureReply(431, "invalid_args", "request headers too large"), false);
    }
    // A Content-Length over the limit is refused as soon as the head is in.
    const bool tooLong = ec == http::error::body_limit;
    if (ec && !tooLong) return close();
    // The body has what is left of the read time-out.
    deadline_.store(ticks(requestStart_ + impl_.limits.readTimeout));

    const auto& req = parser_->get();
    APIRequestHead head;
    head.method = std::string(req.method_string());
    head.target = std::string(req.target());
    head.remoteAddr = remote_;
    head.local = local_;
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
    if (auto early = server_.dispatchHead(head, route_, cors_, caller_)) {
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

  // Hands the request to the handler pool; its reply comes back to the
  // strand. The body stays in the parser, which nothing else touches until
  // then.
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
    std::function<void()> task = [self = shared_from_this(), ctx, body, truncated] {
      // A request whose client left, or whose time ran out, while it waited
      // is not run.
      if (ctx->done()) {
        return net::post(self->stream_.get_executor(), [self] { self->close(); });
      }
      APIHttpReply r;
      try {
        r = self->server_.dispatchBody(ctx, self->route_, self->cors_, body, truncated,
                                       self->caller_);
      } catch (const std::exception& e) {
        // A fault of the handler ends this request only.
        QLOG("[api] Route {} error: {}", logSafe(self->route_), e.what());
        r = failureReply(500, "internal", e.what(), self->cors_);
      }
      ctx->cancel();
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->finishHandler(std::move(r)); });
    };
    if (!impl_.pool.post(task)) {
      task = nullptr;
      ctx->cancel();
      finishHandler(
          failureReply(503, "rate_limited", "too many requests at once, try again later", cors_),
          false);
    }
  }

  void finishHandler(APIHttpReply r, bool keepAlive = true) {
    {
      std::lock_guard<std::mutex> g(handlerMu_);
      handlerCtx_.reset();
    }
    reply(std::move(r), keepAlive && keepAlive_ && !truncated_);
    inHandler_ = false;
  }

  void reply(APIHttpReply r, bool keepAlive) {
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
    drain();
  }

  void drain() {
    if (drained_ >= kLingerBytes) return close();
    stream_.async_read_some(net::buffer(scratch_),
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
  const std::string peer_;  // the remote address without its port
  const bool local_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string route_;
  Headers cors_;
  APICaller caller_ = APICaller::kRefused;
  bool keepAlive_ = false;
  bool truncated_ = false;
  bool idle_ = false;  // waiting for a request's first bytes
  size_t served_ = 0;  // replies written on this connection
  size_t drained_ = 0;
  std::array<char, 16 << 10> scratch_{};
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
};

void APIServer::Impl::sweepLoop() {
  const auto period = std::clamp<std::chrono::steady_clock::duration>(
      std::min(
          {limits.readTimeout, limits.headTimeout, limits.writeTimeout, limits.writeStallTimeout}) /
          8,
      kMinSweep, kMaxSweep);
  std::unique_lock<std::mutex> g(sweepMu);
  while (!sweepStop) {
    sweepCv.wait_for(g, period, [&] { return sweepStop; });
    if (sweepStop) break;
    g.unlock();
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard<std::mutex> lk(mu);
      live.reserve(sessions.size());
      for (auto& [ptr, weak] : sessions) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    const auto due = clock.now();
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : live) s->sweep(due, now, period);
    live.clear();
    g.lock();
  }
}

void APIServer::Impl::spawnLocked() {
  ++threads;
  std::thread(threadMain, shared_from_this()).detach();
}

void APIServer::Impl::threadMain(std::shared_ptr<Impl> self) {
  for (;;) {
    try {
      self->ioc.run();
      if (self->ioc.stopped()) break;
    } catch (const std::exception& e) {
      QLOG("[api] HTTP server error: {}", e.what());
    }
  }
  std::lock_guard<std::mutex> g(self->mu);
  --self->threads;
  self->cv.notify_all();
}

void APIServer::Impl::accept(APIServer& server) {
  acceptor.async_accept(
      net::make_strand(ioc), [this, &server](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
          // Out of descriptors, most likely: give closing connections a
          // moment instead of spinning.
          auto timer = std::make_shared<net::steady_timer>(ioc, kAcceptRetry);
          timer->async_wait([this, &server, timer](beast::error_code) {
            if (acceptor.is_open()) accept(server);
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
        const bool local = isLocalRequest(remoteText);
        if (!admitConnection(peer, local)) {
          // Over a cap: closed at once, with a reset rather than a goodbye,
          // so that the descriptor and the socket's state go right away.
          socket.set_option(net::socket_base::linger(true, 0), epErr);
          socket.close(epErr);
          return accept(server);
        }
        socket.set_option(tcp::no_delay(true), epErr);
        auto session = std::make_shared<Session>(*this, server, std::move(socket),
                                                 std::move(remoteText), std::move(peer), local);
        session->start();
        accept(server);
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
  auto impl = std::make_shared<Impl>(base, limits, caps, clock_);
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
  impl->accept(*this);
  uint64_t onEnd =
      ctx->onCancel([impl] { net::post(impl->ioc, [impl] { impl->beginShutdown(); }); });
  {
    std::lock_guard<std::mutex> g(listenMu_);
    bound_ = bound;
    listenCv_.notify_all();
  }
  std::thread sweeper([impl] { impl->sweepLoop(); });
  {
    std::unique_lock<std::mutex> g(impl->mu);
    for (int i = 0; i < base; ++i) impl->spawnLocked();
    impl->cv.wait(g, [&] { return impl->threads == 0; });
  }
  {
    std::lock_guard<std::mutex> g(impl->sweepMu);
    impl->sweepStop = true;
    impl->sweepCv.notify_all();
  }
  sweeper.join();
  // Handlers still running hold this server: they are waited for (their
  // Contexts ended with the grace period).
  impl->pool.shutdown();
  ctx->removeCallback(onEnd);
  impl->work.reset();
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
  WorkerPool::Stats s = impl->pool.stats();
  return {s.threads, s.running, s.queued};
}

int APIServer::openConnections() const {
  auto impl = std::atomic_load(&impl_);
  if (!impl) return 0;
  std::lock_guard<std::mutex> g(impl->mu);
  return impl->open;
}

APIServer::~APIServer() = default;

}  // namespace quillor
