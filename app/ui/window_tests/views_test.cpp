// The main window's views with the real daemon and the phone simulator:
// every tab loaded in the app's own window without a QML warning, the
// view-models over the published lists, what the views lay out (rows and
// boxes sized to their content, busy indicators that turn, the pairing
// sheet as a modal dialog over the window), and screenshots of each tab in
// an empty, a normal and a long-text state (kept under the build tree).
#include <gtest/gtest.h>

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QQuickItem>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QScreen>
#include <QTest>
#include <memory>
#include <optional>

#include "app/core/app_state.h"
#include "app/core/client_registration.h"
#include "app/core/config.h"
#include "app/core/device_identity.h"
#include "app/core/display_text.h"
#include "app/core/health_checker.h"
#include "app/core/pairing_manager.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/main_window.h"
#include "app/ui/pairing_view_model.h"
#include "app/ui/pairing_window.h"
#include "app/ui/settings/settings_view_model.h"
#include "app/ui/status_item.h"
#include "app/ui/task_list_model.h"
#include "app/ui/text_fit.h"
#include "app/ui/todo_list_model.h"
#include "app/ui/window_tests/content_options_support.h"
#include "tests/support/app/bidi_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/setup_tools_test_support.h"
#include "tests/support/app/window_test_support.h"
#include "tests/support/playwright_server.h"
#include "tests/support/source_tree.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;
using testing::BridgeDaemon;
using testing::clickItem;
using testing::findItem;
using testing::findItems;
using testing::movesWithin;
using testing::PhoneSimProcess;
using testing::saveShot;
using testing::spinUntil;

QString isoAgo(qint64 seconds) {
  return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate);
}

qint64 msFromNow(qint64 seconds) {
  return QDateTime::currentDateTimeUtc().addSecs(seconds).toMSecsSinceEpoch();
}

QJsonObject task(const QString& id, const QString& summary, const QString& status,
                 QJsonObject extra = {}) {
  extra["id"] = id;
  extra["summary"] = summary;
  extra["status"] = status;
  if (!extra.contains("created_at")) extra["created_at"] = isoAgo(95);
  return extra;
}

QString fourLineResult() {
  return "Hi Anna,\nthanks for the notes.\nFriday works for me.\nSee you then, Ben";
}

QJsonArray normalTasks() {
  return {
      task("t-run", "Check the weather in Berlin", "running",
           {{"stage", "Fetching"}, {"progress_step", "Reading the forecast"}}),
      task("t-queue", "Summarise today's mail", "queued"),
      task("t-done", "Draft a reply to Anna", "completed",
           {{"stage", "Replying"}, {"result_text", fourLineResult()}}),
      task("t-fail", "Book a table for four", "failed",
           {{"stage", "Booking"}, {"error_message", "The booking site did not answer"}}),
      task("t-timeout", "Translate the contract", "timeout", {{"stage", "Translating"}}),
      task("t-short", "Check the train to Hamburg", "completed",
           {{"stage", "Answering"}, {"result_text", "The 9:12 runs on time."}}),
      task("t-cancel", "Order printer paper", "cancelled"),
  };
}

QJsonArray normalTodos() {
  return {
      QJsonObject{{"id", "d1"},
                  {"text", "Buy MILK"},
                  {"type", "task"},
                  {"color", "teal"},
                  {"dueDate", msFromNow(-60)}},
      QJsonObject{{"id", "d2"},
                  {"text", "Water the plants"},
                  {"type", "task"},
                  {"color", "#FF8000"},
                  {"dueDate", msFromNow(26 * 3600)},
                  {"repeat", "daily"}},
      QJsonObject{{"id", "d3"},
                  {"text", "Pay the rent"},
                  {"type", "task"},
                  {"completed", true},
                  {"dueDate", msFromNow(-3600)}},
      QJsonObject{{"id", "d4"},
                  {"text", "Team call"},
                  {"type", "task"},
                  {"repeat", "weekly"},
                  {"dueDate", msFromNow(3 * 86400)}},
      QJsonObject{{"id", "n1"},
                  {"text", "Trip ideas\nLisbon in May\n\nPorto after"},
                  {"type", "note"},
                  {"color", "purple"},
                  {"updatedAt", msFromNow(-2 * 3600)}},
      QJsonObject{{"id", "n2"}, {"text", "Door code 4711"}, {"type", "note"}},
      QJsonObject{{"id", "x1"}, {"text", "A reminder of another kind"}, {"type", "alarm"}},
  };
}

QString longText(const QString& word, int n) {
  QStringList parts;
  for (int i = 0; i < n; ++i) parts << word + QString::number(i);
  return parts.join(' ');
}

QJsonArray longTasks() {
  QJsonArray tasks;
  for (int i = 0; i < 25; ++i) {
    const char* statuses[] = {"running", "completed", "failed", "in_progress", "timeout"};
    tasks.append(task(QStringLiteral("l%1").arg(i), longText("summary", 30), statuses[i % 5],
                      {{"stage", longText("stage", 12)},
                       {"result_text", longText("result", 80)},
                       {"error_message", i % 5 == 2 ? longText("error", 20) : QString()}}));
  }
  return tasks;
}

QJsonArray longTodos() {
  QJsonArray todos;
  for (int i = 0; i < 20; ++i) {
    todos.append(QJsonObject{{"id", QStringLiteral("lt%1").arg(i)},
                             {"text", longText("todo", 40)},
                             {"type", i % 3 == 0 ? "note" : "task"},
                             {"color", "indigo"},
                             {"dueDate", msFromNow((i - 10) * 3600)},
                             {"repeat", "daily"},
                             {"updatedAt", msFromNow(-i * 86400)}});
  }
  return todos;
}

// The app's own objects around the real daemon and simulator.
class MainWindowViews : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon.start();
    ASSERT_TRUE(daemon.waitPhoneConnected()) << daemon.log().toStdString();
    QDir().mkpath(QStringLiteral(QUILLOR_ARTEFACT_DIR));
    // The settings form finds no tools; the pairing sheet browses nothing
    // and sends no datagram beyond loopback.
    ContentOptions options = testing::quietContentOptions(500);
    options.setupTools = [] { return testing::FakeTools().tools(); };
    setContentOptions(std::move(options));
  }

  void TearDown() override {
    window.reset();
    pairing.reset();
    checker.reset();
    setContentOptions({});
  }

  void click(QQuickWindow* on, QQuickItem* item) {
    ASSERT_NE(item, nullptr);
    clickItem(*on, *item);
  }

  void shoot(QQuickWindow* on, const QString& name) {
    saveShot(*on, QStringLiteral(QUILLOR_ARTEFACT_DIR), name);
  }

  // The item named `name` in the main window, visible or not.
  QQuickItem* named(const char* name) {
    QQuickItem* item = findItem(window->rootObject(), QLatin1String(name));
    EXPECT_NE(item, nullptr) << name;
    return item;
  }

  void fill(const QJsonArray& tasks, const QJsonArray& todos) {
    sim.control("POST", "tasks", {{"tasks", tasks}});
    sim.control("POST", "todos", {{"todos", todos}});
  }

  void pairPhones(const QList<std::pair<QString, bool>>& phones, const QStringList& addresses) {
    Config config = Config::load();
    int n = 0;
    for (const auto& [name, active] : phones) {
      PairedPhoneConfig p;
      p.deviceId = QStringLiteral("phone-%1").arg(++n);
      p.displayName = name;
      p.publicKey = p.x25519PublicKey = QStringLiteral("AAAA");
      p.addresses = addresses;
      p.port = 8765;
      p.pairedAt = p.lastSeen = QStringLiteral("2026-01-05T10:00:00Z");
      p.isActive = active;
      p.sharedSecret = QString::fromLatin1(QByteArray(32, 'k').toBase64());
      config.pairedPhones.push_back(p);
    }
    ASSERT_TRUE(config.save());
  }

  // Builds the checker, which asks the pairing manager for a paired phone as
  // the app's does, runs one cycle and opens the window.
  void open() {
    pairing = std::make_unique<PairingManager>(DeviceIdentity::loadOrCreate());
    pairing->loadPairedPhones();
    Config config = Config::defaults();
    config.bridgeAPIPort = daemon.port();
    if (tweakConfig) tweakConfig(config);
    HealthCheckerOptions options;
    options.tailscaleLookup = [](const Context::Ptr&) { return QString(); };
    options.hasPairedPhone = [this] { return !pairing->pairedPhones().empty(); };
    checker = std::make_unique<HealthChecker>(config, options);
    checker->check();
    ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
    const auto expected = pairing->pairedPhones().empty()
                              ? HealthChecker::ConnectionState::notPaired
                              : HealthChecker::ConnectionState::connected;
    ASSERT_TRUE(spinUntil([&] { return checker->state() == expected; }));
    window = std::make_unique<MainWindow>(*checker, *pairing, appState);
    ASSERT_EQ(window->status(), QQuickView::Ready) << window->warnings().join('\n').toStdString();
    window->show();
    ASSERT_TRUE(spinUntil([&] { return window->isExposed(); }));
  }

  template <class T>
  T* viewModel(const char* view) {
    if (window == nullptr || window->rootObject() == nullptr) return nullptr;
    auto* item = window->rootObject()->findChild<QQuickItem*>(QLatin1String(view));
    EXPECT_NE(item, nullptr) << view;
    return item == nullptr ? nullptr : item->property("viewModel").value<T*>();
  }

  // Opens the pairing sheet from the Dashboard and waits until it shows;
  // its view-model, or null.
  PairingViewModel* openPairingSheet(QPointer<PairingWindow>& sheet) {
    viewModel<DashboardModel>("dashboardView")->setShowPairingSheet(true);
    EXPECT_TRUE(spinUntil([&] { return window->pairingSheet() != nullptr; }));
    sheet = window->pairingSheet();
    if (sheet == nullptr || !spinUntil([&] { return sheet->isExposed(); })) return nullptr;
    return sheet->rootObject()->property("viewModel").value<PairingViewModel*>();
  }

  // Pairs with the simulator by PIN in the open sheet; whether it paired
  // (the sheet then closes itself a moment later).
  bool pairByPin(PairingViewModel& vm, const QPointer<PairingWindow>& sheet) {
    sim.showPin(QStringLiteral("246810"));
    vm.setSelectedTabIndex(int(PairingTab::pin));
    vm.setAddress(QStringLiteral("127.0.0.1"));
    vm.setPortText(QString::number(sim.port()));
    vm.setPin(QStringLiteral("246810"));
    vm.startPinPairing();
    return spinUntil([&] { return sheet.isNull() || vm.pairingSuccess(); }) && !sheet.isNull() &&
           vm.pairingSuccess();
  }

  // Screenshots of the four tabs as "<state>-<n>-<tab>.png".
  void shootTabs(const QString& state) {
    const char* names[] = {"dashboard", "todos", "tasks", "settings"};
    for (int tab = 0; tab < 4; ++tab) {
      appState.setSelectedTab(tab);
      spinUntil([] { return false; }, 300);
      shoot(window.get(), QStringLiteral("%1-%2-%3").arg(state).arg(tab).arg(names[tab]));
    }
    EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
  }

  /// Changes the checker's configuration (and so the settings form's)
  /// before open() builds them.
  std::function<void(Config&)> tweakConfig;
  AppHome home;
  PhoneSimProcess sim;
  BridgeDaemon daemon{home, sim.url()};
  AppState appState;
  std::unique_ptr<HealthChecker> checker;
  std::unique_ptr<PairingManager> pairing;
  std::unique_ptr<MainWindow> window;
};

// No phone paired while the phone holds tasks and todos: nothing is called
// connected, the lists say so, and Screenshot is off.
TEST_F(MainWindowViews, UnpairedState) {
  fill(QJsonArray{normalTasks()[0], normalTasks()[2], normalTasks()[3]},
       QJsonArray{normalTodos()[0], normalTodos()[4]});
  open();
  auto* tasks = viewModel<TaskListModel>("taskListView");
  auto* todos = viewModel<TodoListModel>("todoListView");
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_TRUE(tasks && todos && dash);
  EXPECT_EQ(checker->state(), HealthChecker::ConnectionState::notPaired);
  EXPECT_FALSE(dash->connected());
  EXPECT_EQ(dash->headline(), "Not Paired");
  EXPECT_EQ(dash->currentStateColor(), uiColor(UiColor::yellow));
  EXPECT_TRUE(dash->phones().isEmpty());
  EXPECT_FALSE(named("screenshotButton")->isEnabled());
  EXPECT_EQ(named("networkHeader")->property("text").toString(), "Disconnected");
  EXPECT_TRUE(checker->activeTasks().isEmpty() && checker->historyTasks().isEmpty());
  EXPECT_TRUE(checker->todos().isEmpty());
  EXPECT_FALSE(tasks->connected());
  EXPECT_FALSE(todos->connected());
  // Without phones the Paired Phones box is as tall as its line and its
  // buttons, not stretched to the window's bottom.
  QQuickItem* phonesBox = named("pairedPhones");
  ASSERT_NE(phonesBox, nullptr);
  spinUntil([] { return false; }, 100);
  EXPECT_EQ(phonesBox->height(), phonesBox->implicitHeight());
  EXPECT_LT(phonesBox->mapToScene(QPointF(0, phonesBox->height())).y(), window->height() - 60);
  shootTabs("unpaired");
  for (const char* tab : {"tasksNotConnected", "todosNotConnected"}) {
    SCOPED_TRACE(tab);
    ASSERT_NE(named(tab), nullptr);
    EXPECT_EQ(named(tab)->property("text").toString(), "Not connected to phone");
  }
}

// Paired, and the phone holds nothing.
TEST_F(MainWindowViews, EmptyState) {
  fill({}, {});
  pairPhones({{"Simulated Phone", true}}, {"127.0.0.1"});
  open();
  auto* tasks = viewModel<TaskListModel>("taskListView");
  auto* todos = viewModel<TodoListModel>("todoListView");
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_TRUE(tasks && todos && dash);
  EXPECT_TRUE(dash->connected());
  EXPECT_EQ(dash->phones().size(), 1);
  EXPECT_TRUE(named("screenshotButton")->isEnabled());
  EXPECT_FALSE(tasks->hasTasks());
  tasks->setSearchText("anything");  // "No tasks" still, not "No matching tasks"
  EXPECT_FALSE(tasks->hasTasks());
  EXPECT_FALSE(todos->hasTodos());
  EXPECT_EQ(todos->countText(), "0 items");
  // A click on a tab writes the app state, and the app state moves the tab
  // bar.
  QQuickItem* bar = named("tabBar");
  ASSERT_NE(bar, nullptr);
  click(window.get(), findItem(bar, "segment-2"));
  EXPECT_EQ(appState.selectedTab(), 2);
  appState.setSelectedTab(1);
  EXPECT_EQ(bar->property("currentIndex").toInt(), 1);
  tasks->setSearchText("");
  shootTabs("empty");
}

// Tasks come after the window opened and before the Tasks tab was ever shown:
// on that tab the Clear button then sits after the filter, not over the
// search field.
TEST_F(MainWindowViews, TasksThatComeBeforeTheTabIsFirstShownAreLaidOut) {
  fill({}, {});
  pairPhones({{"Simulated Phone", true}}, {"127.0.0.1"});
  open();
  auto* tasks = viewModel<TaskListModel>("taskListView");
  ASSERT_NE(tasks, nullptr);
  spinUntil([] { return false; }, 300);
  fill(normalTasks(), normalTodos());
  checker->check();
  ASSERT_TRUE(spinUntil([&] { return tasks->hasHistory(); }));
  spinUntil([] { return false; }, 300);
  appState.setSelectedTab(AppState::tasks);
  QQuickItem* filter = named("statusFilter");
  QQuickItem* clear = named("clearHistoryButton");
  ASSERT_TRUE(filter && clear);
  // However slow the machine, the tab's next layout pass places the button.
  const auto afterFilter = [&] {
    return clear->mapToScene({0, 0}).x() >= filter->mapToScene({filter->width(), 0}).x();
  };
  spinUntil([&] { return clear->isVisible() && afterFilter(); });
  ASSERT_TRUE(clear->isVisible());
  EXPECT_GE(clear->mapToScene({0, 0}).x(), filter->mapToScene({filter->width(), 0}).x());
  shoot(window.get(), "filled-later-2-tasks");
}

TEST_F(MainWindowViews, NormalState) {
  fill(normalTasks(), normalTodos());
  pairPhones({{"Anna's Pixel", true}, {"Work phone", false}}, {"192.0.2.10", "100.64.0.7"});
  open();
  ASSERT_TRUE(spinUntil([&] { return !checker->historyTasks().isEmpty(); }));
  ASSERT_TRUE(spinUntil([&] { return !checker->todos().isEmpty(); }));
  auto* tasks = viewModel<TaskListModel>("taskListView");
  auto* todos = viewModel<TodoListModel>("todoListView");
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_TRUE(tasks && todos && dash);

  // Tasks: sections, filter, search, retry and cancel, expansion, copy.
  const auto ids = [](const QVariantList& rows) {
    QStringList out;
    for (const QVariant& r : rows) out << r.toMap()["id"].toString();
    return out;
  };
  EXPECT_EQ(ids(tasks->activeRows()), (QStringList{"t-run", "t-queue"}));
  EXPECT_EQ(ids(tasks->historyRows()),
            (QStringList{"t-done", "t-fail", "t-timeout", "t-short", "t-cancel"}));
  tasks->setStatusFilter("failed");
  EXPECT_EQ(ids(tasks->historyRows()), (QStringList{"t-fail", "t-timeout"}));
  EXPECT_EQ(ids(tasks->activeRows()).size(), 2);  // never filtered by status
  tasks->setStatusFilter("timeout");
  EXPECT_EQ(ids(tasks->historyRows()), (QStringList{"t-timeout"}));
  tasks->setStatusFilter("all");
  tasks->setSearchText("TRANSLATING");  // the stage
  EXPECT_EQ(ids(tasks->historyRows()), (QStringList{"t-timeout"}));
  EXPECT_TRUE(tasks->activeRows().isEmpty());
  tasks->setSearchText("t-run");  // ids are not searched
  EXPECT_TRUE(tasks->activeRows().isEmpty() && tasks->historyRows().isEmpty());
  EXPECT_TRUE(tasks->hasTasks());
  tasks->setSearchText("");
  for (const QVariant& v : tasks->activeRows() + tasks->historyRows()) {
    const QVariantMap r = v.toMap();
    const QString id = r["id"].toString();
    EXPECT_EQ(r["canRetry"].toBool(), id == "t-fail" || id == "t-timeout") << id.toStdString();
    EXPECT_EQ(r["canCancel"].toBool(), id == "t-run" || id == "t-queue") << id.toStdString();
    EXPECT_EQ(r["hasDetail"].toBool(),
              id == "t-run" || id == "t-done" || id == "t-fail" || id == "t-short")
        << id.toStdString();
  }
  // A task without result text shows the reply the bridge saved for it.
  const QString replies =
      QString::fromStdString(home.path()) + "/Library/Application Support/QUILLOR/replies";
  ASSERT_TRUE(QDir().mkpath(replies));
  {
    QFile reply(replies + "/t-cancel.md");
    ASSERT_TRUE(reply.open(QIODevice::WriteOnly));
    reply.write("# Order printer paper\n\nOrdered 5 packs.\n");
  }
  const QVariantMap cancelled = tasks->historyRows().last().toMap();
  EXPECT_EQ(cancelled["result"], "Ordered 5 packs.");
  EXPECT_TRUE(cancelled["hasDetail"].toBool());
  // Clicks: a row's line toggles it; its Cancel button cancels and leaves
  // the row alone.
  appState.setSelectedTab(AppState::tasks);
  spinUntil([] { return false; }, 200);
  const auto visibleNamed = [&](const char* name) {
    return findItems(window->rootObject(), QLatin1String(name));
  };
  const auto clickAt = [&](QQuickItem* item, QPointF at) {
    ASSERT_NE(item, nullptr);
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, item->mapToScene(at).toPoint());
    spinUntil([] { return false; }, 50);
  };
  const QList<QQuickItem*> lines = visibleNamed("summaryLine");
  ASSERT_FALSE(lines.isEmpty());
  clickAt(lines[0], QPointF(40, 10));
  EXPECT_EQ(tasks->expandedTaskId(), "t-run");
  const QList<QQuickItem*> cancels = visibleNamed("cancelButton");
  ASSERT_EQ(cancels.size(), 2);
  clickAt(cancels[0], QPointF(16, 16));
  EXPECT_EQ(tasks->expandedTaskId(), "t-run");
  EXPECT_TRUE(spinUntil([&] { return !sim.requests("tool=control.task_update").isEmpty(); }));

  // Elapsed times at the clock's now.
  const QDateTime created = checker->activeTasks()[0].createdAt;
  tasks->setClock([created] { return created.addSecs(125); });
  EXPECT_EQ(tasks->elapsedFor(checker->activeTasks()[0].id), "2m 5s");
  EXPECT_EQ(tasks->elapsedFor("no-such-task"), "");
  tasks->setClock({});

  tasks->toggleExpand("t-cancel");
  tasks->toggleExpand("t-done");
  EXPECT_EQ(tasks->expandedTaskId(), "t-done");
  tasks->copyResult("t-done");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), fourLineResult());

  // An expanded row is as tall as what it shows: a 4-line result in a block
  // of 4 lines, a 1-line error in a block of 1, so that "Stage:" and "Copy
  // Result" stay inside the window with the row at the top of the list.
  const struct {
    const char* id;
    const char* search;
    const char* block;
    int lines;
    bool copyLine;
  } expanded[] = {
      {"t-done", "Anna", "resultBlock", 4, true},
      {"t-fail", "table", "errorBlock", 1, false},
      {"t-short", "Hamburg", "resultBlock", 1, true},
  };
  for (const auto& e : expanded) {
    SCOPED_TRACE(e.id);
    tasks->setSearchText(QLatin1String(e.search));
    if (tasks->expandedTaskId() != QLatin1String(e.id)) tasks->toggleExpand(QLatin1String(e.id));
    spinUntil([] { return false; }, 200);
    const QList<QQuickItem*> blocks = visibleNamed(e.block);
    ASSERT_EQ(blocks.size(), 1);
    QQuickItem* text = findItem(blocks[0], "blockText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->property("lineCount").toInt(), e.lines);
    EXPECT_LE(text->height(), e.lines * 20);
    EXPECT_LE(text->parentItem()->height(), text->height() + 16 + 1);  // 8 above and below
    const qreal bottom = window->height();
    const QList<QQuickItem*> stages = visibleNamed("stageLine");
    ASSERT_EQ(stages.size(), 1);
    EXPECT_LE(stages[0]->mapToScene(QPointF(0, stages[0]->height())).y(), bottom);
    // The next line follows the block at the column's spacing (6), whatever
    // the number of lines.
    const qreal blockBottom = blocks[0]->mapToScene(QPointF(0, blocks[0]->height())).y();
    EXPECT_NEAR(stages[0]->mapToScene(QPointF(0, 0)).y() - blockBottom, 6, 1);
    const QList<QQuickItem*> copies = visibleNamed("copyResultButton");
    ASSERT_EQ(copies.size(), e.copyLine ? 1 : 0);
    if (e.copyLine) {
      EXPECT_LE(copies[0]->mapToScene(QPointF(0, copies[0]->height())).y(), bottom);
    }
    shoot(window.get(), QStringLiteral("normal-2-tasks-expanded-%1").arg(e.id));
  }
  tasks->setSearchText("");
  tasks->toggleExpand("t-done");

  // Todos: count, sections, search, overdue and done rows.
  EXPECT_EQ(todos->countText(), "7 items");
  EXPECT_EQ(todos->taskRows().size(), 4);
  EXPECT_EQ(todos->noteRows().size(), 2);
  const QVariantMap milk = todos->taskRows()[0].toMap();
  EXPECT_TRUE(milk["overdue"].toBool());
  EXPECT_EQ(milk["tagColor"].value<QColor>(), uiColor(UiColor::cyan));
  EXPECT_FALSE(todos->taskRows()[2].toMap()["overdue"].toBool());  // done
  EXPECT_EQ(todos->taskRows()[1].toMap()["repeatLabel"], "Daily");
  EXPECT_EQ(todos->noteRows()[0].toMap()["preview"], "Lisbon in May  Porto after");
  EXPECT_EQ(todos->noteRows()[1].toMap()["updatedText"], "");
  // Typed into the tab's search field.
  appState.setSelectedTab(AppState::todos);
  spinUntil([] { return false; }, 100);
  click(window.get(), named("todoSearch"));
  for (const char c : std::string("milk")) QTest::keyClick(window.get(), c);
  EXPECT_EQ(todos->searchText(), "milk");
  EXPECT_EQ(todos->taskRows().size(), 1);
  todos->setSearchText("lisbon");
  EXPECT_TRUE(todos->taskRows().isEmpty());
  EXPECT_EQ(todos->noteRows().size(), 1);
  todos->setSearchText("");

  // Dashboard: phones and the active phone's row.
  const QVariantList phones = dash->phones();
  ASSERT_EQ(phones.size(), 2);
  EXPECT_TRUE(phones[0].toMap()["isActive"].toBool());
  EXPECT_EQ(phones[0].toMap()["addressesText"], "192.0.2.10 · 100.64.0.7");
  EXPECT_TRUE(phones[1].toMap()["toolsText"].toString().isEmpty());
  // Nothing selected: Remove is there and disabled.
  appState.setSelectedTab(AppState::dashboard);
  QQuickItem* remove = named("removeButton");
  ASSERT_NE(remove, nullptr);
  EXPECT_TRUE(remove->isVisible());
  EXPECT_FALSE(remove->isEnabled());
  shoot(window.get(), "normal-0-dashboard-nothing-selected");
  dash->setSelectedPhoneId("phone-2");
  EXPECT_TRUE(remove->isEnabled());
  shootTabs("normal");
  QQuickItem* details = named("networkDetails");
  ASSERT_NE(details, nullptr);
  details->setProperty("open", true);
  appState.setSelectedTab(AppState::dashboard);
  shoot(window.get(), "normal-0-dashboard-details");

  // Screenshot: a turning spinner in the button's symbol while it runs;
  // "Saved to Desktop" for a moment; a failure's message stays. The message
  // is recorded at each change, so a slow turn of the event loop cannot miss
  // the moment it was shown. The phone holds the capture long enough for the
  // spinner to be looked at on a busy machine.
  details->setProperty("open", false);
  QStringList messages;
  const auto recorder = QObject::connect(dash, &DashboardModel::changed, [&] {
    const QString shown = dash->screenshotMessage() + (dash->screenshotSaved() ? " (saved)" : "");
    if (messages.isEmpty() || messages.last() != shown) messages << shown;
  });
  dash->setMessageClearDelay(300);
  sim.addRule({{"tool", "ui_capture_screenshot"}, {"times", 1}, {"delayMs", 10000}});
  dash->takeScreenshot();
  EXPECT_TRUE(dash->screenshotInProgress());
  QQuickItem* screenshotButton = named("screenshotButton");
  ASSERT_NE(screenshotButton, nullptr);
  EXPECT_FALSE(screenshotButton->isEnabled());
  const QList<QQuickItem*> spinners = findItems(screenshotButton, "buttonSpinner");
  ASSERT_EQ(spinners.size(), 1);
  EXPECT_TRUE(movesWithin(*window, *spinners[0]));
  shoot(window.get(), "normal-0-dashboard-screenshot-running");
  ASSERT_TRUE(spinUntil(
      [&] { return !dash->screenshotInProgress() && dash->screenshotMessage().isEmpty(); }));
  QObject::disconnect(recorder);
  EXPECT_EQ(messages, (QStringList{"", "Saved to Desktop (saved)", ""}));
  EXPECT_EQ(QDir(QString::fromStdString(home.path()) + "/Desktop").entryList(QDir::Files).size(),
            1);
  sim.addRule({{"tool", "ui_capture_screenshot"}, {"times", 1}, {"result", QJsonObject{}}});
  dash->takeScreenshot();
  ASSERT_TRUE(spinUntil([&] { return !dash->screenshotInProgress(); }));
  EXPECT_EQ(dash->screenshotMessage(), "No image data in response");
  EXPECT_FALSE(dash->screenshotSaved());
  spinUntil([] { return false; }, 500);
  EXPECT_EQ(dash->screenshotMessage(), "No image data in response");

  // After a pairing: the phone's URL into the file (the phones stay), then
  // a check; the same URL again writes nothing.
  {
    AppLogCapture log;
    dash->onPaired("192.0.2.44", 8765);
    EXPECT_TRUE(checker->isChecking());
    EXPECT_EQ(checker->config().quillorURL, "http://192.0.2.44:8765");
    const Config saved = Config::load();
    EXPECT_EQ(saved.quillorURL, "http://192.0.2.44:8765");
    EXPECT_EQ(saved.pairedPhones.size(), 2u);
    EXPECT_TRUE(
        log.all().contains("[link] Updated quillor_url to http://192.0.2.44:8765 after pairing"))
        << log.all().join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
    const QByteArray before = QByteArray::fromStdString(testing::readFile(home.configPath()));
    dash->onPaired("192.0.2.44", 8765);
    EXPECT_TRUE(checker->isChecking());
    EXPECT_EQ(QByteArray::fromStdString(testing::readFile(home.configPath())), before);
    EXPECT_EQ(log.all().filter("Updated quillor_url").size(), 1);
    ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
  }

  // Remove unpairs the selected phone and clears the selection.
  dash->removeSelected();
  EXPECT_EQ(dash->selectedPhoneId(), "");
  EXPECT_EQ(dash->phones().size(), 1);

  // Not connected: the tabs say so; the tab's own state stays.
  daemon.stop();
  checker->check();
  ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
  EXPECT_FALSE(tasks->connected());
  EXPECT_FALSE(todos->connected());
  EXPECT_EQ(tasks->expandedTaskId(), "t-done");
  EXPECT_FALSE(dash->connected());
  shootTabs("disconnected");
}

// At its minimum size every tab still lays out: the controls stay inside
// the window and inside their boxes, none over another. (At 420 x 260 the
// Remove button spilled past its box.)
TEST_F(MainWindowViews, EveryTabLaysOutAtTheMinimumSize) {
  fill(normalTasks(), normalTodos());
  pairPhones({{"Anna's Pixel", true}, {"Work phone", false}}, {"192.0.2.10", "100.64.0.7"});
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  dash->setSelectedPhoneId("phone-2");
  const QSize minimum = window->minimumSize();
  EXPECT_GE(minimum.width(), 400);
  EXPECT_LE(minimum.width(), 640);
  EXPECT_LE(minimum.height(), 380);
  window->resize(minimum);
  ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, minimum); }));
  const auto sceneRect = [](const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  };
  const QRectF inside(0, 0, minimum.width(), minimum.height());
  // The controls of a tab: buttons and fields by name.
  const QStringList prefixes{"setup-", "disable-", "client-", "up-", "down-", "expand-"};
  const QStringList names{"screenshotButton",   "pairButton", "removeButton", "statusFilter",
                          "clearHistoryButton", "taskSearch", "todoSearch",   "tabBar"};
  const char* tabNames[] = {"dashboard", "todos", "tasks", "settings"};
  for (int tab = 0; tab < 4; ++tab) {
    SCOPED_TRACE(tabNames[tab]);
    appState.setSelectedTab(tab);
    spinUntil([] { return false; }, 100);
    window->grabWindow();  // lays the tab out and draws it, however slow the machine
    QList<QQuickItem*> controls;
    const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      const QString n = item->objectName();
      if (names.contains(n) || std::any_of(prefixes.begin(), prefixes.end(),
                                           [&](const QString& p) { return n.startsWith(p); })) {
        controls << item;
      }
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    walk(window->rootObject());
    ASSERT_FALSE(controls.isEmpty());
    for (QQuickItem* c : controls) {
      const QRectF r = sceneRect(c);
      // The Dashboard and Settings scroll up and down; across, everything
      // fits.
      const bool scrolls = tab == 0 || tab == 3;
      EXPECT_TRUE(r.left() >= 0 && r.right() <= inside.right() + 0.5 &&
                  (scrolls || r.bottom() <= inside.bottom() + 0.5))
          << c->objectName().toStdString() << " at " << r.x() << "," << r.y() << " " << r.width()
          << "x" << r.height();
      for (QQuickItem* other : controls) {
        if (other == c || other->isAncestorOf(c) || c->isAncestorOf(other)) continue;
        EXPECT_FALSE(r.intersects(sceneRect(other)))
            << c->objectName().toStdString() << " over " << other->objectName().toStdString();
      }
    }
    if (tab == 0) {
      const QRectF box = sceneRect(named("pairedPhones"));
      for (const char* b : {"screenshotButton", "pairButton", "removeButton"}) {
        EXPECT_TRUE(box.contains(sceneRect(named(b)))) << b;
      }
    }
    shoot(window.get(), QStringLiteral("minimum-%1-%2").arg(tab).arg(tabNames[tab]));
  }

  // The Dashboard with its Network Details open and a message under its
  // buttons is taller than the window: its scroll bar shows before any
  // scrolling, and at its end the buttons and the message are in view.
  appState.setSelectedTab(AppState::dashboard);
  home.writeConfig(testing::brokenConfigs()[0]);
  dash->removeSelected();
  ASSERT_TRUE(dash->changeFailed());
  named("networkDetails")->setProperty("open", true);
  QQuickItem* scroll = named("dashboardScroll");
  QQuickItem* bar = findItem(scroll, "verticalScrollBar");
  ASSERT_NE(bar, nullptr);
  auto* handle = bar->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(spinUntil([&] {
    window->grabWindow();
    return named("changeMessage")->isVisible() && bar->isVisible();
  }));
  EXPECT_GT(handle->opacity(), 0.5) << "shown before any scrolling";
  EXPECT_GT(sceneRect(named("changeMessage")).bottom(), inside.bottom());
  shoot(window.get(), QStringLiteral("minimum-dashboard-more-below"));
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  flickable->setProperty("contentY",
                         flickable->property("contentHeight").toReal() - flickable->height());
  window->grabWindow();
  for (const char* name : {"screenshotButton", "pairButton", "removeButton", "changeMessage"}) {
    EXPECT_TRUE(inside.contains(sceneRect(named(name)))) << name;
  }
  shoot(window.get(), QStringLiteral("minimum-dashboard-scrolled-to-its-end"));

  // With room for all of it, no bar.
  window->resize(minimum.width(), 900);
  EXPECT_TRUE(spinUntil([&] {
    window->grabWindow();
    return !bar->isVisible();
  }));
}

TEST_F(MainWindowViews, LongTextState) {
  fill(longTasks(), longTodos());
  // The second name, as a phone may give it, is longer than a row: it is
  // cut and ends in an ellipsis within its row.
  pairPhones({{longText("name", 8), true}, {longText("other", 80), false}},
             {"192.0.2.10", "198.51.100.20", "100.64.0.7", "fd7a:115c:a1e0::1"});
  open();
  ASSERT_TRUE(spinUntil([&] { return !checker->activeTasks().isEmpty(); }));
  ASSERT_TRUE(spinUntil([&] { return !checker->todos().isEmpty(); }));
  auto* tasks = viewModel<TaskListModel>("taskListView");
  ASSERT_NE(tasks, nullptr);
  tasks->toggleExpand("l2");
  shootTabs("long");
  appState.setSelectedTab(AppState::dashboard);
  window->grabWindow();
  const QList<QQuickItem*> names = findItems(window->rootObject(), "phoneName");
  ASSERT_EQ(names.size(), 2);
  const QRectF row =
      named("phoneList")
          ->mapRectToScene(QRectF(0, 0, named("phoneList")->width(), named("phoneList")->height()));
  EXPECT_FALSE(names[0]->property("truncated").toBool());
  EXPECT_TRUE(names[1]->property("truncated").toBool());
  for (QQuickItem* name : names) {
    EXPECT_LE(name->mapRectToScene(QRectF(0, 0, name->width(), name->height())).right(),
              row.right());
  }
}

// A phone row as a phone may fill it: an ordinary phone lists an IPv4
// address, two IPv6 ones and a VPN address, wider together than the row at
// the window's default width; a hostile one gives a name of 700 characters,
// a model of 360 and a host name of 150. The phone's model is set before
// the daemon starts, which keeps it for a minute.
struct PhoneRowCase {
  const char* name;
  QString phoneName;
  QString otherName;
  QString model;
  QStringList addresses;
};

void PrintTo(const PhoneRowCase& c, std::ostream* os) { *os << c.name; }

QString repeatedTo(const QString& words, int size) {
  return words.repeated(size / words.size() + 1).left(size);
}

const PhoneRowCase kOrdinaryPhone{"ordinary",
                                  "Anna's Pixel",
                                  "Work phone",
                                  "Pixel 8",
                                  {"192.168.1.23", "fe80::1c2b:3dff:fe4a:5b6c",
                                   "2a02:8071:6401:a00:1c2b:3dff:fe4a:5b6c", "100.101.102.103"}};
const PhoneRowCase kHostilePhone{
    "hostile",
    repeatedTo("Phone with a name longer than any row ", 700),
    repeatedTo("Another phone with a long name ", 700),
    "SuperPhone " + repeatedTo("Ultra ", 349),
    {"192.168.1.23", repeatedTo("a-host-name-longer-than-the-row-", 144) + ".local",
     "100.101.102.103"}};

// The states of the connection that the Dashboard shows, in an order in
// which a test reaches one after the other.
struct ConnectionStateCase {
  HealthChecker::ConnectionState state;
  const char* name;
};
const ConnectionStateCase kConnectionStates[] = {
    {HealthChecker::ConnectionState::connected, "connected"},
    {HealthChecker::ConnectionState::authFailed, "auth-failed"},
    {HealthChecker::ConnectionState::connecting, "daemon-down"},
    {HealthChecker::ConnectionState::disconnected, "disconnected"},
};

class ConnectionStates : public MainWindowViews {
 protected:
  // Brings the checker from the state before `state` in kConnectionStates
  // to it: the phone refuses every request (the daemon reaches it, and is
  // refused); the daemon stops; a daemon in its place whose phone, at
  // `farPhone`, does not answer.
  void reach(HealthChecker::ConnectionState state, const QString& farPhone) {
    using State = HealthChecker::ConnectionState;
    if (state == State::authFailed) {
      sim.control("POST", "auth", {{"required", true}});
    } else if (state == State::connecting) {
      daemon.stop();
    } else if (state == State::disconnected) {
      farDaemon_ = std::make_unique<BridgeDaemon>(home, farPhone, daemon.port());
      farDaemon_->start();
    }
    ASSERT_TRUE(spinUntil([&] {
      if (!checker->isChecking() && checker->state() != state) checker->check();
      return !checker->isChecking() && checker->state() == state;
    }));
  }

 private:
  std::unique_ptr<BridgeDaemon> farDaemon_;
};

// Network Details call the job channel running only while the phone is
// there and takes the Mac: once it refuses the Mac's pairing the WebSocket
// row says Down beside "Auth Failed", though the daemon may keep the link
// the phone opened before.
TEST_F(ConnectionStates, TheWebSocketRowIsDownBesideAuthFailed) {
  pairPhones({{"Anna's Pixel", true}}, {"127.0.0.1"});
  open();
  appState.setSelectedTab(AppState::dashboard);
  named("networkDetails")->setProperty("open", true);
  QQuickItem* row = named("webSocketRow");
  ASSERT_NE(row, nullptr);
  ASSERT_TRUE(spinUntil([&] {
    if (!checker->isChecking() && !checker->wsConnected()) checker->check();
    return !checker->isChecking() && checker->wsConnected();
  }));
  EXPECT_TRUE(row->property("up").toBool());
  shoot(window.get(), QStringLiteral("websocket-row-connected"));
  reach(HealthChecker::ConnectionState::authFailed, {});
  EXPECT_FALSE(row->property("up").toBool())
      << "the daemon's link " << (checker->wsConnected() ? "up" : "down");
  shoot(window.get(), QStringLiteral("websocket-row-auth-failed"));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

class PhoneRowFits : public ConnectionStates, public ::testing::WithParamInterface<PhoneRowCase> {
 protected:
  void SetUp() override {
    sim.control("POST", "device", {{"model", GetParam().model}});
    MainWindowViews::SetUp();
  }
};

// Every part of both rows lies inside its row, in order and none over the
// next, at the default width and at the narrowest, in each state of the
// connection: the name, the model and the addresses cut with "…" where
// they do not fit, the tool count and the active phone's mark always
// whole. The whole texts stay at hand: a cut name in its tooltip, the
// addresses by selecting them.
TEST_P(PhoneRowFits, EveryPartInsideItsRowAtAnyWidthInEveryState) {
  using State = HealthChecker::ConnectionState;
  const PhoneRowCase& phone = GetParam();
  const bool hostile = phone.phoneName.size() > 100;
  if (hostile) {
    ASSERT_EQ(phone.phoneName.size(), 700);
    ASSERT_EQ(phone.model.size(), 360);
    ASSERT_EQ(phone.addresses[1].size(), 150);
  }
  pairPhones({{phone.phoneName, true}, {phone.otherName, false}}, phone.addresses);
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  ASSERT_EQ(checker->info().deviceModel, phone.model);
  ASSERT_EQ(checker->info().toolCount, 60);
  // Within the bound of a text from outside the addresses reach the row
  // whole, the host name of 150 characters too: the row cuts them to its
  // width.
  const QString addressLine = dash->phones()[0].toMap()["addressesText"].toString();
  EXPECT_EQ(addressLine, phone.addresses.join(" · "));
  const auto sceneRect = [](const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  };
  const auto whole = [](const QQuickItem* item) {
    return item->width() >= item->implicitWidth() - 0.5;
  };

  const auto checkRows = [&](State state, const QString& shot) {
    const bool connected = state == State::connected;
    window->grabWindow();  // laid out and drawn, however slow the machine
    const QList<QQuickItem*> rows = findItems(window->rootObject(), "phoneRow");
    ASSERT_EQ(rows.size(), 2);
    const QRectF list = sceneRect(named("phoneList"));
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i == 0 ? "the active phone" : "the other phone");
      const QRectF row = sceneRect(rows[i]);
      EXPECT_TRUE(row.left() >= list.left() && row.right() <= list.right() + 0.5)
          << row.right() << " > " << list.right();
      const auto part = [&](const char* name) {
        QQuickItem* item = findItem(rows[i], QLatin1String(name));
        EXPECT_NE(item, nullptr) << name;
        return item != nullptr && item->isVisible() ? item : nullptr;
      };
      QQuickItem* name = part("phoneName");
      QQuickItem* device = part("phoneDevice");
      QQuickItem* addresses = part("phoneAddresses");
      QQuickItem* tools = part("phoneTools");
      QQuickItem* mark = part("activeMark");
      const bool details = i == 0 && connected;
      ASSERT_TRUE(name && addresses);
      EXPECT_EQ(device != nullptr, details);
      EXPECT_EQ(tools != nullptr, details);
      EXPECT_EQ(mark != nullptr, i == 0);
      // Left to right on each line, each inside the row and before the
      // next; the mark after both lines.
      const QList<QList<QQuickItem*>> lines{{name, device, mark}, {addresses, tools, mark}};
      for (const QList<QQuickItem*>& line : lines) {
        qreal left = row.left();
        for (QQuickItem* item : line) {
          if (item == nullptr) continue;
          const QRectF r = sceneRect(item);
          EXPECT_GE(r.left(), left - 0.5) << item->objectName().toStdString();
          EXPECT_LE(r.right(), row.right() + 0.5) << item->objectName().toStdString();
          EXPECT_GT(r.width(), 0) << item->objectName().toStdString();
          left = r.right();
        }
      }
      if (tools != nullptr) {
        EXPECT_EQ(tools->property("text").toString(), "· 60 tools");
        EXPECT_TRUE(whole(tools)) << tools->width() << " of " << tools->implicitWidth();
      }
      if (mark != nullptr) {
        EXPECT_TRUE(whole(mark)) << mark->width() << " of " << mark->implicitWidth();
      }
      // Cut where it does not fit: the ordinary addresses are wider than
      // the row even at the default width.
      EXPECT_EQ(name->property("truncated").toBool(), hostile);
      if (device != nullptr) {
        EXPECT_EQ(device->property("truncated").toBool(), hostile);
      }
      EXPECT_TRUE(addresses->property("truncated").toBool());
    }
    shoot(window.get(), shot);
  };

  appState.setSelectedTab(AppState::dashboard);
  for (const auto& [state, stateName] : kConnectionStates) {
    SCOPED_TRACE(stateName);
    ASSERT_NO_FATAL_FAILURE(
        reach(state, QStringLiteral("http://127.0.0.1:%1").arg(testing::freePort())));
    for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
      SCOPED_TRACE(::testing::Message() << "at " << size.width() << " px");
      window->resize(size);
      ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
      checkRows(state, QStringLiteral("phone-row-%1-%2-%3")
                           .arg(QLatin1String(phone.name), QLatin1String(stateName))
                           .arg(size.width()));
    }
  }

  // The whole texts. A cut name shows in full in a tooltip while the
  // pointer rests on it.
  QQuickItem* name = findItems(window->rootObject(), "phoneName").value(0);
  ASSERT_NE(name, nullptr);
  if (hostile) {
    QTest::mouseMove(window.get(), name->mapToScene({name->width() / 2, 4}).toPoint());
    QObject* tip = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      tip = name->findChild<QObject*>(QStringLiteral("textTip"));
      return tip != nullptr && tip->property("opened").toBool();
    }));
    EXPECT_EQ(tip->property("text").toString(), dash->phones()[0].toMap()["displayName"]);
    EXPECT_LE(tip->property("width").toReal(), window->width());
    shoot(window.get(), QStringLiteral("phone-row-%1-name-tooltip").arg(phone.name));
    QTest::mouseMove(window.get(), QPoint(window->width() / 2, 5));
    ASSERT_TRUE(spinUntil([&] { return !tip->property("visible").toBool(); }));
  }
  // The addresses select and copy as they did before they were cut, and
  // are cut again once the row is clicked.
  QQuickItem* addresses = findItems(window->rootObject(), "phoneAddresses").value(0);
  ASSERT_NE(addresses, nullptr);
  clickItem(*window, *addresses);
  ASSERT_TRUE(addresses->property("editing").toBool());
  QTest::keySequence(window.get(), QKeySequence::SelectAll);
  QTest::keySequence(window.get(), QKeySequence::Copy);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), dash->phones()[0].toMap()["addressesText"]);
  shoot(window.get(), QStringLiteral("phone-row-%1-addresses-selected").arg(phone.name));
  clickItem(*window, *name);
  EXPECT_FALSE(addresses->property("editing").toBool());
  EXPECT_EQ(dash->selectedPhoneId(), "phone-1");
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Phones, PhoneRowFits, ::testing::Values(kOrdinaryPhone, kHostilePhone),
                         [](const auto& info) { return std::string(info.param.name); });

// A phone that reports every field long, as one may: a system name of 110
// characters that names neither Android nor iOS (so the pill beside the
// headline shows it), a model of 360, names of 700 and a host name of 150
// among four addresses; and one whose model alone is long, beside its
// short system "Android 14". The simulator reports the system with its
// version, " 14". Set before the daemon starts, which keeps them for a
// minute.
struct LongPhoneCase {
  const char* name;
  QString os;
  QString model;
  QString phoneName;
  QString otherName;
  QStringList addresses;
};

void PrintTo(const LongPhoneCase& c, std::ostream* os) { *os << c.name; }

const LongPhoneCase kEveryFieldLong{
    "every-field-long",
    repeatedTo("HarmonyOS Developer Beta 3 ", 110),
    kHostilePhone.model,
    kHostilePhone.phoneName,
    kHostilePhone.otherName,
    {"192.168.1.23", "fe80::1c2b:3dff:fe4a:5b6c", kHostilePhone.addresses[1], "100.101.102.103"}};
const LongPhoneCase kLongModelOnly{"long-model",   "Android",    kHostilePhone.model,
                                   "Anna's Pixel", "Work phone", {"192.168.1.23", "100.64.0.7"}};

class LongPhoneDashboard : public ConnectionStates,
                           public ::testing::WithParamInterface<LongPhoneCase> {
 protected:
  void SetUp() override {
    const LongPhoneCase& phone = GetParam();
    sim.control("POST", "device", {{"os", phone.os}, {"os_version", "14"}, {"model", phone.model}});
    MainWindowViews::SetUp();
    pairPhones({{phone.phoneName, true}, {phone.otherName, false}}, phone.addresses);
  }

  static QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  }

  // The daemon in the Disconnected state is one whose phone is at a long
  // host name that does not resolve: the Target row shows it.
  static QString farHost() { return repeatedTo("phone-with-a-long-host-name.", 150) + "invalid"; }
  static QString farPhone() { return QStringLiteral("http://%1:8765").arg(farHost()); }

  // "PhoneRow \"phoneRow\" in ListView \"phoneList\"": the item, its text if
  // any, and its nearest named ancestor.
  static std::string describe(const QQuickItem* item) {
    const QString text = item->property("text").toString();
    const QQuickItem* named = item->parentItem();
    while (named != nullptr && named->objectName().isEmpty()) named = named->parentItem();
    return QStringLiteral("%1 \"%2\" %3 in %4")
        .arg(QString::fromLatin1(item->metaObject()->className()), item->objectName(),
             text.size() > 40 ? text.left(40) + "..." : text,
             named != nullptr ? named->objectName() : QStringLiteral("the window"))
        .toStdString();
  }

  // Everything the Dashboard draws lies across inside the window and
  // inside every item that clips it (the page and the phone list: what
  // runs past them is not seen); a text that is never cut, and a button,
  // at its whole width. (Up and down the page scrolls.)
  void expectAllInside(const QString& shot) {
    window->grabWindow();  // laid out and drawn, however slow the machine
    int seen = 0;
    const std::function<void(QQuickItem*, qreal, qreal)> walk = [&](QQuickItem* item, qreal left,
                                                                    qreal right) {
      if (!item->isVisible()) return;
      const QRectF r = sceneRect(item);
      // What draws: texts, shapes, symbols (not the layouts around them, nor
      // the list's empty highlight, which follows its width late).
      if (item->flags().testFlag(QQuickItem::ItemHasContents) && r.width() > 0 && r.height() > 0) {
        ++seen;
        EXPECT_TRUE(r.left() >= left - 0.5 && r.right() <= right + 0.5)
            << describe(item) << " from " << r.left() << " to " << r.right() << ", room from "
            << left << " to " << right;
      }
      const bool neverCut = item->inherits("QQuickText") &&
                            item->property("elide").toInt() == Qt::ElideNone &&
                            item->property("wrapMode").toInt() == 0;
      if (neverCut || item->inherits("QQuickAbstractButton")) {
        EXPECT_GE(item->width(), item->implicitWidth() - 0.5)
            << describe(item) << " cut to " << item->width() << " of " << item->implicitWidth();
      }
      if (item->clip()) {
        left = std::max(left, r.left());
        right = std::min(right, r.right());
      }
      for (QQuickItem* child : item->childItems()) walk(child, left, right);
    };
    walk(named("dashboardView"), 0, window->width());
    EXPECT_GT(seen, 40);
    shoot(window.get(), shot);
  }
};

// Test the whole Dashboard, not one row: with the Network Details open, in
// each state of the connection and at the default and the narrowest width,
// no text from the phone widens the page or pushes a control out; its
// texts are cut with "…" where they do not fit.
TEST_P(LongPhoneDashboard, EveryTextAndControlLiesInsideTheWindow) {
  using State = HealthChecker::ConnectionState;
  const LongPhoneCase& phone = GetParam();
  const bool everyField = phone.phoneName.size() > 100;
  open();
  ASSERT_EQ(checker->info().deviceModel, phone.model);
  ASSERT_EQ(checker->info().deviceOS, phone.os + " 14");
  appState.setSelectedTab(AppState::dashboard);
  named("networkDetails")->setProperty("open", true);
  for (const auto& [state, stateName] : kConnectionStates) {
    SCOPED_TRACE(stateName);
    ASSERT_NO_FATAL_FAILURE(reach(state, farPhone()));
    if (state == State::disconnected) {
      ASSERT_TRUE(spinUntil([&] {
        if (!checker->isChecking()) checker->check();
        return checker->info().targetURL.contains(farHost());
      }));
    }
    for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
      SCOPED_TRACE(::testing::Message() << "at " << size.width() << " px");
      window->resize(size);
      ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
      expectAllInside(QStringLiteral("long-phone-%1-%2-%3")
                          .arg(QLatin1String(phone.name), QLatin1String(stateName))
                          .arg(size.width()));
      // What is cut says so; the tooltips show the rest (see below).
      if (state == State::connected) {
        QQuickItem* pill = named("platformPill");
        ASSERT_NE(pill, nullptr);
        EXPECT_TRUE(pill->isVisible());
        EXPECT_EQ(pill->property("truncated").toBool(), everyField);
      } else if (everyField) {
        QQuickItem* name = named("activePhoneName");
        ASSERT_NE(name, nullptr);
        EXPECT_TRUE(name->isVisible() && name->property("truncated").toBool());
      }
      if (state == State::disconnected) {
        QQuickItem* target = named("targetURL");
        ASSERT_NE(target, nullptr);
        EXPECT_TRUE(target->isVisible() && target->property("truncated").toBool());
      }
    }
  }
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// The display's word that the window has a new size and a check's answer
// may be handled in one pass of the event loop, before the window's next
// frame (a user resizes the window as the state changes): the Dashboard is
// then laid out at the new size for the texts it shows now, not kept as it
// was laid out for the texts before (a headline cut to the width of the one
// before it, a long Target laid out for the short one it replaced).
TEST_P(LongPhoneDashboard, AResizeAsTheStateChangesLaysOutItsNewTexts) {
  using State = HealthChecker::ConnectionState;
  const LongPhoneCase& phone = GetParam();
  open();
  appState.setSelectedTab(AppState::dashboard);
  named("networkDetails")->setProperty("open", true);
  const QSize narrow(480, 320), wide(640, 380);
  for (const auto& [state, stateName] : kConnectionStates) {
    SCOPED_TRACE(stateName);
    window->resize(narrow);
    ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, narrow); }));
    window->grabWindow();  // laid out and drawn for the texts before
    // The check that brings the state (Disconnected: with the far phone's
    // address) ends, and at once the window takes its wide size.
    bool resized = false;
    const auto resizeAtTheChange =
        QObject::connect(checker.get(), &HealthChecker::cycleFinished, window.get(), [&] {
          if (resized || checker->state() != state) return;
          if (state == State::disconnected && !checker->info().targetURL.contains(farHost())) {
            return;
          }
          resized = true;
          window->resize(wide);
          QResizeEvent resize(wide, narrow);
          QCoreApplication::sendEvent(window.get(), &resize);
        });
    ASSERT_NO_FATAL_FAILURE(reach(state, farPhone()));
    ASSERT_TRUE(spinUntil([&] {
      if (!checker->isChecking() && !resized) checker->check();
      return resized;
    }));
    QObject::disconnect(resizeAtTheChange);
    ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, wide); }));
    expectAllInside(QStringLiteral("long-phone-%1-%2-resized-as-it-changed")
                        .arg(QLatin1String(phone.name), QLatin1String(stateName)));
    if (state == State::disconnected) {
      QQuickItem* target = named("targetURL");
      ASSERT_NE(target, nullptr);
      EXPECT_TRUE(target->isVisible() && target->property("truncated").toBool());
    }
  }
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// What a row cuts, its tooltip shows whole (within the bound of a text from
// outside, 300 characters); what a short text would have shown stays: a
// long model leaves the name and the system "Android 14" whole beside it.
TEST_P(LongPhoneDashboard, TooltipsShowTheWholeTextAndShortTextsStayWhole) {
  const LongPhoneCase& phone = GetParam();
  const bool everyField = phone.phoneName.size() > 100;
  open();
  appState.setSelectedTab(AppState::dashboard);
  window->grabWindow();
  QQuickItem* row = findItems(window->rootObject(), "phoneRow").value(0);
  ASSERT_NE(row, nullptr);
  const auto bounded = [](const QString& text) { return readableExcerpt(text, 300, 1); };
  const struct {
    const char* item;
    QString whole;
    bool cut;
  } parts[] = {
      {"phoneName", bounded(phone.phoneName), everyField},
      {"phoneDevice", bounded(phone.model), true},
      {"phoneSystem", phone.os + " 14", everyField},
      {"phoneAddresses", phone.addresses.join(" · "), everyField},
      {"platformPill", everyField ? phone.os + " 14" : QString("Android"), everyField},
  };
  for (const auto& part : parts) {
    SCOPED_TRACE(part.item);
    QQuickItem* item = std::string(part.item) == "platformPill"
                           ? named(part.item)
                           : findItems(row, QLatin1String(part.item)).value(0);
    if (item == nullptr) {
      QStringList shown;
      for (QQuickItem* t : findItems(row, "phoneDevice") + findItems(row, "phoneName")) {
        shown << t->property("text").toString();
      }
      ADD_FAILURE() << "no " << part.item << "; the row's first line shows \""
                    << shown.join("\", \"").toStdString() << "\"";
      continue;
    }
    ASSERT_TRUE(item->isVisible());
    EXPECT_EQ(item->property("truncated").toBool(), part.cut);
    if (!part.cut) {
      EXPECT_EQ(item->property("text").toString(), part.whole);
      continue;
    }
    QTest::mouseMove(window.get(),
                     item->mapToScene({item->width() / 2, item->height() / 2}).toPoint());
    QObject* tip = nullptr;
    ASSERT_TRUE(spinUntil([&] {
      tip = item->findChild<QObject*>(QStringLiteral("textTip"));
      return tip != nullptr && tip->property("opened").toBool();
    })) << "no tooltip over \""
        << item->property("text").toString().left(60).toStdString() << "\"";
    const QString text = tip->property("text").toString();
    EXPECT_EQ(text, part.whole) << text.size() << " characters of " << part.whole.size();
    auto* content = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    const QRectF r = sceneRect(content);
    EXPECT_TRUE(r.left() >= 0 && r.right() <= window->width()) << r.left() << " to " << r.right();
    shoot(window.get(), QStringLiteral("long-phone-%1-tooltip-%2")
                            .arg(QLatin1String(phone.name), QLatin1String(part.item)));
    QTest::mouseMove(window.get(), QPoint(window->width() / 2, 5));
    ASSERT_TRUE(spinUntil([&] { return !tip->property("visible").toBool(); }));
  }
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Phones, LongPhoneDashboard, ::testing::Values(kEveryFieldLong, kLongModelOnly),
    [](const auto& info) {
      return QString::fromLatin1(info.param.name).replace('-', '_').toStdString();
    });

// A selection in the addresses goes with a press on the page beside them,
// in a card or below the cards, as with one on another row; the phone
// selected by the click on the addresses stays selected.
TEST_F(MainWindowViews, APressBesideTheAddressesClearsTheirSelection) {
  pairPhones({{"Anna's Pixel", true}, {"Work phone", false}}, kOrdinaryPhone.addresses);
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  dash->setSelectedPhoneId("phone-2");
  window->grabWindow();
  QQuickItem* addresses = findItems(window->rootObject(), "phoneAddresses").value(0);
  ASSERT_NE(addresses, nullptr);
  QQuickItem* header = named("networkHeader");
  QQuickItem* phonesBox = named("pairedPhones");
  ASSERT_TRUE(header && phonesBox);
  const QPointF headerLeft = header->mapToScene({0, header->height() / 2});
  const struct {
    const char* name;
    QPoint at;
  } places[] = {
      {"in-the-network-card", QPoint(window->width() - 60, int(headerLeft.y()))},
      {"below-the-cards",
       QPoint(window->width() / 2, int(phonesBox->mapToScene({0, phonesBox->height()}).y() + 20))},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    ASSERT_LT(place.at.y(), window->height());
    clickItem(*window, *addresses);
    ASSERT_TRUE(addresses->property("editing").toBool());
    ASSERT_EQ(dash->selectedPhoneId(), "phone-1");  // the click selected their row
    QTest::keySequence(window.get(), QKeySequence::SelectAll);
    auto* input = findItem(addresses, "selectableText");
    ASSERT_NE(input, nullptr);
    ASSERT_FALSE(input->property("selectedText").toString().isEmpty());
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, place.at);
    spinUntil([] { return false; }, 50);
    EXPECT_FALSE(addresses->property("editing").toBool());
    EXPECT_EQ(input->property("selectedText").toString(), "");
    EXPECT_EQ(dash->selectedPhoneId(), "phone-1");
    shoot(window.get(), QStringLiteral("addresses-press-%1").arg(QLatin1String(place.name)));
  }
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// A click anywhere on a row selects its phone: on the name, and on the
// monospace addresses, which take the press to select their text. A drag across the addresses
// selects text instead and leaves the selected phone as it was.
TEST_F(MainWindowViews, AClickAnywhereOnAPhoneRowSelectsIt) {
  pairPhones({{"Anna's Pixel", true}, {"Work phone", false}}, kOrdinaryPhone.addresses);
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  window->grabWindow();
  const QList<QQuickItem*> rows = findItems(window->rootObject(), "phoneRow");
  ASSERT_EQ(rows.size(), 2);
  QQuickItem* remove = named("removeButton");
  ASSERT_NE(remove, nullptr);
  const char* parts[] = {"phoneAddresses", "phoneName", "phoneAddresses", "phoneName"};
  int n = 0;
  for (const char* part : parts) {
    SCOPED_TRACE(part);
    // Each click goes to the row that is not selected.
    const int row = dash->selectedPhoneId() == "phone-1" ? 1 : 0;
    QQuickItem* item = findItems(rows[row], QLatin1String(part)).value(0);
    ASSERT_NE(item, nullptr);
    clickItem(*window, *item);
    EXPECT_EQ(dash->selectedPhoneId(), QStringLiteral("phone-%1").arg(row + 1));
    EXPECT_TRUE(remove->isEnabled());
    shoot(window.get(), QStringLiteral("phone-row-click-%1-%2").arg(++n).arg(part));
  }

  // A drag over the other row's addresses selects some of their text.
  const QString selected = dash->selectedPhoneId();
  const int other = selected == "phone-1" ? 1 : 0;
  QQuickItem* addresses = findItems(rows[other], "phoneAddresses").value(0);
  ASSERT_NE(addresses, nullptr);
  const QPoint from = addresses->mapToScene({2, addresses->height() / 2}).toPoint();
  const QPoint to =
      addresses->mapToScene({addresses->width() / 2, addresses->height() / 2}).toPoint();
  QTest::mousePress(window.get(), Qt::LeftButton, {}, from);
  for (int i = 1; i <= 10; ++i) {
    QTest::mouseMove(window.get(), from + (to - from) * i / 10);
    testing::pumpEventsFor(10);
  }
  QTest::mouseRelease(window.get(), Qt::LeftButton, {}, to);
  testing::pumpEventsFor(50);
  auto* input = findItem(addresses, "selectableText");
  ASSERT_NE(input, nullptr);
  EXPECT_FALSE(input->property("selectedText").toString().isEmpty());
  EXPECT_EQ(dash->selectedPhoneId(), selected);
  shoot(window.get(), QStringLiteral("phone-row-drag-selects-text"));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// What the Paired Phones list draws where it rests: each row it draws lies
// whole inside it (none cut by its edge); at least one row drawn; with
// `topped`, the first row drawn tops the list (the list rests on a row's
// edge).
::testing::AssertionResult drawsWholeRows(QQuickItem* list, bool topped) {
  const QRectF view = list->mapRectToScene({0, 0, list->width(), list->height()});
  if (view.height() > 100) return ::testing::AssertionFailure() << view.height() << " px high";
  int whole = 0;
  qreal firstTop = view.bottom();
  for (QQuickItem* row : findItems(list, "phoneRow")) {
    if (row->opacity() == 0) continue;  // not drawn
    const QRectF r = row->mapRectToScene({0, 0, row->width(), row->height()});
    if (!r.intersects(view.adjusted(0, 1, 0, -1))) continue;  // beyond it, but for rounding
    if (r.top() < view.top() - 0.5 || r.bottom() > view.bottom() + 0.5) {
      return ::testing::AssertionFailure()
             << "a row cut by the list's edge: " << r.top() << ".." << r.bottom() << " in "
             << view.top() << ".." << view.bottom();
    }
    ++whole;
    firstTop = std::min(firstTop, r.top());
  }
  if (whole == 0) return ::testing::AssertionFailure() << "no row drawn";
  if (topped && std::abs(firstTop - view.top()) > 0.5) {
    return ::testing::AssertionFailure()
           << "the first row drawn starts at " << firstTop << ", the list at " << view.top();
  }
  return ::testing::AssertionSuccess() << whole << " rows";
}

// Drags the list until its content has moved up by `by` points, then lets
// it go without a flick (QTest's events are a millisecond apart in their
// own time: only a pause before the release keeps the drag from being a
// flick), so that it settles on the row edge nearest to where it was let go.
void dragListBy(QQuickWindow& window, QQuickItem* list, qreal by) {
  const qreal start = list->property("contentY").toReal();
  QPoint at = list->mapToScene({list->width() / 3, list->height() - 4}).toPoint();
  QTest::mousePress(&window, Qt::LeftButton, {}, at);
  for (int i = 0; i < 200 && list->property("contentY").toReal() - start < by; ++i) {
    at -= QPoint(0, 1);
    QTest::mouseMove(&window, at);
    testing::pumpEventsFor(5);
  }
  QTest::mouseRelease(&window, Qt::LeftButton, {}, at, 300);
}

// The Paired Phones list, at most 100 points high, shows whole rows: its
// height is a whole number of rows, and scrolled it stops on a row's edge.
TEST_F(MainWindowViews, ThePhoneListShowsWholeRows) {
  pairPhones(
      {{"Anna's Pixel", true}, {"Work phone", false}, {"Tablet", false}, {"Old phone", false}},
      {"192.168.1.23", "100.101.102.103"});
  open();
  appState.setSelectedTab(AppState::dashboard);
  QQuickItem* list = named("phoneList");
  ASSERT_NE(list, nullptr);
  window->grabWindow();
  ASSERT_GT(list->property("contentHeight").toReal(), list->height());
  int shown = 0;
  for (QQuickItem* row : findItems(list, "phoneRow")) shown += row->opacity() > 0 ? 1 : 0;
  EXPECT_GE(shown, 2);
  EXPECT_TRUE(drawsWholeRows(list, true));
  shoot(window.get(), QStringLiteral("phone-list-whole-rows-top"));
  // A drag of somewhat more than half a row: the list settles on the next
  // row's edge.
  dragListBy(*window, list, findItems(list, "phoneRow").value(0)->height() * 0.7);
  ASSERT_TRUE(spinUntil([&] {
    return list->property("contentY").toReal() > 0 && !list->property("moving").toBool();
  }));
  EXPECT_TRUE(drawsWholeRows(list, true));
  shoot(window.get(), QStringLiteral("phone-list-whole-rows-scrolled"));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// Rows of different heights (a name in Myanmar script, one in Tibetan with
// its stacked letters, among Latin ones): wherever the list rests, at its
// top, dragged row by row to its end, or put anywhere between, it draws
// whole rows only, and a drag leaves it on a row's edge, its end too.
TEST_F(MainWindowViews, ThePhoneListShowsWholeRowsOfAnyHeight) {
  const QString myanmar = QString::fromUtf8("မြန်မာ ဖုန်း");
  const QString tibetan = QString::fromUtf8("བསྒྲུབས་ཀྱི་ཁ་པར");
  pairPhones({{"Anna's Pixel", true},
              {myanmar, false},
              {"Work phone", false},
              {tibetan, false},
              {"Tablet", false},
              {"Old phone", false}},
             {"192.168.1.23"});
  open();
  appState.setSelectedTab(AppState::dashboard);
  QQuickItem* list = named("phoneList");
  ASSERT_NE(list, nullptr);
  // The list makes the rows beyond its view later, on their own turns of
  // the loop (a busy machine takes a while): every row made.
  ASSERT_TRUE(
      spinUntil([&] { return findItems(list, "phoneRow", /*visibleOnly=*/false).size() == 6; }));
  window->grabWindow();
  // The rows differ in height by more than rounding.
  qreal lowest = 1e9, highest = 0;
  for (QQuickItem* row : findItems(list, "phoneRow", /*visibleOnly=*/false)) {
    lowest = std::min(lowest, row->height());
    highest = std::max(highest, row->height());
  }
  ASSERT_GE(highest - lowest, 4) << lowest << ".." << highest;
  ASSERT_GT(list->property("contentHeight").toReal(), list->height());
  EXPECT_TRUE(drawsWholeRows(list, true)) << "at the top";
  shoot(window.get(), QStringLiteral("phone-list-rows-of-any-height-top"));

  // Row by row to the end, each drag of somewhat more than half the top
  // row: the next row tops the list, the last rows end it.
  QList<QQuickItem*> rows = findItems(list, "phoneRow", /*visibleOnly=*/false);
  std::sort(rows.begin(), rows.end(), [](auto* a, auto* b) { return a->y() < b->y(); });
  const qreal end = list->property("contentHeight").toReal() +
                    list->property("bottomMargin").toReal() - list->height();
  int top = 0;
  while (list->property("contentY").toReal() < end - 0.5) {
    ASSERT_LT(top + 1, rows.size());
    dragListBy(*window, list, rows[top]->height() * 0.7);
    ASSERT_TRUE(spinUntil([&] { return !list->property("moving").toBool(); }));
    ++top;
    window->grabWindow();
    EXPECT_NEAR(list->property("contentY").toReal(), std::min(rows[top]->y(), end), 0.5)
        << "after drag " << top;
    EXPECT_TRUE(drawsWholeRows(list, true)) << "after drag " << top;
    shoot(window.get(), QStringLiteral("phone-list-rows-of-any-height-%1").arg(top));
  }
  EXPECT_GE(top, 3);
  // At the end: the last row drawn whole.
  EXPECT_GT(rows.last()->opacity(), 0);

  // Put anywhere between (by a program, without a snap): still no row cut.
  for (qreal y = 0; y <= end; y += 7) {
    list->setProperty("contentY", y);
    window->grabWindow();
    EXPECT_TRUE(drawsWholeRows(list, false)) << "at " << y;
  }
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// Names with emoji are drawn in the emoji's own colours, not as boxes or
// monochrome symbols in the text's colour: the desktop's colour emoji font
// is there and comes first for them. A hand with a skin tone is one glyph,
// as wide as the hand alone.
TEST_F(MainWindowViews, EmojiNamesAreDrawnAsColouredGlyphs) {
  const QString hand = QStringLiteral("\U0001F44D");
  const QString toned = hand + QStringLiteral("\U0001F3FD");
  pairPhones({{hand + QStringLiteral("\U0001F4F1"), true}, {toned, false}, {hand, false}},
             {"192.168.1.23"});
  open();
  appState.setSelectedTab(AppState::dashboard);
  const QList<QQuickItem*> names = findItems(window->rootObject(), "phoneName");
  ASSERT_GE(names.size(), 3);
  testing::pumpEventsFor(150);
  const QImage glyphs = testing::itemShot(*window, *names[0]).convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(glyphs.isNull());
  glyphs.save(QStringLiteral(QUILLOR_ARTEFACT_DIR "/emoji-name-glyphs.png"));
  shoot(window.get(), QStringLiteral("emoji-names"));
  // Text, boxes and symbols are drawn in shades of grey; each emoji, the
  // hand on the left half and the phone on the right, in colours.
  const auto coloured = [&](int from, int to) {
    int n = 0;
    for (int y = 0; y < glyphs.height(); ++y) {
      for (int x = from; x < to; ++x) {
        const QColor c(glyphs.pixel(x, y));
        if (c.hsvSaturation() > 100 && c.value() > 60) ++n;
      }
    }
    return n;
  };
  const int half = glyphs.width() / 2;
  EXPECT_GT(coloured(0, half), half * glyphs.height() / 10) << "the hand";
  // The phone is mostly its dark screen: a coloured frame and icons.
  EXPECT_GT(coloured(half, glyphs.width()), half * glyphs.height() / 50) << "the phone";
  EXPECT_EQ(names[1]->implicitWidth(), names[2]->implicitWidth()) << "the hand with its tone";
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// While config.json cannot be used the dot is yellow whatever the state:
// beside the headline, which still names the state, a note says why.
TEST_F(MainWindowViews, AConfigProblemIsNamedBesideTheHeadline) {
  pairPhones({{"Anna's Pixel", true}}, {"192.0.2.10"});
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  QQuickItem* note = named("stateNote");
  ASSERT_NE(note, nullptr);
  EXPECT_FALSE(note->isVisible());
  const QString path = Config::configPath();
  using Kind = ConfigFileProblem::Kind;
  const struct {
    Kind kind;
    const char* note;
  } cases[] = {{Kind::notJson, "Broken config file"},
               {Kind::unwritable, "Config file cannot be written"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    appState.setConfigProblem(ConfigFileProblem{c.kind, path, "detail"});
    window->grabWindow();
    EXPECT_EQ(dash->headline(), "Connected to QUILLOR Studio");
    EXPECT_EQ(dash->currentStateColor(), uiColor(UiColor::yellow));
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->property("text").toString(), c.note);
    EXPECT_FALSE(note->property("truncated").toBool());
    const QRectF headline =
        named("headline")
            ->mapRectToScene(QRectF(0, 0, named("headline")->width(), named("headline")->height()));
    const QRectF shown = note->mapRectToScene(QRectF(0, 0, note->width(), note->height()));
    EXPECT_GT(shown.left(), headline.right());
    EXPECT_LT(std::abs(shown.center().y() - headline.center().y()), 4);
    shoot(window.get(), QStringLiteral("config-problem-beside-the-headline-%1")
                            .arg(c.kind == Kind::notJson ? "broken" : "unwritable"));
  }
  appState.setConfigProblem(std::nullopt);
  window->grabWindow();
  EXPECT_FALSE(note->isVisible());
  EXPECT_EQ(dash->currentStateColor(), uiColor(UiColor::green));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

TEST_F(MainWindowViews, SettingsTabShowsTheFormAndMakesItAppearOnEachShow) {
  open();
  auto* loader = window->rootObject()->findChild<QObject*>(QStringLiteral("settingsLoader"));
  ASSERT_NE(loader, nullptr);
  // Nothing is made before the tab is first shown.
  EXPECT_EQ(loader->property("item").value<QObject*>(), nullptr);

  appState.setSelectedTab(3);
  ASSERT_TRUE(spinUntil([&] { return loader->property("item").value<QObject*>() != nullptr; }));
  auto* form = loader->property("item").value<QQuickItem*>();
  ASSERT_NE(form, nullptr);
  EXPECT_TRUE(form->isVisible());
  auto* settings = form->property("viewModel").value<SettingsViewModel*>();
  ASSERT_NE(settings, nullptr);
  EXPECT_NE(form->findChild<QQuickItem*>(QStringLiteral("modelsSection")), nullptr);
  EXPECT_NE(form->findChild<QQuickItem*>(QStringLiteral("advancedSection")), nullptr);
  // The form works on a copy of the checker's configuration.
  EXPECT_EQ(settings->bridgePort(), QString::number(daemon.port()));
  EXPECT_FALSE(settings->backendRows().isEmpty());
  spinUntil([] { return false; }, 300);
  shoot(window.get(), QStringLiteral("settings-tab"));

  // A backend row opened in the tab.
  settings->toggleExpanded("openai");
  shoot(window.get(), QStringLiteral("settings-tab-openai-open"));
  settings->toggleExpanded("openai");

  // Scrolled down to the Integrations section, once the form has closed the
  // row again.
  spinUntil([] { return false; }, 200);
  QQuickItem* section = findItem(form, "integrationsSection");
  QQuickItem* scroll = findItem(form, "settingsScroll");
  ASSERT_TRUE(section != nullptr && scroll != nullptr);
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flickable, nullptr);
  auto* content = flickable->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(content, nullptr);
  flickable->setProperty("contentY", section->mapToItem(content, QPointF(0, 0)).y() - 4);
  shoot(window.get(), QStringLiteral("settings-tab-integrations"));
  flickable->setProperty("contentY", 0);

  // Each showing makes the same form appear again: it re-reads the client
  // files (a Gemini CLI settings file that names the bridge turns its row on).
  const auto geminiConfigured = [&] {
    for (const QVariant& row : settings->clientRows()) {
      const QVariantMap m = row.toMap();
      if (m.value("id").toString() == QLatin1String(kGeminiClient)) {
        return m.value("configured").toBool();
      }
    }
    return false;
  };
  EXPECT_FALSE(geminiConfigured());
  appState.setSelectedTab(0);
  const QString gemini = geminiSettingsPath(QDir::homePath());
  QDir().mkpath(QFileInfo(gemini).path());
  testing::writeFile(gemini.toStdString(), R"({"mcpServers":{"quillor":{"command":"x"}}})");
  appState.setSelectedTab(3);
  EXPECT_TRUE(spinUntil(geminiConfigured));
  EXPECT_EQ(loader->property("item").value<QQuickItem*>(), form);
  EXPECT_EQ(window->content().settings(), settings);

  // The alert dims the whole window and wraps its message evenly: as narrow
  // as the same number of lines allows.
  const QColor before = window->grabWindow().pixelColor(4, window->height() - 4);
  settings->copyChatGPTConfig();
  ASSERT_TRUE(settings->showAlert());
  spinUntil([] { return false; }, 300);
  const QColor dimmed = window->grabWindow().pixelColor(4, window->height() - 4);
  EXPECT_LT(dimmed.lightness(), before.lightness() - 30) << dimmed.name().toStdString();
  QQuickItem* message = findItem(window->contentItem(), "alertMessage");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->isVisible());
  EXPECT_EQ(message->property("text").toString(), settings->alertMessage());
  const QFont font = message->property("font").value<QFont>();
  const int lines = message->property("lineCount").toInt();
  EXPECT_EQ(lines, wrappedLineCount(settings->alertMessage(), font, 360));
  EXPECT_GE(lines, 2);
  EXPECT_NEAR(message->width(), balancedTextWidth(settings->alertMessage(), font, 360), 1);
  shoot(window.get(), QStringLiteral("settings-tab-alert"));
  QQuickItem* ok = findItem(window->contentItem(), "alertOK");
  ASSERT_NE(ok, nullptr);
  click(window.get(), ok);
  EXPECT_FALSE(settings->showAlert());
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(window->grabWindow().pixelColor(4, window->height() - 4), before);
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// Set Up of Playwright with the machine's own tools: npx found where Debian
// puts it, the system's Chromium, the pinned server from the project's
// node_modules (nothing is downloaded: the test runs where only loopback
// is up). The tool is switched on, and the daemon started next lists its
// tools.
TEST_F(MainWindowViews, PlaywrightSetUpWithTheMachinesToolsReachesTheDaemon) {
  ASSERT_EQ(testing::playwrightTestBlocker(testing::playwrightCli()), "");
  ASSERT_TRUE(Config::detectNpx().has_value());
  // npx looks for the pinned server in the node_modules of the folder it
  // runs in (a user's npx finds it in the cache that Set Up fills): the
  // app's readiness check and the daemon run from the repository's folder,
  // wherever the build tree lies.
  const QString workingDir = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(testing::repoFile("."))));
  const auto restoreWorkingDir = qScopeGuard([&] { QDir::setCurrent(workingDir); });
  ContentOptions options = testing::quietContentOptions(500);
  options.setupTools = [] { return SetupTools::system(); };
  setContentOptions(std::move(options));
  open();
  appState.setSelectedTab(AppState::settings);
  auto* loader = window->rootObject()->findChild<QObject*>(QStringLiteral("settingsLoader"));
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(spinUntil([&] { return loader->property("item").value<QObject*>() != nullptr; }));
  auto* form = loader->property("item").value<QQuickItem*>();
  auto* settings = form->property("viewModel").value<SettingsViewModel*>();
  ASSERT_NE(settings, nullptr);
  const auto row = [&] {
    for (const QVariant& r : settings->extensionRows()) {
      if (r.toMap().value("id").toString() == "playwright") return r.toMap();
    }
    return QVariantMap{};
  };
  EXPECT_FALSE(row().value("nodeHint").toBool());
  EXPECT_TRUE(row().value("setupEnabled").toBool());
  // The readiness check finds the pinned server beside the system's
  // Chromium and switches the tool on; Disable offers Set Up again.
  QQuickItem* setUp = findItem(form, "setup-playwright");
  QQuickItem* disable = findItem(form, "disable-playwright");
  ASSERT_TRUE(setUp && disable);
  QQuickItem* scroll = findItem(form, "settingsScroll");
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  auto* content = flickable->property("contentItem").value<QQuickItem*>();
  flickable->setProperty("contentY",
                         findItem(form, "integrationsSection")->mapToItem(content, {0, 0}).y());
  ASSERT_TRUE(spinUntil([&] { return disable->isVisible(); }));
  EXPECT_TRUE(home.readConfig()["playwright_enabled"].toBool());
  click(window.get(), disable);
  ASSERT_TRUE(spinUntil([&] { return setUp->isVisible(); }));
  EXPECT_FALSE(home.readConfig()["playwright_enabled"].toBool());
  EXPECT_TRUE(setUp->isEnabled());
  shoot(window.get(), QStringLiteral("settings-playwright-before-set-up"));

  // Set Up: a spinner while it runs, then Ready.
  click(window.get(), setUp);
  EXPECT_TRUE(settings->mcpStatus("playwright").installing);
  ASSERT_TRUE(spinUntil([&] { return !settings->mcpStatus("playwright").installing; }));
  shoot(window.get(), QStringLiteral("settings-playwright-set-up"));
  EXPECT_TRUE(home.readConfig()["playwright_enabled"].toBool());

  // The daemon reads the switch when it starts.
  daemon.stop();
  daemon.start();
  const QUrl list(QStringLiteral("http://127.0.0.1:%1/api/v1/tools/list").arg(daemon.port()));
  QStringList playwrightTools;
  const bool listed = spinUntil(
      [&] {
        playwrightTools.clear();
        for (const QJsonValue& t : testing::httpRequest("POST", list, "{}")
                                       .json()["result"]
                                       .toObject()["tools"]
                                       .toArray()) {
          if (t.toObject()["source"].toString() == "playwright") {
            playwrightTools << t.toObject()["name"].toString();
          }
        }
        return !playwrightTools.isEmpty();
      },
      testing::kPeerWaitMs);
  ASSERT_TRUE(listed) << daemon.log().toStdString();
  EXPECT_TRUE(playwrightTools.contains("playwright.browser_navigate"))
      << playwrightTools.join(' ').toStdString();
  EXPECT_TRUE(daemon.log().contains("Auto-configured Playwright from shared config"));
}

// A one-line result opened with a click, as in the run command's list: its
// block is as tall as its one line, and "Stage:" follows it at the column's
// spacing. (The block once kept the height of the first, narrower wrap.)
TEST_F(MainWindowViews, AOneLineResultLeavesNoBlankBelowIt) {
  fill(QJsonArray{task("task-inbox", "Summarise my unread messages", "in_progress",
                       {{"stage", "reading"}, {"progress_step", "Reading message 3 of 7"}}),
                  task("task-weather", "What's the weather in Lisbon tomorrow?", "completed",
                       {{"stage", "done"},
                        {"result_text", "Sunny, 24 °C, a light wind from the north."}}),
                  task("task-table", "Book a table for two at 8 pm", "failed",
                       {{"stage", "booking"},
                        {"error_message", "The restaurant's booking page did not answer."}})},
       {});
  pairPhones({{"Simulated Phone", true}}, {"127.0.0.1"});
  open();
  auto* tasks = viewModel<TaskListModel>("taskListView");
  ASSERT_NE(tasks, nullptr);
  ASSERT_TRUE(spinUntil([&] { return tasks->hasHistory(); }));
  appState.setSelectedTab(AppState::tasks);
  for (const char* block : {"resultBlock", "errorBlock"}) {
    SCOPED_TRACE(block);
    spinUntil([&] { return findItems(window->rootObject(), "summaryLine").size() == 3; });
    window->grabWindow();  // the rows laid out where the click lands
    const QList<QQuickItem*> lines = findItems(window->rootObject(), "summaryLine");
    ASSERT_EQ(lines.size(), 3);
    click(window.get(), lines[block == std::string("resultBlock") ? 1 : 2]);
    spinUntil([&] {
      return findItems(window->rootObject(), block).size() == 1 &&
             findItems(window->rootObject(), "stageLine").size() == 1;
    });
    window->grabWindow();  // the opened row laid out
    const QList<QQuickItem*> blocks = findItems(window->rootObject(), block);
    const QList<QQuickItem*> stages = findItems(window->rootObject(), "stageLine");
    ASSERT_EQ(blocks.size(), 1);
    ASSERT_EQ(stages.size(), 1);
    EXPECT_EQ(findItem(blocks[0], "blockText")->property("lineCount").toInt(), 1);
    EXPECT_EQ(blocks[0]->height(), blocks[0]->implicitHeight());
    const qreal blockBottom = blocks[0]->mapToScene(QPointF(0, blocks[0]->height())).y();
    EXPECT_NEAR(stages[0]->mapToScene(QPointF(0, 0)).y() - blockBottom, 6, 1);
    shoot(window.get(), QStringLiteral("one-line-%1").arg(QLatin1String(block)));
  }
}

TEST_F(MainWindowViews, PairNewPhoneOpensTheSheetAndAPinPairingLandsInThePhoneList) {
  // The sheet closes itself after the pairing, late enough that its
  // screenshot once paired is taken first on a busy machine too.
  ContentOptions options = testing::quietContentOptions(3000);
  options.setupTools = [] { return testing::FakeTools().tools(); };
  setContentOptions(std::move(options));
  open();
  // Where the app puts it: the middle of the screen.
  window->setPosition(window->screen()->availableGeometry().center() -
                      QPoint(window->width() / 2, window->height() / 2));
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  EXPECT_TRUE(dash->phones().isEmpty());
  EXPECT_EQ(window->pairingSheet(), nullptr);

  // A modal dialog of the main window, centred over it.
  click(window.get(), named("pairButton"));
  ASSERT_TRUE(spinUntil([&] { return window->pairingSheet() != nullptr; }));
  QPointer<PairingWindow> sheet = window->pairingSheet();
  EXPECT_TRUE(dash->showPairingSheet());
  ASSERT_TRUE(spinUntil([&] { return sheet->isExposed(); }));
  EXPECT_EQ(sheet->transientParent(), window.get());
  EXPECT_EQ(sheet->modality(), Qt::WindowModal);
  EXPECT_EQ(sheet->flags() & Qt::WindowType_Mask, Qt::Dialog);
  EXPECT_EQ(sheet->size(), QSize(500, 600));
  const QPoint offCentre = sheet->geometry().center() - window->geometry().center();
  EXPECT_LE(offCentre.manhattanLength(), 2) << "sheet " << sheet->x() << "," << sheet->y()
                                            << " window " << window->x() << "," << window->y();
  auto* vm = sheet->rootObject()->property("viewModel").value<PairingViewModel*>();
  ASSERT_NE(vm, nullptr);
  EXPECT_FALSE(vm->qrPayloadText().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return !vm->isDiscovering(); }));
  shoot(sheet, QStringLiteral("pairing-0-qr"));

  // The phone listed by Bonjour: its name and address, and a turning
  // spinner while the sheet waits for the scan.
  vm->bonjourBrowser().upsert({"SIM-PHONE-0001", "Simulated Phone", "127.0.0.1", sim.port(), true});
  ASSERT_TRUE(vm->isWaitingForPhoneScan());
  const QList<QQuickItem*> waiting = findItems(sheet->rootObject(), "waitingSpinner");
  ASSERT_EQ(waiting.size(), 1);
  EXPECT_TRUE(movesWithin(*sheet, *waiting[0]));
  shoot(sheet, QStringLiteral("pairing-0-qr-found"));
  vm->stopQRPolling();

  // Brought forward again (a second launch, the menu), the window keeps the
  // sheet in front with the focus.
  window->present();
  EXPECT_TRUE(spinUntil([&] { return QGuiApplication::focusWindow() == sheet; }, 5000));

  // The PIN tab against the simulator showing a PIN.
  sim.showPin(QStringLiteral("246810"));
  vm->setSelectedTabIndex(int(PairingTab::pin));
  vm->setAddress(QStringLiteral("127.0.0.1"));
  vm->setPortText(QString::number(sim.port()));
  vm->setPin(QStringLiteral("246810"));
  ASSERT_TRUE(vm->canPairPin());
  spinUntil([] { return false; }, 200);
  shoot(sheet, QStringLiteral("pairing-1-pin"));
  click(sheet, findItem(sheet->rootObject(), "primaryButton"));
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull() || vm->pairingSuccess(); }));
  ASSERT_FALSE(sheet.isNull());
  EXPECT_EQ(vm->pairedName(), "Simulated Phone");
  shoot(sheet, QStringLiteral("pairing-2-paired"));
  EXPECT_TRUE(sheet->warnings().isEmpty()) << sheet->warnings().join('\n').toStdString();

  // The sheet closes by itself; the phone is in the list and its URL in the
  // configuration.
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
  EXPECT_EQ(window->pairingSheet(), nullptr);
  EXPECT_FALSE(dash->showPairingSheet());
  ASSERT_TRUE(spinUntil([&] { return dash->phones().size() == 1; }));
  EXPECT_EQ(dash->phones()[0].toMap().value("displayName").toString(), "Simulated Phone");
  EXPECT_EQ(Config::load().quillorURL, QStringLiteral("http://127.0.0.1:%1").arg(sim.port()));
  ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
  spinUntil([] { return false; }, 300);
  shoot(window.get(), QStringLiteral("pairing-3-dashboard"));

  // Opened again: a fresh sheet; Cancel closes it and turns the flag off.
  dash->setShowPairingSheet(true);
  ASSERT_TRUE(spinUntil([&] { return window->pairingSheet() != nullptr; }));
  sheet = window->pairingSheet();
  auto* again = sheet->rootObject()->property("viewModel").value<PairingViewModel*>();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->pairingSuccess());
  ASSERT_TRUE(spinUntil([&] { return sheet->isExposed(); }));
  click(sheet, findItem(sheet->rootObject(), "cancelButton"));
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
  EXPECT_FALSE(dash->showPairingSheet());
  EXPECT_EQ(dash->phones().size(), 1);
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();

  // A sheet still open when the main window goes goes with it.
  dash->setShowPairingSheet(true);
  ASSERT_TRUE(spinUntil([&] { return window->pairingSheet() != nullptr; }));
  sheet = window->pairingSheet();
  window.reset();
  EXPECT_TRUE(sheet.isNull());
}

// ---- texts from outside that try to turn the texts around them ----

// A pairing sheet's delay before it closes itself after a pairing, for tests
// that look at it paired and then close it.
constexpr int kSheetStaysMs = 600000;

// The text a Text item (or a Pill, whose label is one) shows, and its font.
QString itemText(const QQuickItem* item) { return item->property("text").toString(); }
QFont itemFont(const QQuickItem* item) {
  const QVariant font = item->property("font");
  return font.isValid() ? font.value<QFont>() : QFont();
}

// The pieces of a line of addresses: the addresses and the " · " between
// them.
QStringList addressPieces(const QString& line) {
  const qsizetype separators = line.count(QStringLiteral(" · "));
  return testing::piecesAround(line, QStringList(separators, QStringLiteral(" · ")));
}

// Whether an address as shown holds a direction control or mark of its own
// (the isolate that wraps it aside).
bool holdsDirectionControl(QString address) {
  if (address.startsWith(QChar(0x2068)) && address.endsWith(QChar(0x2069))) {
    address = address.mid(1, address.size() - 2);
  }
  return withoutBidiControls(address) != address;
}

// A phone whose texts are hostile: its name, its model and its system are
// one text of the table, and its addresses hold all of them between two
// real ones. The phone's model is set before the daemon starts, which keeps
// it for a minute; a tool path and the log file's path hold the text too.
class HostileTextViews : public ConnectionStates,
                         public ::testing::WithParamInterface<testing::HostileText> {
 protected:
  void SetUp() override {
    const QString& text = GetParam().text;
    sim.control("POST", "device", {{"model", text}, {"os", text}, {"os_version", "14"}});
    MainWindowViews::SetUp();
    // The sheet stays until the test closes it, however slow the machine.
    ContentOptions options = testing::quietContentOptions(kSheetStaysMs);
    testing::FakeTools tools;
    tools.codex = "/opt/" + text + "/bin/codex";
    options.setupTools = [tools] { return tools.tools(); };
    setContentOptions(std::move(options));
    tweakConfig = [text](Config& c) { c.logFilePath = "/var/log/" + text + "/redo.log"; };
    addresses << "192.168.1.23";
    for (const testing::HostileText& h : testing::hostileTexts()) addresses << h.text;
    addresses << "100.101.102.103";
    pairPhones({{name(), true}, {"Work phone", false}}, addresses);
  }
  // Cut in its row: its tooltip shows.
  static QString name() { return GetParam().text + " " + repeatedTo("with a long name ", 200); }
  QString shot(const QString& what) const {
    return QStringLiteral("hostile-%1-%2").arg(QLatin1String(GetParam().name), what);
  }

  QStringList addresses;
};

// Wherever the app shows a text from a phone or a file, no direction
// control or right-to-left letter in it changes how another text reads: on
// the Dashboard (the name, the model, the system and its pill, each address
// on its own in their row, the active phone's name beside the headline), in
// a tooltip, in the status menu, in the pairing sheet ("Found ... at ...",
// "Paired with ...") and in the settings form (a tool's path before our
// words, the log file's path), at the default and the narrowest width.
// Addresses lose their direction controls, and keep their order.
TEST_P(HostileTextViews, NoTextChangesHowAnotherReads) {
  using State = HealthChecker::ConnectionState;
  const QString& text = GetParam().text;
  open();
  ASSERT_EQ(checker->info().deviceModel, text);
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  StatusItem status(checker.get(), {});
  status.setupMenu();
  appState.setSelectedTab(AppState::dashboard);

  // Each of the phone's texts, as the view-model hands them to the rows.
  for (const QVariant& row : dash->phones()) {
    const QVariantMap phone = row.toMap();
    for (const char* key : {"displayName", "deviceModel", "deviceOS"}) {
      EXPECT_TRUE(testing::keepsItsNeighbours(phone[key].toString())) << key;
    }
  }
  const auto expectShownIsolated = [&](const char* name, QQuickItem* in) {
    QQuickItem* item = findItems(in, QLatin1String(name)).value(0);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_TRUE(testing::keepsItsNeighbours(itemText(item), itemFont(item))) << name;
  };
  const auto expectStatusLine = [&](const QString& ours) {
    status.updateMenuItems(checker->state(), checker->info());
    QAction* line = status.statusMenuItem();
    for (const QString& shown : {line->text(), line->toolTip()}) {
      if (shown.isEmpty()) continue;
      const QStringList pieces = testing::piecesAround(shown, {ours});
      ASSERT_FALSE(pieces.isEmpty()) << shown.toStdString();
      EXPECT_TRUE(testing::readsAsWritten(pieces, status.menu()->font()));
    }
  };

  for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
    SCOPED_TRACE(::testing::Message() << "at " << size.width() << " px");
    window->resize(size);
    ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
    window->grabWindow();
    QQuickItem* row = findItems(window->rootObject(), "phoneRow").value(0);
    ASSERT_NE(row, nullptr);
    for (const char* part : {"phoneName", "phoneDevice", "phoneSystem"}) {
      expectShownIsolated(part, row);
    }
    expectShownIsolated("platformPill", window->rootObject());
    // The addresses: each on its own, in their order, without controls.
    QQuickItem* line = findItems(row, "phoneAddresses").value(0);
    ASSERT_NE(line, nullptr);
    const QStringList pieces = addressPieces(itemText(line));
    ASSERT_EQ(pieces.size(), 2 * addresses.size() - 1) << itemText(line).toStdString();
    EXPECT_EQ(pieces.first(), "192.168.1.23");
    EXPECT_EQ(pieces.last(), "100.101.102.103");
    for (const QString& piece : pieces) EXPECT_FALSE(holdsDirectionControl(piece));
    EXPECT_TRUE(testing::readsAsWritten(pieces, itemFont(line)));
    expectStatusLine(QStringLiteral("Connected to "));
    shoot(window.get(), shot(QStringLiteral("connected-%1").arg(size.width())));
  }

  // The name's tooltip.
  QQuickItem* nameItem = findItems(window->rootObject(), "phoneName").value(0);
  ASSERT_NE(nameItem, nullptr);
  ASSERT_TRUE(nameItem->property("truncated").toBool());
  QTest::mouseMove(window.get(), nameItem->mapToScene({nameItem->width() / 2, 4}).toPoint());
  QObject* tip = nullptr;
  ASSERT_TRUE(spinUntil([&] {
    tip = nameItem->findChild<QObject*>(QStringLiteral("textTip"));
    return tip != nullptr && tip->property("opened").toBool();
  }));
  EXPECT_TRUE(testing::keepsItsNeighbours(tip->property("text").toString()));
  shoot(window.get(), shot("name-tooltip"));
  QTest::mouseMove(window.get(), QPoint(window->width() / 2, 5));
  ASSERT_TRUE(spinUntil([&] { return !tip->property("visible").toBool(); }));

  // The pairing sheet: the phone found by Bonjour under the text's name,
  // then at an address that holds it, then paired under that name.
  QPointer<PairingWindow> sheet;
  PairingViewModel* vm = openPairingSheet(sheet);
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(spinUntil([&] { return !vm->isDiscovering(); }));
  // Listed with the text as its address: the address field takes it
  // without its direction controls.
  vm->bonjourBrowser().upsert({"SIM-X", text, text, sim.port(), true});
  ASSERT_TRUE(spinUntil([&] { return !vm->isWaitingForPhoneScan(); }));
  EXPECT_FALSE(holdsDirectionControl(vm->address()));
  QQuickItem* addressField = findItems(sheet->rootObject(), "addressField").value(0);
  ASSERT_NE(addressField, nullptr);
  EXPECT_EQ(itemText(addressField), vm->address());
  QQuickItem* found = findItem(sheet->rootObject(), "foundLabel");
  ASSERT_NE(found, nullptr);
  for (const bool typed : {false, true}) {
    if (typed) vm->setAddress("127.0.0.1");
    spinUntil([] { return false; }, 100);
    ASSERT_TRUE(found->isVisible());
    const QStringList pieces = testing::piecesAround(itemText(found), {"Found ", " at "});
    ASSERT_FALSE(pieces.isEmpty()) << itemText(found).toStdString();
    EXPECT_FALSE(holdsDirectionControl(pieces.last()));
    EXPECT_TRUE(testing::readsAsWritten(pieces, itemFont(found)));
  }
  shoot(sheet, shot("sheet-found"));
  sim.control("POST", "pair/options", {{"displayName", text}});
  ASSERT_TRUE(pairByPin(*vm, sheet)) << vm->errorText().toStdString();
  QQuickItem* paired = findItem(sheet->rootObject(), "pairedLabel");
  ASSERT_TRUE(paired != nullptr && paired->isVisible());
  EXPECT_TRUE(testing::readsAsWritten(testing::piecesAround(itemText(paired), {"Paired with "}),
                                      itemFont(paired)));
  shoot(sheet, shot("sheet-paired"));
  EXPECT_TRUE(sheet->warnings().isEmpty()) << sheet->warnings().join('\n').toStdString();
  sheet->hide();
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));

  // Auth Failed: the active phone (the one just paired) by name beside the
  // headline.
  ASSERT_NO_FATAL_FAILURE(reach(State::authFailed, {}));
  for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
    SCOPED_TRACE(::testing::Message() << "auth failed at " << size.width() << " px");
    window->resize(size);
    ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
    window->grabWindow();
    QQuickItem* active = named("activePhoneName");
    ASSERT_TRUE(active != nullptr && active->isVisible());
    EXPECT_TRUE(testing::keepsItsNeighbours(itemText(active), itemFont(active)));
    shoot(window.get(), shot(QStringLiteral("auth-failed-%1").arg(size.width())));
  }

  // The settings form: a tool found at a path that holds the text, before
  // the words that say what it needs; the log file's path.
  appState.setSelectedTab(3);
  auto* loader = window->rootObject()->findChild<QObject*>(QStringLiteral("settingsLoader"));
  ASSERT_NE(loader, nullptr);
  ASSERT_TRUE(spinUntil([&] { return loader->property("item").value<QObject*>() != nullptr; }));
  auto* form = loader->property("item").value<QQuickItem*>();
  QQuickItem* codex = findItem(form, "status-codex");
  ASSERT_NE(codex, nullptr);
  const QStringList pieces = testing::piecesAround(itemText(codex), {" (OpenAI key needed)"});
  ASSERT_FALSE(pieces.isEmpty()) << itemText(codex).toStdString();
  EXPECT_TRUE(testing::readsAsWritten(pieces, itemFont(codex)));
  QQuickItem* logPath = findItem(form, "logPath");
  ASSERT_NE(logPath, nullptr);
  EXPECT_TRUE(testing::keepsItsNeighbours(itemText(logPath), itemFont(logPath)));
  shoot(window.get(), shot("settings"));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HostileTextViews, ::testing::ValuesIn(testing::hostileTexts()), [](const auto& info) {
      return QString::fromLatin1(info.param.name).replace('-', '_').toStdString();
    });

// A phone whose name, model and system are blank once trimmed (spaces, tabs,
// an ideographic space): they are missing. The row shows the name of a
// phone without one, and no model, system or "·" between them; beside the
// headline no pill and no "·"; the status menu names the phone's address.
// Auth Failed then names the active phone, "Phone" once the other phone is
// removed and the blank one becomes the active one, never a bare "—". The
// stored names are not changed. A phone paired under a blank name is
// "Paired with Phone".
class BlankPhone : public ConnectionStates {
 protected:
  void SetUp() override {
    sim.control("POST", "device", {{"model", "   "}, {"os", "\t\t"}, {"os_version", ""}});
    MainWindowViews::SetUp();
    // The sheet stays until the test closes it, however slow the machine.
    ContentOptions options = testing::quietContentOptions(kSheetStaysMs);
    options.setupTools = [] { return testing::FakeTools().tools(); };
    setContentOptions(std::move(options));
    pairPhones({{kBlankName, false}, {"Work phone", true}}, {"192.168.1.23"});
  }
  static inline const QString kBlankName = QString::fromUtf8("\u3000 \t");
};

TEST_F(BlankPhone, BlankTextsReadAsMissing) {
  using State = HealthChecker::ConnectionState;
  open();
  ASSERT_TRUE(isBlankText(checker->info().deviceModel));
  ASSERT_TRUE(isBlankText(checker->info().deviceOS));
  ASSERT_FALSE(checker->info().deviceModel.isEmpty());
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  StatusItem status(checker.get(), {});
  status.setupMenu();
  appState.setSelectedTab(AppState::dashboard);
  const auto visible = [&](QQuickItem* in, const char* name) {
    return !findItems(in, QLatin1String(name)).isEmpty();
  };
  for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
    SCOPED_TRACE(::testing::Message() << "at " << size.width() << " px");
    window->resize(size);
    ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
    window->grabWindow();
    EXPECT_FALSE(visible(window->rootObject(), "platformPill"));
    EXPECT_FALSE(visible(window->rootObject(), "platformDot"));
    const QList<QQuickItem*> rows = findItems(window->rootObject(), "phoneRow");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(itemText(findItems(rows[0], "phoneName").value(0)), "Phone");
    EXPECT_EQ(itemText(findItems(rows[1], "phoneName").value(0)), "Work phone");
    for (const char* part : {"phoneDevice", "phoneSystem", "phoneDeviceDot"}) {
      EXPECT_FALSE(visible(rows[1], part)) << part;
    }
    EXPECT_EQ(itemText(findItems(rows[1], "phoneTools").value(0)), "· 60 tools");
    status.updateMenuItems(checker->state(), checker->info());
    EXPECT_EQ(status.statusMenuItem()->text(),
              "Connected to " + readableAddress(checker->config().quillorURL));
    shoot(window.get(), QStringLiteral("blank-phone-connected-%1").arg(size.width()));
  }

  // Paired in the sheet under a blank name.
  sim.control("POST", "pair/options", {{"displayName", "  "}});
  QPointer<PairingWindow> sheet;
  PairingViewModel* vm = openPairingSheet(sheet);
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(pairByPin(*vm, sheet)) << vm->errorText().toStdString();
  EXPECT_EQ(vm->property("pairedName").toString(), "Phone");
  shoot(sheet, QStringLiteral("blank-phone-paired"));
  sheet->hide();
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));

  // The stored names are as the phones gave them.
  const auto storedName = [](const QString& deviceId) {
    for (const PairedPhoneConfig& p : Config::load().pairedPhones) {
      if (p.deviceId == deviceId) return std::optional<QString>(p.displayName);
    }
    return std::optional<QString>();
  };
  EXPECT_EQ(storedName("SIM-PHONE-0001"), QString("  "));
  EXPECT_EQ(storedName("phone-1"), kBlankName);

  // Auth Failed names the active phone, the one just paired. Once it is
  // removed, the first phone (blank too) becomes the active one.
  ASSERT_NO_FATAL_FAILURE(reach(State::authFailed, {}));
  ASSERT_TRUE(spinUntil([&] { return dash->phones().size() == 3; }));
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "after Remove" : "before");
    if (removed) {
      dash->setSelectedPhoneId("SIM-PHONE-0001");
      dash->removeSelected();
      ASSERT_EQ(dash->changeMessage(), "");
      ASSERT_EQ(pairing->activePhone()->deviceId, "phone-1");
    }
    for (const QSize size : {QSize(640, 380), QSize(480, 320)}) {
      window->resize(size);
      ASSERT_TRUE(spinUntil([&] { return testing::laidOutAt(*window, size); }));
      window->grabWindow();
      EXPECT_EQ(itemText(named("headline")), "Auth Failed");
      QQuickItem* name = named("activePhoneName");
      EXPECT_TRUE(name->isVisible() && named("activePhoneDash")->isVisible());
      EXPECT_EQ(itemText(name), "Phone");
      shoot(window.get(), QStringLiteral("blank-phone-auth-failed-%1-%2")
                              .arg(removed ? "after-remove" : "paired")
                              .arg(size.width()));
    }
  }
  EXPECT_EQ(storedName("phone-1"), kBlankName);
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

// After a pairing, the Paired Phones list (at most 100 points high, room for
// about two rows) scrolls the phone just paired into view, below two phones
// paired before it, and keeps it there as the dashboard redraws from newer
// checks.
TEST_F(MainWindowViews, APhoneJustPairedComesIntoViewInThePhoneList) {
  pairPhones({{"Anna's Pixel", false}, {"Work phone", true}}, {"192.168.1.23", "100.101.102.103"});
  open();
  auto* dash = viewModel<DashboardModel>("dashboardView");
  ASSERT_NE(dash, nullptr);
  appState.setSelectedTab(AppState::dashboard);
  QPointer<PairingWindow> sheet;
  PairingViewModel* vm = openPairingSheet(sheet);
  ASSERT_NE(vm, nullptr);
  ASSERT_TRUE(pairByPin(*vm, sheet)) << vm->errorText().toStdString();
  ASSERT_TRUE(spinUntil([&] { return sheet.isNull(); }));
  ASSERT_EQ(dash->phones().size(), 3);

  QQuickItem* list = named("phoneList");
  ASSERT_NE(list, nullptr);
  const auto newRowInView = [&] {
    window->grabWindow();
    const QRectF view = list->mapRectToScene({0, 0, list->width(), list->height()});
    for (QQuickItem* row : findItems(list, "phoneRow")) {
      if (row->property("modelData").toMap()["deviceId"] != "SIM-PHONE-0001") continue;
      const QRectF r = row->mapRectToScene({0, 0, row->width(), row->height()});
      return r.top() >= view.top() - 0.5 && r.bottom() <= view.bottom() + 0.5;
    }
    return false;
  };
  ASSERT_TRUE(spinUntil(newRowInView));
  EXPECT_GT(list->property("contentHeight").toReal(), list->height());
  shoot(window.get(), QStringLiteral("paired-phone-in-view"));
  // Two more checks, which redraw the rows from what they find.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
    checker->check();
    ASSERT_TRUE(spinUntil([&] { return !checker->isChecking(); }));
  }
  spinUntil([] { return false; }, 300);
  EXPECT_TRUE(newRowInView());
  shoot(window.get(), QStringLiteral("paired-phone-in-view-after-checks"));
  EXPECT_TRUE(window->warnings().isEmpty()) << window->warnings().join('\n').toStdString();
}

}  // namespace
}  // namespace quillor::app
