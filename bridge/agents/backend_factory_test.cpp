#include "bridge/agents/backend_factory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "bridge/link/bridge.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::writeFile;

class FakeBackend : public AgentBackend {
 public:
  FakeBackend(std::string name, AgentConfig cfg) : name_(std::move(name)), cfg_(std::move(cfg)) {}
  Status HandleMessage(const Context::Ptr&, const std::string&, const std::string&) override {
    return {};
  }
  Result<std::string> HandleSync(const Context::Ptr&, const std::string& prompt,
                                 const std::string&) override {
    return prompt;
  }
  std::string Name() const override { return name_; }
  const AgentConfig& config() const { return cfg_; }

 private:
  std::string name_;
  AgentConfig cfg_;
};

/// Registers a fake builder for every backend id and removes them again.
class BackendFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view id : kBackendIds) registerFake(std::string(id));
  }
  void TearDown() override {
    for (std::string_view id : kBackendIds) BackendRegistry::global().set(std::string(id), {});
  }

  void registerFake(const std::string& id) {
    registerBackendBuilder(
        id, [this, id](bridge& b, const AgentConfig& cfg) -> Result<std::shared_ptr<AgentBackend>> {
          EXPECT_EQ(&b, bridge_.get());
          return std::make_shared<FakeBackend>(id, cfg);
        });
  }

  std::string exe(const std::string& name, int mode = 0755) {
    const std::string p = dir_.file(name);
    writeFile(p, "#!/bin/sh\nexit 0\n", mode);
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
    return p;
  }

  /// A configuration with nothing available: no tools, no keys.
  AgentConfig bare() {
    AgentConfig c;
    c.Model = "claude-m";
    c.ClaudeCLIPath = dir_.file("no-claude");
    c.LMStudioBaseURL = "http://127.0.0.1:1234";
    c.LMStudioModel = "research-m";
    c.LMStudioChatModel = "chat-m";
    c.OpenAIModel = "gpt-4o";
    c.OpenAIBaseURL = "https://api.openai.com/v1";
    c.BackendPriority = parseBackendPriority("", "");
    return c;
  }

  TempDir dir_;
  std::shared_ptr<bridge> bridge_ = newBridge("http://127.0.0.1:9", "");
};

TEST_F(BackendFactoryTest, RefusalReasons) {
  const std::string plain = exe("plain", 0644);
  ASSERT_TRUE(ensureDir(dir_.file("adir"), 0755));
  struct Case {
    std::string name;
    std::function<void(AgentConfig&)> setup;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", {}, "backend is empty"},
      {" \t", {}, "backend is empty"},
      {" Bogus", {}, "unknown backend \" Bogus\""},
      {"api", {}, "ANTHROPIC_API_KEY is missing"},
      {"Anthropic", {}, "ANTHROPIC_API_KEY is missing"},
      {"openai", {}, "OPENAI_API_KEY is missing"},
      {"chatgpt", {}, "OPENAI_API_KEY is missing"},
      {"codex", {}, "Codex CLI not found at \"\""},
      {"codex", [&](AgentConfig& c) { c.CodexCLIPath = plain; },
       "Codex CLI not found at \"" + plain + "\""},
      {"claude-cli", {}, "Claude CLI not found at \"" + dir_.file("no-claude") + "\""},
      {"claude-cli", [&](AgentConfig& c) { c.ClaudeCLIPath = dir_.file("adir"); },
       "Claude CLI not found at \"" + dir_.file("adir") + "\""},
      {"gemini-cli", [&](AgentConfig& c) { c.GeminiCLIPath = "no-such-gemini-tool"; },
       "Gemini CLI not found at \"no-such-gemini-tool\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentConfig cfg = bare();
    if (tc.setup) tc.setup(cfg);
    LogCapture log;
    auto built = buildAgentBackend(tc.name, *bridge_, cfg);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), tc.reason);
    EXPECT_EQ(log.size(), 0u) << log.text();
  }
}

TEST_F(BackendFactoryTest, BuildsAndLogsEachBackend) {
  AgentConfig cfg = bare();
  cfg.AnthropicKey = "ant";
  cfg.OpenAIKey = "oai";
  cfg.ClaudeCLIPath = exe("claude");
  cfg.CodexCLIPath = exe("codex");
  cfg.GeminiCLIPath = exe("gemini");
  cfg.ChatModel = "chat";
  cfg.BuildModel = "build";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"anthropic", "[agent] Using Anthropic API backend (model=claude-m)"},
      {"Codex", "[agent] Using Codex CLI backend (path=" + cfg.CodexCLIPath + ")"},
      {" ChatGPT", "[agent] Using OpenAI backend (model=gpt-4o, url=https://api.openai.com/v1)"},
      {"ollama",
       "[agent] Using LM Studio backend (url=http://127.0.0.1:1234, research=research-m, "
       "chat=chat-m)"},
      {"claude-cli", "[agent] Using Claude CLI backend (path=" + cfg.ClaudeCLIPath +
                         ", model=claude-m, chatModel=chat, buildModel=build)"},
      {"gemini-cli", "[agent] Using Gemini CLI backend (path=" + cfg.GeminiCLIPath + ")"},
      {"applescript", "[agent] Using AppleScript backend"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    auto built = buildAgentBackend(name, *bridge_, cfg);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    EXPECT_EQ((*built)->Name(), normalizeBackendName(name));
    EXPECT_EQ(static_cast<FakeBackend&>(**built).config(), cfg);
    EXPECT_EQ(log.messages(), std::vector<std::string>{line});
  }
  // Every request builds a new object.
  auto a = buildAgentBackend("lmstudio", *bridge_, cfg);
  auto b = buildAgentBackend("lmstudio", *bridge_, cfg);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

TEST_F(BackendFactoryTest, BackendsWithoutBuilderOrWithFailingBuilder) {
  AgentConfig cfg = bare();
  cfg.AnthropicKey = "ant";
  BackendRegistry::global().set("api", {});
  auto built = buildAgentBackend("api", *bridge_, cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "not available in this build");

  // Preconditions are still reported first.
  cfg.AnthropicKey.clear();
  EXPECT_EQ(buildAgentBackend("api", *bridge_, cfg).error().message(),
            "ANTHROPIC_API_KEY is missing");

  registerBackendBuilder("lmstudio",
                         [](bridge&, const AgentConfig&) -> Result<std::shared_ptr<AgentBackend>> {
                           return fail("create HTTP client: out of handles");
                         });
  LogCapture log;
  built = buildAgentBackend("lmstudio", *bridge_, cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "create HTTP client: out of handles");
  registerBackendBuilder("lmstudio",
                         [](bridge&, const AgentConfig&) -> Result<std::shared_ptr<AgentBackend>> {
                           return std::shared_ptr<AgentBackend>();
                         });
  EXPECT_EQ(buildAgentBackend("lmstudio", *bridge_, cfg).error().message(),
            "not available in this build");
  EXPECT_EQ(log.count("[agent] Using"), 0) << log.text();
}

TEST_F(BackendFactoryTest, StartupChoiceWithNothingAvailableFallsBackToLMStudio) {
  LogCapture log;
  ChosenBackend chosen = newAgentBackend(*bridge_, bare());
  ASSERT_NE(chosen.backend, nullptr);
  EXPECT_EQ(chosen.id, "lmstudio");
  EXPECT_EQ(chosen.backend->Name(), "lmstudio");
  const std::vector<std::string> want = {
      "[agent] Skipping backend \"claude-cli\": Claude CLI not found at \"" +
          dir_.file("no-claude") + "\"",
      "[agent] Skipping backend \"gemini-cli\": Gemini CLI not found at \"\"",
      "[agent] Skipping backend \"codex\": Codex CLI not found at \"\"",
      "[agent] Skipping backend \"openai\": OPENAI_API_KEY is missing",
      "[agent] Skipping backend \"api\": ANTHROPIC_API_KEY is missing",
      "[agent] Using LM Studio backend (url=http://127.0.0.1:1234, research=research-m, "
      "chat=chat-m)",
      "[agent] Primary backend unavailable, falling back to \"lmstudio\"",
  };
  EXPECT_EQ(log.messages(), want);
}

TEST_F(BackendFactoryTest, StartupChoiceNormalisesARawList) {
  struct Case {
    std::string name;
    std::string backend;
    std::vector<std::string> priority;
    bool codex, anthropicKey;
    std::string want;
    bool fallbackLogged;
  };
  const std::vector<Case> cases = {
      {"raw file list, first available", "", {"Codex", "bogus"}, true, false, "codex", false},
      {"raw file list, first missing", "", {"Codex", "bogus"}, false, false, "claude-cli", true},
      {"primary before the list", "Anthropic", {"codex"}, true, true, "api", false},
      {"primary unavailable", "anthropic", {"codex"}, true, false, "codex", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AgentConfig cfg = bare();
    cfg.Backend = tc.backend;
    cfg.BackendPriority = tc.priority;
    if (tc.codex) cfg.CodexCLIPath = exe("codex");
    if (tc.anthropicKey) cfg.AnthropicKey = "ant";
    if (tc.want == "claude-cli") cfg.ClaudeCLIPath = exe("claude");
    LogCapture log;
    ChosenBackend chosen = newAgentBackend(*bridge_, cfg);
    EXPECT_EQ(chosen.id, tc.want);
    ASSERT_NE(chosen.backend, nullptr);
    EXPECT_EQ(chosen.backend->Name(), tc.want);
    EXPECT_EQ(log.count("[agent] Primary backend unavailable, falling back to \"" + tc.want + "\""),
              tc.fallbackLogged ? 1 : 0)
        << log.text();
    EXPECT_EQ(log.count("bogus"), 0) << log.text();  // parsing dropped it
  }
}

TEST_F(BackendFactoryTest, StartupChoiceWithoutAnyBuilder) {
  for (std::string_view id : kBackendIds) BackendRegistry::global().set(std::string(id), {});
  LogCapture log;
  ChosenBackend chosen = newAgentBackend(*bridge_, bare());
  EXPECT_EQ(chosen.backend, nullptr);
  EXPECT_EQ(chosen.id, "");
  EXPECT_EQ(log.count("[agent] Skipping backend \"lmstudio\": not available in this build"), 1);
  EXPECT_EQ(log.count("[agent] Skipping backend \"applescript\": not available in this build"), 1);
  EXPECT_EQ(log.messages().back(), "[agent] No agent backend could be built");
}

}  // namespace
}  // namespace quillor
