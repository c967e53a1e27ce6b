// HttpClient: outbound HTTP(S) requests.
//
// http:// URLs are served by our own HTTP/1.1 client (PlainHttp), https://
// URLs by libcurl, which is loaded on the first https request (CurlApi): the
// phone is reached over plain http on the local network and loopback, and
// neither libcurl's start-up cost nor its per-request overhead is paid for
// it. A redirect from http to https hands the rest of the chain to libcurl.
//
// A client holds a default time-out that bounds the whole exchange (connect,
// request, headers and body, not each read) and pools its connections,
// so that sequential requests to the same host reuse the TCP connection.
// `send` blocks until the response body has been read (up to the request's
// limit), the Context ends, or the time-out passes; an ended Context aborts the
// transfer at once.
//
// Only http and https are spoken, on redirects too; any other scheme fails
// before a connection is made. Proxy settings from the environment
// (http_proxy, HTTPS_PROXY, ALL_PROXY, ...) are ignored: the phone is on the
// local network and loopback, and a proxy meant for the internet would cut it
// off. Redirects are followed by default, up to 10 hops (enough for any
// real chain, few enough to stop a loop early);
// the credential headers (Authorization, Proxy-Authorization, Cookie,
// x-api-key, api-key) are dropped when a redirect leaves the scheme, host and
// port of the first URL. Redirects are followed here for both engines, so
// the same rules hold on https. A user and password in the URL are
// sent as Basic authorisation.
//
// Failures are values. The message names the operation (the method with
// only its first letter in capitals), the URL with any password hidden and
// the cause, e.g.
//   Post "http://127.0.0.1:1/mcp/v1/initialize": connection refused
// and the chain can be tested: kCanceled / kDeadlineExceeded when the Context
// ended, kHttpTimeout when the client's time-out passed, kHttpInvalidRequest
// when the request was refused before anything was sent. When libcurl cannot
// be loaded, https requests fail with "https support unavailable: ...".
//
// Thread-safe: many threads may call `send` at once. The client must outlive
// every call of `send`.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

/// The client's (or the request's) time-out passed before the exchange ended.
inline constexpr ErrorKind kHttpTimeout{"client timeout exceeded"};
/// The request was refused before any connection: bad scheme, malformed URL,
/// method or header field.
inline constexpr ErrorKind kHttpInvalidRequest{"invalid request"};

/// Size limit of a response body unless a request names another.
inline constexpr size_t kDefaultMaxBodyBytes = 52'428'800;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// First value of header `name` (case-insensitive); empty when absent.
std::string headerValue(const HttpHeaders& headers, std::string_view name);

/// One outbound request.
struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  /// Sent as given, in order. The client adds Host and Content-Length (and
  /// Basic authorisation for a user in the URL); no Accept, Content-Type,
  /// Expect or User-Agent of its own.
  HttpHeaders headers{};
  /// Sent when not empty, and always (possibly empty) for POST, PUT and PATCH.
  std::string body{};
  /// Replaces the client's time-out for this request; zero means none.
  std::optional<Context::Duration> timeout{};
  /// The body is read up to this many bytes; the rest is not read.
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
  /// Follow 3xx answers with a Location, at most 10 hops, http/https only.
  /// 301/302/303 turn a POST into a GET without body (on http, any method
  /// but GET and HEAD: a redirected form post must not be sent again;
  /// libcurl keeps other method names); 307/308 repeat it. When false the 3xx answer itself is the
  /// response.
  bool followRedirects = true;
  /// Called once, on the sending thread, when the head of the final
  /// response has arrived and before its body is read.
  std::function<void()> onResponseHead{};
  /// When set, a connection is made only to an address this accepts: it is
  /// asked for every address about to be connected, after the name lookup,
  /// on every hop; a pooled connection to an address it refuses is not
  /// reused. When every address is refused the request fails with
  /// "connect to <ip:port>: address not allowed".
  std::function<bool(const sockaddr&)> allowAddress{};
};

/// The answer to a request. Any status is a response, 500 included.
struct HttpResponse {
  int status = 0;
  /// Headers of the final response, in order (after redirects).
  HttpHeaders headers{};
  std::string body{};
  /// The body was longer than the request's limit: `body` holds the first
  /// maxBodyBytes bytes and the rest was not read. Not an error.
  bool truncated = false;
  /// The URL that answered (the last one after redirects).
  std::string url{};
  /// Set when the transfer failed after the headers had arrived (connection
  /// lost, Context ended, time-out while reading the body): `body` holds what
  /// was read until then. It is the failure of reading the body, kept apart
  /// from `send`'s own errors because the request has reached the server and
  /// must not be sent elsewhere again.
  std::optional<Error> bodyError{};

  /// First value of header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const { return headerValue(headers, name); }
};

/// Which code speaks to the server.
enum class HttpEngine {
  kAuto,  ///< our own client for http, libcurl for https
  kCurl,  ///< libcurl for both (tests of the libcurl path without a TLS server)
};

class PlainHttp;
struct HttpUrl;
struct PlainExchange;

class HttpClient {
 public:
  /// `timeout` bounds each whole exchange; zero means no limit.
  explicit HttpClient(Context::Duration timeout = Context::Duration::zero(),
                      HttpEngine engine = HttpEngine::kAuto);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// Sends `req` and reads its response. Fails when no response arrived
  /// (including when `ctx` ends or the time-out passes before the headers);
  /// failures after the headers are reported in the response's `bodyError`.
  Result<HttpResponse> send(const Context::Ptr& ctx, const HttpRequest& req);

  Context::Duration timeout() const { return timeout_; }

 private:
  struct Slot;

  Result<HttpResponse> sendHops(const Context::Ptr& ctx, Context::TimePoint deadline,
                                const HttpRequest& req, HttpUrl url);
  Result<HttpResponse> sendWithCurl(const Context::Ptr& ctx, Context::TimePoint deadline,
                                    const std::string& url, const PlainExchange& call);
  std::unique_ptr<Slot> acquire();
  void release(std::unique_ptr<Slot> slot);

  const Context::Duration timeout_;
  const HttpEngine engine_;
  const std::unique_ptr<PlainHttp> plain_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> idle_;  // libcurl handles; guarded by mu_
};

}  // namespace quillor
