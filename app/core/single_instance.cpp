/*
 * Keeps one running copy per user and folder by holding an exclusive flock on a lock file. The
 * copy that gets the lock listens on a QLocalServer whose name comes from the user id and a hash
 * of the folder. A copy that finds the lock held connects there and sends one "activate" line.
 * enforce() must run first. The lock descriptor stays open, and so the lock stays held, until the
 * destructor closes it after the server is torn down.
 */
#include "app/core/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>

#include "app/core/app_log.h"
#include "app/core/config.h"

namespace quillor::app {

namespace {

constexpr char kActivate[] = "activate\n";
// Each try waits up to 500 ms for a connection and then sleeps 100 ms, so the later copy gives up
// after at most about 18 s.
constexpr int kConnectTries = 30;  // 100 ms apart: a first copy that is still starting

QString lockPath(const QString& dir) { return dir + QStringLiteral("/redo.lock"); }

}  // namespace

SingleInstance::SingleInstance(QString dir, QObject* parent)
    : QObject(parent), dir_(dir.isEmpty() ? Config::configDir() : std::move(dir)) {}

SingleInstance::~SingleInstance() {
  server_.reset();
  if (lockFd_ >= 0) ::close(lockFd_);
}

QString SingleInstance::serverName(const QString& dir) {
  // The path is made absolute so one folder gives one name from any working directory, and only
  // the first 16 hex digits of its SHA-256 are kept to keep the socket name short.
  const QByteArray key =
      QCryptographicHash::hash(QDir(dir).absolutePath().toUtf8(), QCryptographicHash::Sha256)
          .toHex()
          .left(16);
  return QStringLiteral("%1-%2-%3")
      .arg(bundleIdentifier())
      .arg(::getuid())
      .arg(QString::fromLatin1(key));
}

bool SingleInstance::enforce() {
  QDir().mkpath(dir_);
  const QByteArray path = lockPath(dir_).toLocal8Bit();
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // LOCK_NB makes a held lock fail at once instead of waiting. When open itself fails (fd < 0),
  // this branch is skipped and the copy runs unlocked.
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    activateOther();
    return false;
  }
  // Without a lock file (an unwritable folder) the app still runs.
  lockFd_ = fd;
  if (fd >= 0) {
    const QByteArray pid = QByteArray::number(static_cast<qint64>(::getpid())) + "\n";
    // Truncating first keeps a shorter pid from leaving digits of an older, longer one behind; a
    // failure here is only logged.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.constData(), pid.size(), 0) < 0) {
      appLog(QStringLiteral("[link] Warning: could not write %1").arg(lockPath(dir_)));
    }
  }

  // The lock is ours, so a socket left by a crashed copy can go.
  const QString name = serverName(dir_);
  // A socket file left by a crashed copy would otherwise make listen() fail.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_.get(), &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
        // At most 64 bytes are read, and only exactly "activate\n" raises the signal. The peer is
        // hung up on either way, and its disconnected signal deletes it.
        if (peer->canReadLine() && peer->readLine(64) == kActivate) emit activationRequested();
        peer->disconnectFromServer();
      });
    }
  });
  if (!server_->listen(name)) {
    appLog(
        QStringLiteral("[link] Warning: single-instance socket: %1").arg(server_->errorString()));
  }
  return true;
}

void SingleInstance::activateOther() {
  QFile lock(lockPath(dir_));
  qint64 pid = 0;
  // The pid only feeds the log line; it stays 0 when the file cannot be read.
  if (lock.open(QIODevice::ReadOnly)) pid = lock.readLine(32).trimmed().toLongLong();
  appLog(
      QStringLiteral("[link] Another instance already running (pid=%1), activating it").arg(pid));

  QLocalSocket socket;
  for (int i = 0; i < kConnectTries; ++i) {
    socket.connectToServer(serverName(dir_));
    if (socket.waitForConnected(500)) break;
    QThread::msleep(100);
  }
  if (socket.state() != QLocalSocket::ConnectedState) {
    appLog(QStringLiteral("[link] Could not reach the running instance: %1")
               .arg(socket.errorString()));
    return;
  }
  socket.write(kActivate);
  socket.waitForBytesWritten(1000);
  // The first copy hangs up once it has read the request.
  socket.waitForDisconnected(1000);
}

}  // namespace quillor::app
