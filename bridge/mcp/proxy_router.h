// ProxyRouter: the MCP server's way to external MCP servers.
//
// The router owns the external servers the bridge talks to and answers the
// MCP server's three questions: does a tool call belong to an external
// server (and what did it answer), which external tools to append to a tool
// list, and how to describe the external servers in the instructions.
//
// Servers are added through AddClient once external servers exist; until
// then the router holds none, routes nothing, leaves tool lists unchanged
// and describes nothing. Start-up creates exactly one and stores it in the
// bridge's `router`.
//
// Thread-safe: the operations may be called from any thread. They are
// virtual so tests can stand in for external servers.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bridge/base/context.h"
#include "bridge/base/error.h"
#include "bridge/base/json_line_writer.h"

namespace quillor {

/// The outcome of offering a tool call to the external servers.
struct ToolCallRoute {
  /// True when the tool name belongs to an external server.
  bool handled = false;
  /// When handled: the server's raw MCP tool result, or its failure.
  Result<RawJson> result;
};

class ProxyRouter {
 public:
  ProxyRouter() = default;
  virtual ~ProxyRouter() = default;
  ProxyRouter(const ProxyRouter&) = delete;
  ProxyRouter& operator=(const ProxyRouter&) = delete;

  /// Offers the tools/call of tool `name` with the call's raw `params`
  /// ({name, arguments}) to the external servers.
  virtual ToolCallRoute RouteToolCall(const Context::Ptr& ctx, std::string_view name,
                                      const RawJson& params);

  /// `tools` (a raw {"tools": [...]} object) with the tools of every ready
  /// external server appended; unchanged when it cannot be read.
  virtual RawJson MergeToolsList(const RawJson& tools);

  /// Markdown lines describing the external servers; empty when there are
  /// none.
  virtual std::string ExternalToolsSummary();
};

/// A router without servers.
std::shared_ptr<ProxyRouter> NewProxyRouter();

}  // namespace quillor
