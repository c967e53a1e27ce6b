// OutboxPoller: reads the phone's outbox and hands each new request to the
// engine that fits its kind.
//
// The phone keeps an outbox of what its user asks the Mac for (chat
// messages, web searches, photos, app builds, files, task recovery). The
// poller waits for the bridge's connection-ready latch, then polls
// "/mcp/v1/outbox?peek=true" every 2 s (stretched by the circuit breaker up
// to 30 s; while the phone refuses this Mac's authorisation, doubled after
// each refused poll up to 30 s; paused while the job protocol's WebSocket
// link is up), runs the
// connection check every 6th tick, skips what it has already dispatched and
// starts one task per request. Chat goes to the backend the task router
// picks (a quick one-shot answer for plain chat), searches to the web
// researcher, photos to image analysis and builds to the app builder; what
// no engine takes, and what an agent fails, goes to the connected MCP client
// as a notification.
//
// De-duplication: one poll's messages are taken in ascending order (sequence
// number, then timestamp), whatever order the phone lists them in, and the
// poller's cursor (lastOutboxSeq / lastOutboxTS) only rises to the largest
// dispatched values. A phone that restarts its numbering is recognised when
// none of the listed sequence numbers reaches the cursor any more.
//
// Dispatched work runs on a bounded set of threads (OutboxPollerOptions):
// work beyond the bound waits in a queue, in arrival order, and is never
// dropped while the poller lives. Acknowledgements have a pool of their
// own, so they never wait behind a long agent run.
//
// Engines that are not configured (no web researcher, no image analysis, no
// app builder) make their requests take the path of a failed engine.
//
// Thread-safety: pollOutbox (or fetchOutbox) runs on one task at a time: it
// alone touches the outbox cursor. fallbackWebSearch and waitIdle
// may be called from any thread. The destructor drops queued work and waits
// for running work; a running app build keeps it waiting up to its own
// deadline (540 s). The bridge and the engines are shared, so they outlive
// every task.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/engines.h"
#include "bridge/link/bridge.h"

namespace quillor {

// ---- Outbox records --------------------------------------------------------------

/// One request in the phone's outbox.
struct outboxMessage {
  /// The phone's sequence number; 0 or negative when it gave none.
  int64_t seq = 0;
  std::string type;
  boost::json::object payload;
  std::string timestamp;
};

/// The phone's outbox reply.
struct outboxResponse {
  bool ok = false;
  std::vector<outboxMessage> messages;
  int64_t count = 0;
};

/// Decodes an outbox reply ({"ok", "result": {"messages", "count"}}).
Result<outboxResponse> decodeOutboxResponse(std::string_view body);

/// Where the outbox is read.
inline constexpr std::string_view kOutboxPath = "/mcp/v1/outbox?peek=true";
/// The poll interval while the breaker is closed.
inline constexpr std::chrono::seconds kOutboxPollInterval{2};
/// The longest poll interval while the phone refuses this Mac's
/// authorisation. A new pairing restarts the daemon (the app does it), so
/// this only bounds how soon a phone that accepts the old pairing again is
/// polled: as soon as the breaker's longest interval.
inline constexpr std::chrono::seconds kRefusedPollMaxInterval{30};
/// Every how many ticks the connection check runs.
inline constexpr int kConnectionCheckEvery = 6;
/// Deadline of one app build, independent of the poller's context.
inline constexpr std::chrono::seconds kAppBuildTimeout{540};

// ---- Bounded task runner ---------------------------------------------------------

/// Runs functions on at most `maxRunning` threads at once; the rest wait in
/// a FIFO queue. Threads are started on demand and kept until shutdown.
/// Exceptions escaping a function are caught and logged. Thread-safe.
class BoundedTaskRunner {
 public:
  explicit BoundedTaskRunner(int maxRunning);
  /// shutdown().
  ~BoundedTaskRunner();
  BoundedTaskRunner(const BoundedTaskRunner&) = delete;
  BoundedTaskRunner& operator=(const BoundedTaskRunner&) = delete;

  /// Queues `fn`; ignored after shutdown. Throws std::system_error, with
  /// `fn` not queued, when no thread runs and none can be started.
  void start(std::function<void()> fn);
  /// Waits until nothing is queued or running; false when `timeout` passed
  /// first.
  bool waitIdle(std::chrono::steady_clock::duration timeout);
  /// Drops queued functions, waits for running ones and joins the threads.
  /// Returns the number dropped. Idempotent.
  size_t shutdown();

  /// The most functions that ran at the same time.
  int peakRunning();

 private:
  void worker();

  const int maxRunning_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<std::thread> threads_;         // guarded by mu_
  int idle_ = 0;                             // guarded by mu_
  int running_ = 0;                          // guarded by mu_
  int peak_ = 0;                             // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

// ---- The poller ------------------------------------------------------------------

struct OutboxPollerOptions {
  /// Dispatched units of work (chat, search, image, build) running at once.
  int maxTasks = 4;
  /// Acknowledgements running at once.
  int maxAcks = 4;
};

class OutboxPoller {
 public:
  OutboxPoller(std::shared_ptr<bridge> b, Engines engines = {}, OutboxPollerOptions options = {});
  /// Drops queued work and waits for running work.
  ~OutboxPoller();
  OutboxPoller(const OutboxPoller&) = delete;
  OutboxPoller& operator=(const OutboxPoller&) = delete;

  /// Waits for the connection-ready latch, then polls until `ctx` ends.
  /// Dispatched work uses `ctx` too (app builds excepted).
  void pollOutbox(const Context::Ptr& ctx);

  /// One poll with its dispatch. Only one thread may poll at a time.
  void fetchOutbox(const Context::Ptr& ctx);

  /// Hands a search to the start-up backend as an agent task (started, not
  /// awaited); the MCP client gets it when the agent fails.
  void fallbackWebSearch(const Context::Ptr& ctx, const std::string& taskID,
                         const std::string& query, const std::string& contextText);

  /// Waits until every dispatched task and acknowledgement has ended; false
  /// when `timeout` passed first.
  bool waitIdle(std::chrono::steady_clock::duration timeout);

  /// The most dispatched units of work that ran at the same time.
  int peakRunningTasks();

  /// The outbox cursor: the largest sequence number and timestamp
  /// dispatched so far. Touched only by the polling task (tests may set it
  /// before the first poll).
  int64_t lastOutboxSeq = 0;
  std::string lastOutboxTS;
  /// Polls that failed in a row; touched only by the polling task.
  int64_t failCount = 0;

 private:
  /// Whether `m` is new to the cursor.
  bool passesDedup(const outboxMessage& m) const;
  void advanceCursor(const outboxMessage& m);
  void dispatch(const Context::Ptr& ctx, const outboxMessage& m);
  void notifyClient(const Context::Ptr& ctx, const outboxMessage& m);
  void ack(const Context::Ptr& ctx, const std::string& taskID);

  void chatTask(const Context::Ptr& ctx, const std::string& taskID, const std::string& text);
  void researchTask(const Context::Ptr& ctx, const std::string& taskID, const std::string& query,
                    const std::string& contextText);
  void imageTask(const Context::Ptr& ctx, const std::string& taskID, const std::string& image,
                 const std::string& mime, const std::string& prompt);
  void appBuildTask(const std::string& taskID, const std::string& name,
                    const std::string& description);

  const std::shared_ptr<bridge> b_;
  const Engines engines_;
  // Declared last: destroyed (and joined) first, while the members above
  // that the tasks use are still alive.
  BoundedTaskRunner acks_;
  BoundedTaskRunner tasks_;
};

/// Runs a poller on `b` until `ctx` ends, then waits for its running work.
void pollOutbox(const Context::Ptr& ctx, std::shared_ptr<bridge> b, Engines engines = {},
                OutboxPollerOptions options = {});

}  // namespace quillor
