// OpenAIAgent ("openai") and LMStudioAgent ("lmstudio"): agent backends over
// the OpenAI chat-completions protocol.
//
// Both run the shared tool loop (tool_loop.h) with the phone's tools only,
// hand every tool result to the model as text, and never retry a model call.
// They differ only in their settings: name and log tag, model, endpoint and
// whether an "Authorization" header is sent; ChatCompletionsAgent holds the
// common code and takes those settings.
//
// The agents keep a reference to the bridge, which must outlive them. Their
// fields are set by the constructor and only read afterwards; every call owns
// its own conversation, so any number of calls may run at once.
#pragma once

#include <optional>
#include <string>

#include "base/http_client.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// The settings in which the OpenAI-compatible agents differ.
struct ChatCompletionsSettings {
  /// Backend id, also the log tag "[agent:<name>]".
  std::string name;
  /// The `model` member of every request.
  std::string model;
  /// The full chat-completions URL.
  std::string endpoint;
  /// Sent as "Authorization: Bearer <key>" when present.
  std::optional<std::string> bearerKey;
  /// The MCP instructions text, the start of every task's system prompt.
  std::string instructions;
  Context::Duration exchangeTimeout = kModelExchangeTimeout;
};

class ChatCompletionsAgent : public AgentBackend {
 public:
  ChatCompletionsAgent(bridge& b, ChatCompletionsSettings settings);

  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return settings_.name; }

  const std::string& endpoint() const { return settings_.endpoint; }

 private:
  class Session;

  /// One exchange: the reply body on status 200.
  Result<std::string> post(const Context::Ptr& ctx, const std::string& body);

  bridge& bridge_;
  const ChatCompletionsSettings settings_;
  const std::string tag_;
  HttpClient httpClient_;
};

/// The OpenAI API or a compatible service: "<baseURL>/chat/completions",
/// always with the bearer key.
class OpenAIAgent : public ChatCompletionsAgent {
 public:
  /// Takes the instructions and the exchange time-out of `hooks`.
  OpenAIAgent(bridge& b, std::string apiKey, std::string model, std::string baseURL,
              const ModelApiHooks& hooks);
};

/// A local LM Studio server: "<baseURL>/v1/chat/completions", with the
/// bearer key only when there is one.
class LMStudioAgent : public ChatCompletionsAgent {
 public:
  /// Takes the instructions and the exchange time-out of `hooks`.
  LMStudioAgent(bridge& b, std::string baseURL, std::string chatModel, std::string apiKey,
                const ModelApiHooks& hooks);
};

/// The arguments of a tool call as an object: empty or "null" give {}; an
/// object is taken as it is; a JSON text is parsed as the object it holds.
/// Fails with "parse tool input: ..." or "parse tool arguments: ...".
Result<boost::json::object> parseToolArguments(std::string_view raw);

/// Decodes a reply of the chat completions endpoint as a session does,
/// tool call arguments included, and drops it: the error a session would
/// get from such a reply.
Status checkChatReply(std::string_view body);

}  // namespace quillor
