// RawHttpServer: a loopback server that answers each request with the exact
// bytes a test scripts, for answers a well-behaved server never gives:
// malformed heads, chunk extensions and trailers, bodies cut short, a close
// right after a keep-alive answer.
//
// A request is read up to the blank line of its head, plus a body of its
// Content-Length. The handler gets it as received and returns the bytes to
// write and whether to close the connection afterwards. Each connection is
// served on its own thread. Stopping (or destroying) the server closes every
// connection and joins all threads. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillor::testing {

struct RawReply {
  std::string bytes{};
  bool close = false;  ///< close the connection after writing
  /// Written after `bytes` and a pause of `lateAfter` (a late stray answer).
  std::string late{};
  std::chrono::milliseconds lateAfter{0};
};

class RawHttpServer {
 public:
  /// `request` is the head and body as received; `connection` counts from 1.
  using Handler = std::function<RawReply(const std::string& request, int connection)>;

  /// Listens on `address` ("127.0.0.1" or "::1") at a free port. Throws when
  /// it cannot.
  explicit RawHttpServer(Handler handler, const std::string& address = "127.0.0.1");
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  /// "http://<address>:<port>", IPv6 in brackets.
  std::string url() const;
  uint16_t port() const;

  /// Every request received, in order.
  std::vector<std::string> requests() const;
  /// Connections accepted so far.
  int connections() const;
  /// Waits until the server has written at least `n` replies whole, late
  /// bytes included.
  bool waitReplied(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Waits until the server has closed at least `n` connections.
  bool waitClosed(int n, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// Stops listening and closes every connection. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillor::testing
