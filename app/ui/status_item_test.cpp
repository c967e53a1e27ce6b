// The status item's dot, tooltip and menu lines for each connection state,
// the menu's fixed items, and the app's main window host (shown, hidden on
// close, shown again as the same window) through the menu's callbacks.
#include "app/ui/status_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QQuickItem>
#include <QToolTip>

#include "app/core/display_text.h"
#include "app/ui/app_delegate.h"
#include "app/ui/palette.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bidi_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"

namespace quillor::app {
namespace {

using quillor::testing::AppLogCapture;

constexpr char kURL[] = "http://127.0.0.1:8435";

using State = HealthChecker::ConnectionState;

Config configWithURL() {
  Config config = Config::defaults();
  config.quillorURL = kURL;
  return config;
}

TEST(StatusItemTest, DotTooltipAndLinesFollowTheState) {
  HealthChecker checker(configWithURL());
  StatusItem item(&checker, {});
  item.setupMenu();
  struct Case {
    State state;
    QString deviceModel;
    qint64 toolCount;
    QString statusLine;
    QString toolsLine;
    QString tooltip;
    QColor dot;
  };
  const QColor orange = uiColor(UiColor::orange), green = uiColor(UiColor::green),
               red = uiColor(UiColor::red), yellow = uiColor(UiColor::yellow);
  const QString url = kURL;
  for (const Case& c : {
           Case{State::connecting, "", 0, "Connecting...", "Tools: --", "Connecting", orange},
           Case{State::connected, "iPhone 15", 12, "Connected to iPhone 15", "Tools: 12 registered",
                "Connected", green},
           Case{State::connected, "", 1, "Connected to " + url, "Tools: 1 registered", "Connected",
                green},
           Case{State::connected, "Pixel", 0, "Connected to Pixel", "Tools: --", "Connected",
                green},
           // A blank model is a missing one.
           Case{State::connected, "   ", 2, "Connected to " + url, "Tools: 2 registered",
                "Connected", green},
           Case{State::connected, QString::fromUtf8("\t\u3000\u200B"), 2, "Connected to " + url,
                "Tools: 2 registered", "Connected", green},
           Case{State::disconnected, "Pixel", 5, "Disconnected from " + url, "Tools: --",
                "Disconnected", red},
           Case{State::notPaired, "", 3, "Not Paired", "Tools: --", "Notpaired", yellow},
           Case{State::authFailed, "", 3, "Auth Failed", "Tools: --", "Authfailed", yellow},
       }) {
    SCOPED_TRACE(HealthChecker::rawValue(c.state).toStdString() + " " +
                 c.deviceModel.toStdString());
    ServerInfo info;
    info.deviceModel = c.deviceModel;
    info.toolCount = c.toolCount;
    item.setupIcon(c.state);
    item.updateMenuItems(c.state, info);
    EXPECT_EQ(item.statusMenuItem()->text(), c.statusLine);
    EXPECT_EQ(item.toolsMenuItem()->text(), c.toolsLine);
    EXPECT_EQ(item.trayIcon()->toolTip(), QStringLiteral("QUILLOR Redo — ") + c.tooltip);

    // An 18 x 18 dot inset by 3: the colour inside, nothing at the corners
    // or just outside the circle.
    const QImage dot = item.trayIcon()->icon().pixmap(18, 18).toImage();
    ASSERT_EQ(dot.size(), QSize(18, 18));
    EXPECT_EQ(dot.pixelColor(9, 9), c.dot);
    EXPECT_EQ(dot.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(dot.pixelColor(1, 9).alpha(), 0);
    EXPECT_EQ(dot.pixelColor(16, 9).alpha(), 0);
  }
}

// A phone's model, the phone's URL and the config file's path in the menu's
// lines, whatever direction controls or right-to-left letters they hold:
// the menu's own words before them read as they do alone, and the URL
// loses its controls.
TEST(StatusItemTest, APhonesTextsChangeNothingInTheMenusLines) {
  for (const quillor::testing::HostileText& h : quillor::testing::hostileTexts()) {
    SCOPED_TRACE(h.name);
    ServerInfo info;
    info.deviceModel = h.text;
    const QString url = "http://" + h.text + ":8765";
    const struct {
      QString line;
      QStringList ours;
    } lines[] = {
        {StatusItem::statusLine(State::connected, info, kURL), {"Connected to "}},
        {StatusItem::statusLine(State::disconnected, info, url), {"Disconnected from "}},
        {StatusItem::configProblemLines(
             {ConfigFileProblem::Kind::notJson, "/home/" + h.text + "/config.json", "x"})[0],
         {"Broken config file: "}},
    };
    for (const auto& l : lines) {
      const QStringList pieces = quillor::testing::piecesAround(l.line, l.ours);
      ASSERT_FALSE(pieces.isEmpty()) << l.line.toStdString();
      EXPECT_TRUE(quillor::testing::readsAsWritten(pieces)) << l.line.toStdString();
    }
    EXPECT_EQ(StatusItem::statusLine(State::disconnected, info, url),
              "Disconnected from " + readableName(withoutBidiControls(url)));
  }
}

TEST(StatusItemTest, MenuItemsAndTheirCallbacks) {
  QStringList called;
  StatusItem::Callbacks callbacks;
  callbacks.onShowWindow = [&] { called << "show"; };
  callbacks.onShowSettings = [&] { called << "settings"; };
  callbacks.onPairPhone = [&] { called << "pair"; };
  callbacks.onQuit = [&] { called << "quit"; };
  HealthChecker checker(configWithURL());
  StatusItem item(&checker, callbacks);
  item.setupMenu();
  ASSERT_EQ(item.trayIcon()->contextMenu(), item.menu());

  auto layout = [&] {
    QStringList lines;
    for (QAction* a : item.menu()->actions()) {
      if (!a->isVisible()) continue;
      lines << (a->isSeparator()
                    ? QStringLiteral("-")
                    : a->text() + (a->isEnabled() ? "" : " (disabled)") +
                          (a->shortcut().isEmpty() ? QString()
                                                   : " [" + a->shortcut().toString() + "]"));
    }
    return lines;
  };
  EXPECT_EQ(layout(),
            QStringList({"Connecting... (disabled)", "Tools: -- (disabled)", "-", "Pair Phone", "-",
                         "Show Window [Ctrl+W]", "Settings… [Ctrl+,]", "-", "Quit [Ctrl+Q]"}));
  // While config.json cannot be used, two more lines say so, readable (not
  // greyed out) and showing the window, and the dot is yellow whatever the
  // state; they go again once it can be used.
  item.setupIcon(State::connected);
  const auto dot = [&] {
    return item.trayIcon()->icon().pixmap(18, 18).toImage().pixelColor(9, 9);
  };
  EXPECT_EQ(dot(), uiColor(UiColor::green));
  item.setConfigProblem(
      ConfigFileProblem{ConfigFileProblem::Kind::notObject, "/h/config.json", {}});
  EXPECT_EQ(layout(),
            QStringList({"Connecting... (disabled)", "Tools: -- (disabled)",
                         "Broken config file: /h/config.json",
                         "Changes are not saved until it is fixed or removed", "-", "Pair Phone",
                         "-", "Show Window [Ctrl+W]", "Settings… [Ctrl+,]", "-", "Quit [Ctrl+Q]"}));
  EXPECT_EQ(dot(), uiColor(UiColor::yellow));
  EXPECT_EQ(item.currentDotColor(), uiColor(UiColor::yellow));
  EXPECT_EQ(item.trayIcon()->toolTip(),
            "QUILLOR Redo — Connected\nBroken config file: /h/config.json\nChanges are not saved "
            "until it is fixed or removed");
  EXPECT_FALSE(item.configFileMenuItem()->icon().isNull());
  item.configFileMenuItem()->trigger();
  item.configNoticeMenuItem()->trigger();
  EXPECT_EQ(called, QStringList({"show", "show"}));
  called.clear();
  // A file that is only unwritable is not called broken.
  item.setConfigProblem(ConfigFileProblem{ConfigFileProblem::Kind::unwritable, "/h/config.json",
                                          "operation not permitted"});
  EXPECT_EQ(item.configFileMenuItem()->text(), "Config file cannot be written: /h/config.json");
  EXPECT_EQ(item.configNoticeMenuItem()->text(),
            "Changes are not saved until it is fixed or removed");
  item.setConfigProblem(std::nullopt);
  EXPECT_EQ(layout().size(), 9);
  EXPECT_EQ(dot(), uiColor(UiColor::green));
  EXPECT_EQ(item.trayIcon()->toolTip(), "QUILLOR Redo — Connected");
  EXPECT_EQ(item.pairMenuItem()->text(), "Pair Phone");
  for (QAction* a : item.menu()->actions()) {
    if (a->isVisible() && a->isEnabled() && !a->isSeparator()) a->trigger();
  }
  EXPECT_EQ(called, QStringList({"pair", "show", "settings", "quit"}));
}

// A phone's model, or its address, in the menu's status line: cut with "…"
// to the menu's width for such a text, however wide its letters, and whole
// (within the bound of a text from outside) in the line's tooltip. A short
// one shows whole without a tooltip, its "&" as itself.
TEST(StatusItemTest, APhonesLongTextIsCutToTheMenusWidthAndWholeInItsTooltip) {
  const QString wideModel = QString(120, QLatin1Char('W'));
  const QString longURL =
      "http://" + QString("phone-with-a-long-host-name.").repeated(12) + "lan:8765";
  Config config = Config::defaults();
  config.quillorURL = longURL;
  HealthChecker checker(config);
  StatusItem item(&checker, {});
  item.setupMenu();
  const QFontMetrics metrics = item.menu()->fontMetrics();
  const struct {
    State state;
    QString model;
    QString whole;
  } cases[] = {
      {State::connected, wideModel, "Connected to " + wideModel},
      {State::connected, QString("SuperPhone Ultra ").repeated(30),
       "Connected to " + readableName(QString("SuperPhone Ultra ").repeated(30))},
      {State::disconnected, "Pixel", "Disconnected from " + readableName(longURL)},
  };
  // The tooltip the menu shows over its status line, if any.
  const auto shownTip = [&] {
    QMenu* menu = item.menu();
    menu->popup(QPoint(0, 0));
    const QRect line = menu->actionGeometry(item.statusMenuItem());
    QHelpEvent help(QEvent::ToolTip, line.center(), menu->mapToGlobal(line.center()));
    QApplication::sendEvent(menu, &help);
    const QString text = QToolTip::isVisible() ? QToolTip::text() : QString();
    QToolTip::hideText();
    menu->hide();
    quillor::testing::spinUntil([] { return !QToolTip::isVisible(); });
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whole.left(40).toStdString());
    ServerInfo info;
    info.deviceModel = c.model;
    info.toolCount = 3;
    item.updateMenuItems(c.state, info);
    const QString shown = item.statusMenuItem()->text();
    EXPECT_LE(metrics.horizontalAdvance(shown), StatusItem::kMenuTextWidth)
        << shown.size() << " characters: " << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(c.whole.startsWith(shown.chopped(1)));
    EXPECT_EQ(shownTip(), c.whole);
  }
  ServerInfo info;
  info.deviceModel = "AT&T Phone";
  item.updateMenuItems(State::connected, info);
  EXPECT_EQ(item.statusMenuItem()->text(), "Connected to AT&&T Phone");  // drawn as "AT&T"
  EXPECT_EQ(shownTip(), "");
}

// The real start-up in-process (its daemon on a free port), then the menu:
// Settings… shows tab 3, closing hides the window, Pair Phone brings the
// same window back on tab 0; quitting ends the daemon.
TEST(AppDelegateTest, MenuShowsOneWindowThatIsHiddenNotClosed) {
  quillor::testing::AppHome home;
  AppLogCapture log;
  home.writeConfig(QJsonObject{{"bridge_api_port", quillor::testing::freePort()},
                               {"health_check_interval_seconds", 1}});
  AppDelegate delegate;
  ASSERT_TRUE(delegate.applicationDidFinishLaunching());
  EXPECT_TRUE(log.contains("[link] System tray initialized"));
  const qint64 daemon = delegate.bridgeProcess().pid();
  EXPECT_GT(daemon, 0);
  EXPECT_EQ(delegate.window(), nullptr);

  auto trigger = [&](const QString& text) {
    for (QAction* a : delegate.statusBar()->menu()->actions()) {
      if (a->text() == text) a->trigger();
    }
  };
  trigger("Settings…");
  MainWindow* window = delegate.window();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->title(), "QUILLOR Redo");
  EXPECT_EQ(window->size(), QSize(640, 380));
  EXPECT_EQ(delegate.appState().selectedTab(), 3);
  ASSERT_NE(window->rootObject(), nullptr);

  window->close();
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(delegate.window(), window);

  trigger("Pair Phone");
  EXPECT_EQ(delegate.window(), window);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(delegate.appState().selectedTab(), 0);

  trigger("Settings…");
  trigger("Show Window");
  EXPECT_EQ(delegate.window(), window);
  EXPECT_EQ(delegate.appState().selectedTab(), 0);
  for (const QString& line : log.all())
    EXPECT_FALSE(line.startsWith("[qml]")) << line.toStdString();

  // The health checker's first verdict (no phone answers) reaches the menu.
  HealthChecker* checker = delegate.healthChecker();
  ASSERT_TRUE(quillor::testing::spinUntil(
      [&] { return checker->state() != HealthChecker::ConnectionState::connecting; }));
  EXPECT_EQ(
      delegate.statusBar()->statusMenuItem()->text(),
      StatusItem::statusLine(checker->state(), checker->info(), checker->config().quillorURL));
  EXPECT_EQ(delegate.statusBar()->trayIcon()->toolTip(), StatusItem::toolTip(checker->state()));

  delegate.applicationWillTerminate();
  EXPECT_FALSE(delegate.bridgeProcess().isRunning());
  EXPECT_TRUE(
      log.contains(QStringLiteral("[link] Bridge process terminated (pid=%1)").arg(daemon)));
}

}  // namespace
}  // namespace quillor::app
