/*
 * Finds a phone in two ways: by UDP and by HTTP probe. For UDP, it builds a list of target
 * addresses, sends one datagram to each from a worker thread and parses the first reply. For HTTP,
 * it probes the addresses stored for paired phones one after another. The UDP result is posted
 * back to the application's main thread. The probe chains itself through reply callbacks, with the
 * candidate list shared between them.
 */
#include "app/core/phone_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <memory>

namespace quillor::app {

std::optional<DiscoveryResult> parseDiscoveryReply(const QByteArray& datagram,
                                                   const QString& sender) {
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(datagram, &err);
  // Empty, malformed or non-object datagrams yield none.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
  const QJsonObject o = doc.object();
  if (o.isEmpty() || o["service"] != QJsonValue(QStringLiteral("quillor"))) return std::nullopt;
  const QJsonValue port = o["port"];
  // An integer: a JSON number without a fractional part, and a TCP port
  // (any host on the network can answer the broadcast).
  if (!port.isDouble() || port.toDouble() != double(port.toInteger())) return std::nullopt;
  if (port.toInteger() < 1 || port.toInteger() > 65535) return std::nullopt;
  // The address is the datagram's sender, never a field inside the reply.
  DiscoveryResult r{sender, port.toInteger(), std::nullopt};
  if (o["displayName"].isString()) r.displayName = o["displayName"].toString();
  return r;
}

QStringList udpDiscoveryTargets(const Config& config,
                                const std::vector<quillor::NetInterface>& interfaces,
                                bool globalBroadcast) {
  QStringList targets;
  // Stored addresses come first and are sent to as plain unicast targets.
  for (const PairedPhoneConfig& p : config.pairedPhones) targets << p.addresses;
  for (const quillor::NetInterface& i : interfaces) {
    for (const quillor::InterfaceAddress& a : i.addrs) {
      if (a.ip == "127.0.0.1") continue;
      in_addr ip{}, mask{};
      // Addresses or masks that are not IPv4 text, IPv6 ones for example, are skipped.
      if (::inet_pton(AF_INET, a.ip.c_str(), &ip) != 1 ||
          ::inet_pton(AF_INET, a.mask.c_str(), &mask) != 1) {
        continue;
      }
      const uint32_t broadcast = ntohl(ip.s_addr) | ~ntohl(mask.s_addr);
      targets << QString::fromStdString(quillor::ipv4Text(broadcast));
    }
  }
  if (globalBroadcast) targets << QStringLiteral("255.255.255.255");
  return targets;
}

std::optional<DiscoveryResult> udpDiscoveryAttempt(const QStringList& targets, quint16 port,
                                                   int waitMs) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Closes the socket on every return path below.
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  // The wait is split into seconds and microseconds, so 2500 ms becomes {2, 500000}.
  timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);

  // The terminating NUL of the literal is not sent.
  const size_t len = sizeof(phone::kDiscoveryDatagram) - 1;
  for (const QString& target : targets) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Stored addresses that are no dotted IPv4 text are left out.
    if (::inet_pton(AF_INET, target.toLatin1().constData(), &to.sin_addr) != 1) continue;
    (void)::sendto(fd, phone::kDiscoveryDatagram, len, 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to);
  }

  char buf[2048];
  sockaddr_in from{};
  socklen_t fromLen = sizeof from;
  // Only the first datagram is read, so a malformed first reply gives none even if a valid one
  // follows. Anything beyond 2048 bytes is cut off.
  const ssize_t n =
      ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n <= 0) return std::nullopt;
  return parseDiscoveryReply(
      QByteArray(buf, qsizetype(n)),
      QString::fromStdString(quillor::ipv4Text(ntohl(from.sin_addr.s_addr))));
}

void discoverPhone(const PhoneDiscoveryOptions& options, QObject* context,
                   std::function<void(std::optional<DiscoveryResult>)> done) {
  // The config and interfaces are read on the calling thread; only the blocking attempt moves to
  // the pool.
  const QStringList targets = udpDiscoveryTargets(
      Config::load(), options.interfaces ? options.interfaces() : quillor::systemInterfaces(),
      options.globalBroadcast);
  QPointer<QObject> guard(context);
  const quint16 port = options.udpPort;
  const int waitMs = options.udpWaitMs;
  QThreadPool::globalInstance()->start([targets, port, waitMs, guard, done = std::move(done)] {
    auto result = udpDiscoveryAttempt(targets, port, waitMs);
    // Back on the main thread; the guard is read only there.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, result, done] {
          // If `context` has been destroyed, `done` is never called.
          if (guard) done(result);
        },
        Qt::QueuedConnection);
  });
}

bool isProbeableAddress(const QString& address) {
  return quillor::scanPrefix(address.toStdString()).has_value();
}

std::vector<DiscoveryResult> probeCandidates(const Config& config) {
  std::vector<DiscoveryResult> out;
  for (const PairedPhoneConfig& p : config.pairedPhones) {
    for (const QString& a : p.addresses) out.push_back({a, p.port, p.displayName});
  }
  return out;
}

namespace {

void probeFrom(QNetworkAccessManager& nam, std::shared_ptr<std::vector<DiscoveryResult>> list,
               size_t next, QObject* context, std::function<bool()> stop,
               std::function<void(std::optional<DiscoveryResult>)> done) {
  for (; next < list->size(); ++next) {
    const DiscoveryResult& c = (*list)[next];
    // The clamp keeps a 64-bit port from wrapping when converted to int: 4294967297 would
    // otherwise become 1, but it clamps to 65536, which phoneURL rejects.
    if (!isProbeableAddress(c.address) ||
        !phone::phoneURL(c.address, int(std::clamp<qint64>(c.port, -1, 65536)),
                         QStringLiteral("/mcp/v1/tools/call"))) {
      continue;
    }
    // `stop` is asked only for candidates that will really be probed, and a true answer ends the
    // walk without calling `done`.
    if (stop && stop()) return;
    // `nam` is captured by reference, so it must outlive the whole walk. The shared list keeps the
    // candidates alive across asynchronous replies.
    phone::probe(nam, c.address, int(c.port), context,
                 [&nam, list, next, context, stop, done](bool reachable) {
                   if (reachable) {
                     done((*list)[next]);
                   } else {
                     // Each miss continues the walk from the next index inside the reply callback,
                     // so only one request is ever in flight.
                     probeFrom(nam, list, next + 1, context, stop, done);
                   }
                 });
    return;
  }
  // This is reached when the list is empty or every remaining candidate was skipped.
  done(std::nullopt);
}

}  // namespace

void probeKnownAddresses(QNetworkAccessManager& nam, std::vector<DiscoveryResult> candidates,
                         QObject* context, std::function<bool()> stop,
                         std::function<void(std::optional<DiscoveryResult>)> done) {
  probeFrom(nam, std::make_shared<std::vector<DiscoveryResult>>(std::move(candidates)), 0, context,
            std::move(stop), std::move(done));
}

}  // namespace quillor::app
