// Test helpers of the app's core: a temporary HOME with the app's variables
// cleared, the app's log lines captured, the config file read back, the
// display of a test program whose tests draw, and the three forms of a config
// file that exists but cannot be used.
#pragma once

#include <sys/stat.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// Readable QString values in gtest messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace quillor::testing {

/// Safety limit of a wait for a real peer (a child process, the simulator,
/// the daemon, Xvfb, a window on it): what the test waits for comes long
/// before on any machine, loaded or not; only a peer that never shows it
/// reaches the limit.
inline constexpr int kPeerWaitMs = 120000;

/// A config.json that exists but cannot be used: its bytes, or (text empty)
/// a folder in its place, which cannot be read even by root.
struct BrokenConfig {
  const char* name;
  app::ConfigFileProblem::Kind kind;
  std::string text;
};

inline const std::vector<BrokenConfig>& brokenConfigs() {
  using Kind = app::ConfigFileProblem::Kind;
  static const std::vector<BrokenConfig> cases = {
      {"not valid JSON", Kind::notJson, "{\"paired_phones\": ["},
      {"not a JSON object", Kind::notObject, "[1, 2]"},
      {"unreadable", Kind::unreadable, ""},
  };
  return cases;
}

/// HOME points at a fresh folder; the environment overrides are cleared.
class AppHome {
 public:
  AppHome() {
    env_.set("HOME", home_.path());
    for (const char* v :
         {"QUILLOR_URL", "TOLVA_URL", "QUILLOR_API_KEY", "TOLVA_API_KEY", "QUILLOR_CLAUDE_CLI"}) {
      env_.unset(v);
    }
  }
  const std::string& path() const { return home_.path(); }
  std::string configPath() const { return app::Config::configPath().toStdString(); }
  ScopedEnv& env() { return env_; }

  /// The config file as a JSON object (empty when missing or bad).
  QJsonObject readConfig() const {
    return QJsonDocument::fromJson(QByteArray::fromStdString(readFile(configPath()))).object();
  }
  void writeConfig(const std::string& text, int mode = 0600) const {
    std::string dir = app::Config::configDir().toStdString();
    for (size_t i = 0; (i = dir.find('/', i + 1)) != std::string::npos;) {
      ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
    ::mkdir(dir.c_str(), 0700);
    writeFile(configPath(), text, mode);
  }
  void writeConfig(const QJsonObject& o) const {
    writeConfig(QJsonDocument(o).toJson().toStdString());
  }
  /// Puts `broken` in place of the config file (or of a folder there).
  void writeConfig(const BrokenConfig& broken) const {
    std::filesystem::remove_all(configPath());
    writeConfig(broken.text);
    if (broken.text.empty()) {
      std::filesystem::remove(configPath());
      std::filesystem::create_directory(configPath());
    }
  }
  /// The config file is still exactly `broken`.
  bool configIs(const BrokenConfig& broken) const {
    if (broken.text.empty()) return QFileInfo(QString::fromStdString(configPath())).isDir();
    return readFile(configPath()) == broken.text;
  }

 private:
  TempDir home_;
  ScopedEnv env_;
};

/// Collects the app's log lines for its life; every message still reaches
/// the handler that was there before (also under a nested capture).
class AppLogCapture {
 public:
  AppLogCapture() {
    std::lock_guard<std::mutex> l(mu());
    lines() = {};
    savedNext_ = next();
    previous_ = qInstallMessageHandler(&AppLogCapture::record);
    if (previous_ != &AppLogCapture::record) next() = previous_;
  }
  ~AppLogCapture() {
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> l(mu());
    next() = savedNext_;
  }
  AppLogCapture(const AppLogCapture&) = delete;
  AppLogCapture& operator=(const AppLogCapture&) = delete;

  QStringList all() const {
    std::lock_guard<std::mutex> l(mu());
    return lines();
  }
  bool contains(const QString& needle) const {
    for (const QString& l : all()) {
      if (l.contains(needle)) return true;
    }
    return false;
  }

 private:
  static void record(QtMsgType type, const QMessageLogContext& context, const QString& msg) {
    QtMessageHandler forward = nullptr;
    {
      std::lock_guard<std::mutex> l(mu());
      lines() << msg;
      forward = next();
    }
    if (forward != nullptr) forward(type, context, msg);
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static QStringList& lines() {
    static QStringList l;
    return l;
  }
  // The handler every message goes on to: the one before the outermost
  // capture.
  static QtMessageHandler& next() {
    static QtMessageHandler h = nullptr;
    return h;
  }
  QtMessageHandler previous_ = nullptr;
  QtMessageHandler savedNext_ = nullptr;
};

/// For the main() of a test program whose tests draw, before its
/// QGuiApplication: the program's own Xvfb (startProgramDisplay), and Qt set
/// to show on it (xcb) with Qt Quick's software renderer, so the pixels are
/// the same on every machine and no GL driver is loaded. When gtest only
/// lists the tests there is no display (null) and Qt runs offscreen.
inline Result<std::unique_ptr<Xvfb>> startQtTestDisplay(int argc, char** argv,
                                                        const XvfbOptions& options) {
  auto display = startProgramDisplay(argc, argv, options);
  if (!display) return failWrap(display.error(), "no display for the tests");
  qputenv("QT_QPA_PLATFORM", *display ? "xcb" : "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  qputenv("QT_XCB_GL_INTEGRATION", "none");
  return display;
}

}  // namespace quillor::testing
