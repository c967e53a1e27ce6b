#include "app/core/bridge_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "app/core/app_log.h"
#include "bridge/link/singleton.h"
#include "common/paths.h"

namespace quillor::app {

namespace {

// A process that has ended but is not reaped yet (a zombie) counts as gone.
bool processExists(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray line = stat.readAll();
  // "pid (comm) S ...": the state follows the last parenthesis.
  const qsizetype close = line.lastIndexOf(')');
  return close < 0 || close + 2 >= line.size() || line.at(close + 2) != 'Z';
}

// Polls until `pid` is gone or the limit passes; true when it is gone.
bool waitForExit(pid_t pid, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (processExists(pid)) {
    if (deadline.hasExpired()) return false;
    QThread::msleep(20);
  }
  return true;
}

}  // namespace

const QString& BridgeProcess::dockerBinDir() {
  static const QString dir = QStringLiteral("/Applications/Docker.app/Contents/Resources/bin");
  return dir;
}

BridgeProcess::BridgeProcess(BridgeProcessOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

// The daemon outlives nothing by accident: an app that goes without quitting
// (a test, an early return) still ends its own child.
BridgeProcess::~BridgeProcess() {
  cancelRestart();
  if (isRunning()) stopChild();
}

qint64 BridgeProcess::apiPort(const Config& config) {
  return config.bridgeAPIPort < 1 ? kDefaultAPIPort : config.bridgeAPIPort;
}

QStringList BridgeProcess::arguments(const Config& config) {
  return {QStringLiteral("--api-port"), QString::number(apiPort(config))};
}

QProcessEnvironment BridgeProcess::childEnvironment(QProcessEnvironment base) {
  const QString path = QStringLiteral("PATH");
  if (base.contains(path)) {
    const QString value = base.value(path);
    if (!value.contains(dockerBinDir())) base.insert(path, dockerBinDir() + ":" + value);
  }
  return base;
}

bool BridgeProcess::launch(const Config& config, const QString& requested) {
  const QString program = requested.isEmpty() ? this->program() : requested;
  program_ = program;
  if (!QFileInfo::exists(program)) {
    appLog(QStringLiteral("[link] Bridge binary not found at %1").arg(program));
    return false;
  }
  const qint64 port = apiPort(config);
  if (isRunning()) {
    appLog(QStringLiteral("[link] Terminating previous bridge (pid=%1)").arg(pid()));
    stopChild();
  }

  auto child = std::make_unique<QProcess>();
  child->setProgram(program);
  child->setArguments(arguments(config));
  child->setStandardInputFile(QProcess::nullDevice());
  child->setStandardOutputFile(QProcess::nullDevice());
  child->setStandardErrorFile(QProcess::nullDevice());
  child->setProcessEnvironment(childEnvironment(
      options_.environment ? options_.environment() : QProcessEnvironment::systemEnvironment()));
  child->start();
  if (!child->waitForStarted()) {
    appLog(QStringLiteral("[link] Failed to launch bridge: %1").arg(child->errorString()));
    return false;
  }
  process_ = std::move(child);
  appLog(QStringLiteral("[link] Bridge launched (pid=%1, port=%2)").arg(pid()).arg(port));
  return true;
}

QString BridgeProcess::program() const {
  if (!program_.isEmpty()) return program_;
  return options_.program.isEmpty() ? Config::bridgeBinaryPath() : options_.program;
}

bool BridgeProcess::programExists() const { return QFileInfo::exists(program()); }

void BridgeProcess::restart(const Config& config, std::function<void(bool)> done) {
  restartConfig_ = config;
  if (done) restartDone_.push_back(std::move(done));
  if (restarting_) return;
  restarting_ = true;
  const quint64 round = ++restartRound_;
  if (!isRunning()) {
    QTimer::singleShot(0, this, [this, round] { finishRestart(round); });
    return;
  }
  QProcess* child = process_.get();
  const qint64 childPid = pid();
  appLog(QStringLiteral("[link] Restarting bridge (pid=%1) to read the new configuration")
             .arg(childPid));
  // Queued: the start replaces the QProcess that emits the signal.
  connect(
      child, &QProcess::finished, this, [this, round] { finishRestart(round); },
      Qt::QueuedConnection);
  child->terminate();
  QTimer::singleShot(options_.termWaitMs, this, [this, round, child, childPid] {
    if (!restarting_ || round != restartRound_ || process_.get() != child || !isRunning()) return;
    appLog(QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it")
               .arg(childPid));
    child->kill();
    // A child that does not go even then is left to the start, which waits
    // for it once more (bounded) before it starts the new one.
    QTimer::singleShot(options_.killWaitMs, this, [this, round] { finishRestart(round); });
  });
}

void BridgeProcess::finishRestart(quint64 round) {
  if (!restarting_ || round != restartRound_) return;
  restarting_ = false;
  auto waiting = std::exchange(restartDone_, {});
  const bool launched = launch(restartConfig_, program());
  for (auto& done : waiting) done(launched);
}

void BridgeProcess::cancelRestart() {
  restarting_ = false;
  ++restartRound_;
  restartDone_.clear();
}

qint64 BridgeProcess::otherDaemonPid() const {
  const qint64 holder = verifiedLockHolder();
  return holder == pid() ? 0 : holder;
}

void BridgeProcess::stopForQuit() {
  cancelRestart();
  if (isRunning()) {
    const qint64 childPid = pid();
    stopChild();
    appLog(QStringLiteral("[link] Bridge process terminated (pid=%1)").arg(childPid));
    return;
  }
  // No child of ours: the daemon that holds the lock now (one that replaced
  // ours, or one a copy of the app started before), and nothing else.
  if (const qint64 holder = verifiedLockHolder(); holder > 0) {
    const auto p = static_cast<pid_t>(holder);
    ::kill(p, SIGTERM);
    if (!waitForExit(p, options_.termWaitMs) && quillor::isBridgeProcess(p)) {
      appLog(QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it")
                 .arg(holder));
      ::kill(p, SIGKILL);
      (void)waitForExit(p, options_.killWaitMs);
    }
  }
  appLog(QStringLiteral("[link] Bridge processes cleaned up"));
}

qint64 BridgeProcess::pid() const { return isRunning() ? process_->processId() : 0; }

bool BridgeProcess::isRunning() const {
  return process_ != nullptr && process_->state() != QProcess::NotRunning;
}

void BridgeProcess::stopChild() {
  process_->terminate();
  if (!process_->waitForFinished(options_.termWaitMs)) {
    appLog(QStringLiteral("[link] Bridge (pid=%1) did not end after SIGTERM — killing it")
               .arg(process_->processId()));
    process_->kill();
    process_->waitForFinished(options_.killWaitMs);
  }
}

qint64 BridgeProcess::verifiedLockHolder() const {
  std::string home = options_.home.toStdString();
  if (home.empty()) home = quillor::homeDir().value_or(QDir::homePath().toStdString());
  const int fd = ::open(quillor::lockFilePath(home).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A lock we can take has no holder (a stale bridge.pid names nobody).
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!held) return 0;
  const int64_t holder = quillor::readPIDFile(quillor::pidFilePath(home));
  if (holder <= 0 || holder > INT_MAX || holder == ::getpid()) return 0;
  return quillor::isBridgeProcess(static_cast<pid_t>(holder)) ? holder : 0;
}

}  // namespace quillor::app
