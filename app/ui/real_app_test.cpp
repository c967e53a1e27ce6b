// The real app with the real daemon and the phone simulator, on a virtual
// display (Xvfb) with a system tray host (trayer): the daemon's command line,
// environment and streams read from /proc, the single instance, the status
// item's dot and menu with the phone connected and without a phone
// (screenshots kept under the build tree), and Quit or SIGTERM ending the
// daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <memory>

#include "app/core/bridge_process.h"
#include "app/ui/palette.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/xvfb.h"

namespace quillor::app {
namespace {

void diesWithTest(QProcess& p) {
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

using quillor::testing::freePort;

bool eventually(const std::function<bool()>& done) { return quillor::testing::spinUntil(done); }

QByteArray readProc(qint64 pid, const char* name) {
  QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

using quillor::testing::alive;

/// config.json's "paired_phones" with one active phone on `port`.
QJsonArray onePairedPhone(int port) {
  return {QJsonObject{{"device_id", "SIM-PHONE-0001"},
                      {"display_name", "Simulated Phone"},
                      {"public_key", ""},
                      {"x25519_public_key", ""},
                      {"addresses", QJsonArray{"127.0.0.1"}},
                      {"port", port},
                      {"paired_at", "2026-01-01T00:00:00Z"},
                      {"last_seen", "2026-01-01T00:00:00Z"},
                      {"is_active", true},
                      {"shared_secret", QString::fromLatin1(QByteArray(32, 's').toBase64())}}};
}

// A program of the app, reading its merged output as it comes.
class AppRun {
 public:
  AppRun(const QProcessEnvironment& env) {
    diesWithTest(proc_);
    proc_.setProcessEnvironment(env);
    proc_.setProcessChannelMode(QProcess::MergedChannels);
    proc_.start(QUILLOR_APP_PATH, {});
  }
  // A test that fails half-way still lets the app stop its daemon.
  ~AppRun() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(60000)) {
      proc_.kill();
      proc_.waitForFinished();
    }
  }
  QString output() {
    proc_.waitForReadyRead(50);
    out_ += QString::fromUtf8(proc_.readAll());
    return out_;
  }
  bool waitFor(const QString& needle) {
    return eventually([&] { return output().contains(needle); });
  }
  QProcess& process() { return proc_; }

 private:
  QProcess proc_;
  QString out_;
};

class RealAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"trayer", "xdotool", "xwininfo", "import"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) missing_ << tool;
    }
    if (!missing_.isEmpty()) return;
    auto started = quillor::testing::Xvfb::start({.screen = "800x600x24"});
    if (!started) {
      if (started.error().is(quillor::testing::kXvfbNotInstalled)) {
        missing_ << "Xvfb";
      } else {
        setupError_ = QString::fromStdString(started.error().message());
      }
      return;
    }
    xvfb_ = std::move(*started);
    display_ = QString::fromStdString(xvfb_->display());

    trayer_ = new QProcess();
    diesWithTest(*trayer_);
    trayer_->setProcessEnvironment(displayEnv());
    trayer_->setProcessChannelMode(QProcess::ForwardedChannels);
    trayer_->start("trayer",
                   {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "160",
                    "--height", "28", "--transparent", "false", "--tint", "0xffffff"});
    if (!eventually([] { return windowTree().contains("\"panel\""); })) {
      setupError_ = "trayer's panel did not appear: " + windowTree();
    }
  }

  static void TearDownTestSuite() {
    if (trayer_ != nullptr) {
      trayer_->terminate();
      if (!trayer_->waitForFinished(30000)) trayer_->kill();
      trayer_->waitForFinished();
    }
    delete trayer_;
    trayer_ = nullptr;
    xvfb_.reset();
  }

  void SetUp() override {
    // A missing tool is for the developer to install; a tool that is there
    // but does not come up is a failure.
    if (!missing_.isEmpty()) {
      GTEST_SKIP() << "not installed: " << missing_.join(", ").toStdString()
                   << " (apt-get install xvfb trayer xdotool x11-utils imagemagick)";
    }
    ASSERT_TRUE(setupError_.isEmpty()) << setupError_.toStdString();
  }

  static QProcessEnvironment displayEnv() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("QT_QUICK_BACKEND");
    return env;
  }

  /// Runs an X tool to its end; its standard output.
  static QString x11(const QString& program, const QStringList& args) {
    QProcess p;
    diesWithTest(p);
    p.setProcessEnvironment(displayEnv());
    p.start(program, args);
    p.waitForFinished(quillor::testing::kPeerWaitMs);
    return QString::fromUtf8(p.readAllStandardOutput());
  }

  static QString windowTree() { return x11("xwininfo", {"-root", "-tree"}); }

  /// The windows named "QUILLOR-Redo" as id and geometry (w, h, x, y).
  static std::vector<std::pair<QString, QRect>> appWindows() {
    static const QRegularExpression line(
        R"re((0x[0-9a-f]+) "QUILLOR-Redo": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))re");
    std::vector<std::pair<QString, QRect>> found;
    for (auto it = line.globalMatch(windowTree()); it.hasNext();) {
      const auto m = it.next();
      found.emplace_back(m.captured(1), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                              m.captured(2).toInt(), m.captured(3).toInt()));
    }
    return found;
  }

  /// The tray icon's window and its place on the screen.
  static std::pair<QString, QRect> trayIcon() {
    std::pair<QString, QRect> icon;
    eventually([&] {
      for (const auto& w : appWindows()) {
        if (w.second.width() > 1 && w.second.height() > 1 && w.second.height() < 40) icon = w;
      }
      return !icon.first.isEmpty();
    });
    return icon;
  }

  /// Waits for the dot to show `dot` (the icon repaints in its own time and
  /// may be replaced meanwhile; a click before that can go astray), then
  /// clicks it, waits for the menu and keeps a screenshot as
  /// <artefacts>/<name>.png; the screenshot, or a null image when the dot
  /// never showed `dot` or no menu opened.
  static QImage openMenuAndShoot(const std::pair<QString, QRect>& icon, const QString& name,
                                 const QColor& dot) {
    QDir().mkpath(QUILLOR_ARTEFACT_DIR);
    const QString shot = QStringLiteral(QUILLOR_ARTEFACT_DIR "/") + name + ".png";
    QImage image;
    const auto shoot = [&] {
      x11("import", {"-window", "root", shot});
      image = QImage(shot);
      return !image.isNull() && image.pixelColor(icon.second.center()) == dot;
    };
    if (!eventually(shoot)) return {};
    x11("xdotool", {"mousemove", "--window", icon.first, QString::number(icon.second.width() / 2),
                    QString::number(icon.second.height() / 2), "click", "1"});
    const bool shown = eventually([&] {
      for (const auto& w : appWindows()) {
        if (w.second.height() > 100) return true;
      }
      return false;
    });
    if (!shown) return {};
    eventually(shoot);
    return image;
  }

  /// Opens the menu, keeps its screenshot as <name>.png and expects the dot
  /// in it to be `dot`; the menu stays open.
  static void expectMenuWithDot(const std::pair<QString, QRect>& icon, const QString& name,
                                const QColor& dot) {
    const QImage shot = openMenuAndShoot(icon, name, dot);
    ASSERT_FALSE(shot.isNull()) << windowTree().toStdString();
    EXPECT_EQ(shot.pixelColor(icon.second.center()), dot);
  }

  static void closeMenu() {
    x11("xdotool", {"key", "Escape"});
    eventually([] {
      for (const auto& w : appWindows()) {
        if (w.second.height() > 100) return false;
      }
      return true;
    });
  }

  static inline std::unique_ptr<quillor::testing::Xvfb> xvfb_;
  static inline QProcess* trayer_ = nullptr;
  static inline QString display_;
  static inline QStringList missing_;
  static inline QString setupError_;
};

TEST_F(RealAppTest, DaemonChildSingleInstanceMenuAndQuit) {
  quillor::testing::AppHome home;
  quillor::testing::PhoneSimProcess phone;
  const int port = freePort();
  home.writeConfig(QJsonObject{{"bridge_api_port", port},
                               {"health_check_interval_seconds", 1},
                               {"paired_phones", onePairedPhone(phone.port())}});
  QProcessEnvironment env = displayEnv();
  env.insert("HOME", QString::fromStdString(home.path()));
  env.insert("QUILLOR_URL", phone.url());

  AppRun app(env);
  ASSERT_TRUE(app.waitFor("[link] System tray initialized")) << app.output().toStdString();
  const auto launched = QRegularExpression(R"(\[link\] Bridge launched \(pid=(\d+), port=(\d+)\))")
                            .match(app.output());
  ASSERT_TRUE(launched.hasMatch()) << app.output().toStdString();
  const qint64 daemon = launched.captured(1).toLongLong();
  EXPECT_EQ(launched.captured(2).toInt(), port);

  const QString appDir = QFileInfo(QUILLOR_APP_PATH).absolutePath();
  EXPECT_EQ(readProc(daemon, "cmdline").split('\0'),
            QByteArrayList({(appDir + "/quillor-bridge").toUtf8(), "--api-port",
                            QByteArray::number(port), ""}));
  EXPECT_TRUE(
      QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(daemon)).endsWith("/quillor-bridge"));
  const QByteArray stat = readProc(daemon, "stat");
  EXPECT_EQ(stat.mid(stat.lastIndexOf(')') + 4).split(' ').value(0).toLongLong(),
            app.process().processId());
  const QByteArrayList environ = readProc(daemon, "environ").split('\0');
  EXPECT_TRUE(environ.contains("PATH=" + BridgeProcess::dockerBinDir().toUtf8() + ":" +
                               env.value("PATH").toUtf8()));
  EXPECT_TRUE(environ.contains("HOME=" + QByteArray::fromStdString(home.path())));
  for (int fd : {0, 1, 2}) {
    EXPECT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/%2").arg(daemon).arg(fd)),
              "/dev/null")
        << fd;
  }
  const QString pidFile = Config::configDir() + "/bridge.pid";
  ASSERT_TRUE(eventually([&] {
    QFile f(pidFile);
    return f.open(QIODevice::ReadOnly) && f.readAll().trimmed().toLongLong() == daemon;
  }));

  // A second launch brings the first forward and ends; the daemon stays.
  {
    AppRun second(env);
    ASSERT_TRUE(second.process().waitForFinished(quillor::testing::kPeerWaitMs));
    EXPECT_EQ(second.process().exitCode(), 0);
    const QString out = second.output();
    EXPECT_TRUE(out.contains(
        QStringLiteral("[link] Another instance already running (pid=%1), activating it")
            .arg(app.process().processId())))
        << out.toStdString();
    EXPECT_TRUE(out.contains("[link] Exiting — another instance is running"));
    EXPECT_FALSE(out.contains("[link] Bridge launched"));
  }
  EXPECT_TRUE(app.waitFor("[link] Activated by another launch"));
  EXPECT_TRUE(alive(daemon));

  // The status item while the phone is connected: a green dot; the menu
  // names the phone and its tools (the screenshot shows the lines).
  const auto icon = trayIcon();
  ASSERT_FALSE(icon.first.isEmpty()) << windowTree().toStdString();
  ASSERT_TRUE(app.waitFor("[link] State: connecting -> connected")) << app.output().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      expectMenuWithDot(icon, "status-menu-connected", uiColor(UiColor::green)));

  // Quit, the menu's last item: the daemon ends and its PID file goes.
  x11("xdotool", {"key", "Up", "Return"});
  ASSERT_TRUE(app.process().waitForFinished(quillor::testing::kPeerWaitMs))
      << app.output().toStdString();
  EXPECT_EQ(app.process().exitCode(), 0);
  EXPECT_TRUE(app.output().contains(
      QStringLiteral("[link] Bridge process terminated (pid=%1)").arg(daemon)));
  EXPECT_FALSE(alive(daemon));
  EXPECT_FALSE(QFile::exists(pidFile));
}

// Without a phone: a red dot and "Disconnected from <URL>"; a config.json
// that breaks turns the dot yellow; SIGTERM takes the same way out as Quit.
TEST_F(RealAppTest, DisconnectedWithoutPhoneAndTerminated) {
  quillor::testing::AppHome home;
  const int port = freePort();
  const QString url = QStringLiteral("http://127.0.0.1:%1").arg(freePort());  // nothing answers
  home.writeConfig(QJsonObject{{"bridge_api_port", port},
                               {"quillor_url", url},
                               {"paired_phones", onePairedPhone(freePort())}});
  QProcessEnvironment env = displayEnv();
  env.insert("HOME", QString::fromStdString(home.path()));

  AppRun app(env);
  ASSERT_TRUE(app.waitFor("[link] State: connecting -> disconnected"))
      << app.output().toStdString();
  const auto launched =
      QRegularExpression(R"(\[link\] Bridge launched \(pid=(\d+),)").match(app.output());
  ASSERT_TRUE(launched.hasMatch());
  const qint64 daemon = launched.captured(1).toLongLong();
  const auto icon = trayIcon();
  ASSERT_FALSE(icon.first.isEmpty()) << windowTree().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      expectMenuWithDot(icon, "status-menu-disconnected", uiColor(UiColor::red)));
  closeMenu();

  // config.json breaks: the dot turns yellow, and the menu names the file in
  // lines that are not greyed out (the screenshot shows them).
  home.writeConfig(quillor::testing::brokenConfigs()[0]);
  ASSERT_NO_FATAL_FAILURE(
      expectMenuWithDot(icon, "status-menu-config-broken", uiColor(UiColor::yellow)))
      << app.output().toStdString();
  closeMenu();

  ::kill(static_cast<pid_t>(app.process().processId()), SIGTERM);
  ASSERT_TRUE(app.process().waitForFinished(quillor::testing::kPeerWaitMs));
  EXPECT_EQ(app.process().exitCode(), 0);
  EXPECT_TRUE(app.output().contains(
      QStringLiteral("[link] Bridge process terminated (pid=%1)").arg(daemon)));
  EXPECT_FALSE(alive(daemon));
  EXPECT_FALSE(QFile::exists(Config::configDir() + "/bridge.pid"));
}

// No phone paired while the phone refuses every request: a yellow dot and
// "Not Paired", nothing called connected.
TEST_F(RealAppTest, NotPairedIsYellow) {
  quillor::testing::AppHome home;
  quillor::testing::PhoneSimProcess phone({"--host", "127.0.0.1", "--auth-required"});
  const int port = freePort();
  home.writeConfig(QJsonObject{{"bridge_api_port", port}, {"health_check_interval_seconds", 1}});
  QProcessEnvironment env = displayEnv();
  env.insert("HOME", QString::fromStdString(home.path()));
  env.insert("QUILLOR_URL", phone.url());

  AppRun app(env);
  ASSERT_TRUE(app.waitFor("[link] State: connecting -> notPaired")) << app.output().toStdString();
  EXPECT_FALSE(app.output().contains("-> connected"));
  const auto icon = trayIcon();
  ASSERT_FALSE(icon.first.isEmpty()) << windowTree().toStdString();
  ASSERT_NO_FATAL_FAILURE(
      expectMenuWithDot(icon, "status-menu-not-paired", uiColor(UiColor::yellow)));
  closeMenu();
}

}  // namespace
}  // namespace quillor::app
