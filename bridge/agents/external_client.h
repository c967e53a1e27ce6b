// ExternalClient: what the bridge needs of one external MCP server, and the
// tool description such a server lists.
//
// The stdio client in the MCP layer implements it; the router there owns the
// clients, and the model-API agents call them directly for the tools a model
// asks for. Every method may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"

namespace quillor {

/// One tool as the server lists it.
struct mcpToolDef {
  std::string Name;
  std::string Description;
  /// The schema exactly as the server sent it; absent when it sent none.
  RawJson InputSchema;
};

/// What the router needs of one external server. StdioMCPClient provides it
/// through adaptStdioClient; tests provide fakes. Every method may be called
/// from any thread.
class ExternalClient {
 public:
  virtual ~ExternalClient() = default;

  /// The server's id, for summaries, status rows and registrations.
  virtual std::string ID() const = 0;
  /// Runs the server and lists its tools.
  virtual Status Start(const Context::Ptr& ctx) = 0;
  /// Stops the server; idempotent.
  virtual void Stop() = 0;
  virtual bool IsReady() const = 0;
  /// A copy of the server's current tool list.
  virtual std::vector<mcpToolDef> Tools() const = 0;
  /// The raw MCP result of tool `name` with the raw JSON arguments `args`.
  virtual Result<RawJson> CallTool(const Context::Ptr& ctx, std::string_view name,
                                   std::string_view args) = 0;
  /// Sets the callback for a tool list that changed after a restart; it runs
  /// with no lock of the client held.
  virtual void setOnToolsChanged(std::function<void()> fn) = 0;
};

/// External MCP clients by namespace.
using ExternalClientMap = std::map<std::string, std::shared_ptr<ExternalClient>, std::less<>>;

}  // namespace quillor
