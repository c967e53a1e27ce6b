/*
 * Implements the chat-completions agents. HandleMessage fetches the phone's tools, builds the
 * request's "tools" array and a map from shown names to phone names, puts the context summary into
 * the system prompt and hands a Session to runToolLoop. Session keeps the growing message list:
 * nextTurn posts the whole list and appends the assistant reply, executeTool calls the phone tool,
 * and addToolResults appends one "tool" message per call. HandleSync is a single system-plus-user
 * exchange with no tools. post is the only HTTP path and is shared by both.
 */
#include "bridge/agents/openai_agent.h"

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

// One call in an assistant message; a later tool message answers it by repeating id as its
// toolCallId.
struct ChatToolCall {
  std::string id;
  std::string type;
  std::string name;
  /// As the service sent it (usually a JSON text holding the object).
  RawJson arguments;
};

// One conversation message; the assistant messages the service returns are kept and sent back with
// their tool calls.
struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<ChatToolCall> toolCalls;
  std::string toolCallId;
};

void appendStr(std::string& out, std::string_view s) { appendJsonString(out, s); }

// role, content, tool_calls, tool_call_id; empty members left out.
void appendMessage(std::string& out, const ChatMessage& m) {
  out += R"({"role":)";
  appendStr(out, m.role);
  // Empty members are left out, so an assistant message that only carries tool calls has no
  // "content".
  if (!m.content.empty()) {
    out += R"(,"content":)";
    appendStr(out, m.content);
  }
  if (!m.toolCalls.empty()) {
    out += R"(,"tool_calls":[)";
    for (size_t i = 0; i < m.toolCalls.size(); ++i) {
      const ChatToolCall& c = m.toolCalls[i];
      if (i > 0) out += ",";
      out += R"({"id":)";
      appendStr(out, c.id);
      out += R"(,"type":)";
      appendStr(out, c.type);
      out += R"(,"function":{"name":)";
      appendStr(out, c.name);
      out += R"(,"arguments":)";
      // The arguments are written as compact JSON of what the service sent, usually a JSON string,
      // or as null when absent or unreadable, so the body stays valid JSON.
      if (c.arguments.empty() || !appendCompactJson(out, c.arguments.text())) out += "null";
      out += "}}";
    }
    out += "]";
  }
  if (!m.toolCallId.empty()) {
    out += R"(,"tool_call_id":)";
    appendStr(out, m.toolCallId);
  }
  out += "}";
}

struct ChatReply {
  ChatMessage message;
  std::string finishReason;
  // Counts every choice in the reply, while message and finishReason come from the first; 0 means
  // the reply had none.
  size_t choices = 0;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
};

// Arguments are not decoded here: parseChatReply copies them raw afterwards.
void decodeMessage(JsonDecoder& m, ChatMessage& msg) {
  m.field("role", msg.role)
      .field("content", msg.content)
      .records(
          "tool_calls", msg.toolCalls,
          [](JsonDecoder& c, ChatToolCall& call) {
            c.field("id", call.id).field("type", call.type).object("function", [&](JsonDecoder& f) {
              f.field("name", call.name);
            });
          })
      .field("tool_call_id", msg.toolCallId);
}

// The raw text of member `key` of the object `text`; absent when missing.
Result<RawJson> rawChild(const RawJson& text, std::string_view key) {
  // Empty or null text gives an absent child, not an error.
  if (text.empty() || text.isNull()) return RawJson();
  auto members = rawObjectMembers(text.text());
  if (!members) return std::unexpected(members.error());
  return rawMember(*members, key);
}

Result<ChatReply> parseChatReply(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return std::unexpected(parsed.error());
  struct Choice {
    ChatMessage message;
    std::string finishReason;
  };
  std::vector<Choice> choices;
  ChatReply reply;
  JsonDecoder d(*parsed);
  // Choices and usage are decoded in one chain, and d.ok() covers both.
  d.records("choices", choices, [](JsonDecoder& c, Choice& choice) {
     c.object("message", [&](JsonDecoder& m) {
        decodeMessage(m, choice.message);
      }).field("finish_reason", choice.finishReason);
   }).object("usage", [&](JsonDecoder& u) {
    u.field("prompt_tokens", reply.promptTokens).field("completion_tokens", reply.completionTokens);
  });
  if (!d.ok()) return std::unexpected(d.error());
  reply.choices = choices.size();
  // Zero choices is still a successful parse: nextTurn turns it into its own error, and
  // checkChatReply returns success.
  if (choices.empty()) return reply;
  reply.message = std::move(choices.front().message);
  reply.finishReason = std::move(choices.front().finishReason);

  // The arguments go back to the service exactly as they came.
  if (reply.message.toolCalls.empty()) return reply;
  // The body is read a second time as raw JSON, because the typed decode did not keep each call's
  // arguments.
  auto list = rawChild(RawJson(std::string(body)), "choices");
  if (!list) return std::unexpected(list.error());
  auto elems = rawArrayElements(list->text());
  if (!elems) return std::unexpected(elems.error());
  // The typed and the raw reading take the same member; an empty list here
  // would still be a malformed reply, not a crash.
  if (elems->empty()) return fail("empty choices in response");
  auto message = rawChild(elems->front(), "message");
  if (!message) return std::unexpected(message.error());
  auto calls = rawChild(*message, "tool_calls");
  if (!calls) return std::unexpected(calls.error());
  auto callElems = rawArrayElements(calls->text());
  if (!callElems) return std::unexpected(callElems.error());
  // Raw and typed calls are paired by index and stop at the shorter list; the call at index 0
  // takes the first raw "arguments".
  for (size_t i = 0; i < callElems->size() && i < reply.message.toolCalls.size(); ++i) {
    auto function = rawChild((*callElems)[i], "function");
    if (!function) return std::unexpected(function.error());
    auto args = rawChild(*function, "arguments");
    if (!args) return std::unexpected(args.error());
    reply.message.toolCalls[i].arguments = std::move(*args);
  }
  return reply;
}

// Called only with non-object values, so anything that is not an array, string, bool or null is
// reported as "number"; e.g. an array gives "json: cannot unmarshal array into an object".
Error notAnObject(const json::value& v) {
  const char* kind = v.is_array()    ? "array"
                     : v.is_string() ? "string"
                     : v.is_bool()   ? "bool"
                     : v.is_null()   ? "null"
                                     : "number";
  return Error(fmt::format("json: cannot unmarshal {} into an object", kind), &kJsonType);
}

}  // namespace

// Runs the same decoder as a session's parse step and keeps only the error.
Status checkChatReply(std::string_view body) {
  auto reply = parseChatReply(body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

Result<json::object> parseToolArguments(std::string_view raw) {
  if (raw.empty() || raw == "null") return json::object();
  auto first = parseJson(raw);
  if (first && first->is_object()) return std::move(first->get_object());
  // Keeps the first parse's error, or a type error, so a value that is neither object nor string
  // reports the outer problem; e.g. "[1]" gives "parse tool input: json: cannot unmarshal array
  // into an object".
  const Error firstErr = first ? notAnObject(*first) : first.error();
  if (!first || !first->is_string()) return failWrap(firstErr, "parse tool input");

  // A JSON text holding the object.
  const std::string_view inner = first->get_string();
  // An empty or "null" inner text also gives {}.
  if (inner.empty() || inner == "null") return json::object();
  auto obj = parseJson(inner);
  if (!obj) return failWrap(obj.error(), "parse tool arguments");
  if (!obj->is_object()) return failWrap(notAnObject(*obj), "parse tool arguments");
  return std::move(obj->get_object());
}

// ---- One task's conversation ---------------------------------------------------

class ChatCompletionsAgent::Session : public ToolLoopSession {
 public:
  // The conversation starts with system, then user, and every turn sends the whole list again.
  Session(ChatCompletionsAgent& agent, std::string toolsJson,
          std::map<std::string, std::string> toolMap, std::string system, std::string user)
      : agent_(agent), tools_(std::move(toolsJson)), toolMap_(std::move(toolMap)) {
    messages_.push_back(ChatMessage{"system", std::move(system), {}, {}});
    messages_.push_back(ChatMessage{"user", std::move(user), {}, {}});
  }

  std::expected<ModelTurn, TurnFailure> nextTurn(const Context::Ptr& ctx) override {
    auto body = agent_.post(ctx, requestBody());
    // Post and parse failures set the second member of TurnFailure to true; the empty-choices
    // failure below leaves it at its default.
    if (!body) return std::unexpected(TurnFailure{body.error(), true});
    auto reply = parseChatReply(*body);
    if (!reply) return std::unexpected(TurnFailure{reply.error().wrap("parse API response"), true});
    if (reply->choices == 0)
      return std::unexpected(TurnFailure{Error("empty choices in response")});
    QLOG("{} Finish reason: {}, tokens: {} in / {} out, tool_calls: {}", agent_.tag_,
         reply->finishReason, reply->promptTokens, reply->completionTokens,
         reply->message.toolCalls.size());

    ModelTurn turn;
    // A reply without tool calls is the answer, even when its content is empty.
    if (reply->message.toolCalls.empty()) {
      turn.kind = ModelTurn::Kind::kAnswer;
      turn.text = reply->message.content;
    } else {
      turn.kind = ModelTurn::Kind::kToolCalls;
      for (const ChatToolCall& c : reply->message.toolCalls) {
        // The raw arguments text is passed on as the call's input; parseToolArguments later
        // accepts both the string form and the object form.
        turn.calls.push_back(ModelToolCall{c.id, c.name, c.arguments.text()});
      }
    }
    // The assistant message enters the history before the tool results, so each tool message
    // follows the call it answers.
    messages_.push_back(std::move(reply->message));
    return turn;
  }

  ToolContent executeTool(const Context::Ptr& ctx, const ModelToolCall& call) override {
    // call.name is the shown name and the map gives the phone's name; an unknown name becomes an
    // error result for this call only.
    auto it = toolMap_.find(call.name);
    if (it == toolMap_.end()) return failf("unknown tool: {}", call.name);
    QLOG("{} Calling phone tool: {} -> {}", agent_.tag_, call.name, it->second);
    auto args = parseToolArguments(call.input);
    if (!args) return std::unexpected(args.error());
    auto result = callPhoneTool(ctx, agent_.bridge_, it->second, *args);
    if (!result) return std::unexpected(result.error());
    // The services refuse a tool message without content.
    if (result->empty()) return json::value(std::string(kEmptyToolResult));
    // The result text is wrapped as a JSON string, so addToolResults passes it on unchanged as
    // content.
    return json::value(result->text());
  }

  void addToolResults(const std::vector<ModelToolCall>& calls,
                      const std::vector<ToolContent>& results) override {
    // results must have an entry for each call, at the same index.
    for (size_t i = 0; i < calls.size(); ++i) {
      ChatMessage m;
      m.role = "tool";
      m.toolCallId = calls[i].id;
      // Strings are taken as they are, other JSON values are serialized, and failures become
      // "Error: <message>" text that the model sees.
      if (results[i] && results[i]->is_string()) {
        m.content = std::string(results[i]->get_string());
      } else if (results[i]) {
        m.content = toJson(*results[i]);
      } else {
        m.content = fmt::format("Error: {}", results[i].error());
      }
      messages_.push_back(std::move(m));
    }
  }

 private:
  // Produces e.g.
  // {"model":"m","messages":[{"role":"system",...},{"role":"user",...}],"tools":[...]}.
  std::string requestBody() const {
    std::string body = R"({"model":)";
    appendStr(body, agent_.settings_.model);
    body += R"(,"messages":[)";
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i > 0) body += ",";
      appendMessage(body, messages_[i]);
    }
    body += "]";
    if (!tools_.empty()) {
      body += R"(,"tools":)";
      body += tools_;
    }
    body += "}";
    return body;
  }

  ChatCompletionsAgent& agent_;
  const std::string tools_;  // empty when the phone has no tools
  // Shown tool name to the phone's tool name.
  const std::map<std::string, std::string> toolMap_;
  std::vector<ChatMessage> messages_;
};

// ---- The agents ----------------------------------------------------------------

ChatCompletionsAgent::ChatCompletionsAgent(bridge& b, ChatCompletionsSettings settings)
    : bridge_(b),
      settings_(std::move(settings)),
      tag_("[agent:" + settings_.name + "]"),
      httpClient_(settings_.exchangeTimeout) {}

// The body is read even on an error status, because apiStatusError takes the body text; a
// transport error fails first, then a read error, then a non-200 status.
Result<std::string> ChatCompletionsAgent::post(const Context::Ptr& ctx, const std::string& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = settings_.endpoint;
  req.body = body;
  req.headers.emplace_back("Content-Type", "application/json");
  if (settings_.bearerKey)
    req.headers.emplace_back("Authorization", "Bearer " + *settings_.bearerKey);
  limitResponseBody(req);

  // httpClient_ was built with settings_.exchangeTimeout.
  auto resp = httpClient_.send(ctx, req);
  if (!resp) return std::unexpected(wrapSendError(resp.error()));
  auto text = limitedReadAll(*resp);
  if (!text) return failWrap(text.error(), "read response");
  if (resp->status != 200) return std::unexpected(apiStatusError(resp->status, *text));
  return std::move(*text);
}

Status ChatCompletionsAgent::HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                                           const std::string& text) {
  QLOG("{} Handling task {}: {}", tag_, taskID, excerpt(text, 100));

  auto phoneTools = fetchPhoneToolList(ctx, bridge_);
  // A failed tool listing ends the task before any model call.
  if (!phoneTools) {
    QLOG("{} Failed to fetch tools: {}", tag_, phoneTools.error());
    return std::unexpected(phoneTools.error());
  }
  std::map<std::string, std::string> toolMap;
  std::string tools;
  for (const PhoneToolInfo& t : *phoneTools) {
    const std::string shown = shownToolName(t.name);
    // A name shown twice would be ambiguous: the first tool keeps it.
    if (!toolMap.emplace(shown, t.name).second) {
      QLOG("{} Skipping tool {}: the name is already taken", tag_, shown);
      continue;
    }
    // The bracket opens with the first tool that is kept, so with no tools the string stays empty
    // and the request leaves out "tools".
    tools += tools.empty() ? "[" : ",";
    tools += R"({"type":"function","function":{"name":)";
    appendStr(tools, shown);
    tools += R"(,"description":)";
    appendStr(tools, t.description);
    tools += R"(,"parameters":)";
    // A schema that cannot be written as compact JSON is replaced by kFallbackInputSchema.
    if (!appendCompactJson(tools, t.inputSchema.text())) tools += kFallbackInputSchema;
    tools += "}}";
  }
  if (!tools.empty()) tools += "]";
  QLOG("{} Loaded {} tools from phone", tag_, toolMap.size());

  // The summary may be empty: fetchContextSummary returns "" on any failure and never fails the
  // task.
  std::string system = agentSystemPrompt(settings_.instructions, fetchContextSummary(ctx, bridge_));
  Session session(*this, std::move(tools), std::move(toolMap), std::move(system),
                  agentTaskPrompt(taskID, text));
  return runToolLoop(ctx, bridge_, tag_, taskID, session);
}

Result<std::string> ChatCompletionsAgent::HandleSync(const Context::Ptr& ctx,
                                                     const std::string& prompt,
                                                     const std::string& system) {
  // No tools and no history: one system message and one user message.
  std::string body = R"({"model":)";
  appendStr(body, settings_.model);
  body += R"(,"messages":[)";
  appendMessage(
      body,
      ChatMessage{"system", system.empty() ? std::string(kDefaultSyncSystem) : system, {}, {}});
  body += ",";
  appendMessage(body, ChatMessage{"user", prompt, {}, {}});
  body += "]}";

  auto text = post(ctx, body);
  if (!text) return std::unexpected(text.error());
  auto parsed = parseJson(*text);
  if (!parsed) return failWrap(parsed.error(), "parse response");
  std::vector<std::string> contents;
  JsonDecoder d(*parsed);
  // Only each choice's message content is decoded, and only the first is returned.
  d.records("choices", contents, [](JsonDecoder& c, std::string& content) {
    c.object("message", [&](JsonDecoder& m) { m.field("content", content); });
  });
  if (!d.ok()) return failWrap(d.error(), "parse response");
  // Unlike parseChatReply, zero choices is an error here.
  if (contents.empty()) return fail("empty choices in response");
  return contents.front();
}

OpenAIAgent::OpenAIAgent(bridge& b, std::string apiKey, std::string model, std::string baseURL,
                         const ModelApiHooks& hooks)
    : ChatCompletionsAgent(
          b, ChatCompletionsSettings{
                 .name = "openai",
                 .model = std::move(model),
                 .endpoint = trimTrailingSlashes(std::move(baseURL)) + "/chat/completions",
                 .bearerKey = std::move(apiKey),
                 .instructions = hooks.instructions,
                 .exchangeTimeout = hooks.exchangeTimeout,
             }) {}

LMStudioAgent::LMStudioAgent(bridge& b, std::string baseURL, std::string chatModel,
                             std::string apiKey, const ModelApiHooks& hooks)
    : ChatCompletionsAgent(
          b, ChatCompletionsSettings{
                 .name = "lmstudio",
                 .model = std::move(chatModel),
                 .endpoint = trimTrailingSlashes(std::move(baseURL)) + "/v1/chat/completions",
                 .bearerKey = apiKey.empty() ? std::nullopt : std::optional(std::move(apiKey)),
                 .instructions = hooks.instructions,
                 .exchangeTimeout = hooks.exchangeTimeout,
             }) {}

}  // namespace quillor
