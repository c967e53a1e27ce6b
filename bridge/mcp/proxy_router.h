// ProxyRouter: the bridge's one table of external MCP servers, by namespace.
//
// Every external tool is offered under the name "<namespace>_<tool>". The
// router routes calls of such names to the right server, appends the ready
// servers' tools to the phone's tool list, describes the servers for the MCP
// instructions, reports each server's status, and keeps the capability index
// that the task router and the job executor query by category.
// registerExternalServers announces the connected servers' tools to the
// phone once the bridge's connection-ready latch has opened.
//
// Start-up creates exactly one router (NewProxyRouter), fills it with
// AddClient, starts the servers (StartAll, or a client's own Start followed
// by rebuildRoutes) and hands it to those that use it; StopAll ends the
// servers at exit. The client table is meant to be filled before serving
// starts, but it is guarded anyway, so late additions are safe.
//
// The router owns its clients. Routes and capability entries of a namespace
// are rebuilt after every successful start and again whenever a client
// reports that a restart changed its tools; a rebuild drops that
// namespace's old routes first, so a tool that vanished stops routing.
//
// Thread-safe. Locks: clientsMu_, routeMu_ and the capability index's lock
// are never held together, and none is held while a client is called
// (Tools, CallTool, Start, Stop). The operations the MCP server uses are
// virtual so tests can stand in for the whole router.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/agents/engines.h"
#include "bridge/mcp/capability_index.h"
#include "bridge/mcp/stdio_client.h"

namespace quillor {

class bridge;

/// `client` behind the ExternalClient interface (shares ownership).
std::shared_ptr<ExternalClient> adaptStdioClient(std::shared_ptr<StdioMCPClient> client);

/// One server's status row.
struct ExternalServerInfo {
  std::string Namespace;
  std::string ID;
  /// "connected" when the client is ready, else "unavailable".
  std::string Status;
  int64_t ToolCount = 0;
  /// The prefixed tool names; empty when unavailable.
  std::vector<std::string> Tools;

  bool operator==(const ExternalServerInfo&) const = default;
};

/// {"namespace", "id", "status", "tool_count", "tools"}.
boost::json::object toJson(const ExternalServerInfo& info);

class ProxyRouter : public ExternalTools {
 public:
  ProxyRouter();
  ~ProxyRouter() override;
  ProxyRouter(const ProxyRouter&) = delete;
  ProxyRouter& operator=(const ProxyRouter&) = delete;

  // ---- Filling and lifecycle -------------------------------------------------------

  /// True when at least one client is registered.
  bool HasClients() const;

  /// Registers `client` under `ns`. Fails with "namespace \"x\" is reserved
  /// for phone tools" or "namespace \"x\" already registered" (and for an
  /// empty namespace or no client).
  Status AddClient(const std::string& ns, std::shared_ptr<ExternalClient> client);
  /// The same for a stdio client.
  Status AddClient(const std::string& ns, std::shared_ptr<StdioMCPClient> client);

  /// Starts every client, one after the other (each waits for its own
  /// handshake), logging failures and going on; builds the routes of each
  /// that started.
  void StartAll(const Context::Ptr& ctx);

  /// Stops every client in turn ("[proxy] Stopping <ns>"). The tables stay.
  void StopAll();

  /// Rebuilds the routes and capability entries of namespace `ns` from its
  /// client's current tools, replacing the namespace's older ones. Call it
  /// after a client's own successful Start. Unknown namespaces are ignored.
  void rebuildRoutes(const std::string& ns);

  /// The client of `ns`, or none.
  std::shared_ptr<ExternalClient> Client(std::string_view ns) const;
  /// Every client by namespace.
  ExternalClientMap Clients() const override;

  // ---- What the MCP server uses ------------------------------------------------------

  /// Offers the tools/call of tool `name` with the call's raw `params`
  /// ({name, arguments}) to the external servers. Not handled when no route
  /// has that name. Handled failures: "external service \"ns\" not found",
  /// "external service \"ns\" is unavailable", "parse tool call params: ...",
  /// or the server's own failure.
  ToolCallRoute RouteToolCall(const Context::Ptr& ctx, std::string_view name,
                              const RawJson& params) override;

  /// `tools` (a raw {"tools": [...]} object) as {"tools": [...]} with the
  /// current tools of every ready external server appended; other members
  /// are dropped. Unchanged when it cannot be read or there is nothing to
  /// append.
  virtual RawJson MergeToolsList(const RawJson& tools);

  /// Markdown lines describing the external servers; empty when there are
  /// none.
  virtual std::string ExternalToolsSummary();

  // ---- Status and capabilities -----------------------------------------------------

  /// One status row per client, by namespace.
  std::vector<ExternalServerInfo> ConnectedServers() const;

  /// True when the capability index holds a tool of `category`.
  bool HasCapability(std::string_view category) const;
  /// A copy of the entries of `category`; empty when none.
  std::vector<CapabilityEntry> ToolsForCapability(std::string_view category) const override;

 private:
  struct routeEntry {
    std::string ns;
    std::string originalName;
  };
  /// The indexes, shared with the clients' tools-changed callbacks so that a
  /// callback that fires while the router goes away finds nothing to do.
  struct Indexes {
    mutable std::shared_mutex routeMu;
    std::map<std::string, routeEntry, std::less<>> routeMap;  // guarded by routeMu
    CapabilityIndex capIndex;
  };

  static void rebuild(Indexes& idx, const std::string& ns, const ExternalClient& client);
  std::vector<std::pair<std::string, std::shared_ptr<ExternalClient>>> snapshot() const;

  std::shared_ptr<Indexes> idx_;
  mutable std::shared_mutex clientsMu_;
  std::map<std::string, std::shared_ptr<ExternalClient>, std::less<>>
      clients_;  // guarded by clientsMu_
};

/// A router without servers.
std::shared_ptr<ProxyRouter> NewProxyRouter();

/// How long one registration request may take.
inline constexpr Context::Duration kRegistrationTimeout = std::chrono::seconds(15);

/// The registration task: waits for `b`'s connection-ready latch (or the end
/// of `ctx`), then announces every connected server that has tools to the
/// phone with "control.register_capabilities", once each. Failures are only
/// logged. Run it on a task of its own.
void registerExternalServers(const std::shared_ptr<bridge>& b, const Context::Ptr& ctx,
                             const std::shared_ptr<ProxyRouter>& router);

/// The phone envelope that registers server `info`.
std::string registrationEnvelope(const ExternalServerInfo& info);

}  // namespace quillor
