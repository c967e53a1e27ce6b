// APIAgent: the agent backend "api", which answers phone tasks through the
// Anthropic Messages API.
//
// A task runs the shared tool loop (tool_loop.h) with the phone's tools
// (shown with "_" for ".") and the tools of the ready external MCP servers
// ("<namespace>_<tool>"); phone results that carry "_image_base64" and
// image content of external servers reach the model as image blocks. A
// model call that gets 429 or 529 is sent once more after 30 s, one that
// gets 503 after 10 s; the waits go through the bridge's clock. HandleSync
// answers one prompt without tools.
//
// The agent keeps a reference to the bridge, which must outlive it. Its
// fields are set by the constructor and only read afterwards; every call owns
// its own conversation, so any number of calls may run at once.
#pragma once

#include <string>

#include "base/http_client.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// Value of the "anthropic-version" header.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";
/// max_tokens of every request.
inline constexpr int64_t kAnthropicMaxTokens = 16384;
/// Waits before the one retry of a model call.
inline constexpr std::chrono::seconds kRateLimitWait{30};
inline constexpr std::chrono::seconds kOverloadWait{10};
/// Target prefix of external tools in a task's tool map.
inline constexpr std::string_view kExternalTargetPrefix = "__external__:";
/// Longest base64 text of one image block (the service's own limit is 5 MB).
inline constexpr size_t kMaxImageBase64Bytes = 5 * 1024 * 1024;
/// Strings of external results at least this long that are all base64 are
/// replaced by a note instead of being shown to the model.
inline constexpr size_t kBase64NoteThreshold = 1024;

class APIAgent : public AgentBackend {
 public:
  /// `hooks` supplies the instructions, the external clients, the base URL
  /// of the service and the exchange time-out.
  APIAgent(bridge& b, std::string apiKey, std::string model, ModelApiHooks hooks);

  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return "api"; }

  /// The endpoint every request goes to.
  const std::string& endpoint() const { return endpoint_; }

 private:
  class Session;

  /// One exchange with the retry rules; the reply body on status 200.
  Result<std::string> callAPI(const Context::Ptr& ctx, const std::string& body);
  HttpRequest newRequest(const std::string& body) const;

  bridge& bridge_;
  const std::string apiKey_;
  const std::string model_;
  const ModelApiHooks hooks_;
  const std::string endpoint_;
  HttpClient httpClient_;
};

/// Decodes a reply of the Messages endpoint as a session does, tool inputs
/// included, and drops it: the error a session would get from such a reply.
Status checkMessagesReply(std::string_view body);

}  // namespace quillor
