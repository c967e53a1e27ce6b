#include "base/http_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/url/grammar/hexdig_chars.hpp>
#include <cstring>

#include "base/text_format.h"

namespace quillor {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters a host name may hold: RFC 3986's unreserved set.
bool isHostChar(char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

bool isSpaceOrControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

}  // namespace

std::optional<std::string> percentDecode(std::string_view s, PercentEscapes escapes) {
  using boost::urls::grammar::hexdig_value;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    const int hi = i + 2 < s.size() ? hexdig_value(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexdig_value(s[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (escapes == PercentEscapes::kStrict) {
      return std::nullopt;
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

// Writes bytes that may not appear on the wire as %XX; `alsoSpace` covers
// spaces and control characters too.
std::string percentEncodeUnsafe(std::string_view s, bool alsoSpace) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (alsoSpace && isSpaceOrControl(c))) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool needsEncoding(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Drops the last segment of `out` together with its '/'.
void popSegment(std::string& out) {
  size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  if (in.find("/.") == std::string_view::npos && !in.starts_with('.')) return std::string(in);
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      popSegment(out);
    } else if (in == "/..") {
      in = "/";
      popSegment(out);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t end = in.find('/', 1);
      if (end == std::string_view::npos) end = in.size();
      out.append(in.substr(0, end));
      in.remove_prefix(end);
    }
  }
  return out;
}

std::unexpected<Error> invalid(std::string_view why) {
  return std::unexpected(Error(fmt::format("invalid URL: {}", why)));
}

}  // namespace

std::string urlScheme(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) {
      std::string s(url.substr(0, i));
      for (char& ch : s) ch = asciiLower(ch);
      return s;
    }
    return "";
  }
  return "";
}

Result<HttpUrl> parseHttpUrl(std::string_view s) {
  HttpUrl u;
  u.scheme = urlScheme(s);
  if (u.scheme != "http" && u.scheme != "https") {
    return std::unexpected(Error(fmt::format("unsupported protocol scheme \"{}\"", u.scheme)));
  }
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return isSpaceOrControl(static_cast<unsigned char>(c)); })) {
    return invalid("space or control character in URL");
  }
  std::string_view rest = s.substr(u.scheme.size() + 1);
  if (!rest.starts_with("//")) return invalid("missing \"//\" after the scheme");
  rest.remove_prefix(2);
  size_t authEnd = rest.find_first_of("/?#");
  if (authEnd == std::string_view::npos) authEnd = rest.size();
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view pathQuery = rest.substr(authEnd);
  pathQuery = pathQuery.substr(0, pathQuery.find('#'));
  u.authority = authority;

  std::string_view hostPort = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    hostPort = authority.substr(at + 1);
  }

  std::string_view portText;
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    std::string_view literal = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return invalid("unexpected text after ']'");
    if (!after.empty()) portText = after.substr(1);
    // A zone is written "%25name".
    std::string_view zone;
    if (size_t pct = literal.find('%'); pct != std::string_view::npos) {
      zone = literal.substr(pct);
      literal = literal.substr(0, pct);
      if (!zone.starts_with("%25") || zone.size() == 3 ||
          !std::all_of(zone.begin() + 3, zone.end(), isHostChar)) {
        return invalid("bad IPv6 zone");
      }
    }
    std::string addr(literal);
    in6_addr unused{};
    if (inet_pton(AF_INET6, addr.c_str(), &unused) != 1) return invalid("bad IPv6 address");
    for (char& c : addr) c = asciiLower(c);
    u.host = addr;
    if (!zone.empty()) u.host += "%" + std::string(zone.substr(3));
    u.hostHeader = "[" + addr + "]";
  } else {
    std::string_view host = hostPort;
    if (size_t colon = hostPort.rfind(':'); colon != std::string_view::npos) {
      host = hostPort.substr(0, colon);
      portText = hostPort.substr(colon + 1);
    }
    if (host.empty()) return invalid("missing host");
    if (!std::all_of(host.begin(), host.end(), isHostChar)) {
      return invalid(fmt::format("invalid character in host \"{}\"", host));
    }
    u.host.assign(host);
    for (char& c : u.host) c = asciiLower(c);
    u.hostHeader = u.host;
  }

  const uint16_t defaultPort = u.scheme == "https" ? 443 : 80;
  u.port = defaultPort;
  if (!portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit)) {
      return invalid(fmt::format("invalid port \"{}\"", portText));
    }
    unsigned long p = std::stoul(std::string(portText));
    if (p == 0 || p > 65535) return invalid(fmt::format("invalid port \"{}\"", portText));
    u.port = static_cast<uint16_t>(p);
  }
  if (u.port != defaultPort) u.hostHeader += ":" + std::to_string(u.port);

  size_t q = pathQuery.find('?');
  std::string_view path = pathQuery.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : pathQuery.substr(q);
  u.target = path.empty() ? std::string("/") : removeDotSegments(path);
  if (!u.target.starts_with('/')) u.target.insert(0, 1, '/');
  u.target.append(query);
  if (needsEncoding(u.target)) u.target = percentEncodeUnsafe(u.target, false);
  return u;
}

std::string resolveUrlReference(const HttpUrl& base, std::string_view ref) {
  while (!ref.empty() && isSpaceOrControl(static_cast<unsigned char>(ref.front()))) {
    ref.remove_prefix(1);
  }
  while (!ref.empty() && isSpaceOrControl(static_cast<unsigned char>(ref.back()))) {
    ref.remove_suffix(1);
  }
  std::string r = percentEncodeUnsafe(ref, true);
  if (!urlScheme(r).empty()) return r;
  if (r.starts_with("//")) return base.scheme + ":" + r;
  std::string_view basePath = std::string_view(base.target).substr(0, base.target.find('?'));
  std::string out = base.scheme + "://" + base.authority;
  if (r.empty() || r.starts_with('#')) {
    out += base.target;
  } else if (r.starts_with('/')) {
    out += r;
  } else if (r.starts_with('?')) {
    out.append(basePath).append(r);
  } else {
    out.append(basePath.substr(0, basePath.rfind('/') + 1)).append(r);
  }
  return out;
}

std::string redactUrl(std::string_view url) {
  size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  start += 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return fmt::format("{}:***{}", url.substr(0, colon), url.substr(at));
}

bool sameOrigin(const HttpUrl& a, const HttpUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string urlCredentials(const HttpUrl& url) {
  std::string_view info = url.userinfo;
  size_t colon = info.find(':');
  auto decoded = [](std::string_view s) { return *percentDecode(s, PercentEscapes::kLenient); };
  std::string user = decoded(info.substr(0, colon));
  std::string password =
      colon == std::string_view::npos ? std::string() : decoded(info.substr(colon + 1));
  return user + ":" + password;
}

std::string_view trimHttpSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isHttpToken(std::string_view s) {
  auto tokenChar = [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  };
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

}  // namespace quillor
