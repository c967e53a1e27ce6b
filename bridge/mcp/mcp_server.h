// McpServer: the MCP server on standard input and output.
//
// The AI client that starts the bridge sends JSON-RPC 2.0 messages, one
// JSON object per line. The server reads them one at a time on the calling
// thread (runReadLoop), answers each request with at most one line through
// the bridge's writeResponse, and forwards tool and resource calls to the
// phone's /mcp/v1/ endpoints. A tool call goes to a bridge tool when one has
// the name, else to an external server when the router claims it, else to
// the phone; tool lists merge all three.
//
// The server keeps no per-client state. The only state it changes is its
// tool-name map (each converted phone tool list adds to it; it never
// shrinks). The bridge, and the bridge tool table's tools,
// must outlive the server. One thread runs the loop; handleRequest may also
// be called directly (tests), one request at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/link/bridge.h"
#include "bridge/link/shell_envelope.h"
#include "bridge/mcp/bridge_tools.h"

namespace quillor {

class ProxyRouter;

/// The MCP protocol version the server speaks, whatever the client asks.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

/// One request line of the client.
struct jsonRPCRequest {
  std::string jsonrpc;
  std::string method;
  /// Absent when the line had none.
  RawJson params;
  /// Absent when the line had none; the literal null when it said so.
  RawJson id;
};

/// The bridge's own tools, listed after the phone's (start-up passes
/// bridgeTools).
using BridgeToolTable = std::function<std::vector<BridgeTool>()>;

/// How the read loop ended.
struct ReadLoopEnd {
  enum class Reason {
    kEndOfInput,  ///< the input ended
    kReadError,   ///< reading failed, or a line was too long: see `error`
    kCancelled,   ///< the root context ended (found after a line, or while waiting for one)
  };
  Reason reason = Reason::kEndOfInput;
  std::optional<Error> error;
};

/// The schema of a tool that gives none: {"type":"object","properties":{}}.
RawJson emptyObjectSchema();

/// One POST of `body` to `url` with the phone HTTP client and its
/// credentials, the reply decoded as a shellResponse whatever its status.
/// No failover, no breaker, no change of the connection flag.
Result<shellResponse> forwardHTTP(bridge& b, const Context::Ptr& ctx, const std::string& url,
                                  const std::string& body);

/// MCP tool names and the phone's dotted names behind them, as tools/list
/// made them. Locks itself: tools/list writes while tools/call reads.
class ToolNameMap {
 public:
  /// The phone's name for MCP tool `name`; a name the map lacks comes back
  /// unchanged.
  std::string phoneName(std::string_view name) const;
  /// Records each (MCP name, phone name) pair; earlier pairs stay.
  void add(const std::vector<std::pair<std::string, std::string>>& names);
  std::map<std::string, std::string> all() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> names_;  // guarded by mu_
};

/// The phone request for a tools/call: the mapped tool name as method, the
/// arguments object as params, `id`.
Result<std::string> buildToolCallBody(const ToolNameMap& names, const RawJson& params,
                                      std::string_view id);

class McpServer {
 public:
  /// `router` holds the external servers; none routes nothing.
  McpServer(std::shared_ptr<bridge> b, BridgeToolTable tools,
            std::shared_ptr<ProxyRouter> router = nullptr);
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  /// Reads `fd` line by line and handles each line before reading the next,
  /// until the input ends, a read fails, or `root` ends: while the loop
  /// waits for input, or before a line that arrived is handled (logged
  /// "[link] Context cancelled, exiting read loop"; that line is not
  /// handled). The caller logs the read failure and runs the stop sequence.
  ReadLoopEnd runReadLoop(const Context::Ptr& root, int fd);

  /// Handles one input line (without its line end): parse, log, dispatch.
  void handleLine(const Context::Ptr& ctx, std::string_view line);

  /// Answers one request with at most one line on standard output.
  void handleRequest(const Context::Ptr& ctx, std::string_view method, const RawJson& params,
                     const RawJson& id);

  /// Tool-list conversion: the phone's tools under MCP names, then the
  /// bridge tools; records every name in the tool-name map.
  jsonRPCResponse shellToolsListToMCP(const shellResponse& resp, const RawJson& id);

  /// The result of initialize, with the instructions composed anew.
  RawJson initializeResult(const Context::Ptr& ctx);

  /// The names the tool lists so far mapped.
  const ToolNameMap& toolNames() const { return toolNames_; }

 private:
  void reply(const jsonRPCResponse& r);
  void replyError(int64_t code, std::string message, const RawJson& id);
  void handleToolsList(const Context::Ptr& ctx, const RawJson& params, const RawJson& id,
                       const std::string& idText);
  void handleToolsCall(const Context::Ptr& ctx, const RawJson& params, const RawJson& id,
                       const std::string& idText);
  void handleResources(const Context::Ptr& ctx, std::string_view method, const RawJson& params,
                       const RawJson& id, const std::string& idText);
  /// The bridge tools as mcpTool JSON objects, appended to `out` (which
  /// holds `count` tools already).
  void appendBridgeTools(std::string& out, size_t& count, const std::vector<BridgeTool>& tools);
  ProxyRouter& router();

  std::shared_ptr<bridge> b_;
  ToolNameMap toolNames_;
  BridgeToolTable tools_;
  const std::shared_ptr<ProxyRouter> router_;
};

}  // namespace quillor
