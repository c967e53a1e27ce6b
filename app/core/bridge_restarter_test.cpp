// What a saved change of the paired phones does to the running daemon: the
// app's own child is restarted with the bounded stop while the event loop
// runs on, changes saved meanwhile join that restart, a daemon the app did not
// start is left alone, and a daemon that is gone is started again.
#include "app/core/bridge_restarter.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "bridge/link/singleton.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"

namespace quillor::app {
namespace {

using quillor::testing::alive;
using quillor::testing::AppHome;
using quillor::testing::AppLogCapture;
using quillor::testing::freePort;
using quillor::testing::spinUntil;

HealthCheckerOptions quietChecker() {
  HealthCheckerOptions o;
  o.tailscaleLookup = [](const Context::Ptr&) { return QString(); };
  o.followPollMs = 20;
  o.followLimitMs = 200;
  return o;
}

// Stand-ins for the daemon: a script that notes its pid in `ready` once it
// runs, and either ignores SIGTERM or exits at once.
class StandIns : public ::testing::Test {
 protected:
  QString script(const std::string& name, const std::string& body) {
    const std::string path = home.path() + "/" + name + "/quillor-bridge";
    std::filesystem::create_directories(home.path() + "/" + name);
    quillor::testing::writeFile(path, "#!/bin/sh\necho $$ >>'" + ready() + "'\n" + body, 0755);
    return QString::fromStdString(path);
  }
  std::string ready() const { return home.path() + "/ready"; }
  long started() const { return std::ranges::count(quillor::testing::readFile(ready()), '\n'); }

  AppHome home;
  AppLogCapture log;
  Config config = [] {
    Config c = Config::defaults();
    c.bridgeAPIPort = freePort();  // nothing answers there
    return c;
  }();
};

TEST_F(StandIns, OwnChildIsRestartedWhileTheEventLoopRunsOn) {
  BridgeProcessOptions options;
  options.termWaitMs = 300;
  options.home = QString::fromStdString(home.path());
  BridgeProcess bridge(options);
  ASSERT_TRUE(bridge.launch(config, script("stubborn", "trap '' TERM\nexec sleep 60\n")));
  ASSERT_TRUE(spinUntil([&] { return started() == 1; }));
  const qint64 first = bridge.pid();
  HealthChecker checker(config, quietChecker());
  BridgeRestarter restarter(bridge, checker);

  // The stop waits for the child through the event loop: a timer keeps
  // firing while the child that ignores SIGTERM is still there.
  int ticksWhileStopping = 0;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (bridge.isRestarting() && alive(first)) ++ticksWhileStopping;
  });
  tick.start(10);
  EXPECT_EQ(restarter.configurationSaved(), DaemonFollowUp::restarting);
  // A second change before the start joins the same restart.
  EXPECT_EQ(restarter.configurationSaved(), DaemonFollowUp::restarting);
  EXPECT_TRUE(alive(first)) << "nothing is signalled before the event loop runs";
  // The checker shows the bridge down and checks nothing meanwhile.
  EXPECT_EQ(checker.state(), HealthChecker::ConnectionState::connecting);
  EXPECT_FALSE(checker.bridgeRunning());
  checker.check();
  EXPECT_FALSE(checker.isChecking());

  ASSERT_TRUE(spinUntil([&] { return bridge.pid() != first && bridge.pid() > 0; }, 60000));
  EXPECT_GT(ticksWhileStopping, 0);
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(
      log.contains(QStringLiteral("[link] Restarting bridge (pid=%1) to read the new configuration")
                       .arg(first)));
  EXPECT_TRUE(log.contains(
      QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it").arg(first)));
  EXPECT_TRUE(log.contains(QStringLiteral("[link] Bridge launched (pid=%1, port=%2)")
                               .arg(bridge.pid())
                               .arg(config.bridgeAPIPort)));
  ASSERT_TRUE(spinUntil([&] { return started() == 2; }));
  // The checker follows the new daemon at once (here nobody answers: it
  // gives up quickly and goes back to its period).
  EXPECT_TRUE(checker.isFollowingRestart() || checker.isChecking());
  ASSERT_TRUE(spinUntil([&] { return !checker.isFollowingRestart(); }));
  EXPECT_EQ(log.all().filter("Restarting bridge").size(), 1);
  EXPECT_EQ(started(), 2);

  // Quitting during a restart ends the child and starts nothing.
  const qint64 second = bridge.pid();
  EXPECT_EQ(restarter.configurationSaved(), DaemonFollowUp::restarting);
  ASSERT_TRUE(spinUntil([&] { return bridge.isRestarting(); }));
  bridge.stopForQuit();
  EXPECT_FALSE(alive(second));
  spinUntil([] { return false; }, 400);
  EXPECT_FALSE(bridge.isRunning());
  EXPECT_EQ(started(), 2);
}

// The child has gone: the daemon is started again as at launch; with no
// program to start, the change waits for whoever starts one.
TEST_F(StandIns, GoneChildIsStartedAgainUnlessThereIsNoProgram) {
  BridgeProcessOptions options;
  options.home = QString::fromStdString(home.path());
  BridgeProcess bridge(options);
  const QString quick = script("quick", "exit 0\n");
  ASSERT_TRUE(bridge.launch(config, quick));
  ASSERT_TRUE(spinUntil([&] { return !bridge.isRunning(); }));
  HealthChecker checker(config, quietChecker());
  BridgeRestarter restarter(bridge, checker);
  EXPECT_EQ(restarter.configurationSaved(), DaemonFollowUp::restarting);
  ASSERT_TRUE(spinUntil([&] { return started() == 2; }));

  BridgeProcessOptions missing;
  missing.home = options.home;
  missing.program = QString::fromStdString(home.path()) + "/nowhere/quillor-bridge";
  BridgeProcess none(missing);
  BridgeRestarter noProgram(none, checker);
  EXPECT_EQ(noProgram.configurationSaved(), DaemonFollowUp::notRunning);
  spinUntil([] { return false; }, 100);
  EXPECT_FALSE(none.isRunning());
}

// A daemon the app did not start (it holds the daemon lock) is never
// signalled, whether the app never had a child or its child has gone.
TEST_F(StandIns, DaemonTheAppDidNotStartIsLeftAlone) {
  quillor::testing::BridgeDaemon other(home, QStringLiteral("http://127.0.0.1:9"));
  other.start();
  const std::string pidFile = (Config::configDir() + "/bridge.pid").toStdString();
  ASSERT_TRUE(spinUntil([&] { return quillor::readPIDFile(pidFile) == other.pid(); }));

  for (bool hadChild : {false, true}) {
    SCOPED_TRACE(hadChild ? "own child gone" : "never launched");
    BridgeProcessOptions options;
    options.home = QString::fromStdString(home.path());
    options.program = script("quick", "exit 0\n");
    BridgeProcess bridge(options);
    if (hadChild) {
      // Not a daemon of its own: it never takes the lock from the other.
      ASSERT_TRUE(bridge.launch(config));
      ASSERT_TRUE(spinUntil([&] { return !bridge.isRunning(); }));
    }
    const long before = started();
    HealthChecker checker(config, quietChecker());
    BridgeRestarter restarter(bridge, checker);
    EXPECT_EQ(restarter.configurationSaved(), DaemonFollowUp::runsElsewhere);
    EXPECT_TRUE(log.contains(
        QStringLiteral("[link] Bridge (pid=%1) was not started by this app").arg(other.pid())));
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(other.running());
    EXPECT_FALSE(bridge.isRunning());
    EXPECT_EQ(started(), before);
  }
}

}  // namespace
}  // namespace quillor::app
