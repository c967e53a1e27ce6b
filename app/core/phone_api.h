// The phone app's operations as the desktop app calls them: the pairing
// request, the reachability probe, and the names under which the phone
// announces and answers itself (Bonjour type, UDP discovery). The requests
// go through the caller's QNetworkAccessManager and so run on its thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QObject;

namespace quillor::app::phone {

/// The Bonjour service the phone announces, and its domain.
inline constexpr char kBonjourServiceType[] = "_quillor._tcp";
inline constexpr char kBonjourDomain[] = "local.";
/// The UDP discovery datagram and the port the phone answers it on.
inline constexpr char kDiscoveryDatagram[] = "quillor-discover";
inline constexpr quint16 kDiscoveryPort = 8434;

inline constexpr int kPairTimeoutMs = 15000;
inline constexpr int kProbeTimeoutMs = 3000;

/// "http://<address>:<port><path>"; none when that is no valid URL.
std::optional<QUrl> phoneURL(const QString& address, int port, const QString& path);

/// POST /mcp/v1/pair with the signed JSON `body`, no authorisation, 15 s.
QNetworkReply* postPair(QNetworkAccessManager& nam, const QUrl& url, const QByteArray& body);

/// The reachability probe: POST /mcp/v1/tools/call with "control.ping" and
/// empty params, 3 s, no authorisation. Any HTTP reply means the phone app
/// runs. `done` is called once, on `context`'s thread.
void probe(QNetworkAccessManager& nam, const QString& address, int port, QObject* context,
           std::function<void(bool reachable)> done);

}  // namespace quillor::app::phone
