/*
 * Keeps the bridge's view of the phone and talks to it. It builds authorised HTTP requests and
 * sends them to the current target URL; when that fails, it races the phone's other addresses and
 * adopts whichever answers. Outcomes feed connected_ and authRefused_ through notePhoneStatus,
 * notePhoneUnreachable and markUnansweredLocked, while checkConnection probes the phone unless the
 * WebSocket job link already reports it up. Background work runs through startTask, which counts
 * live threads so the destructor blocks until all have finished. JSON-RPC responses and
 * notifications are encoded and written to stdout one line at a time under writeMu.
 */
#include "bridge/link/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/uuid.h"

namespace quillor {

HttpRequest& limitResponseBody(HttpRequest& req) {
  req.maxBodyBytes = kMaxResponseBytes;
  return req;
}

// A recorded body error wins over any bytes received. A body longer than kMaxResponseBytes is cut
// to that size rather than failing the call.
Result<std::string> limitedReadAll(const HttpResponse& resp) {
  if (resp.bodyError) return std::unexpected(*resp.bodyError);
  if (resp.body.size() > kMaxResponseBytes) return resp.body.substr(0, kMaxResponseBytes);
  return resp.body;
}

void Latch::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Latch::isClosed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

// Blocks until close() has run or ctx ends. Returns whatever waitCondition reports for that
// outcome.
bool Latch::wait(const Context::Ptr& ctx) {
  return waitCondition(ctx, mu_, cv_, [&] { return closed_; });
}

bridge::bridge(std::string targetURL, std::string apiKey, Clock& clock)
    : clock(clock),
      bridgeID("bridge-" + newUUID()),
      apiKey(std::move(apiKey)),
      cb(clock),
      targetURL_(std::move(targetURL)) {}

// Detached task threads capture this, so the bridge must not be freed while any runs. This waits
// until each one has decremented tasksRunning_.
bridge::~bridge() {
  std::unique_lock<std::mutex> lk(tasksMu_);
  tasksCv_.wait(lk, [&] { return tasksRunning_ == 0; });
}

std::shared_ptr<bridge> newBridge(const std::string& targetURL, const std::string& apiKey,
                                  Clock& clock) {
  return std::make_shared<bridge>(targetURL, apiKey, clock);
}

std::string bridge::targetURL() const {
  std::shared_lock<std::shared_mutex> g(targetMu_);
  return targetURL_;
}

void bridge::setTargetURL(std::string url) {
  std::unique_lock<std::shared_mutex> g(targetMu_);
  targetURL_ = std::move(url);
}

std::string bridge::lastTaskSummary() const {
  std::lock_guard<std::mutex> g(summaryMu_);
  return lastTaskSummary_;
}

void bridge::setLastTaskSummary(std::string summary) {
  std::lock_guard<std::mutex> g(summaryMu_);
  lastTaskSummary_ = std::move(summary);
}

void bridge::startTask(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> g(tasksMu_);
    // Counted before the thread exists, so the destructor can never see zero while a task is about
    // to start.
    ++tasksRunning_;
  }
  std::thread([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      QLOG("[link] Background task failed: {}", e.what());
    }
    // Notify under the lock: once it is released the destructor may run.
    std::lock_guard<std::mutex> g(tasksMu_);
    --tasksRunning_;
    tasksCv_.notify_all();
  }).detach();
}

void bridge::adoptURL(const std::string& url) {
  setTargetURL(url);
  // The new URL is in force at once. Writing it back runs on a background thread so the request
  // path does not wait on it.
  if (auto write = writeBackURL) startTask([write, url] { write(url); });
}

// Precedence: the active paired phone's header if it has a token, else a Bearer header from
// apiKey. Otherwise an empty pair, which buildRequest takes as no header.
std::pair<std::string, std::string> bridge::authHeaderForPhone() const {
  if (pairingConfig) {
    if (const PairedPhone* phone = pairingConfig->ActivePhone();
        phone != nullptr && !phone->AuthToken.empty()) {
      return {"Authorization", phone->AuthHeader(pairingConfig->DeviceId)};
    }
  }
  if (!apiKey.empty()) return {"Authorization", "Bearer " + apiKey};
  return {};
}

HttpRequest bridge::buildRequest(const std::string& base, const std::string& method,
                                 const std::string& path, const std::string& body) const {
  HttpRequest req;
  req.method = method;
  req.url = base + path;
  req.body = body;
  limitResponseBody(req);
  if (method == "POST") req.headers.emplace_back("Content-Type", "application/json");
  if (auto [name, value] = authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  // The port header is sent only once apiPort has been set to a positive value.
  if (apiPort > 0) req.headers.emplace_back("X-Bridge-Port", std::to_string(apiPort));
  return req;
}

Result<HttpResponse> bridge::doPhoneRequest(const Context::Ptr& ctx, HttpClient& client,
                                            const std::string& method, const std::string& path,
                                            std::optional<std::string> body) {
  // With no body, an empty string is sent, so every retry below reuses the same bytes.
  const std::string bodyBytes = body.value_or(std::string());
  const std::string primary = targetURL();
  auto first = client.send(ctx, buildRequest(primary, method, path, bodyBytes));
  if (first) {
    notePhoneStatus(first->status);
    return first;
  }
  // A request that cannot be built fails the same way everywhere; a caller
  // that has given up gets nothing from other addresses either.
  if (first.error().is(kHttpInvalidRequest) || ctx->done()) return first;

  // No address answered: the phone is gone, unless the caller gave up.
  const auto unanswered = [&] {
    if (!ctx->done()) notePhoneUnreachable(first.error());
    return first;
  };
  // With one address or none there is nothing to race, so the first failure stands.
  std::vector<std::string> candidates = phoneAddresses();
  if (candidates.size() <= 1) return unanswered();

  // Race every other address inside the window. The window bounds the wait
  // for an answer's head only: once an address has answered, its body is
  // read to the end under the caller's Context, however long it takes, and
  // the other attempts are cancelled.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::pair<HttpResponse, std::string>> winner;
    int answering = -1;  // the first attempt whose answer's head arrived
    // Set when the window has ended: from then on only `answering` may win.
    // A head that comes later belongs to an attempt being cancelled, whose
    // body would be cut short.
    bool decided = false;
    int running = 0;
  } slot;
  std::vector<Context::Ptr> attemptCtx;
  std::vector<std::jthread> attempts;
  for (const std::string& candidate : candidates) {
    // The primary was already tried above. Indexes count only launched attempts, so index i always
    // matches attemptCtx[i].
    if (candidate == primary) continue;
    const int index = static_cast<int>(attemptCtx.size());
    HttpRequest req = buildRequest(candidate, method, path, bodyBytes);
    // The first head to arrive before the window ends claims the race. Heads that come later
    // change nothing.
    req.onResponseHead = [&slot, index] {
      std::lock_guard<std::mutex> g(slot.mu);
      if (slot.answering < 0 && !slot.decided) slot.answering = index;
      slot.cv.notify_all();
    };
    attemptCtx.push_back(Context::withCancel(ctx));
    {
      std::lock_guard<std::mutex> g(slot.mu);
      ++slot.running;
    }
    attempts.emplace_back(
        [&slot, &client, actx = attemptCtx.back(), index, candidate, req = std::move(req)] {
          auto r = client.send(actx, req);
          std::lock_guard<std::mutex> g(slot.mu);
          // Example: attempt 0's head arrives first, so answering is 0. If attempt 1 then
          // completes whole before attempt 0 finishes its body, it still cannot win. If no head
          // came before the window closed, decided is set and answering stays -1, so no late
          // completion wins.
          const bool mayWin = slot.answering == index || (slot.answering < 0 && !slot.decided);
          if (r && !slot.winner && mayWin) {
            slot.answering = index;
            slot.winner.emplace(std::move(*r), candidate);
          }
          --slot.running;
          slot.cv.notify_all();
        });
  }
  // Derived from ctx, so a caller that gives up also ends the window early.
  Context::Ptr window = Context::withTimeout(ctx, failoverWindow);
  // Stop early when every attempt has failed: nothing more can answer.
  waitCondition(window, slot.mu, slot.cv,
                [&] { return slot.answering >= 0 || slot.winner || slot.running == 0; });
  int answering;
  {
    std::lock_guard<std::mutex> g(slot.mu);
    answering = slot.answering;
    // Setting decided under the lock fixes the outcome. Any head or completion after this point
    // cannot claim the race.
    slot.decided = true;
  }
  for (size_t i = 0; i < attemptCtx.size(); ++i) {
    // The answering attempt alone keeps running, reading its body under the caller's Context.
    if (static_cast<int>(i) != answering) attemptCtx[i]->cancel();
  }
  // Also waits for the answering attempt to finish its body, so winner is final once this returns.
  attempts.clear();  // joins; the losers end promptly once cancelled
  window->cancel();

  std::optional<std::pair<HttpResponse, std::string>> winner;
  {
    std::lock_guard<std::mutex> g(slot.mu);
    winner = std::move(slot.winner);
  }
  if (!winner) return unanswered();

  auto& [resp, url] = *winner;
  QLOG("[link] Failover: {} responded (was {})", url, primary);
  // The address that answered becomes the target, so later requests try it first.
  adoptURL(url);
  cb.recordSuccess();
  notePhoneStatus(resp.status);
  return std::move(resp);
}

void bridge::checkConnection(const Context::Ptr& ctx) {
  if (wsConnected && wsConnected()) {
    std::lock_guard<std::mutex> g(connMu_);
    if (!connected_) QLOG("[link] Phone CONNECTED via WebSocket at {}", targetURL());
    connected_ = true;
    cb.recordSuccess();
    return;
  }
  if (!cb.allow()) return;

  // Goes through the same failover as ordinary requests, so a phone that moved address is found
  // and adopted here too.
  auto r = doPhoneRequest(ctx, healthClient, "POST", "/mcp/v1/initialize",
                          std::string(kHealthCheckBody));

  std::lock_guard<std::mutex> g(connMu_);
  if (!r) {
    cb.recordFailure();
    markUnansweredLocked(r.error());
  } else if (r->status == 200 || r->status == 403) {
    // 403: the phone answered but refused the credentials; it is there.
    cb.recordSuccess();
    if (!connected_) QLOG("[link] Phone CONNECTED at {} (HTTP {})", targetURL(), r->status);
    connected_ = true;
  } else {
    cb.recordFailure();
    if (connected_) QLOG("[link] Phone DISCONNECTED: HTTP {}", r->status);
    connected_ = false;
  }
}

bool bridge::isConnected() const {
  std::lock_guard<std::mutex> g(connMu_);
  return connected_;
}

void bridge::holdSamplingRelay(std::shared_ptr<samplingRelay> relay) {
  std::lock_guard<std::mutex> g(relayMu_);
  const std::string id = relay->ID;
  relays_[id] = std::move(relay);
}

void bridge::dropSamplingRelay(const std::string& id) {
  std::lock_guard<std::mutex> g(relayMu_);
  relays_.erase(id);
}

std::shared_ptr<samplingRelay> bridge::heldSamplingRelay(const std::string& id) const {
  std::lock_guard<std::mutex> g(relayMu_);
  auto it = relays_.find(id);
  return it == relays_.end() ? nullptr : it->second;
}

size_t bridge::heldSamplingRelays() const {
  std::lock_guard<std::mutex> g(relayMu_);
  return relays_.size();
}

void bridge::setConnected(bool on) {
  std::lock_guard<std::mutex> g(connMu_);
  connected_ = on;
}

// True only while connReady is still open and no wait has been missed.
bool bridge::linkStarting() const { return !connReady.isClosed() && !waitMissed_.load(); }

bool bridge::phoneAuthFailed() const { return authRefused_.load(); }

void bridge::notePhoneRefused(std::string_view answer) {
  // exchange makes only the transition log. Repeated refusals stay silent until notePhoneAccepted
  // or markUnansweredLocked resets the flag.
  if (authRefused_.exchange(true)) return;
  QLOG(
      "[link] Phone refuses this Mac's authorisation ({}) — pair it again; the bridge asks "
      "less often until it accepts",
      answer);
}

void bridge::notePhoneAccepted() {
  if (authRefused_.exchange(false)) QLOG("[link] Phone accepts this Mac's authorisation again");
}

void bridge::notePhoneUnreachable(const Error& err) {
  // A timeout, a cancellation or an unbuildable request says nothing about the phone, so
  // connection state is left alone.
  if (err.is(kDeadlineExceeded) || err.is(kCanceled) || err.is(kHttpInvalidRequest)) return;
  // A job link that is up shows the phone there.
  if (wsConnected && wsConnected()) return;
  std::lock_guard<std::mutex> g(connMu_);
  markUnansweredLocked(err);
}

// Caller must hold connMu_. A phone that no longer answers cannot be refusing, so the refused flag
// is cleared along with connected_.
void bridge::markUnansweredLocked(const Error& why) {
  if (connected_) QLOG("[link] Phone DISCONNECTED: {}", why);
  connected_ = false;
  if (authRefused_.exchange(false)) {
    QLOG(
        "[link] Phone no longer answers, so it no longer counts as refusing this Mac's "
        "authorisation: {}",
        why);
  }
}

void bridge::notePhoneStatus(int status) {
  // Only 401, 403 and 2xx change the refused flag. For example, a 404 or 500 leaves it as it was.
  if (status == 401 || status == 403) {
    notePhoneRefused(fmt::format("HTTP {}", status));
  } else if (status >= 200 && status < 300) {
    notePhoneAccepted();
  }
}

namespace {

void writeJsonLine(std::mutex& mu, JsonLineWriter& out, const Result<std::string>& line) {
  // An encoding failure is logged and the message dropped; nothing is written.
  if (!line) {
    QLOG("[link] Cannot encode JSON-RPC message: {}", line.error());
    return;
  }
  Status st;
  {
    // The lock covers only the write, so whole lines from concurrent callers never interleave.
    // Logging happens outside it.
    std::lock_guard<std::mutex> g(mu);
    st = out.writeLine(*line);
  }
  if (!st) QLOG("[link] Cannot write to stdout: {}", st.error());
}

}  // namespace

void bridge::writeResponse(std::string_view jsonrpc, const RawJson& result,
                           const std::optional<jsonRPCError>& error, const RawJson& id) {
  jsonRPCResponse r{std::string(jsonrpc), result, error, id};
  writeJsonLine(writeMu, stdoutWriter, encodeJsonRPC(r));
}

void bridge::writeNotification(std::string_view jsonrpc, std::string_view method,
                               const RawJson& params) {
  jsonRPCNotification n{std::string(jsonrpc), std::string(method), params};
  writeJsonLine(writeMu, stdoutWriter, encodeJsonRPC(n));
}

}  // namespace quillor
