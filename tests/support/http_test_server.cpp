/*
 * Implements HttpTestServer with an accept thread that starts one thread per connection. Each
 * connection thread parses requests with Beast, records them, asks the handler what to do, and
 * then replies, closes, hangs or sends part of the body. The handler, recorded requests, counters,
 * open fds and thread list live in Impl under one mutex. A condition variable wakes waiters when a
 * request is recorded, a connection leaves or the server stops. stop() sets the flag and shuts
 * down every listed socket and the acceptor so blocked reads and accepts return, then joins the
 * accept thread before the connection threads.
 */
#include "tests/support/http_test_server.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quillor::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Only ASCII letters are folded; every other byte must match exactly, and strings of different
// lengths never match.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads and drops whatever comes until the peer closes or the socket is shut.
void hang(tcp::socket& sock) {
  char buf[4096];
  // read_some fails when the peer closes (end of file) or when stop() shuts the socket down, and
  // either ends the loop.
  boost::system::error_code ec;
  while (!ec) sock.read_some(asio::buffer(buf), ec);
}

}  // namespace

// Returns the first match in the order received; an empty value looks the same as absence here,
// which hasHeader tells apart.
std::string TestRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool TestRequest::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

struct HttpTestServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::string address;
  uint16_t port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                 // guarded by mu
  Handler handler;                       // guarded by mu
  std::vector<TestRequest> requests;     // guarded by mu
  int accepted = 0;                      // guarded by mu
  // Only raw fds are listed, so stop() can shut down sockets that the connection threads own.
  std::map<int, int> openFds;            // connection number -> fd; guarded by mu
  std::vector<std::thread> connThreads;  // guarded by mu

  // The lock is taken after accept returns, so once stop() has set the flag no further thread is
  // added and stop() may join connThreads after this thread ends. An accept error while running is
  // skipped and accepting goes on.
  void acceptLoop() {
    for (;;) {
      tcp::socket sock(ioc);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      std::lock_guard<std::mutex> g(mu);
      if (stopping) break;
      if (ec) continue;
      // Numbers start at 1 and count every connection accepted, closed ones included.
      int number = ++accepted;
      openFds[number] = sock.native_handle();
      connThreads.emplace_back(
          [this, s = std::move(sock), number]() mutable { serve(std::move(s), number); });
    }
  }

  // Waits `d` unless the server stops first; false when it stopped.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu);
    // The predicate returns true when stopping was set, so the result is negated; a plain time-out
    // returns true.
    return !cv.wait_for(lk, d, [&] { return stopping; });
  }

  // Records the request and copies the handler under the lock, then calls the copy outside it. A
  // slow handler therefore blocks neither other connections nor the waits, and setHandler affects
  // only later requests. With no handler the default response is 200 with an empty body, and a
  // handler that throws gives 500 with its message.
  TestResponse answer(const TestRequest& req) {
    Handler h;
    {
      std::lock_guard<std::mutex> g(mu);
      requests.push_back(req);
      h = handler;
    }
    cv.notify_all();
    if (!h) return TestResponse{};
    try {
      return h(req);
    } catch (const std::exception& e) {
      return TestResponse{.status = 500, .body = std::string("handler threw: ") + e.what()};
    }
  }

  // Erasing the fd under the lock before closing the socket keeps stop() from shutting down an fd
  // number the system may hand out again.
  void serve(tcp::socket sock, int number) {
    try {
      serveRequests(sock, number);
    } catch (const std::exception&) {
      // A response Beast refuses to write ends the connection.
    }
    {
      std::lock_guard<std::mutex> g(mu);
      openFds.erase(number);
    }
    cv.notify_all();
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  void serveRequests(tcp::socket& sock, int number) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      // A Beast parser reads one message, so a new one is made for each request; buf persists
      // because it may already hold bytes of the next pipelined request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read(sock, buf, parser, ec);
      // End of file, a parse error or a shut-down socket ends the connection without a reply.
      if (ec) break;
      const auto& msg = parser.get();

      TestRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
      req.body = msg.body();
      req.connection = number;
      TestResponse out = answer(req);

      if (out.delay.count() > 0 && !pause(out.delay)) break;
      // With partialBody set, kClose and kHang are applied only after the partial write below.
      if (!out.partialBody && out.action == TestResponse::Action::kClose) break;
      if (!out.partialBody && out.action == TestResponse::Action::kHang) {
        hang(sock);
        break;
      }

      // Starts from what the request's version and Connection header imply. A handler's Connection
      // header is not copied; its value only turns keep-alive off, and res.keep_alive writes the
      // header.
      bool keepAlive = msg.keep_alive();
      http::response<http::string_body> res;
      res.version(msg.version());
      res.result(static_cast<unsigned>(out.status));
      for (const auto& [k, v] : out.headers) {
        if (equalsIgnoreCase(k, "Connection")) {
          if (equalsIgnoreCase(v, "close")) keepAlive = false;
          continue;
        }
        res.insert(k, v);
      }
      // These statuses carry no body.
      bool bodyless = out.status < 200 || out.status == 204 || out.status == 304;
      if (!bodyless) res.body() = out.body;
      res.keep_alive(keepAlive);
      // Sets the framing headers from the full body, so the head announces every byte even when
      // only part is sent below.
      res.prepare_payload();

      // The serializer writes only the head, then the body prefix is written raw. For example, a
      // 100-byte body with partialBody 10 announces 100 bytes and sends 10. The min keeps a
      // partialBody larger than the body within it.
      if (out.partialBody) {
        http::response_serializer<http::string_body> sr(res);
        http::write_header(sock, sr, ec);
        size_t n = std::min(*out.partialBody, out.body.size());
        if (!ec) asio::write(sock, asio::buffer(out.body.data(), n), ec);
        if (!ec && out.action == TestResponse::Action::kHang) hang(sock);
        break;
      }
      http::write(sock, res, ec);
      // Loops to read the next request on the same connection only after a successful keep-alive
      // exchange.
      if (ec || !keepAlive) break;
    }
  }
};

// The throwing overloads of open, bind and listen make a failure throw before any thread starts.
// reuse_address lets a fixed port be bound again soon after a previous server on it closed. With
// port 0, local_endpoint gives the port actually chosen.
HttpTestServer::HttpTestServer(Handler handler, const std::string& address, uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  tcp::endpoint ep(asio::ip::make_address(address), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->address = address;
  impl_->port = impl_->acceptor.local_endpoint().port();
  // The raw Impl pointer stays valid because the destructor joins every thread before impl_ is
  // freed.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

HttpTestServer::~HttpTestServer() { stop(); }

// The sockets are shut down under the lock so no connection can erase and close its fd meanwhile.
// Shutting down the acceptor's fd makes the blocked accept return, so acceptLoop sees stopping.
// The acceptor is closed only after its thread has ended.
void HttpTestServer::stop() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting a socket down wakes a thread blocked on it; the fds stay valid
    // while listed, since a connection leaves the list before it closes.
    for (const auto& [number, fd] : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptThread.join();
  // No thread is added once the accept loop has ended.
  for (auto& t : impl_->connThreads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpTestServer::setHandler(Handler handler) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->handler = std::move(handler);
}

const std::string& HttpTestServer::address() const { return impl_->address; }

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url() const {
  bool v6 = impl_->address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->address + "]" : impl_->address) + ":" +
         std::to_string(impl_->port);
}

std::vector<TestRequest> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

int HttpTestServer::connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

int HttpTestServer::openConnections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return static_cast<int>(impl_->openFds.size());
}

bool HttpTestServer::waitRequests(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  // answer() notifies after each request it records, and the predicate is rechecked under the lock
  // at each wake.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->requests.size() >= n; });
}

bool HttpTestServer::waitNoOpenConnections(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->openFds.empty(); });
}

}  // namespace quillor::testing
