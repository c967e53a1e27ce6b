/*
 * Answers JSON-RPC lines from the AI client. runReadLoop pulls lines, handleLine checks the
 * envelope, and handleRequest branches on the method. Tool and resource calls go to the phone
 * through forwardHTTP. A tools/list result from the phone is renamed through mcpToolName, joined
 * with the bridge tools and the router's tools, and its name pairs go into toolNames_, which a
 * later tools/call uses to map an MCP name back to the phone's name. Failures answer with the
 * standard JSON-RPC error codes below, or as tool error results when a bridge or routed tool
 * fails.
 */
#include "bridge/mcp/mcp_server.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/context_summary.h"
#include "bridge/mcp/instructions.h"
#include "bridge/mcp/line_reader.h"
#include "bridge/mcp/proxy_router.h"
#include "bridge/mcp/version.h"

namespace quillor {

namespace json = boost::json;

namespace {

// Standard JSON-RPC 2.0 error codes: parse error answers a bad envelope, the others answer
// request-building and forwarding failures.
constexpr int64_t kParseError = -32700;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kInternalError = -32603;

/// How much of an undecodable phone body a decode failure shows.
constexpr size_t kBodyExcerptBytes = 200;

// Strips every leading and trailing quote, only for logging an id: "\"7\"" logs as 7.
std::string trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// A schema that a client can use: absent and null become the empty object
// schema (MCP clients reject a whole list when one tool's inputSchema is
// null).
RawJson usableSchema(const RawJson& schema) {
  // Any other value, even one that is not an object, passes through unchanged.
  if (schema.empty() || schema.isNull()) return emptyObjectSchema();
  return schema;
}

void appendMcpTool(std::string& out, size_t& count, std::string_view name,
                   std::string_view description, const RawJson& schema) {
  // count is shared by phone and bridge tools, so both runs join into one array with a comma
  // before each tool but the first.
  if (count > 0) out.push_back(',');
  ++count;
  out.append("{\"name\":");
  appendJsonString(out, name);
  if (!description.empty()) {
    out.append(",\"description\":");
    appendJsonString(out, description);
  }
  out.append(",\"inputSchema\":");
  out.append(usableSchema(schema).text());
  out.push_back('}');
}

/// One tool of the phone's tool list.
struct phoneTool {
  std::string name;
  std::string description;
  RawJson inputSchema;
};

// The phone's tools/list result: {"tools": [{name, description,
// input_schema}]}.
Result<std::vector<phoneTool>> decodePhoneToolList(const RawJson& result) {
  // Decodes twice: JsonDecoder reads name and description, then the raw members keep each
  // input_schema's text as sent.
  auto v = result.parse();
  if (!v) return std::unexpected(v.error());
  std::vector<phoneTool> tools;
  JsonDecoder d(*v);
  d.records("tools", tools, [](JsonDecoder& t, phoneTool& tool) {
    t.field("name", tool.name).field("description", tool.description);
  });
  if (!d.ok()) return std::unexpected(d.error());

  auto members = rawObjectMembers(result.text(), *v);
  if (!members) return std::unexpected(members.error());
  auto items = rawArrayElements(rawMember(*members, "tools").text());
  // When "tools" does not split as an array, the decoded tools are returned with empty schemas.
  if (!items) return tools;  // no "tools": no tools
  // Schemas pair with tools by index, bounded by both lengths. An element that is not an object
  // keeps an empty schema, which usableSchema later turns into the empty object schema.
  for (size_t i = 0; i < items->size() && i < tools.size(); ++i) {
    if (auto fields = rawObjectMembers((*items)[i].text()); fields) {
      tools[i].inputSchema = rawMember(*fields, "input_schema");
    }
  }
  return tools;
}

}  // namespace

RawJson emptyObjectSchema() { return RawJson(R"({"type":"object","properties":{}})"); }

// ---- Phone requests -------------------------------------------------------------

Result<shellResponse> forwardHTTP(bridge& b, const Context::Ptr& ctx, const std::string& url,
                                  const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  // The auth header is added only when the bridge gives a non-empty name.
  if (auto [name, value] = b.authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  limitResponseBody(req);

  auto resp = b.httpClient.send(ctx, req);
  if (!resp) {
    // The prefix tells a request that could not be built from one that failed in transport.
    if (resp.error().is(kHttpInvalidRequest)) return failWrap(resp.error(), "create request");
    return failWrap(resp.error(), "HTTP request");
  }
  auto data = limitedReadAll(*resp);
  if (!data) return failWrap(data.error(), "read response");

  auto decoded = decodeShellResponse(*data);
  // The message carries up to 200 bytes of the body, so a non-JSON reply from the phone can be
  // seen in the log.
  if (!decoded) {
    return std::unexpected(Error::wrapping(
        decoded.error(), fmt::format("decode response: {} (body: {})", decoded.error().message(),
                                     excerpt(*data, kBodyExcerptBytes))));
  }
  return decoded;
}

// Lookup is under a shared lock. An unknown name comes back as is, so a name never listed reaches
// the phone unchanged.
std::string ToolNameMap::phoneName(std::string_view name) const {
  std::shared_lock<std::shared_mutex> g(mu_);
  if (auto it = names_.find(std::string(name)); it != names_.end()) return it->second;
  return std::string(name);
}

void ToolNameMap::add(const std::vector<std::pair<std::string, std::string>>& names) {
  std::unique_lock<std::shared_mutex> g(mu_);
  // A pair for an MCP name already present replaces its phone name; nothing is ever removed.
  for (const auto& [mcpName, phoneName] : names) names_[mcpName] = phoneName;
}

std::map<std::string, std::string> ToolNameMap::all() const {
  std::shared_lock<std::shared_mutex> g(mu_);
  return names_;
}

namespace {

/// What a tools/call names: the tool and the raw arguments.
struct toolCallParams {
  std::string name;
  RawJson arguments;
};

// Only name is typed. Arguments are kept as raw text and may be absent.
Result<toolCallParams> decodeToolCallParams(const RawJson& params) {
  if (params.empty() || params.isNull()) {
    return fail("tools/call requires params with name and arguments");
  }
  auto v = params.parse();
  if (!v) return failWrap(v.error(), "parse tools/call params");
  toolCallParams out;
  JsonDecoder d(*v);
  d.field("name", out.name);
  if (!d.ok()) return failWrap(d.error(), "parse tools/call params");
  auto members = rawObjectMembers(params.text(), *v);
  if (!members) return failWrap(members.error(), "parse tools/call params");
  out.arguments = takeRawMember(*members, "arguments");
  return out;
}

Result<std::string> toolCallBody(const ToolNameMap& names, const toolCallParams& call,
                                 std::string_view id) {
  shellRequest req;
  req.method = names.phoneName(call.name);
  QLOG("[link] tools/call: {} → {}", call.name, req.method);

  // Absent or null arguments leave params empty; arguments such as [1] fail as a type error.
  if (!call.arguments.empty() && !call.arguments.isNull()) {
    auto args = call.arguments.parse();
    if (!args) return failWrap(args.error(), "parse arguments");
    if (!args->is_object()) {
      return failWrap(JsonDecoder::typeError(*args, "", "object").error(), "parse arguments");
    }
    req.params = std::move(args->get_object());
  }
  req.id = std::string(id);
  return encodeShellRequest(req);
}

}  // namespace

Result<std::string> buildToolCallBody(const ToolNameMap& names, const RawJson& params,
                                      std::string_view id) {
  auto call = decodeToolCallParams(params);
  if (!call) return std::unexpected(call.error());
  return toolCallBody(names, *call, id);
}

// ---- Server ---------------------------------------------------------------------

McpServer::McpServer(std::shared_ptr<bridge> b, BridgeToolTable tools,
                     std::shared_ptr<ProxyRouter> router)
    : b_(std::move(b)),
      tools_(std::move(tools)),
      router_(router ? std::move(router) : NewProxyRouter()) {}

ProxyRouter& McpServer::router() { return *router_; }

void McpServer::reply(const jsonRPCResponse& r) {
  b_->writeResponse(r.jsonrpc, r.result, r.error, r.id);
}

void McpServer::replyError(int64_t code, std::string message, const RawJson& id) {
  b_->writeResponse("2.0", RawJson(), jsonRPCError{code, std::move(message), RawJson()}, id);
}

ReadLoopEnd McpServer::runReadLoop(const Context::Ptr& root, int fd) {
  // Waiting for input ends with the root context too: a client may keep its
  // end of the pipe open and send nothing more.
  LineReader reader(fd, root);
  while (true) {
    auto line = reader.next();
    // Success without a line means end of input.
    if (line && !*line) return ReadLoopEnd{ReadLoopEnd::Reason::kEndOfInput, std::nullopt};
    // A failure while root is not done is a read error. When root has ended, the failure is
    // reported as a cancel instead.
    if (!line && !root->done()) {
      return ReadLoopEnd{ReadLoopEnd::Reason::kReadError, line.error()};
    }
    // Checked after a successful line too, so a line read as the context ends is dropped
    // unhandled.
    if (root->done()) {
      QLOG("[link] Context cancelled, exiting read loop");
      return ReadLoopEnd{ReadLoopEnd::Reason::kCancelled, std::nullopt};
    }
    // An exception from one request is logged and the loop goes on to the next line.
    try {
      handleLine(root, **line);
    } catch (const std::exception& e) {
      QLOG("[link] Request handling failed: {}", e.what());
    }
  }
}

void McpServer::handleLine(const Context::Ptr& ctx, std::string_view line) {
  // Blank lines get no reply.
  if (line.empty()) return;

  // First the plain envelope: only `method` must have its type. A number a
  // double cannot hold is no reason to lose the id: members passed on keep
  // their text.
  auto v = parseJson(line, {.allowHugeNumbers = true});
  std::string method;
  std::optional<Error> envelopeError;
  if (!v) {
    envelopeError = v.error();
  } else if (JsonDecoder env(*v); !env.field("method", method).ok()) {
    envelopeError = env.error();
  }
  if (envelopeError) {
    QLOG("[link] Failed to parse JSON-RPC message: {}", *envelopeError);
    replyError(kParseError, "parse error", RawJson());
    return;
  }
  auto members = rawObjectMembers(line, *v);
  // The id keeps its raw text, so a huge numeric id returns with all its digits.
  const RawJson id = members ? rawMember(*members, "id") : RawJson();

  // A message with an empty method is not answered; it is logged as a response.
  if (method.empty()) {
    QLOG("[link] ← unexpected response (id={}), ignoring", trimQuotes(id.text()));
    return;
  }

  jsonRPCRequest req;
  // The second decode also types jsonrpc. Its failure is only logged, and no reply is sent.
  JsonDecoder rd(*v);
  rd.field("jsonrpc", req.jsonrpc).field("method", req.method);
  if (!rd.ok()) {
    QLOG("[link] Failed to parse JSON-RPC request: {}", rd.error());
    return;
  }
  req.params = members ? rawMember(*members, "params") : RawJson();
  req.id = id;
  QLOG("[link] → {} (id={})", req.method, req.id.text());
  handleRequest(ctx, req.method, req.params, req.id);
}

void McpServer::handleRequest(const Context::Ptr& ctx, std::string_view method,
                              const RawJson& params, const RawJson& id) {
  // idText is computed once and carried in each phone request body.
  const std::string idText = idToString(id);
  if (method == "ping") {
    b_->writeResponse("2.0", RawJson("{}"), std::nullopt, id);
  } else if (method == "initialize") {
    b_->writeResponse("2.0", initializeResult(ctx), std::nullopt, id);
  } else if (method == "tools/list") {
    handleToolsList(ctx, params, id, idText);
  } else if (method == "tools/call") {
    handleToolsCall(ctx, params, id, idText);
  } else if (method == "resources/list" || method == "resources/read") {
    handleResources(ctx, method, params, id, idText);
  } else if (method.starts_with("notifications/")) {
    // Notifications need no answer; "cancelled" cancels nothing.
  } else if (!id.empty()) {
    // A message without an id is a notification and gets no error reply.
    replyError(kMethodNotFound, fmt::format("method {} not supported", quote(method)), id);
  }
}

RawJson McpServer::initializeResult(const Context::Ptr& ctx) {
  std::string instructions(mcpInstructions());
  // The instructions are rebuilt on each initialize. Each extra part is appended only when
  // non-empty.
  if (std::string summary = fetchContextSummary(ctx, *b_); !summary.empty()) {
    instructions += "\n\n" + summary;
  }
  if (std::string external = router().ExternalToolsSummary(); !external.empty()) {
    instructions += "\n\n## Connected External Services\n" + external;
  }
  if (b_->pairingConfig) instructions += codeCliSection(b_->pairingConfig->CodeCliPreference);

  json::object serverInfo;
  serverInfo["name"] = "quillor";
  serverInfo["version"] = kBridgeVersion;
  json::object capabilities;
  capabilities["tools"] = json::object();
  capabilities["resources"] = json::object();
  json::object result;
  result["protocolVersion"] = kMcpProtocolVersion;
  result["serverInfo"] = std::move(serverInfo);
  result["capabilities"] = std::move(capabilities);
  result["instructions"] = std::move(instructions);
  // phoneConnected reports the connection at the time of the call.
  result["phoneConnected"] = b_->isConnected();
  return RawJson::of(result);
}

void McpServer::appendBridgeTools(std::string& out, size_t& count,
                                  const std::vector<BridgeTool>& tools) {
  for (const BridgeTool& t : tools) {
    appendMcpTool(out, count, t.name, t.description, RawJson::of(t.inputSchema));
  }
}

jsonRPCResponse McpServer::shellToolsListToMCP(const shellResponse& resp, const RawJson& id) {
  // A phone error, or a result that does not decode, is passed on through shellToJSONRPC without
  // renaming.
  if (!resp.ok) return shellToJSONRPC(resp, id);
  auto tools = decodePhoneToolList(resp.result);
  if (!tools) {
    QLOG("[link] Failed to parse tools/list result: {}", tools.error());
    return shellToJSONRPC(resp, id);
  }
  const std::vector<BridgeTool> own = tools_ ? tools_() : std::vector<BridgeTool>{};

  std::string out = "{\"tools\":[";
  size_t count = 0;
  std::vector<std::pair<std::string, std::string>> names;
  for (const phoneTool& t : *tools) {
    // Each phone tool is listed under its MCP name, and the pair is kept so tools/call can map it
    // back.
    const std::string mcpName = mcpToolName(t.name);
    names.emplace_back(mcpName, t.name);
    appendMcpTool(out, count, mcpName, t.description, t.inputSchema);
  }
  // Bridge tools map to themselves. Added after the phone's pairs, they replace a phone pair with
  // the same MCP name.
  for (const BridgeTool& t : own) names.emplace_back(t.name, t.name);
  appendBridgeTools(out, count, own);
  // All pairs go in with one lock, after the list is built.
  toolNames_.add(names);
  out.append("]}");
  QLOG("[link] tools/list: mapped {} tools (dots → underscores + bridge)", count);

  jsonRPCResponse r;
  r.result = RawJson(std::move(out));
  r.id = id;
  return r;
}

void McpServer::handleToolsList(const Context::Ptr& ctx, const RawJson& params, const RawJson& id,
                                const std::string& idText) {
  auto body = buildShellBody("tools/list", params, idText);
  if (!body) {
    replyError(kInvalidParams, fmt::format("failed to build request: {}", body.error()), id);
    return;
  }
  auto resp = forwardHTTP(*b_, ctx, b_->targetURL() + "/mcp/v1/tools/list", *body);
  // When the phone is unreachable, the client still gets the bridge and router tools. The name map
  // is not updated on this path.
  if (!resp) {
    std::string out = "{\"tools\":[";
    size_t count = 0;
    appendBridgeTools(out, count, tools_ ? tools_() : std::vector<BridgeTool>{});
    out.append("]}");
    RawJson merged = router().MergeToolsList(RawJson(std::move(out)));
    QLOG("[link] Phone unreachable — returned bridge + proxy tools only");
    b_->writeResponse("2.0", merged, std::nullopt, id);
    return;
  }
  jsonRPCResponse r = shellToolsListToMCP(*resp, id);
  // The router's tools are merged only into a successful result.
  if (!r.result.empty() && !r.error) r.result = router().MergeToolsList(r.result);
  reply(r);
}

void McpServer::handleToolsCall(const Context::Ptr& ctx, const RawJson& params, const RawJson& id,
                                const std::string& idText) {
  // {name, arguments}: readable unless params are absent, not an object or
  // name is not text.
  auto call = decodeToolCallParams(params);
  if (call) {
    const std::vector<BridgeTool> own = tools_ ? tools_() : std::vector<BridgeTool>{};
    // Bridge tools come first, then the router, then the phone.
    if (auto tool = findBridgeToolIn(own, call->name)) {
      json::object args;
      // Arguments that are absent or not an object give the handler an empty object.
      if (auto a = call->arguments.parse(); a && a->is_object()) args = std::move(a->get_object());
      Result<json::value> result = fail("tool has no handler");
      if (tool->handler) {
        try {
          result = tool->handler(ctx, args);
        } catch (const std::exception& e) {
          result = fail(e.what());
        }
      }
      // A handler failure, a thrown exception or a missing handler answers as a tool error result,
      // not a JSON-RPC error.
      b_->writeResponse("2.0",
                        result ? RawJson::of(*result) : toolErrorResult(result.error().message()),
                        std::nullopt, id);
      return;
    }

    // The router receives the whole params, not only the arguments.
    ToolCallRoute routed = router().RouteToolCall(ctx, call->name, params);
    if (routed.handled) {
      b_->writeResponse(
          "2.0", routed.result ? *routed.result : toolErrorResult(routed.result.error().message()),
          std::nullopt, id);
      return;
    }
  }

  auto body = call ? toolCallBody(toolNames_, *call, idText)
                   : Result<std::string>(std::unexpected(call.error()));
  if (!body) {
    replyError(kInvalidParams, fmt::format("failed to build request: {}", body.error()), id);
    return;
  }
  auto resp = forwardHTTP(*b_, ctx, b_->targetURL() + "/mcp/v1/tools/call", *body);
  // A transport or decode failure answers with the internal error code and the cause in the
  // message.
  if (!resp) {
    replyError(kInternalError, fmt::format("Phone unreachable: {}", resp.error()), id);
    return;
  }
  reply(shellToolsCallToMCP(*resp, id));
}

void McpServer::handleResources(const Context::Ptr& ctx, std::string_view method,
                                const RawJson& params, const RawJson& id,
                                const std::string& idText) {
  auto body = buildShellBody(method, params, idText);
  if (!body) {
    replyError(kInvalidParams, fmt::format("failed to build request: {}", body.error()), id);
    return;
  }
  // The path follows the method: resources/read posts to /mcp/v1/resources/read.
  auto resp = forwardHTTP(*b_, ctx, b_->targetURL() + "/mcp/v1/" + std::string(method), *body);
  if (!resp) {
    replyError(kInternalError, fmt::format("Phone unreachable: {}", resp.error()), id);
    return;
  }
  reply(shellToJSONRPC(*resp, id));
}

}  // namespace quillor
