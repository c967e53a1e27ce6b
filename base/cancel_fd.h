// CancelFd: an eventfd that becomes readable when a Context ends, so that a
// wait in poll(2) on other descriptors ends with the Context too.
//
// The callback that signals it is registered for the CancelFd's life, and
// the descriptor is never drained: once the Context has ended it stays
// readable, so any number of threads may wait on one CancelFd at once.
// When no eventfd can be made (the process is out of descriptors), fd() is
// -1 and waitReady looks at the Context every 100 ms instead. The Context
// is kept alive by the CancelFd. Thread-safe.
#pragma once

#include <optional>

#include "base/context.h"

namespace quillor {

class CancelFd {
 public:
  explicit CancelFd(Context::Ptr ctx);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;

  /// The eventfd; -1 when none could be made.
  int fd() const { return fd_; }
  const Context::Ptr& context() const { return ctx_; }

  /// Waits until `fd` is ready for `events` (an error or hang-up on it
  /// counts as ready), `timeout` passes (none: no limit) or the Context
  /// ends. Returns 1 when ready, 0 after the time-out or the Context's end
  /// (which wins when both happen), -1 when poll fails (errno tells why).
  int waitReady(int fd, short events,
                std::optional<Context::Duration> timeout = std::nullopt) const;

 private:
  Context::Ptr ctx_;
  int fd_ = -1;
  uint64_t id_ = 0;
};

}  // namespace quillor
