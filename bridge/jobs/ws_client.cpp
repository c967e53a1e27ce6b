#include "bridge/jobs/ws_client.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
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

WSClient::WSClient(bridge& b, Clock& clock, size_t lineBound)
    : b_(b), clock_(clock), line_(lineBound) {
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
  line_.open();
  std::thread worker;
  try {
    worker = std::thread([this] {
      line_.work(
          [this](JobEnvelope&& env, const ReadStamp& read) { dispatch(std::move(env), read); },
          openAckRun,
          [](size_t count, size_t bytes) {
            QLOG("[ws] Refused {} envelope(s) of {} bytes in all: the worker's line was full",
                 count, bytes);
          });
    });
  } catch (const std::system_error& e) {
    // Without a thread of its own, the reading task hands the envelopes on.
    QLOG("[ws] No thread for the link's worker ({}): envelopes are handled as they are read",
         e.what());
  }
  struct StopWorker {
    WorkerLine& line;
    std::thread& worker;
    ~StopWorker() {
      line.stop();
      if (worker.joinable()) worker.join();
    }
  } stopWorker{line_, worker};
  runLoop(ctx, worker.joinable());
}

void WSClient::runLoop(const Context::Ptr& ctx, bool worker) {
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
    Error err = connectOnce(ctx, url, refused, worker);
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

Error WSClient::connectOnce(const Context::Ptr& ctx, const std::string& url, bool quiet,
                            bool worker) {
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
  if (Status st = start(conn, lastEventSeq_.load()); !st) {
    // Nothing can go out on it: the next dial tries again.
    noteGivenUp(st.error());
    connCtx->cancel();
    conn->close();
    return st.error();
  }
  if (onConnected) onConnected();

  Error err = readLoop(connCtx, *conn, worker);

  {
    std::lock_guard<std::mutex> s(sendMu_);
    std::lock_guard<std::mutex> g(mu_);
    conn_.reset();
  }
  connected_.store(false);
  QLOG("[ws] Disconnected from phone");
  // A phone that answered not even a ping is not there: the bridge says so
  // now rather than at its next check, which a request left to its own
  // deadline may hold up for a minute.
  if (err.is(kWSPeerSilent)) b_.notePhoneUnreachable(err);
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
  Result<std::unique_ptr<WSConnection::PendingWrite>> resumed;
  std::unique_ptr<WSConnection::PendingWrite> welcomed;
  JobEnvelope welcome;
  {
    // No connection is current: every envelope of the last one has its
    // number already, and every one of this one takes a number from the
    // welcome's on.
    std::lock_guard<std::mutex> s(sendMu_);
    p.server_seq = currentSeq();
    welcome = UnnumberedEnvelope(kMsgWSWelcome, "", "", p);
    if (Status st = numberEnvelope(welcome); !st) {
      QLOG("[ws] Failed to send welcome: {}", st.error());
      return failWrap(st.error(), "number welcome");
    }
  }
  // Recorded only for a welcome that has its number, and before anything
  // goes out (nothing can: the connection is not current yet).
  if (recordStart) {
    if (Status st = recordStart(welcome.seq); !st) {
      return failWrap(st.error(), "record connection start");
    }
  }
  {
    // Nothing goes out on the connection before its welcome, and the
    // connection is not current (nor connected) until its welcome is queued.
    std::lock_guard<std::mutex> s(sendMu_);
    welcomed = conn->queueWrite(encodeEnvelope(welcome));
    connFirst_.store(welcome.seq);
    highestQueued_.store(welcome.seq);
    {
      std::lock_guard<std::mutex> g(mu_);
      conn_ = conn;
      givenUp_.reset();
    }
    connected_.store(true);
    if (seen > 0) resumed = queueLocked(*conn, resume);
  }
  Status st = finishSend(*welcomed, welcome);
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

Error WSClient::readLoop(const Context::Ptr& ctx, WSConnection& conn, bool worker) {
  for (;;) {
    Result<std::string> msg = conn.read(ctx);
    if (!msg) return msg.error().wrap("read");
    // What the phone could have had when it sent the frame was handed to
    // the connection before now: the reading task never waits, so a frame
    // is read as soon as it has crossed the socket.
    const ReadStamp read{connFirst_.load(), highestQueued_.load()};
    const size_t bytes = msg->size();

    // The frame is parsed once and handed on without a copy: a job may
    // carry a photo of many megabytes, which leaves nothing behind.
    std::optional<LargeBufferScope> large;
    if (bytes >= kLargeBufferBytes) large.emplace();
    ReceivedFrame frame = decodeFrame(std::move(*msg));
    // An application-level ping is no envelope: answer it at once, without
    // waiting for the answer to go out, and read on.
    if (frame.ping) {
      (void)conn.queueWrite(std::string(kPong));
      continue;
    }
    Result<JobEnvelope>& env = frame.envelope;
    if (!env) {
      QLOG("[ws] Failed to parse message: {}", env.error());
      continue;
    }
    if (env->type.empty()) continue;
    const int64_t seq = env->seq;
    if (onMessage && worker) {
      // The rest goes in line for the worker, or is refused at once.
      WorkerLine::Item item{std::move(*env), read, bytes, std::move(large)};
      if (!line_.offer(item)) {
        // Not counted as received: the phone sends it again.
        if (Status st = refuse(conn, item.env, bytes); !st) return st.error();
        // The next photo of a flood is read into its memory, in place.
        conn.reuse(std::move(item.env.payload).release());
        continue;
      }
    }
    if (seq > lastEventSeq_.load()) lastEventSeq_.store(seq);
    if (!onMessage) {
      if (trace) trace(env->trace_id, "in", env->type);
    } else if (!worker) {
      dispatch(std::move(*env), read);
    }
  }
}

Status WSClient::refuse(WSConnection& conn, const JobEnvelope& env, size_t bytes) {
  if (env.type != kMsgJobSubmit) {
    QLOG(
        "[ws] The phone sends more than the link can hold ({} of {} bytes, {} bytes waiting): "
        "giving up the connection",
        env.type, bytes, line_.bytes());
    return fail("the phone sends more than the link can hold");
  }
  // Kept nowhere: the phone sends it again. Queued without waiting for it;
  // the worker logs the refusals.
  JobEnvelope answer =
      UnnumberedEnvelope(kMsgJobError, env.trace_id, "",
                         JobErrorPayload{"", "internal", std::string(kLineFullMessage), true});
  Result<std::unique_ptr<WSConnection::PendingWrite>> queued;
  {
    std::lock_guard<std::mutex> s(sendMu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (conn_.get() != &conn) return fail("ws: not connected");
    }
    queued = queueLocked(conn, answer);
  }
  if (!queued) {
    cannotNumber(queued.error());
    return std::unexpected(queued.error());
  }
  return {};
}

void WSClient::dispatch(JobEnvelope&& env, const ReadStamp& read) {
  const std::string type = env.type;
  // Its trace line is written here, not as it is read: the reading task
  // does not wait on the trace log's file.
  if (trace) trace(env.trace_id, "in", env.type);
  try {
    onMessage(std::move(env), read);
  } catch (const std::exception& e) {
    QLOG("[ws] Message handler failed for {}: {}", type, e.what());
  } catch (...) {
    QLOG("[ws] Message handler failed for {}", type);
  }
}

size_t WSClient::unhandled() const { return line_.size(); }

Result<std::unique_ptr<WSConnection::PendingWrite>> WSClient::queueLocked(WSConnection& conn,
                                                                          JobEnvelope& env) {
  if (Status st = numberEnvelope(env); !st) return std::unexpected(st.error());
  highestQueued_.store(env.seq);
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
