/*
 * Tests client registration against a temporary home. One parameterised suite runs the same merge
 * checks on the Claude Desktop and Gemini files. Separate tests cover the Claude and Gemini
 * entries, detection, the Codex runs through fake programs, and the ChatGPT payload. Small helpers
 * write files before each set-up and read back what it produced.
 */
#include "app/core/client_registration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/setup_tools_test_support.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::FakePrograms;
using testing::FakeTools;

// A file that does not parse gives an empty object, so the checks that follow fail instead of
// crashing.
QJsonObject readJson(const QString& path) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(testing::readFile(path.toStdString())))
      .object();
}

// Files are written with mode 0644, so the later mode check shows that 0600 came from the set-up.
void writeText(const QString& path, const std::string& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  testing::writeFile(path.toStdString(), text, 0644);
}

// Starts from the defaults and only flips the playwright entry; the other servers keep their
// default state.
Config configWithPlaywright(bool on) {
  Config c = Config::defaults();
  for (ExternalMcpConfig& s : c.externalMcpServers) {
    if (s.id == "playwright") s.enabled = on;
  }
  return c;
}

// One table for the two merged files: what stays, what is replaced.
struct MergedClient {
  const char* name;
  // Each row pairs a path function with its set-up, so the same checks run on both files.
  QString (*path)(const QString&);
  SetupOutcome (*setup)(const QString&, const Config&, const SetupTools&);
  // The title a successful set-up must report.
  const char* okTitle;
};

class MergedClientFile : public ::testing::TestWithParam<MergedClient> {};

// The existing file holds a top-level theme and list, an unrelated server with its own env, and an
// old quillor entry with a member the new entry lacks.
TEST_P(MergedClientFile, KeepsOtherKeysAndServersAndReplacesTheOldEntryWhole) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  const QString path = GetParam().path(h);
  writeText(path, R"({"theme": "dark", "numbers": [1, 2.5],
    "mcpServers": {"other": {"command": "other-server", "env": {"K": "v"}},
                   "quillor": {"command": "/old/bridge", "stale": true}}})");
  FakeTools fake;
  const SetupOutcome out = GetParam().setup(h, Config::defaults(), fake.tools());
  EXPECT_TRUE(out.ok) << out.message.toStdString();
  EXPECT_EQ(out.title, GetParam().okTitle);

  const QJsonObject root = readJson(path);
  EXPECT_EQ(root["theme"].toString(), "dark");
  // Both the whole number and 2.5 must survive the read and rewrite unchanged.
  EXPECT_EQ(root["numbers"].toArray(), (QJsonArray{1, 2.5}));
  const QJsonObject servers = root["mcpServers"].toObject();
  EXPECT_EQ(servers["other"].toObject(),
            (QJsonObject{{"command", "other-server"}, {"env", QJsonObject{{"K", "v"}}}}));
  const QJsonObject entry = servers["quillor"].toObject();
  EXPECT_FALSE(entry.contains("stale"));
  EXPECT_EQ(entry["command"].toString(), fake.bridge);
  struct stat st {};
  ASSERT_EQ(::stat(path.toStdString().c_str(), &st), 0);
  // Only the permission bits are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No backup of a file that parsed.
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({"*.bak-*"}, QDir::Files).size(), 0);
}

TEST_P(MergedClientFile, BrokenFileIsBackedUpBeforeItIsReplaced) {
  // Tests three kinds of unusable file: one cut off mid-object, one with an array at the top
  // level, and one whose mcpServers member is text. Each case must end with one backup holding the
  // exact old bytes and a new file holding the entry.
  for (const std::string& broken :
       {std::string("{\"mcpServers\": {\"other\": "), std::string("[1, 2]"),
        std::string("{\"mcpServers\": \"text\", \"keep\": 1}")}) {
    SCOPED_TRACE(broken);
    // Each round gets a fresh home, so exactly one backup is expected per case.
    AppHome home;
    const QString h = QString::fromStdString(home.path());
    const QString path = GetParam().path(h);
    writeText(path, broken);
    const SetupOutcome out = GetParam().setup(h, Config::defaults(), FakeTools().tools());
    EXPECT_TRUE(out.ok) << out.message.toStdString();

    const QDir dir(QFileInfo(path).absolutePath());
    const QStringList backups = dir.entryList({QFileInfo(path).fileName() + ".bak-*"}, QDir::Files);
    ASSERT_EQ(backups.size(), 1);
    EXPECT_EQ(testing::readFile(dir.filePath(backups[0]).toStdString()), broken);
    EXPECT_TRUE(readJson(path)["mcpServers"].toObject().contains("quillor"));
  }
}

TEST_P(MergedClientFile, MissingFolderIsCreatedAndAWriteFailureIsReported) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  // No folder exists yet in this home, so the set-up has to create it.
  EXPECT_TRUE(GetParam().setup(h, Config::defaults(), FakeTools().tools()).ok);
  EXPECT_TRUE(readJson(GetParam().path(h))["mcpServers"].toObject().contains("quillor"));

  // A folder where the file should be: the write fails and says so.
  AppHome other;
  const QString oh = QString::fromStdString(other.path());
  // mkpath on the file's own path leaves a directory there, which the atomic write cannot replace.
  QDir().mkpath(GetParam().path(oh));
  const SetupOutcome out = GetParam().setup(oh, Config::defaults(), FakeTools().tools());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.title, "Setup Failed");
  // The expected prefix depends on the row's name, because the two set-ups word their failure
  // differently.
  EXPECT_TRUE(out.message.startsWith(GetParam().name == std::string("claude")
                                         ? "Could not write Claude config: "
                                         : "Could not write Gemini settings: "))
      << out.message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Clients, MergedClientFile,
                         ::testing::Values(MergedClient{"claude", claudeDesktopConfigPath,
                                                        setupClaudeDesktopConfig,
                                                        "Claude Desktop Updated"},
                                           MergedClient{"gemini", geminiSettingsPath,
                                                        setupGeminiConfig, "Gemini CLI Updated"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientRegistration, ClaudeEntryCarriesAutoApproveClaudePathAndPinnedPlaywright) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  FakeTools fake;
  fake.claude = "/home/u/.local/bin/claude";
  fake.npx = "/usr/local/bin/npx";
  ASSERT_TRUE(setupClaudeDesktopConfig(h, configWithPlaywright(true), fake.tools()).ok);
  const QJsonObject servers = readJson(claudeDesktopConfigPath(h))["mcpServers"].toObject();
  const QJsonObject entry = servers["quillor"].toObject();
  EXPECT_EQ(entry["args"].toArray(), QJsonArray());
  EXPECT_EQ(entry["env"].toObject(),
            (QJsonObject{{"QUILLOR_AGENT", "claude-cli"},
                         {"QUILLOR_CLAUDE_CLI", "/home/u/.local/bin/claude"}}));
  const QJsonArray approve = entry["autoApprove"].toArray();
  // Checking the length and both ends also checks the list's order.
  ASSERT_EQ(approve.size(), 44);
  EXPECT_EQ(approve.first().toString(), "hardware_camera_take_photo");
  EXPECT_EQ(approve.last().toString(), "package_list");
  EXPECT_EQ(servers["playwright"].toObject(),
            (QJsonObject{{"command", "/usr/local/bin/npx"},
                         {"args", QJsonArray{playwrightMCPPackage()}}}));
  // The package handed to npx must carry a fixed version rather than the latest tag.
  EXPECT_FALSE(playwrightMCPPackage().contains("@latest"));

  // Playwright switched off: an existing entry of the user's stays as it is.
  AppHome second;
  const QString h2 = QString::fromStdString(second.path());
  // The user's own entry, with its plain command, must come back unchanged when Playwright is off.
  writeText(claudeDesktopConfigPath(h2), R"({"mcpServers": {"playwright": {"command": "mine"}}})");
  ASSERT_TRUE(setupClaudeDesktopConfig(h2, configWithPlaywright(false), fake.tools()).ok);
  EXPECT_EQ(readJson(claudeDesktopConfigPath(h2))["mcpServers"].toObject()["playwright"],
            (QJsonObject{{"command", "mine"}}));
}

TEST(ClientRegistration, GeminiEntryRunsAgentModeWithThePhoneURL) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  Config c = configWithPlaywright(true);
  c.quillorURL = "http://127.0.0.1:9999";
  FakeTools fake;
  fake.npx = "/usr/local/bin/npx";
  ASSERT_TRUE(setupGeminiConfig(h, c, fake.tools()).ok);
  const QJsonObject servers = readJson(geminiSettingsPath(h))["mcpServers"].toObject();
  // Playwright is on and npx is found, yet the Gemini file gets no playwright entry.
  EXPECT_FALSE(servers.contains("playwright"));
  EXPECT_EQ(servers["quillor"].toObject(),
            (QJsonObject{{"command", fake.bridge},
                         {"args", QJsonArray{"--agent-mode"}},
                         {"env", QJsonObject{{"QUILLOR_AGENT", "gemini-cli"},
                                             {"QUILLOR_URL", "http://127.0.0.1:9999"}}}}));
}

TEST(ClientRegistration, DetectionFindsOnlyFilesThatHoldTheEntry) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  EXPECT_TRUE(detectConfiguredClients(h).isEmpty());
  // A null entry still counts for Claude, while a Gemini file holding only another server does
  // not. The Codex file is matched on its table header.
  writeText(claudeDesktopConfigPath(h), R"({"mcpServers": {"quillor": null}})");
  writeText(geminiSettingsPath(h), R"({"mcpServers": {"other": {}}})");
  writeText(codexConfigPath(h), "[mcp_servers.quillor]\ncommand = \"x\"\n");
  EXPECT_EQ(detectConfiguredClients(h), (QSet<QString>{"claude-desktop", "codex"}));
  // Breaking the Claude file drops it from the result without an error, and giving Gemini an empty
  // entry adds it.
  writeText(claudeDesktopConfigPath(h), "{broken");
  writeText(geminiSettingsPath(h), R"({"mcpServers": {"quillor": {}}})");
  EXPECT_EQ(detectConfiguredClients(h), (QSet<QString>{"gemini-cli-client", "codex"}));
}

TEST(ClientRegistration, CodexIsRemovedThenAddedWithEachArgumentWhole) {
  FakePrograms programs;
  FakeTools fake;
  fake.codex = programs.add("codex", "exit 0");
  const SetupOutcome ok = setupCodexConfig(Context::background(), fake.tools());
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.title, "Codex Updated");
  EXPECT_EQ(ok.message, "QUILLOR MCP server configured for Codex CLI & Desktop.");
  // Each run is recorded as its arguments joined by "|". The bridge path contains a space and
  // still arrives as one argument.
  EXPECT_EQ(programs.runs("codex"),
            (QStringList{"mcp|remove|quillor|",
                         "mcp|add|quillor|--env|QUILLOR_AGENT=codex|--|/opt/quillor "
                         "bin/quillor-bridge|"}));

  // The removal may fail (no entry yet); the add's status decides.
  fake.codex = programs.add("codex2", R"(test "$2" = remove && exit 1; exit 3)");
  const SetupOutcome failed = setupCodexConfig(Context::background(), fake.tools());
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.title, "Setup Failed");
  EXPECT_EQ(failed.message, "codex mcp add returned exit code 3");

  // With no program at this path the tool cannot start, which gives a different message from a
  // non-zero exit.
  fake.codex = programs.path("missing-codex").c_str();
  const SetupOutcome cannot = setupCodexConfig(Context::background(), fake.tools());
  EXPECT_EQ(cannot.title, "Setup Failed");
  EXPECT_TRUE(cannot.message.startsWith("Could not run codex: ")) << cannot.message.toStdString();

  // With no codex found, the set-up reports it before running anything.
  fake.codex.reset();
  const SetupOutcome none = setupCodexConfig(Context::background(), fake.tools());
  EXPECT_EQ(none.title, "Codex Not Found");
  EXPECT_EQ(none.message,
            "Codex CLI was not detected. Install it with: npm install -g @openai/codex");
}

TEST(ClientRegistration, ChatGPTPayloadUsesThePrimaryBackend) {
  Config c = configWithPlaywright(false);
  // The primary backend is the first priority entry, not agentBackend, which stays claude-cli from
  // the defaults.
  c.agentBackendPriority = {"lmstudio", "claude-cli"};
  FakeTools fake;
  const QJsonObject payload =
      QJsonDocument::fromJson(chatGPTPayloadText(c, fake.tools()).toUtf8()).object();
  // With Playwright off, only the quillor entry remains.
  EXPECT_EQ(payload.keys(), QStringList{"quillor"});
  EXPECT_EQ(payload["quillor"].toObject()["env"].toObject(),
            (QJsonObject{{"QUILLOR_AGENT", "lmstudio"}}));
}

}  // namespace
}  // namespace quillor::app
