/*
 * Decides whether a socket address leads back into this machine, and formats one as text. Both
 * functions copy the generic sockaddr into the family's own struct before reading its fields.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace quillor {
namespace {

bool isLocalV4(uint32_t hostOrder) {
  const uint32_t first = hostOrder >> 24;
  return first == 127 || first == 0 || (hostOrder >> 16) == 0xa9fe;  // 169.254/16
}

}  // namespace

bool isLoopbackOrLinkLocal(const sockaddr& addr) {
  if (addr.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &addr, sizeof v4);
    return isLocalV4(ntohl(v4.sin_addr.s_addr));
  }
  if (addr.sa_family != AF_INET6) return false;
  sockaddr_in6 v6;
  std::memcpy(&v6, &addr, sizeof v6);
  const uint8_t* b = v6.sin6_addr.s6_addr;
  // The 0xc0 mask keeps the top two bits of the second byte, so fe80 through febf all match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  bool zero80 = true;
  for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
  // The last four bytes are read as IPv4 only when the first ten are zero. So a prefix such as
  // 64:ff9b:: falls through to false.
  if (!zero80) return false;
  uint32_t tail;
  std::memcpy(&tail, b + 12, 4);
  tail = ntohl(tail);
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, with :: and ::1).
  if (b[10] == 0xff && b[11] == 0xff) return isLocalV4(tail);
  if (b[10] == 0 && b[11] == 0) return isLocalV4(tail);
  return false;
}

std::string socketAddressText(const sockaddr& addr) {
  // Zero-filled, so the text is empty rather than garbage if inet_ntop fails.
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.sa_family == AF_INET) {
    sockaddr_in v4;
    std::memcpy(&v4, &addr, sizeof v4);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return fmt::format("{}:{}", text, ntohs(v4.sin_port));
  }
  if (addr.sa_family == AF_INET6) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &addr, sizeof v6);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
  }
  return "?";
}

}  // namespace quillor
