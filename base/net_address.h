// Socket addresses: which ones lead back into this machine, and their text.
//
// A fetch on behalf of a caller that is not on this machine must not reach
// services that listen only on this machine's loopback (they trust their
// local callers), nor the link-local range where cloud and router metadata
// services live. The check is made on the address actually being connected,
// after any name lookup, so no spelling of a host (127.1, 0x7f000001,
// 2130706433, [::ffff:127.0.0.1], a name that resolves there) and no
// redirect gets around it. Stateless.
#pragma once

#include <sys/socket.h>

#include <string>

namespace quillor {

/// Whether `addr` is a loopback address (127.0.0.0/8, ::1), a link-local
/// one (169.254.0.0/16, fe80::/10), or an unspecified one (0.0.0.0/8, ::),
/// which connects to this machine too; IPv4-mapped and IPv4-compatible IPv6
/// forms count as their IPv4 address. Other families: false.
bool isLoopbackOrLinkLocal(const sockaddr& addr);

/// "ip:port" ("[ip]:port" for IPv6); "?" for a family it does not know.
std::string socketAddressText(const sockaddr& addr);

}  // namespace quillor
