// StdioMCPClient: the bridge as an MCP client of one external server that it
// runs as a child process.
//
// The client starts the server with a reduced environment (PATH, HOME and
// TMPDIR from the bridge, then the configured entries), speaks JSON-RPC 2.0
// to it, one JSON object per line over the child's stdin and stdout,
// performs the MCP handshake, lists the server's tools and runs tool calls.
// The server's stderr is logged line by line. After an unexpected exit the
// server is restarted when its configuration asks for it, with a back-off
// that grows with consecutive crashes (measured and slept through the
// injected Clock); a restarted server lists its tools again and the
// tools-changed callback tells the owner so it can rebuild its routes.
//
// Exchanges (one request and its reply) run one at a time. A caller waiting
// for its turn gives up when its context ends, without writing anything. A
// reply is the first line whose "id" equals the request's id as JSON text and
// which has no "method" member (a request or notification from the server is
// never a reply). A stdout line over the length limit is skipped and logged;
// the exchange waiting on it fails, and the client stays usable.
//
// Stop interrupts the server's process group (SIGINT), waits a grace period,
// then kills it (SIGKILL); nothing is restarted afterwards. The destructor
// stops the client.
//
// Thread-safety: every public method may be called from any thread. The
// tools-changed callback runs on the supervision thread with no lock of the
// client held, so it may call Tools(), IsReady() and CallTool().
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/agents/external_client.h"
#include "bridge/mcp/ext_config.h"

namespace quillor {

class ChildProcess;

/// The MCP protocol version the client asks for.
inline constexpr std::string_view kExternalProtocolVersion = "2025-06-18";
/// The longest stdout line read from a server (line feed not counted).
inline constexpr size_t kMaxServerLineBytes = 10'485'760;

/// Seams and tunables of a client; the defaults are the production values.
struct StdioClientOptions {
  /// Back-off sleeps and the uptime of a run. Must outlive the client.
  Clock* clock = &Clock::real();
  /// Delay before the first restart after a crash; doubled for each further
  /// consecutive crash, up to `maxRestartDelay`.
  Clock::Duration restartDelay = std::chrono::seconds(5);
  Clock::Duration maxRestartDelay = std::chrono::seconds(60);
  /// Consecutive crashes (failed restart attempts included) after which the
  /// client gives up.
  int maxRestartAttempts = 3;
  /// A run that stayed up this long resets the consecutive-crash count.
  Clock::Duration stableRun = std::chrono::seconds(60);
  /// Stop: how long the server gets to exit after SIGINT, and how long to
  /// wait after SIGKILL.
  std::chrono::milliseconds stopGrace{5000};
  std::chrono::milliseconds killWait{2000};
  /// Longest stdout line accepted from the server.
  size_t maxLineBytes = kMaxServerLineBytes;
};

class StdioMCPClient {
 public:
  /// Called after a restart has listed the server's tools again.
  using ToolsChangedFn = std::function<void()>;

  /// Holds a copy of `config`; starts nothing.
  explicit StdioMCPClient(ExternalServerConfig config, StdioClientOptions options = {});
  ~StdioMCPClient();
  StdioMCPClient(const StdioMCPClient&) = delete;
  StdioMCPClient& operator=(const StdioMCPClient&) = delete;

  /// Runs the process, the handshake and the tool listing (under one
  /// start-up deadline), then supervises the process. The client's run
  /// context is a child of `ctx`: when it ends the process is killed and
  /// supervision ends. A failed start leaves the client not ready for good
  /// (its process killed). A client starts at most once.
  Status Start(const Context::Ptr& ctx);

  /// Stops the process (SIGINT, grace, SIGKILL to its group) and supervision.
  /// Idempotent; returns once the process has been reaped (or given up on).
  void Stop();

  /// True while the server has been started and has listed its tools.
  bool IsReady() const { return ready_.load(); }

  /// A copy of the tools of the last successful listing.
  std::vector<mcpToolDef> Tools() const;

  /// Calls tool `name` with `args` (raw JSON text: empty or "null" sends
  /// null, other JSON is sent as it is). Returns the raw "result" member of
  /// the server's reply unchanged, or the reply's error message, or the
  /// exchange's failure ("external service \"ns\" is unavailable", "context
  /// deadline exceeded", "subprocess stdout closed", "read stdout: ...",
  /// "write request: ...").
  Result<RawJson> CallTool(const Context::Ptr& ctx, std::string_view name, std::string_view args);

  const std::string& ID() const { return config_.ID; }
  const std::string& Namespace() const { return config_.Namespace; }
  const ExternalServerConfig& Config() const { return config_; }

  /// Sets the callback for restarts (replacing any earlier one). Stop waits
  /// for a running callback to return, so do not call Stop while holding a
  /// lock that the callback takes, and never call Stop from the callback.
  void setOnToolsChanged(ToolsChangedFn fn);

  /// Process id of the current server process, or -1; for tests and logs.
  int pid() const;

 private:
  struct Reply;

  Status spawn();
  Status initialize(const Context::Ptr& ctx);
  Status discoverTools(const Context::Ptr& ctx);
  Result<Reply> sendAndReceive(const Context::Ptr& ctx, std::string_view method,
                               std::string_view paramsJson, int64_t id);
  Result<Reply> readReply(const Context::Ptr& ctx, ChildProcess& proc, const std::string& wantId);
  void answerServerRequest(ChildProcess& proc, const Context::Ptr& ctx, const RawJson& id,
                           std::string_view method);
  Status writeLine(ChildProcess& proc, const Context::Ptr& ctx, std::string_view json,
                   std::string_view what);
  int64_t nextID() { return ++idCounter_; }

  bool acquireSlot(const Context::Ptr& ctx);
  void releaseSlot();

  std::shared_ptr<ChildProcess> currentProc() const;
  void killProc();
  void supervise();
  bool restartOnce();
  Clock::Duration backoff(int crashes) const;

  const ExternalServerConfig config_;
  const StdioClientOptions opts_;

  // Guards the fields below it, up to toolsMu_.
  mutable std::mutex stateMu_;
  std::shared_ptr<ChildProcess> proc_;
  bool monitored_ = false;     // a supervision thread watches proc_
  bool partialWrite_ = false;  // a cut-short write may have left half a line
  bool started_ = false;
  bool stopped_ = false;
  Context::Ptr runCtx_;  // the process is bound to it
  Context::Ptr ioCtx_;   // child of runCtx_; ended first by Stop to end exchanges
  ToolsChangedFn onToolsChanged_;
  std::thread supervisor_;

  // The exchange slot: one request and its reply at a time.
  std::mutex slotMu_;
  std::condition_variable slotCv_;
  bool slotBusy_ = false;

  mutable std::shared_mutex toolsMu_;
  std::vector<mcpToolDef> tools_;

  std::atomic<bool> ready_{false};
  std::atomic<int64_t> idCounter_{0};
  std::atomic<bool> stopping_{false};
  int crashCount_ = 0;  // Start, then the supervision thread only
  Clock::Steady::time_point readyAt_{};

  std::mutex stopMu_;  // serialises Stop
};

}  // namespace quillor
