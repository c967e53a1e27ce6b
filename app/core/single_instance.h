// One copy of the app per user and home folder. The first copy holds an
// exclusive lock on redo.lock in the configuration folder (its pid written
// inside) and listens on a local socket; a later copy finds the lock held,
// asks the first one to come forward through the socket and is told to end.
//
// Lives on the main thread. The lock is held from a successful enforce()
// until the object goes (or the process ends).
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

namespace quillor::app {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  /// The application's identifier (there is no bundle on this platform).
  static QString bundleIdentifier() { return QStringLiteral("com.quillor.redo"); }

  /// `dir` holds the lock file; default: the configuration folder.
  explicit SingleInstance(QString dir = {}, QObject* parent = nullptr);
  ~SingleInstance() override;
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  /// True when this copy may run; it then listens for later launches. False
  /// when another copy runs: that copy has been asked to come forward.
  bool enforce();

  /// The local socket's name for `dir` (per user and folder).
  static QString serverName(const QString& dir);

 signals:
  /// A later launch asked this copy to come forward.
  void activationRequested();

 private:
  void activateOther();

  QString dir_;
  int lockFd_ = -1;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace quillor::app
