#include "base/cancel_fd.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>

namespace quillor {
namespace {

using namespace std::chrono_literals;

// A pipe closed on destruction; nothing is written unless a test writes.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(CancelFd, WaitEndsWhenReadyAtTheTimeOutOrWithTheContext) {
  Pipe p;
  Context::Ptr ctx = Context::withCancel(Context::background());
  CancelFd cancel(ctx);
  ASSERT_GE(cancel.fd(), 0);

  EXPECT_EQ(cancel.waitReady(p.fds[0], POLLIN, 10ms), 0) << "nothing to read: the time-out";
  ASSERT_EQ(::write(p.fds[1], "x", 1), 1);
  EXPECT_EQ(cancel.waitReady(p.fds[0], POLLIN), 1);

  // Without a time-out only the Context's end stops the wait; it wins over
  // a descriptor that is ready as well, and stays in force.
  Pipe idle;
  auto waiting =
      std::async(std::launch::async, [&] { return cancel.waitReady(idle.fds[0], POLLIN); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << "the cancel did not end the wait";
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(cancel.waitReady(p.fds[0], POLLIN), 0);
  EXPECT_EQ(cancel.waitReady(idle.fds[0], POLLIN), 0);
}

TEST(CancelFd, AContextThatHasEndedAlreadyEndsTheWaitAtOnce) {
  Pipe p;
  Context::Ptr ctx = Context::withCancel(Context::background());
  ctx->cancel();
  CancelFd cancel(ctx);
  EXPECT_EQ(cancel.waitReady(p.fds[0], POLLIN), 0);
}

}  // namespace
}  // namespace quillor
