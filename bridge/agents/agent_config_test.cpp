/*
 * Tests how loadAgentConfig combines the shared config file, the environment (new and older
 * variable names) and the command line into an AgentConfig. It also tests how backend names and
 * priority lists are normalized, how LM Studio URLs are cleaned, and where each command-line tool
 * is looked up. The fixture points HOME and every tool folder into a temporary directory and
 * clears every agent variable, so results depend only on what each test writes. Table-driven cases
 * share one fixture, so each iteration first removes the config file and scopes its own variables.
 */
#include "bridge/agents/agent_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "common/paths.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

using Strings = std::vector<std::string>;

/// Every variable the agent configuration reads.
const Strings kAgentEnv = {"QUILLOR_AGENT",
                           "TOLVA_AGENT",
                           "QUILLOR_AGENT_PRIORITY",
                           "TOLVA_AGENT_PRIORITY",
                           "QUILLOR_MODEL",
                           "TOLVA_MODEL",
                           "QUILLOR_MODEL_CHAT",
                           "QUILLOR_MODEL_BUILD",
                           "QUILLOR_CLAUDE_CLI",
                           "TOLVA_CLAUDE_CLI",
                           "QUILLOR_LMSTUDIO_URL",
                           "QUILLOR_LMSTUDIO_MODEL",
                           "QUILLOR_LMSTUDIO_CHAT_MODEL",
                           "QUILLOR_LMSTUDIO_KEY",
                           "QUILLOR_OPENAI_MODEL",
                           "QUILLOR_OPENAI_URL",
                           "ANTHROPIC_API_KEY",
                           "OPENAI_API_KEY",
                           "GEMINI_API_KEY",
                           "GOOGLE_API_KEY"};

// The order loadAgentConfig yields when no backend and no priority list are given;
// parseBackendPriority appends whichever of these names a list leaves out, in this order.
const Strings kDefaultOrder = {"claude-cli", "gemini-cli", "codex",      "openai",
                               "api",        "lmstudio",   "applescript"};

/// A temporary home folder with no agent variables set, and tool folders
/// that hold only what a test puts there.
class AgentConfigTest : public ::testing::Test {
 protected:
  // Unsetting every name in kAgentEnv keeps the host's own agent settings out of the results; HOME
  // and the three tool folder lists all point inside home_, so detection only finds files the test
  // created.
  void SetUp() override {
    env_.set("HOME", home_.path());
    for (const std::string& name : kAgentEnv) env_.unset(name);
    tools_.home = home_.path();
    tools_.systemDirs = {home_.file("sys1"), home_.file("sys2")};
    tools_.lastDirs = {home_.file("last")};
  }

  // The support folder is created with mode 0700 before writing because the config file lives
  // inside it; a failed ensureDir stops the test at once.
  void writeConfig(const std::string& json) {
    const std::string path = configPath(home_.path());
    ASSERT_TRUE(ensureDir(supportDir(home_.path()), 0700));
    writeFile(path, json, 0600);
  }

  /// An executable (or, with `mode`, any) file at `rel` under the home folder.
  std::string tool(const std::string& rel, int mode = 0755) {
    // Parent folders are made first, so nested paths such as a node version's bin folder need no
    // setup; the chmod after writeFile makes the final mode exactly `mode`, so 0644 gives a file
    // that exists but cannot be run.
    const std::string path = home_.file(rel);
    EXPECT_TRUE(ensureDir(path.substr(0, path.rfind('/')), 0755));
    writeFile(path, "#!/bin/sh\nexit 0\n", mode);
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
  }

  // Passes the fixture's tool locations, so detection inside loadAgentConfig searches only the
  // temporary folders.
  AgentConfig load(const Strings& args = {}) { return loadAgentConfig(args, tools_); }

  TempDir home_;
  ScopedEnv env_;
  ToolLocations tools_;
};

// One table row: file is the config text to write or nullopt for no file, env holds the variables
// set just for this row, args is the command line, and check runs the assertions on the loaded
// config with the home path.
struct PrecedenceCase {
  std::string name;
  std::optional<std::string> file;
  std::vector<std::pair<std::string, std::string>> env;
  Strings args;
  std::function<void(const AgentConfig&, const std::string& home)> check;
};

TEST_F(AgentConfigTest, PrecedenceOfFileEnvironmentOldNamesAndFlag) {
  const std::vector<PrecedenceCase> cases = {
      {"defaults only",
       std::nullopt,
       {},
       {},
       [](const AgentConfig& c, const std::string& home) {
         // With no file, variables or flags, Backend stays empty and the Claude path defaults to
         // the home folder's .local/bin/claude even though nothing exists there. The codex and
         // gemini paths stay empty because detection finds nothing.
         EXPECT_EQ(c.Backend, "");
         EXPECT_EQ(c.BackendPriority, kDefaultOrder);
         EXPECT_EQ(c.Model, "claude-sonnet-4-5-20250929");
         EXPECT_EQ(c.ChatModel, "");
         EXPECT_EQ(c.BuildModel, "");
         EXPECT_EQ(c.ClaudeCLIPath, home + "/.local/bin/claude");
         EXPECT_EQ(c.CodexCLIPath, "");
         EXPECT_EQ(c.GeminiCLIPath, "");
         EXPECT_EQ(c.LMStudioBaseURL, "http://127.0.0.1:1234");
         EXPECT_EQ(c.LMStudioModel, "default");
         EXPECT_EQ(c.LMStudioChatModel, "default");
         EXPECT_EQ(c.OpenAIModel, "gpt-4o");
         EXPECT_EQ(c.OpenAIBaseURL, "https://api.openai.com/v1");
         EXPECT_EQ(c.AnthropicKey + c.OpenAIKey + c.GeminiKey + c.LMStudioKey, "");
         EXPECT_FALSE(c.AgentMode);
       }},
      {"file values, taken as written",
       R"({"agent_backend": "Anthropic ", "agent_backend_priority": ["Codex", "bogus"],
           "claude_model": "m-file", "claude_model_chat": "chat-file",
           "claude_model_build": "build-file", "claude_cli_path": "/opt/claude",
           "lmstudio_base_url": "http://box:1234/v1/", "lmstudio_model": "research-m",
           "openai_model": "gpt-x", "openai_base_url": "http://127.0.0.1:9/v1",
           "unknown_member": {"ignored": true},
           "llm_api_keys": [{"provider": "claude", "api_key": ""},
                            {"provider": "anthropic", "api_key": "ant-2"},
                            {"provider": "claude", "api_key": "ant-3"},
                            {"provider": "Google", "api_key": "ignored-case"},
                            {"provider": "google", "api_key": "goo-1"},
                            {"provider": "openai", "api_key": "oai-1"},
                            {"provider": "lmstudio", "api_key": "lm-1"},
                            {"provider": "mistral", "api_key": "nope"}]})",
       {},
       {},
       [](const AgentConfig& c, const std::string&) {
         EXPECT_EQ(c.Backend, "Anthropic ");
         EXPECT_EQ(c.BackendPriority, (Strings{"Codex", "bogus"}));
         EXPECT_EQ(c.Model, "m-file");
         EXPECT_EQ(c.ChatModel, "chat-file");
         EXPECT_EQ(c.BuildModel, "build-file");
         EXPECT_EQ(c.ClaudeCLIPath, "/opt/claude");
         EXPECT_EQ(c.LMStudioBaseURL, "http://box:1234");
         EXPECT_EQ(c.LMStudioModel, "research-m");
         // With no chat model of its own in the file, the LM Studio chat model takes the LM Studio
         // model.
         EXPECT_EQ(c.LMStudioChatModel, "research-m");
         EXPECT_EQ(c.OpenAIModel, "gpt-x");
         EXPECT_EQ(c.OpenAIBaseURL, "http://127.0.0.1:9/v1");
         // Each provider's key comes from its first entry with a non-empty key. "claude" and
         // "anthropic" both fill AnthropicKey, so the empty claude key is skipped and "ant-2"
         // beats the later "ant-3". Provider names match case-sensitively, so "Google" is ignored,
         // "google" fills GeminiKey, and "mistral" fills nothing.
         EXPECT_EQ(c.AnthropicKey, "ant-2");
         EXPECT_EQ(c.GeminiKey, "goo-1");
         EXPECT_EQ(c.OpenAIKey, "oai-1");
         EXPECT_EQ(c.LMStudioKey, "lm-1");
       }},
      {"environment replaces the file",
       R"({"agent_backend": "codex", "agent_backend_priority": ["codex"],
           "claude_model": "m-file", "claude_cli_path": "/opt/claude",
           "llm_api_keys": [{"provider": "anthropic", "api_key": "ant-file"},
                            {"provider": "gemini", "api_key": "gem-file"}]})",
       {{"QUILLOR_AGENT", "  ChatGPT  "},
        {"ANTHROPIC_API_KEY", "ant-env"},
        {"QUILLOR_MODEL", "m-env"},
        {"QUILLOR_MODEL_CHAT", "chat-env"},
        {"QUILLOR_MODEL_BUILD", "build-env"},
        {"QUILLOR_CLAUDE_CLI", "/env/claude"},
        {"QUILLOR_LMSTUDIO_URL", "http://127.0.0.1:5555/v1//"},
        {"QUILLOR_LMSTUDIO_MODEL", "lm-m"},
        {"QUILLOR_LMSTUDIO_CHAT_MODEL", "lm-chat"},
        {"QUILLOR_LMSTUDIO_KEY", "lm-env"},
        {"OPENAI_API_KEY", "oai-env"},
        {"GOOGLE_API_KEY", "goo-env"},
        {"QUILLOR_OPENAI_MODEL", "o-m"},
        {"QUILLOR_OPENAI_URL", "http://127.0.0.1:7/v1"},
        {"QUILLOR_AGENT_PRIORITY", "api"}},
       {},
       [](const AgentConfig& c, const std::string&) {
         // Values from the environment are normalized where file values are not: "  ChatGPT  "
         // becomes "openai".
         EXPECT_EQ(c.Backend, "openai");
         // The priority variable's "api" follows the primary backend "openai", and the rest of the
         // default order follows with both of those removed.
         EXPECT_EQ(c.BackendPriority, (Strings{"openai", "api", "claude-cli", "gemini-cli", "codex",
                                               "lmstudio", "applescript"}));
         EXPECT_EQ(c.AnthropicKey, "ant-env");
         EXPECT_EQ(c.Model, "m-env");
         EXPECT_EQ(c.ChatModel, "chat-env");
         EXPECT_EQ(c.BuildModel, "build-env");
         EXPECT_EQ(c.ClaudeCLIPath, "/env/claude");
         EXPECT_EQ(c.LMStudioBaseURL, "http://127.0.0.1:5555");
         EXPECT_EQ(c.LMStudioModel, "lm-m");
         EXPECT_EQ(c.LMStudioChatModel, "lm-chat");
         EXPECT_EQ(c.LMStudioKey, "lm-env");
         EXPECT_EQ(c.OpenAIKey, "oai-env");
         EXPECT_EQ(c.GeminiKey, "gem-file");  // Google only fills an empty key
         EXPECT_EQ(c.OpenAIModel, "o-m");
         EXPECT_EQ(c.OpenAIBaseURL, "http://127.0.0.1:7/v1");
       }},
      {"older names when the new ones are unset or empty",
       std::nullopt,
       {{"QUILLOR_AGENT", ""},
        {"TOLVA_AGENT", "Ollama"},
        {"TOLVA_AGENT_PRIORITY", "codex"},
        {"TOLVA_MODEL", "m-old"},
        {"TOLVA_CLAUDE_CLI", "/old/claude"}},
       {},
       [](const AgentConfig& c, const std::string&) {
         // An empty QUILLOR_AGENT counts as unset, so TOLVA_AGENT "Ollama" is used and normalizes
         // to "lmstudio", which then leads the list ahead of the older priority variable's
         // "codex".
         EXPECT_EQ(c.Backend, "lmstudio");
         EXPECT_EQ(c.BackendPriority, (Strings{"lmstudio", "codex", "claude-cli", "gemini-cli",
                                               "openai", "api", "applescript"}));
         EXPECT_EQ(c.Model, "m-old");
         EXPECT_EQ(c.ClaudeCLIPath, "/old/claude");
       }},
      {"new names win over the older ones",
       std::nullopt,
       {{"QUILLOR_AGENT", "codex"},
        {"TOLVA_AGENT", "api"},
        {"QUILLOR_AGENT_PRIORITY", "openai"},
        {"TOLVA_AGENT_PRIORITY", "gemini-cli"},
        {"QUILLOR_MODEL", "m-new"},
        {"TOLVA_MODEL", "m-old"},
        {"QUILLOR_CLAUDE_CLI", "/new/claude"},
        {"TOLVA_CLAUDE_CLI", "/old/claude"}},
       {},
       [](const AgentConfig& c, const std::string&) {
         // When both names are set the TOLVA_ values are ignored completely: neither "api" nor
         // "gemini-cli" moves up the list.
         EXPECT_EQ(c.Backend, "codex");
         EXPECT_EQ(c.BackendPriority, (Strings{"codex", "openai", "claude-cli", "gemini-cli", "api",
                                               "lmstudio", "applescript"}));
         EXPECT_EQ(c.Model, "m-new");
         EXPECT_EQ(c.ClaudeCLIPath, "/new/claude");
       }},
      {"priority variable with a repeated name and no backend",
       std::nullopt,
       {{"QUILLOR_AGENT_PRIORITY", "openai,openai"}},
       {},
       [](const AgentConfig& c, const std::string&) {
         // The repeated "openai" appears once, followed by the remaining default names in default
         // order.
         EXPECT_EQ(c.BackendPriority, (Strings{"openai", "claude-cli", "gemini-cli", "codex", "api",
                                               "lmstudio", "applescript"}));
       }},
      {"file backend as primary of the default list",
       R"({"agent_backend": "ChatGPT"})",
       {},
       {},
       [](const AgentConfig& c, const std::string&) {
         // The file backend is stored as written, yet it still picks the head of the priority
         // list: "ChatGPT" normalizes to "openai" for that purpose.
         EXPECT_EQ(c.Backend, "ChatGPT");
         EXPECT_EQ(c.BackendPriority, (Strings{"openai", "claude-cli", "gemini-cli", "codex", "api",
                                               "lmstudio", "applescript"}));
       }},
      {"an empty file list counts as none",
       R"({"agent_backend_priority": []})",
       {},
       {},
       [](const AgentConfig& c, const std::string&) {
         // An empty priority array behaves like an absent one and yields the default order.
         EXPECT_EQ(c.BackendPriority, kDefaultOrder);
       }},
      {"Gemini key: Google only while empty",
       std::nullopt,
       {{"GOOGLE_API_KEY", "goo"}},
       {},
       [](const AgentConfig& c, const std::string&) { EXPECT_EQ(c.GeminiKey, "goo"); }},
      {"Gemini key: the Gemini variable wins",
       std::nullopt,
       {{"GOOGLE_API_KEY", "goo"}, {"GEMINI_API_KEY", "gem"}},
       {},
       [](const AgentConfig& c, const std::string&) { EXPECT_EQ(c.GeminiKey, "gem"); }},
      {"a member of the wrong type voids the file",
       R"({"agent_backend": "codex", "claude_model": "m-file", "bridge_api_port": "8080",
           "llm_api_keys": [{"provider": "openai", "api_key": "oai"}]})",
       {},
       {},
       [](const AgentConfig& c, const std::string&) {
         // "bridge_api_port" with a type the decoder rejects makes the whole file fail to decode,
         // so even its well-typed members are dropped and every field keeps its default.
         EXPECT_EQ(c.Backend, "");
         EXPECT_EQ(c.Model, "claude-sonnet-4-5-20250929");
         EXPECT_EQ(c.OpenAIKey, "");
         EXPECT_EQ(c.BackendPriority, kDefaultOrder);
       }},
      {"exactly --agent-mode sets the flag",
       std::nullopt,
       {},
       {"--api-port", "--agent-mode"},
       [](const AgentConfig& c, const std::string&) { EXPECT_TRUE(c.AgentMode); }},
      {"a longer argument does not",
       std::nullopt,
       {},
       {"--agent-mode=1", "--agent-modes"},
       [](const AgentConfig& c, const std::string&) { EXPECT_FALSE(c.AgentMode); }},
  };

  // Each case starts with no config file, so a file from an earlier case cannot leak in; caseEnv
  // is declared inside the loop body, so the variables it sets are scoped to this iteration.
  for (const PrecedenceCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ::unlink(configPath(home_.path()).c_str());
    if (tc.file) writeConfig(*tc.file);
    ScopedEnv caseEnv;
    for (const auto& [name, value] : tc.env) caseEnv.set(name, value);
    tc.check(load(tc.args), home_.path());
  }
}

TEST_F(AgentConfigTest, SharedConfigReadingLogsOnlyDecodingFailures) {
  {
    LogCapture log;
    // A missing file yields defaults silently, while invalid JSON yields defaults and exactly one
    // log line.
    EXPECT_EQ(loadSharedConfig().AgentBackend, "");  // no file
    writeConfig("{not json");
    EXPECT_EQ(loadSharedConfig().AgentBackend, "");
    EXPECT_EQ(log.count("[agent] Cannot parse shared config: "), 1) << log.text();
  }
  {
    LogCapture log;
    // A member of the wrong type, here "playwright_enabled" as a string, also counts as a decoding
    // failure and is logged once.
    writeConfig(R"({"agent_backend": "codex", "playwright_enabled": "yes"})");
    EXPECT_EQ(loadSharedConfig().AgentBackend, "");
    EXPECT_EQ(log.count("[agent] Cannot parse shared config: "), 1) << log.text();
  }
  {
    LogCapture log;
    writeConfig(R"({"agent_backend": "codex"})");
    EXPECT_EQ(loadSharedConfig().AgentBackend, "codex");
    ::chmod(configPath(home_.path()).c_str(), 0);
    // Mode 0 makes the file unreadable for ordinary users, but root can still read it, so the
    // check is skipped then; the empty log shows that an unreadable file, unlike an undecodable
    // one, is not reported.
    if (::geteuid() != 0) {
      EXPECT_EQ(loadSharedConfig().AgentBackend, "");
    }
    EXPECT_EQ(log.size(), 0u) << log.text();
  }
  // With HOME unset, loadSharedConfig still returns defaults rather than failing.
  ScopedEnv noHome;
  noHome.unset("HOME");
  EXPECT_EQ(loadSharedConfig().AgentBackend, "");
}

// v22.3.0 wins over v9.11.2, which a plain string comparison would rank the other way round.
TEST_F(AgentConfigTest, ToolPathsFoundByDetection) {
  tool(".local/bin/codex");
  const std::string gemini = tool(".nvm/versions/node/v22.3.0/bin/gemini");
  tool(".nvm/versions/node/v9.11.2/bin/gemini");
  const AgentConfig c = load();
  EXPECT_EQ(c.CodexCLIPath, home_.file(".local/bin/codex"));
  EXPECT_EQ(c.GeminiCLIPath, gemini);
}

// Names are trimmed of surrounding whitespace, including tabs and newlines, and lowercased;
// ChatGPT, Anthropic and Ollama map to openai, api and lmstudio. Unknown names come back
// lowercased with inner spaces kept, so "chat gpt" is no alias.
TEST(BackendNames, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  ChatGPT ", "openai"},
      {"Anthropic", "api"},
      {"OLLAMA\t", "lmstudio"},
      {"Claude-CLI", "claude-cli"},
      {"Bogus Name", "bogus name"},
      {"", ""},
      {" \n ", ""},
      {"chat gpt", "chat gpt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeBackendName(in), want) << in;
}

// The primary goes first, then list entries in order, then the remaining default names. Entries
// are normalized, unknown or empty ones are dropped, and repeats are kept once. For "codex,
// chatgpt,foo,codex" with primary "anthropic" this gives api, codex, openai, then claude-cli,
// gemini-cli, lmstudio, applescript. An unknown primary such as "bogus" is dropped as well.
TEST(BackendNames, ParsePriority) {
  struct Case {
    std::string list, primary;
    Strings want;
  };
  const std::vector<Case> cases = {
      {"", "", kDefaultOrder},
      {"codex, chatgpt,foo,codex",
       "anthropic",
       {"api", "codex", "openai", "claude-cli", "gemini-cli", "lmstudio", "applescript"}},
      {"openai,openai",
       "",
       {"openai", "claude-cli", "gemini-cli", "codex", "api", "lmstudio", "applescript"}},
      {",, ,", "bogus", kDefaultOrder},
      {"APPLESCRIPT",
       "applescript",
       {"applescript", "claude-cli", "gemini-cli", "codex", "openai", "api", "lmstudio"}},
      {"lmstudio,ollama,api,anthropic,openai,chatgpt,codex,gemini-cli,claude-cli",
       "",
       {"lmstudio", "api", "openai", "codex", "gemini-cli", "claude-cli", "applescript"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseBackendPriority(c.list, c.primary), c.want) << c.list << " / " << c.primary;
  }
}

// Trailing slashes go first, then a single trailing /v1: "/v1/v1" keeps one "/v1", "/api" is
// untouched, and a bare "/v1" leaves the empty string.
TEST(BackendNames, CleanLMStudioBaseURL) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:1234/v1//", "http://h:1234"},
      {"http://h:1234/v1/v1", "http://h:1234/v1"},
      {"http://h:1234///", "http://h:1234"},
      {"http://h:1234/api", "http://h:1234/api"},
      {"/v1", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanLMStudioBaseURL(in), want) << in;
}

// An absolute path must name a file with execute permission, so a folder or a 0644 file fails.
// Bare names are searched on PATH, which holds only pathdir here, so "sh" is not found and the
// folder "adir" does not count.
TEST_F(AgentConfigTest, ExecutableCheck) {
  const std::string exe = tool("bin/runme");
  const std::string plain = tool("bin/plain", 0644);
  tool("pathdir/onpath");
  tool("pathdir/notexec", 0644);
  ASSERT_TRUE(ensureDir(home_.file("pathdir/adir"), 0755));
  env_.set("PATH", home_.file("pathdir"));

  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {exe, true},
      {plain, false},  // exists, but may not be run
      {home_.file("bin"), false},
      {home_.file("bin/missing"), false},
      {"onpath", true},
      {"notexec", false},
      {"adir", false},
      {"sh", false},  // not on this PATH
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(isExecutableAvailable(path), want) << path;
}

TEST(NodeVersions, NewestFirstComparedAsVersions) {
  EXPECT_EQ(sortNodeVersionsNewestFirst({"v9.11.2", "v22.1.0", "system", "v20.9.0", "v20.10.0",
                                         "v22.1.0-rc", "v100.0.0", "v020.0.1", "v20.10"}),
            (Strings{"v100.0.0", "v22.1.0", "v20.10.0", "v20.10", "v20.9.0", "v020.0.1", "v9.11.2",
                     "v22.1.0-rc", "system"}));
  EXPECT_EQ(sortNodeVersionsNewestFirst({}), Strings{});
}

// Gemini is sought in nvm node versions newest first, then the system folders, then the home
// folder's .local/bin, then the last folders. In the nvm versions only an executable file counts,
// so a 0644 copy in a newer version is passed over.
TEST_F(AgentConfigTest, GeminiLookupOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> files;  // relative path, mode
    std::string want;                                // relative; "" for none
  };
  const std::vector<Case> cases = {
      {"nothing installed", {}, ""},
      {"newest node version first",
       {{".nvm/versions/node/v9.11.2/bin/gemini", 0755},
        {".nvm/versions/node/v22.1.0/bin/gemini", 0755},
        {".nvm/versions/node/v20.0.0/bin/gemini", 0755},
        {"sys1/gemini", 0755}},
       ".nvm/versions/node/v22.1.0/bin/gemini"},
      {"a newer version that cannot run is passed over",
       {{".nvm/versions/node/v9.11.2/bin/gemini", 0755},
        {".nvm/versions/node/v22.1.0/bin/gemini", 0644}},
       ".nvm/versions/node/v9.11.2/bin/gemini"},
      {"system folders before the home folder's",
       {{"sys2/gemini", 0755}, {".local/bin/gemini", 0755}, {"last/gemini", 0755}},
       "sys2/gemini"},
      {"home folder before the last folders",
       {{".local/bin/gemini", 0755}, {"last/gemini", 0755}},
       ".local/bin/gemini"},
      {"last folders", {{"last/gemini", 0755}}, "last/gemini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh temporary home, so files from one case never affect another.
    TempDir home;
    ToolLocations t{home.path(), {home.file("sys1"), home.file("sys2")}, {home.file("last")}};
    for (const auto& [rel, mode] : c.files) {
      const std::string p = home.file(rel);
      ASSERT_TRUE(ensureDir(p.substr(0, p.rfind('/')), 0755));
      writeFile(p, "#!/bin/sh\n", mode);
      ::chmod(p.c_str(), static_cast<mode_t>(mode));
    }
    EXPECT_EQ(detectGeminiCLI(t), c.want.empty() ? "" : home.file(c.want));
  }
  // With no home folder and no folders to search, nothing is found.
  EXPECT_EQ(detectGeminiCLI(ToolLocations{std::nullopt, {}, {}}), "");
}

// Codex and Claude search the home folder's .local/bin first, unlike Gemini. Claude then tries nvm
// node versions, while Codex tries the system folders, where the non-executable sys1 copy is
// skipped in favour of sys2. Both end with the last folders. When nothing is found, Claude falls
// back to the .local/bin path even though no file exists there, while Codex returns empty.
TEST_F(AgentConfigTest, CodexAndClaudeLookupOrder) {
  EXPECT_EQ(detectCodexCLI(tools_), "");
  EXPECT_EQ(defaultClaudeCLIPath(tools_), home_.file(".local/bin/claude"));

  const std::string lastCodex = tool("last/codex");
  const std::string lastClaude = tool("last/claude");
  EXPECT_EQ(detectCodexCLI(tools_), lastCodex);
  EXPECT_EQ(defaultClaudeCLIPath(tools_), lastClaude);

  const std::string nodeClaude = tool(".nvm/versions/node/v20.1.0/bin/claude");
  const std::string sysCodex = tool("sys2/codex");
  tool("sys1/codex", 0644);
  EXPECT_EQ(detectCodexCLI(tools_), sysCodex);
  EXPECT_EQ(defaultClaudeCLIPath(tools_), nodeClaude);

  const std::string homeCodex = tool(".local/bin/codex");
  const std::string homeClaude = tool(".local/bin/claude");
  EXPECT_EQ(detectCodexCLI(tools_), homeCodex);
  EXPECT_EQ(defaultClaudeCLIPath(tools_), homeClaude);

  // Without a home folder Codex finds nothing even though sys2 and last hold executables, and the
  // Claude path falls back to the bare name "claude".
  const ToolLocations noHome{std::nullopt, tools_.systemDirs, tools_.lastDirs};
  EXPECT_EQ(detectCodexCLI(noHome), "");
  EXPECT_EQ(defaultClaudeCLIPath(noHome), "claude");
}

// safeEnv returns exactly PATH, HOME, TMPDIR, USER and LANG in that order, each as NAME=value. An
// unset variable still appears with an empty value, and any other variable, like SECRET_TOKEN
// here, is left out.
TEST(SafeEnv, FiveEntriesInOrder) {
  ScopedEnv env;
  env.set("PATH", "/p1:/p2");
  env.set("HOME", "/home/x");
  env.unset("TMPDIR");
  env.set("USER", "u");
  env.set("LANG", "C.UTF-8");
  env.set("SECRET_TOKEN", "must-not-leak");
  EXPECT_EQ(safeEnv(),
            (Strings{"PATH=/p1:/p2", "HOME=/home/x", "TMPDIR=", "USER=u", "LANG=C.UTF-8"}));
}

}  // namespace
}  // namespace quillor
