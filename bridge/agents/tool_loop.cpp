/*
 * Shared machinery for the model-API agents. fetchPhoneToolList asks the phone's MCP endpoint for
 * its tools, and the two prompt builders shape the instructions the model receives. runToolLoop
 * drives a ToolLoopSession: each round asks for the next model turn, then either sends the final
 * answer as a chat reply or runs every requested tool and hands the results back, with at most
 * kMaxModelCalls rounds. Progress and failure are reported to the phone as best-effort calls whose
 * errors are only logged. registerModelApiBackends registers the "api", "openai" and "lmstudio"
 * builders around one shared hook set, and the two error helpers shape HTTP failures for those
 * backends.
 */
#include "bridge/agents/tool_loop.h"

#include <string>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/anthropic_agent.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/openai_agent.h"
#include "bridge/agents/phone_calls.h"
#include "bridge/agents/replies.h"
#include "bridge/link/shell_envelope.h"

namespace quillor {

namespace json = boost::json;

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string shownToolName(std::string_view dottedName) { return mcpToolName(dottedName); }

Result<std::vector<PhoneToolInfo>> fetchPhoneToolList(const Context::Ptr& ctx, bridge& b) {
  shellRequest sr;
  sr.method = "tools/list";
  sr.id = "agent-tools";

  HttpRequest req;
  req.method = "POST";
  req.url = b.targetURL() + "/mcp/v1/tools/list";
  req.body = encodeShellRequest(sr);
  req.headers.emplace_back("Content-Type", "application/json");
  if (auto [name, value] = b.authHeaderForPhone(); !name.empty()) {
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  limitResponseBody(req);

  // The timeout applies to this request only, through a child of the caller's context.
  Context::Ptr reqCtx = Context::withTimeout(ctx, kAgentToolsTimeout);
  auto resp = b.httpClient.send(reqCtx, req);
  reqCtx->cancel();
  if (!resp) return std::unexpected(resp.error());
  auto body = limitedReadAll(*resp);
  if (!body) return std::unexpected(body.error());

  // The schemas are kept as the phone wrote them.
  auto members = rawObjectMembers(*body);
  if (!members) return std::unexpected(members.error());
  // The full parse serves only to read "ok" through the decoder; the tool entries are taken from
  // the raw members.
  auto parsed = parseJson(*body);
  if (!parsed) return std::unexpected(parsed.error());
  bool ok = false;
  JsonDecoder d(*parsed);
  d.field("ok", ok);
  if (!d.ok()) return std::unexpected(d.error());
  // A reply with ok false becomes an error without any detail from the phone.
  if (!ok) return fail("tools/list failed");

  std::vector<PhoneToolInfo> tools;
  RawJson result = rawMember(*members, "result");
  // A missing or null result is an empty tool list rather than an error.
  if (result.empty() || result.isNull()) return tools;
  auto resultMembers = rawObjectMembers(result.text());
  if (!resultMembers) return std::unexpected(resultMembers.error());
  RawJson list = rawMember(*resultMembers, "tools");
  if (list.empty()) return tools;
  auto entries = rawArrayElements(list.text());
  if (!entries) return std::unexpected(entries.error());
  // A single malformed entry fails the whole list; no entry is skipped.
  for (const RawJson& entry : *entries) {
    auto entryMembers = rawObjectMembers(entry.text());
    if (!entryMembers) return std::unexpected(entryMembers.error());
    auto entryValue = entry.parse();
    if (!entryValue) return std::unexpected(entryValue.error());
    PhoneToolInfo tool;
    JsonDecoder td(*entryValue, "tools");
    td.field("name", tool.name).field("description", tool.description);
    if (!td.ok()) return std::unexpected(td.error());
    tool.inputSchema = rawMember(*entryMembers, "input_schema");
    // A null schema counts as none: the model services require an object.
    if (tool.inputSchema.empty() || tool.inputSchema.isNull()) {
      tool.inputSchema = RawJson(std::string(kFallbackInputSchema));
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

// The blank-line separator is added only when there is a summary, so an empty summary leaves the
// instructions unchanged.
std::string agentSystemPrompt(std::string_view instructions, std::string_view contextSummary) {
  std::string out(instructions);
  if (!contextSummary.empty()) {
    out += "\n\n";
    out += contextSummary;
  }
  return out;
}

// The task id appears twice so the model can pass it to both reporting tools.
std::string agentTaskPrompt(std::string_view taskId, std::string_view text) {
  return fmt::format(
      "The phone user just sent this request (task_id={}):\n\n{}\n\nPlease handle this request "
      "using the available QUILLOR tools. Start by acknowledging what they want, then use tools "
      "to build/deploy it. Send progress updates via control_task_progress and your final "
      "response via control_chat_reply with task_id={}.",
      taskId, text, taskId);
}

void reportProgress(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                    const std::string& taskId, const std::string& step) {
  json::object args;
  args["task_id"] = taskId;
  args["step"] = step;
  // Failure is only logged, so a lost progress update never stops the task.
  if (auto r = callPhoneTool(ctx, b, "control.task_progress", args); !r) {
    QLOG("{} Failed to report progress: {}", tag, r.error());
  }
}

void reportFailure(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                   const std::string& taskId, const std::string& message) {
  json::object args;
  args["task_id"] = taskId;
  args["status"] = "failed";
  args["error"] = message;
  // Also best-effort: the caller's error is returned by runToolLoop whether or not this report
  // gets through.
  if (auto r = callPhoneTool(ctx, b, "control.task_update", args); !r) {
    QLOG("{} Failed to report failure: {}", tag, r.error());
  }
}

Status runToolLoop(const Context::Ptr& ctx, bridge& b, std::string_view tag,
                   const std::string& taskId, ToolLoopSession& session) {
  // n counts model calls, starting at 1, so the logs and the progress steps are numbered from the
  // first round.
  for (int n = 1; n <= kMaxModelCalls; ++n) {
    QLOG("{} Iteration {} for task {}", tag, n, taskId);
    auto turn = session.nextTurn(ctx);
    if (!turn) {
      // The phone is told of the failure only when the model call itself failed. Other errors are
      // returned without a report.
      if (turn.error().modelCallFailed) {
        QLOG("{} API call failed: {}", tag, turn.error().error);
        reportFailure(ctx, b, tag, taskId, fmt::format("API call failed: {}", turn.error().error));
      }
      return std::unexpected(turn.error().error);
    }

    switch (turn->kind) {
      case ModelTurn::Kind::kAnswer:
        // An empty answer sends no chat reply, but the task still counts as completed.
        if (!turn->text.empty()) sendChatReply(ctx, b, taskId, turn->text);
        QLOG("{} Task {} completed after {} iterations", tag, taskId, n);
        return {};
      case ModelTurn::Kind::kStop:
        // A stop ends the task without a reply or a completion log.
        return {};
      case ModelTurn::Kind::kToolCalls:
        break;
    }

    std::vector<ToolContent> results;
    results.reserve(turn->calls.size());
    for (const ModelToolCall& call : turn->calls) {
      ToolContent content = session.executeTool(ctx, call);
      if (!content) QLOG("{} Tool {} failed: {}", tag, call.name, content.error());
      // Failed tool results are kept, in call order, so the model receives one result per call,
      // including the errors.
      results.push_back(std::move(content));
    }
    session.addToolResults(turn->calls, results);
    reportProgress(ctx, b, tag, taskId, fmt::format("Completed tool round {}", n));
  }
  // Hitting the limit returns success without sending a reply or reporting anything to the phone.
  QLOG("{} Task {} reached max iterations", tag, taskId);
  return {};
}

void registerModelApiBackends(ModelApiHooks hooks) {
  // One hook object is shared by all three builders. Each lambda holds the shared_ptr, so the
  // hooks live as long as any builder does.
  auto shared = std::make_shared<const ModelApiHooks>(std::move(hooks));
  registerBackendBuilder(
      "api", [shared](bridge& b, const AgentConfig& cfg) -> Result<std::shared_ptr<AgentBackend>> {
        return std::make_shared<APIAgent>(b, cfg.AnthropicKey, cfg.Model, *shared);
      });
  registerBackendBuilder(
      "openai",
      [shared](bridge& b, const AgentConfig& cfg) -> Result<std::shared_ptr<AgentBackend>> {
        return std::make_shared<OpenAIAgent>(b, cfg.OpenAIKey, cfg.OpenAIModel, cfg.OpenAIBaseURL,
                                             *shared);
      });
  registerBackendBuilder(
      "lmstudio",
      [shared](bridge& b, const AgentConfig& cfg) -> Result<std::shared_ptr<AgentBackend>> {
        return std::make_shared<LMStudioAgent>(b, cfg.LMStudioBaseURL, cfg.LMStudioChatModel,
                                               cfg.LMStudioKey, *shared);
      });
}

Error wrapSendError(const Error& e, std::string_view prefix) {
  // Invalid-request errors are wrapped as "create request" without the prefix. Others become, for
  // a prefix of "OpenAI ", "OpenAI HTTP request".
  if (e.is(kHttpInvalidRequest)) return e.wrap("create request");
  return e.wrap(fmt::format("{}HTTP request", prefix));
}

Error apiStatusError(int status, std::string_view body, std::string_view prefix) {
  // The body is passed through excerpt with a limit of 200 so long error pages do not flood the
  // message. For status 429 and an empty prefix the message starts "API error 429: ".
  return Error(fmt::format("{}API error {}: {}", prefix, status, excerpt(body, 200)));
}

}  // namespace quillor
