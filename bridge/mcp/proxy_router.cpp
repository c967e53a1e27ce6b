/*
 * Keeps the external MCP servers by namespace and offers each of their tools under the name
 * "<ns>_<tool>". AddClient stores a client in clients_ and gives it a tools-changed callback that
 * reaches the shared Indexes only through a weak pointer. StartAll starts each client and rebuilds
 * that namespace's routes and capability entries. RouteToolCall looks a prefixed name up in
 * routeMap, releases routeMu, then fetches the client under clientsMu_ and forwards the raw
 * arguments text. The list, summary and status methods work on a snapshot copied under clientsMu_,
 * so no lock is held while a client is called.
 */
#include "bridge/mcp/proxy_router.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"
#include "bridge/link/shell_envelope.h"
#include "bridge/mcp/ext_config.h"

namespace quillor {
namespace {

// These words fill ExternalServerInfo::Status and the summary lines, and registerExternalServers
// compares against kConnected, so changing one changes all three.
constexpr std::string_view kConnected = "connected";
constexpr std::string_view kUnavailable = "unavailable";

// Forwards every ExternalClient call to the stdio client it shares ownership of, so the client
// lives as long as the router holds the adapter.
class StdioClientAdapter final : public ExternalClient {
 public:
  explicit StdioClientAdapter(std::shared_ptr<StdioMCPClient> c) : c_(std::move(c)) {}

  std::string ID() const override { return c_->ID(); }
  Status Start(const Context::Ptr& ctx) override { return c_->Start(ctx); }
  void Stop() override { c_->Stop(); }
  bool IsReady() const override { return c_->IsReady(); }
  std::vector<mcpToolDef> Tools() const override { return c_->Tools(); }
  Result<RawJson> CallTool(const Context::Ptr& ctx, std::string_view name,
                           std::string_view args) override {
    return c_->CallTool(ctx, name, args);
  }
  void setOnToolsChanged(std::function<void()> fn) override {
    c_->setOnToolsChanged(std::move(fn));
  }

 private:
  std::shared_ptr<StdioMCPClient> c_;
};

// One external tool as a tools/list entry, appended to `out`; false (and
// nothing appended) when its schema is not JSON.
bool appendToolRecord(std::string& out, const std::string& ns, const mcpToolDef& tool) {
  std::string rec = "{\"name\":";
  // The name joins namespace and tool with an underscore: ns "web" and tool "search" give
  // "web_search", and the description becomes "[web] ...".
  appendJsonString(rec, ns + "_" + tool.Name);
  rec.append(",\"description\":");
  appendJsonString(rec, "[" + ns + "] " + tool.Description);
  rec.append(",\"inputSchema\":");
  // An empty schema is listed as a literal null rather than dropping the tool.
  if (tool.InputSchema.empty()) {
    rec.append("null");
  } else if (!appendCompactJson(rec, tool.InputSchema.text())) {
    // The record is built in a local string, so a failure here leaves `out` untouched.
    return false;
  }
  rec.push_back('}');
  out.append(rec);
  return true;
}

}  // namespace

std::shared_ptr<ExternalClient> adaptStdioClient(std::shared_ptr<StdioMCPClient> client) {
  // A null client yields nullptr, which AddClient then refuses with "no client".
  if (!client) return nullptr;
  return std::make_shared<StdioClientAdapter>(std::move(client));
}

boost::json::object toJson(const ExternalServerInfo& info) {
  boost::json::array tools;
  for (const std::string& t : info.Tools) tools.emplace_back(t);
  boost::json::object o;
  o["namespace"] = info.Namespace;
  o["id"] = info.ID;
  o["status"] = info.Status;
  o["tool_count"] = info.ToolCount;
  o["tools"] = std::move(tools);
  return o;
}

// ---- Filling and lifecycle -------------------------------------------------------

ProxyRouter::ProxyRouter() : idx_(std::make_shared<Indexes>()) {}

// clients_ goes first (declared last): a client's destructor stops it and
// joins its supervision, so no callback outlives the indexes it may touch.
ProxyRouter::~ProxyRouter() = default;

bool ProxyRouter::HasClients() const {
  std::shared_lock<std::shared_mutex> g(clientsMu_);
  return !clients_.empty();
}

Status ProxyRouter::AddClient(const std::string& ns, std::shared_ptr<ExternalClient> client) {
  if (isReservedNamespace(ns)) return failf("namespace {} is reserved for phone tools", quote(ns));
  if (ns.empty()) return fail("namespace is required");
  if (!client) return failf("namespace {}: no client", quote(ns));
  {
    std::unique_lock<std::shared_mutex> g(clientsMu_);
    // The duplicate check and the insert happen under one exclusive lock, so two concurrent adds
    // of the same namespace cannot both succeed.
    if (clients_.contains(ns)) return failf("namespace {} already registered", quote(ns));
    clients_.emplace(ns, client);
  }
  // A restart may bring a different tool list: rebuild this namespace then.
  // The client runs the callback, so it is alive; the indexes may not be.
  std::weak_ptr<Indexes> weak = idx_;
  // A raw pointer is captured because storing the client's own shared_ptr in its callback would
  // make the client keep itself alive.
  ExternalClient* raw = client.get();
  client->setOnToolsChanged([weak, ns, raw] {
    // Once the router is destroyed, lock() fails and the callback does nothing.
    if (auto idx = weak.lock()) rebuild(*idx, ns, *raw);
  });
  return {};
}

Status ProxyRouter::AddClient(const std::string& ns, std::shared_ptr<StdioMCPClient> client) {
  return AddClient(ns, adaptStdioClient(std::move(client)));
}

std::vector<std::pair<std::string, std::shared_ptr<ExternalClient>>> ProxyRouter::snapshot() const {
  std::shared_lock<std::shared_mutex> g(clientsMu_);
  // The copy is ordered by namespace, and callers iterate it after the shared lock is released.
  return {clients_.begin(), clients_.end()};
}

void ProxyRouter::StartAll(const Context::Ptr& ctx) {
  for (const auto& [ns, client] : snapshot()) {
    if (Status st = client->Start(ctx); !st) {
      QLOG("[proxy] Failed to start {}: {}", ns, st.error());
      // A client that fails to start gets no routes, so calls to its tools are not handled.
      continue;
    }
    rebuild(*idx_, ns, *client);
  }
}

void ProxyRouter::StopAll() {
  for (const auto& [ns, client] : snapshot()) {
    QLOG("[proxy] Stopping {}", ns);
    // Only the clients stop. Routes remain, so later calls to their tools are refused as
    // unavailable.
    client->Stop();
  }
}

void ProxyRouter::rebuildRoutes(const std::string& ns) {
  // Client() releases clientsMu_ before returning, so rebuild runs without it. An unknown
  // namespace does nothing.
  if (auto client = Client(ns)) rebuild(*idx_, ns, *client);
}

// Static so the tools-changed callback can run it with only the Indexes it locked.
void ProxyRouter::rebuild(Indexes& idx, const std::string& ns, const ExternalClient& client) {
  // The tools are fetched before routeMu is taken, so no lock is held while the client is called.
  const std::vector<mcpToolDef> tools = client.Tools();
  {
    std::unique_lock<std::shared_mutex> g(idx.routeMu);
    // This namespace's old routes go first, so a tool that vanished after a restart stops routing.
    // Names taken over by another namespace are left as they are.
    std::erase_if(idx.routeMap, [&](const auto& kv) { return kv.second.ns == ns; });
    for (const mcpToolDef& tool : tools) {
      // "a" + "b_c" and "a_b" + "c" share a name: the later rebuild wins.
      auto [it, added] = idx.routeMap.try_emplace(ns + "_" + tool.Name, routeEntry{ns, tool.Name});
      // With namespaces "a" (tool "b_c") and "a_b" (tool "c"), both produce "a_b_c", and whichever
      // namespace rebuilds last owns it.
      if (!added) {
        QLOG("[proxy] Tool {} of namespace {} replaces the one of namespace {}", it->first,
             quote(ns), quote(it->second.ns));
        it->second = routeEntry{ns, tool.Name};
      }
    }
  }
  std::map<CapabilityCategory, int> counts = idx.capIndex.rebuild(ns, tools);
  if (!counts.empty()) {
    std::string pairs;
    for (const auto& [category, n] : counts) {
      if (!pairs.empty()) pairs.append(", ");
      // Each category appears with its count, for example "research:2".
      pairs.append(fmt::format("{}:{}", category, n));
    }
    QLOG("[proxy] Capability index for {}: {}", quote(ns), pairs);
  }
  QLOG("[proxy] Registered {} tools for namespace {}", tools.size(), quote(ns));
}

// The map's transparent comparator lets a string_view be looked up without building a std::string.
std::shared_ptr<ExternalClient> ProxyRouter::Client(std::string_view ns) const {
  std::shared_lock<std::shared_mutex> g(clientsMu_);
  auto it = clients_.find(ns);
  return it == clients_.end() ? nullptr : it->second;
}

std::map<std::string, std::shared_ptr<ExternalClient>, std::less<>> ProxyRouter::Clients() const {
  std::shared_lock<std::shared_mutex> g(clientsMu_);
  return clients_;
}

// ---- What the MCP server uses ------------------------------------------------------

ToolCallRoute ProxyRouter::RouteToolCall(const Context::Ptr& ctx, std::string_view name,
                                         const RawJson& params) {
  routeEntry entry;
  {
    // The entry is copied out and routeMu released before clientsMu_ is taken, so the two locks
    // are never held together.
    std::shared_lock<std::shared_mutex> g(idx_->routeMu);
    auto it = idx_->routeMap.find(name);
    // A default route means the call is not handled, leaving the name to the caller.
    if (it == idx_->routeMap.end()) return ToolCallRoute{};
    entry = it->second;
  }
  // Every return below reports the call as handled, carrying either a result or a failure.
  ToolCallRoute out{true, RawJson()};
  std::shared_ptr<ExternalClient> client = Client(entry.ns);
  if (!client) {
    out.result = failf("external service {} not found", quote(entry.ns));
    return out;
  }
  // A stopped or crashed server is refused here, so nothing is sent to it.
  if (!client->IsReady()) {
    out.result = failf("external service {} is unavailable", quote(entry.ns));
    return out;
  }
  // The params must be a JSON object: "[1]" or truncated text fails here as a handled error.
  auto members = rawObjectMembers(params.text());
  if (!members) {
    out.result = failWrap(members.error(), "parse tool call params");
    return out;
  }
  // The arguments are passed on as raw text, so 2.50 or a 20-digit integer keeps its exact form.
  // An absent member gives empty text.
  RawJson arguments = rawMember(*members, "arguments");
  QLOG("[proxy] Routing {} → {}:{}", name, entry.ns, entry.originalName);
  // The server is called with its own tool name, not the prefixed one.
  out.result = client->CallTool(ctx, entry.originalName, arguments.text());
  return out;
}

RawJson ProxyRouter::MergeToolsList(const RawJson& tools) {
  std::vector<RawJson> phoneTools;
  auto members = rawObjectMembers(tools.text());
  if (!members) {
    QLOG("[proxy] Failed to parse phone tools for merge: {}", members.error());
    // Unreadable input is returned as it came.
    return tools;
  }
  // When there is no tools member, the result lists only the external tools.
  if (RawJson list = rawMember(*members, "tools"); !list.empty()) {
    auto elems = rawArrayElements(list.text());
    if (!elems) {
      QLOG("[proxy] Failed to parse phone tools for merge: {}", elems.error());
      return tools;
    }
    phoneTools = std::move(*elems);
  }

  // The external tools first: a merge that adds nothing leaves the phone's
  // answer exactly as it came (a cursor included).
  std::vector<std::string> records;
  for (const auto& [ns, client] : snapshot()) {
    // Servers that are not ready contribute no tools.
    if (!client->IsReady()) continue;
    for (const mcpToolDef& tool : client->Tools()) {
      std::string rec;
      // A tool whose schema is not JSON is left out silently.
      if (appendToolRecord(rec, ns, tool)) records.push_back(std::move(rec));
    }
  }
  // With nothing to add, the phone's answer is returned unchanged, including members such as
  // nextCursor.
  if (records.empty()) return tools;

  // Only the tools member is rebuilt, so other members of the input are dropped.
  std::string out = "{\"tools\":[";
  bool first = true;
  // Puts a comma before every element except the first, across phone and external entries alike.
  auto sep = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  for (const RawJson& t : phoneTools) {
    sep();
    // If any phone tool cannot be re-serialised, the whole merge is abandoned and the input
    // returned.
    if (!appendCompactJson(out, t.text())) return tools;
  }
  for (const std::string& rec : records) {
    sep();
    out.append(rec);
  }
  out.append("]}");
  return RawJson(std::move(out));
}

std::string ProxyRouter::ExternalToolsSummary() {
  std::string lines;
  for (const auto& [ns, client] : snapshot()) {
    const bool ready = client->IsReady();
    // A server that is not ready is shown with 0 tools.
    const size_t count = ready ? client->Tools().size() : 0;
    if (!lines.empty()) lines.push_back('\n');
    lines.append(fmt::format("- **{}** ({}, {} tools) — namespace prefix: `{}_`", client->ID(),
                             ready ? kConnected : kUnavailable, count, ns));
  }
  // With no clients the summary is empty, and the closing hint is added only after at least one
  // line.
  if (lines.empty()) return lines;
  lines.append(
      "\n\nExternal tools use namespace prefixes (e.g. `spotify_search`). Call them the same way "
      "as phone tools.");
  return lines;
}

// ---- Status and capabilities -----------------------------------------------------

std::vector<ExternalServerInfo> ProxyRouter::ConnectedServers() const {
  std::vector<ExternalServerInfo> rows;
  for (const auto& [ns, client] : snapshot()) {
    // Each row starts unavailable with no tools and is filled in only when the client is ready.
    ExternalServerInfo info{ns, client->ID(), std::string(kUnavailable), 0, {}};
    if (client->IsReady()) {
      info.Status = kConnected;
      for (const mcpToolDef& tool : client->Tools()) info.Tools.push_back(ns + "_" + tool.Name);
      info.ToolCount = static_cast<int64_t>(info.Tools.size());
    }
    rows.push_back(std::move(info));
  }
  return rows;
}

bool ProxyRouter::HasCapability(std::string_view category) const {
  return idx_->capIndex.has(category);
}

std::vector<CapabilityEntry> ProxyRouter::ToolsForCapability(std::string_view category) const {
  return idx_->capIndex.toolsFor(category);
}

std::shared_ptr<ProxyRouter> NewProxyRouter() { return std::make_shared<ProxyRouter>(); }

// ---- Registration with the phone -------------------------------------------------

std::string registrationEnvelope(const ExternalServerInfo& info) {
  boost::json::array capabilities;
  for (const std::string& t : info.Tools) capabilities.emplace_back(t);
  shellRequest req;
  req.method = "control.register_capabilities";
  // Namespace "web" gives the id "reg-ext-web" and the system name "external_web".
  req.id = "reg-ext-" + info.Namespace;
  req.params["system_name"] = "external_" + info.Namespace;
  req.params["capabilities"] = std::move(capabilities);
  req.params["metadata"] = boost::json::object{{"type", "external_mcp_server"},
                                               {"namespace", info.Namespace},
                                               {"server_id", info.ID},
                                               {"tool_count", info.ToolCount}};
  return encodeShellRequest(req);
}

void registerExternalServers(const std::shared_ptr<bridge>& b, const Context::Ptr& ctx,
                             const std::shared_ptr<ProxyRouter>& router) {
  // If `ctx` ends before the latch opens, nothing is sent.
  if (!b->connReady.wait(ctx)) return;
  for (const ExternalServerInfo& info : router->ConnectedServers()) {
    // Servers that are unavailable or have no tools are not announced.
    if (info.Status != kConnected || info.ToolCount <= 0) continue;
    HttpRequest req;
    req.method = "POST";
    req.url = b->targetURL() + "/mcp/v1/tools/call";
    req.headers.emplace_back("Content-Type", "application/json");
    // The auth header is added only when the bridge supplies a header name.
    if (auto [name, value] = b->authHeaderForPhone(); !name.empty()) {
      req.headers.emplace_back(std::move(name), std::move(value));
    }
    req.body = registrationEnvelope(info);
    limitResponseBody(req);

    // Each request gets its own deadline derived from `ctx`, and it is cancelled as soon as send
    // returns.
    auto rctx = Context::withTimeout(ctx, kRegistrationTimeout);
    auto resp = b->httpClient.send(rctx, req);
    rctx->cancel();
    // Only transport failures count. Any HTTP status, 500 included, is logged as registered.
    if (!resp) {
      // A request that could not even be built is skipped quietly.
      if (resp.error().is(kHttpInvalidRequest)) continue;
      QLOG("[link] Failed to register external server {} on phone: {}", info.Namespace,
           resp.error());
      continue;
    }
    QLOG("[link] Registered external server {} on phone ({} tools)", info.Namespace,
         info.ToolCount);
  }
}

}  // namespace quillor
