// bridge: the phone link's state, and the bridge's HTTP path to the phone.
//
// Start-up builds exactly one with newBridge, sets its seams before any task
// starts, and hands the shared pointer to the components that talk to the
// phone; the components themselves reach each other through their
// constructors, never through this object. It owns the two phone HTTP clients, the circuit breaker,
// the current phone URL and the connection flag, and runs the phone requests
// with their failover to the phone's other addresses, the connection check
// and the address probing (probeAndSelectURL, scanSubnetForPhone,
// waitForServer; their code is in discovery.cpp).
//
// Guards (lock order: connMu_ before the breaker's own lock; neither is held
// across an HTTP exchange):
//   - targetURL: its own read/write lock, through targetURL()/setTargetURL();
//     readers take one copy per request, the last writer wins;
//   - the connection flag: connMu_, through isConnected()/setConnected();
//   - whether the phone refuses this Mac's authorisation: an atomic flag,
//     through phoneAuthFailed() and the notePhone* calls;
//   - whether an attempt of waitForServer went unanswered: an atomic flag,
//     read through linkStarting();
//   - lastTaskSummary: its own mutex, through its accessors;
//   - the held sampling relays: relayMu_, through their accessors;
//     samplingRelayCh locks itself;
//   - stdoutWriter: writeMu, held for one whole line (writeResponse,
//     writeNotification); its destination is set before any task starts;
//   - pairingConfig, apiPort, useJobProtocol, wsConnected, jobChannelProblem
//     and the seams: written by start-up (or a test) before any task starts,
//     then read-only.
// Short background tasks (config write-backs) may outlive a call; the
// destructor waits for them. The Clock passed to newBridge must outlive the
// bridge.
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
#include "base/http_client.h"
#include "base/json_line_writer.h"
#include "bridge/link/circuit_breaker.h"
#include "bridge/link/discovery.h"
#include "bridge/link/pairing_config.h"
#include "bridge/link/sampling_relay.h"

namespace quillor {

// ---- Response size cap ---------------------------------------------------------

/// Largest response body read from the phone or a language-model service.
inline constexpr size_t kMaxResponseBytes = 52'428'800;

/// Caps the body that `send` reads for `req` at kMaxResponseBytes: the one
/// place that sets the limit. Returns `req`.
HttpRequest& limitResponseBody(HttpRequest& req);

/// The body of `resp`, at most kMaxResponseBytes of it; a longer body is cut
/// there without an error. Fails only when reading the body failed
/// (resp.bodyError).
Result<std::string> limitedReadAll(const HttpResponse& resp);

// ---- Connection-ready latch ----------------------------------------------------

/// Opens once and stays open; waiters return once it is open. Thread-safe.
class Latch {
 public:
  Latch() = default;
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  /// Opens the latch; later calls do nothing.
  void close();
  bool isClosed() const;
  /// Waits until the latch is closed (true) or `ctx` ends (false).
  bool wait(const Context::Ptr& ctx);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

// ---- Phone request bodies ------------------------------------------------------

/// Body of the reachability probe (48 bytes).
inline constexpr std::string_view kProbeBody =
    R"({"method":"initialize","params":{},"id":"probe"})";
/// Body of the connection check and the connection wait (55 bytes).
inline constexpr std::string_view kHealthCheckBody =
    R"({"method":"initialize","params":{},"id":"health-check"})";

class bridge {
 public:
  /// Use newBridge.
  bridge(std::string targetURL, std::string apiKey, Clock& clock);
  ~bridge();
  bridge(const bridge&) = delete;
  bridge& operator=(const bridge&) = delete;

  // ---- Fields ---------------------------------------------------------------------

  Clock& clock;
  /// "bridge-<uuid>", never changes.
  const std::string bridgeID;
  /// Legacy bearer key; may be empty.
  const std::string apiKey;
  /// Every ordinary phone request (60 s per exchange).
  HttpClient httpClient{std::chrono::seconds(60)};
  /// Connection check and probing (15 s per exchange).
  HttpClient healthClient{std::chrono::seconds(15)};
  /// The shared configuration, when it was readable.
  std::optional<PairingConfig> pairingConfig;

  /// Standard output, the MCP client's channel. Every line goes through
  /// writeResponse or writeNotification, under writeMu.
  std::mutex writeMu;
  JsonLineWriter stdoutWriter{1};

  circuitBreaker cb;
  /// Closed once by the connection bring-up task.
  Latch connReady;
  /// The local API port in daemon mode, 0 otherwise.
  int64_t apiPort = 0;
  bool useJobProtocol = false;

  /// Sampling requests waiting for a proxy's poll (sampling/pending), and
  /// every relay whose requester still waits, by id (sampling/respond).
  SamplingRelayQueue samplingRelayCh{kSamplingQueueCapacity};
  /// Keeps `relay` findable by its id until dropSamplingRelay.
  void holdSamplingRelay(std::shared_ptr<samplingRelay> relay);
  void dropSamplingRelay(const std::string& id);
  /// The held relay of `id`, or none.
  std::shared_ptr<samplingRelay> heldSamplingRelay(const std::string& id) const;
  /// How many relays are held.
  size_t heldSamplingRelays() const;

  // ---- Seams and tuning (set before any task starts) -------------------------

  /// Whether the WebSocket link is connected; empty when there is none.
  std::function<bool()> wsConnected;
  /// Why the job channel cannot carry job messages now, "" when it can;
  /// empty when there is no link.
  std::function<std::string()> jobChannelProblem;
  /// Writes a newly selected phone URL back to the configuration file; runs
  /// on a task of its own.
  std::function<void(const std::string& url)> writeBackURL = updateConfigURL;
  /// The network interfaces for the subnet scan; empty means
  /// systemInterfaces().
  InterfaceLister interfaces;
  /// How long the failover of doPhoneRequest waits for another address.
  Context::Duration failoverWindow = std::chrono::seconds(5);
  /// How long probeAndSelectURL waits for a reachable candidate.
  Context::Duration probeWindow = std::chrono::seconds(5);
  ScanOptions scanOptions;

  // ---- Guarded values ------------------------------------------------------------

  /// The phone's current base URL ("http://<host>:<port>").
  std::string targetURL() const;
  void setTargetURL(std::string url);

  std::string lastTaskSummary() const;
  void setLastTaskSummary(std::string summary);

  // ---- Phone requests ------------------------------------------------------------

  /// The Authorization header for the phone: {name, value}, or two empty
  /// texts when no header is to be sent.
  std::pair<std::string, std::string> authHeaderForPhone() const;

  /// Sends `method` to targetURL() + `path` with `client`. Any HTTP response
  /// is returned as is. A transport failure tries the phone's other addresses
  /// at once for up to failoverWindow; the first to answer becomes the
  /// target and its response is returned. Errors are never wrapped: the
  /// request's own error when it cannot be built, else the primary
  /// attempt's transport error.
  Result<HttpResponse> doPhoneRequest(const Context::Ptr& ctx, HttpClient& client,
                                      const std::string& method, const std::string& path,
                                      std::optional<std::string> body = std::nullopt);

  /// One connection check: updates the connection flag and the breaker.
  void checkConnection(const Context::Ptr& ctx);
  /// Whether the phone answered the last check (or the bring-up wait).
  bool isConnected() const;
  /// Sets the connection flag (the bring-up task, once the phone answered).
  void setConnected(bool on);
  /// Whether the link is still coming up: the bring-up task has not ended
  /// (connReady is not closed) and none of its attempts has gone unanswered. A
  /// phone that is not connected yet may then be on its way.
  bool linkStarting() const;

  // ---- The phone's answer to this Mac's authorisation --------------------------
  //
  // A phone that is not (or no longer) paired with this Mac answers its
  // requests with 401 or 403 at once, every time. Whoever sees a phone's
  // answer to a request that carried this Mac's authorisation tells the
  // bridge; a refusal is logged once when it starts and once when it ends.
  // A refusal lasts only while the phone answers: one that can no longer be
  // reached neither refuses nor counts as connected. doPhoneRequest and
  // waitForServer tell it themselves.

  /// Whether the phone refuses this Mac's authorisation: it refused a request
  /// and has accepted none since, and has not stopped answering since.
  bool phoneAuthFailed() const;
  /// The phone refused this Mac's authorisation; `answer` says how ("HTTP
  /// 403").
  void notePhoneRefused(std::string_view answer);
  /// The phone accepted a request that carried this Mac's authorisation.
  void notePhoneAccepted();
  /// The phone answered with HTTP `status`: 401 and 403 are a refusal, 2xx
  /// an acceptance; other statuses say nothing about the authorisation.
  void notePhoneStatus(int status);
  /// A request to the phone ended with `err` and no answer. When that says
  /// the phone cannot be reached (the connection refused, lost or without a
  /// route, or no answer within the client's own time-out) and its job link
  /// is not up either, it is no longer connected and no longer refuses. A
  /// request that its caller ended (its Context cancelled or past its
  /// deadline) or that could not be built says nothing about the phone.
  void notePhoneUnreachable(const Error& err);

  // ---- Standard output -------------------------------------------------------------

  /// Writes one JSON-RPC reply line: `result` and `error` are left out when
  /// absent, `id` is null when absent. Encoding and write failures are
  /// logged; nothing is thrown.
  void writeResponse(std::string_view jsonrpc, const RawJson& result,
                     const std::optional<jsonRPCError>& error, const RawJson& id);
  /// Writes one JSON-RPC notification line; `params` is left out when
  /// absent. Safe to call from any thread.
  void writeNotification(std::string_view jsonrpc, std::string_view method, const RawJson& params);

  // ---- Address probing (discovery.cpp) ----------------------------------------

  /// Whether the phone answers the probe at `baseURL` with 200 or 403.
  bool probeURL(const Context::Ptr& ctx, const std::string& baseURL);
  /// The current URL, then the active phone's addresses with its port, then
  /// loopback with its port; no duplicates.
  std::vector<std::string> phoneAddresses() const;
  /// Races all candidates and makes the first reachable one current; falls
  /// back to a subnet scan when none answers.
  void probeAndSelectURL(const Context::Ptr& ctx);
  /// Scans the phone's and this host's private /24 networks for `port`;
  /// returns the first reachable URL, or "".
  std::string scanSubnetForPhone(const Context::Ptr& ctx, int64_t port);
  /// Retries the current URL (60 attempts) until the phone answers. The
  /// first attempt that does not find it ends linkStarting().
  Status waitForServer(const Context::Ptr& ctx);

 private:
  /// One phone request against `base` + `path`.
  HttpRequest buildRequest(const std::string& base, const std::string& method,
                           const std::string& path, const std::string& body) const;
  /// The probe / health request (no X-Bridge-Port).
  HttpRequest buildInitializeRequest(const std::string& base, std::string_view body) const;
  /// Makes `url` current and writes it back on a task of its own.
  void adoptURL(const std::string& url);
  /// The phone did not answer (`why`): not connected, and no longer
  /// refusing. Called with connMu_ held.
  void markUnansweredLocked(const Error& why);
  /// Runs `fn` on a task of its own; the destructor waits for it.
  void startTask(std::function<void()> fn);

  mutable std::mutex relayMu_;
  std::map<std::string, std::shared_ptr<samplingRelay>> relays_;  // guarded by relayMu_

  mutable std::mutex connMu_;
  bool connected_ = false;  // guarded by connMu_

  std::atomic<bool> authRefused_{false};
  // An attempt of waitForServer found no phone (no answer, or not 200/403).
  std::atomic<bool> waitMissed_{false};

  mutable std::shared_mutex targetMu_;
  std::string targetURL_;  // guarded by targetMu_

  mutable std::mutex summaryMu_;
  std::string lastTaskSummary_;  // guarded by summaryMu_

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasksRunning_ = 0;  // guarded by tasksMu_
};

/// A new bridge for the phone at `targetURL`, with a fresh bridge id, both
/// clients, a CLOSED breaker and an open connReady latch.
std::shared_ptr<bridge> newBridge(const std::string& targetURL, const std::string& apiKey,
                                  Clock& clock = Clock::real());

}  // namespace quillor
