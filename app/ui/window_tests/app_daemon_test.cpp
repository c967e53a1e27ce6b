// The app as it runs (AppDelegate's start-up, its daemon child, the real
// daemon and the phone simulator, the real windows): a pairing made in the
// pairing sheet and a removal made on the dashboard reach the daemon without
// relaunching the app; a daemon the app did not start is left alone and the
// windows say when the change takes effect there; and a config file that
// cannot be used is named in the status menu and on the dashboard while the
// app runs on.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QTest>
#include <filesystem>
#include <memory>

#include "app/ui/app_delegate.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/pairing_view_model.h"
#include "app/ui/pairing_window.h"
#include "app/ui/palette.h"
#include "app/ui/status_item.h"
#include "app/ui/window_tests/content_options_support.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/phone_sim_fixture.h"
#include "tests/support/app/window_test_support.h"
#include "tests/support/file_flags.h"

namespace quillor::app {
namespace {

using quillor::testing::AppHome;
using quillor::testing::BridgeDaemon;
using quillor::testing::freePort;
using quillor::testing::PhoneSimProcess;
using quillor::testing::spinUntil;
using State = HealthChecker::ConnectionState;

constexpr char kMac[] = "E2E-MAC-0001";
constexpr char kPhone[] = "SIM-PHONE-0001";

using quillor::testing::alive;

// A daemon's stop may take up to the quit path's limits, its start a while
// on a busy machine.
constexpr int kDaemonWaitMs = 60000;

QString oldSecret() { return QString::fromLatin1(QByteArray(32, 'o').toBase64()); }

// Keeps a screenshot of `window` as <artefacts>/<name>.png.
void shoot(QQuickWindow* window, const QString& name) {
  QPointer<QQuickWindow> shown(window);
  spinUntil([] { return false; }, 50);
  ASSERT_FALSE(shown.isNull()) << name.toStdString() << ": the window went";
  quillor::testing::saveShot(*shown, QStringLiteral(QUILLOR_ARTEFACT_DIR), name);
}

class RunningApp : public ::testing::Test {
 protected:
  void SetUp() override { setContentOptions(quillor::testing::quietContentOptions(1500)); }
  void TearDown() override {
    delegate.reset();
    setContentOptions({});
  }

  /// config.json with the phone simulator paired under an old secret.
  QJsonObject pairedConfig(const PhoneSimProcess& sim) {
    return {{"device_id", kMac},
            {"quillor_url", sim.url()},
            {"bridge_api_port", apiPort},
            {"health_check_interval_seconds", 1},
            {"paired_phones", QJsonArray{QJsonObject{{"device_id", kPhone},
                                                     {"display_name", "Simulated Phone"},
                                                     {"public_key", ""},
                                                     {"x25519_public_key", ""},
                                                     {"addresses", QJsonArray{"127.0.0.1"}},
                                                     {"port", sim.port()},
                                                     {"paired_at", "2026-01-01T00:00:00Z"},
                                                     {"last_seen", "2026-01-01T00:00:00Z"},
                                                     {"is_active", true},
                                                     {"shared_secret", oldSecret()}}}}};
  }

  /// Starts the app with the daemon's program at `program`.
  void launch(const QString& program = QStringLiteral(QUILLOR_BRIDGE_PATH)) {
    BridgeProcessOptions options;
    options.program = program;
    delegate = std::make_unique<AppDelegate>(options);
    ASSERT_TRUE(delegate->applicationDidFinishLaunching());
    checker = delegate->healthChecker();
    delegate->showWindow(AppState::dashboard);
    window = delegate->window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(spinUntil([&] { return window->isExposed(); }));
    auto* view = window->rootObject()->findChild<QQuickItem*>(QStringLiteral("dashboardView"));
    ASSERT_NE(view, nullptr);
    dash = view->property("viewModel").value<DashboardModel*>();
    ASSERT_NE(dash, nullptr);
  }

  bool phoneReachable() {
    return spinUntil(
        [&] { return checker->state() == State::connected && checker->info().toolCount > 0; },
        kDaemonWaitMs);
  }

  /// A phone tool call through the daemon's API, as the task list makes it.
  std::optional<QByteArray> toolCall() {
    return quillor::testing::waitFor<std::optional<QByteArray>>(
        [&](std::function<void(std::optional<QByteArray>)> done) {
          checker->callTool(QStringLiteral("control.task_list"), {{"status", "all"}}, done);
        });
  }

  /// Pairs by PIN through the pairing sheet opened from the dashboard,
  /// typing the PIN into its field; the sheet's view-model once paired.
  PairingViewModel* pairThroughTheSheet(PhoneSimProcess& sim, const char* pin) {
    dash->setShowPairingSheet(true);
    EXPECT_TRUE(spinUntil([&] { return window->pairingSheet() != nullptr; }));
    QPointer<PairingWindow> sheet = window->pairingSheet();
    if (sheet == nullptr) return nullptr;
    sheet->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet, quillor::testing::kPeerWaitMs));
    auto* vm = sheet->rootObject()->property("viewModel").value<PairingViewModel*>();
    EXPECT_NE(vm, nullptr);
    if (vm == nullptr) return nullptr;
    sim.showPin(QString::fromLatin1(pin));
    vm->setSelectedTabIndex(int(PairingTab::pin));
    vm->setAddress(QStringLiteral("127.0.0.1"));
    vm->setPortText(QString::number(sim.port()));
    auto* pinField = sheet->rootObject()->findChild<QQuickItem*>(QStringLiteral("pinField"));
    EXPECT_NE(pinField, nullptr);
    if (pinField == nullptr) return nullptr;
    pinField->forceActiveFocus();
    for (const char* c = pin; *c; ++c) QTest::keyClick(sheet, *c);
    EXPECT_TRUE(vm->canPairPin());
    QTest::keyClick(sheet, Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return sheet.isNull() || vm->pairingSuccess(); }));
    EXPECT_FALSE(sheet.isNull());
    EXPECT_TRUE(vm->pairingSuccess()) << vm->errorText().toStdString();
    return vm;
  }

  AppHome home;
  int apiPort = freePort();
  std::unique_ptr<AppDelegate> delegate;
  HealthChecker* checker = nullptr;
  MainWindow* window = nullptr;
  DashboardModel* dash = nullptr;
};

// The issue as a user meets it: the phone is paired again (a new secret), so
// the daemon started with the old one would be refused from then on. The app
// restarts its daemon, and a tool call works without relaunching the app;
// after a removal the daemon no longer uses the phone.
TEST_F(RunningApp, PairingAndRemovalReachTheDaemonWithoutRelaunch) {
  PhoneSimProcess sim(
      {"--host", "127.0.0.1", "--mac-device-id", kMac, "--shared-secret", oldSecret()});
  home.writeConfig(pairedConfig(sim));
  ASSERT_NO_FATAL_FAILURE(launch());
  ASSERT_TRUE(phoneReachable());
  ASSERT_TRUE(toolCall().has_value());
  const qint64 first = delegate->bridgeProcess().pid();

  PairingViewModel* vm = pairThroughTheSheet(sim, "314159");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(vm->pairedNote(), "") << "the app's own daemon restarts: nothing to add";
  EXPECT_EQ(dash->changeMessage(), "");

  // A new daemon, started as at launch, reads the new secret.
  ASSERT_TRUE(spinUntil(
      [&] {
        return delegate->bridgeProcess().pid() > 0 && delegate->bridgeProcess().pid() != first;
      },
      kDaemonWaitMs));
  EXPECT_FALSE(alive(first));
  ASSERT_TRUE(phoneReachable());
  const auto tasks = toolCall();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->contains("tasks"));
  const QJsonArray calls = sim.requests(QStringLiteral("endpoint=tools/call"));
  ASSERT_FALSE(calls.isEmpty());
  EXPECT_TRUE(calls.last().toObject()["authorized"].toBool());
  EXPECT_EQ(calls.last().toObject()["authScheme"].toString(), "pair");
  // The menu and the dashboard follow the new daemon.
  EXPECT_EQ(delegate->statusBar()->toolsMenuItem()->text(),
            QStringLiteral("Tools: %1 registered").arg(checker->info().toolCount));
  ASSERT_TRUE(spinUntil([&] { return dash->phones().size() == 1; }));
  EXPECT_EQ(dash->phones()[0].toMap().value("toolsText").toString(),
            QStringLiteral("· %1 tools").arg(checker->info().toolCount));

  // Removal: the next daemon knows no phone, and its requests carry no
  // pairing token.
  const qint64 second = delegate->bridgeProcess().pid();
  dash->setSelectedPhoneId(QString::fromLatin1(kPhone));
  dash->removeSelected();
  EXPECT_EQ(dash->changeMessage(), "");
  EXPECT_TRUE(dash->phones().isEmpty());
  ASSERT_TRUE(spinUntil(
      [&] {
        return delegate->bridgeProcess().pid() > 0 && delegate->bridgeProcess().pid() != second;
      },
      kDaemonWaitMs));
  EXPECT_FALSE(alive(second));
  const qsizetype seen = sim.requests(QStringLiteral("endpoint=tools/call")).size();
  EXPECT_FALSE(toolCall().has_value());
  const QJsonArray after = sim.requests(QStringLiteral("endpoint=tools/call"));
  for (qsizetype i = seen; i < after.size(); ++i) {
    EXPECT_NE(after[i].toObject()["authScheme"].toString(), "pair");
  }
}

// What the windows and the menu call connected follows the pairing: a phone
// that refuses every request is not connected. Unpaired: Not Paired, and the
// lists say that nothing is connected although the phone holds tasks and
// todos. Paired in the sheet: Connected with the phone's lists. Removed: Not
// Paired again with the first answer the app gets, never Connected on the
// way. The phone forgets the pairing: Auth Failed.
TEST_F(RunningApp, ConnectionStateFollowsThePairing) {
  PhoneSimProcess sim({"--host", "127.0.0.1", "--auth-required"});
  sim.control(
      "POST", "tasks",
      {{"tasks",
        QJsonArray{QJsonObject{{"id", "t1"}, {"summary", "Weather"}, {"status", "running"}},
                   QJsonObject{{"id", "t2"}, {"summary", "Mail"}, {"status", "completed"}},
                   QJsonObject{{"id", "t3"}, {"summary", "Booking"}, {"status", "failed"}}}}});
  sim.control(
      "POST", "todos",
      {{"todos", QJsonArray{QJsonObject{{"id", "d1"}, {"text", "Buy milk"}, {"type", "task"}},
                            QJsonObject{{"id", "n1"}, {"text", "Door code"}, {"type", "note"}}}}});
  QJsonObject config = pairedConfig(sim);
  config.remove("paired_phones");
  home.writeConfig(config);
  ASSERT_NO_FATAL_FAILURE(launch());
  StatusItem* menu = delegate->statusBar();
  auto* screenshot = window->rootObject()->findChild<QQuickItem*>("screenshotButton");
  ASSERT_NE(screenshot, nullptr);
  const auto expectState = [&](State state, const QString& headline, const QString& menuLine) {
    EXPECT_EQ(checker->state(), state);
    EXPECT_EQ(dash->headline(), headline);
    EXPECT_EQ(menu->statusMenuItem()->text(), menuLine);
    EXPECT_EQ(screenshot->isEnabled(), state == State::connected);
    EXPECT_EQ(dash->connected(), state == State::connected);
  };

  // Unpaired.
  ASSERT_TRUE(spinUntil([&] { return checker->state() == State::notPaired; }, kDaemonWaitMs));
  expectState(State::notPaired, "Not Paired", "Not Paired");
  EXPECT_EQ(dash->currentStateColor(), uiColor(UiColor::yellow));
  EXPECT_TRUE(checker->activeTasks().isEmpty() && checker->historyTasks().isEmpty());
  EXPECT_TRUE(checker->todos().isEmpty());
  shoot(window, QStringLiteral("states-0-not-paired"));

  // Paired through the sheet: the restarted daemon has the phone.
  PairingViewModel* vm = pairThroughTheSheet(sim, "141421");
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(spinUntil(
      [&] { return checker->state() == State::connected && checker->todos().size() == 2; },
      kDaemonWaitMs));
  ASSERT_TRUE(spinUntil([&] { return checker->historyTasks().size() == 2; }));
  expectState(State::connected, "Connected to QUILLOR Studio",
              "Connected to " + checker->info().deviceModel);
  EXPECT_EQ(checker->activeTasks().size(), 1);
  ASSERT_TRUE(spinUntil([&] { return window->pairingSheet() == nullptr; }));
  shoot(window, QStringLiteral("states-1-connected"));

  // Removed: every state published from then on, until Not Paired.
  QList<State> after;
  QObject::connect(checker, &HealthChecker::cycleFinished,
                   [&](State s, const ServerInfo&) { after << s; });
  dash->setSelectedPhoneId(QString::fromLatin1(kPhone));
  dash->removeSelected();
  ASSERT_TRUE(spinUntil([&] { return checker->state() == State::notPaired; }, kDaemonWaitMs));
  EXPECT_FALSE(after.contains(State::connected)) << ::testing::PrintToString(after);
  EXPECT_EQ(after.last(), State::notPaired);
  expectState(State::notPaired, "Not Paired", "Not Paired");
  EXPECT_TRUE(checker->todos().isEmpty());
  shoot(window, QStringLiteral("states-2-removed"));

  // Paired again, then the phone forgets the pairing: it refuses the Mac.
  vm = pairThroughTheSheet(sim, "173205");
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(spinUntil([&] { return checker->state() == State::connected; }, kDaemonWaitMs));
  sim.control("POST", "pair/forget");
  ASSERT_TRUE(spinUntil([&] { return checker->state() == State::authFailed; }, kDaemonWaitMs));
  expectState(State::authFailed, "Auth Failed", "Auth Failed");
  EXPECT_EQ(dash->currentStateColor(), uiColor(UiColor::yellow));
  EXPECT_TRUE(checker->todos().isEmpty());
  EXPECT_TRUE(checker->activeTasks().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return window->pairingSheet() == nullptr; }));
  shoot(window, QStringLiteral("states-3-auth-failed"));
  delegate->appState().setSelectedTab(AppState::tasks);
  shoot(window, QStringLiteral("states-3-auth-failed-tasks"));
}

// No child of the app's own (its program is missing) while a daemon that the
// app did not start answers on the port: it is not signalled, and the sheet
// and the dashboard say that the change takes effect when it restarts.
TEST_F(RunningApp, DaemonTheAppDidNotStartIsLeftAloneAndTheWindowsSaySo) {
  PhoneSimProcess sim;
  QJsonObject config = pairedConfig(sim);
  config.remove("paired_phones");
  home.writeConfig(config);
  BridgeDaemon other(home, sim.url(), apiPort);
  other.start();
  ASSERT_NO_FATAL_FAILURE(launch(QString::fromStdString(home.path()) + "/nowhere/quillor-bridge"));
  EXPECT_EQ(delegate->bridgeProcess().pid(), 0);
  ASSERT_TRUE(spinUntil([&] { return checker->bridgeRunning(); }));

  PairingViewModel* vm = pairThroughTheSheet(sim, "271828");
  ASSERT_NE(vm, nullptr);
  const QString pairingNote =
      "The new pairing takes effect when the running bridge restarts: this app did not start it "
      "and leaves it alone.";
  EXPECT_EQ(vm->pairedNote(), pairingNote);
  QPointer<PairingWindow> sheet = window->pairingSheet();
  ASSERT_FALSE(sheet.isNull());
  auto* note = sheet->rootObject()->findChild<QQuickItem*>(QStringLiteral("pairedNoteLabel"));
  ASSERT_NE(note, nullptr);
  EXPECT_TRUE(note->isVisible());
  EXPECT_EQ(note->property("text").toString(), pairingNote);
  shoot(sheet, QStringLiteral("paired-daemon-elsewhere"));
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
  EXPECT_EQ(dash->changeMessage(), pairingNote);
  EXPECT_FALSE(dash->changeFailed());

  ASSERT_TRUE(spinUntil([&] { return dash->phones().size() == 1; }));
  dash->setSelectedPhoneId(QString::fromLatin1(kPhone));
  dash->removeSelected();
  EXPECT_EQ(dash->changeMessage(),
            "The removal takes effect when the running bridge restarts: this app did not start "
            "it and leaves it alone.");
  spinUntil([] { return false; }, 300);
  EXPECT_TRUE(other.running());
  EXPECT_EQ(delegate->bridgeProcess().pid(), 0);
  shoot(window, QStringLiteral("removed-daemon-elsewhere"));
}

// A config file that cannot be used: the app runs on, the status menu and
// the dashboard name the file while it lasts, and a removal is refused on the
// dashboard with the file and the reason; fixed (here: removed), the notice
// and the refusal go with the next health check.
TEST_F(RunningApp, UnusableConfigFileIsNamedWhileItLasts) {
  const QString missing = QString::fromStdString(home.path()) + "/nowhere/quillor-bridge";
  for (const quillor::testing::BrokenConfig& broken : quillor::testing::brokenConfigs()) {
    SCOPED_TRACE(broken.name);
    AppHome caseHome;
    caseHome.writeConfig(
        QJsonObject{{"bridge_api_port", freePort()}, {"health_check_interval_seconds", 1}});
    caseHome.writeConfig(broken);
    ASSERT_NO_FATAL_FAILURE(launch(missing));
    const ConfigFileProblem problem = Config::checkSavable().error();
    StatusItem* menu = delegate->statusBar();
    EXPECT_TRUE(menu->configFileMenuItem()->isVisible());
    EXPECT_EQ(menu->configFileMenuItem()->text(), "Broken config file: " + problem.path);
    EXPECT_TRUE(menu->configNoticeMenuItem()->isVisible());
    EXPECT_EQ(menu->configNoticeMenuItem()->text(),
              "Changes are not saved until it is fixed or removed");
    const QString notice =
        problem.text() + ". Changes will not be saved until it is fixed or removed.";
    EXPECT_EQ(dash->configNotice(), notice);
    auto* shown = window->rootObject()->findChild<QQuickItem*>(QStringLiteral("configNotice"));
    ASSERT_NE(shown, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->property("text").toString(), notice);
    shoot(
        window,
        QStringLiteral("config-broken-%1").arg(QString::fromLatin1(broken.name).replace(' ', '-')));

    // Fixed (here: removed): the next health check takes the notice away.
    std::filesystem::remove_all(caseHome.configPath());
    checker->check();
    ASSERT_TRUE(spinUntil([&] { return dash->configNotice().isEmpty(); }));
    EXPECT_FALSE(menu->configFileMenuItem()->isVisible());
    EXPECT_FALSE(menu->configNoticeMenuItem()->isVisible());
    delegate.reset();
  }

  // The file breaks while the app runs: a removal is refused and says why.
  PhoneSimProcess sim;
  home.writeConfig(pairedConfig(sim));
  ASSERT_NO_FATAL_FAILURE(launch(missing));
  ASSERT_EQ(dash->phones().size(), 1);
  const quillor::testing::BrokenConfig& broken = quillor::testing::brokenConfigs()[1];
  home.writeConfig(broken);
  dash->setSelectedPhoneId(QString::fromLatin1(kPhone));
  dash->removeSelected();
  EXPECT_TRUE(dash->changeFailed());
  EXPECT_EQ(dash->changeMessage(), "Not removed: " + Config::checkSavable().error().text() +
                                       ". Fix or remove the file, then try again.");
  EXPECT_EQ(dash->phones().size(), 1);
  EXPECT_EQ(dash->selectedPhoneId(), kPhone);
  EXPECT_TRUE(home.configIs(broken));
  ASSERT_TRUE(spinUntil([&] { return !dash->configNotice().isEmpty(); }));
  auto* message = window->rootObject()->findChild<QQuickItem*>(QStringLiteral("changeMessage"));
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  shoot(window, QStringLiteral("removal-refused"));

  // Fixed: the refusal goes with the notice, at the next health check.
  home.writeConfig(pairedConfig(sim));
  checker->check();
  ASSERT_TRUE(spinUntil([&] { return dash->configNotice().isEmpty(); }));
  EXPECT_EQ(dash->changeMessage(), "");
  EXPECT_FALSE(dash->changeFailed());
  EXPECT_FALSE(message->isVisible());
  shoot(window, QStringLiteral("removal-refused-then-file-fixed"));
}

// A config file that reads well but cannot be written (it or its folder
// made immutable, which holds for root too): a removal is refused and says
// why, and the dashboard and the menu name the file while it lasts; once it
// can be written again, the refusal and the notice go with the first health
// check that ends after, and the removal goes through.
TEST_F(RunningApp, RefusalForAnUnwritableConfigFileGoesOnceItCanBeWritten) {
  using Flag = quillor::testing::ScopedFileFlag::Flag;
  const QString missing = QString::fromStdString(home.path()) + "/nowhere/quillor-bridge";
  PhoneSimProcess sim;
  for (const bool folder : {false, true}) {
    const QString what = folder ? QStringLiteral("folder") : QStringLiteral("file");
    SCOPED_TRACE(what.toStdString());
    AppHome caseHome;
    caseHome.writeConfig(pairedConfig(sim));
    ASSERT_NO_FATAL_FAILURE(launch(missing));
    ASSERT_EQ(dash->phones().size(), 1);
    const QString path = QString::fromStdString(caseHome.configPath());
    const std::string target = folder ? Config::configDir().toStdString() : caseHome.configPath();
    quillor::testing::ScopedFileFlag flag;
    int cycles = 0;
    QObject::connect(checker, &HealthChecker::cycleFinished, dash, [&] { ++cycles; });
    auto* message = window->rootObject()->findChild<QQuickItem*>(QStringLiteral("changeMessage"));
    ASSERT_NE(message, nullptr);
    const QString problem = path + " cannot be written (operation not permitted)";
    const QString refusal = "Not removed: " + problem + ". Fix or remove the file, then try again.";
    const auto refuse = [&] {
      ASSERT_EQ(flag.set(target, Flag::immutable), "");
      dash->setSelectedPhoneId(QString::fromLatin1(kPhone));
      dash->removeSelected();
      EXPECT_TRUE(dash->changeFailed());
      EXPECT_EQ(dash->changeMessage(), refusal);
      EXPECT_EQ(dash->phones().size(), 1);
      EXPECT_TRUE(message->isVisible());
    };

    // Fixed at once, before any check has looked: gone with the first check
    // that ends after.
    ASSERT_NO_FATAL_FAILURE(refuse());
    flag.clear();
    int fixedAt = cycles;
    ASSERT_TRUE(spinUntil([&] { return cycles > fixedAt; }));
    EXPECT_EQ(dash->changeMessage(), "");

    // While it lasts the refusal stays, check after check, and the notice
    // names the file.
    ASSERT_NO_FATAL_FAILURE(refuse());
    const int refusedAt = cycles;
    ASSERT_TRUE(spinUntil([&] { return cycles >= refusedAt + 2; }));
    EXPECT_EQ(dash->changeMessage(), refusal);
    EXPECT_EQ(dash->configNotice(),
              problem + ". Changes will not be saved until it is fixed or removed.");
    EXPECT_EQ(delegate->statusBar()->configFileMenuItem()->text(),
              "Config file cannot be written: " + path);
    EXPECT_TRUE(delegate->statusBar()->configFileMenuItem()->isVisible());
    shoot(window, "removal-refused-unwritable-" + what);

    // Writable again: gone with the first check that ends after.
    flag.clear();
    fixedAt = cycles;
    ASSERT_TRUE(spinUntil([&] { return cycles > fixedAt; }));
    EXPECT_EQ(dash->changeMessage(), "");
    EXPECT_FALSE(dash->changeFailed());
    EXPECT_EQ(dash->configNotice(), "");
    EXPECT_FALSE(delegate->statusBar()->configFileMenuItem()->isVisible());
    EXPECT_FALSE(message->isVisible());
    shoot(window, "removal-refused-unwritable-" + what + "-then-writable");

    // The save that failed goes through now.
    dash->removeSelected();
    EXPECT_FALSE(dash->changeFailed()) << dash->changeMessage().toStdString();
    EXPECT_TRUE(dash->phones().isEmpty());
    delegate.reset();
  }
}

}  // namespace
}  // namespace quillor::app
