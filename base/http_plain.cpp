#include "base/http_plain.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/file_util.h"
#include "base/http_response_reader.h"
#include "base/net_address.h"
#include "base/text_format.h"
#include "common/crypto.h"

namespace quillor {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = Context::TimePoint;

constexpr size_t kMaxIdlePerHost = 8;
constexpr size_t kMaxIdle = 64;
// Like curl: a connection idle for longer is closed rather than reused, since
// servers drop idle connections after a while.
constexpr auto kMaxIdleAge = std::chrono::seconds(118);
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 60;
constexpr size_t kBufferBytes = 64 * 1024;
constexpr size_t kRedirectBodyLimit = 64 * 1024;

// Calls fn on each comma-separated, trimmed element of a list header.
template <class Fn>
void forEachToken(std::string_view list, Fn fn) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    fn(trimHttpSpace(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The calling thread's eventfd, signalled by a Context's cancel callback.
class WakeFd {
 public:
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~WakeFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

int threadWakeFd() {
  thread_local WakeFd wake;
  return wake.fd();
}

// What ended an I/O step.
enum class Io {
  kOk,
  kEof,       // the peer closed the connection
  kErrno,     // a system call failed; see Call::err_
  kFailed,    // a failure with its own text; see Call::text_
  kCanceled,  // the Context ended
  kTimedOut,  // a deadline passed; see Call::expired_
};

// One looked-up address.
struct Address {
  sockaddr_storage sa{};
  socklen_t len = 0;
};

}  // namespace

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

namespace {

// True when the socket has bytes to read or the peer has closed it: a
// connection in that state carries no further exchange.
bool readableNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

// Methods that may be sent again when a reused connection dies under them.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

// A connection with its read buffer. The buffer holds bytes received but not
// yet parsed, from begin to end; it is empty whenever the connection is idle.
struct PlainHttp::Conn {
  int fd = -1;
  std::string host;
  uint16_t port = 0;
  Address peer;  // the address connected to
  TimePoint idleSince{};
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
  size_t begin = 0;
  size_t end = 0;
  std::string head;  // the request head; kept for its capacity

  Conn() : buf(std::make_unique_for_overwrite<char[]>(kBufferBytes)), cap(kBufferBytes) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  size_t buffered() const { return end - begin; }
  const char* data() const { return buf.get() + begin; }
  void consume(size_t n) {
    begin += n;
    if (begin == end) begin = end = 0;
  }
};

// The waits and reads of one exchange, with what ended them.
class PlainHttp::Call {
 public:
  Call(const Context::Ptr& ctx, TimePoint clientDeadline)
      : ctx_(ctx),
        ctxDeadline_(ctx->deadline().value_or(TimePoint::max())),
        clientDeadline_(clientDeadline),
        wake_(threadWakeFd()) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  /// From the Context's cancel callback, on any thread.
  void cancel() {
    canceled_.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  Io connect(const HttpUrl& url, Conn& c, const std::function<bool(const sockaddr&)>* allow);
  Io send(Conn& c, std::string_view head, std::string_view body);
  Io fill(Conn& c);
  Io fail(std::string text) {
    text_ = std::move(text);
    return Io::kFailed;
  }

  /// The bare error for an exchange that ended with `io`; `afterHead` when
  /// the response head had arrived.
  Error error(Io io, bool afterHead) const;

  /// A byte of the response has arrived.
  bool gotResponseByte = false;
  /// A byte of the request has left.
  bool sentAnyByte = false;
  int err() const { return err_; }

 private:
  enum class Expired { kContext, kClient, kConnect };

  Io wait(int fd, short events);
  Io recvSome(Conn& c, char* p, size_t n, size_t* got);
  Io resolve(const HttpUrl& url, std::vector<Address>& out);
  // The nearest deadline, and which it is.
  TimePoint nearest(Expired* which) const;

  const Context::Ptr& ctx_;
  const TimePoint ctxDeadline_;
  const TimePoint clientDeadline_;
  TimePoint connectDeadline_ = TimePoint::max();
  const int wake_;
  std::atomic<bool> canceled_{false};
  int err_ = 0;
  std::string text_;
  Expired expired_ = Expired::kClient;
  bool justSent_ = false;
};

TimePoint PlainHttp::Call::nearest(Expired* which) const {
  TimePoint at = clientDeadline_;
  *which = Expired::kClient;
  // The Context wins a tie: its end is the caller's own doing.
  if (ctxDeadline_ <= at) {
    at = ctxDeadline_;
    *which = Expired::kContext;
  }
  if (connectDeadline_ < at) {
    at = connectDeadline_;
    *which = Expired::kConnect;
  }
  return at;
}

Io PlainHttp::Call::wait(int fd, short events) {
  for (;;) {
    if (canceled_.load(std::memory_order_acquire)) return Io::kCanceled;
    Expired which;
    TimePoint at = nearest(&which);
    int timeoutMs = -1;
    if (at != TimePoint::max()) {
      TimePoint now = SteadyClock::now();
      if (now >= at) {
        expired_ = which;
        return Io::kTimedOut;
      }
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      timeoutMs = static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    }
    // Without an eventfd a cancel is noticed on the next turn.
    if (wake_ < 0 && (timeoutMs < 0 || timeoutMs > 100)) timeoutMs = 100;
    pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      return Io::kErrno;
    }
    if (fds[1].revents != 0) {
      // Drained whether or not this call was cancelled: a callback of an
      // earlier call on this thread may have fired just before its removal.
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if (fds[0].revents != 0) return Io::kOk;
  }
}

Io PlainHttp::Call::recvSome(Conn& c, char* p, size_t n, size_t* got) {
  if (justSent_) {
    // The answer cannot be there yet: wait before the first read.
    justSent_ = false;
    if (Io io = wait(c.fd, POLLIN); io != Io::kOk) return io;
  }
  for (;;) {
    // A peer that keeps sending never lets the wait run; look here too.
    if (canceled_.load(std::memory_order_acquire)) return Io::kCanceled;
    ssize_t r = ::recv(c.fd, p, n, 0);
    if (r > 0) {
      Expired which;
      if (SteadyClock::now() >= nearest(&which)) {
        expired_ = which;
        return Io::kTimedOut;
      }
      *got = static_cast<size_t>(r);
      gotResponseByte = true;
      return Io::kOk;
    }
    if (r == 0) return Io::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      err_ = errno;
      return Io::kErrno;
    }
    if (Io io = wait(c.fd, POLLIN); io != Io::kOk) return io;
  }
}

Io PlainHttp::Call::fill(Conn& c) {
  if (c.end == c.cap) {
    if (c.begin > 0) {
      std::memmove(c.buf.get(), c.data(), c.buffered());
      c.end -= c.begin;
      c.begin = 0;
    } else {
      // Only a long head or line fills the whole buffer; their callers
      // bound them.
      size_t cap = c.cap * 2;
      auto grown = std::make_unique_for_overwrite<char[]>(cap);
      if (c.end > 0) std::memcpy(grown.get(), c.buf.get(), c.end);
      c.buf = std::move(grown);
      c.cap = cap;
    }
  }
  size_t got = 0;
  Io io = recvSome(c, c.buf.get() + c.end, c.cap - c.end, &got);
  if (io == Io::kOk) c.end += got;
  return io;
}

Io PlainHttp::Call::send(Conn& c, std::string_view head, std::string_view body) {
  // Nothing goes out once the Context has ended.
  if (canceled_.load(std::memory_order_acquire)) return Io::kCanceled;
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = body.empty() ? 1 : 2;
  while (msg.msg_iovlen > 0) {
    ssize_t w = ::sendmsg(c.fd, &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Io io = wait(c.fd, POLLOUT); io != Io::kOk) return io;
        continue;
      }
      err_ = errno;
      return Io::kErrno;
    }
    if (w > 0) sentAnyByte = true;
    auto left = static_cast<size_t>(w);
    while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
      left -= msg.msg_iov->iov_len;
      ++msg.msg_iov;
      --msg.msg_iovlen;
    }
    if (msg.msg_iovlen > 0) {
      msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
      msg.msg_iov->iov_len -= left;
    }
  }
  justSent_ = true;
  return Io::kOk;
}

Io PlainHttp::Call::resolve(const HttpUrl& url, std::vector<Address>& out) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.sa);
  if (inet_pton(AF_INET, url.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(url.port);
    a.len = sizeof *v4;
    out.push_back(a);
    return Io::kOk;
  }
  if (inet_pton(AF_INET6, url.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(url.port);
    a.len = sizeof *v6;
    out.push_back(a);
    return Io::kOk;
  }

  // A name: getaddrinfo cannot be interrupted, so it runs on a thread of its
  // own and this call waits for it only as long as the Context and the
  // deadlines allow.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
    int rc = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res != nullptr) freeaddrinfo(res);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host = url.host, port = std::to_string(url.port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    {
      std::lock_guard<std::mutex> g(lookup->mu);
      lookup->rc = rc;
      lookup->res = res;
      lookup->done = true;
    }
    lookup->cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error&) {
    run();
  }
  Expired which;
  TimePoint at = nearest(&which);
  auto isDone = [&] { return lookup->done; };
  bool done = waitCondition(ctx_, lookup->mu, lookup->cv, isDone, at - SteadyClock::now());
  if (!done) {
    if (canceled_.load() || ctx_->done()) return Io::kCanceled;
    expired_ = which;
    return Io::kTimedOut;
  }
  std::lock_guard<std::mutex> g(lookup->mu);
  if (lookup->rc != 0) return fail(fmt::format("lookup {}: no such host", url.host));
  for (addrinfo* ai = lookup->res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Address::sa)) continue;
    Address found;
    std::memcpy(&found.sa, ai->ai_addr, ai->ai_addrlen);
    found.len = ai->ai_addrlen;
    out.push_back(found);
  }
  if (out.empty()) return fail(fmt::format("lookup {}: no such host", url.host));
  return Io::kOk;
}

Io PlainHttp::Call::connect(const HttpUrl& url, Conn& c,
                            const std::function<bool(const sockaddr&)>* allow) {
  connectDeadline_ = SteadyClock::now() + kConnectTimeout;
  std::vector<Address> addrs;
  Io io = resolve(url, addrs);
  if (io != Io::kOk) return io;
  // Each address in turn; the error of the last one is the answer.
  for (const Address& a : addrs) {
    const auto& sa = reinterpret_cast<const sockaddr&>(a.sa);
    if (allow != nullptr && *allow && !(*allow)(sa)) {
      io = fail(fmt::format("connect to {}: address not allowed", socketAddressText(sa)));
      continue;
    }
    int fd = ::socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      err_ = errno;
      io = Io::kErrno;
      continue;
    }
    int on = 1;
    int idle = kKeepAliveSeconds;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
    c.fd = fd;
    int soErr = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) < 0) {
      soErr = errno;
      if (soErr == EINPROGRESS || soErr == EINTR) {
        // A cancel or a deadline ends the whole connect.
        if (Io w = wait(fd, POLLOUT); w != Io::kOk) return w;
        socklen_t len = sizeof soErr;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) < 0) soErr = errno;
      }
    }
    if (soErr == 0) {
      connectDeadline_ = TimePoint::max();
      c.peer = a;
      return Io::kOk;
    }
    err_ = soErr;
    io = Io::kErrno;
    ::close(fd);
    c.fd = -1;
  }
  return io;
}

Error PlainHttp::Call::error(Io io, bool afterHead) const {
  switch (io) {
    case Io::kCanceled:
      return ctx_->err().value_or(Error::of(kCanceled));
    case Io::kTimedOut:
      switch (expired_) {
        case Expired::kContext:
          return ctx_->err().value_or(Error::of(kDeadlineExceeded));
        case Expired::kConnect:
          return Error("connect: i/o timeout");
        case Expired::kClient:
          break;
      }
      return Error(afterHead ? "client timeout exceeded while reading body"
                             : "client timeout exceeded while awaiting headers",
                   &kHttpTimeout);
    case Io::kEof:
      if (afterHead || gotResponseByte) return Error("unexpected EOF");
      return Error("EOF (server closed the connection without a response)");
    case Io::kErrno:
      return Error(errnoText(err_));
    case Io::kFailed:
      return Error(text_);
    case Io::kOk:
      break;
  }
  return Error("internal error");
}

namespace {

// Writes the request head into `out`.
void buildHead(std::string& out, const PlainExchange& x, bool* askedClose) {
  const HttpUrl& url = *x.url;
  const HttpHeaders& headers = *x.headers;
  bool hasHost = false;
  bool hasAuth = false;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Host")) hasHost = true;
    if (equalsIgnoreCase(name, "Authorization")) hasAuth = true;
  }
  out.clear();
  out.append(x.method).append(" ").append(url.target).append(" HTTP/1.1\r\n");
  if (!hasHost) out.append("Host: ").append(url.hostHeader).append("\r\n");
  if (!url.userinfo.empty() && !hasAuth) {
    // Credentials in the URL are sent as Basic authorisation, as curl does.
    out.append("Authorization: Basic ").append(base64Encode(urlCredentials(url))).append("\r\n");
  }
  *askedClose = false;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (equalsIgnoreCase(name, "Connection")) {
      forEachToken(value, [&](std::string_view t) { *askedClose |= equalsIgnoreCase(t, "close"); });
    }
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (x.sendBody) {
    char digits[24];
    auto res = std::to_chars(digits, digits + sizeof digits, x.body.size());
    out.append("Content-Length: ").append(digits, res.ptr).append("\r\n");
  }
  out.append("\r\n");
}

}  // namespace

PlainHttp::PlainHttp() = default;

PlainHttp::~PlainHttp() = default;

size_t PlainHttp::idleConnections() const {
  std::lock_guard<std::mutex> g(mu_);
  return idle_.size();
}

std::unique_ptr<PlainHttp::Conn> PlainHttp::takeIdle(
    const HttpUrl& url, const std::function<bool(const sockaddr&)>* allow) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed outside the lock
  std::unique_ptr<Conn> found;
  {
    std::lock_guard<std::mutex> g(mu_);
    const TimePoint now = SteadyClock::now();
    for (size_t i = idle_.size(); i-- > 0 && !found;) {
      Conn& c = *idle_[i];
      if (c.port != url.port || c.host != url.host) continue;
      if (allow != nullptr && *allow && !(*allow)(reinterpret_cast<const sockaddr&>(c.peer.sa))) {
        continue;
      }
      auto conn = std::move(idle_[i]);
      idle_.erase(idle_.begin() + static_cast<ptrdiff_t>(i));
      // An idle connection has nothing to say: bytes or an end of file
      // waiting on it mean it must not carry the next exchange.
      if (now - conn->idleSince > kMaxIdleAge || readableNow(conn->fd)) {
        stale.push_back(std::move(conn));
      } else {
        found = std::move(conn);
      }
    }
  }
  return found;
}

void PlainHttp::putIdle(std::unique_ptr<Conn> conn) {
  conn->idleSince = SteadyClock::now();
  std::unique_ptr<Conn> dropped;  // closed outside the lock
  std::lock_guard<std::mutex> g(mu_);
  size_t sameHost = 0;
  for (const auto& c : idle_) {
    if (c->port == conn->port && c->host == conn->host) ++sameHost;
  }
  if (sameHost >= kMaxIdlePerHost) {
    dropped = std::move(conn);
    return;
  }
  if (idle_.size() >= kMaxIdle) {
    dropped = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  idle_.push_back(std::move(conn));
}

Result<HttpResponse> PlainHttp::roundTrip(const Context::Ptr& ctx, TimePoint deadline,
                                          const PlainExchange& x) {
  Call call(ctx, deadline);
  // The background Context never ends: no callback to register.
  static Context* const background = Context::background().get();
  uint64_t id = 0;
  if (ctx.get() != background) id = ctx->onCancel([&call] { call.cancel(); });
  auto result = exchange(call, x);
  if (ctx.get() != background) ctx->removeCallback(id);
  return result;
}

Result<HttpResponse> PlainHttp::exchange(Call& call, const PlainExchange& x) {
  using Step = HttpResponseReader::Step;
  std::unique_ptr<Conn> conn = takeIdle(*x.url, x.allowAddress);
  bool pooled = conn != nullptr;
  const bool headRequest = x.method == "HEAD";

  for (;;) {
    if (!conn) {
      conn = std::make_unique<Conn>();
      conn->host = x.url->host;
      conn->port = x.url->port;
      if (Io io = call.connect(*x.url, *conn, x.allowAddress); io != Io::kOk) {
        return std::unexpected(call.error(io, false));
      }
    }
    bool askedClose = false;
    buildHead(conn->head, x, &askedClose);
    call.sentAnyByte = false;
    Io io = call.send(*conn, conn->head, x.sendBody ? x.body : std::string_view());

    HttpResponseReader reader(headRequest);
    bool hop = false;
    // Feeds the buffered bytes to the reader, reading more while it wants
    // them, until it reaches `until` (the head, or the end).
    auto run = [&](Step until) {
      Step step = Step::kMore;
      while (io == Io::kOk) {
        size_t used = 0;
        step = reader.feed(std::string_view(conn->data(), conn->buffered()), used);
        conn->consume(used);
        if (step == Step::kError) {
          io = call.fail(reader.error());
          break;
        }
        if (step == until || step == Step::kDone) break;
        io = call.fill(*conn);
        if (io == Io::kEof) {
          step = reader.end();
          if (step == Step::kError) {
            io = reader.headDone() ? Io::kEof : call.fail(reader.error());
            // The peer closed before any byte: the usual text for that.
            if (!call.gotResponseByte) io = Io::kEof;
          } else {
            io = Io::kOk;
          }
          break;
        }
      }
      return step;
    };

    Step step = run(Step::kHead);
    if (io != Io::kOk) {
      // A pooled connection the server had already closed: once more on a
      // fresh one, when sending again cannot repeat what the server did.
      bool dead =
          io == Io::kEof || (io == Io::kErrno && (call.err() == ECONNRESET || call.err() == EPIPE));
      if (pooled && dead && !call.gotResponseByte &&
          (isIdempotent(x.method) || !call.sentAnyByte)) {
        conn.reset();
        pooled = false;
        continue;
      }
      return std::unexpected(call.error(io, false));
    }
    HttpResponse& resp = reader.response();
    hop = x.followRedirects && isFollowedRedirect(resp.status) && !resp.header("Location").empty();
    reader.setBodyLimit(hop ? kRedirectBodyLimit : x.maxBodyBytes);
    if (!hop && x.onResponseHead != nullptr && *x.onResponseHead) (*x.onResponseHead)();
    if (step != Step::kDone) run(Step::kDone);

    if (hop) {
      // Only a cancel or a time-out stops a redirect; its body is dropped.
      if (io == Io::kCanceled || io == Io::kTimedOut) {
        return std::unexpected(call.error(io, false));
      }
      resp.body.clear();
      if (io != Io::kOk || resp.truncated) return std::move(resp);
    } else if (io != Io::kOk) {
      resp.bodyError = call.error(io, true);
      return std::move(resp);
    }
    // Bytes beyond the answer would be read as the next request's answer:
    // a connection with some buffered is not kept, and takeIdle drops one
    // on which more have arrived since.
    if (resp.status != 101 && reader.keepAlive() && !askedClose && conn->buffered() == 0) {
      putIdle(std::move(conn));
    }
    return std::move(resp);
  }
}

}  // namespace quillor
