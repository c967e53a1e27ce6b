// The daemon child: its command line, environment and streams, the quit path
// with its bounded waits, and which processes the quit path may signal.
#include "app/core/bridge_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <algorithm>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"

namespace quillor::app {
namespace {

// Children of the test die with it, also when it crashes.
void diesWithTest(QProcess& p) {
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

using quillor::testing::AppHome;
using quillor::testing::AppLogCapture;

using quillor::testing::alive;

using quillor::testing::freePort;

bool eventually(const std::function<bool()>& done) { return quillor::testing::spinUntil(done); }

TEST(BridgeProcessTest, CommandLineAndEnvironment) {
  struct PortCase {
    qint64 configured;
    QString expected;
  };
  for (const PortCase& c : {PortCase{0, "8436"}, PortCase{-3, "8436"}, PortCase{9123, "9123"}}) {
    Config config;
    config.bridgeAPIPort = c.configured;
    EXPECT_EQ(BridgeProcess::arguments(config), QStringList({"--api-port", c.expected}))
        << c.configured;
  }

  const QString docker = BridgeProcess::dockerBinDir();
  struct PathCase {
    std::optional<QString> path;
    std::optional<QString> expected;
  };
  for (const PathCase& c : {
           PathCase{"/usr/bin:/bin", docker + ":/usr/bin:/bin"},
           PathCase{"", docker + ":"},
           // Already there, even glued to other text: left alone.
           PathCase{"/opt" + docker + "x:/bin", "/opt" + docker + "x:/bin"},
           PathCase{std::nullopt, std::nullopt},
       }) {
    QProcessEnvironment env;
    env.insert("HOME", "/h");
    if (c.path) env.insert("PATH", *c.path);
    const QProcessEnvironment child = BridgeProcess::childEnvironment(env);
    EXPECT_EQ(child.contains("PATH"), c.expected.has_value());
    EXPECT_EQ(child.value("PATH"), c.expected.value_or(QString()));
    EXPECT_EQ(child.value("HOME"), "/h");
  }
}

TEST(BridgeProcessTest, MissingProgramStartsNothing) {
  AppHome home;
  AppLogCapture log;
  BridgeProcess bridge;
  const QString missing = QString::fromStdString(home.path()) + "/nowhere/quillor-bridge";
  EXPECT_FALSE(bridge.launch(Config::defaults(), missing));
  EXPECT_FALSE(bridge.isRunning());
  EXPECT_TRUE(log.contains("[link] Bridge binary not found at " + missing));
}

// A child that ignores SIGTERM: the bounded wait ends in SIGKILL, for the
// quit path and for a relaunch alike.
TEST(BridgeProcessTest, StubbornChildIsKilled) {
  AppHome home;
  AppLogCapture log;
  const std::string script = home.path() + "/quillor-bridge";
  const std::string ready = home.path() + "/ready";
  quillor::testing::writeFile(
      script, "#!/bin/sh\ntrap '' TERM\necho $$ >>'" + ready + "'\nexec sleep 60\n", 0755);
  // Lines written by the children once their trap is set.
  auto readyCount = [&] { return std::ranges::count(quillor::testing::readFile(ready), '\n'); };

  BridgeProcessOptions options;
  options.termWaitMs = 200;
  options.home = QString::fromStdString(home.path());
  BridgeProcess bridge(options);
  ASSERT_TRUE(bridge.launch(Config::defaults(), QString::fromStdString(script)));
  const qint64 first = bridge.pid();
  ASSERT_TRUE(eventually([&] { return readyCount() > 0; }));
  ASSERT_TRUE(bridge.launch(Config::defaults(), QString::fromStdString(script)));
  EXPECT_FALSE(alive(first));
  EXPECT_TRUE(
      log.contains(QStringLiteral("[link] Terminating previous bridge (pid=%1)").arg(first)));
  const qint64 second = bridge.pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(log.contains(
      QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it").arg(first)));
  ASSERT_TRUE(eventually([&] { return readyCount() == 2; }));

  bridge.stopForQuit();
  EXPECT_FALSE(bridge.isRunning());
  EXPECT_FALSE(alive(second));
  EXPECT_TRUE(log.contains(
      QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it").arg(second)));
  EXPECT_TRUE(
      log.contains(QStringLiteral("[link] Bridge process terminated (pid=%1)").arg(second)));
}

// Without a child of its own, quitting ends the daemon that holds the lock
// (here one the test started), and its PID file goes with it.
TEST(BridgeProcessTest, QuitWithoutChildEndsTheLockHolder) {
  AppHome home;
  AppLogCapture log;
  QProcess daemon;
  diesWithTest(daemon);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", QString::fromStdString(home.path()));
  daemon.setProcessEnvironment(env);
  daemon.setStandardInputFile(QProcess::nullDevice());
  daemon.setStandardOutputFile(QProcess::nullDevice());
  daemon.start(QUILLOR_BRIDGE_PATH, {"--api-port", QString::number(freePort())});
  ASSERT_TRUE(daemon.waitForStarted());
  const QString pidFile = Config::configDir() + "/bridge.pid";
  ASSERT_TRUE(eventually([&] {
    QFile f(pidFile);
    return f.open(QIODevice::ReadOnly) && f.readAll().trimmed().toLongLong() == daemon.processId();
  }));

  // The daemon handles SIGTERM: the wait ends when it has gone.
  BridgeProcessOptions options;
  options.termWaitMs = quillor::testing::kPeerWaitMs;
  BridgeProcess bridge(options);  // never launched
  bridge.stopForQuit();
  EXPECT_TRUE(daemon.waitForFinished(quillor::testing::kPeerWaitMs));
  EXPECT_FALSE(log.contains("did not end after SIGTERM"));
  EXPECT_FALSE(QFile::exists(pidFile));
  EXPECT_TRUE(log.contains("[link] Bridge processes cleaned up"));
}

// bridge.pid may be stale and its pid reused: a process that is not
// quillor-bridge is never signalled, whether or not the lock is held.
TEST(BridgeProcessTest, QuitNeverSignalsAnotherProgram) {
  AppHome home;
  QProcess bystander;
  diesWithTest(bystander);
  bystander.start("sleep", {"60"});
  ASSERT_TRUE(bystander.waitForStarted());
  QDir().mkpath(Config::configDir());
  quillor::testing::writeFile((Config::configDir() + "/bridge.pid").toStdString(),
                              std::to_string(bystander.processId()) + "\n");

  for (bool lockHeld : {false, true}) {
    int fd = -1;
    if (lockHeld) {
      fd = ::open((Config::configDir() + "/bridge.lock").toLocal8Bit().constData(),
                  O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    BridgeProcessOptions options;
    options.termWaitMs = 200;
    BridgeProcess(options).stopForQuit();
    EXPECT_FALSE(bystander.waitForFinished(300)) << "lock held: " << lockHeld;
    if (fd >= 0) ::close(fd);
  }
  bystander.kill();
  bystander.waitForFinished();
}

}  // namespace
}  // namespace quillor::app
