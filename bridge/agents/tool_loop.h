// The tool loop shared by the model-API agents (Anthropic Messages and the
// OpenAI-compatible chat completions), and their registration.
//
// Both agents answer a phone task the same way: fetch the phone's tool list,
// give the model the task, run the tools it asks for one after the other,
// feed the results back, and deliver its final text with sendChatReply. This
// file holds the parts that do not depend on the wire format: the phone's
// tool list, the system prompt and the first user message, the progress and
// failure reports, and runToolLoop, which drives a ToolLoopSession (one
// conversation in one wire format) for at most kMaxModelCalls model calls.
//
// The agents live in this library, while the instructions text and the
// external-server router live in the MCP library above it; ModelApiHooks
// carries what they need of those, and start-up fills it in when it calls
// registerModelApiBackends.
//
// Thread-safety: the free functions keep no state and may run on many tasks
// at once. A ToolLoopSession belongs to one task.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/agents/external_client.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// Model calls per task, retries included.
inline constexpr int kMaxModelCalls = 25;
/// Deadline of the phone's tool list, derived from the caller's context.
inline constexpr std::chrono::seconds kAgentToolsTimeout{15};
/// One exchange with a model service, however long the caller's deadline.
inline constexpr std::chrono::seconds kModelExchangeTimeout{300};
/// Input schema of a tool that came without one.
inline constexpr std::string_view kFallbackInputSchema = R"({"type":"object","properties":{}})";
/// System text of a one-shot prompt that names none.
inline constexpr std::string_view kDefaultSyncSystem = "You are a helpful assistant.";
/// What the model is shown for a tool that returned nothing: the services
/// refuse empty text content.
inline constexpr std::string_view kEmptyToolResult = "(empty result)";

/// What the model-API agents take from outside this library.
struct ModelApiHooks {
  /// The MCP instructions text, the start of every task's system prompt.
  std::string instructions;
  /// The external servers' clients by namespace. Read for every tool list
  /// and every external call.
  std::function<ExternalClientMap()> externalClients;
  /// Base URL of the Anthropic Messages service ("/v1/messages" follows).
  std::string anthropicBaseURL = "https://api.anthropic.com";
  /// Per-exchange time-out of the agents' own HTTP clients.
  Context::Duration exchangeTimeout = kModelExchangeTimeout;
};

/// Environment variable that overrides the Anthropic base URL.
inline constexpr const char* kAnthropicBaseURLEnv = "QUILLOR_ANTHROPIC_BASE_URL";

/// Registers the builders of "api", "openai" and "lmstudio" with `hooks`.
void registerModelApiBackends(ModelApiHooks hooks);

// ---- Shared helpers ----------------------------------------------------------

/// `url` without its trailing "/" characters.
std::string trimTrailingSlashes(std::string url);

/// `name` with every "." replaced by "_".
std::string shownToolName(std::string_view dottedName);

/// One phone tool as the phone lists it.
struct PhoneToolInfo {
  std::string name;
  std::string description;
  /// The schema as sent; kFallbackInputSchema when the entry had none.
  RawJson inputSchema;
};

/// The phone's tools: POSTs {"method":"tools/list","id":"agent-tools"} to
/// /mcp/v1/tools/list within kAgentToolsTimeout. Transport, read and parse
/// errors come back as they are; a reply whose `ok` is not true gives
/// "tools/list failed".
Result<std::vector<PhoneToolInfo>> fetchPhoneToolList(const Context::Ptr& ctx, bridge& b);

/// The instructions, plus two line feeds and the summary when there is one.
std::string agentSystemPrompt(std::string_view instructions, std::string_view contextSummary);

/// The first user message of task `taskId`.
std::string agentTaskPrompt(std::string_view taskId, std::string_view text);

/// "control.task_progress" {task_id, step}; a failure is logged under `tag`.
void reportProgress(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                    const std::string& taskId, const std::string& step);
/// "control.task_update" {task_id, status "failed", error}; a failure is
/// logged under `tag`.
void reportFailure(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                   const std::string& taskId, const std::string& message);

// ---- The loop ------------------------------------------------------------------

/// One tool call asked for by the model.
struct ModelToolCall {
  std::string id;
  /// The shown tool name.
  std::string name;
  /// The raw arguments as the model sent them (may be empty).
  std::string input;
};

/// What the model's reply asks of the loop.
struct ModelTurn {
  enum class Kind {
    kAnswer,     ///< final: deliver `text` when it is not empty
    kToolCalls,  ///< run `calls`, then ask again
    kStop,       ///< end without an answer (the session logged why)
  };
  Kind kind = Kind::kStop;
  std::string text;
  std::vector<ModelToolCall> calls;
};

/// A failed turn. Failed model calls are reported to the phone; replies that
/// arrived but cannot be read are not.
struct TurnFailure {
  Error error;
  bool modelCallFailed = true;
};

/// The result of one tool: the content the model is shown (a JSON string or
/// an array of content blocks), or the failure.
using ToolContent = Result<boost::json::value>;

/// One conversation in one wire format. The session owns its conversation:
/// nextTurn sends all of it and appends the model's message, addToolResults
/// appends the results of that message's calls.
class ToolLoopSession {
 public:
  ToolLoopSession() = default;
  virtual ~ToolLoopSession() = default;
  ToolLoopSession(const ToolLoopSession&) = delete;
  ToolLoopSession& operator=(const ToolLoopSession&) = delete;

  virtual std::expected<ModelTurn, TurnFailure> nextTurn(const Context::Ptr& ctx) = 0;
  virtual ToolContent executeTool(const Context::Ptr& ctx, const ModelToolCall& call) = 0;
  /// `results[i]` belongs to `calls[i]`.
  virtual void addToolResults(const std::vector<ModelToolCall>& calls,
                              const std::vector<ToolContent>& results) = 0;
};

/// Runs task `taskId` through `session`: at most kMaxModelCalls turns, the
/// tools of each turn in order, a progress report after each tool round, the
/// answer delivered with sendChatReply. Logs under `tag` ("[agent:api]").
/// Fails only when a turn fails; a failed model call is first reported to
/// the phone as "API call failed: <error>".
Status runToolLoop(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                   const std::string& taskId, ToolLoopSession& session);

// ---- Small helpers of both wire formats ------------------------------------------

/// The model exchange's failure when `send` failed: "create request: ..."
/// for a request refused before sending, else "HTTP request: ...".
Error wrapSendError(const Error& e, std::string_view prefix = "");

/// "API error <status>: <excerpt of body>".
Error apiStatusError(int status, std::string_view body, std::string_view prefix = "");

}  // namespace quillor
