// Finding the phone on the network: the local IPv4 networks, UDP discovery,
// and the helpers of the bridge's TCP subnet scan.
//
// The bridge's own probing operations (probeURL, phoneAddresses,
// probeAndSelectURL, scanSubnetForPhone, waitForServer) are members of
// `bridge` (bridge.h); their code lives in discovery.cpp beside these.
//
// Every OS interaction that a test must control goes through a seam: the
// interface list is an InterfaceLister (the default reads getifaddrs), and
// discoverPhone takes its port, its wait, the global broadcast and its sender
// as options. All functions are reentrant.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

struct PairedPhone;

/// One address of a network interface, in text form ("192.168.1.9" with
/// "255.255.255.0"; IPv6 addresses and masks in their usual text).
struct InterfaceAddress {
  std::string ip;
  std::string mask;
};

/// One network interface as the OS lists it.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<InterfaceAddress> addrs{};
};

/// Lists the network interfaces; empty when they cannot be listed.
using InterfaceLister = std::function<std::vector<NetInterface>()>;

/// The interfaces of this host, from getifaddrs.
std::vector<NetInterface> systemInterfaces();

/// A local IPv4 network; both values in host byte order.
struct LocalSubnet {
  uint32_t network = 0;
  uint32_t mask = 0;
  bool operator==(const LocalSubnet&) const = default;
};

/// Dotted-quad text of a host-order IPv4 address.
std::string ipv4Text(uint32_t addr);
/// A dotted-quad IPv4 address (or its IPv6-mapped form "::ffff:a.b.c.d") in
/// host byte order; none for anything else, host names included.
std::optional<uint32_t> parseIPv4(std::string_view text);
/// Length of the prefix mask `mask`; -1 when it is not a prefix mask.
int maskPrefixLength(uint32_t mask);

/// One network per IPv4 address (also IPv6-mapped) of every interface that
/// is up and not a loopback interface: the address with its mask applied.
std::vector<LocalSubnet> localSubnets(const std::vector<NetInterface>& interfaces);
std::vector<LocalSubnet> localSubnets();  // systemInterfaces()

/// The directed broadcast address of every local network.
std::vector<uint32_t> localBroadcastAddrs(const std::vector<NetInterface>& interfaces);
std::vector<uint32_t> localBroadcastAddrs();  // systemInterfaces()

// ---- UDP discovery -------------------------------------------------------------

/// The datagram that asks phones to answer.
inline constexpr std::string_view kDiscoveryRequest = "quillor-discover";
/// Networks with more host bits than this get only their broadcast.
inline constexpr int kDiscoveryMaxHostBits = 10;

/// The unicast destinations of discovery in `subnet`: every host address
/// (neither the network nor the broadcast address); none for networks
/// larger than a /22 or with a mask that is not a prefix.
std::vector<uint32_t> discoveryUnicastHosts(const LocalSubnet& subnet);

/// A phone's answer to the discovery datagram.
struct DiscoveryReply {
  std::string service;
  int64_t port = 0;
  std::string apiKey;
  std::string deviceId;
  bool pairingRequired = false;
};

struct DiscoveryOptions {
  /// The interfaces to discover on; empty means systemInterfaces().
  InterfaceLister interfaces{};
  /// UDP port the phones listen on.
  uint16_t port = 8434;
  /// Also send to 255.255.255.255.
  bool globalBroadcast = true;
  /// How long to wait for the answer.
  std::chrono::milliseconds wait = std::chrono::seconds(3);
  /// Replaces the actual sending (tests count destinations with it): called
  /// with each destination address (host order) and the port.
  std::function<void(uint32_t addr, uint16_t port)> sendTo{};
};

struct DiscoveredPhone {
  std::string url;     ///< "http://<sender>:<port>"
  std::string apiKey;  ///< may be empty
};

/// Asks the local networks for a phone and returns the first answer's URL and
/// API key. Failures: "listen: ...", "no response: ...", "parse response:
/// ...", "invalid response: <datagram>".
Result<DiscoveredPhone> discoverPhone(const Context::Ptr& ctx, const DiscoveryOptions& opts = {});

// ---- Subnet scan ---------------------------------------------------------------

/// Tuning of the bridge's TCP subnet scan.
struct ScanOptions {
  /// Bound of the whole scan, probes included.
  Context::Duration deadline = std::chrono::seconds(8);
  /// Connect time-out per host.
  Context::Duration connectTimeout = std::chrono::milliseconds(500);
  /// Connections open at once.
  int concurrency = 64;
};

/// The /24 network (a.b.c.0, host order) that the scan covers for `address`:
/// only for IPv4 addresses in private or shared ranges (10/8, 172.16/12,
/// 192.168/16, 100.64/10) or loopback (127/8); none otherwise.
std::optional<uint32_t> scanPrefix(std::string_view address);

/// The /24 networks to scan, without duplicates, in order: from the phone's
/// addresses (when there is a phone), then from the addresses of the
/// interfaces that are up and not loopback interfaces.
std::vector<uint32_t> subnetScanPrefixes(const PairedPhone* phone,
                                         const std::vector<NetInterface>& interfaces);

}  // namespace quillor
