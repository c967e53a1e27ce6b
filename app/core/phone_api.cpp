/*
 * Builds the phone's HTTP URLs and sends its two JSON POST requests, pairing and probe, through a
 * QNetworkAccessManager the caller supplies. Both requests use one template with a JSON content
 * type, a per-request transfer timeout and no automatic redirects, and the probe turns whatever
 * reply comes back into a yes/no callback.
 */
#include "app/core/phone_api.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace quillor::app::phone {

std::optional<QUrl> phoneURL(const QString& address, int port, const QString& path) {
  // Ports outside 0..65535 are refused before any text is built, so 65536 gives none.
  if (port < 0 || port > 65535) return std::nullopt;
  const QUrl url(QStringLiteral("http://%1:%2%3").arg(address).arg(port).arg(path),
                 QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  return url;
}

namespace {

QNetworkRequest jsonPost(const QUrl& url, int timeoutMs) {
  QNetworkRequest req(url);
  req.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  req.setTransferTimeout(timeoutMs);
  // A pairing or probe is answered by the phone itself; a redirect is not followed.
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  return req;
}

}  // namespace

QNetworkReply* postPair(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& body) {
  // The caller must handle the returned reply, including deleting it with deleteLater once it has
  // finished.
  return nam.post(jsonPost(url, kPairTimeoutMs), body);
}

void probe(QNetworkAccessManager& nam, const QString& address, int port, QObject* context,
           std::function<void(bool)> done) {
  const auto url = phoneURL(address, port, QStringLiteral("/mcp/v1/tools/call"));
  if (!url) {
    done(false);
    return;
  }
  QNetworkReply* reply = nam.post(jsonPost(*url, kProbeTimeoutMs),
                                  QByteArrayLiteral(R"({"method":"control.ping","params":{}})"));
  // With `context` as the receiver, the lambda runs on that object's thread and is dropped if
  // `context` dies first.
  QObject::connect(reply, &QNetworkReply::finished, context, [reply, done = std::move(done)] {
    reply->deleteLater();
    // The status attribute is set as soon as any HTTP status line arrives, so a 401 still counts
    // as reachable, while a refused connection or a timeout leaves it unset.
    done(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
  });
}

}  // namespace quillor::app::phone
