// Test fixture: the project's real daemon (quillor-bridge --api-port) in a
// temporary HOME, pointed at a phone simulator, with its log in a file; a
// helper that runs Qt's event loop until a condition holds; and whether a
// process is still there.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTimer>
#include <csignal>
#include <functional>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::testing {

/// Runs the event loop until `done` holds or `timeoutMs` has passed. The
/// default is only a safety net for a peer that never shows what the test
/// waits for: a loaded machine stays far below it.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = kPeerWaitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > timeoutMs) return false;
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

/// Process `pid` exists (a zombie not yet reaped counts).
inline bool alive(qint64 pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

/// A free loopback port (nothing listens on it afterwards).
inline int freePort() {
  QTcpServer s;
  EXPECT_TRUE(s.listen(QHostAddress::LocalHost));
  return s.serverPort();
}

class BridgeDaemon {
 public:
  /// Prepares a daemon on `port` (default: a free one) for the phone at
  /// `phoneURL`.
  BridgeDaemon(const AppHome& home, QString phoneURL, int port = 0)
      : home_(home), phoneURL_(std::move(phoneURL)), port_(port > 0 ? port : freePort()) {}
  ~BridgeDaemon() { stop(); }
  BridgeDaemon(const BridgeDaemon&) = delete;
  BridgeDaemon& operator=(const BridgeDaemon&) = delete;

  int port() const { return port_; }
  bool running() const { return proc_.state() == QProcess::Running; }
  qint64 pid() const { return proc_.processId(); }
  QString log() const {
    QFile f(logPath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

  /// Starts it and waits until its API answers.
  void start() {
    QProcessEnvironment env;
    env.insert("HOME", QString::fromStdString(home_.path()));
    env.insert("PATH", qEnvironmentVariable("PATH"));
    env.insert("QUILLOR_URL", phoneURL_);
    proc_.setProcessEnvironment(env);
    // As the app starts it: no standard input, so it runs as a daemon only.
    proc_.setStandardInputFile(QProcess::nullDevice());
    proc_.setStandardOutputFile(QProcess::nullDevice());
    proc_.setStandardErrorFile(logPath(), QIODevice::Append);
    // A test that crashes takes the daemon with it. A process group of its
    // own, as a test may stop the daemon for a while: in the group CTest
    // runs every test in, a stopped member gets SIGCONT (and SIGHUP) when
    // that group is orphaned while the run goes on (the shell that started
    // the run ends first), and the daemon would answer again too soon.
    proc_.setChildProcessModifier([] {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
    });
    proc_.start(QStringLiteral(QUILLOR_BRIDGE_PATH), {"--api-port", QString::number(port_)});
    ASSERT_TRUE(proc_.waitForStarted(kPeerWaitMs));
    const QString ready = QStringLiteral("HTTP API server listening on 0.0.0.0:%1").arg(port_);
    ASSERT_TRUE(spinUntil([&] { return log().contains(ready); })) << log().toStdString();
  }

  /// SIGTERM, then SIGKILL when it lingers.
  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(kPeerWaitMs)) {
      proc_.kill();
      proc_.waitForFinished(5000);
    }
  }

  /// Waits until the daemon reports the phone connected.
  bool waitPhoneConnected() {
    return waitStatus([](const QJsonObject& r) { return r["connected"].toBool(); });
  }

  /// Waits until the daemon's first attempt to reach the phone is over (its
  /// status no longer says that the link is starting).
  bool waitFirstAttemptOver() {
    return waitStatus([](const QJsonObject& r) { return r["phone_link_starting"] == false; });
  }

 private:
  /// Waits until the result of the daemon's status satisfies `done`.
  bool waitStatus(const std::function<bool(const QJsonObject&)>& done) {
    return spinUntil([&] {
      const HttpResult r = httpRequest(
          "POST", QUrl(QStringLiteral("http://127.0.0.1:%1/api/v1/status").arg(port_)), "{}");
      return done(r.json()["result"].toObject());
    });
  }

  QString logPath() const { return QString::fromStdString(home_.path()) + "/daemon.log"; }

  const AppHome& home_;
  QString phoneURL_;
  int port_;
  QProcess proc_;
};

}  // namespace quillor::testing
