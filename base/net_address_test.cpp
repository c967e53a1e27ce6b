/*
 * Checks the local-address test against a table of addresses. The table covers plain IPv4 and
 * IPv6, mapped and compatible forms, and neighbours just outside each range. It also checks the
 * text form for both families.
 */
#include "base/net_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

namespace quillor {
namespace {

// Tries IPv4 first, then IPv6, writing into a zeroed sockaddr_storage that fits either. An
// unparsable string fails the test and returns family 0, which the check reports as false.
sockaddr_storage address(const std::string& ip, uint16_t port = 80) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
  } else {
    ADD_FAILURE() << ip;
  }
  return ss;
}

TEST(NetAddress, LoopbackLinkLocalAndUnspecifiedInEveryForm) {
  struct Case {
    const char* ip;
    bool local;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"127.255.3.4", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"::127.0.0.1", true},
      {"10.0.0.1", false},
      {"192.168.1.5", false},
      {"169.253.255.255", false},
      {"169.255.0.1", false},
      {"128.0.0.1", false},
      {"8.8.8.8", false},
      {"1.0.0.0", false},
      {"::2:0:0:1", false},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", false},
  };
  for (const Case& c : cases) {
    sockaddr_storage ss = address(c.ip);
    EXPECT_EQ(isLoopbackOrLinkLocal(reinterpret_cast<const sockaddr&>(ss)), c.local) << c.ip;
  }
  // Only sa_family is read for this family, so a bare sockaddr is enough to reach the other-family
  // branch.
  sockaddr unix{};
  unix.sa_family = AF_UNIX;
  EXPECT_FALSE(isLoopbackOrLinkLocal(unix));
}

TEST(NetAddress, Text) {
  sockaddr_storage v4 = address("127.0.0.1", 9099);
  sockaddr_storage v6 = address("::ffff:127.0.0.1", 443);
  EXPECT_EQ(socketAddressText(reinterpret_cast<const sockaddr&>(v4)), "127.0.0.1:9099");
  // A mapped address keeps its IPv6 spelling and brackets; it is not printed as IPv4.
  EXPECT_EQ(socketAddressText(reinterpret_cast<const sockaddr&>(v6)), "[::ffff:127.0.0.1]:443");
}

}  // namespace
}  // namespace quillor
