// StdioProxy: the MCP server an AI client gets when a daemon already runs.
//
// It reads JSON-RPC 2.0 lines from its input, answers initialize (after a
// status check of the daemon), ping and the empty prompt and resource lists
// itself, and relays tools/list and tools/call to the daemon's local API on
// 127.0.0.1:<port>/api/v1. Once the client is initialised (its
// "notifications/initialized", or 500 ms after an initialize), a poller
// long-polls the daemon's sampling/pending route and writes each sampling
// request it gets to the client; the client's answer is posted back to
// sampling/respond. Ids are echoed exactly as the client wrote them.
//
// A daemon reply the proxy cannot decode is a failure toward the client,
// never a result. A poll that ends quickly without a request waits the retry
// delay before the next one, so a daemon that refuses polls is never asked
// in a busy loop.
//
// Threads: the read loop (one request at a time, on the caller of run), the
// poller, and a short fallback task per initialize. Output lines are whole
// under outMu_; the pending set has its own lock. The destructor stops and
// joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json_line_writer.h"

namespace quillor {

/// The protocol version and server facts the proxy announces.
inline constexpr std::string_view kProxyProtocolVersion = "2025-11-25";

struct StdioProxyOptions {
  int64_t port = 8436;
  /// Where requests come from and replies go.
  int inputFd = 0;
  int outputFd = 1;
  /// Per request of the read loop; per sampling poll.
  Context::Duration requestTimeout = std::chrono::seconds(120);
  Context::Duration relayTimeout = std::chrono::seconds(35);
  /// Pause after a failed poll, and the least time between two polls that
  /// bring nothing.
  Context::Duration pollRetryDelay = std::chrono::seconds(2);
  /// When an initialize counts as the end of the handshake without the
  /// client's notification.
  Context::Duration initializedFallback = std::chrono::milliseconds(500);
};

/// POSTs `body` to `url` as JSON and returns the reply body whatever the
/// HTTP status; a transport failure is an error.
Result<std::string> apiPost(HttpClient& client, const Context::Ptr& ctx, const std::string& url,
                            std::string body);

/// {"id":<id>,"jsonrpc":"2.0","result":<result>}; `id` written as it came.
std::string makeJSONRPC(const RawJson& id, std::string_view result);
/// {"error":{"code","message"},"id":<id>,"jsonrpc":"2.0"}.
std::string makeJSONRPCError(const RawJson& id, int64_t code, std::string_view message);

class StdioProxy {
 public:
  explicit StdioProxy(StdioProxyOptions opts);
  ~StdioProxy();
  StdioProxy(const StdioProxy&) = delete;
  StdioProxy& operator=(const StdioProxy&) = delete;

  /// Handles input lines until the input ends or a read fails.
  void run();
  /// Handles one line (without its line end).
  void handleLine(std::string_view line);

  /// Replies to one request (for the read loop and tests).
  /// The answer names the client's protocol version when it is one the
  /// proxy knows, else kProxyProtocolVersion.
  std::string proxyInitialize(const RawJson& id, const RawJson& params = {});
  std::string proxyToolsList(const RawJson& id);
  std::string proxyToolsCall(const RawJson& id, const RawJson& params);

  /// Sends output lines to `sink` instead of the output descriptor; set
  /// before anything runs.
  void setOutputSink(JsonLineWriter::Sink sink) { out_.setSink(std::move(sink)); }
  /// Ids of relayed requests not yet answered.
  size_t pendingRelays();
  bool initialized();
  const std::string& baseURL() const { return base_; }

 private:
  void writeLine(std::string_view line);
  /// Opens the initialised latch; true when this call opened it.
  bool markInitialized();
  void pollRelays();
  void startFallback();

  const StdioProxyOptions opts_;
  const std::string base_;
  const Context::Ptr root_;
  HttpClient requestClient_;
  HttpClient relayClient_;

  std::mutex outMu_;
  JsonLineWriter out_;  // guarded by outMu_

  std::mutex pendingMu_;
  std::set<std::string, std::less<>> pending_;  // guarded by pendingMu_

  std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool initialized_ = false;  // guarded by stateMu_
  bool inputEnded_ = false;   // guarded by stateMu_

  std::vector<std::thread> fallbacks_;  // touched by the read loop and the destructor only
  std::thread poller_;
};

/// Runs the proxy on standard input and output toward the daemon on `port`
/// and exits the process with status 0 when the input ends.
[[noreturn]] void runStdioProxy(int64_t port);

}  // namespace quillor
