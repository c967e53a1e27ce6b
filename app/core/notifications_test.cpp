// Due-date notifications end to end: the todos come from the phone simulator
// through the real daemon, and the notifications go over a private D-Bus
// session bus (a dbus-daemon started here) to a stand-in of the desktop
// notification service.
#include "app/core/notifications.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QJsonArray>
#include <csignal>

#include "app/core/health_checker.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;
using testing::BridgeDaemon;
using testing::PhoneSimProcess;
using testing::spinUntil;

/// A session bus of the test's own.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    proc_.setProgram(QStringLiteral("dbus-daemon"));
    proc_.setArguments({"--session", "--nofork", "--nopidfile", "--print-address=1"});
    proc_.setStandardErrorFile(QProcess::nullDevice());
    proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    proc_.start();
    EXPECT_TRUE(proc_.waitForStarted(quillor::testing::kPeerWaitMs));
    while (!proc_.canReadLine() && proc_.waitForReadyRead(quillor::testing::kPeerWaitMs)) {
    }
    address_ = QString::fromUtf8(proc_.readLine()).trimmed();
    EXPECT_TRUE(address_.startsWith("unix:")) << address_.toStdString();
  }
  ~PrivateSessionBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  /// A new connection to the bus.
  QDBusConnection connect(const QString& name) {
    names_ << name;
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  QProcess proc_;
  QString address_;
  QStringList names_;
};

/// Stands in for the desktop notification service.
class FakeNotificationService : public QDBusVirtualObject {
 public:
  struct Shown {
    QString app;
    QString title;
    QString body;
    QVariantMap hints;
  };

  explicit FakeNotificationService(QDBusConnection bus) : bus_(std::move(bus)) {
    EXPECT_TRUE(bus_.registerVirtualObject(DesktopNotifier::kPath, this));
    EXPECT_TRUE(bus_.registerService(DesktopNotifier::kService));
  }
  ~FakeNotificationService() override {
    bus_.unregisterService(DesktopNotifier::kService);
    bus_.unregisterObject(DesktopNotifier::kPath);
  }

  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.interface() != DesktopNotifier::kInterface || m.member() != "Notify") return false;
    const QList<QVariant> a = m.arguments();
    EXPECT_EQ(m.signature(), "susssasa{sv}i");
    shown.push_back({a[0].toString(), a[3].toString(), a[4].toString(),
                     qdbus_cast<QVariantMap>(a[6].value<QDBusArgument>())});
    c.send(refuse ? m.createErrorReply("org.freedesktop.Notifications.Error", "refused by test")
                  : m.createReply(QVariant::fromValue(uint(shown.size()))));
    return true;
  }

  std::vector<Shown> shown;
  bool refuse = false;

 private:
  QDBusConnection bus_;
};

QStringList titles(const std::vector<FakeNotificationService::Shown>& shown) {
  QStringList out;
  for (const auto& s : shown) out << s.title + ": " + s.body;
  return out;
}

TEST(TodoNotifications, DueTodosReachTheNotificationServiceOncePerDay) {
  const QTimeZone zone("America/New_York");
  // 2025-03-09: clocks go from 02:00 to 03:00 in New York.
  QDateTime now = QDateTime(QDate(2025, 3, 8), QTime(23, 50), zone);
  AppHome home;
  PhoneSimProcess sim;
  const qint64 inTwentyMinutes = now.addSecs(20 * 60).toMSecsSinceEpoch();
  sim.control(
      "POST", "todos",
      {{"todos", QJsonArray{
                     QJsonObject{{"id", "a1"},
                                 {"title", "Buy"},
                                 {"body", "milk"},
                                 {"dueDate", "2025-03-08T23:30:00"}},
                     QJsonObject{{"id", "b2"}, {"text", "Call"}, {"dueDate", inTwentyMinutes}},
                     // Daily at 02:30, which 9 March skips: due at 03:00 that day.
                     QJsonObject{{"id", "c3"},
                                 {"text", "Pills"},
                                 {"repeat", "daily"},
                                 {"due_date", "2025-03-01T02:30:00"}},
                     QJsonObject{{"id", "n4"},
                                 {"text", "A note"},
                                 {"type", "note"},
                                 {"dueDate", "2025-03-01T00:00:00Z"}},
                 }}});
  BridgeDaemon daemon(home, sim.url());
  daemon.start();
  ASSERT_TRUE(daemon.waitPhoneConnected());
  PrivateSessionBus bus;
  FakeNotificationService service(bus.connect("quillor-test-service"));

  HealthCheckerOptions o;
  o.now = [&] { return now; };
  o.timeZone = zone;
  o.notifier = std::make_shared<DesktopNotifier>(bus.connect("quillor-test-app"));
  o.tailscaleLookup = [](const Context::Ptr&) { return QString(); };
  o.todoCheckIntervalMs = 50;
  o.dueCheckDelayMs = 10;
  Config config = Config::defaults();
  config.bridgeAPIPort = daemon.port();
  HealthChecker checker(config, o);
  // The mirror's own timer fetches the todos and then checks their dates.
  checker.startTodoChecking();
  ASSERT_TRUE(spinUntil([&] { return service.shown.size() >= 3; }));
  EXPECT_EQ(titles(service.shown),
            (QStringList{"Overdue Task: Buy\nmilk", "Task Due Soon: Call", "Overdue Task: Pills"}));
  const auto& first = service.shown[0];
  EXPECT_EQ(first.app, "QUILLOR Redo");
  EXPECT_EQ(first.hints.value(DesktopNotifier::kIdentifierHint).toString(),
            QStringLiteral("todo-a1-%1").arg(now.toSecsSinceEpoch()));
  EXPECT_EQ(service.shown[1].hints.value(DesktopNotifier::kIdentifierHint).toString(),
            QStringLiteral("todo-b2-%1").arg(now.toSecsSinceEpoch()));
  const qint64 day = QDateTime(QDate(2025, 3, 8), QTime(0, 0), zone).toSecsSinceEpoch();
  EXPECT_EQ(checker.notifiedTodoKeys(),
            (QSet<QString>{QStringLiteral("a1-%1").arg(day), QStringLiteral("b2-%1").arg(day),
                           QStringLiteral("c3-%1").arg(day)}));

  // The same day: nothing more, though "Call" is overdue by now.
  now = QDateTime(QDate(2025, 3, 8), QTime(23, 59, 59), zone);
  checker.checkDueTodos();
  // After local midnight each comes once more. The daily one's 02:30 does not
  // exist on 9 March: its occurrence is 03:00 EDT, 75 minutes after 01:45 EST
  // by the clock but 15 minutes by time, so it is due soon.
  now = QDateTime(QDate(2025, 3, 9), QTime(1, 45), zone);
  checker.checkDueTodos();
  now = QDateTime(QDate(2025, 3, 9), QTime(3, 40), zone);
  checker.checkDueTodos();
  ASSERT_TRUE(spinUntil([&] { return service.shown.size() >= 6; }));
  EXPECT_EQ(titles(service.shown),
            (QStringList{"Overdue Task: Buy\nmilk", "Task Due Soon: Call", "Overdue Task: Pills",
                         "Overdue Task: Buy\nmilk", "Overdue Task: Call", "Task Due Soon: Pills"}));

  // A refused notification is logged and still counts for the day.
  AppLogCapture log;
  service.refuse = true;
  now = QDateTime(QDate(2025, 3, 10), QTime(8, 0), zone);
  checker.checkDueTodos();
  ASSERT_TRUE(spinUntil([&] { return log.all().filter("Todo notification error").size() == 3; }));
  EXPECT_TRUE(log.contains("[link] Todo notification error: refused by test"));
  EXPECT_EQ(service.shown.size(), 9u);
  checker.checkDueTodos();
  spinUntil([] { return false; }, 200);  // room for a wrong one to arrive
  EXPECT_EQ(service.shown.size(), 9u);
}

TEST(TodoNotifications, WithoutANotificationServiceTheLogTellsWhatWasDue) {
  AppLogCapture log;
  HealthCheckerOptions o;
  o.notifier = std::make_shared<DesktopNotifier>(
      QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "no-bus"));
  HealthChecker checker(Config::defaults(), o);
  checker.sendTodoNotification("Overdue Task", "Buy\nmilk", "a1");
  // The todo's text is the phone's: its line break is escaped.
  EXPECT_TRUE(log.contains(
      QStringLiteral("[link] Todo due: Overdue Task — Buy\\nmilk (notifications unavailable "
                     "without bundle)")));
  QDBusConnection::disconnectFromBus("no-bus");

  // A bus without the service: the failure is logged.
  PrivateSessionBus bus;
  o.notifier = std::make_shared<DesktopNotifier>(bus.connect("quillor-test-lonely"));
  HealthChecker lonely(Config::defaults(), o);
  lonely.sendTodoNotification("Task Due Soon", "Call", "b2");
  ASSERT_TRUE(spinUntil([&] { return log.contains("[link] Todo notification error: "); }));
}

}  // namespace
}  // namespace quillor::app
