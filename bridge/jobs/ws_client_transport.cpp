#include "bridge/jobs/ws_client_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/http_url.h"
#include "base/malloc_tuning.h"

namespace quillor {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// The end of one operation run on the io thread, waited for by its caller.
struct Completion {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;             // guarded by mu
  std::optional<Error> failure;  // guarded by mu
  std::string data;              // guarded by mu

  void finish(std::optional<Error> err, std::string text = {}) {
    std::lock_guard<std::mutex> g(mu);
    failure = std::move(err);
    data = std::move(text);
    done = true;
    cv.notify_all();
  }
  // Waits until done, `ctx` ends or `timeout` passes; true when done.
  bool wait(const Context::Ptr& ctx, std::optional<Context::Duration> timeout = std::nullopt) {
    return waitCondition(
        ctx, mu, cv, [this] { return done; }, timeout);
  }
  void waitDone() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [this] { return done; });
  }
};

std::string errorText(const error_code& ec) {
  if (ec == websocket::error::message_too_big) return "message too big";
  if (ec == beast::error::timeout) return "the phone sent nothing, not even a pong, for too long";
  if (ec == websocket::error::closed) return fmt::format("websocket: close received");
  if (ec == net::error::eof || ec == beast::errc::make_error_code(beast::errc::connection_reset)) {
    return fmt::format("connection closed by peer ({})", ec.message());
  }
  return ec.message();
}

// The stream's view of the string a message is read into (a dynamic buffer
// as Beast reads one). The stream asks for room for all that is left of the
// frame before each piece it reads from the socket; Asio's string buffer
// then grows the string to that size and cuts it back after the piece,
// clearing the rest of a frame of many megabytes again for every piece it
// reads. Here the string grows once, without being cleared (the socket's
// bytes fill it), and is cut to what was read at the end (finish).
class ReadInto {
 public:
  using const_buffers_type = net::const_buffer;
  using mutable_buffers_type = net::mutable_buffer;

  /// `spare`, when given: the memory of a spent message, taken for a
  /// message that needs more room than the string has.
  ReadInto(std::string& text, std::string* spare) : text_(text), spare_(spare) { text_.clear(); }

  size_t size() const { return size_; }
  size_t max_size() const { return text_.max_size(); }
  size_t capacity() const { return std::max(text_.capacity(), text_.size()); }
  const_buffers_type data() const { return net::buffer(text_.data(), size_); }
  mutable_buffers_type prepare(size_t n) {
    if (n > max_size() - size_) throw std::length_error("message too long");
    // A large message only: a small one leaves the memory for the next.
    if (spare_ != nullptr && size_ + n >= kLargeBufferBytes && text_.capacity() < size_ + n &&
        spare_->capacity() >= size_ + n) {
      spare_->assign(text_.data(), size_);
      text_.swap(*spare_);
      *spare_ = std::string();
    }
    if (text_.size() < size_ + n) {
      // A large message leaves room to spare, so that its memory can take
      // a somewhat larger one later (reuse).
      if (size_ + n >= kLargeBufferBytes && text_.capacity() < size_ + n) {
        text_.reserve(size_ + n + (size_ + n) / 16);
      }
      text_.resize_and_overwrite(size_ + n, [](char*, size_t room) { return room; });
    }
    return net::buffer(text_.data() + size_, n);
  }
  void commit(size_t n) { size_ += std::min(n, text_.size() - size_); }
  void consume(size_t n) {
    n = std::min(n, size_);
    text_.erase(0, n);
    size_ -= n;
  }
  /// The string holds what was read, and nothing more.
  void finish() { text_.resize(size_); }

 private:
  std::string& text_;
  std::string* spare_;
  size_t size_ = 0;  // read so far; the string may be longer
};

// The TLS layer is Asio's own stream (its WebSocket teardown comes from
// <boost/beast/websocket/ssl.hpp>): with Beast's ssl_stream wrapper, clang
// finds two equally good async_teardown overloads and refuses to compile.
template <bool TLS>
using WsStream = std::conditional_t<TLS, websocket::stream<ssl::stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

template <bool TLS>
class Conn final : public WSConnection {
 public:
  explicit Conn(const WSDialOptions& opts)
      : guard_(net::make_work_guard(io_)), sslCtx_(ssl::context::tls_client), ws_(makeStream()) {
    ws_.read_message_max(opts.readLimit);
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Conn() override {
    close();
    guard_.reset();
    thread_.join();
  }

  Status setupTls(const std::string& host, const std::string& caFile) {
    if constexpr (TLS) {
      error_code ec;
      if (caFile.empty()) {
        sslCtx_.set_default_verify_paths(ec);
      } else {
        sslCtx_.load_verify_file(caFile, ec);
      }
      if (ec) return failf("tls: load trusted certificates: {}", ec.message());
      // The stream's SSL object exists already: set the check on it.
      auto& tls = ws_.next_layer();
      tls.set_verify_mode(ssl::verify_peer);
      // Server names are host names; an address literal is sent without one.
      error_code notAddress;
      (void)net::ip::make_address(host, notAddress);
      if (notAddress && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        return fail("tls: set server name");
      }
      tls.set_verify_callback(ssl::host_name_verification(host));
    }
    return {};
  }

  // Connects and shakes hands; runs on the io thread as a coroutine.
  Status handshake(const Context::Ptr& ctx, const HttpUrl& u, const std::string& authorization,
                   std::chrono::steady_clock::duration idleTimeout) {
    auto c = std::make_shared<Completion>();
    net::co_spawn(io_, handshakeSteps(u, authorization, idleTimeout), [c](std::exception_ptr ep) {
      if (!ep) return c->finish(std::nullopt);
      try {
        std::rethrow_exception(ep);
      } catch (const StepError& e) {
        c->finish(Error(e.what(), e.refused ? &kWSAuthRefused : nullptr));
      } catch (const std::exception& e) {
        c->finish(Error(e.what()));
      }
    });
    if (Result<std::string> r = finishOp(ctx, c); !r) return std::unexpected(r.error());
    return {};
  }

  Result<std::string> read(const Context::Ptr& ctx) override {
    auto c = std::make_shared<Completion>();
    net::post(io_, [this, c] {
      if (closed_) return c->finish(Error("use of closed network connection"));
      // The message is read straight into the string the caller gets: once
      // the frame's header is in, the stream asks for room for the rest of
      // it in one piece, so a message of many megabytes is allocated once,
      // at its size, and neither copied nor kept here afterwards.
      auto in = std::make_shared<Incoming>(&spare_);
      ws_.async_read(in->buffer, [c, in](error_code ec, size_t) {
        if (ec == beast::error::timeout) return c->finish(Error(errorText(ec), &kWSPeerSilent));
        if (ec) return c->finish(Error(errorText(ec)));
        in->buffer.finish();
        c->finish(std::nullopt, std::move(in->text));
      });
    });
    return finishOp(ctx, c);
  }

  std::unique_ptr<PendingWrite> queueWrite(std::string text) override {
    auto c = std::make_shared<Completion>();
    {
      // Queued here, on the caller's thread, so that the order of the calls
      // is the order on the wire; the io thread only takes them off.
      std::lock_guard<std::mutex> g(queueMu_);
      queue_.push_back({std::move(text), c});
    }
    net::post(io_, [this] {
      if (!writing_) writeNext();
    });
    return std::make_unique<Waiting>(*this, std::move(c));
  }

  void close() override {
    net::post(io_, [this] { closeNow(); });
  }

  void reuse(std::string text) override {
    if (text.capacity() < kLargeBufferBytes) return;
    net::post(io_, [this, text = std::move(text)]() mutable { spare_ = std::move(text); });
  }

 private:
  struct StepError : std::runtime_error {
    explicit StepError(const std::string& what, bool refused = false)
        : std::runtime_error(what), refused(refused) {}
    bool refused;  // the phone refused the authorisation
  };
  struct Pending {
    std::string text;
    std::shared_ptr<Completion> done;
  };
  class Waiting final : public PendingWrite {
   public:
    Waiting(Conn& conn, std::shared_ptr<Completion> c) : conn_(conn), c_(std::move(c)) {}
    Status wait(std::chrono::steady_clock::duration timeout) override {
      if (!c_->wait(Context::background(), timeout)) {
        // The frame may be half out: nothing more can be written after it.
        conn_.close();
        c_->waitDone();
        return fail("i/o timeout");
      }
      std::lock_guard<std::mutex> g(c_->mu);
      if (c_->failure) return std::unexpected(*c_->failure);
      return {};
    }

   private:
    Conn& conn_;
    std::shared_ptr<Completion> c_;
  };
  // One message being read: the string and the stream's view of it.
  struct Incoming {
    explicit Incoming(std::string* spare) : buffer(text, spare) {}
    std::string text;
    ReadInto buffer;
  };

  WsStream<TLS> makeStream() {
    if constexpr (TLS) {
      return WsStream<TLS>(io_, sslCtx_);
    } else {
      return WsStream<TLS>(io_);
    }
  }

  net::awaitable<void> handshakeSteps(HttpUrl u, std::string authorization,
                                      std::chrono::steady_clock::duration idleTimeout) {
    const std::string addr = fmt::format("{}:{}", u.host, u.port);
    error_code ec;
    auto results = co_await resolver_.async_resolve(u.host, std::to_string(u.port),
                                                    net::redirect_error(net::use_awaitable, ec));
    if (ec) throw StepError(fmt::format("dial tcp {}: lookup: {}", addr, ec.message()));
    co_await beast::get_lowest_layer(ws_).async_connect(
        results, net::redirect_error(net::use_awaitable, ec));
    if (ec) throw StepError(fmt::format("dial tcp {}: connect: {}", addr, ec.message()));
    // A pong is a small frame that must go at once, not wait for the peer's
    // acknowledgement of the frame before it (Nagle's algorithm).
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (TLS) {
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client,
                                                net::redirect_error(net::use_awaitable, ec));
      if (ec) throw StepError(fmt::format("tls handshake: {}", ec.message()));
    }
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      if (!authorization.empty()) req.set(http::field::authorization, authorization);
    }));
    websocket::response_type res;
    co_await ws_.async_handshake(res, u.hostHeader, u.target,
                                 net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (res.result_int() != 0 && res.result() != http::status::switching_protocols) {
        const bool refused =
            res.result() == http::status::unauthorized || res.result() == http::status::forbidden;
        throw StepError(fmt::format("bad handshake (HTTP {})", res.result_int()), refused);
      }
      throw StepError(fmt::format("handshake: {}", errorText(ec)));
    }
    ws_.text(true);
    // Silence is noticed: a ping at half the idle time, the end at its end.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket::stream_base::none();
    limits.idle_timeout = idleTimeout;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
  }

  // Waits for `c`; when `ctx` ends first, closes the connection, waits for
  // the operation to give up and fails with the context's error.
  Result<std::string> finishOp(const Context::Ptr& ctx, const std::shared_ptr<Completion>& c) {
    if (!c->wait(ctx)) {
      close();
      c->waitDone();
      return std::unexpected(ctx->err().value_or(Error::of(kCanceled)));
    }
    std::lock_guard<std::mutex> g(c->mu);
    if (c->failure) return std::unexpected(*c->failure);
    return std::move(c->data);
  }

  // io thread only.
  void writeNext() {
    {
      std::lock_guard<std::mutex> g(queueMu_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      current_ = std::move(queue_.front());
      queue_.pop_front();
    }
    writing_ = true;
    if (closed_) {
      std::shared_ptr<Completion> c = std::move(current_.done);
      c->finish(Error("use of closed network connection"));
      return writeNext();
    }
    ws_.async_write(net::buffer(current_.text), [this](error_code ec, size_t) {
      std::shared_ptr<Completion> c = std::move(current_.done);
      current_.text = std::string();
      c->finish(ec ? std::optional<Error>(Error(errorText(ec))) : std::nullopt);
      writeNext();
    });
  }

  // io thread only.
  void closeNow() {
    if (closed_) return;
    closed_ = true;
    resolver_.cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // The stream's keep-alive timer outlives a connection that ended without
    // a close frame (the peer's socket destroyed, its network gone), and
    // would hold the io thread, and so the link's next dial, until it fires:
    // switching the timeouts off cancels it.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  ssl::context sslCtx_;
  WsStream<TLS> ws_;
  tcp::resolver resolver_{io_};
  std::mutex queueMu_;
  std::deque<Pending> queue_;  // guarded by queueMu_
  Pending current_;            // being written; io thread only
  bool writing_ = false;       // io thread only
  bool closed_ = false;        // io thread only
  std::string spare_;          // a spent message's memory (reuse); io thread only
  std::thread thread_;
};

template <bool TLS>
Result<std::unique_ptr<WSConnection>> dialWith(const Context::Ptr& ctx, const HttpUrl& u,
                                               const WSDialOptions& opts) {
  auto conn = std::make_unique<Conn<TLS>>(opts);
  if (Status st = conn->setupTls(u.host, opts.caFile); !st) return std::unexpected(st.error());
  if (Status st = conn->handshake(ctx, u, opts.authorization, opts.idleTimeout); !st) {
    return std::unexpected(st.error());
  }
  return std::unique_ptr<WSConnection>(std::move(conn));
}

}  // namespace

Result<std::unique_ptr<WSConnection>> WSConnection::dial(const Context::Ptr& ctx,
                                                         const std::string& url,
                                                         const WSDialOptions& opts) {
  // ws and wss name the same parts as http and https.
  std::string asHttp;
  bool tls = false;
  if (url.starts_with("ws://")) {
    asHttp = "http://" + url.substr(5);
  } else if (url.starts_with("wss://")) {
    asHttp = "https://" + url.substr(6);
    tls = true;
  } else {
    return failf("malformed ws or wss URL");
  }
  Result<HttpUrl> u = parseHttpUrl(asHttp);
  if (!u) return std::unexpected(u.error());
  if (ctx->done()) return std::unexpected(ctx->err().value_or(Error::of(kCanceled)));
  return tls ? dialWith<true>(ctx, *u, opts) : dialWith<false>(ctx, *u, opts);
}

}  // namespace quillor
