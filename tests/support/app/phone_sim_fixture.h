// Test fixture: the phone simulator (tools/phone-sim) as a child process on
// loopback, its control interface, and blocking helpers that run Qt's event
// loop until an asynchronous operation ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <optional>
#include <utility>

#include "tests/support/app/app_test_support.h"

namespace quillor::testing {

struct HttpResult {
  int status = 0;
  QByteArray body;
  QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
};

/// One blocking HTTP exchange on loopback (kPeerWaitMs at most).
inline HttpResult httpRequest(const QByteArray& method, const QUrl& url,
                              const QByteArray& body = {},
                              const QList<std::pair<QByteArray, QByteArray>>& headers = {}) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest req(url);
  req.setTransferTimeout(kPeerWaitMs);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  for (const auto& [k, v] : headers) req.setRawHeader(k, v);
  QNetworkReply* reply = nam.sendCustomRequest(req, method, body);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  HttpResult r{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
               reply->readAll()};
  reply->deleteLater();
  return r;
}

/// Runs the event loop until `start` calls the callback it is given.
template <class T>
T waitFor(const std::function<void(std::function<void(T)>)>& start) {
  std::optional<T> result;
  QEventLoop loop;
  start([&](T value) {
    result = std::move(value);
    loop.quit();
  });
  if (!result) {
    QTimer::singleShot(kPeerWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
  }
  EXPECT_TRUE(result.has_value()) << "the operation did not end within " << kPeerWaitMs << " ms";
  return result ? std::move(*result) : T{};
}

class PhoneSimProcess {
 public:
  explicit PhoneSimProcess(const QStringList& args = {"--host", "127.0.0.1"}) {
    proc_.setProgram(QStringLiteral(QUILLOR_NODE_PATH));
    proc_.setArguments(
        QStringList{QStringLiteral(QUILLOR_PHONE_SIM_PATH), "--port", "0", "--quiet"} + args);
    proc_.setProcessChannelMode(QProcess::SeparateChannels);
    // A test that crashes takes the simulator with it.
    proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    proc_.start();
    QElapsedTimer t;
    t.start();
    while (!proc_.canReadLine() && t.elapsed() < kPeerWaitMs) proc_.waitForReadyRead(500);
    const QJsonObject ready = QJsonDocument::fromJson(proc_.readLine()).object();
    port_ = ready["port"].toInt();
    discoveryPort_ = ready["discoveryPort"].toInt();
    url_ = ready["url"].toString();
    EXPECT_TRUE(ready["ready"].toBool()) << proc_.readAllStandardError().toStdString();
  }
  ~PhoneSimProcess() {
    proc_.kill();
    proc_.waitForFinished(5000);
  }
  PhoneSimProcess(const PhoneSimProcess&) = delete;
  PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

  int port() const { return port_; }
  int discoveryPort() const { return discoveryPort_; }
  const QString& url() const { return url_; }

  HttpResult control(const QByteArray& method, const QString& path, const QJsonObject& body = {}) {
    return httpRequest(method, QUrl(url_ + "/_control/" + path),
                       body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson());
  }
  /// Stops the simulator where it stands (SIGSTOP), as a phone that freezes:
  /// it takes connections and requests but answers none and closes none
  /// until thaw(). Its control interface does not answer either meanwhile.
  void freeze() { ::kill(pid_t(proc_.processId()), SIGSTOP); }
  void thaw() { ::kill(pid_t(proc_.processId()), SIGCONT); }
  void showPin(const QString& pin) { control("POST", "pair/pin", {{"pin", pin}}); }
  void addRule(const QJsonObject& rule) { control("POST", "rules", rule); }
  /// Recorded API requests matching the query ("endpoint=pair").
  QJsonArray requests(const QString& query) {
    return control("GET", "requests?" + query).json()["requests"].toArray();
  }

 private:
  QProcess proc_;
  int port_ = 0;
  int discoveryPort_ = 0;
  QString url_;
};

}  // namespace quillor::testing
