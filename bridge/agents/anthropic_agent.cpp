/*
 * Runs a task through the Anthropic Messages API with tool use. HandleMessage gathers the phone's
 * tools and those of every ready external client into one tools array plus a map from shown name
 * to target, then hands a Session to runToolLoop. Session implements nextTurn, executeTool and
 * addToolResults, keeping the conversation as ready-serialized JSON messages that requestBody
 * resends in full on each turn. callAPI posts a body and retries once after a wait on rate-limit
 * or overload statuses. Tool results carrying images become image blocks, and other long base64
 * text is replaced by short notes.
 */
#include "bridge/agents/anthropic_agent.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/context_summary.h"
#include "bridge/agents/phone_calls.h"

namespace quillor {

namespace json = boost::json;

namespace {

// Prefix of every log line this agent writes.
constexpr std::string_view kTag = "[agent:api]";

// ---- The Messages reply --------------------------------------------------------

struct ReplyBlock {
  // One content block of a reply; only the members that belong to its type are filled, and the
  // rest stay empty.
  std::string type;
  std::string text;
  std::string id;
  std::string name;
  /// The model's raw input; absent when the block had none.
  RawJson input;
};

// The parts of a Messages response this agent uses; the token counts are only logged.
struct MessagesReply {
  std::vector<ReplyBlock> content;
  std::string stopReason;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
};

// Decodes in two passes. JsonDecoder fills the typed members, then each content block's raw text
// is read again so every tool_use input keeps the model's exact JSON rather than a re-serialized
// copy. Raw blocks are matched to decoded ones by index, a null block is skipped and keeps no
// input, and an error from either pass fails the whole reply.
Result<MessagesReply> parseMessagesReply(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  MessagesReply reply;
  JsonDecoder d(*parsed);
  d.records("content", reply.content,
            [](JsonDecoder& b, ReplyBlock& block) {
              b.field("type", block.type)
                  .field("text", block.text)
                  .field("id", block.id)
                  .field("name", block.name);
            })
      .field("stop_reason", reply.stopReason)
      .object("usage", [&](JsonDecoder& u) {
        u.field("input_tokens", reply.inputTokens).field("output_tokens", reply.outputTokens);
      });
  if (!d.ok()) return std::unexpected(d.error());

  // The inputs are passed back exactly as the model wrote them.
  auto members = rawObjectMembers(body, *parsed);
  if (!members) return std::unexpected(members.error());
  RawJson content = rawMember(*members, "content");
  // Absent or null content leaves every block's input empty.
  if (!content.empty() && !content.isNull()) {
    auto blocks = rawArrayElements(content.text());
    if (!blocks) return std::unexpected(blocks.error());
    for (size_t i = 0; i < blocks->size() && i < reply.content.size(); ++i) {
      if ((*blocks)[i].isNull()) continue;
      auto bm = rawObjectMembers((*blocks)[i].text());
      if (!bm) return std::unexpected(bm.error());
      reply.content[i].input = rawMember(*bm, "input");
    }
  }
  return reply;
}

// ---- JSON text building --------------------------------------------------------

void appendStr(std::string& out, std::string_view s) { appendJsonString(out, s); }

// A missing input, or text that appendCompactJson cannot take, is written as the fallback, e.g.
// "{}" for a tool_use block without input.
void appendRaw(std::string& out, const RawJson& raw, std::string_view fallback) {
  if (raw.empty() || !appendCompactJson(out, raw.text())) out += fallback;
}

// ---- Tool results --------------------------------------------------------------

bool isImageMediaType(std::string_view t) {
  // Only these four formats are sent as image blocks; images in any other format become size
  // notes.
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

// Flags only strings of at least kBase64NoteThreshold characters made wholly of the standard or
// URL-safe base64 alphabet, padding and line breaks. A single space or colon makes it false, so
// short or ordinary text is never replaced.
bool looksLikeBase64(std::string_view s) {
  if (s.size() < kBase64NoteThreshold) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=' || c == '-' || c == '_' || c == '\r' ||
                    c == '\n';
    if (!ok) return false;
  }
  return true;
}

// The count is the length of the base64 text, so a 12000-character string becomes "[base64 data
// omitted: 12000 bytes]".
std::string base64Note(size_t bytes) {
  return fmt::format("[base64 data omitted: {} bytes]", bytes);
}

// Builds {"type":"image","source":{"type":"base64","media_type":...,"data":...}}, the image block
// form the Messages API takes.
json::object imageBlock(std::string_view mediaType, std::string_view data) {
  json::object source;
  source["type"] = "base64";
  source["media_type"] = mediaType;
  source["data"] = data;
  json::object block;
  block["type"] = "image";
  block["source"] = std::move(source);
  return block;
}

json::object textBlock(std::string_view text) {
  json::object block;
  block["type"] = "text";
  block["text"] = text;
  return block;
}

// Takes image data out of an external server's result: MCP image content
// becomes image blocks, data: URLs of images too, and any other long base64
// text is replaced by a note. Returns whether anything changed.
class Base64Extractor {
 public:
  bool changed = false;
  json::array images;

  // An object that is image content is rewritten in place and not descended into. Other objects
  // and arrays are walked member by member, strings are checked for base64, and numbers, booleans
  // and null are left alone.
  void walk(json::value& v) {
    if (v.is_object()) {
      json::object& obj = v.get_object();
      if (takeImageContent(obj)) return;
      for (auto& member : obj) walk(member.value());
    } else if (v.is_array()) {
      for (auto& item : v.get_array()) walk(item);
    } else if (v.is_string()) {
      replaceString(v);
    }
  }

 private:
  // {"type":"image","data":"...","mimeType":"image/png"}
  bool takeImageContent(json::object& obj) {
    // Requires type "image" and non-empty string data; a missing or non-string mimeType is taken
    // as image/png. A supported image within kMaxImageBase64Bytes moves to images and leaves a
    // placeholder numbered from 1, while any other data becomes a size note.
    const json::value* type = obj.if_contains("type");
    json::value* data = obj.if_contains("data");
    const json::value* mime = obj.if_contains("mimeType");
    if (!type || !type->is_string() || type->get_string() != "image") return false;
    if (!data || !data->is_string() || data->get_string().empty()) return false;
    const std::string_view mediaType =
        mime && mime->is_string() ? std::string_view(mime->get_string()) : "image/png";
    const std::string_view d = data->get_string();
    if (isImageMediaType(mediaType) && d.size() <= kMaxImageBase64Bytes) {
      images.push_back(imageBlock(mediaType, d));
      *data = fmt::format("[image {} sent as an image block]", images.size());
    } else {
      *data = base64Note(d.size());
    }
    changed = true;
    return true;
  }

  void replaceString(json::value& v) {
    const std::string_view s = v.get_string();
    // Strings shorter than kBase64NoteThreshold are never touched, data URLs included.
    if (s.size() < kBase64NoteThreshold) return;
    constexpr std::string_view kDataPrefix = "data:";
    constexpr std::string_view kBase64Marker = ";base64,";
    // For "data:image/png;base64,AAAA..." the media type is the text between "data:" and
    // ";base64," and the data is everything after it. A data URL that fails any image test still
    // counts as changed and gets a size note for its payload. A "data:" string without the marker
    // falls through to the plain base64 test, which its colon always fails.
    if (s.starts_with(kDataPrefix)) {
      const size_t marker = s.find(kBase64Marker);
      if (marker != std::string_view::npos) {
        const std::string_view mediaType =
            s.substr(kDataPrefix.size(), marker - kDataPrefix.size());
        const std::string_view data = s.substr(marker + kBase64Marker.size());
        if (isImageMediaType(mediaType) && !data.empty() && data.size() <= kMaxImageBase64Bytes &&
            looksLikeBase64(data)) {
          images.push_back(imageBlock(mediaType, data));
          v = fmt::format("[image {} sent as an image block]", images.size());
        } else {
          v = base64Note(data.size());
        }
        changed = true;
        return;
      }
    }
    if (looksLikeBase64(s)) {
      v = base64Note(s.size());
      changed = true;
    }
  }
};

// The content the model is shown for an external tool's raw result.
json::value externalToolContent(const RawJson& result) {
  // Non-JSON text is sent as a string, or as a size note when it looks like base64. JSON with
  // nothing replaced is sent as the original text, not re-serialized. Otherwise the rewritten JSON
  // is sent as a string, or, when images were taken, as the image blocks followed by one text
  // block holding the rest.
  const std::string& text = result.text();
  auto parsed = parseJson(text);
  if (!parsed) {
    if (looksLikeBase64(text)) return json::value(base64Note(text.size()));
    return json::value(text);
  }
  Base64Extractor ex;
  ex.walk(*parsed);
  if (!ex.changed) return json::value(text);
  std::string rest = toJson(*parsed);
  if (ex.images.empty()) return json::value(rest);
  QLOG("{} External tool returned {} image(s)", kTag, ex.images.size());
  json::array blocks = std::move(ex.images);
  blocks.push_back(textBlock(rest));
  return blocks;
}

// The content the model is shown for a phone tool's raw result.
json::value phoneToolContent(const RawJson& result) {
  // Only a JSON object with a non-empty string "_image_base64" is handled specially; its media
  // type comes from "_image_mime" when that is a non-empty string, else image/png. Both members
  // are removed so the image data is not also sent as text, and the rest becomes a text block
  // serialized with sorted keys. Anything else is returned as the raw text.
  auto parsed = parseJson(result.text());
  if (parsed && parsed->is_object()) {
    json::object obj = parsed->get_object();
    const json::value* b64 = obj.if_contains("_image_base64");
    if (b64 && b64->is_string() && !b64->get_string().empty()) {
      const std::string data(b64->get_string());
      std::string mediaType = "image/png";
      if (const json::value* m = obj.if_contains("_image_mime");
          m && m->is_string() && !m->get_string().empty()) {
        mediaType = std::string(m->get_string());
      }
      obj.erase("_image_base64");
      obj.erase("_image_mime");
      QLOG("{} Tool returned image ({} bytes base64)", kTag, data.size());
      json::value rest(std::move(obj));
      json::array blocks;
      // Above kMaxImageBase64Bytes the result holds only the text block, which carries an
      // "_image_omitted" note with the size.
      if (data.size() <= kMaxImageBase64Bytes) {
        blocks.push_back(imageBlock(mediaType, data));
      } else {
        // The service refuses such an image; say so instead of failing the turn.
        rest.get_object()["_image_omitted"] =
            fmt::format("image too large to show ({} bytes base64)", data.size());
      }
      JsonOptions sorted;
      sorted.sortKeys = true;
      blocks.push_back(textBlock(toJson(rest, sorted)));
      return blocks;
    }
  }
  return json::value(result.text());
}

// Splits "__external__:<ns>:<tool>" (the tool keeps further colons).
bool splitExternalTarget(std::string_view target, std::string& ns, std::string& tool) {
  // "__external__:fs:read:file" gives ns "fs" and tool "read:file". The text before the first
  // colon is not checked here, and a target with fewer than two colons returns false.
  const size_t first = target.find(':');
  if (first == std::string_view::npos) return false;
  const size_t second = target.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  ns = std::string(target.substr(first + 1, second - first - 1));
  tool = std::string(target.substr(second + 1));
  return true;
}

}  // namespace

// Parses a body by the same rules the tool loop uses and keeps only the outcome, so a caller can
// check a reply's shape without running a session.
Status checkMessagesReply(std::string_view body) {
  auto reply = parseMessagesReply(body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// ---- One task's conversation ---------------------------------------------------

class APIAgent::Session : public ToolLoopSession {
 public:
  // The conversation starts with one user message whose content is the task prompt as a single
  // JSON string; nextTurn and addToolResults append every later message.
  Session(APIAgent& agent, std::string systemPrompt, std::string toolsJson,
          std::map<std::string, std::string> toolMap, const std::string& firstMessage)
      : agent_(agent),
        system_(std::move(systemPrompt)),
        tools_(std::move(toolsJson)),
        toolMap_(std::move(toolMap)) {
    std::string msg = R"({"role":"user","content":)";
    appendStr(msg, firstMessage);
    msg += "}";
    messages_.push_back(std::move(msg));
  }

  // Sends the whole conversation, then rebuilds the assistant message from the reply so the next
  // request repeats it. A failed call gives a TurnFailure flagged true, and a reply that does not
  // parse gives one flagged false.
  std::expected<ModelTurn, TurnFailure> nextTurn(const Context::Ptr& ctx) override {
    auto body = agent_.callAPI(ctx, requestBody());
    if (!body) return std::unexpected(TurnFailure{body.error(), true});

    auto reply = parseMessagesReply(*body);
    if (!reply) {
      QLOG("{} Failed to parse API response: {}", kTag, reply.error());
      return std::unexpected(TurnFailure{reply.error().wrap("parse API response"), false});
    }
    QLOG("{} Stop reason: {}, tokens: {} in / {} out", kTag, reply->stopReason, reply->inputTokens,
         reply->outputTokens);

    ModelTurn turn;
    std::string msg = R"({"role":"assistant","content":[)";
    bool first = true;
    // Every text block's text joins turn.text, but only non-empty ones enter the message. tool_use
    // blocks are written with their raw input, or {} when there was none, and become calls. Other
    // block types are dropped from both.
    for (const ReplyBlock& block : reply->content) {
      if (block.type == "text") {
        turn.text += block.text;
        // The service refuses empty text blocks in a conversation.
        if (block.text.empty()) continue;
        if (!first) msg += ",";
        msg += R"({"type":"text","text":)";
        appendStr(msg, block.text);
        msg += "}";
      } else if (block.type == "tool_use") {
        if (!first) msg += ",";
        msg += R"({"type":"tool_use","id":)";
        appendStr(msg, block.id);
        msg += R"(,"name":)";
        appendStr(msg, block.name);
        msg += R"(,"input":)";
        appendRaw(msg, block.input, "{}");
        msg += "}";
        turn.calls.push_back(ModelToolCall{block.id, block.name, block.input.text()});
      } else {
        continue;
      }
      first = false;
    }
    msg += "]}";

    // Any other stop reason, such as max_tokens, ends the loop with kStop even when the reply held
    // calls.
    if (reply->stopReason == "end_turn") {
      turn.kind = ModelTurn::Kind::kAnswer;
    } else if (reply->stopReason == "tool_use") {
      // A tool_use reply without any call has nothing to answer: the service
      // would refuse an empty result message, so it ends the task like end_turn.
      turn.kind = turn.calls.empty() ? ModelTurn::Kind::kAnswer : ModelTurn::Kind::kToolCalls;
    } else {
      QLOG("{} Unexpected stop_reason {}, ending loop", kTag, quote(reply->stopReason));
      turn.kind = ModelTurn::Kind::kStop;
    }
    // When no block was written the assistant message is not added at all, so the history never
    // holds an empty content list.
    if (!first) messages_.push_back(std::move(msg));
    return turn;
  }

  // Maps the model's shown name back to its target, and names not in toolMap_ fail without any
  // call. Targets with kExternalTargetPrefix go to the named external client, which must be ready
  // now because the client map is fetched anew on each call; all other targets are phone tools.
  ToolContent executeTool(const Context::Ptr& ctx, const ModelToolCall& call) override {
    auto it = toolMap_.find(call.name);
    if (it == toolMap_.end()) return failf("unknown tool: {}", call.name);
    const std::string& target = it->second;

    if (target.starts_with(kExternalTargetPrefix)) {
      std::string ns, tool;
      if (!splitExternalTarget(target, ns, tool)) {
        return failf("invalid external tool mapping: {}", target);
      }
      ExternalClientMap clients;
      if (agent_.hooks_.externalClients) clients = agent_.hooks_.externalClients();
      auto c = clients.find(ns);
      if (c == clients.end() || !c->second || !c->second->IsReady()) {
        return failf("external service {} unavailable", ns);
      }
      QLOG("{} Routing external tool {} \u2192 {}:{}", kTag, call.name, ns, tool);
      auto result = c->second->CallTool(ctx, tool, call.input);
      if (!result) return std::unexpected(result.error());
      return nonEmpty(externalToolContent(*result));
    }

    QLOG("{} Calling phone tool: {} \u2192 {}", kTag, call.name, target);
    json::object args;
    // An empty or "null" input means no arguments; any other input must parse as a JSON object.
    if (!call.input.empty() && call.input != "null") {
      auto parsed = parseJson(call.input);
      if (!parsed) return std::unexpected(parsed.error().wrap("parse tool input"));
      if (!parsed->is_object()) {
        return std::unexpected(
            Error("json: cannot unmarshal non-object into tool input").wrap("parse tool input"));
      }
      args = std::move(parsed->get_object());
    }
    auto result = callPhoneTool(ctx, agent_.bridge_, target, args);
    if (!result) return std::unexpected(result.error());
    return nonEmpty(phoneToolContent(*result));
  }

  // Writes one user message holding a tool_result per call, in call order, with results matched by
  // index, so results needs at least as many entries as calls. A failed result is sent as "Error:
  // ..." text with is_error set, so the model sees the failure and the turn goes on.
  void addToolResults(const std::vector<ModelToolCall>& calls,
                      const std::vector<ToolContent>& results) override {
    std::string msg = R"({"role":"user","content":[)";
    for (size_t i = 0; i < calls.size(); ++i) {
      if (i > 0) msg += ",";
      msg += R"({"type":"tool_result","tool_use_id":)";
      appendStr(msg, calls[i].id);
      msg += R"(,"content":)";
      if (results[i]) {
        appendJson(msg, *results[i]);
      } else {
        appendStr(msg, fmt::format("Error: {}", results[i].error()));
        msg += R"(,"is_error":true)";
      }
      msg += "}";
    }
    msg += "]}";
    messages_.push_back(std::move(msg));
  }

 private:
  // The service refuses an empty text result.
  static json::value nonEmpty(json::value content) {
    // Only an empty string is replaced by kEmptyToolResult; arrays of blocks pass through
    // unchanged.
    if (content.is_string() && content.get_string().empty()) {
      return json::value(std::string(kEmptyToolResult));
    }
    return content;
  }

  // The full request: model, kAnthropicMaxTokens, the system prompt, the tools array exactly as
  // HandleMessage built it, and every message so far joined with commas.
  std::string requestBody() const {
    std::string body = R"({"model":)";
    appendStr(body, agent_.model_);
    body += fmt::format(R"(,"max_tokens":{},"system":)", kAnthropicMaxTokens);
    appendStr(body, system_);
    body += R"(,"tools":)";
    body += tools_;
    body += R"(,"messages":[)";
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i > 0) body += ",";
      body += messages_[i];
    }
    body += "]}";
    return body;
  }

  // A reference, so the Session must not outlive its APIAgent; HandleMessage keeps it on its own
  // stack.
  APIAgent& agent_;
  const std::string system_;
  const std::string tools_;
  const std::map<std::string, std::string> toolMap_;
  std::vector<std::string> messages_;  // each one JSON object
};

// ---- The agent -----------------------------------------------------------------

APIAgent::APIAgent(bridge& b, std::string apiKey, std::string model, ModelApiHooks hooks)
    : bridge_(b),
      apiKey_(std::move(apiKey)),
      model_(std::move(model)),
      hooks_(std::move(hooks)),
      endpoint_(trimTrailingSlashes(hooks_.anthropicBaseURL) + "/v1/messages"),
      httpClient_(hooks_.exchangeTimeout) {}

// Every request carries the key in x-api-key and the fixed version header; callAPI reuses this
// same request object for its retry.
HttpRequest APIAgent::newRequest(const std::string& body) const {
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("x-api-key", apiKey_);
  req.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  limitResponseBody(req);
  return req;
}

// A 200 reply returns its body. A 429 or 529 waits kRateLimitWait and a 503 waits kOverloadWait,
// then the same request is sent exactly once more. Any other status, or a non-200 retry, becomes
// an error built from the status and body. A wait cut short returns the context's error, or
// kCanceled when it has none.
Result<std::string> APIAgent::callAPI(const Context::Ptr& ctx, const std::string& body) {
  const HttpRequest req = newRequest(body);
  auto resp = httpClient_.send(ctx, req);
  if (!resp) return std::unexpected(wrapSendError(resp.error()));
  auto text = limitedReadAll(*resp);
  if (!text) return failWrap(text.error(), "read response");
  if (resp->status == 200) return std::move(*text);

  Clock::Duration wait{};
  if (resp->status == 429 || resp->status == 529) {
    QLOG("{} Rate limited ({}), retrying in {}s", kTag, resp->status, kRateLimitWait.count());
    wait = kRateLimitWait;
  } else if (resp->status == 503) {
    QLOG("{} Overloaded (503), retrying in {}s", kTag, kOverloadWait.count());
    wait = kOverloadWait;
  } else {
    return std::unexpected(apiStatusError(resp->status, *text));
  }
  if (!bridge_.clock.sleep(ctx, wait)) {
    return std::unexpected(ctx->err().value_or(Error::of(kCanceled)));
  }

  auto retry = httpClient_.send(ctx, req);
  if (!retry) return std::unexpected(wrapSendError(retry.error(), "retry "));
  auto retryText = limitedReadAll(*retry);
  if (!retryText) return failWrap(retryText.error(), "retry read response");
  if (retry->status == 200) return std::move(*retryText);
  return std::unexpected(apiStatusError(retry->status, *retryText, "retry "));
}

Status APIAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                               const std::string& text) {
  QLOG("{} Handling task {}: {}", kTag, taskID, excerpt(text, 100));

  // Without the phone's tool list the task fails before any model call.
  auto phoneTools = fetchPhoneToolList(ctx, bridge_);
  if (!phoneTools) {
    QLOG("{} Failed to fetch tools: {}", kTag, phoneTools.error());
    return std::unexpected(phoneTools.error());
  }

  std::map<std::string, std::string> toolMap;
  std::string tools = "[";
  size_t count = 0;
  // The service refuses a list that names a tool twice: the first one wins.
  auto addEntry = [&](const std::string& name, const std::string& target,
                      const std::string& description, const RawJson& schema) {
    // Phone tools are added before external ones, so a phone tool keeps any name an external tool
    // also uses. A skipped entry leaves both toolMap and the array untouched, and count grows only
    // for entries actually written.
    if (!toolMap.emplace(name, target).second) {
      QLOG("{} Skipping tool {}: the name is already taken", kTag, name);
      return;
    }
    if (count++ > 0) tools += ",";
    tools += R"({"name":)";
    appendStr(tools, name);
    tools += R"(,"description":)";
    appendStr(tools, description);
    tools += R"(,"input_schema":)";
    appendRaw(tools, schema, kFallbackInputSchema);
    tools += "}";
  };
  for (const PhoneToolInfo& t : *phoneTools) {
    // A phone tool is shown under shownToolName(t.name) but maps back to the phone's own name,
    // which executeTool then calls.
    addEntry(shownToolName(t.name), t.name, t.description, t.inputSchema);
  }
  if (hooks_.externalClients) {
    for (const auto& [ns, client] : hooks_.externalClients()) {
      if (!client || !client->IsReady()) continue;
      // Namespace "fs" with tool "read" is shown as "fs_read", maps to the prefix followed by
      // "fs:read", and is described as "[fs] " plus its description. A missing schema falls back
      // to kFallbackInputSchema, and clients that are null or not ready add no tools.
      for (const mcpToolDef& def : client->Tools()) {
        addEntry(ns + "_" + def.Name, std::string(kExternalTargetPrefix) + ns + ":" + def.Name,
                 fmt::format("[{}] {}", ns, def.Description), def.InputSchema);
      }
    }
  }
  tools += "]";
  QLOG("{} Loaded {} tools from phone", kTag, count);

  // The system prompt joins the configured instructions with a context summary fetched from the
  // phone for this task.
  const std::string system =
      agentSystemPrompt(hooks_.instructions, fetchContextSummary(ctx, bridge_));
  Session session(*this, system, std::move(tools), std::move(toolMap),
                  agentTaskPrompt(taskID, text));
  return runToolLoop(ctx, bridge_, kTag, taskID, session);
}

// Sends a single question without tools or history and makes no retry on any status. The system
// prompt defaults to kDefaultSyncSystem when empty, and the text of all text blocks is joined in
// order. A reply with no content blocks is an error, while one with only non-text blocks returns
// an empty string.
Result<std::string> APIAgent::HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                         const std::string& system) {
  std::string body = R"({"model":)";
  appendStr(body, model_);
  body += fmt::format(R"(,"max_tokens":{},"system":)", kAnthropicMaxTokens);
  appendStr(body, system.empty() ? kDefaultSyncSystem : std::string_view(system));
  body += R"(,"messages":[{"role":"user","content":)";
  appendStr(body, prompt);
  body += "}]}";

  auto resp = httpClient_.send(ctx, newRequest(body));
  if (!resp) return std::unexpected(wrapSendError(resp.error()));
  auto text = limitedReadAll(*resp);
  if (!text) return failWrap(text.error(), "read response");
  if (resp->status != 200) return std::unexpected(apiStatusError(resp->status, *text));

  auto parsed = parseJson(*text);
  if (!parsed) return failWrap(parsed.error(), "parse response");
  struct Block {
    std::string type, text;
  };
  std::vector<Block> content;
  JsonDecoder d(*parsed);
  d.records("content", content, [](JsonDecoder& b, Block& block) {
    b.field("type", block.type).field("text", block.text);
  });
  if (!d.ok()) return failWrap(d.error(), "parse response");
  if (content.empty()) return fail("empty content in response");
  std::string out;
  for (const Block& b : content) {
    if (b.type == "text") out += b.text;
  }
  return out;
}

}  // namespace quillor
