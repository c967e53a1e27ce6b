// The daemon child: the app starts quillor-bridge from its own folder with
// the API port, streams on the null device and the Docker folder on PATH,
// restarts it when the configuration it reads at start has changed, and
// stops it again when the app quits.
//
// Stopping only ever signals a process that is known to be the daemon: the
// child this object started, or (when there is none) the holder of the
// daemon's singleton lock named in bridge.pid, after checking that the lock is
// held and that the pid runs quillor-bridge. Every wait is bounded: a daemon
// that does not end after SIGTERM is killed.
//
// Lives on the main thread. The quit path and a relaunch by launch() block it
// for at most the stop limits; restart() waits through the event loop and
// blocks nothing.
#pragma once

#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "app/core/config.h"

namespace quillor::app {

struct BridgeProcessOptions {
  /// How long a daemon gets to end after SIGTERM before it is killed.
  int termWaitMs = 10000;
  /// How long to wait for a killed daemon to disappear.
  int killWaitMs = 3000;
  /// The home folder whose daemon lock and bridge.pid are checked; default:
  /// the user's.
  QString home;
  /// The environment the child's is made from; default: the app's own.
  std::function<QProcessEnvironment()> environment;
  /// The daemon's program; default: Config::bridgeBinaryPath().
  QString program;
};

class BridgeProcess : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kDefaultAPIPort = 8436;
  static const QString& dockerBinDir();

  explicit BridgeProcess(BridgeProcessOptions options = {}, QObject* parent = nullptr);
  ~BridgeProcess() override;
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  /// The configuration's API port, or 8436 when it is below 1.
  static qint64 apiPort(const Config& config);
  /// "--api-port" and the port.
  static QStringList arguments(const Config& config);
  /// `base` with the Docker folder put in front of PATH when PATH is set and
  /// does not mention it.
  static QProcessEnvironment childEnvironment(QProcessEnvironment base);

  /// Starts the daemon from `program` (default: the options' program, else
  /// Config::bridgeBinaryPath()). A running earlier child is stopped first.
  /// False when the program is missing or does not start; an earlier child
  /// is then kept as it is.
  bool launch(const Config& config, const QString& program = {});

  /// Replaces the running child: the same bounded stop as the quit path
  /// (SIGTERM, the wait, SIGKILL), waited for through the event loop, then
  /// the same start as launch() with `config` and the program of the last
  /// launch. `done` gets the start's result on this object's thread. A
  /// restart asked for while one is under way joins it (its start is still
  /// to come). Quitting meanwhile cancels the start (`done` is then not
  /// called).
  void restart(const Config& config, std::function<void(bool launched)> done);
  bool isRestarting() const { return restarting_; }

  /// The quit path: stops the child, or the verified lock holder when there
  /// is no running child.
  void stopForQuit();

  /// A daemon that is not this object's child and reads the same
  /// configuration: the pid named in bridge.pid while the lock is held and
  /// it runs quillor-bridge; 0 when there is none.
  qint64 otherDaemonPid() const;
  /// Whether the program of the next start exists.
  bool programExists() const;

  /// The running child's pid, 0 when there is none.
  qint64 pid() const;
  bool isRunning() const;

 private:
  /// SIGTERM, a bounded wait, then SIGKILL: the own child.
  void stopChild();
  /// The pid named in bridge.pid when the lock is held and the pid runs
  /// quillor-bridge; 0 otherwise.
  qint64 verifiedLockHolder() const;
  /// The program of the next start: the last one launched, else the
  /// options' program, else Config::bridgeBinaryPath().
  QString program() const;
  /// The start that ends restart number `round`, unless it was cancelled.
  void finishRestart(quint64 round);
  void cancelRestart();

  BridgeProcessOptions options_;
  std::unique_ptr<QProcess> process_;
  QString program_;
  // The restart under way: its number (older rounds' timers do nothing),
  // the configuration of its start and who waits for it.
  bool restarting_ = false;
  quint64 restartRound_ = 0;
  Config restartConfig_;
  std::vector<std::function<void(bool)>> restartDone_;
};

}  // namespace quillor::app
