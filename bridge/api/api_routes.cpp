#include "bridge/api/api_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <utility>

#include "base/file_util.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/phone_calls.h"
#include "bridge/agents/replies.h"
#include "bridge/api/api_job_routes.h"
#include "bridge/api/api_web_fetch.h"
#include "bridge/api/desktop_tools.h"
#include "bridge/link/bridge.h"
#include "bridge/link/shell_envelope.h"
#include "bridge/mcp/proxy_router.h"

namespace quillor {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The single message every handler returns when its params fail to decode.
constexpr std::string_view kInvalidParams = "invalid params";
// A first line longer than this gives no title (the reply's id stands in).
constexpr size_t kMaxTitleLine = 64 << 10;

// Failure replies under the two codes these routes use most; the message is what the client sees.
APIResponse invalidArgs(std::string message) {
  return APIResponse::failure("invalid_args", std::move(message));
}
APIResponse internal(std::string message) {
  return APIResponse::failure("internal", std::move(message));
}

// `v` as a reply's result, written once.
RawJson encodedResult(const json::value& v) { return RawJson::encoded(toJson(v)); }

// `raw` as a reply's result when it is one JSON text; absent otherwise.
RawJson lenientResult(const RawJson& raw) {
  if (raw.empty()) return {};
  std::string compact;
  // Compacting also validates the text. Text that does not parse gives an absent result, while the
  // route still reports success.
  if (!appendCompactJson(compact, raw.text())) return {};
  return RawJson::encoded(std::move(compact));
}

// One phone request of the list routes: `method` on `path` with the phone's
// authorisation, under kPhoneListTimeout. The body comes back whatever the
// HTTP status; failures are the reply to give.
Result<std::string> phoneListRequest(bridge& b, const Context::Ptr& ctx, const std::string& method,
                                     const std::string& path, std::optional<std::string> body,
                                     std::optional<APIResponse>& failure) {
  // The request gets its own context, bounded by kPhoneListTimeout and built from the caller's
  // ctx.
  Context::Ptr reqCtx = Context::withTimeout(ctx, kPhoneListTimeout);
  auto resp = b.doPhoneRequest(reqCtx, b.httpClient, method, path, std::move(body));
  // The child context is cancelled as soon as the call returns; the body is then read from the
  // response without it.
  reqCtx->cancel();
  // Every error path sets `failure` before returning the error, so callers may move out of
  // `*failure` whenever the result fails.
  if (!resp) {
    // Invalid-request errors keep their own message. Any other error reads as "phone unreachable:
    // <error>".
    failure = resp.error().is(kHttpInvalidRequest)
                  ? internal(resp.error().message())
                  : internal(fmt::format("phone unreachable: {}", resp.error()));
    return fail(resp.error());
  }
  auto text = limitedReadAll(*resp);
  if (!text) {
    failure = internal(text.error().message());
    return fail(text.error());
  }
  return std::move(*text);
}

// Appends one tool object to a JSON array under construction. `out` must be non-empty and the
// array already opened with '['.
void appendToolRow(std::string& out, std::string_view name, std::string_view description,
                   const RawJson& schema, std::string_view source) {
  // A comma goes before every row but the first. For example, after `{"tools":[` the last
  // character is '[', so no comma is added; after a row it is '}', so one is.
  if (out.back() != '[') out += ',';
  out += R"({"name":)";
  appendJsonString(out, name);
  out += R"(,"description":)";
  appendJsonString(out, description);
  if (!schema.empty()) {
    std::string compact;
    // A schema that does not compact is dropped without error; the row is still written without
    // input_schema.
    if (appendCompactJson(compact, schema.text())) {
      out += R"(,"input_schema":)";
      out += compact;
    }
  }
  out += R"(,"source":)";
  appendJsonString(out, source);
  out += '}';
}

// {tool_count, namespaces} from `v`, or none when the types do not fit.
std::optional<ToolSummary> decodeToolSummary(const json::value& v) {
  ToolSummary s;
  JsonDecoder d(v);
  d.field("tool_count", s.toolCount).field("namespaces", s.namespaces);
  if (!d.ok()) return std::nullopt;
  return s;
}

// Decodes `raw` with `decode`; when that fails, as {ok, result} and, with ok
// true, `result` with `decode`. None when nothing fits.
template <class T, class F>
std::optional<T> decodeWithEnvelope(const RawJson& raw, F decode) {
  auto v = raw.parse();
  if (!v) return std::nullopt;
  // The bare shape is tried first; only when it does not decode is the value read as an {ok,
  // result} envelope.
  if (auto direct = decode(*v)) return direct;
  bool ok = false;
  json::value result;
  JsonDecoder env(*v);
  env.field("ok", ok).field("result", result);
  // A wrong-typed envelope or ok=false gives none, as does a result that does not decode.
  if (!env.ok() || !ok) return std::nullopt;
  return decode(result);
}

// The first line of the reply file at `path`, when it can be read and is
// not too long.
std::optional<std::string> firstLine(const std::string& path) {
  // Binary mode keeps a trailing '\r', which is stripped below.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  // Reads one byte past the limit, i.e. 65537 bytes, to tell a long line apart. A 65537-byte first
  // line with no newline in the buffer gives none; a file of exactly 65536 bytes and no newline is
  // returned whole.
  line.resize(kMaxTitleLine + 1);
  in.read(line.data(), static_cast<std::streamsize>(line.size()));
  // gcount shrinks the buffer to what was read, so short files give short lines.
  line.resize(static_cast<size_t>(in.gcount()));
  size_t nl = line.find('\n');
  if (nl == std::string::npos) {
    if (line.size() > kMaxTitleLine) return std::nullopt;
  } else {
    line.resize(nl);
  }
  // Lines ending in CRLF lose the '\r', so "# Title\r\n" gives "# Title".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Builds the text sent to the agent. Without audio it is the prompt unchanged. With audio, a note
// naming the format and the base64 length follows the prompt after a blank line, or stands alone.
// For example, prompt "hi" with 1200 base64 characters of "wav" gives "hi\n\n[Voice recording
// attached: wav format, 1200 bytes base64. …]". The returned text carries the audio's size, not
// its content.
std::string chatPromptText(std::string_view prompt, std::string_view audio,
                           std::string_view audioFormat) {
  if (audio.empty()) return std::string(prompt);
  std::string note = fmt::format(
      "[Voice recording attached: {} format, {} bytes base64. The user recorded this voice "
      "message which may contain speech in one or more languages. Please listen to/process the "
      "audio and follow the instructions in the prompt.]",
      audioFormat, audio.size());
  if (prompt.empty()) return note;
  return fmt::format("{}\n\n{}", prompt, note);
}

Result<APIResponse> handleChat(APIServer& s, const Context::Ptr& ctx, std::string_view params) {
  std::string prompt, system, audio, audioFormat;
  if (!decodeParams(params, [&](JsonDecoder& d) {
        d.field("prompt", prompt)
            .field("system", system)
            .field("audio", audio)
            .field("audio_format", audioFormat);
      })) {
    return invalidArgs(std::string(kInvalidParams));
  }
  if (prompt.empty() && audio.empty()) return invalidArgs("prompt or audio is required");

  // Holding its own reference keeps the backend alive for the whole synchronous call.
  std::shared_ptr<AgentBackend> agent = s.subsystems.agent;
  if (!agent) {
    return APIResponse::failure("not_supported", "no agent backend configured (set QUILLOR_AGENT)");
  }
  // HandleSync blocks until the agent answers; the route is registered as Runs::kPool for that
  // reason.
  auto answer = agent->HandleSync(ctx, chatPromptText(prompt, audio, audioFormat), system);
  if (!answer) return internal(answer.error().message());
  return APIResponse::success(encodedResult(json::object{{"response", *answer}}));
}

Result<APIResponse> handleToolCall(APIServer& s, const Context::Ptr& ctx, std::string_view params) {
  std::string tool;
  json::object args;
  if (!decodeParams(params, [&](JsonDecoder& d) { d.field("tool", tool).field("args", args); })) {
    return invalidArgs(std::string(kInvalidParams));
  }
  if (tool.empty()) return invalidArgs("tool name is required");

  // The bridge's own tools.
  if (std::optional<BridgeTool> own = findBridgeTool(tool)) {
    // Own tools return JSON that is written strictly with appendJson, unlike the lenient handling
    // of external and phone results.
    auto result = own->handler(ctx, args);
    if (!result) return internal(result.error().message());
    std::string text;
    appendJson(text, *result);
    return APIResponse::success(RawJson::encoded(std::move(text)));
  }

  // An external server named by the part before the first dot.
  bridge& b = s.central();
  // Only a name containing a dot can reach an external server. For example, "fs.read" asks client
  // "fs" for tool "read".
  if (std::shared_ptr<ProxyRouter> router = s.subsystems.router;
      router && tool.find('.') != std::string::npos) {
    const size_t dot = tool.find('.');
    std::shared_ptr<ExternalClient> client = router->Client(std::string_view(tool).substr(0, dot));
    // A missing or not-ready client is not an error: the full name, such as "fs.read", then goes
    // to the phone.
    if (client && client->IsReady()) {
      auto result = client->CallTool(ctx, std::string_view(tool).substr(dot + 1), toJson(args));
      if (!result) return internal(result.error().message());
      return APIResponse::success(lenientResult(*result));
    }
  }

  // Everything else is the phone's.
  auto result = callPhoneTool(ctx, b, tool, args);
  if (!result) return internal(result.error().message());
  return APIResponse::success(lenientResult(*result));
}

Result<APIResponse> handleToolList(APIServer& s, const Context::Ptr& ctx, std::string_view) {
  bridge& b = s.central();
  std::optional<APIResponse> failure;
  // One tools/list call to the phone; its failure is the whole route's failure.
  auto body = phoneListRequest(b, ctx, "POST", "/mcp/v1/tools/list",
                               std::string(R"({"method":"tools/list","id":"api-tools"})"), failure);
  if (!body) return std::move(*failure);

  struct PhoneTool {
    std::string name, description;
    json::value schema;
    bool hasSchema = false;
  };
  bool ok = false;
  std::vector<PhoneTool> phoneTools;
  auto parsed = parseJson(*body);
  if (!parsed) return internal("failed to parse phone response");
  JsonDecoder d(*parsed);
  d.field("ok", ok).object("result", [&](JsonDecoder& r) {
    r.records("tools", phoneTools, [](JsonDecoder& t, PhoneTool& out) {
      t.field("name", out.name).field("description", out.description);
      // An absent input_schema leaves `schema` as a null value; hasSchema keeps such tools from
      // getting an input_schema key.
      out.hasSchema = t.has("input_schema");
      t.field("input_schema", out.schema);
    });
  });
  if (!d.ok()) return internal("failed to parse phone response");

  std::string out = R"({"tools":[)";
  // With ok false the phone's tools are left out, but the reply still succeeds with the external
  // and bridge tools.
  if (ok) {
    for (const PhoneTool& t : phoneTools) {
      appendToolRow(out, t.name, t.description, t.hasSchema ? RawJson::of(t.schema) : RawJson(),
                    "phone");
    }
  }
  if (std::shared_ptr<ProxyRouter> router = s.subsystems.router) {
    for (const auto& [ns, client] : router->Clients()) {
      if (!client || !client->IsReady()) continue;
      for (const mcpToolDef& t : client->Tools()) {
        // External tools are listed as "<namespace>.<tool>", the form handleToolCall splits at the
        // first dot.
        appendToolRow(out, fmt::format("{}.{}", ns, t.Name), t.Description, t.InputSchema, ns);
      }
    }
  }
  for (const BridgeTool& t : bridgeTools()) {
    appendToolRow(out, t.name, t.description, RawJson::of(t.inputSchema), "bridge");
  }
  out += "]}";
  return APIResponse::success(RawJson::encoded(std::move(out)));
}

// Lists the *.md files in the replies folder with a summary, size and modification time, newest
// first.
Result<APIResponse> handleRepliesList(APIServer&, const Context::Ptr&, std::string_view) {
  struct Row {
    std::string taskId, summary, createdAt;
    int64_t size = 0;
  };
  std::vector<Row> rows;
  const std::string dir = repliesDir();
  std::error_code ec;
  if (!dir.empty()) {
    // Errors go to `ec`, so a missing or unreadable folder, or a failed step, ends the scan and
    // gives a shorter or empty list rather than a failure.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".md")) continue;
      struct stat st {};
      // lstat describes the entry itself rather than a link's target, which the check below relies
      // on. Entries that vanish before lstat are skipped.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      // Only the files the bridge writes: a link could lead out of the folder.
      if (!S_ISREG(st.st_mode)) continue;
      Row row;
      // Drops the 3-character ".md" suffix: "abc.md" becomes task id "abc".
      row.taskId = name.substr(0, name.size() - 3);
      std::optional<std::string> line = firstLine(it->path().string());
      // "# Fix build" gives summary "Fix build". A first line without "# ", or one that is
      // unreadable or too long, falls back to the task id.
      row.summary = line && line->starts_with("# ") ? line->substr(2) : row.taskId;
      row.size = static_cast<int64_t>(st.st_size);
      // The modification time, with its nanoseconds, becomes a system_clock point for formatting.
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      row.createdAt = formatRFC3339Local(mtime);
      rows.push_back(std::move(row));
    }
  }
  // Sorts by comparing the formatted times as text, greatest first. The sort is stable, so equal
  // times keep directory order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.createdAt > b.createdAt; });
  json::array list;
  list.reserve(rows.size());
  for (Row& r : rows) {
    list.push_back(json::object{{"task_id", std::move(r.taskId)},
                                {"summary", std::move(r.summary)},
                                {"size", r.size},
                                {"created_at", std::move(r.createdAt)}});
  }
  return APIResponse::success(encodedResult(json::object{{"replies", std::move(list)}}));
}

// Reads one reply file, capped at kMaxResponseBytes.
Result<APIResponse> handleRepliesGet(APIServer&, const Context::Ptr&, std::string_view params) {
  std::string taskId;
  if (!decodeParams(params, [&](JsonDecoder& d) { d.field("task_id", taskId); })) {
    return invalidArgs(std::string(kInvalidParams));
  }
  if (taskId.empty()) return invalidArgs("task_id is required");
  const std::string dir = repliesDir();
  if (dir.empty()) return internal("replies directory not available");
  // Only the id's last path element names a file, inside the folder.
  std::optional<std::string> base = replyBaseName(taskId);
  // A rejected id and an unreadable file both give the same "reply not found" failure.
  if (!base) return APIResponse::failure("not_supported", "reply not found");
  auto content = readFile(fmt::format("{}/{}.md", dir, *base), kMaxResponseBytes);
  if (!content) return APIResponse::failure("not_supported", "reply not found");
  return APIResponse::success(
      encodedResult(json::object{{"task_id", *base}, {"content", std::move(*content)}}));
}

// Returns none only when the phone call fails. A reply that arrives but does not decode gives an
// empty ToolSummary instead, so callers can tell the two apart.
std::optional<ToolSummary> fetchToolSummary(APIServer& s, const Context::Ptr& ctx) {
  auto raw = callPhoneTool(ctx, s.central(), "control.server_info", json::object());
  if (!raw) return std::nullopt;
  return decodeWithEnvelope<ToolSummary>(*raw, decodeToolSummary).value_or(ToolSummary{});
}

DeviceInfo APIServer::fetchDeviceInfo(const Context::Ptr& ctx) {
  // The lock is held across the phone call, so concurrent callers wait for one fetch rather than
  // issuing their own.
  std::lock_guard<std::mutex> g(deviceInfoMu_);
  // Cached values are used only before expiry and only when a model is known.
  if (deviceInfoExpiry_ && clock_.now() < *deviceInfoExpiry_ && !cachedDeviceModel_.empty()) {
    return {cachedDeviceModel_, cachedDeviceOS_};
  }
  auto raw = callPhoneTool(ctx, *bridge_, "hardware.device.info", json::object());
  // On a failed call the last cached values are returned, which may be empty, and the expiry is
  // left as it is.
  if (!raw) return {cachedDeviceModel_, cachedDeviceOS_};
  auto decoded = decodeWithEnvelope<DeviceInfo>(*raw, [](const json::value& v) {
    DeviceInfo info;
    JsonDecoder d(v);
    d.field("model", info.model).field("os", info.os);
    return d.ok() ? std::optional<DeviceInfo>(info) : std::nullopt;
  });
  // Only a non-empty model refreshes the cache and restarts the TTL; an empty one keeps the
  // previous values.
  if (decoded && !decoded->model.empty()) {
    cachedDeviceModel_ = decoded->model;
    cachedDeviceOS_ = decoded->os;
    deviceInfoExpiry_ = clock_.now() + kDeviceInfoTTL;
  }
  return {cachedDeviceModel_, cachedDeviceOS_};
}

namespace {

// The state of the job channel: up only while its link is connected and it
// can number job messages; otherwise why not, when it is a fault of this
// side ("" when the link is merely not connected).
struct JobChannel {
  bool up = false;
  std::string problem;
};
// A missing problem callback counts as no problem; a missing wsConnected callback counts as not
// connected.
JobChannel jobChannel(bridge& b) {
  JobChannel c;
  if (b.jobChannelProblem) c.problem = b.jobChannelProblem();
  c.up = c.problem.empty() && b.wsConnected && b.wsConnected();
  return c;
}

// The status reply: the bridge's state and what it shows of the phone;
// `stale` when those are the last known values rather than fresh ones.
APIResponse statusReply(APIServer& s, bool connected, const JobChannel& ws,
                        PhoneInfoCache::Info phone, bool stale) {
  bridge& b = s.central();
  // Uptime is measured with the server's clock and truncated to whole seconds.
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(s.clock().now() - s.startedAt()).count();
  json::array namespaces;
  for (std::string& ns : phone.summary.namespaces) namespaces.emplace_back(std::move(ns));
  // connection_path is "websocket" when the job channel is up, else "http" when connected, else
  // "disconnected".
  json::object result{
      {"connected", connected},
      {"ws_connected", ws.up},
      {"target_url", b.targetURL()},
      {"connection_path", ws.up       ? "websocket"
                          : connected ? "http"
                                      : "disconnected"},
      {"uptime_seconds", uptime},
      {"tool_count", phone.summary.toolCount},
      {"namespaces", std::move(namespaces)},
      {"device_model", std::move(phone.device.model)},
      {"device_os", std::move(phone.device.os)},
      {"phone_auth_failed", b.phoneAuthFailed()},
      // The daemon's first attempt to reach the phone is still under way: a
      // phone not connected yet may be on its way.
      {"phone_link_starting", b.linkStarting()},
      // Why the job channel is down when that is this side's fault (event
      // numbers that cannot be had or recorded); "" otherwise.
      {"job_channel_error", ws.problem},
  };
  // The key is present only when true; fresh replies omit it.
  if (stale) result["phone_info_stale"] = true;
  return APIResponse::success(encodedResult(result));
}

}  // namespace

// Runs as a wait route. A disconnected phone gets an immediate reply with empty phone info.
// Otherwise phoneInfo.get waits up to kStatusPhoneWait and runs any refresh on the blocking pool.
// It then replies through the last callback with either fresh or cached info.
void handleStatus(APIServer& s, const Context::Ptr& ctx, std::string_view, RouteReply reply) {
  bridge& b = s.central();
  const bool connected = b.isConnected();
  const JobChannel ws = jobChannel(b);
  if (!connected) return reply(statusReply(s, false, ws, {}, false));
  s.phoneInfo.get(
      s.waitContext(ctx, kStatusPhoneWait),
      [&s](std::function<void()> refresh) { return s.runBlocking(std::move(refresh)); },
      [&s] {
        // Outlives the request that started it: it ends with the server.
        Context::Ptr phoneCtx = Context::withCancel(s.serverContext());
        // The braced initialiser evaluates left to right, so the tool summary is fetched before
        // the device info. Both use the same context.
        PhoneInfoCache::Refresh r{fetchToolSummary(s, phoneCtx), s.fetchDeviceInfo(phoneCtx)};
        phoneCtx->cancel();
        return r;
      },
      [&s, ws, reply = std::move(reply)](PhoneInfoCache::Info info, bool fresh) {
        // The phone may have stopped answering these very calls: the reply
        // says so at once, not only at the next status.
        if (!s.central().isConnected()) return reply(statusReply(s, false, ws, {}, false));
        reply(statusReply(s, true, ws, std::move(info), !fresh));
      });
}

Result<APIResponse> handleTodos(APIServer& s, const Context::Ptr& ctx, std::string_view) {
  bridge& b = s.central();
  // Checked first so a disconnected phone fails at once without a network request.
  if (!b.isConnected()) return internal("phone not connected");
  std::optional<APIResponse> failure;
  auto body = phoneListRequest(b, ctx, "GET", "/mcp/v1/todos", std::nullopt, failure);
  if (!body) return std::move(*failure);
  auto reply = decodeShellResponse(*body);
  if (!reply) return internal("failed to parse phone response");
  if (!reply->ok) {
    // Uses the phone's own error message when one was sent.
    return internal(reply->error ? reply->error->message : std::string("phone returned error"));
  }
  if (reply->result.empty()) return internal("failed to parse phone todos");
  std::string compact;
  if (!appendCompactJson(compact, reply->result.text())) {
    return internal("failed to parse phone todos");
  }
  // A JSON null result is a success with no result rather than a failure.
  if (compact == "null") return APIResponse::success();
  return APIResponse::success(RawJson::encoded(std::move(compact)));
}

// ---- The route table ----------------------------------------------------------------

void APIServer::registerBuiltinRoutes(std::vector<APIRoute> serviceRoutes) {
  using Handler = Result<APIResponse> (*)(APIServer&, const Context::Ptr&, std::string_view);
  using Waiting = void (*)(APIServer&, const Context::Ptr&, std::string_view, RouteReply);
  // How a route runs: on the handler pool (it may block), on the loop (it
  // answers at once) or as a wait on the loop.
  enum class Runs { kPool, kLoop, kWait };
  // Route entries hold plain function pointers so the tables below can be constexpr. A kWait entry
  // sets `waiting` and leaves `handler` null.
  struct Builtin {
    std::string_view name, description;
    Runs runs;
    Handler handler = nullptr;
    Waiting waiting = nullptr;
  };
  // The registered lambdas capture `this`, so routes must not run after the server is gone.
  auto add = [this](const Builtin& r) {
    APIRoute route;
    route.Pattern = r.name;
    route.Description = r.description;
    // Wait routes get only Waits; others get a Handler, with Blocks true only for kPool.
    if (r.runs == Runs::kWait) {
      route.Waits = [this, fn = r.waiting](const Context::Ptr& ctx, std::string_view params,
                                           RouteReply reply) {
        fn(*this, ctx, params, std::move(reply));
      };
    } else {
      route.Handler = [this, fn = r.handler](const Context::Ptr& ctx, std::string_view params) {
        return fn(*this, ctx, params);
      };
      route.Blocks = r.runs == Runs::kPool;
    }
    registerRoute(std::move(route));
  };
  // The gateway takes the whole body ({route, params}), not a route's params,
  // and has no handler of its own: dispatch resolves it to the route it
  // names, which then runs where it normally runs.
  {
    // Registered first, before any built-in or service route.
    APIRoute gateway;
    gateway.Pattern = "gateway";
    gateway.Description = "Dispatch to sub-route by {route, params} in body (used by WebView apps)";
    registerRoute(std::move(gateway));
  }
  // Registered before the caller's service routes. Only status is a wait; the rest run on the
  // pool.
  static constexpr Builtin kBeforeServices[] = {
      {"chat", "Send prompt to agent, return response synchronously", Runs::kPool, handleChat},
      {"tools/call", "Forward MCP tool call to phone or proxy router", Runs::kPool, handleToolCall},
      {"tools/list", "List available tools from phone + external servers", Runs::kPool,
       handleToolList},
      {"web/fetch", "Fetch URL content via Playwright web researcher", Runs::kPool, handleWebFetch},
      {"replies/list", "List saved AI reply files", Runs::kPool, handleRepliesList},
      {"replies/get", "Get content of a saved AI reply by task ID", Runs::kPool, handleRepliesGet},
      {"status", "Get bridge and phone connection status", Runs::kWait, nullptr, handleStatus},
      {"todos", "Fetch todos from phone", Runs::kPool, handleTodos},
  };
  // Registered after the service routes. jobs/query, jobs/get and sampling/respond run on the
  // loop, submit and ack on the pool, and sampling/pending waits as a long poll.
  static constexpr Builtin kAfterServices[] = {
      {"jobs/submit", "Submit a job via HTTP (fallback for WS)", Runs::kPool, handleJobSubmit},
      {"jobs/query", "Query jobs by status, conversation, or delivery state", Runs::kLoop,
       handleJobQuery},
      {"jobs/get", "Get a single job by ID", Runs::kLoop, handleJobGet},
      {"jobs/ack", "Acknowledge delivery of a job result", Runs::kPool, handleJobAck},
      {"sampling/pending", "Long-poll for pending sampling requests (proxy relay)", Runs::kWait,
       nullptr, handleSamplingPending},
      {"sampling/respond", "Receive sampling response from proxy", Runs::kLoop,
       handleSamplingRespond},
  };
  for (const Builtin& r : kBeforeServices) add(r);
  // Service routes are moved in between the two tables, unchanged.
  for (APIRoute& r : serviceRoutes) registerRoute(std::move(r));
  for (const Builtin& r : kAfterServices) add(r);
}

}  // namespace quillor
