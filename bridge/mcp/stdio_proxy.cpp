/*
 * Bridges an MCP client that speaks line-delimited JSON-RPC 2.0 to a daemon's local HTTP API. run
 * feeds each input line to handleLine. handleLine answers ping, initialize and the empty lists
 * itself, forwards tools/list and tools/call through apiPost, and writes one reply line per
 * request through writeLine. A poller thread started by the constructor sleeps on stateCv_ until
 * the initialised latch opens or the input ends. It then long-polls for sampling requests, records
 * each relayed id in pending_ and writes the request out. handleLine posts the client's answer for
 * such an id back and removes it.
 */
#include "bridge/mcp/stdio_proxy.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "bridge/mcp/line_reader.h"
#include "bridge/mcp/mcp_server.h"
#include "bridge/mcp/version.h"

namespace quillor {

namespace json = boost::json;

namespace {

// The protocol versions the proxy speaks, newest first. A client that asks
// for one of them gets it; any other request gets the newest.
constexpr std::string_view kKnownProtocolVersions[] = {kProxyProtocolVersion, "2025-06-18",
                                                       "2025-03-26", "2024-11-05"};

// Builds the initialize result: the chosen protocol version, a tools capability with no options,
// and the bridge name and version, both strings escaped by appendJsonString.
std::string initializeResult(std::string_view version) {
  std::string out = R"({"protocolVersion":)";
  appendJsonString(out, version);
  out += R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"quillor-link","version":)";
  appendJsonString(out, kBridgeVersion);
  out += "}}";
  return out;
}
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;
constexpr int64_t kDaemonError = -32000;

// `raw` compacted for output, or `fallback` when absent or not JSON.
std::string compactOr(const RawJson& raw, std::string_view fallback) {
  std::string out;
  // Any failure of appendCompactJson returns the fallback whole, so callers never emit a
  // half-written value; with fallback "null", an absent id is written as null.
  if (raw.empty() || !appendCompactJson(out, raw.text())) return std::string(fallback);
  return out;
}

// The string value of `raw`, or none when it is absent, null or no string.
std::optional<std::string> stringValue(const RawJson& raw) {
  // Null counts as absent, so a null method or relay id behaves exactly like a missing one.
  if (raw.empty() || raw.isNull()) return std::nullopt;
  auto v = raw.parse();
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// One tool record of the daemon for an MCP client: every member kept, the
// schema under "inputSchema" (an empty object schema when the daemon has
// none, or none that is an object, since MCP clients refuse such a tool).
Status appendTool(std::string& out, const RawJson& tool) {
  // A tool that is not a JSON object fails here, and proxyToolsList then fails the whole list.
  auto members = rawObjectMembers(tool.text());
  if (!members) return fail(members.error());
  out += '{';
  bool first = true;
  RawJson schema;
  for (const RawMember& m : *members) {
    // Both spellings are held back from the copied members; if a record carries both, the later
    // one wins, and the schema is always written last under the MCP name.
    if (m.key == "input_schema" || m.key == "inputSchema") {
      schema = m.value;
      continue;
    }
    if (!first) out += ',';
    first = false;
    appendJsonString(out, m.key);
    out += ':';
    if (Status st = appendCompactJson(out, m.value.text()); !st) return st;
  }
  // Example: "input_schema":null compacts to "null", whose first character is not '{', so the
  // empty object schema replaces it; a missing schema compacts to the empty fallback and is
  // replaced the same way.
  std::string compact = compactOr(schema, "");
  if (compact.empty() || compact.front() != '{') compact = emptyObjectSchema().text();
  // The comma is needed only when some other member was copied; a record holding nothing but a
  // schema yields {"inputSchema":...}.
  if (!first) out += ',';
  out += R"("inputSchema":)";
  out += compact;
  out += '}';
  return {};
}

// Wraps text as a single MCP text content item; isError marks a tool failure inside a successful
// JSON-RPC result rather than a protocol error.
std::string toolText(std::string_view text, bool isError) {
  std::string out = R"({"content":[{"type":"text","text":)";
  appendJsonString(out, text);
  out += "}]";
  if (isError) out += R"(,"isError":true)";
  out += '}';
  return out;
}

}  // namespace

Result<std::string> apiPost(HttpClient& client, const Context::Ptr& ctx, const std::string& url,
                            std::string body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto resp = client.send(ctx, req);
  if (!resp) return fail(resp.error());
  // A body error reported by the client is a failure even though a response arrived; the HTTP
  // status itself is never checked.
  if (resp->bodyError) return fail(*resp->bodyError);
  return std::move(resp->body);
}

// The id is copied in compacted form rather than re-encoded, which lets ids such as 1.50 or a
// 24-digit integer come back as the client wrote them.
std::string makeJSONRPC(const RawJson& id, std::string_view result) {
  std::string out = R"({"id":)";
  out += compactOr(id, "null");
  out += R"(,"jsonrpc":"2.0","result":)";
  out += result;
  out += '}';
  return out;
}

std::string makeJSONRPCError(const RawJson& id, int64_t code, std::string_view message) {
  // The doubled braces are fmt escapes for literal braces; only the numeric code is formatted in,
  // and the message is escaped separately.
  std::string out = fmt::format(R"({{"error":{{"code":{},"message":)", code);
  appendJsonString(out, message);
  out += R"(},"id":)";
  out += compactOr(id, "null");
  out += R"(,"jsonrpc":"2.0"})";
  return out;
}

StdioProxy::StdioProxy(StdioProxyOptions opts)
    : opts_(opts),
      base_(fmt::format("http://127.0.0.1:{}/api/v1", opts.port)),
      root_(Context::withCancel(Context::background())),
      requestClient_(opts.requestTimeout),
      relayClient_(opts.relayTimeout),
      out_(opts.outputFd) {
  // The poller starts here but waits on stateCv_ until the latch opens or the input ends, so no
  // poll reaches the daemon before the handshake.
  poller_ = std::thread([this] { pollRelays(); });
}

StdioProxy::~StdioProxy() {
  {
    // Setting inputEnded_ and notifying releases a poller still waiting for the latch; cancelling
    // root_, the context every post and sleep uses, comes next so the joins below do not wait out
    // a long poll or a fallback sleep.
    std::lock_guard<std::mutex> g(stateMu_);
    inputEnded_ = true;
  }
  stateCv_.notify_all();
  root_->cancel();
  poller_.join();
  for (std::thread& t : fallbacks_) t.join();
}

void StdioProxy::writeLine(std::string_view line) {
  // Serialises the read loop's replies and the poller's relayed requests so whole lines never
  // interleave; a write failure is only logged and the proxy keeps running.
  std::lock_guard<std::mutex> g(outMu_);
  if (Status st = out_.writeLine(line); !st) QLOG("[proxy] Write error: {}", st.error());
}

bool StdioProxy::markInitialized() {
  {
    std::lock_guard<std::mutex> g(stateMu_);
    // The client's notification and every fallback task race to open the latch; the false return
    // lets a loser stay quiet. Notification happens after the lock is released.
    if (initialized_) return false;
    initialized_ = true;
  }
  stateCv_.notify_all();
  return true;
}

bool StdioProxy::initialized() {
  std::lock_guard<std::mutex> g(stateMu_);
  return initialized_;
}

size_t StdioProxy::pendingRelays() {
  std::lock_guard<std::mutex> g(pendingMu_);
  return pending_.size();
}

void StdioProxy::run() {
  LineReader reader(opts_.inputFd);
  for (;;) {
    auto line = reader.next();
    // A read error (!line) or the end of input (!*line) ends the loop; blank lines are skipped
    // without a reply.
    if (!line || !*line) break;
    if (line->value().empty()) continue;
    handleLine(**line);
  }
  {
    std::lock_guard<std::mutex> g(stateMu_);
    // Releases a poller still waiting for the latch and stops a running one at its next loop
    // check.
    inputEnded_ = true;
  }
  stateCv_.notify_all();
  QLOG("[proxy] Stdin closed, exiting proxy");
}

void StdioProxy::handleLine(std::string_view line) {
  // A line that is not a JSON object, such as an array, is logged and dropped with no reply.
  auto members = rawObjectMembers(line);
  if (!members) {
    QLOG("[proxy] Parse error: {}", members.error());
    return;
  }
  std::string method;
  // A method that is present but not a string drops the whole line; a null method counts as none.
  if (RawJson m = rawMember(*members, "method"); !m.empty() && !m.isNull()) {
    auto s = stringValue(m);
    if (!s) {
      QLOG("[proxy] Parse error: json: cannot unmarshal {} into field method of type string",
           m.parse() ? jsonKindName(*m.parse()) : "value");
      return;
    }
    method = std::move(*s);
  }
  const RawJson id = rawMember(*members, "id");
  // A null id is treated as no id, so such a request is handled as a notification and gets no
  // reply.
  const bool hasID = !id.empty() && !id.isNull();

  // The client's answer to a relayed sampling request.
  if (method.empty() && hasID) {
    // The raw id text has its surrounding quotes stripped to match the plain ids the poller
    // stored: "rel-1" with quotes becomes rel-1, and a numeric 7 stays 7.
    std::string key = id.text();
    const size_t b = key.find_first_not_of('"');
    const size_t e = key.find_last_not_of('"');
    key = b == std::string::npos ? std::string() : key.substr(b, e - b + 1);
    bool pending = false;
    {
      std::lock_guard<std::mutex> g(pendingMu_);
      // Erasing under the lock means a repeated answer for the same id finds nothing and falls
      // through to the method-not-found reply below.
      if (auto it = pending_.find(key); it != pending_.end()) {
        pending_.erase(it);
        pending = true;
      }
    }
    if (pending) {
      std::string body = R"({"params":{"id":)";
      appendJsonString(body, key);
      body += R"(,"result":)";
      body += compactOr(rawMember(*members, "result"), "null");
      body += R"(,"error":)";
      body += compactOr(rawMember(*members, "error"), "null");
      body += "}}";
      (void)apiPost(requestClient_, root_, base_ + "/sampling/respond", std::move(body));
      QLOG("[proxy] Relayed sampling response {} to daemon", key);
      return;
    }
  }

  if (!hasID) {
    QLOG("[proxy] Notification: {}", method);
    // Only notifications/initialized has an effect; any other notification is just logged.
    if (method == "notifications/initialized") markInitialized();
    return;
  }

  std::string reply;
  if (method == "ping") {
    reply = makeJSONRPC(id, "{}");
  } else if (method == "initialize") {
    reply = proxyInitialize(id, rawMember(*members, "params"));
    // Each initialize arms one more fallback task; the latch still opens at most once however many
    // run.
    startFallback();
  } else if (method == "tools/list") {
    reply = proxyToolsList(id);
  } else if (method == "tools/call") {
    reply = proxyToolsCall(id, rawMember(*members, "params"));
  } else if (method == "prompts/list") {
    reply = makeJSONRPC(id, R"({"prompts":[]})");
  } else if (method == "resources/list") {
    reply = makeJSONRPC(id, R"({"resources":[]})");
  } else {
    QLOG("[proxy] Unsupported method: {}", method);
    reply = makeJSONRPCError(id, kMethodNotFound, fmt::format("method not found: {}", method));
  }
  writeLine(reply);
}

void StdioProxy::startFallback() {
  fallbacks_.emplace_back([this] {
    // The latch opens only when sleepFor succeeds and no earlier opener has won, so the log line
    // appears at most once.
    if (sleepFor(root_, opts_.initializedFallback) && markInitialized()) {
      QLOG("[proxy] Fallback: initialized signal after 500ms");
    }
  });
}

std::string StdioProxy::proxyInitialize(const RawJson& id, const RawJson& params) {
  auto body = apiPost(requestClient_, root_, base_ + "/status", "{}");
  // Only a transport failure is an error; any reply body, even a non-JSON error page, lets the
  // handshake succeed with connected logged as false.
  if (!body) {
    return makeJSONRPCError(id, kDaemonError,
                            fmt::format("daemon not reachable: {}", body.error()));
  }
  bool connected = false;
  if (auto v = parseJson(*body); v && v->is_object()) {
    if (const json::value* r = v->get_object().if_contains("result"); r && r->is_object()) {
      if (const json::value* c = r->get_object().if_contains("connected"); c && c->is_bool()) {
        connected = c->get_bool();
      }
    }
  }
  QLOG("[proxy] Initialize OK (daemon connected={})", connected);
  // Clients refuse a server that answers with a version they do not know;
  // one of ours that the client asked for is answered in kind.
  std::string_view version = kProxyProtocolVersion;
  std::optional<std::string> asked;
  if (auto p = params.parse(); p && p->is_object()) {
    if (const json::value* v = p->get_object().if_contains("protocolVersion");
        v && v->is_string()) {
      asked = std::string(v->get_string());
    }
  }
  // Example: an asked "2024-11-05" matches and is answered in kind; "1999-01-01", an empty string
  // or absent params keep kProxyProtocolVersion.
  for (std::string_view known : kKnownProtocolVersions) {
    if (asked && *asked == known) version = known;
  }
  return makeJSONRPC(id, initializeResult(version));
}

std::string StdioProxy::proxyToolsList(const RawJson& id) {
  auto body = apiPost(requestClient_, root_, base_ + "/tools/list", "{}");
  if (!body)
    return makeJSONRPCError(id, kDaemonError, fmt::format("daemon error: {}", body.error()));
  auto failed = [&] { return makeJSONRPCError(id, kDaemonError, "tools/list failed"); };
  auto members = rawObjectMembers(*body);
  if (!members) return failed();
  auto okValue = rawMember(*members, "ok").parse();
  // ok must be the boolean true, result an object and result.tools an array; anything else, such
  // as a tools value of 7, gets the one generic failure whatever the HTTP status.
  if (!okValue || !okValue->is_bool() || !okValue->get_bool()) return failed();
  auto result = rawObjectMembers(rawMember(*members, "result").text());
  if (!result) return failed();
  auto tools = rawArrayElements(rawMember(*result, "tools").text());
  if (!tools) return failed();
  std::string out = R"({"tools":[)";
  for (size_t i = 0; i < tools->size(); ++i) {
    if (i > 0) out += ',';
    // One malformed tool record fails the whole list rather than dropping that tool.
    if (!appendTool(out, (*tools)[i])) return failed();
  }
  out += "]}";
  QLOG("[proxy] tools/list: {} tools", tools->size());
  return makeJSONRPC(id, out);
}

std::string StdioProxy::proxyToolsCall(const RawJson& id, const RawJson& params) {
  auto parsed = params.parse();
  // Absent params do not parse and get invalid params; a non-string name fails the decoder below.
  if (!parsed) {
    return makeJSONRPCError(id, kInvalidParams, fmt::format("invalid params: {}", parsed.error()));
  }
  std::string name;
  json::value arguments;
  JsonDecoder d(*parsed);
  d.field("name", name).field("arguments", arguments);
  if (!d.ok()) {
    return makeJSONRPCError(id, kInvalidParams, fmt::format("invalid params: {}", d.error()));
  }
  std::string body = R"({"params":{"tool":)";
  appendJsonString(body, name);
  body += R"(,"args":)";
  // Missing or non-object arguments, such as an array, are sent as an empty object.
  if (arguments.is_object()) {
    appendJson(body, arguments);
  } else {
    body += "{}";
  }
  body += "}}";

  auto reply = apiPost(requestClient_, root_, base_ + "/tools/call", std::move(body));
  if (!reply)
    return makeJSONRPCError(id, kDaemonError, fmt::format("daemon error: {}", reply.error()));

  // A reply that does not read as the envelope is the daemon's failure,
  // never the tool's result.
  auto members = rawObjectMembers(*reply);
  bool ok = false;
  std::optional<std::string> message;
  bool decoded = members.has_value();
  // Examples: {"ok":false} decodes with no message; {"ok":false,"error":"boom"} does not, because
  // a present error must be an object with a string message; {"ok":"yes"} does not, because ok
  // must be a boolean.
  if (decoded) {
    auto okValue = rawMember(*members, "ok").parse();
    decoded = okValue && okValue->is_bool();
    if (decoded) ok = okValue->get_bool();
    if (RawJson err = rawMember(*members, "error"); decoded && !err.empty() && !err.isNull()) {
      auto e = err.parse();
      if (e && e->is_object()) {
        std::string m;
        JsonDecoder ed(*e);
        ed.field("message", m);
        if (ed.ok()) message = std::move(m);
      }
      decoded = decoded && message.has_value();
    }
  }
  if (!decoded) {
    return makeJSONRPCError(id, kDaemonError, "daemon error: reply is not a valid API response");
  }
  if (!ok) {
    // A decoded failure is the tool's failure: a successful JSON-RPC reply carrying isError, not a
    // protocol error.
    return makeJSONRPC(id, toolText(message.value_or("tool call failed without a message"), true));
  }
  // The result is compacted and sent as text; a missing result becomes the text null.
  std::string text = compactOr(rawMember(*members, "result"), "null");
  QLOG("[proxy] tools/call {} OK", name);
  return makeJSONRPC(id, toolText(text, false));
}

void StdioProxy::pollRelays() {
  {
    std::unique_lock<std::mutex> lk(stateMu_);
    stateCv_.wait(lk, [&] { return initialized_ || inputEnded_; });
    // Returns without a single poll when the input ended before the handshake completed.
    if (inputEnded_) return;
  }
  QLOG("[proxy] MCP initialized — starting sampling relay polling");
  auto ended = [&] {
    std::lock_guard<std::mutex> g(stateMu_);
    return inputEnded_;
  };
  while (!ended() && !root_->done()) {
    const auto start = std::chrono::steady_clock::now();
    auto body = apiPost(relayClient_, root_, base_ + "/sampling/pending", R"({"params":{}})");
    if (!body) {
      // A failed poll waits the full retry delay; the continue skips the pacing at the end of the
      // loop.
      sleepFor(root_, opts_.pollRetryDelay);
      continue;
    }
    bool relayed = false;
    if (auto members = rawObjectMembers(*body)) {
      auto okValue = rawMember(*members, "ok").parse();
      RawJson result = rawMember(*members, "result");
      if (okValue && okValue->is_bool() && okValue->get_bool() && !result.empty() &&
          !result.isNull()) {
        if (auto r = rawObjectMembers(result.text())) {
          std::optional<std::string> relayID = stringValue(rawMember(*r, "id"));
          std::optional<std::string> method = stringValue(rawMember(*r, "method"));
          // An empty or missing id, or a missing method, is dropped, and that poll counts as idle
          // for pacing.
          if (relayID && !relayID->empty() && method) {
            {
              // The id enters pending_ before the line is written, so an answer the client sends
              // at once always finds it.
              std::lock_guard<std::mutex> g(pendingMu_);
              pending_.insert(*relayID);
            }
            std::string line = R"({"id":)";
            appendJsonString(line, *relayID);
            line += R"(,"jsonrpc":"2.0","method":)";
            appendJsonString(line, *method);
            // Params are copied only when present; a present null is written as null.
            if (RawJson p = rawMember(*r, "params"); !p.empty()) {
              line += R"(,"params":)";
              line += compactOr(p, "null");
            }
            line += '}';
            writeLine(line);
            QLOG("[proxy] Relayed sampling request {} to Claude Desktop", *relayID);
            relayed = true;
          }
        }
      }
    }
    // The daemon's own wait paces the polls; one that came back at once
    // with nothing waits here instead.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Example with a 2 s delay: an idle poll back in 0.3 s sleeps 1.7 s more; one that lasted 35
    // s, or any poll that relayed a request, goes straight to the next.
    if (!relayed && elapsed < opts_.pollRetryDelay) {
      sleepFor(root_, opts_.pollRetryDelay - elapsed);
    }
  }
  QLOG("[proxy] Sampling relay polling stopped");
}

void runStdioProxy(int64_t port) {
  StdioProxyOptions opts;
  opts.port = port;
  auto* proxy = new StdioProxy(opts);  // lives until the process ends
  proxy->run();
  // std::_Exit runs no destructors or atexit handlers, so buffered C stdio output is flushed
  // first, and the proxy's threads are never joined.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quillor
