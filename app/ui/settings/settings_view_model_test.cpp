// The settings window under Xvfb: the view-model's rules through the real
// QML, the clipboard read back, and a screenshot of each section kept under
// the build tree. Any QML warning fails the test that caused it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QQuickItem>
#include <QQuickStyle>
#include <QTest>
#include <filesystem>
#include <functional>
#include <memory>

#include "app/core/client_registration.h"
#include "app/ui/settings/settings_window.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bidi_test_support.h"
#include "tests/support/app/setup_tools_test_support.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::FakePrograms;
using testing::FakeTools;

// Warnings of the QML engine (and any critical message) seen so far.
QMutex warningsMu;
QStringList qmlWarnings;

void recordMessages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  const QString category = ctx.category ? QString::fromLatin1(ctx.category) : QString();
  if (type == QtCriticalMsg || type == QtFatalMsg ||
      (type == QtWarningMsg && (category.startsWith("qml") || category.startsWith("js") ||
                                category.startsWith("qt.qml") || msg.contains(".qml")))) {
    QMutexLocker l(&warningsMu);
    qmlWarnings << msg;
  }
  fprintf(stderr, "%s\n", qPrintable(msg));
}

bool waitFor(const std::function<bool()>& pred, int ms = quillor::testing::kPeerWaitMs) {
  QElapsedTimer t;
  t.start();
  while (!pred()) {
    if (t.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

QString artefactDir() {
  const QString dir = QStringLiteral(QUILLOR_ARTEFACT_DIR);
  QDir().mkpath(dir);
  return dir;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      QMutexLocker l(&warningsMu);
      qmlWarnings.clear();
    }
    h = QString::fromStdString(home.path());
  }
  void TearDown() override {
    window.reset();
    vm.reset();
    QMutexLocker l(&warningsMu);
    EXPECT_TRUE(qmlWarnings.isEmpty()) << qmlWarnings.join("\n").toStdString();
  }

  // Loads the file as the app would and shows the window.
  void open() {
    config = Config::load();
    vm = std::make_unique<SettingsViewModel>(config, fake.tools(programs.path("find").c_str()),
                                             nullptr, [this](const QString& p) { opened << p; });
    window = std::make_unique<SettingsWindow>(vm.get());
    window->resize(600, 1450);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), quillor::testing::kPeerWaitMs));
    ASSERT_TRUE(waitFor([&] { return vm->pendingTasks() == 0; }));
    settle();
  }
  void settle() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }

  // The item named `name` in the visual tree (the alert's overlay too);
  // a missing one fails the test and gives a detached placeholder.
  QQuickItem* item(const QString& name) {
    std::function<QQuickItem*(QQuickItem*)> search = [&](QQuickItem* it) -> QQuickItem* {
      if (it->objectName() == name) return it;
      for (QQuickItem* child : it->childItems()) {
        if (QQuickItem* found = search(child)) return found;
      }
      return nullptr;
    };
    if (QQuickItem* found = search(window->contentItem())) return found;
    ADD_FAILURE() << "no item " << name.toStdString();
    return &missing;
  }
  void click(const QString& name) {
    QQuickItem* it = item(name);
    ASSERT_NE(it, nullptr);
    ASSERT_TRUE(it->isVisible()) << name.toStdString();
    ASSERT_TRUE(it->isEnabled()) << name.toStdString();
    const QPointF c = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, c.toPoint());
    settle();
  }
  void type(const char* text) {
    for (const char* c = text; *c != 0; ++c) QTest::keyClick(window.get(), *c);
  }
  // Presses the alert's "OK" button.
  void dismissAlert() {
    ASSERT_TRUE(vm->showAlert());
    QQuickItem* ok = nullptr;
    std::function<void(QQuickItem*)> search = [&](QQuickItem* it) {
      if (ok == nullptr && it->isVisible() && it->inherits("QQuickAbstractButton") &&
          it->property("text").toString() == "OK") {
        ok = it;
      }
      for (QQuickItem* child : it->childItems()) search(child);
    };
    search(window->contentItem());
    ASSERT_NE(ok, nullptr);
    const QPointF c = ok->mapToScene(QPointF(ok->width() / 2, ok->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, c.toPoint());
    settle();
    EXPECT_FALSE(vm->showAlert());
  }
  // Saves the window, and the area of one item, under the artefact folder.
  void screenshot(const QString& file, const QString& itemName = {}) {
    settle();
    QImage img = window->grabWindow();
    ASSERT_FALSE(img.isNull());
    if (!itemName.isEmpty()) {
      QQuickItem* it = item(itemName);
      ASSERT_NE(it, nullptr);
      const QRectF r = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
      const qreal dpr = img.devicePixelRatio();
      img = img.copy(QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr)
                         .toAlignedRect()
                         .adjusted(-8, -28, 8, 8));
    }
    ASSERT_TRUE(img.save(artefactDir() + "/" + file)) << file.toStdString();
  }
  QString statusText(const QString& id) {
    QQuickItem* it = item("status-" + id);
    return it ? it->property("text").toString() : QString();
  }

  AppHome home;
  QString h;
  FakePrograms programs;
  FakeTools fake;
  Config config;
  std::unique_ptr<SettingsViewModel> vm;
  std::unique_ptr<SettingsWindow> window;
  QStringList opened;
  QQuickItem missing;
};

TEST_F(SettingsWindowTest, ModelsOrderKeysAndFieldsAreSavedAndAPairingSurvives) {
  home.writeConfig(QJsonObject{{"agent_backend", "openai"}});
  fake.codex = programs.add("codex", "exit 0");
  open();

  // The primary row first, its up button and the last row's down button off.
  EXPECT_EQ(vm->config().agentBackendPriority.front(), "openai");
  EXPECT_FALSE(item("up-openai")->isEnabled());
  EXPECT_FALSE(item("down-applescript")->isEnabled());
  EXPECT_EQ(statusText("codex"), fake.codex.value() + " (OpenAI key needed)");
  EXPECT_EQ(statusText("gemini-cli"), "Not found -- install: npm i -g @google/gemini-cli");
  EXPECT_FALSE(item("expand-claude-cli")->isVisible());
  screenshot("models.png", "modelsSection");
  // The "not found" mark beside a command-line backend reads at its size: a
  // cross from corner to corner of its square (a cross inside a circle this
  // small reads as a dot in a circle).
  {
    QQuickItem* mark = item("cliMark-gemini-cli");
    ASSERT_TRUE(mark->isVisible());
    EXPECT_GE(mark->width(), 14);
    const QImage shot = window->grabWindow();
    const qreal dpr = shot.devicePixelRatio();
    const QRect r =
        mark->mapRectToScene(QRectF(0, 0, mark->width(), mark->height())).toAlignedRect();
    const QImage area = shot.copy(QRect(r.topLeft() * dpr, r.size() * dpr));
    const QColor background = area.pixelColor(0, area.height() / 2);
    const auto ink = [&](double fx, double fy) {
      const QColor c =
          area.pixelColor(int(fx * (area.width() - 1) + 0.5), int(fy * (area.height() - 1) + 0.5));
      return std::abs(c.lightness() - background.lightness()) > 40;
    };
    for (const auto& [fx, fy] : {std::pair{0.5, 0.5}, std::pair{0.3, 0.3}, std::pair{0.7, 0.3},
                                 std::pair{0.3, 0.7}, std::pair{0.7, 0.7}}) {
      EXPECT_TRUE(ink(fx, fy)) << fx << "," << fy;
    }
  }
  // A pairing written by another part of the app meanwhile.
  QJsonObject file = home.readConfig();
  file["paired_phones"] = QJsonArray{QJsonObject{{"device_id", "phone-1"},
                                                 {"display_name", "P"},
                                                 {"public_key", "cGs="},
                                                 {"x25519_public_key", "eGs="},
                                                 {"addresses", QJsonArray{"127.0.0.1"}},
                                                 {"port", 8435},
                                                 {"paired_at", "2026-01-01T00:00:00Z"},
                                                 {"last_seen", "2026-01-01T00:00:00Z"},
                                                 {"is_active", true},
                                                 {"shared_secret", "c2VjcmV0"}}};
  home.writeConfig(file);

  click("down-openai");
  file = home.readConfig();
  EXPECT_EQ(file["agent_backend"].toString(), "claude-cli");
  EXPECT_EQ(file["agent_backend_priority"].toArray().at(1).toString(), "openai");
  EXPECT_EQ(file["paired_phones"].toArray().size(), 1);

  // A key saved on the Codex row serves the OpenAI row too.
  testing::AppLogCapture log;
  click("expand-codex");
  EXPECT_EQ(vm->expandedBackend(), "codex");
  click("key-codex");
  type("sk-test-secret");
  settle();
  EXPECT_EQ(vm->editingKey(), "sk-test-secret");
  screenshot("models-codex-open.png", "modelsSection");
  click("save-codex");
  EXPECT_FALSE(vm->expandedBackend().has_value());
  EXPECT_EQ(statusText("openai"), "Key configured");
  EXPECT_EQ(statusText("codex"), fake.codex.value());
  file = home.readConfig();
  EXPECT_EQ(file["llm_api_keys"].toArray(),
            (QJsonArray{QJsonObject{{"provider", "openai"}, {"api_key", "sk-test-secret"}}}));
  struct stat st {};
  ASSERT_EQ(::stat(home.configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const QString& line : log.all()) EXPECT_FALSE(line.contains("sk-test-secret"));

  // "Save" with an empty field keeps the key; each Base URL keystroke is saved.
  click("expand-openai");
  // Each field has its name beside it, also once filled.
  for (const auto& [field, label] :
       {std::pair{"key-openai", "API Key"}, std::pair{"model-openai", "Model"},
        std::pair{"baseurl-openai", "Base URL"}}) {
    SCOPED_TRACE(field);
    const QString id = QString::fromLatin1(field).section('-', 0, 0);
    QQuickItem* name = item(id + "Label-openai");
    QQuickItem* input = item(QString::fromLatin1(field));
    EXPECT_TRUE(name->isVisible());
    EXPECT_EQ(name->property("text").toString(), label);
    const QPointF nameAt = name->mapToScene({0, name->height() / 2});
    const QPointF inputAt = input->mapToScene({0, input->height() / 2});
    EXPECT_LT(nameAt.x() + name->width(), inputAt.x());
    EXPECT_NEAR(nameAt.y(), inputAt.y(), 2);
  }

  EXPECT_EQ(vm->editingKey(), "sk-test-secret");
  vm->setEditingKey("");
  click("baseurl-openai");
  QTest::keyClick(window.get(), Qt::Key_End);
  type("/x");
  settle();
  EXPECT_EQ(home.readConfig()["openai_base_url"].toString(), "https://api.openai.com/v1/x");
  EXPECT_TRUE(item("removekey-openai")->isVisible());
  screenshot("models-openai-open.png", "modelsSection");
  click("save-openai");
  EXPECT_EQ(vm->existingKey("openai"), "sk-test-secret");

  // "Remove Key" removes every entry of the provider, duplicates too.
  click("expand-openai");
  click("removekey-openai");
  EXPECT_FALSE(vm->hasProviderKey("openai"));
  EXPECT_EQ(home.readConfig()["llm_api_keys"].toArray().size(), 0);
  EXPECT_EQ(vm->expandedBackend(), "openai");

  // LM Studio: no key, its three fields, no "Remove Key".
  click("expand-lmstudio");
  EXPECT_FALSE(item("key-lmstudio")->isVisible());
  EXPECT_EQ(item("model-lmstudio")->property("placeholderText").toString(), "Research Model");
  EXPECT_EQ(item("modelLabel-lmstudio")->property("text").toString(), "Research Model");
  EXPECT_EQ(item("chatmodelLabel-lmstudio")->property("text").toString(), "Chat Model");
  EXPECT_TRUE(item("chatmodel-lmstudio")->isVisible());
  EXPECT_FALSE(item("removekey-lmstudio")->isVisible());
  screenshot("models-lmstudio-open.png", "modelsSection");
  EXPECT_EQ(home.readConfig()["paired_phones"].toArray().size(), 1);
}

// With a config file that cannot be saved, every change is refused in the
// form, which names the file and says why; nothing is written over the file.
// Once the file is gone, the next change is saved and the line goes.
TEST_F(SettingsWindowTest, RefusedSavesAreShownInTheForm) {
  for (const testing::BrokenConfig& broken : testing::brokenConfigs()) {
    SCOPED_TRACE(broken.name);
    home.writeConfig(broken);
    open();  // showing the form saves the backend order: refused
    const QString expected = "Not saved: " + Config::checkSavable().error().text() +
                             ". Fix or remove the file; until then changes are not saved.";
    EXPECT_TRUE(expected.contains(QString::fromStdString(home.configPath())));
    EXPECT_EQ(vm->saveError(), expected);
    EXPECT_TRUE(item("saveError")->isVisible());
    EXPECT_EQ(item("saveError")->property("text").toString(), expected);
    vm->moveBackend("codex", 1);
    settle();
    EXPECT_EQ(vm->saveError(), expected);
    EXPECT_TRUE(home.configIs(broken));
    screenshot(
        QStringLiteral("refused-%1.png").arg(QString::fromLatin1(broken.name).replace(' ', '-')),
        "saveError");

    std::filesystem::remove_all(home.configPath());
    vm->moveBackend("codex", 1);
    settle();
    EXPECT_EQ(vm->saveError(), "");
    EXPECT_FALSE(item("saveError")->isVisible());
    EXPECT_EQ(home.readConfig()["agent_backend_priority"].toArray().at(4).toString(), "codex");
    window.reset();
    vm.reset();
  }
}

TEST_F(SettingsWindowTest, ClientsAreRegisteredAndTheClipboardHoldsThePayload) {
  fake.codex = programs.add("codex", "exit 0");
  open();
  EXPECT_EQ(item("client-gemini-cli-client")->isEnabled(), false);

  click("client-claude-desktop");
  EXPECT_EQ(vm->alertTitle(), "Claude Desktop Updated");
  EXPECT_TRUE(vm->clientConfigured().contains("claude-desktop"));
  screenshot("alert.png");
  dismissAlert();
  EXPECT_FALSE(vm->showAlert());
  EXPECT_EQ(item("client-claude-desktop")->property("text").toString(), "Re-configure");

  click("client-codex");
  ASSERT_TRUE(waitFor([&] { return vm->showAlert(); }));
  EXPECT_EQ(vm->alertTitle(), "Codex Updated");
  EXPECT_EQ(programs.runs("codex").size(), 2);
  EXPECT_TRUE(
      programs.runs("codex").at(1).startsWith("mcp|add|quillor|--env|QUILLOR_AGENT=codex|--|"));
  dismissAlert();

  click("client-chatgpt");
  EXPECT_EQ(vm->alertTitle(), "ChatGPT Setup");
  const QString copied = QGuiApplication::clipboard()->text();
  EXPECT_EQ(copied, chatGPTPayloadText(vm->config(), fake.tools()));
  EXPECT_EQ(QJsonDocument::fromJson(copied.toUtf8())
                .object()["quillor"]
                .toObject()["env"]
                .toObject()["QUILLOR_AGENT"]
                .toString(),
            "claude-cli");
  dismissAlert();
  EXPECT_EQ(vm->clientConfigured(), (QSet<QString>{"claude-desktop", "codex", "chatgpt"}));

  // A new window detects the registered files.
  window.reset();
  vm.reset();
  open();
  EXPECT_EQ(vm->clientConfigured(), (QSet<QString>{"claude-desktop"}));
  screenshot("integrations.png", "integrationsSection");
}

TEST_F(SettingsWindowTest, ReadinessSwitchesUsableToolsOnAndRowsFollowTheirState) {
  // A fake npx whose server check works, a Chromium cache and the plug-in.
  fake.npx = programs.add("npx", "exit 0");
  fake.docker = programs.add("docker", "exit 0");
  fake.dockerMCP = true;
  QDir().mkpath(h + "/Library/Caches/ms-playwright/chromium-1200");
  programs.add("find", "exit 0");
  open();
  EXPECT_TRUE(vm->mcpStatus("playwright").ready);
  EXPECT_TRUE(vm->mcpStatus("docker-mcp").ready);
  EXPECT_FALSE(vm->mcpStatus("mac-shell").ready);
  QJsonObject file = home.readConfig();
  EXPECT_TRUE(file["playwright_enabled"].toBool());
  EXPECT_TRUE(file["docker_mcp_enabled"].toBool());
  EXPECT_FALSE(file["mac_shell_enabled"].toBool());
  for (const QString& run : programs.runs("npx")) EXPECT_TRUE(run.startsWith("--no|--offline|"));
  EXPECT_TRUE(item("disable-playwright")->isVisible());
  EXPECT_TRUE(item("dockerRuntimeDisable")->isVisible());
  EXPECT_TRUE(item("dockerServicesEnable")->isVisible());
  screenshot("integrations-tools-ready.png", "integrationsSection");

  click("disable-playwright");
  EXPECT_FALSE(home.readConfig()["playwright_enabled"].toBool());
  EXPECT_TRUE(item("setup-playwright")->isVisible());
  click("dockerServicesEnable");
  EXPECT_TRUE(home.readConfig()["docker_services_enabled"].toBool());
  EXPECT_TRUE(item("dockerServicesDisable")->isVisible());

  // Mac Shell has no vetted version: its set-up fails with a clear error.
  click("setup-mac-shell");
  ASSERT_TRUE(waitFor([&] { return !vm->mcpStatus("mac-shell").installing; }));
  settle();
  EXPECT_TRUE(vm->mcpStatus("mac-shell").error.startsWith("Install failed: "));
  EXPECT_TRUE(item("error-mac-shell")->isVisible());

  // Playwright set-up with the fake npx succeeds and switches it on again.
  click("setup-playwright");
  ASSERT_TRUE(waitFor([&] { return !vm->mcpStatus("playwright").installing; }));
  settle();
  EXPECT_EQ(vm->mcpStatus("playwright").error, "");
  EXPECT_TRUE(home.readConfig()["playwright_enabled"].toBool());
  EXPECT_TRUE(item("disable-playwright")->isVisible());
}

TEST_F(SettingsWindowTest, NothingInstalledShowsTheRequirementsAndAdvancedLines) {
  home.writeConfig(QJsonObject{{"bridge_api_port", 9000}, {"log_file", ""}});
  open();
  EXPECT_FALSE(item("setup-playwright")->isEnabled());
  EXPECT_FALSE(item("dockerRuntimeEnable")->isVisible());
  EXPECT_FALSE(item("dockerServicesEnable")->isVisible());
  vm->setupTool("docker-mcp");
  settle();
  EXPECT_EQ(vm->mcpStatus("docker-mcp").error, "Docker Desktop with MCP plugin not found");
  EXPECT_TRUE(item("dockerRuntimeError")->isVisible());
  screenshot("integrations-nothing-installed.png", "integrationsSection");

  EXPECT_EQ(item("bridgePort")->property("text").toString(), "9000");
  EXPECT_EQ(item("logPath")->property("text").toString(), Config::logDir() + "/redo.log");
  click("openLog");
  EXPECT_EQ(opened, QStringList{Config::logDir() + "/redo.log"});
  screenshot("advanced.png", "advancedSection");
  screenshot("window.png");
}

// A run home inside a folder whose name holds a direction control ("Zoë
// run " then an override before "xyz"): the tools' paths and the log's
// read in the order their characters are stored, the control shown as the
// log writes it; a path cut to its width shows whole in its tooltip; the
// path itself is unchanged (Open gets it as it is).
TEST_F(SettingsWindowTest, APathWhoseFolderNameHoldsADirectionControlReadsInItsOrder) {
  const QString folder = h + QString::fromUtf8("/Zoë run \u202Exyz");
  ASSERT_TRUE(QDir().mkpath(folder + "/bin"));
  home.env().set("HOME", folder.toStdString());
  fake.claude = folder + "/bin/claude";
  fake.gemini = folder + "/bin/gemini";
  fake.codex = folder + "/bin/codex";
  open();
  const QString shownFolder = QString::fromUtf8("/Zoë run \\u202exyz/");
  for (const char* name : {"status-claude-cli", "status-gemini-cli", "status-codex", "logPath"}) {
    SCOPED_TRACE(name);
    QQuickItem* it = item(QLatin1String(name));
    const QString text = it->property("text").toString();
    EXPECT_TRUE(text.contains(shownFolder)) << text.toStdString();
    EXPECT_TRUE(testing::drawnInStoredOrder(text, it->property("font").value<QFont>()));
  }
  EXPECT_EQ(statusText("codex"),
            h + QString::fromUtf8("/Zoë run \\u202exyz/bin/codex (OpenAI key needed)"));
  screenshot("folder-name-with-override-models.png", "modelsSection");
  screenshot("folder-name-with-override-advanced.png", "advancedSection");

  // Narrower, the log's path is cut in its middle; its tooltip shows it
  // whole, as the line would.
  window->resize(420, 1450);
  ASSERT_TRUE(waitFor([&] { return window->contentItem()->width() == 420; }));
  settle();
  QQuickItem* logPath = item("logPath");
  ASSERT_TRUE(waitFor([&] { return logPath->property("truncated").toBool(); }));
  QTest::mouseMove(window.get(), logPath->mapToScene({logPath->width() / 2, 4}).toPoint());
  QObject* tip = nullptr;
  ASSERT_TRUE(waitFor([&] {
    tip = logPath->findChild<QObject*>(QStringLiteral("textTip"));
    return tip != nullptr && tip->property("opened").toBool();
  }));
  EXPECT_EQ(tip->property("text").toString(), logPath->property("text").toString());
  screenshot("folder-name-with-override-log-tooltip.png");

  const QString stored = folder + "/Library/Logs/QUILLOR/redo.log";
  EXPECT_EQ(vm->logPath(), stored);
  click("openLog");
  EXPECT_EQ(opened, QStringList{stored});
}

}  // namespace
}  // namespace quillor::app

int main(int argc, char** argv) {
  auto display = quillor::testing::startQtTestDisplay(argc, argv, {.screen = "1280x1600x24"});
  if (!display) {
    fprintf(stderr, "%s\n", display.error().message().c_str());
    return 1;
  }
  qInstallMessageHandler(quillor::app::recordMessages);
  QQuickStyle::setStyle(QStringLiteral("Fusion"));
  // A QApplication: the windows' library brings Qt Widgets, and with it
  // QTest's mouse clicks expect one.
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
