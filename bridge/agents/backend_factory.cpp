#include "bridge/agents/backend_factory.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text_format.h"

namespace quillor {

namespace {

/// Why backend `id` cannot be built with `cfg`; none when it can.
std::optional<std::string> precondition(const std::string& id, const AgentConfig& cfg) {
  if (id == "api") {
    if (cfg.AnthropicKey.empty()) return "ANTHROPIC_API_KEY is missing";
  } else if (id == "codex") {
    if (!isExecutableAvailable(cfg.CodexCLIPath)) {
      return fmt::format("Codex CLI not found at {}", quote(cfg.CodexCLIPath));
    }
  } else if (id == "openai") {
    if (cfg.OpenAIKey.empty()) return "OPENAI_API_KEY is missing";
  } else if (id == "claude-cli") {
    if (!isExecutableAvailable(cfg.ClaudeCLIPath)) {
      return fmt::format("Claude CLI not found at {}", quote(cfg.ClaudeCLIPath));
    }
  } else if (id == "gemini-cli") {
    if (!isExecutableAvailable(cfg.GeminiCLIPath)) {
      return fmt::format("Gemini CLI not found at {}", quote(cfg.GeminiCLIPath));
    }
  }
  return std::nullopt;
}

void logBuilt(const std::string& id, const AgentConfig& cfg) {
  if (id == "api") {
    QLOG("[agent] Using Anthropic API backend (model={})", cfg.Model);
  } else if (id == "codex") {
    QLOG("[agent] Using Codex CLI backend (path={})", cfg.CodexCLIPath);
  } else if (id == "openai") {
    QLOG("[agent] Using OpenAI backend (model={}, url={})", cfg.OpenAIModel, cfg.OpenAIBaseURL);
  } else if (id == "lmstudio") {
    QLOG("[agent] Using LM Studio backend (url={}, research={}, chat={})", cfg.LMStudioBaseURL,
         cfg.LMStudioModel, cfg.LMStudioChatModel);
  } else if (id == "claude-cli") {
    QLOG("[agent] Using Claude CLI backend (path={}, model={}, chatModel={}, buildModel={})",
         cfg.ClaudeCLIPath, cfg.Model, cfg.ChatModel, cfg.BuildModel);
  } else if (id == "gemini-cli") {
    QLOG("[agent] Using Gemini CLI backend (path={})", cfg.GeminiCLIPath);
  } else if (id == "applescript") {
    QLOG("[agent] Using AppleScript backend");
  }
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

}  // namespace

BackendRegistry& BackendRegistry::global() {
  static BackendRegistry* registry = new BackendRegistry();  // never destroyed
  return *registry;
}

BackendBuilder BackendRegistry::set(const std::string& id, BackendBuilder fn) {
  std::lock_guard<std::mutex> g(mu_);
  BackendBuilder previous;
  if (auto it = builders_.find(id); it != builders_.end()) {
    previous = std::move(it->second);
    builders_.erase(it);
  }
  if (fn) builders_.emplace(id, std::move(fn));
  return previous;
}

BackendBuilder BackendRegistry::find(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = builders_.find(id);
  return it == builders_.end() ? BackendBuilder() : it->second;
}

void registerBackendBuilder(const std::string& id, BackendBuilder fn) {
  BackendRegistry::global().set(id, std::move(fn));
}

Result<std::shared_ptr<AgentBackend>> buildAgentBackend(std::string_view name, bridge& b,
                                                        const AgentConfig& cfg) {
  const std::string id = normalizeBackendName(name);
  if (id.empty()) return fail("backend is empty");
  if (!isBackendId(id)) return failf("unknown backend {}", quote(name));
  if (auto reason = precondition(id, cfg)) return fail(std::move(*reason));

  BackendBuilder builder = BackendRegistry::global().find(id);
  if (!builder) return fail(std::string(kBackendNotInBuild));
  auto built = builder(b, cfg);
  if (!built) return fail(built.error());
  if (*built == nullptr) return fail(std::string(kBackendNotInBuild));
  logBuilt(id, cfg);
  return built;
}

ChosenBackend newAgentBackend(bridge& b, const AgentConfig& cfg) {
  const std::vector<std::string> order =
      parseBackendPriority(joinComma(cfg.BackendPriority), cfg.Backend);
  for (size_t i = 0; i < order.size(); ++i) {
    auto built = buildAgentBackend(order[i], b, cfg);
    if (!built) {
      QLOG("[agent] Skipping backend {}: {}", quote(order[i]), built.error());
      continue;
    }
    if (i > 0) QLOG("[agent] Primary backend unavailable, falling back to {}", quote(order[i]));
    return {std::move(*built), order[i]};
  }
  QLOG("[agent] No agent backend could be built");
  return {};
}

}  // namespace quillor
