// HttpUrl: the parts of an http or https URL that a request is made from,
// and the resolution of a redirect's Location against the URL it came from.
//
// Parsing is strict where a mistake would reach the wire (spaces and control
// characters, the host, the port) and otherwise leaves the text alone: the
// path loses its "." and ".." segments (a server must not be asked for a
// file above its root) and the fragment is dropped (it names a place in
// the page, not a resource); non-ASCII bytes are percent-encoded.
//
// The parser is our own rather than Boost.URL's: the 1.81 release reads
// "http://host:8a/" as port 8 with the path "a/" and "http://[::1]x/" as a
// path after the address, keeps ".." segments that climb above the root,
// refuses IPv6 zones ("[fe80::1%25eth0]") and the non-ASCII bytes real
// links carry. Boost.URL's hex digits serve the percent-decoder.
//
// Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillor {

struct HttpUrl {
  std::string scheme{};      ///< "http" or "https", lower case
  std::string authority{};   ///< as written: [userinfo@]host[:port]
  std::string userinfo{};    ///< as written (percent-encoded), without the '@'; empty when none
  std::string host{};        ///< lower case; an IPv6 address without brackets, zone decoded
  uint16_t port = 0;         ///< the port to connect to (the scheme's when none is written)
  std::string hostHeader{};  ///< the Host field: host, IPv6 in brackets, ":port" unless default
  std::string target{};      ///< path and query as the request line carries them; starts with '/'

  /// scheme://authority/target, without the fragment.
  std::string str() const { return scheme + "://" + authority + target; }
};

/// The scheme of `url`: letters, digits and "+-." before the first ':',
/// starting with a letter; lower case; "" when there is none (a relative
/// reference, or text that is no URL).
std::string urlScheme(std::string_view url);

/// Parses an absolute http or https URL. Failures read "invalid URL: ..."
/// or "unsupported protocol scheme \"x\"".
Result<HttpUrl> parseHttpUrl(std::string_view url);

/// The absolute URL that `ref` (a Location value) names relative to `base`.
/// Spaces, control characters and non-ASCII bytes in `ref` are
/// percent-encoded; the result still has to be parsed.
std::string resolveUrlReference(const HttpUrl& base, std::string_view ref);

/// The URL as error texts show it: a password in the user part becomes "***".
std::string redactUrl(std::string_view url);

/// True when both name the same scheme, host and port.
bool sameOrigin(const HttpUrl& a, const HttpUrl& b);

/// "user:password" of the user part, percent-decoded.
std::string urlCredentials(const HttpUrl& url);

/// What percentDecode does with a "%" that is not followed by two hex digits.
enum class PercentEscapes {
  /// Keeps it as it is: for text that is only looked at, or that a server
  /// sent and we take as it comes.
  kLenient,
  /// Refuses the whole text: for a request target, where a malformed
  /// escape means the request itself is malformed.
  kStrict,
};

/// `s` with every %XX (two hex digits, either case) replaced by its byte.
/// None only when `escapes` is kStrict and an escape is malformed.
std::optional<std::string> percentDecode(std::string_view s, PercentEscapes escapes);

/// True when `s` is an HTTP token (a method or a header field name): one or
/// more letters, digits and !#$%&'*+-.^_`|~.
bool isHttpToken(std::string_view s);

/// `s` without the spaces and tabs HTTP allows around header values.
std::string_view trimHttpSpace(std::string_view s);

}  // namespace quillor
