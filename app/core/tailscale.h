// The Mac's own Tailscale address: from the network interfaces (an address
// in 100.64.0.0/10, else one in fd7a:115c:a1e0::/48), else from the
// tailscale command-line tool.
//
// Blocking (the tool may take a while): call it off the main thread.
// Thread-safe.
#pragma once

#include <sys/socket.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>
#include <vector>

#include "base/context.h"

namespace quillor::app {

/// One interface address as numeric host text ("100.101.2.3", "fe80::1%lo").
struct InterfaceAddressText {
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  QString text;
};

/// The addresses of the network interfaces in list order; none when they
/// cannot be listed.
std::optional<std::vector<InterfaceAddressText>> interfaceAddressTexts();

/// The first IPv4 address in 100.64.0.0/10, else the last IPv6 address in
/// fd7a:115c:a1e0::/48 (lower case, without its zone), else "".
QString pickTailscaleAddress(const std::vector<InterfaceAddressText>& addresses);

/// Where the tailscale tool is looked for, in order.
const QStringList& tailscaleToolPaths();

/// "tailscale ip -4" of the first of `paths` that exists and prints an
/// address; "" when none does. Each run has both pipes drained and is
/// killed after `limit` (or when `ctx` ends).
QString tailscaleIPViaCLI(const Context::Ptr& ctx, const QStringList& paths = tailscaleToolPaths(),
                          std::chrono::milliseconds limit = std::chrono::seconds(5));

/// The interfaces' address, else the tool's; "" when neither gives one.
QString detectLocalTailscaleIP(const Context::Ptr& ctx);

}  // namespace quillor::app
