/*
 * Implements RawHttpServer with plain sockets. The constructor binds a listening socket on a
 * kernel-chosen port and starts the accept thread. That thread starts one serve thread per
 * connection, which splits requests by head and Content-Length, records them, calls the handler
 * and writes its bytes. One mutex guards the counters, lists and the stopping flag, and the
 * condition variable wakes waitReplied and waitClosed. stop sets the flag, shuts the sockets down
 * and joins every thread.
 */
#include "tests/support/raw_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace quillor::testing {
namespace {

// Content-Length of a request head; 0 when absent.
size_t contentLength(std::string_view head) {
  // The search starts at the first '\n', so the request line is never examined. Each later line is
  // compared case-insensitively with the prefix; strtoul skips spaces and stops at the '\r', so
  // "Content-Length: 12\r" gives 12, and a value that is not a number gives 0.
  size_t pos = 0;
  while ((pos = head.find('\n', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view line = head.substr(pos, head.find('\n', pos) - pos);
    constexpr std::string_view kName = "content-length:";
    if (line.size() < kName.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match = std::tolower(static_cast<unsigned char>(line[i])) == kName[i];
    }
    if (match) return std::strtoul(std::string(line.substr(kName.size())).c_str(), nullptr, 10);
  }
  return 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    // Partial sends loop, EINTR retries, and 0 or any other error gives false.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Shared by the accept thread, every connection thread and the test thread; the fields marked
// guarded are touched only under mu.
struct RawHttpServer::Impl {
  Handler handler;
  std::string address;
  uint16_t port = 0;
  int listenFd = -1;
  std::thread acceptThread;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;                 // guarded by mu
  std::vector<std::string> requests;     // guarded by mu
  int accepted = 0;                      // guarded by mu
  int closed = 0;                        // guarded by mu
  int replied = 0;                       // guarded by mu
  // stop uses this map to shut down every connection still open.
  std::map<int, int> openFds;            // connection number -> fd; guarded by mu
  std::vector<std::thread> connThreads;  // guarded by mu

  void acceptLoop() {
    for (;;) {
      // stop's shutdown of listenFd makes a blocked accept return, and the flag is then checked
      // under the lock; a connection accepted after stopping is closed unserved.
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> g(mu);
      if (stopping) {
        if (fd >= 0) ::close(fd);
        break;
      }
      if (fd < 0) continue;
      // Connection numbers start at 1 and equal the accepted count.
      int number = ++accepted;
      openFds[number] = fd;
      // The thread is added under the lock, so once the accept thread has ended, stop sees the
      // full list.
      connThreads.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  void serve(int fd, int number) {
    std::string in;
    char buf[64 * 1024];
    for (bool open = true; open;) {
      size_t headEnd;
      // A recv of 0 or an error ends the connection, dropping any partial request already
      // buffered.
      while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          open = false;
          break;
        }
        in.append(buf, static_cast<size_t>(n));
      }
      if (!open) break;
      // The body starts 4 bytes after the head's end. E.g. a blank line at index 100 with
      // Content-Length 5 gives total 109. The head passed along ends at headEnd + 2 so that its
      // last header line keeps its CRLF.
      size_t total = headEnd + 4 + contentLength(std::string_view(in).substr(0, headEnd + 2));
      while (open && in.size() < total) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) open = false;
        if (n > 0) in.append(buf, static_cast<size_t>(n));
      }
      if (!open) break;
      std::string request = in.substr(0, total);
      // Bytes past total, such as a pipelined next request, stay in `in` for the next turn of the
      // loop.
      in.erase(0, total);
      {
        std::lock_guard<std::mutex> g(mu);
        // The request is recorded before the handler runs, so requests() shows it even while its
        // reply is pending.
        requests.push_back(request);
      }
      cv.notify_all();
      // The handler runs without the lock, on this connection's thread, so calls for different
      // connections can overlap.
      RawReply reply = handler(request, number);
      // A failed write ends the connection without counting a reply.
      if (!writeAll(fd, reply.bytes)) break;
      if (!reply.late.empty()) {
        // A stray answer, written on its own after a pause.
        std::this_thread::sleep_for(reply.lateAfter);
        if (!writeAll(fd, reply.late)) break;
      }
      {
        std::lock_guard<std::mutex> g(mu);
        // A reply counts only after both its bytes and any late bytes are written.
        ++replied;
      }
      cv.notify_all();
      if (reply.close) break;
    }
    {
      // Removing the fd from openFds and closing it under the same lock keeps stop's shutdown loop
      // from reaching an fd number the kernel has already reused.
      std::lock_guard<std::mutex> g(mu);
      openFds.erase(number);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      ++closed;
    }
    cv.notify_all();
  }
};

RawHttpServer::RawHttpServer(Handler handler, const std::string& address)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->address = address;
  // Any ':' in the address selects IPv6; the port in ss stays 0, so bind picks a free one.
  const bool v6 = address.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) {
      throw std::runtime_error("bad address " + address);
    }
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) {
      throw std::runtime_error("bad address " + address);
    }
    len = sizeof *a;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The backlog is 64 pending connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot listen on " + address);
  }
  // getsockname reads back the port the kernel chose.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  impl_->listenFd = fd;
  // The thread holds a raw Impl pointer; impl_ outlives it because the destructor runs stop, which
  // joins it, first.
  impl_->acceptThread = std::thread([impl = impl_.get()] { impl->acceptLoop(); });
}

RawHttpServer::~RawHttpServer() { stop(); }

// Only the first call does the work. Connections are shut down under the lock, and the listening
// socket afterwards to wake accept. The accept thread is joined before the connection threads so
// that their list no longer grows, and the listening fd is closed last.
void RawHttpServer::stop() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes the threads blocked on them; a connection leaves the list
    // before its fd is closed.
    for (const auto& [number, fd] : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  impl_->acceptThread.join();
  for (auto& t : impl_->connThreads) t.join();
  ::close(impl_->listenFd);
}

std::string RawHttpServer::url() const {
  bool v6 = impl_->address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + impl_->address + "]" : impl_->address) + ":" +
         std::to_string(impl_->port);
}

uint16_t RawHttpServer::port() const { return impl_->port; }

std::vector<std::string> RawHttpServer::requests() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->requests;
}

int RawHttpServer::connections() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->accepted;
}

// The counters add up over all connections; the result is false when the count is still below n at
// the timeout.
bool RawHttpServer::waitReplied(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->replied >= n; });
}

bool RawHttpServer::waitClosed(int n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->closed >= n; });
}

}  // namespace quillor::testing
