// APIServer: the daemon's local HTTP API on /api/v1/<route>.
//
// Every route is a POST of {"params": ...} answered with the envelope
// {ok, result, error}. The server owns the route table (a name -> APIRoute map
// under a reader/writer lock), the gate in front of it, the HTTP status
// mapping of dispatch, and the "gateway" route that lets a micro-app reach
// every other route through one URL.
//
// The gate admits two kinds of callers:
//   - loopback callers (127.0.0.0/8, ::1, ::ffff:127.x.x.x) without
//     credentials, as long as the request does not look like a browser's: a
//     request with an Origin header, or whose Host is not a loopback name or
//     address with the API port, is not admitted this way (a web page open on
//     the Mac must not reach the daemon by cross-site POSTs or DNS
//     rebinding);
//   - paired phones, by "Authorization: QUILLOR-Pair <phone id>:<token>",
//     whose token is checked in constant time. Their replies carry CORS
//     headers.
// Anything else gets 403 "permission_denied".
//
// Sockets are served by Boost.Beast on an I/O loop run by a few threads.
// Each route says how it runs (api_types.h):
//   - a route that answers at once (sampling/respond, job reads and
//     queries) runs on the loop;
//   - a route that waits (the sampling long poll, status while it waits
//     briefly for the phone) starts its wait on the loop and holds no
//     thread: a time-out on the server's Clock and a wake-up end it;
//   - a handler that blocks (on the phone, agents, child processes, the
//     disk) runs on the bounded handler pool. Its threads are the loop's
//     own: the thread that read the request runs the handler itself and
//     the loop goes on with the others (one is started when fewer than
//     half of them are left), so a reply goes out without a hand-off
//     between threads. At
//     most kAPIHandlerThreads handlers run at once; a request that finds
//     them all busy waits in a bounded queue, and beyond that is answered
//     503 "rate_limited" at once.
// Requests that the gate or dispatch refuse are answered on the loop.
//
// What one caller can hold is bounded, so that peers on the network cannot
// take the descriptors and threads that the Mac's own clients and the rest
// of the daemon need:
//   - connections: a share for the addresses that config.json lists for
//     the paired phones, which no other address can take, loopback
//     included; a cap for all other peers that are not loopback together,
//     which loopback cannot take either; a cap per peer address; the rest
//     of a total that follows the process's descriptor limit for loopback,
//     at least half of it. When a new connection from the network or a
//     phone's address finds no room, a connection of its share gives way
//     to it (it is closed): one whose caller was refused and that is only
//     closing, else one without a whole request head from the address that
//     floods have marked most (its connections refused or closed to make
//     room lately), never one of a clean address for a newcomer from a
//     marked one; when there is none, or the new one is from loopback, the
//     new one is closed as soon as it is accepted. So strangers never keep
//     out a caller with a token. ConnectionAdmission
//     (connection_admission.h) holds these rules;
//   - time: a request head must arrive within the head time-out (on a kept
//     alive connection, counted from its first byte; waiting for that byte
//     is bounded by the read time-out), the whole request within the read
//     time-out, and a reply whose writing moves no byte for the stall
//     time-out ends its connection;
//   - a refused request (403) ends its connection once answered, and while
//     it closes, it gives way to a new connection that finds no room;
//   - log lines: those that strangers on the network cause (their refused
//     requests, their connections refused or given way) share one budget,
//     whatever addresses they use and however their flood comes and goes;
//     what it holds back is told in one summary line a minute. Refused
//     requests from this Mac or the phones' addresses have a budget of
//     their own, so strangers cannot hold back lines about them. Paths are
//     cut.
// Time-outs are measured by the server's Clock and enforced by a sweep over
// the connections a few times a second rather than by a timer per socket
// operation. A request's Context ends when its client goes away (seen by the
// same sweep), when its handler returns, when its write time-out passes, or
// when the server shuts down (open requests get the shutdown grace first).
// The sweep also sees to the memory of a burst of connections
// (kAPIConnectionBurst): while it lasts, the loop threads' heaps give back
// their free ends as they go, and once it is over the rest goes back.
//
// Thread-safety: registerRoute, findRoute and dispatch may be called from
// any thread. `start` runs once. The bridge and the Clock must outlive the
// server; the server must outlive `start`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_throttle.h"
#include "base/mapped_memory.h"
#include "bridge/api/api_types.h"
#include "bridge/api/connection_admission.h"
#include "bridge/api/phone_info_cache.h"

namespace quillor {

class bridge;
class ProxyRouter;
class AgentBackend;
class JobStore;
class JobLogger;
class JobExecutor;
class WebResearcher;

/// The subsystems the built-in routes serve from; each may be absent (its
/// routes then answer that it is not enabled). Set when the server is made
/// (tests may change them before calling a route), read-only once serving.
struct APISubsystems {
  /// The external MCP servers (tool calls, tool lists).
  std::shared_ptr<ProxyRouter> router;
  /// The start-up agent backend (chat).
  std::shared_ptr<AgentBackend> agent;
  /// The job store, its trace log and the executor (job routes).
  std::shared_ptr<JobStore> jobStore;
  std::shared_ptr<JobLogger> jobLogger;
  std::shared_ptr<JobExecutor> jobExecutor;
  /// The web researcher (web/fetch through the browser).
  std::shared_ptr<WebResearcher> researcher;
};

/// Largest request body read; the rest is not read.
inline constexpr size_t kMaxAPIBodyBytes = 10'485'760;
/// Largest request head (request line and headers).
inline constexpr size_t kMaxAPIHeaderBytes = 64 << 10;
/// Time to receive a whole request, from the wait for its first byte.
inline constexpr std::chrono::seconds kAPIReadTimeout{30};
/// Time to receive a request's head. The gate can only judge a request by
/// its head, so a caller that holds it back must not keep its connection
/// long; a phone on a slow Wi-Fi sends a head in well under a second.
inline constexpr std::chrono::seconds kAPIHeadTimeout{10};
/// Time to send a whole reply, its handler's time included.
inline constexpr std::chrono::seconds kAPIWriteTimeout{300};
/// A reply whose writing moves no byte for this long ends its connection: a
/// client that takes nothing for this long is not reading (a slow link
/// still takes some bytes every few seconds).
inline constexpr std::chrono::seconds kAPIWriteStallTimeout{20};
/// What open requests get when the server shuts down.
inline constexpr std::chrono::seconds kAPIShutdownGrace{5};
/// Handlers that block and run at once, each on a thread with its own
/// stack. A handler may block for minutes (agent chats, tool calls); 64
/// covers the app and a phone's parallel calls with room to spare. Long
/// polls take none.
inline constexpr int kAPIHandlerThreads = 64;
/// Requests that wait for a handler thread when all are busy; more get 503.
/// A short queue rides out a burst; a long one would only make its callers
/// wait for minutes behind slow calls.
inline constexpr int kAPIQueuedRequests = 256;
/// A thread started for the handler pool that has had no work for this
/// long ends: a burst's threads serve the requests right behind it, then
/// are given back.
inline constexpr std::chrono::seconds kAPIHandlerThreadIdle{5};
/// Connections open at once that make a burst (BurstMemory), each counting
/// once more for every kAPIBurstBufferBytes that their read buffers hold:
/// while a burst lasts, memory that the loop threads free goes back as they
/// free it, and once it is over (the count at a quarter of this, or below
/// this for kAPIConnectionBurstQuiet) what malloc still keeps goes back
/// too. Everyday use (the app, the proxies' long
/// polls, a phone's web view) stays below it; 13 connections holding big
/// request heads do not.
inline constexpr int kAPIConnectionBurst = 64;
/// A burst of connections whose count has stayed below kAPIConnectionBurst
/// this long is over, wherever the count has settled.
inline constexpr std::chrono::seconds kAPIConnectionBurstQuiet{10};
/// What the connections' read buffers hold that counts as one more
/// connection towards a burst.
inline constexpr size_t kAPIBurstBufferBytes = 16 << 10;
/// The budget of the log lines that callers without a token cause: 10 at
/// once, then 2 a second, and a summary of the rest once a minute. A line
/// takes at most about 350 bytes, so a flood adds at most some 45 KB a
/// minute to the log (which keeps 50 MiB).
inline constexpr LogThrottle::Limits kAPIRefusalLogLimits{.burst = 10,
                                                          .refill = std::chrono::milliseconds(500),
                                                          .period = std::chrono::minutes(1),
                                                          .maxKeys = 4096};
/// Bytes of a refused request's path that its log line shows, escapes
/// included.
inline constexpr size_t kMaxLoggedPathBytes = 200;
/// How many gateways may sit inside one another.
inline constexpr int kMaxGatewayDepth = 8;

/// What the gate and dispatch see of one request; the socket layer fills it.
struct APIRequestHead {
  std::string method;
  /// The request target as sent: path and query.
  std::string target;
  /// The caller's address as "ip:port" ("[ip]:port" for IPv6).
  std::string remoteAddr;
  std::optional<std::string> authorization;
  std::optional<std::string> origin;
  std::optional<std::string> host;
  /// Whether remoteAddr is a loopback address, when the caller knows it.
  std::optional<bool> local;
  /// The share its connection counts against, when the caller knows it.
  std::optional<ConnectionAdmission::Share> share;
};

/// One HTTP reply as written: status, extra headers, body.
struct APIHttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// How the gate admitted a caller.
enum class APICaller { kRefused, kLocal, kPhone };

/// The admitted caller of the request whose handler runs on this thread
/// (through the gateway too); kLocal outside a handler.
APICaller currentAPICaller();

/// `reply` as one JSON document and a line feed: "ok" always, "result" when
/// present (left out when it is not JSON), "error" when set; `<` `>` `&`
/// escaped inside strings.
std::string encodeAPIResponse(const APIResponse& reply);

/// The reply for `status` with `body` as written by writeJSON.
APIHttpReply writeJSON(int status, const APIResponse& reply);

/// Whether `remoteAddr` ("ip:port", "[ip]:port") is a loopback address.
bool isLocalRequest(std::string_view remoteAddr);

class APIServer {
 public:
  /// The server of `b` on `port` serving `subsystems`, with an empty route
  /// table.
  APIServer(std::shared_ptr<bridge> b, int64_t port, APISubsystems subsystems = {},
            Clock& clock = Clock::real());
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // ---- Route table ------------------------------------------------------------

  /// Stores `route` under its Pattern; a second registration of a name
  /// replaces the first and keeps its place in the listing order. A route
  /// with Waits gets a Handler that waits for its reply (awaitReply).
  void registerRoute(APIRoute route);
  /// Stores route `name` whose handler may block.
  void registerRoute(std::string name, std::string description, RouteHandler handler);
  /// The built-in routes in their listing order, with `serviceRoutes` (the
  /// Docker service routes, which live beside this server in
  /// bridge/services/) in their place after "todos".
  void registerBuiltinRoutes(std::vector<APIRoute> serviceRoutes);
  /// The route named `name`; none when there is none. The entry is shared
  /// and never changes (a new registration makes a new one).
  std::shared_ptr<const APIRoute> findRoute(std::string_view name) const;
  /// Every route in registration order.
  std::vector<APIRoute> routes() const;

  // ---- Gate and dispatch ----------------------------------------------------------

  /// Whether `authorization` is a valid pairing authorisation of a paired
  /// phone toward this Mac.
  bool isAuthedPhoneRequest(std::string_view authorization) const;
  /// Who the caller of `head` is, or kRefused.
  APICaller admit(const APIRequestHead& head) const;

  /// The first half of dispatch, before the body is read: the gate, CORS,
  /// the method and the route. Returns the final reply, or none when the
  /// body is to be read and handed to dispatchBody with `route`, the
  /// CORS headers in `cors` and the admitted `caller`.
  std::optional<APIHttpReply> dispatchHead(const APIRequestHead& head, std::string& route,
                                           std::vector<std::pair<std::string, std::string>>& cors,
                                           APICaller& caller);
  /// The second half: decodes `body` (none: it could not be read;
  /// `truncated`: it was longer than kMaxAPIBodyBytes) and runs the route
  /// on this thread. Routes that serve this Mac's own proxies (sampling/*)
  /// answer local callers only, also through the gateway.
  APIHttpReply dispatchBody(const Context::Ptr& ctx, const std::string& route,
                            std::vector<std::pair<std::string, std::string>> cors,
                            std::optional<std::string_view> body, bool truncated = false,
                            APICaller caller = APICaller::kLocal);
  /// Both halves at once.
  APIHttpReply dispatch(const Context::Ptr& ctx, const APIRequestHead& head,
                        std::optional<std::string_view> body, bool truncated = false);

  /// What the second half of dispatch runs: the route (the one a gateway
  /// names, through nested gateways) and its params, or the reply that ends
  /// the request before any handler runs. Does not block.
  struct PreparedCall {
    std::shared_ptr<const APIRoute> route;
    std::string params;
    std::optional<APIHttpReply> early;
  };
  PreparedCall prepareCall(const std::string& route,
                           const std::vector<std::pair<std::string, std::string>>& cors,
                           std::optional<std::string_view> body, bool truncated,
                           APICaller caller) const;
  /// The HTTP reply for what the handler of `route` gave (a failure is
  /// logged and becomes a 500).
  static APIHttpReply finishCall(const std::string& route,
                                 const std::vector<std::pair<std::string, std::string>>& cors,
                                 const Result<APIResponse>& reply);

  // ---- Serving -------------------------------------------------------------------

  /// Time-outs, caps and threads of the socket side; set before `start`.
  struct Limits {
    Context::Duration readTimeout = kAPIReadTimeout;
    Context::Duration headTimeout = kAPIHeadTimeout;
    Context::Duration writeTimeout = kAPIWriteTimeout;
    Context::Duration writeStallTimeout = kAPIWriteStallTimeout;
    Context::Duration shutdownGrace = kAPIShutdownGrace;
    /// Threads that serve sockets; 0: one per core, between 2 and 8.
    int baseThreads = 0;
    int handlerThreads = kAPIHandlerThreads;
    int queuedRequests = kAPIQueuedRequests;
    Context::Duration handlerThreadIdle = kAPIHandlerThreadIdle;
    /// None: apiConnectionCaps of the descriptor limit when `start` runs.
    std::optional<APIConnectionCaps> caps;
  };
  Limits limits;

  /// Serves on 0.0.0.0:port until `ctx` ends, then shuts down (open
  /// requests get kAPIShutdownGrace) and returns. When the port cannot be
  /// bound it logs and returns at once.
  void start(const Context::Ptr& ctx);
  /// Waits until `start` has bound its port or failed; the port bound, or 0
  /// when it failed.
  int64_t waitListening() const;
  /// The port bound while listening, else the port asked for.
  int64_t port() const;

  // ---- For the routes ----------------------------------------------------------

  /// A child of `parent` that also ends `d` from now on the server's Clock:
  /// the time-out of a wait on the loop. While the server serves, its sweep
  /// ends it (within a sweep period); otherwise awaitReply does.
  Context::Ptr waitContext(const Context::Ptr& parent, Context::Duration d);
  /// Runs `task`, which may block, on the handler pool, where it counts as
  /// one handler; false when the pool and its queue are full. While the
  /// server does not serve, it runs at once on this thread.
  bool runBlocking(std::function<void()> task);
  /// Runs the waiting route `waits` and waits on this thread for its reply
  /// (the Handler of a waiting route).
  Result<APIResponse> awaitReply(const WaitingRouteHandler& waits, const Context::Ptr& ctx,
                                 std::string_view params);
  /// The parent of work that outlives one request (the status route's
  /// refresh): it ends when the server has shut down.
  Context::Ptr serverContext() const;

  bridge& central() const { return *bridge_; }
  /// What the routes serve from; see APISubsystems.
  APISubsystems subsystems;
  const std::shared_ptr<bridge>& centralPtr() const { return bridge_; }
  Clock& clock() const { return clock_; }
  /// When `start` began (the status route's uptime).
  Clock::Steady::time_point startedAt() const;

  /// fetchDeviceInfo: the phone's model and system, cached 60 s.
  DeviceInfo fetchDeviceInfo(const Context::Ptr& ctx);
  /// What the status route shows of the phone (api_routes.cpp).
  PhoneInfoCache phoneInfo;

  /// The handler pool: threads started for it and alive, handlers running,
  /// requests waiting for one (for tests).
  struct HandlerStats {
    int threads = 0, running = 0, queued = 0;
  };
  HandlerStats handlerStats() const;
  /// Connections open now (for tests).
  int openConnections() const;
  /// What the connections' read buffers hold in all, and the pool of blocks
  /// that their big ones come from (for tests).
  struct ReadBufferStats {
    int64_t bytes = 0;
    MappedBlockPool::Stats blocks;
  };
  ReadBufferStats readBufferStats() const;

  /// Logs the note of `decision` (without the "[api] " prefix) about a
  /// connection from `peer` of `share`: from the network under the
  /// strangers' budget, else at once.
  void logConnectionNote(ConnectionAdmission::Share share, std::string_view peer,
                         const ConnectionAdmission::Decision& decision);
  /// Writes the summaries of the log budgets whose period has passed (all
  /// of them when `early`).
  void logRefusalSummaries(bool early = false);

  /// The socket side (api_server.cpp only).
  struct Impl;

 private:
  const std::shared_ptr<bridge> bridge_;
  const int64_t port_;
  Clock& clock_;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const APIRoute>, std::less<>> routes_;  // guarded by mu_
  std::vector<std::string> order_;                                              // guarded by mu_

  std::atomic<Clock::Steady::rep> startedAt_{0};

  mutable std::mutex listenMu_;
  mutable std::condition_variable listenCv_;
  std::optional<int64_t> bound_;  // guarded by listenMu_: set once start has bound or failed

  std::mutex deviceInfoMu_;
  std::string cachedDeviceModel_;                              // guarded by deviceInfoMu_
  std::string cachedDeviceOS_;                                 // guarded by deviceInfoMu_
  std::optional<Clock::Steady::time_point> deviceInfoExpiry_;  // guarded by deviceInfoMu_

  // The budget of what strangers on the network cause in the log, and that
  // of refused requests from this Mac and the phones' addresses.
  LogThrottle strangerLog_{clock_, kAPIRefusalLogLimits};
  LogThrottle refusalLog_{clock_, kAPIRefusalLogLimits};
  // The share of the connection `head` came on.
  ConnectionAdmission::Share shareOf(const APIRequestHead& head) const;
  // The line of a refused request, under its share's budget.
  void logRefusal(const APIRequestHead& head, std::string_view path);

  std::shared_ptr<Impl> impl_;

  // Waits on the loop that end at a time of the server's Clock.
  std::mutex waitsMu_;
  std::multimap<Clock::Steady::time_point, std::weak_ptr<Context>> waits_;  // guarded by waitsMu_
  // Ends the waits whose time has come (the sweep, awaitReply).
  void endDueWaits();
};

/// newAPIServer: the server of `b` on `port` serving `subsystems`, with an
/// empty route table.
std::unique_ptr<APIServer> newAPIServer(std::shared_ptr<bridge> b, int64_t port,
                                        APISubsystems subsystems = {});

}  // namespace quillor
