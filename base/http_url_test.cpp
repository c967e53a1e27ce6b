#include "base/http_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillor {
namespace {

TEST(HttpUrl, ParsesWhatARequestNeeds) {
  struct Case {
    std::string url;
    std::string host;
    uint16_t port;
    std::string hostHeader;
    std::string target;
    std::string userinfo;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/mcp/v1/tools?x=1", "127.0.0.1", 8080, "127.0.0.1:8080",
       "/mcp/v1/tools?x=1", ""},
      {"http://Phone.Local", "phone.local", 80, "phone.local", "/", ""},
      {"HTTP://host:80/p", "host", 80, "host", "/p", ""},
      {"https://api.example.com/v1/messages", "api.example.com", 443, "api.example.com",
       "/v1/messages", ""},
      {"http://host:/p", "host", 80, "host", "/p", ""},
      {"http://host?q=1#frag", "host", 80, "host", "/?q=1", ""},
      {"http://host/a/./b/../c#x", "host", 80, "host", "/a/c", ""},
      {"http://host/a/..", "host", 80, "host", "/", ""},
      {"http://host/../../x", "host", 80, "host", "/x", ""},
      {"http://host/%C3%A9\xC3\xA9", "host", 80, "host", "/%C3%A9%C3%A9", ""},
      {"http://[::1]:9/x", "::1", 9, "[::1]:9", "/x", ""},
      {"http://[FE80::1%25eth0]/", "fe80::1%eth0", 80, "[fe80::1]", "/", ""},
      {"http://u:p%40w@host:81/", "host", 81, "host:81", "/", "u:p%40w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseHttpUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->userinfo, c.userinfo);
  }
  auto creds = parseHttpUrl("http://us%20er:p%40ss:w@h/");
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(urlCredentials(*creds), "us er:p@ss:w");
}

TEST(HttpUrl, RefusesMalformedUrls) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://host/", "unsupported protocol scheme \"ftp\""},
      {"/path", "unsupported protocol scheme \"\""},
      {"http:host", "invalid URL: missing \"//\" after the scheme"},
      {"http:///path", "invalid URL: missing host"},
      {"http://:80/", "invalid URL: missing host"},
      {"http://[::1", "invalid URL: missing ']' in host"},
      {"http://[::1]x/", "invalid URL: unexpected text after ']'"},
      {"http://[zz::1]/", "invalid URL: bad IPv6 address"},
      {"http://host:0/", "invalid URL: invalid port \"0\""},
      {"http://host:65536/", "invalid URL: invalid port \"65536\""},
      {"http://host:8a/", "invalid URL: invalid port \"8a\""},
      {"http://ho st/", "invalid URL: space or control character in URL"},
      {"http://host/a\r\nX: y", "invalid URL: space or control character in URL"},
      {"http://ho<st/", "invalid URL: invalid character in host \"ho<st\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseHttpUrl(c.url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(HttpUrl, ResolvesLocations) {
  auto base = parseHttpUrl("http://u:p@h:8/a/b/c?q=1");
  ASSERT_TRUE(base.has_value());
  struct Case {
    std::string ref;
    std::string want;  // after parsing
  };
  const Case cases[] = {
      {"https://other/x", "https://other/x"},
      {"HTTP://other:9/x?y", "http://other:9/x?y"},
      {"//other/p", "http://other/p"},
      {"/abs", "http://u:p@h:8/abs"},
      {"rel", "http://u:p@h:8/a/b/rel"},
      {"rel/../x", "http://u:p@h:8/a/b/x"},
      {"../up", "http://u:p@h:8/a/up"},
      {"../../../../top", "http://u:p@h:8/top"},
      {"?q=2", "http://u:p@h:8/a/b/c?q=2"},
      {"#frag", "http://u:p@h:8/a/b/c?q=1"},
      {"", "http://u:p@h:8/a/b/c?q=1"},
      {" /spaced path ", "http://u:p@h:8/spaced%20path"},
      {"/caf\xC3\xA9", "http://u:p@h:8/caf%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto u = parseHttpUrl(resolveUrlReference(*base, c.ref));
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->str(), c.want);
  }
  EXPECT_EQ(urlScheme(resolveUrlReference(*base, "file:///etc/passwd")), "file");
}

TEST(HttpUrl, OriginsAndRedaction) {
  auto a = parseHttpUrl("http://h:80/x");
  auto b = parseHttpUrl("http://H/y");
  auto c = parseHttpUrl("https://h:80/x");
  auto d = parseHttpUrl("http://h:81/x");
  EXPECT_TRUE(sameOrigin(*a, *b));
  EXPECT_FALSE(sameOrigin(*a, *c));
  EXPECT_FALSE(sameOrigin(*a, *d));

  EXPECT_EQ(redactUrl("http://user:secret@h/p"), "http://user:***@h/p");
  EXPECT_EQ(redactUrl("http://user@h/p"), "http://user@h/p");
  EXPECT_EQ(redactUrl("http://h/p?a=b@c:d"), "http://h/p?a=b@c:d");
}

TEST(HttpUrl, PercentDecodesStrictlyOrLeniently) {
  struct Case {
    std::string in;
    std::string lenient;
    std::optional<std::string> strict;  // none: refused
  };
  const Case cases[] = {
      {"", "", ""},
      {"plain/path", "plain/path", "plain/path"},
      {"a%20b", "a b", "a b"},
      {"%2e%2E/%2F", "..//", "..//"},
      {"%C3%A9", "\xC3\xA9", "\xC3\xA9"},
      {"%00x", std::string("\0x", 2), std::string("\0x", 2)},
      {"%41%", "A%", std::nullopt},
      {"%4", "%4", std::nullopt},
      {"%zz", "%zz", std::nullopt},
      {"%%41", "%A", std::nullopt},
      {"100%", "100%", std::nullopt},
      {"+", "+", "+"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percentDecode(c.in, PercentEscapes::kLenient), c.lenient) << c.in;
    EXPECT_EQ(percentDecode(c.in, PercentEscapes::kStrict), c.strict) << c.in;
  }
}

}  // namespace
}  // namespace quillor
