// The health checker against the project's real daemon and the phone
// simulator: the connection states, the task and todo mirrors, the task
// actions reaching the phone, the daemon going away and coming back, a slow
// phone, and the screenshot. The odd replies that the daemon never sends
// (5xx, rate limits, malformed status objects) come from a bare test server.
#include "app/core/health_checker.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/phone_sim_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/stopped_process.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;
using testing::BridgeDaemon;
using testing::HttpTestServer;
using testing::PhoneSimProcess;
using testing::spinUntil;
using testing::TestRequest;
using testing::TestResponse;
using State = HealthChecker::ConnectionState;
using Path = HealthChecker::ConnectionPath;

HealthCheckerOptions fastOptions() {
  HealthCheckerOptions o;
  o.taskPollIntervalMs = 100;
  o.tailscaleLookup = [](const Context::Ptr&) { return QStringLiteral("100.100.1.2"); };
  return o;
}

// The checker's launch-time configuration: the daemon's port and, unless
// `paired` is false, one paired phone (the checker only asks whether there
// is one).
Config configFor(int port, bool paired = true) {
  Config c = Config::defaults();
  c.bridgeAPIPort = port;
  if (paired) {
    PairedPhoneConfig phone;
    phone.deviceId = QStringLiteral("SIM-PHONE-0001");
    phone.isActive = true;
    c.pairedPhones.push_back(phone);
  }
  return c;
}

/// How many of the captured lines hold `needle`.
int linesWith(const AppLogCapture& log, const char* needle) {
  int n = 0;
  for (const QString& line : log.all()) n += line.contains(QLatin1String(needle)) ? 1 : 0;
  return n;
}

/// One whole health cycle.
void runCycle(HealthChecker& c) {
  c.check();
  ASSERT_TRUE(c.isChecking());
  ASSERT_TRUE(spinUntil([&] { return !c.isChecking(); }));
}

// The tool arguments of a request the simulator recorded.
QJsonObject params(const QJsonValue& request) {
  return request.toObject()["body"].toObject()["params"].toObject();
}

QStringList ids(const QList<TaskInfo>& tasks) {
  QStringList out;
  for (const TaskInfo& t : tasks) out << t.id + ":" + t.status;
  return out;
}

const QJsonArray kTasks{
    QJsonObject{{"id", "t1"}, {"summary", "Weather"}, {"status", "running"}},
    QJsonObject{{"id", "t2"}, {"summary", "Mail"}, {"status", "failed"}},
    QJsonObject{{"id", "t3"}, {"summary", "Done"}, {"status", "completed"}},
};

const QJsonArray kTodos{
    QJsonObject{
        {"id", "a1"}, {"title", "Buy"}, {"body", "milk"}, {"dueDate", qint64(1735689600000)}},
    QJsonObject{{"id", 42}, {"text", "Call"}, {"completed", true}, {"type", "note"}},
};

// A connected daemon and phone.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.control("POST", "tasks", {{"tasks", kTasks}});
    sim.control("POST", "todos", {{"todos", kTodos}});
    daemon.start();
    ASSERT_TRUE(daemon.waitPhoneConnected()) << daemon.log().toStdString();
  }

  AppHome home;
  PhoneSimProcess sim;
  BridgeDaemon daemon{home, sim.url()};
};

TEST_F(Connected, MirrorsStatusTasksAndTodosAndPollsWhileTasksRun) {
  AppLogCapture log;
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  int cycles = 0;
  QObject::connect(&checker, &HealthChecker::cycleFinished,
                   [&](State s, const ServerInfo&) { cycles += s == State::connected; });
  runCycle(checker);
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_EQ(checker.stateName(), "connected");
  EXPECT_TRUE(checker.bridgeRunning());
  // The simulator serves the job channel too: once the daemon's link is up
  // the path is the WebSocket; before, the daemon says "http", which the
  // app does not name.
  EXPECT_EQ(checker.connectionPath(), checker.wsConnected() ? Path::websocket : Path::unknown);
  EXPECT_EQ(checker.info().targetURL, sim.url());
  EXPECT_GT(checker.info().toolCount, 0);
  EXPECT_TRUE(checker.info().namespaces.contains("control"));
  EXPECT_FALSE(checker.info().deviceModel.isEmpty());
  EXPECT_EQ(checker.info().tailscaleIP, "");
  EXPECT_EQ(checker.localTailscaleIP(), "100.100.1.2");
  EXPECT_EQ(ids(checker.activeTasks()), QStringList{"t1:in_progress"});
  EXPECT_EQ(ids(checker.historyTasks()), (QStringList{"t2:failed", "t3:completed"}));
  ASSERT_EQ(checker.todos().size(), 2);
  EXPECT_EQ(checker.todos()[0].text, "Buy\nmilk");
  EXPECT_EQ(checker.todos()[1].id, "42");
  EXPECT_TRUE(checker.todos()[1].done);
  EXPECT_EQ(cycles, 1);
  EXPECT_TRUE(log.contains("[link] State: connecting -> connected"));
  EXPECT_TRUE(log.contains("[link] fetchTodos: parsed 2 items (result.todos)"));

  // Active tasks start the rapid poll; it stops once none is active.
  EXPECT_TRUE(checker.isTaskPolling());
  EXPECT_TRUE(log.contains("[link] Started rapid task polling (3s)"));
  sim.control("POST", "tasks", {{"tasks", QJsonArray{kTasks[1], kTasks[2]}}});
  ASSERT_TRUE(spinUntil([&] { return !checker.isTaskPolling(); }));
  EXPECT_TRUE(checker.activeTasks().isEmpty());
  EXPECT_EQ(checker.historyTasks().size(), 2);
  EXPECT_TRUE(log.contains("[link] Stopped rapid task polling"));

  // An unchanged state logs no transition but still reports the cycle.
  const int stateLines = log.all().filter("[link] State:").size();
  runCycle(checker);
  EXPECT_EQ(cycles, 2);
  EXPECT_EQ(log.all().filter("[link] State:").size(), stateLines);
}

TEST_F(Connected, CancelRetryAndClearReachThePhone) {
  AppLogCapture log;
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  runCycle(checker);
  ASSERT_EQ(checker.historyTasks().size(), 2);

  checker.cancelTask("t1");
  ASSERT_TRUE(spinUntil([&] { return checker.activeTasks().isEmpty(); }));
  QJsonArray calls = sim.requests("tool=control.task_update");
  ASSERT_EQ(calls.size(), 1);
  EXPECT_EQ(params(calls[0]), (QJsonObject{{"task_id", "t1"}, {"status", "cancelled"}}));
  EXPECT_EQ(ids(checker.historyTasks()),
            (QStringList{"t1:cancelled", "t2:failed", "t3:completed"}));

  // Retry: moved to the active list at once, queued on the phone, polled.
  // The rapid poll may still be running from the first cycle, and a fetch
  // that reaches the phone after the retry did brings t2 back as pending
  // before the retry's own answer: then that fetch has moved it already.
  bool movedAtOnce = false;
  QObject::connect(&checker, &HealthChecker::activeTasksChanged, [&] {
    if (!checker.activeTasks().isEmpty() && checker.activeTasks().back().id == "t2") {
      const TaskInfo& t2 = checker.activeTasks().back();
      movedAtOnce = movedAtOnce || t2.progressStep == "Re-queuing..." || t2.status == "pending";
    }
  });
  checker.retryTask("t2");
  ASSERT_TRUE(spinUntil([&] { return log.contains("[link] Retried task: t2"); }));
  EXPECT_TRUE(movedAtOnce);
  EXPECT_EQ(sim.requests("tool=control.task_retry").size(), 1);
  // A poll sent before the retry may still answer with the old list and
  // stop the polling; the fetch that follows the retry brings both back.
  spinUntil([&] {
    return checker.isTaskPolling() && ids(checker.activeTasks()) == QStringList{"t2:pending"};
  });
  EXPECT_TRUE(checker.isTaskPolling());
  EXPECT_EQ(ids(checker.activeTasks()), QStringList{"t2:pending"});

  // A task the phone does not know: both calls fail, and the log says so.
  checker.retryTask("gone");
  ASSERT_TRUE(spinUntil([&] { return log.contains("[link] Retry of task gone failed"); }));
  EXPECT_FALSE(log.contains("[link] Retried task: gone"));
  EXPECT_EQ(sim.requests("tool=control.task_update").size(), 2);  // the fallback was tried

  // Clear: every history task deleted on the phone, one after the other.
  const QStringList history{"t2:failed", "t3:completed"};
  sim.control("POST", "tasks", {{"tasks", kTasks}});
  checker.fetchTasks();
  ASSERT_TRUE(spinUntil([&] { return ids(checker.historyTasks()) == history; }));
  checker.clearHistory();
  ASSERT_TRUE(spinUntil([&] { return log.contains("[link] Cleared 2 history tasks"); }));
  QStringList deleted;
  for (const auto& r : sim.requests("tool=control.task_delete")) {
    deleted << params(r)["task_id"].toString();
  }
  EXPECT_EQ(deleted, (QStringList{"t2", "t3"}));
  ASSERT_TRUE(spinUntil([&] { return checker.historyTasks().isEmpty(); }));

  // Deletions that fail are not counted as cleared.
  sim.control("POST", "tasks", {{"tasks", kTasks}});
  sim.addRule({{"tool", "control.task_delete"}, {"error", QJsonObject{{"code", "internal"}}}});
  sim.addRule({{"tool", "control.task_update"}, {"error", QJsonObject{{"code", "internal"}}}});
  checker.fetchTasks();
  ASSERT_TRUE(spinUntil([&] { return ids(checker.historyTasks()) == history; }));
  checker.clearHistory();
  ASSERT_TRUE(
      spinUntil([&] { return log.contains("[link] Could not clear 2 of 2 history tasks"); }));
  EXPECT_TRUE(log.contains("[link] Cleared 0 history tasks"));
  EXPECT_EQ(checker.historyTasks().size(), 2);
}

// A daemon that stops answering (stopped here with SIGSTOP, as a daemon
// stuck in its work would be) is silent far longer than the checker's short
// limit, so the limit passes on any machine; the first cycle has all the
// time it needs.
constexpr int kShortLimitMs = 3000;

// Stops the daemon for a scope, every thread of it before the scope's
// first request; it goes on at the scope's end.
class StoppedDaemon {
 public:
  explicit StoppedDaemon(const BridgeDaemon& d)
      : pid_(static_cast<pid_t>(d.pid())), failure_(testing::stopProcess(pid_)) {}
  ~StoppedDaemon() { ::kill(pid_, SIGCONT); }
  StoppedDaemon(const StoppedDaemon&) = delete;
  StoppedDaemon& operator=(const StoppedDaemon&) = delete;

  /// Empty once the daemon is stopped; why not otherwise.
  const std::string& failure() const { return failure_; }

 private:
  pid_t pid_;
  std::string failure_;
};

TEST_F(Connected, SlowDaemonIsNotAnUnreachableOne) {
  AppLogCapture log;
  HealthCheckerOptions o = fastOptions();
  o.requestTimeoutMs = testing::kPeerWaitMs;
  HealthChecker checker(configFor(daemon.port()), o);
  runCycle(checker);
  ASSERT_EQ(checker.state(), State::connected);
  const auto tasks = checker.activeTasks();
  StoppedDaemon stopped(daemon);
  ASSERT_EQ(stopped.failure(), "");
  checker.setRequestTimeoutMs(kShortLimitMs);
  runCycle(checker);
  EXPECT_FALSE(log.contains("[link] Bridge unreachable"));
  EXPECT_TRUE(log.contains("[link] Bridge busy"));
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_TRUE(checker.bridgeRunning());
  EXPECT_EQ(checker.activeTasks(), tasks);
  EXPECT_FALSE(checker.info().deviceModel.isEmpty());
}

TEST_F(Connected, DaemonSilentBeyondItsWorstCaseIsUnreachable) {
  AppLogCapture log;
  HealthCheckerOptions o = fastOptions();
  o.requestTimeoutMs = testing::kPeerWaitMs;
  o.busyLimitMs = -1;  // even the first slow answer is beyond it
  HealthChecker checker(configFor(daemon.port()), o);
  runCycle(checker);
  ASSERT_EQ(checker.state(), State::connected);
  StoppedDaemon stopped(daemon);
  ASSERT_EQ(stopped.failure(), "");
  checker.setRequestTimeoutMs(kShortLimitMs);
  runCycle(checker);
  EXPECT_TRUE(log.contains("[link] Bridge unreachable: "));
  EXPECT_EQ(checker.state(), State::connecting);
  EXPECT_FALSE(checker.bridgeRunning());
}

// A phone that stops answering does not hold the daemon's status: it
// answers within its own short bound with what it knew, and the checker
// stays connected with the phone's details.
TEST_F(Connected, SilentPhoneLeavesTheStatusQuick) {
  AppLogCapture log;
  HealthCheckerOptions o = fastOptions();
  o.requestTimeoutMs = testing::kPeerWaitMs;
  HealthChecker checker(configFor(daemon.port()), o);
  runCycle(checker);
  ASSERT_EQ(checker.state(), State::connected);
  const int tools = checker.info().toolCount;
  sim.addRule({{"tool", "control.server_info"}, {"delayMs", 60000}});
  // Well above the daemon's own wait of about a second, so a busy machine
  // leaves room; far below the phone's 60 s, which a status that waited for
  // it would take.
  checker.setRequestTimeoutMs(10000);
  runCycle(checker);
  EXPECT_FALSE(log.contains("[link] Bridge busy"));
  EXPECT_FALSE(log.contains("[link] Bridge unreachable"));
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_EQ(checker.info().toolCount, tools);
  EXPECT_FALSE(checker.info().deviceModel.isEmpty());
}

// A daemon not up yet when the app starts: one line while it does not
// answer, and none for its first answer (the state line tells).
TEST_F(Connected, DaemonStillStartingIsLoggedOnce) {
  AppLogCapture log;
  daemon.stop();
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  runCycle(checker);
  runCycle(checker);
  daemon.start();
  ASSERT_TRUE(daemon.waitPhoneConnected());
  runCycle(checker);
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_EQ(linesWith(log, "[link] Bridge unreachable: "), 1);
  EXPECT_EQ(linesWith(log, "[link] Bridge answers again"), 0);
  EXPECT_EQ(linesWith(log, "[link] State: connecting -> connected"), 1);
}

TEST_F(Connected, DaemonStoppedAndStartedAgain) {
  AppLogCapture log;
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  runCycle(checker);
  ASSERT_EQ(checker.state(), State::connected);

  daemon.stop();
  runCycle(checker);
  EXPECT_EQ(checker.state(), State::connecting);
  EXPECT_FALSE(checker.bridgeRunning());
  EXPECT_FALSE(checker.wsConnected());
  EXPECT_EQ(checker.connectionPath(), Path::unknown);
  EXPECT_EQ(checker.info(), ServerInfo{});
  EXPECT_TRUE(checker.activeTasks().isEmpty());
  EXPECT_TRUE(checker.historyTasks().isEmpty());
  EXPECT_TRUE(checker.todos().isEmpty());
  EXPECT_TRUE(log.contains("[link] Bridge unreachable: "));
  EXPECT_TRUE(log.contains("[link] State: connected -> connecting"));
  // Task operations fail quietly meanwhile; the screenshot says why.
  const auto shot = testing::waitFor<std::pair<bool, QString>>(
      [&](std::function<void(std::pair<bool, QString>)> done) {
        checker.takePhoneScreenshot([done](bool ok, QString text) { done({ok, text}); });
      });
  EXPECT_EQ(shot, std::make_pair(false, QStringLiteral("Failed to call screenshot tool")));

  // The checks while it stays down, quick ones after a restart among them,
  // add no line of their own.
  runCycle(checker);
  runCycle(checker);
  const auto count = [&](const char* needle) { return linesWith(log, needle); };
  EXPECT_EQ(count("[link] Bridge unreachable: "), 1);

  daemon.start();
  ASSERT_TRUE(daemon.waitPhoneConnected());
  runCycle(checker);
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_TRUE(checker.bridgeRunning());
  EXPECT_EQ(checker.historyTasks().size(), 2);
  EXPECT_TRUE(log.contains("[link] State: connecting -> connected"));
  EXPECT_EQ(count("[link] Bridge answers again after 3 unanswered status checks"), 1);

  // A second stop is a new run, logged once again.
  daemon.stop();
  runCycle(checker);
  runCycle(checker);
  EXPECT_EQ(count("[link] Bridge unreachable: "), 2);
}

TEST_F(Connected, ScreenshotsGoToTheDesktopWithoutOverwriting) {
  HealthCheckerOptions o = fastOptions();
  o.now = [] { return QDateTime::fromString("2026-03-05T14:07:09.500Z", Qt::ISODate); };
  HealthChecker checker(configFor(daemon.port()), o);
  auto shoot = [&] {
    return testing::waitFor<std::pair<bool, QString>>(
        [&](std::function<void(std::pair<bool, QString>)> done) {
          checker.takePhoneScreenshot([done](bool ok, QString text) { done({ok, text}); });
        });
  };
  const QString desktop = QString::fromStdString(home.path()) + "/Desktop/";
  const auto first = shoot();
  const auto second = shoot();
  EXPECT_EQ(first, std::make_pair(true, desktop + "QUILLOR-Screenshot-2026-03-05T14-07-09Z.png"));
  EXPECT_EQ(second,
            std::make_pair(true, desktop + "QUILLOR-Screenshot-2026-03-05T14-07-09Z-2.png"));
  for (const auto& shot : {first, second}) {
    QFile f(shot.second);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().startsWith("\x89PNG\r\n\x1a\n"));
  }
  const QJsonArray calls = sim.requests("tool=ui_capture_screenshot");
  ASSERT_EQ(calls.size(), 2);
  EXPECT_EQ(params(calls[0]), QJsonObject{});

  for (const QJsonObject& result :
       {QJsonObject{{"_image_base64", "not base64!"}}, QJsonObject{{"other", 1}}}) {
    sim.addRule({{"tool", "ui_capture_screenshot"}, {"times", 1}, {"result", result}});
    EXPECT_EQ(shoot(), std::make_pair(false, QStringLiteral("No image data in response")));
  }
  EXPECT_EQ(QDir(desktop).entryList(QDir::Files).size(), 2);
}

// Started against a daemon whose phone is elsewhere, or while the Mac holds
// no pairing and the phone refuses every request.
TEST(HealthCheckerStates, DisconnectedAndNotPaired) {
  for (const bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "no phone" : "not paired");
    AppHome home;
    PhoneSimProcess sim;
    QString phone = sim.url();
    if (!paired) {
      // The phone refuses every request: this Mac is not paired with it.
      sim.control("POST", "auth", {{"required", true}});
      sim.control("POST", "tasks", {{"tasks", kTasks}});
      sim.control("POST", "todos", {{"todos", kTodos}});
    } else {
      phone = QStringLiteral("http://127.0.0.1:%1").arg(testing::freePort());
    }
    BridgeDaemon daemon(home, phone);
    daemon.start();
    // Until its first attempt to reach the phone is over, the phone may be
    // on its way.
    ASSERT_TRUE(daemon.waitFirstAttemptOver()) << daemon.log().toStdString();
    if (!paired) {
      ASSERT_TRUE(spinUntil([&] { return !sim.requests("authorized=false").isEmpty(); }));
    }
    AppLogCapture log;
    HealthChecker checker(configFor(daemon.port(), paired), fastOptions());
    runCycle(checker);
    const State expected = paired ? State::disconnected : State::notPaired;
    EXPECT_EQ(checker.state(), expected);
    EXPECT_TRUE(log.contains("[link] State: connecting -> " + HealthChecker::rawValue(expected)));
    // The daemon may count a phone that answers at all as connected; what
    // the unpaired Mac gets from it is nothing, and the cycle asks for no
    // tasks or todos.
    EXPECT_TRUE(checker.bridgeRunning());
    EXPECT_EQ(checker.info().toolCount, 0);
    EXPECT_EQ(checker.info().deviceModel, "");
    EXPECT_EQ(checker.info().targetURL, phone);
    EXPECT_TRUE(checker.activeTasks().isEmpty());
    EXPECT_TRUE(checker.historyTasks().isEmpty());
    EXPECT_TRUE(checker.todos().isEmpty());
    EXPECT_FALSE(log.contains("fetchTodos"));
    EXPECT_TRUE(sim.requests("authorized=true").isEmpty());
    // The todo route itself reports the phone as not connected: said once
    // for any number of such fetches.
    for (int i = 0; i < 3; ++i) {
      const auto todos = testing::waitFor<QList<TodoItem>>(
          [&](std::function<void(QList<TodoItem>)> done) { checker.doFetchTodos(done); });
      EXPECT_TRUE(todos.isEmpty());
    }
    EXPECT_EQ(log.all().filter("[link] fetchTodos: HTTP 400").size(), 1);
  }
}

// The phone forgets the pairing: Auth Failed while it answers and refuses.
// Then it goes away: the first check after that reads Disconnected, and the
// daemon no longer reports it connected, nor refusing.
TEST(HealthCheckerStates, APhoneThatRefusesAndGoesAwayIsDisconnectedAtTheNextCheck) {
  AppHome home;
  const QString mac = QStringLiteral("HC-MAC-0001");
  const QString secret = QString::fromLatin1(QByteArray(32, 's').toBase64());
  auto sim = std::make_unique<PhoneSimProcess>(
      QStringList{"--host", "127.0.0.1", "--mac-device-id", mac, "--shared-secret", secret});
  home.writeConfig(
      QJsonObject{{"device_id", mac},
                  {"paired_phones", QJsonArray{QJsonObject{{"device_id", "SIM-PHONE-0001"},
                                                           {"display_name", "Simulated Phone"},
                                                           {"public_key", ""},
                                                           {"x25519_public_key", ""},
                                                           {"addresses", QJsonArray{"127.0.0.1"}},
                                                           {"port", sim->port()},
                                                           {"paired_at", "2026-01-01T00:00:00Z"},
                                                           {"last_seen", "2026-01-01T00:00:00Z"},
                                                           {"is_active", true},
                                                           {"shared_secret", secret}}}}});
  BridgeDaemon daemon(home, sim->url());
  daemon.start();
  ASSERT_TRUE(daemon.waitPhoneConnected()) << daemon.log().toStdString();
  AppLogCapture log;
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  const auto reaches = [&](State state) {
    return spinUntil([&] {
      if (checker.isChecking()) return false;
      if (checker.state() == state) return true;
      checker.check();
      return false;
    });
  };
  ASSERT_TRUE(reaches(State::connected)) << daemon.log().toStdString();

  sim->control("POST", "pair/forget");
  ASSERT_TRUE(reaches(State::authFailed)) << daemon.log().toStdString();
  // The daemon has asked the phone all that the last status asked (no
  // answer outstanding that the next check could still be given).
  const QUrl status(QStringLiteral("http://127.0.0.1:%1/api/v1/status").arg(daemon.port()));
  ASSERT_TRUE(spinUntil([&] {
    const QJsonObject r = testing::httpRequest("POST", status, "{}").json()["result"].toObject();
    return r["phone_auth_failed"] == true && !r.contains("phone_info_stale");
  }));

  sim.reset();  // the phone goes away
  runCycle(checker);
  EXPECT_EQ(checker.stateName().toStdString(), "disconnected") << daemon.log().toStdString();
  EXPECT_TRUE(log.contains("[link] State: authFailed -> disconnected"));
  const QJsonObject r = testing::httpRequest("POST", status, "{}").json()["result"].toObject();
  EXPECT_EQ(r["connected"], false) << QJsonDocument(r).toJson().toStdString();
  EXPECT_EQ(r["phone_auth_failed"], false) << QJsonDocument(r).toJson().toStdString();
  for (int i = 0; i < 3; ++i) {
    runCycle(checker);
    EXPECT_EQ(checker.stateName().toStdString(), "disconnected");
  }
}

// The pairing is asked at every check: a pairing or a removal shows with the
// next one.
TEST(HealthCheckerStates, PairingAndRemovalShowWithTheNextCheck) {
  HttpTestServer server([](const TestRequest&) {
    return TestResponse{.body = R"({"ok":true,"result":{"connected":true}})"};
  });
  bool paired = false;
  HealthCheckerOptions o = fastOptions();
  o.hasPairedPhone = [&] { return paired; };
  HealthChecker checker(configFor(server.port(), false), o);
  const auto cycle = [&] {
    runCycle(checker);
    return checker.state();
  };
  EXPECT_EQ(cycle(), State::notPaired);
  paired = true;
  EXPECT_EQ(cycle(), State::connected);
  paired = false;
  EXPECT_EQ(cycle(), State::notPaired);
}

// A daemon whose job channel cannot number what it sends says why: the
// checker publishes it (and the channel as down) until the daemon's answer
// no longer carries it.
TEST(HealthCheckerStates, WhyTheJobChannelIsDownIsPublished) {
  std::mutex mu;
  std::string body =
      R"({"ok":true,"result":{"connected":true,"ws_connected":false,"connection_path":"http",)"
      R"("job_channel_error":"job messages cannot be numbered: event numbers used up"}})";
  HttpTestServer server([&](const TestRequest&) {
    std::lock_guard<std::mutex> g(mu);
    return TestResponse{.body = body};
  });
  HealthChecker checker(configFor(server.port()), fastOptions());
  int changes = 0;
  QObject::connect(&checker, &HealthChecker::jobChannelErrorChanged, [&] { ++changes; });
  runCycle(checker);
  EXPECT_EQ(checker.jobChannelError(), "job messages cannot be numbered: event numbers used up");
  EXPECT_FALSE(checker.wsConnected());
  EXPECT_EQ(changes, 1);
  {
    std::lock_guard<std::mutex> g(mu);
    body = R"({"ok":true,"result":{"connected":true,"ws_connected":true,)"
           R"("connection_path":"websocket","job_channel_error":""}})";
  }
  runCycle(checker);
  EXPECT_EQ(checker.jobChannelError(), "");
  EXPECT_TRUE(checker.wsConnected());
  EXPECT_EQ(changes, 2);
}

// A daemon just started answers before its first attempt to reach the phone
// is over: the app stays connecting meanwhile, so that a phone on its way is
// not shown as lost, and then says what the attempt found, in one line.
TEST(HealthCheckerStates, DaemonDialingThePhoneAtStartReadsConnecting) {
  const char* starting = R"({"ok":true,"result":{"connected":false,"phone_link_starting":true}})";
  const char* connected = R"({"ok":true,"result":{"connected":true,"phone_link_starting":true}})";
  const char* missed = R"({"ok":true,"result":{"connected":false,"phone_link_starting":false}})";
  struct Case {
    const char* name;
    std::vector<const char*> answers;  // one per check
    std::vector<State> states;
    QStringList lines;  // the state lines
  };
  const Case cases[] = {
      {"the phone answers",
       {starting, starting, connected},
       {State::connecting, State::connecting, State::connected},
       {"[link] State: connecting -> connected"}},
      {"the phone is not there",
       {starting, missed},
       {State::connecting, State::disconnected},
       {"[link] State: connecting -> disconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> check = 0;
    HttpTestServer server([&](const TestRequest&) {
      return TestResponse{.body = c.answers[std::min<size_t>(check, c.answers.size() - 1)]};
    });
    AppLogCapture log;
    HealthChecker checker(configFor(server.port()), fastOptions());
    std::vector<State> states;
    for (check = 0; check < c.answers.size(); ++check) {
      runCycle(checker);
      states.push_back(checker.state());
      EXPECT_TRUE(checker.bridgeRunning());
    }
    EXPECT_EQ(states, c.states);
    EXPECT_EQ(log.all().filter("[link] State: "), c.lines);
  }
}

// The real daemon, whose first attempt to reach the phone (the phone is slow
// to answer it) is still under way when the app first hears from it: the app
// reads connecting for as long as it lasts, then connected, and says so in
// one line.
TEST(HealthCheckerStates, RealDaemonStillDialingThePhoneReadsConnecting) {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false;  // guarded by mu
  std::atomic<bool> dialing = false;
  HttpTestServer phone([&](const TestRequest& r) {
    if (r.body.find(R"("id":"health-check")") != std::string::npos) {
      dialing = true;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return answer; });
    }
    return TestResponse{.body = R"({"ok":true,"result":{}})"};
  });
  const auto letThePhoneAnswer = [&] {
    std::lock_guard<std::mutex> lock(mu);
    answer = true;
    cv.notify_all();
  };
  // Also when the test ends early: the server waits for its handlers.
  const std::shared_ptr<void> release(nullptr, [&](void*) { letThePhoneAnswer(); });

  AppHome home;
  BridgeDaemon daemon(home, QString::fromStdString(phone.url()));
  daemon.start();
  ASSERT_TRUE(spinUntil([&] { return dialing.load(); })) << daemon.log().toStdString();
  AppLogCapture log;
  HealthChecker checker(configFor(daemon.port()), fastOptions());
  for (int i = 0; i < 2; ++i) {
    runCycle(checker);
    EXPECT_EQ(checker.state(), State::connecting);
    EXPECT_TRUE(checker.bridgeRunning());
  }
  letThePhoneAnswer();
  ASSERT_TRUE(daemon.waitPhoneConnected()) << daemon.log().toStdString();
  runCycle(checker);
  EXPECT_EQ(checker.state(), State::connected);
  EXPECT_EQ(log.all().filter("[link] State: "),
            QStringList{"[link] State: connecting -> connected"});
}

// Failed todo fetches are logged when a run of them starts and when it ends;
// a fetch while the bridge has not answered yet says why it failed.
TEST(HealthCheckerStates, TodoFailuresAreLoggedWhenTheyStartAndEnd) {
  const int port = testing::freePort();
  AppLogCapture log;
  HealthChecker checker(configFor(port), fastOptions());
  const auto fetch = [&] {
    return testing::waitFor<QList<TodoItem>>(
        [&](std::function<void(QList<TodoItem>)> done) { checker.doFetchTodos(done); });
  };
  // Nothing listens yet: the bridge is starting.
  fetch();
  fetch();
  const QStringList refused = log.all().filter("[link] fetchTodos error: ");
  ASSERT_EQ(refused.size(), 1) << log.all().join('\n').toStdString();
  EXPECT_TRUE(
      refused[0].endsWith("(the bridge is not answering yet; the todos come with the "
                          "first health check that reaches the phone)"))
      << refused[0].toStdString();

  std::atomic<int> status = 200;
  HttpTestServer server(
      [&](const TestRequest&) {
        return status == 200 ? TestResponse{.body = R"({"ok":true,"result":{"todos":[]}})"}
                             : TestResponse{.status = status, .body = R"({"ok":false})"};
      },
      "127.0.0.1", static_cast<uint16_t>(port));
  // The bridge answering at last needs no line beyond the received one.
  fetch();
  EXPECT_EQ(log.all().filter("come through again").size(), 0) << log.all().join('\n').toStdString();
  EXPECT_EQ(log.all().filter("[link] fetchTodos: received").size(), 1);

  // The phone refusing: logged when it starts and when it ends.
  status = 400;
  for (int i = 0; i < 4; ++i) fetch();
  const QStringList http = log.all().filter("[link] fetchTodos: HTTP 400");
  ASSERT_EQ(http.size(), 1);
  EXPECT_TRUE(
      http[0].endsWith("(the same failure again is not logged until the todos come "
                       "through)"))
      << http[0].toStdString();
  status = 200;
  fetch();
  fetch();
  EXPECT_EQ(log.all()
                .filter("[link] fetchTodos: the todos come through again after 4 failed fetches")
                .size(),
            1);
  EXPECT_EQ(log.all().filter("[link] fetchTodos: received").size(), 3);
  // A new run is logged again.
  status = 400;
  fetch();
  EXPECT_EQ(log.all().filter("[link] fetchTodos: HTTP 400").size(), 2);
}

// ---- replies the daemon never sends ----------------------------------------------

// How the daemon's answer and the Mac's pairing make the state: connected
// only for a phone that takes the Mac's authorised requests.
TEST(HealthCheckerReplies, StatusMapping) {
  enum Pairing { paired, unpaired, apiKeyOnly };
  struct Case {
    int status;
    const char* body;
    State state;
    bool running;
    Path path;
    qint64 uptime;
    Pairing pairing = paired;
  };
  const char* connectedWs =
      R"({"ok":true,"result":{"connected":true,"connection_path":"websocket"}})";
  const char* refused =
      R"({"ok":true,"result":{"connected":true,"phone_auth_failed":true,"tool_count":0}})";
  const Case cases[] = {
      {404, R"({"ok":false})", State::connecting, false, Path::unknown, 0},
      {200, R"({"ok":true})", State::connecting, true, Path::unknown, 0},
      {200, R"({"ok":"true","result":{}})", State::connecting, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":"yes","connection_path":"http"}})",
       State::disconnected, true, Path::unknown, 0},
      {200,
       R"({"ok":true,"result":{"connected":true,"connection_path":"websocket",)"
       R"("uptime_seconds":12.5}})",
       State::connected, true, Path::websocket, 0},
      {200, R"({"ok":true,"result":{"connected":false,"uptime_seconds":12}})", State::disconnected,
       true, Path::unknown, 12},
      // No pairing: whatever the daemon says of the phone, there is nothing
      // the Mac could present to it.
      {200, connectedWs, State::notPaired, true, Path::websocket, 0, unpaired},
      {200, refused, State::notPaired, true, Path::unknown, 0, unpaired},
      {200, R"({"ok":true,"result":{"connected":false}})", State::notPaired, true, Path::unknown, 0,
       unpaired},
      {404, R"({"ok":false})", State::connecting, false, Path::unknown, 0, unpaired},
      // Paired, and the phone refuses the pairing.
      {200, refused, State::authFailed, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":false,"phone_auth_failed":true}})",
       State::authFailed, true, Path::unknown, 0},
      // A daemon without the member, or with another type in it: not refused.
      {200, R"({"ok":true,"result":{"connected":true,"phone_auth_failed":"true"}})",
       State::connected, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":true,"phone_auth_failed":false}})",
       State::connected, true, Path::unknown, 0},
      // A daemon still making its first attempt to reach the phone: a phone
      // not connected yet may be on its way.
      {200, R"({"ok":true,"result":{"connected":false,"phone_link_starting":true}})",
       State::connecting, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":true,"phone_link_starting":true}})",
       State::connected, true, Path::unknown, 0},
      {200,
       R"({"ok":true,"result":{"connected":true,"phone_auth_failed":true,)"
       R"("phone_link_starting":true}})",
       State::authFailed, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":false,"phone_link_starting":"true"}})",
       State::disconnected, true, Path::unknown, 0},
      {200, R"({"ok":true,"result":{"connected":false,"phone_link_starting":true}})",
       State::notPaired, true, Path::unknown, 0, unpaired},
      // A legacy API key is an authorisation too.
      {200, connectedWs, State::connected, true, Path::websocket, 0, apiKeyOnly},
      {200, refused, State::authFailed, true, Path::unknown, 0, apiKeyOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " pairing " + std::to_string(int(c.pairing)));
    HttpTestServer server(
        [&](const TestRequest&) { return TestResponse{.status = c.status, .body = c.body}; });
    Config config = configFor(server.port(), c.pairing == paired);
    if (c.pairing == apiKeyOnly) config.apiKey = QStringLiteral("legacy-key");
    HealthChecker checker(config, fastOptions());
    const auto out = testing::waitFor<HealthChecker::StatusOutcome>(
        [&](std::function<void(HealthChecker::StatusOutcome)> done) {
          checker.doBridgeStatusCheck(done);
        });
    EXPECT_EQ(out.state, c.state);
    EXPECT_EQ(out.bridgeRunning, c.running);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.info.uptimeSeconds, c.uptime);
    EXPECT_FALSE(out.busy);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/v1/status");
    EXPECT_EQ(server.requests()[0].body, "{}");
    EXPECT_EQ(server.requests()[0].header("Content-Type"), "application/json");
  }
}

TEST(HealthCheckerReplies, ToolCallRetries) {
  using Action = TestResponse::Action;
  const std::string rateLimited = R"({"ok":false,"error":{"code":"rate_limited"}})";
  struct Case {
    const char* name;
    std::vector<TestResponse> replies;  // in order; the last repeats
    size_t sends;
    std::optional<QByteArray> result;
  };
  const Case cases[] = {
      {"connection closed, then an answer",
       {{.action = Action::kClose}, {.body = R"({"ok":true,"result":{"a":1}})"}},
       2,
       QByteArray(R"({"a":1})")},
      {"503 twice", {{.status = 503, .body = "down"}}, 2, std::nullopt},
      {"503, then a list", {{.status = 503}, {.body = R"({"ok":true,"result":[]})"}}, 2, "[]"},
      {"rate limited twice", {{.status = 400, .body = rateLimited}}, 2, std::nullopt},
      {"rate limited without ok false",
       {{.body = R"({"ok":true,"error":{"code":"rate_limited"}})"},
        {.body = R"({"ok":true,"result":{}})"}},
       2,
       "{}"},
      {"a text result", {{.body = R"({"ok":true,"result":"text"})"}}, 1, std::nullopt},
      {"a tool error",
       {{.status = 400, .body = R"({"ok":false,"error":{"code":"internal"}})"}},
       1,
       std::nullopt},
      {"not a reply", {{.status = 400, .body = "<html>"}}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<size_t> n{0};
    HttpTestServer server([&](const TestRequest&) {
      const size_t i = n++;
      return c.replies[std::min(i, c.replies.size() - 1)];
    });
    HealthChecker checker(configFor(server.port()), fastOptions());
    const auto result = testing::waitFor<std::optional<QByteArray>>(
        [&](std::function<void(std::optional<QByteArray>)> done) {
          checker.callTool("control.ping", {{"x", 1}}, done);
        });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(server.requests().size(), c.sends);
    EXPECT_EQ(
        QJsonDocument::fromJson(QByteArray::fromStdString(server.requests()[0].body)).object(),
        (QJsonObject{
            {"params", QJsonObject{{"tool", "control.ping"}, {"args", QJsonObject{{"x", 1}}}}}}));
  }
}

// Across a daemon restart only the new daemon is heard: a status answer of
// the old one that arrives afterwards is dropped, and the checker follows the
// new one by itself until it has the phone.
TEST(HealthCheckerReplies, AcrossADaemonRestartOnlyTheNewDaemonIsHeard) {
  const std::string connected = R"({"ok":true,"result":{"connected":true,"tool_count":60}})";
  const std::string notYet = R"({"ok":true,"result":{"connected":false}})";
  std::atomic<int> daemon{0};  // 0: the old one; 1: the new one, no phone yet; 2: with the phone
  HttpTestServer server([&](const TestRequest& r) {
    if (r.target != "/api/v1/status") return TestResponse{.status = 404};
    return TestResponse{.body = daemon == 1 ? notYet : connected,
                        .delay = std::chrono::milliseconds(daemon == 0 ? 100 : 0)};
  });
  HealthCheckerOptions options = fastOptions();
  std::atomic<int> lookups{0};
  options.tailscaleLookup = [&](const Context::Ptr&) {
    ++lookups;
    return QString();
  };
  options.followPollMs = 20;
  QList<State> published;  // before the checker, whose signal adds to it
  HealthChecker checker(configFor(server.port()), options);
  QObject::connect(&checker, &HealthChecker::cycleFinished,
                   [&](State s, const ServerInfo&) { published << s; });

  checker.check();
  checker.daemonRestarting();
  EXPECT_FALSE(checker.isChecking());
  EXPECT_EQ(published, QList<State>{State::connecting});
  checker.check();  // waits for the new daemon
  EXPECT_FALSE(checker.isChecking());
  // The old daemon's "connected" comes and its cycle runs to its end.
  ASSERT_TRUE(spinUntil([&] { return lookups == 1; }));
  EXPECT_EQ(checker.state(), State::connecting);
  EXPECT_FALSE(checker.bridgeRunning());

  daemon = 1;
  checker.daemonRestarted();
  EXPECT_TRUE(checker.isFollowingRestart());
  ASSERT_TRUE(spinUntil([&] { return checker.state() == State::disconnected; }));
  // The old cycle handed over before the new one (one worker does both):
  // nothing of it was published.
  EXPECT_EQ(published.mid(0, 2), (QList<State>{State::connecting, State::disconnected}));
  daemon = 2;
  // No timer of its own runs (start() was not called): the quick checks
  // after the restart find the phone.
  ASSERT_TRUE(spinUntil([&] { return checker.state() == State::connected; }));
  EXPECT_EQ(checker.info().toolCount, 60);
  ASSERT_TRUE(spinUntil([&] { return !checker.isChecking(); }));
  EXPECT_FALSE(checker.isFollowingRestart());
}

TEST(HealthCheckerReplies, ChecksDoNotPileUpAndTheTimerGoesOn) {
  // A daemon that holds every status request for a while.
  std::atomic<int> statusRequests{0};
  HttpTestServer server([&](const TestRequest& r) {
    if (r.target == "/api/v1/status") ++statusRequests;
    return TestResponse{.status = 404, .delay = std::chrono::milliseconds(300)};
  });
  Config config = configFor(server.port());
  config.healthCheckIntervalSeconds = 0;  // taken as 1 s
  HealthChecker checker(config, fastOptions());
  // Counted when the first cycle ends: the timer may start the next one
  // before the test looks again.
  int requestsInFirstCycle = -1;
  QObject::connect(&checker, &HealthChecker::cycleFinished, [&] {
    if (requestsInFirstCycle < 0) requestsInFirstCycle = statusRequests;
  });
  checker.start();
  EXPECT_TRUE(checker.isChecking());
  checker.check();  // dropped: a cycle is under way
  checker.check();
  ASSERT_TRUE(spinUntil([&] { return requestsInFirstCycle >= 0; }));
  EXPECT_EQ(requestsInFirstCycle, 1);
  EXPECT_EQ(checker.state(), State::connecting);
  EXPECT_FALSE(checker.bridgeRunning());
  ASSERT_TRUE(spinUntil([&] { return statusRequests >= 2; }));
}

}  // namespace
}  // namespace quillor::app
