// PlainHttp: HTTP/1.1 over TCP for http:// URLs, without libcurl.
//
// `roundTrip` makes one exchange: it takes an idle connection to the URL's
// host and port from the pool, or connects (names looked up with
// getaddrinfo, 30 s to connect), writes the request head and body with one
// sendmsg, and reads the response: status line, headers (1 MiB at most),
// then the body framed by Content-Length, chunked coding or the end of the
// connection. Up to five interim 1xx responses are skipped; a sixth fails
// the exchange. Redirects are the caller's.
//
// The response is framed by Boost.Beast's parser (HttpResponseReader), fed
// from the connection's own buffer. A connection goes back to the pool (8
// per host and port) when its response was read to the end, neither side
// asked to close it and no byte beyond the response is buffered or waiting
// in the socket; an idle connection that has become readable (stray bytes or
// an end of file) is closed instead of reused. A pooled connection that
// turns out dead (closed or reset before any byte of the response) is
// dropped and the request sent once more on a fresh one only when that is
// safe: for GET and HEAD, or when no byte of the request had left.
//
// Waits are poll() on the socket and on the calling thread's eventfd, which
// the request's Context signals when it ends, so a cancel from another thread
// ends the wait at once. Sockets and the eventfd are close-on-exec; writes
// never raise SIGPIPE.
//
// Thread-safe: many threads may call roundTrip at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_url.h"

namespace quillor {

/// One request on one URL.
struct PlainExchange {
  const HttpUrl* url = nullptr;
  std::string_view method{};
  /// Sent in order after Host (unless one of them is a Host). Content-Length
  /// and Transfer-Encoding among them are not sent: the body is framed here.
  const HttpHeaders* headers = nullptr;
  std::string_view body{};
  /// Send Content-Length and the body, even when empty.
  bool sendBody = false;
  size_t maxBodyBytes = 0;
  /// A 301, 302, 303, 307 or 308 answer with a Location is a hop, not the
  /// response: its body is read (up to 64 KiB) and dropped, and a time-out
  /// or cancel while reading it counts as one before the headers.
  bool followRedirects = false;
  /// Called when the head of the response (not of a hop) has arrived.
  const std::function<void()>* onResponseHead = nullptr;
  /// HttpRequest::allowAddress; none or empty: any address.
  const std::function<bool(const sockaddr&)>* allowAddress = nullptr;
};

/// The statuses whose Location is followed.
bool isFollowedRedirect(int status);

class PlainHttp {
 public:
  PlainHttp();
  ~PlainHttp();
  PlainHttp(const PlainHttp&) = delete;
  PlainHttp& operator=(const PlainHttp&) = delete;

  /// Sends the request and reads its response. `deadline` is the client's
  /// time-out (TimePoint::max() for none); the Context's deadline counts too.
  /// Fails with the bare reason when no response arrived: "connection
  /// refused", the Context's error, kHttpTimeout, ... Failures after the
  /// response head are the response's bodyError.
  Result<HttpResponse> roundTrip(const Context::Ptr& ctx, Context::TimePoint deadline,
                                 const PlainExchange& x);

  /// Connections waiting in the pool.
  size_t idleConnections() const;

 private:
  struct Conn;
  class Call;

  Result<HttpResponse> exchange(Call& call, const PlainExchange& x);
  std::unique_ptr<Conn> takeIdle(const HttpUrl& url,
                                 const std::function<bool(const sockaddr&)>* allow);
  void putIdle(std::unique_ptr<Conn> conn);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by mu_; the most recently used last
};

}  // namespace quillor
