/*
 * Registers a Context callback that writes to a non-blocking eventfd, then polls that eventfd
 * together with the caller's descriptor, so one poll ends on readiness, time-out or the Context's
 * end. The callback stays registered until the destructor removes it, and only then is the
 * descriptor closed.
 */
#include "base/cancel_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

namespace quillor {

namespace {

// How often a wait without an eventfd looks at the Context.
constexpr auto kFallbackTurn = std::chrono::milliseconds(100);

}  // namespace

CancelFd::CancelFd(Context::Ptr ctx) : ctx_(std::move(ctx)) {
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ >= 0) {
    // The lambda captures the descriptor number rather than this.
    const int fd = fd_;
    id_ = ctx_->onCancel([fd] {
      uint64_t one = 1;
      // Each write adds 1 to the counter, which is never read, so the eventfd stays readable.
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
}

CancelFd::~CancelFd() {
  if (fd_ >= 0) {
    // Removing first waits out a callback already running, so it never writes to a closed
    // descriptor.
    ctx_->removeCallback(id_);
    ::close(fd_);
  }
}

int CancelFd::waitReady(int fd, short events, std::optional<Context::Duration> timeout) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point until = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  for (;;) {
    if (fd_ < 0 && ctx_->done()) return 0;
    int waitMs = -1;
    if (until != Clock::time_point::max()) {
      // ceil turns 0.4 ms left into 1, not 0; a 0 would make poll return at once and the loop spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left < 0) return 0;
      waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    // Without an eventfd each poll is capped, so a 250 ms time-out polls 100, 100, then 50 ms.
    if (fd_ < 0 && (waitMs < 0 || waitMs > kFallbackTurn.count())) {
      waitMs = static_cast<int>(kFallbackTurn.count());
    }
    pollfd fds[2] = {{fd, events, 0}, {fd_, POLLIN, 0}};
    const int n = ::poll(fds, fd_ >= 0 ? 2 : 1, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Checked before readiness, so the Context's end wins when both are set.
    if (fd_ >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (n > 0) return 1;
    if (Clock::now() >= until) return 0;
  }
}

}  // namespace quillor
