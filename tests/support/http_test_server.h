// HttpTestServer: a small HTTP/1.1 server on a loopback address for tests.
//
// It listens on the address and port the test names (port 0: any free port),
// answers each request with the test's handler, records every request and
// counts connections, so tests can check what a client sent and whether it
// reused its connection. Keep-alive is supported. A handler can also make the
// server misbehave: wait before answering, hang without an answer, close the
// connection without an answer, or send only part of the body.
//
// Each connection is served on its own thread; the handler may run on several
// at once and must be thread-safe. Stopping (or destroying) the server closes
// every connection, ends all waits and hangs, and joins all threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillor::testing {

using TestHeaders = std::vector<std::pair<std::string, std::string>>;

/// A request as the server received it.
struct TestRequest {
  std::string method{};
  std::string target{};  ///< path and query, e.g. "/mcp/v1/outbox?peek=true"
  TestHeaders headers{};
  std::string body{};
  int connection = 0;  ///< number of the connection it came on, from 1

  /// First value of header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

/// What the server does with one request.
struct TestResponse {
  enum class Action {
    kReply,  ///< answer (the default)
    kClose,  ///< close the connection without an answer
    kHang,   ///< never answer; hold the connection until the client or server closes it
  };

  int status = 200;
  TestHeaders headers{};  ///< Content-Length is set from the body
  std::string body{};
  /// Wait this long before acting (cut short when the server stops).
  std::chrono::milliseconds delay{0};
  Action action = Action::kReply;
  /// Send the headers (announcing the whole body) and only this many body
  /// bytes; then hang when `action` is kHang, else close the connection.
  std::optional<size_t> partialBody{};
};

class HttpTestServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  /// Starts listening on `address`:`port`. Without a handler every request
  /// gets 200 with an empty body. Throws when it cannot listen.
  explicit HttpTestServer(Handler handler = {}, const std::string& address = "127.0.0.1",
                          uint16_t port = 0);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  /// Replaces the handler for requests that arrive from now on.
  void setHandler(Handler handler);

  const std::string& address() const;
  uint16_t port() const;
  /// "http://<address>:<port>", without a trailing slash.
  std::string url() const;

  std::vector<TestRequest> requests() const;
  /// Connections accepted so far.
  int connections() const;
  /// Connections still open.
  int openConnections() const;

  /// Waits until at least `n` requests have arrived; false on time-out.
  bool waitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Waits until no connection is open; false on time-out.
  bool waitNoOpenConnections(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  /// Stops listening and closes every connection. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillor::testing
