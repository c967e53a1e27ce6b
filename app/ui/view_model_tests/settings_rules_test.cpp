// The settings form's rules on its view-model alone, without a display:
// backend status lines, the order and its primary backend, keys and model
// fields as written to config.json, the client rows and their alerts, the
// optional tools' states, Docker Services and the Advanced lines.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <memory>

#include "app/core/client_registration.h"
#include "app/ui/settings/settings_view_model.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/setup_tools_test_support.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::FakePrograms;
using testing::FakeTools;

// Reads the saved backend order; a missing key gives an empty list.
QStringList order(const QJsonObject& file) {
  QStringList ids;
  for (const QJsonValue& v : file["agent_backend_priority"].toArray()) ids << v.toString();
  return ids;
}

// Returns an empty map for an unknown id, so checks on it read empty strings and false instead of
// crashing.
QVariantMap rowWithId(const QVariantList& rows, const QString& id) {
  for (const QVariant& r : rows) {
    if (r.toMap().value("id").toString() == id) return r.toMap();
  }
  return {};
}

class SettingsRules : public ::testing::Test {
 protected:
  // A view-model over the file as the app loads it, shown once.
  SettingsViewModel& open() {
    // Each call replaces the previous view-model, so a test can change the config or the fakes and
    // reopen. The callback records paths the model asks to open instead of opening them.
    vm = std::make_unique<SettingsViewModel>(Config::load(), fake.tools(), nullptr,
                                             [this](const QString& p) { opened << p; });
    // Showing the form starts its background checks, and settle waits for them.
    vm->appear();
    settle();
    return *vm;
  }
  // Waits for the background tasks (checks, set-ups) to hand back.
  void settle() {
    QElapsedTimer t;
    t.start();
    // Polls for at most 30 s, letting queued results arrive between short sleeps.
    while (vm->pendingTasks() > 0 && t.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      QThread::msleep(2);
    }
    // A fatal failure here returns only from settle, but it still marks the test failed.
    ASSERT_EQ(vm->pendingTasks(), 0);
  }

  AppHome home;
  FakePrograms programs;
  FakeTools fake;
  std::unique_ptr<SettingsViewModel> vm;
  QStringList opened;
};

TEST_F(SettingsRules, BackendStatusLinesFollowToolsAndKeys) {
  // The returned path of a fake codex that exits 0 is what its status text is expected to show.
  const QString codex = programs.add("codex", "exit 0");
  const struct {
    const char* name;
    bool claude, gemini, codexFound;
    QJsonArray keys;
    // id -> status text, available, CLI found
    std::vector<std::tuple<QString, QString, bool, bool>> rows;
  } cases[] = {
      {"nothing",
       false,
       false,
       false,
       {},
       {{"claude-cli", "Not found", false, false},
        {"gemini-cli", "Not found -- install: npm i -g @google/gemini-cli", false, false},
        {"codex", "Not found", false, false},
        {"openai", "Key needed", false, false},
        {"api", "Key needed", false, false},
        {"lmstudio", "No key needed", true, false},
        {"applescript", "Built-in", true, false}}},
      {"tools, no keys",
       true,
       true,
       true,
       {},
       {{"claude-cli", "/bin/claude", true, true},
        {"gemini-cli", "/bin/gemini", true, true},
        {"codex", codex + " (OpenAI key needed)", false, true}}},
      {"keys",
       false,
       false,
       true,
       {QJsonObject{{"provider", "openai"}, {"api_key", "sk-1"}},
        QJsonObject{{"provider", "anthropic"}, {"api_key", "sk-2"}}},
       {{"codex", codex, true, true},
        {"openai", "Key configured", true, false},
        {"api", "Key configured", true, false}}},
      {"an empty key is no key",
       false,
       false,
       false,
       {QJsonObject{{"provider", "openai"}, {"api_key", ""}}},
       {{"openai", "Key needed", false, false}}},
  };
  // Every case rewrites the config with only its keys and sets all three fakes, so no case
  // inherits state from the one before. Only the rows each case lists are checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.claude = c.claude ? std::optional<QString>("/bin/claude") : std::nullopt;
    fake.gemini = c.gemini ? std::optional<QString>("/bin/gemini") : std::nullopt;
    fake.codex = c.codexFound ? std::optional<QString>(codex) : std::nullopt;
    // In the "keys" case, an openai key makes both the openai and codex rows available, and an
    // anthropic key makes the api row available.
    home.writeConfig(QJsonObject{{"llm_api_keys", c.keys}});
    open();
    for (const auto& [id, text, available, cli] : c.rows) {
      SCOPED_TRACE(id.toStdString());
      const QVariantMap row = rowWithId(vm->backendRows(), id);
      EXPECT_EQ(row["statusText"].toString(), text);
      EXPECT_EQ(row["available"].toBool(), available);
      EXPECT_EQ(row["cliDetected"].toBool(), cli);
    }
  }
}

TEST_F(SettingsRules, OrderMovesAndTheFirstIsPrimary) {
  home.writeConfig(QJsonObject{{"agent_backend", "openai"}});
  open();
  const QStringList start = order(home.readConfig());
  // The seven backends listed in the first test's "nothing" case.
  ASSERT_EQ(start.size(), 7);
  EXPECT_EQ(start.front(), "openai");  // showing the form put the backend first
  EXPECT_EQ(home.readConfig()["agent_backend"].toString(), "openai");
  const QVariantList rows = vm->backendRows();
  EXPECT_TRUE(rows.front().toMap()["primary"].toBool());
  EXPECT_FALSE(rows.front().toMap()["canMoveUp"].toBool());
  EXPECT_FALSE(rows.back().toMap()["canMoveDown"].toBool());
  EXPECT_FALSE(rows[1].toMap()["primary"].toBool());

  const struct {
    const char* id;
    int delta;
    int from, to;  // positions in the order before the move; -1: no move
  } moves[] = {
      {"openai", 1, 0, 1},        {"openai", -1, 1, 0},   {"openai", -1, -1, -1},
      {"applescript", 1, -1, -1}, {"no-such", 1, -1, -1},
  };
  // from and to are positions in the order before the move; a no-move case expects the order
  // unchanged. Moving openai up while it is already first, moving applescript down and moving an
  // unknown id must all leave it alone.
  for (const auto& m : moves) {
    SCOPED_TRACE(std::string(m.id) + " " + std::to_string(m.delta));
    const QStringList before = order(home.readConfig());
    vm->moveBackend(m.id, m.delta);
    QStringList expected = before;
    if (m.from >= 0) expected.swapItemsAt(m.from, m.to);
    EXPECT_EQ(order(home.readConfig()), expected);
    // agent_backend must follow whatever is first after every move, including refused ones.
    EXPECT_EQ(home.readConfig()["agent_backend"].toString(), expected.front());
    EXPECT_TRUE(vm->backendRows().front().toMap()["primary"].toBool());
  }
}

TEST_F(SettingsRules, KeysAndModelFieldsAreWrittenToTheFile) {
  home.writeConfig(QJsonObject{
      {"llm_api_keys", QJsonArray{QJsonObject{{"provider", "openai"}, {"api_key", "old-1"}},
                                  QJsonObject{{"provider", "openai"}, {"api_key", "old-2"}},
                                  QJsonObject{{"provider", "anthropic"}, {"api_key", "a"}}}}});
  open();
  // Reads the file afresh each time, so every check sees what was last written.
  const auto keys = [&] { return home.readConfig()["llm_api_keys"].toArray(); };

  // Rows without settings do not open; opening a row loads its provider's key.
  vm->toggleExpanded("claude-cli");
  EXPECT_FALSE(vm->expandedBackend().has_value());
  vm->toggleExpanded("codex");
  EXPECT_EQ(vm->expandedBackend(), "codex");
  // With two openai keys, opening the row loads the first one.
  EXPECT_EQ(vm->editingKey(), "old-1");
  EXPECT_TRUE(rowWithId(vm->backendRows(), "codex")["showRemoveKey"].toBool());

  // "Save" with an empty field keeps the keys and closes the row.
  vm->setEditingKey("");
  vm->saveBackendSettings("codex");
  EXPECT_FALSE(vm->expandedBackend().has_value());
  EXPECT_EQ(keys().size(), 3);

  // A key saved on the Codex row replaces every OpenAI key, as typed.
  vm->toggleExpanded("codex");
  // The surrounding spaces check that the key is stored untrimmed.
  vm->setEditingKey(" sk-new ");
  vm->saveBackendSettings("codex");
  // Both old openai keys are removed and the new one is appended after the anthropic key.
  EXPECT_EQ(keys(), (QJsonArray{QJsonObject{{"provider", "anthropic"}, {"api_key", "a"}},
                                QJsonObject{{"provider", "openai"}, {"api_key", " sk-new "}}}));
  EXPECT_EQ(vm->editingKey(), "");
  EXPECT_EQ(vm->backendStatusText("openai"), "Key configured");

  // Opening another row moves the opening there; "Remove Key" keeps it open.
  vm->toggleExpanded("openai");
  vm->toggleExpanded("api");
  EXPECT_EQ(vm->expandedBackend(), "api");
  EXPECT_EQ(vm->editingKey(), "a");
  // Removing on the api row drops only the anthropic key and clears the field.
  vm->removeKey("api");
  EXPECT_EQ(vm->expandedBackend(), "api");
  EXPECT_EQ(vm->editingKey(), "");
  EXPECT_EQ(keys(), (QJsonArray{QJsonObject{{"provider", "openai"}, {"api_key", " sk-new "}}}));
  vm->toggleExpanded("api");
  EXPECT_FALSE(vm->expandedBackend().has_value());

  // Model, chat model and base URL: saved on every change, without "Save".
  const struct {
    std::function<void()> edit;
    const char* key;
    const char* value;
  } fields[] = {
      {[&] { vm->setModelField("openai", "gpt-x"); }, "openai_model", "gpt-x"},
      {[&] { vm->setBaseURLField("openai", "http://127.0.0.1:1/v1"); }, "openai_base_url",
       "http://127.0.0.1:1/v1"},
      {[&] { vm->setModelField("lmstudio", "r-model"); }, "lmstudio_model", "r-model"},
      {[&] { vm->setChatModel("c-model"); }, "lmstudio_chat_model", "c-model"},
      {[&] { vm->setBaseURLField("lmstudio", "http://127.0.0.1:2/v1"); }, "lmstudio_base_url",
       "http://127.0.0.1:2/v1"},
  };
  // Each edit must reach the file at once, with no call to saveBackendSettings.
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    f.edit();
    EXPECT_EQ(home.readConfig()[f.key].toString(), f.value);
  }
  // A byte-for-byte comparison shows that a model edit on codex writes nothing.
  const QByteArray before = QByteArray::fromStdString(testing::readFile(home.configPath()));
  vm->setModelField("codex", "ignored");
  EXPECT_EQ(QByteArray::fromStdString(testing::readFile(home.configPath())), before);
  const QVariantMap lm = rowWithId(vm->backendRows(), "lmstudio");
  EXPECT_EQ(lm["modelPlaceholder"], "Research Model");
  EXPECT_EQ(lm["chatModelText"], "c-model");
  EXPECT_FALSE(lm["requiresKey"].toBool());
  EXPECT_FALSE(lm["showRemoveKey"].toBool());
}

TEST_F(SettingsRules, ClientRowsAndTheirAlerts) {
  // The fake codex fails only when its second argument is "add", so the codex client is detected
  // but its set-up fails.
  fake.codex = programs.add("codex", "test \"$2\" = add && exit 1; exit 0");
  open();
  const auto row = [&](const char* id) { return rowWithId(vm->clientRows(), id); };
  EXPECT_FALSE(row(kGeminiClient)["detected"].toBool());
  EXPECT_EQ(row(kGeminiClient)["guidance"], "Install: npm i -g @google/gemini-cli");
  EXPECT_EQ(row(kClaudeDesktopClient)["buttonText"], "Set Up");
  EXPECT_FALSE(row(kClaudeDesktopClient)["clipboard"].toBool());
  EXPECT_TRUE(row(kChatGPTClient)["clipboard"].toBool());
  EXPECT_EQ(row(kChatGPTClient)["buttonText"], "Copy Config");

  const struct {
    const char* id;
    const char* title;
    bool configured;
  } setups[] = {
      {kClaudeDesktopClient, "Claude Desktop Updated", true},
      {kCodexClient, "Setup Failed", false},
      {kChatGPTClient, "ChatGPT Setup", true},
  };
  // Each set-up runs as a background task, so settle waits before reading its alert and row.
  for (const auto& s : setups) {
    SCOPED_TRACE(s.id);
    vm->setupClient(s.id);
    settle();
    ASSERT_TRUE(vm->showAlert());
    EXPECT_EQ(vm->alertTitle(), s.title);
    EXPECT_EQ(row(s.id)["configured"].toBool(), s.configured);
    // The ChatGPT row always offers "Copy Config"; other rows switch to "Re-configure" once
    // configured.
    EXPECT_EQ(row(s.id)["buttonText"].toString(), QString::fromLatin1(s.id) == kChatGPTClient
                                                      ? "Copy Config"
                                                  : s.configured ? "Re-configure"
                                                                 : "Set Up");
    vm->dismissAlert();
    EXPECT_FALSE(vm->showAlert());
  }
  // After dismissal, the last alert's title and message stay readable.
  EXPECT_EQ(vm->alertTitle(), "ChatGPT Setup");
  EXPECT_EQ(vm->alertMessage(),
            "Config copied. In ChatGPT Desktop → Settings → Connectors, paste the MCP JSON.");
  // The clipboard must hold exactly the payload built from the same config and tools.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), chatGPTPayloadText(vm->config(), fake.tools()));
  // The Claude Desktop set-up must have written its config file under the test home.
  EXPECT_TRUE(QFile::exists(claudeDesktopConfigPath(QString::fromStdString(home.path()))));
}

TEST_F(SettingsRules, OptionalToolsDockerAndAdvancedLines) {
  // An empty log_file is expected to fall back to redo.log in the log directory.
  home.writeConfig(QJsonObject{{"bridge_api_port", 9000}, {"log_file", ""}});
  open();
  // Nothing installed: no tool is ready, set-ups are refused with the reason.
  for (const QVariant& r : vm->extensionRows()) {
    const QVariantMap m = r.toMap();
    SCOPED_TRACE(m["id"].toString().toStdString());
    EXPECT_FALSE(m["readyAndEnabled"].toBool());
    EXPECT_FALSE(m["setupEnabled"].toBool());
    EXPECT_TRUE(m["nodeHint"].toBool());
  }
  EXPECT_FALSE(vm->dockerRuntime()["detected"].toBool());
  EXPECT_FALSE(vm->dockerServices()["dockerFound"].toBool());
  // With no Docker plug-in, the refusal is expected at once, without settle.
  vm->setupTool("docker-mcp");
  EXPECT_EQ(vm->mcpStatus("docker-mcp").error, "Docker Desktop with MCP plugin not found");
  fake.dockerMCP = true;
  // Reopening with the plug-in present moves the refusal on to the missing Docker CLI.
  open();
  vm->setupTool("docker-mcp");
  EXPECT_EQ(vm->mcpStatus("docker-mcp").error, "Docker CLI not found");
  EXPECT_EQ(vm->bridgePort(), "9000");
  EXPECT_EQ(vm->logPath(), Config::logDir() + "/redo.log");
  vm->openLog();
  EXPECT_EQ(opened, QStringList{Config::logDir() + "/redo.log"});

  // The plug-in's check passes: the runtime is ready, enabled and saved;
  // Disable turns it off and saves; Docker Services switch both ways.
  fake.docker = programs.add("docker", "exit 0");
  // The readiness check run on showing the form marks docker-mcp ready and saves it enabled.
  open();
  EXPECT_TRUE(vm->mcpStatus("docker-mcp").ready);  // the readiness check
  EXPECT_TRUE(home.readConfig()["docker_mcp_enabled"].toBool());
  vm->disableMcpServer("docker-mcp");
  EXPECT_FALSE(vm->mcpStatus("docker-mcp").ready);
  EXPECT_FALSE(home.readConfig()["docker_mcp_enabled"].toBool());
  // Setting up again after disabling restores readiness, clears the error and saves the flag.
  vm->setupTool("docker-mcp");
  settle();
  EXPECT_TRUE(vm->mcpStatus("docker-mcp").ready);
  EXPECT_EQ(vm->mcpStatus("docker-mcp").error, "");
  EXPECT_TRUE(home.readConfig()["docker_mcp_enabled"].toBool());
  for (const bool on : {true, false}) {
    vm->setDockerServicesEnabled(on);
    EXPECT_EQ(home.readConfig()["docker_services_enabled"].toBool(), on);
    EXPECT_EQ(vm->dockerServices()["enabled"].toBool(), on);
  }
  // Disabling a tool the copy does not list changes nothing, not even its
  // status.
  Config config = Config::load();
  config.externalMcpServers.clear();
  // Built over an in-memory copy that lists no external servers, and never shown; disabling
  // playwright must leave the file untouched.
  vm = std::make_unique<SettingsViewModel>(config, fake.tools());
  const QByteArray before = QByteArray::fromStdString(testing::readFile(home.configPath()));
  vm->disableMcpServer("playwright");
  EXPECT_EQ(QByteArray::fromStdString(testing::readFile(home.configPath())), before);
  EXPECT_FALSE(vm->mcpStatus("playwright").ready);
}

}  // namespace
}  // namespace quillor::app
