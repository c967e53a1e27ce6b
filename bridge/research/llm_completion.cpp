// Completion: one prompt, one answer, through the start-up backend, for
// browser research's synthesis.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/anthropic_agent.h"
#include "bridge/agents/cli_agents.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/link/bridge.h"
#include "bridge/research/web_researcher.h"

namespace quillor {

namespace json = boost::json;

namespace {

// Largest max_tokens of a synthesis through the Anthropic service.
constexpr int64_t kCompletionMaxTokens = 4096;

// `body` as a JSON request with its members in alphabetical order.
std::string requestBody(json::object body) {
  JsonOptions opts;
  opts.sortKeys = true;
  return toJson(body, opts);
}

// Sends one JSON POST and returns the body of a 200 answer.
Result<std::string> postJson(const Context::Ptr& ctx, HttpClient& client, HttpRequest req) {
  limitResponseBody(req);
  Result<HttpResponse> resp = client.send(ctx, req);
  if (!resp) return fail(wrapSendError(resp.error()));
  Result<std::string> body = limitedReadAll(*resp);
  if (!body) return failWrap(body.error(), "read response");
  if (resp->status != 200) return fail(apiStatusError(resp->status, *body));
  return body;
}

}  // namespace

Result<std::string> WebResearcher::completeLLM(const Context::Ptr& ctx, const std::string& system,
                                               const std::string& prompt) {
  auto d = Context::withTimeout(ctx, settings.timeouts.completion);
  const std::string id = asciiLower(agentCfg.Backend);
  Result<std::string> out = fail("");
  if (id == "api") {
    out = completeLLMAnthropic(d, agentCfg.AnthropicKey, agentCfg.Model, system, prompt);
  } else if (id == "openai") {
    out = completeLLMOpenAICompat(d,
                                  trimTrailingSlashes(agentCfg.OpenAIBaseURL) + "/chat/completions",
                                  agentCfg.OpenAIKey, agentCfg.OpenAIModel, system, prompt);
  } else if (id == "lmstudio") {
    out = completeLLMOpenAICompat(d, agentCfg.LMStudioBaseURL + "/v1/chat/completions",
                                  agentCfg.LMStudioKey, agentCfg.LMStudioModel, system, prompt);
  } else if (id == "claude-cli") {
    out = completeLLMClaudeCLI(d, agentCfg.ClaudeCLIPath, system, prompt);
  } else {
    out = failf("no LLM backend configured (QUILLOR_AGENT={})", quote(id));
  }
  d->cancel();
  return out;
}

Result<std::string> WebResearcher::completeLLMOpenAICompat(
    const Context::Ptr& ctx, const std::string& endpoint, const std::string& key,
    const std::string& model, const std::string& system, const std::string& prompt) {
  json::object body;
  body["model"] = model;
  body["messages"] = json::array{json::object{{"role", "system"}, {"content", system}},
                                 json::object{{"role", "user"}, {"content", prompt}}};
  HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);
  req.body = requestBody(std::move(body));
  Result<std::string> reply = postJson(ctx, http_, std::move(req));
  if (!reply) return reply;

  auto parsed = parseJson(*reply);
  if (!parsed) return failWrap(parsed.error(), "parse response");
  struct Choice {
    std::string content;
  };
  std::vector<Choice> choices;
  JsonDecoder d(*parsed);
  d.records("choices", choices, [](JsonDecoder& c, Choice& out) {
    c.object("message", [&](JsonDecoder& m) { m.field("content", out.content); });
  });
  if (!d.ok()) return failWrap(d.error(), "parse response");
  if (choices.empty()) return fail("empty choices in response");
  return choices.front().content;
}

Result<std::string> WebResearcher::completeLLMAnthropic(const Context::Ptr& ctx,
                                                        const std::string& key,
                                                        const std::string& model,
                                                        const std::string& system,
                                                        const std::string& prompt) {
  if (key.empty()) return fail("ANTHROPIC_API_KEY not set");
  json::object body;
  body["model"] = model;
  body["max_tokens"] = kCompletionMaxTokens;
  body["system"] = system;
  body["messages"] = json::array{json::object{{"role", "user"}, {"content", prompt}}};
  HttpRequest req;
  req.method = "POST";
  req.url = trimTrailingSlashes(settings.anthropicBaseURL) + "/v1/messages";
  req.headers = {{"Content-Type", "application/json"},
                 {"x-api-key", key},
                 {"anthropic-version", std::string(kAnthropicVersion)}};
  req.body = requestBody(std::move(body));
  Result<std::string> reply = postJson(ctx, http_, std::move(req));
  if (!reply) return reply;

  auto parsed = parseJson(*reply);
  if (!parsed) return failWrap(parsed.error(), "parse response");
  struct Block {
    std::string text;
  };
  std::vector<Block> blocks;
  JsonDecoder d(*parsed);
  d.records("content", blocks, [](JsonDecoder& c, Block& out) { c.field("text", out.text); });
  if (!d.ok()) return failWrap(d.error(), "parse response");
  if (blocks.empty()) return fail("empty content in response");
  return blocks.front().text;
}

Result<std::string> WebResearcher::completeLLMClaudeCLI(const Context::Ptr& ctx,
                                                        const std::string& toolPath,
                                                        const std::string& system,
                                                        const std::string& prompt) {
  if (toolPath.empty()) return fail("claude CLI path not configured");
  const std::string input = system + "\n\n" + prompt;
  QLOG("[research] Spawning Claude CLI for synthesis ({} chars prompt)", input.size());
  auto out = runClaudeCLI(ctx, toolPath, {"-p", "--output-format", "json"}, input, std::nullopt);
  if (!out) return fail(out.error());
  CLIAnswer answer = parseClaudeOutput(*out);
  if (answer.decoded) return answer.text;
  return std::string(trimSpace(*out));
}

}  // namespace quillor
