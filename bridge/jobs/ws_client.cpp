#include "bridge/jobs/ws_client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"

namespace quillor {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr nanoseconds kFirstBackoff = 1s;
constexpr nanoseconds kMaxBackoff = 30s;
// A connection that lasted longer than this starts the back-off afresh.
constexpr nanoseconds kLastedConnection = 10s;
constexpr nanoseconds kNoAddressPoll = 5s;
constexpr std::string_view kPong = R"({"pong":true})";

std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string wsURLFor(std::string_view targetURL) {
  if (targetURL.empty()) return "";
  std::string u = replaceFirst(std::string(targetURL), "https://", "wss://");
  u = replaceFirst(std::move(u), "http://", "ws://");
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + "/mcp/v1/ws";
}

WSClient::WSClient(bridge& b, Clock& clock) : b_(b), clock_(clock) {
  reprobe = [this](const Context::Ptr& ctx) { b_.probeAndSelectURL(ctx); };
  dial = [](const Context::Ptr& ctx, const std::string& url,
            const WSDialOptions& opts) -> Result<std::shared_ptr<WSConnection>> {
    auto conn = WSConnection::dial(ctx, url, opts);
    if (!conn) return std::unexpected(conn.error());
    return std::shared_ptr<WSConnection>(std::move(*conn));
  };
}

void WSClient::UpdateAuth(std::string value) {
  std::lock_guard<std::mutex> g(mu_);
  authHeader_ = std::move(value);
}

std::string WSClient::wsURL() const { return wsURLFor(b_.targetURL()); }

std::optional<std::string> WSClient::channelProblem() const {
  if (std::optional<Error> e = numberingProblem()) {
    return "job messages cannot be numbered: " + e->message();
  }
  std::lock_guard<std::mutex> g(mu_);
  return givenUp_;
}

void WSClient::noteGivenUp(const Error& why) {
  std::lock_guard<std::mutex> g(mu_);
  givenUp_ = why.message();
}

void WSClient::cannotNumber(const Error& why) {
  std::shared_ptr<WSConnection> conn;
  {
    std::lock_guard<std::mutex> g(mu_);
    conn = conn_;
    givenUp_ = why.message();
  }
  if (!conn) return;
  // Nothing more can go out on this connection: it is given up, and each
  // dial tries again until its welcome can be numbered.
  QLOG("[ws] Cannot number job messages ({}): giving up the connection", why);
  conn->close();
}

void WSClient::Run(const Context::Ptr& ctx) {
  int failures = 0;
  nanoseconds backoff = kFirstBackoff;
  // The phone refused the last dial's authorisation: it is at this address,
  // and saying so again on every attempt tells nothing new.
  bool refused = false;
  for (;;) {
    if (ctx->done()) return;
    if (failures > 0 && !refused) {
      QLOG("[ws] {} consecutive failure(s) — re-probing phone addresses", failures);
      if (reprobe) reprobe(ctx);
    }
    const std::string url = wsURL();
    if (url.empty()) {
      QLOG("[ws] No phone URL configured, waiting...");
      if (!clock_.sleep(ctx, kNoAddressPoll)) return;
      continue;
    }
    const auto started = clock_.now();
    Error err = connectOnce(ctx, url, refused);
    if (ctx->done()) return;
    failures++;
    const nanoseconds took = clock_.now() - started;
    nanoseconds wait = backoff;
    if (took > kLastedConnection) {
      wait = kFirstBackoff;
      failures = 1;
    }
    const bool wasRefused = std::exchange(refused, err.is(kWSAuthRefused));
    if (refused) b_.notePhoneRefused("WebSocket handshake");
    if (!(refused && wasRefused)) {
      QLOG("[ws] Connection failed: {} (retry in {})", err, formatDuration(wait));
    }
    if (!clock_.sleep(ctx, wait)) return;
    backoff = std::min(nanoseconds(static_cast<int64_t>(static_cast<double>(wait.count()) * 1.5)),
                       kMaxBackoff);
  }
}

Error WSClient::connectOnce(const Context::Ptr& ctx, const std::string& url, bool quiet) {
  auto connCtx = Context::withCancel(ctx);
  WSDialOptions opts = dialOptions;
  {
    std::lock_guard<std::mutex> g(mu_);
    opts.authorization = authHeader_;
  }
  if (!quiet) QLOG("[ws] Connecting to {}", url);
  auto dialed = dial(connCtx, url, opts);
  if (!dialed) {
    connCtx->cancel();
    return dialed.error().wrap("dial");
  }
  b_.notePhoneAccepted();
  std::shared_ptr<WSConnection> conn = std::move(*dialed);
  QLOG("[ws] Connected to phone");
  // No connection is current: every envelope of the last one has its number
  // already, and every one of this one takes a higher number.
  if (recordStart) {
    if (Status st = recordStart(currentSeq() + 1); !st) {
      Error err = st.error().wrap("record connection start");
      noteGivenUp(err);
      connCtx->cancel();
      conn->close();
      return err;
    }
  }
  if (Status st = start(conn, lastEventSeq_.load()); !st) {
    // Nothing can go out on it: the next dial tries again.
    noteGivenUp(st.error());
    connCtx->cancel();
    conn->close();
    return st.error();
  }
  if (onConnected) onConnected();

  Error err = readLoop(connCtx, *conn);

  {
    std::lock_guard<std::mutex> s(sendMu_);
    std::lock_guard<std::mutex> g(mu_);
    conn_.reset();
  }
  connected_.store(false);
  QLOG("[ws] Disconnected from phone");
  if (onDisconnected) onDisconnected();
  connCtx->cancel();
  conn->close();
  return err;
}

Status WSClient::start(const std::shared_ptr<WSConnection>& conn, int64_t seen) {
  WSWelcomePayload p;
  p.http_fallback_url = b_.apiPort > 0 ? fmt::format("http://127.0.0.1:{}/api/v1", b_.apiPort) : "";
  p.bridge_id = b_.bridgeID;
  JobEnvelope resume = UnnumberedEnvelope(kMsgWSResume, "", "", WSResumePayload{seen});
  Result<std::unique_ptr<WSConnection::PendingWrite>> welcomed, resumed;
  JobEnvelope welcome;
  {
    // Nothing goes out on the connection before its welcome, and the
    // connection is not current (nor connected) until its welcome is queued.
    std::lock_guard<std::mutex> s(sendMu_);
    p.server_seq = currentSeq();
    welcome = UnnumberedEnvelope(kMsgWSWelcome, "", "", p);
    welcomed = queueLocked(*conn, welcome);
    if (!welcomed) {
      QLOG("[ws] Failed to send welcome: {}", welcomed.error());
      return failWrap(welcomed.error(), "number welcome");
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      conn_ = conn;
      givenUp_.reset();
    }
    connected_.store(true);
    if (seen > 0) resumed = queueLocked(*conn, resume);
  }
  Status st = finishSend(**welcomed, welcome);
  if (!st) {
    QLOG("[ws] Failed to send welcome: {}", st.error());
  } else {
    QLOG("[ws] Sent ws.welcome (bridge={}, http={}, seq={})", p.bridge_id, p.http_fallback_url,
         welcome.seq);
  }
  if (seen <= 0) return {};
  st = resumed ? finishSend(**resumed, resume) : Status(std::unexpected(resumed.error()));
  if (!st) {
    QLOG("[ws] Failed to send resume: {}", st.error());
    return {};
  }
  QLOG("[ws] Sent ws.resume with last_event_seq={}", seen);
  return {};
}

Error WSClient::readLoop(const Context::Ptr& ctx, WSConnection& conn) {
  for (;;) {
    Result<std::string> msg = conn.read(ctx);
    if (!msg) return msg.error().wrap("read");

    // The frame is parsed once and handed on without a copy: a job may
    // carry a photo of many megabytes, which leaves nothing behind.
    std::optional<LargeBufferScope> large;
    if (msg->size() >= kLargeBufferBytes) large.emplace();
    ReceivedFrame frame = decodeFrame(std::move(*msg));
    // An application-level ping is no envelope: answer it and read on.
    if (frame.ping) {
      (void)conn.write(std::string(kPong), writeTimeout);
      continue;
    }
    Result<JobEnvelope>& env = frame.envelope;
    if (!env) {
      QLOG("[ws] Failed to parse message: {}", env.error());
      continue;
    }
    if (env->type.empty()) continue;
    if (env->seq > lastEventSeq_.load()) lastEventSeq_.store(env->seq);
    if (trace) trace(env->trace_id, "in", env->type);
    if (!onMessage) continue;
    const std::string type = env->type;
    try {
      onMessage(std::move(*env));
    } catch (const std::exception& e) {
      QLOG("[ws] Message handler failed for {}: {}", type, e.what());
    } catch (...) {
      QLOG("[ws] Message handler failed for {}", type);
    }
  }
}

Result<std::unique_ptr<WSConnection::PendingWrite>> WSClient::queueLocked(WSConnection& conn,
                                                                          JobEnvelope& env) {
  if (Status st = numberEnvelope(env); !st) return std::unexpected(st.error());
  return conn.queueWrite(encodeEnvelope(env));
}

Status WSClient::finishSend(WSConnection::PendingWrite& pending, const JobEnvelope& env) {
  if (Status st = pending.wait(writeTimeout); !st) return failWrap(st.error(), "ws: write");
  if (trace) trace(env.trace_id, "out", env.type);
  return {};
}

Result<int64_t> WSClient::Send(JobEnvelope env) {
  std::shared_ptr<WSConnection> conn;
  Result<std::unique_ptr<WSConnection::PendingWrite>> queued;
  {
    // The number and the place in the queue in one step: a frame numbered
    // after another never goes out before it.
    std::lock_guard<std::mutex> s(sendMu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      conn = conn_;
    }
    if (!conn) return fail("ws: not connected");
    queued = queueLocked(*conn, env);
  }
  if (!queued) {
    cannotNumber(queued.error());
    return std::unexpected(queued.error());
  }
  if (Status st = finishSend(**queued, env); !st) return std::unexpected(st.error());
  return env.seq;
}

}  // namespace quillor
