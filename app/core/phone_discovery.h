// The pairing window's search for a phone that has not announced itself by
// Bonjour: one UDP discovery attempt, and the HTTP probe of the addresses
// stored for phones paired before.
//
// A UDP attempt blocks for up to its wait, so discoverPhone runs it on a
// worker thread and hands the result to `done` on the thread of `context`;
// when `context` is gone by then, nothing is called. The probe runs through
// the caller's QNetworkAccessManager on the caller's thread, one address at a
// time, and touches only private, shared and loopback addresses.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

#include "app/core/config.h"
#include "app/core/phone_api.h"
#include "bridge/link/discovery.h"

class QNetworkAccessManager;
class QObject;

namespace quillor::app {

/// A phone found by UDP or by the probe.
struct DiscoveryResult {
  QString address;  // dotted IPv4
  qint64 port = 0;
  std::optional<QString> displayName;
  bool operator==(const DiscoveryResult&) const = default;
};

struct PhoneDiscoveryOptions {
  /// The interfaces whose broadcast addresses get the datagram; empty means
  /// the system's.
  quillor::InterfaceLister interfaces{};
  quint16 udpPort = phone::kDiscoveryPort;
  int udpWaitMs = 2000;
  /// Also send to 255.255.255.255.
  bool globalBroadcast = true;
};

/// The phone's answer, read from the datagram and its sender; none unless it
/// is a JSON object with "service" "quillor" and an integer "port" from 1 to
/// 65535.
std::optional<DiscoveryResult> parseDiscoveryReply(const QByteArray& datagram,
                                                   const QString& sender);

/// Where the datagram goes, duplicates kept: every stored address of every
/// paired phone, the broadcast address of every IPv4 interface address with
/// a mask (except 127.0.0.1), then 255.255.255.255 (unless left out).
QStringList udpDiscoveryTargets(const Config& config,
                                const std::vector<quillor::NetInterface>& interfaces,
                                bool globalBroadcast = true);

/// One UDP attempt: sends to `targets` and reads the first answer. Blocks.
std::optional<DiscoveryResult> udpDiscoveryAttempt(const QStringList& targets, quint16 port,
                                                   int waitMs);

/// One UDP attempt (config loaded, targets built) on a worker thread; `done`
/// runs on `context`'s thread unless `context` was destroyed meanwhile.
void discoverPhone(const PhoneDiscoveryOptions& options, QObject* context,
                   std::function<void(std::optional<DiscoveryResult>)> done);

/// Whether the probe may dial `address`: a dotted IPv4 address in a private
/// (10/8, 172.16/12, 192.168/16), shared (100.64/10) or loopback range.
bool isProbeableAddress(const QString& address);

/// The stored (address, port, name) triples the probe walks, in order.
std::vector<DiscoveryResult> probeCandidates(const Config& config);

/// The HTTP probe of the stored addresses, in order and one at a time: the
/// first that gives any HTTP reply. `stop` is asked before each request (a
/// true answer ends the walk without calling `done`). `done` runs on
/// `context`'s thread.
void probeKnownAddresses(QNetworkAccessManager& nam, std::vector<DiscoveryResult> candidates,
                         QObject* context, std::function<bool()> stop,
                         std::function<void(std::optional<DiscoveryResult>)> done);

}  // namespace quillor::app
