/*
 * Checks Context's contract through its public calls: a cancel ends a context and its descendants
 * but not its parent or siblings, deadlines end contexts through a shared timer in time order, and
 * callbacks run once and can be removed while running. The timing tests use real threads and
 * steady_clock, with a 5s upper bound far above every wait involved. The last two tests cover
 * FakeClock. In auto mode it records sleeps and moves its time at once. In manual mode it blocks
 * sleepers until advanced or until their context ends.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "tests/support/fake_clock.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

// The grandchild's deadline is an hour away, so within the test only an ancestor's cancel can end
// it, and its err must be kCanceled, not kDeadlineExceeded.
TEST(Context, CancelEndsChildrenButNotParent) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withTimeout(child, 1h);
  auto sibling = Context::withCancel(root);

  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(grandchild->done());
  EXPECT_TRUE(grandchild->err()->is(kCanceled));
  EXPECT_FALSE(root->done());
  EXPECT_FALSE(sibling->done());
  EXPECT_FALSE(root->err().has_value());

  // Cancelling the root later still reaches the sibling, which the child's cancel left live; the
  // message is the kind's name.
  root->cancel();
  EXPECT_TRUE(sibling->done());
  EXPECT_EQ(sibling->err()->message(), "context canceled");
}

// A child made under an already cancelled parent is done from creation and takes kCanceled, though
// its own timeout is an hour away.
TEST(Context, ChildOfEndedParentStartsEnded) {
  auto root = Context::withCancel(Context::background());
  root->cancel();
  auto child = Context::withTimeout(root, 1h);
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err()->is(kCanceled));
}

// Waiting on the child, which has no deadline of its own, shows that a deadline ending ctx reaches
// its descendants; both report kDeadlineExceeded.
TEST(Context, DeadlineEndsWaitsAndChildren) {
  auto start = std::chrono::steady_clock::now();
  auto ctx = Context::withTimeout(Context::background(), 30ms);
  auto child = Context::withCancel(ctx);
  child->wait();
  auto took = std::chrono::steady_clock::now() - start;
  // At least 30ms must pass: the deadline may not fire early.
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(ctx->err()->is(kDeadlineExceeded));
  EXPECT_TRUE(child->err()->is(kDeadlineExceeded));
  EXPECT_EQ(ctx->err()->message(), "context deadline exceeded");
}

TEST(Context, DeadlinesEndInOrderWhateverCameAndWentBefore) {
  // The timer sleeps until the earliest deadline it knows of. A deadline
  // that comes later in time than one already dropped, or earlier than the
  // one it sleeps for, must still end its context on time.
  { auto dropped = Context::withTimeout(Context::background(), 20ms); }
  auto later = Context::withTimeout(Context::background(), 60ms);
  auto far = Context::withTimeout(Context::background(), 1h);
  auto sooner = Context::withTimeout(Context::background(), 30ms);
  const auto start = std::chrono::steady_clock::now();
  sooner->wait();
  later->wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(sooner->err()->is(kDeadlineExceeded));
  EXPECT_TRUE(later->err()->is(kDeadlineExceeded));
  // The one-hour context shows that the timer ends only the contexts whose deadline has come.
  EXPECT_FALSE(far->done());
}

// withTimeout under a 1s parent is clamped: the child's deadline equals the parent's exactly, not
// one hour on.
TEST(Context, ChildDeadlineNeverLaterThanParents) {
  auto parent = Context::withTimeout(Context::background(), 1s);
  auto child = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  // A deadline already in the past ends the context at creation.
  auto past = Context::withDeadline(Context::background(), Context::SteadyClock::now() - 1s);
  EXPECT_TRUE(past->done());
}

TEST(Context, CancelInterruptsSleepAtOnce) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // sleepFor returns false because the cancel comes about 20ms in, long before the hour.
  EXPECT_FALSE(sleepFor(ctx, 1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  t.join();
  // background never ends, so the 1ms sleep runs out and returns true.
  EXPECT_TRUE(sleepFor(Context::background(), 1ms));
}

TEST(Context, CallbacksRunOnceAndCanBeRemoved) {
  auto ctx = Context::withCancel(Context::background());
  int ran = 0, removed = 0;
  ctx->onCancel([&] { ++ran; });
  auto id = ctx->onCancel([&] { ++removed; });
  ctx->removeCallback(id);
  ctx->cancel();
  // A second cancel does nothing more: the callbacks do not run again, so ran stays 1.
  ctx->cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Registered after the end: runs at once.
  ctx->onCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  auto id = ctx->onCancel([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx->cancel(); });
  while (!entered) std::this_thread::yield();
  ctx->removeCallback(id);
  // finished is already true because removeCallback returned only after the running callback did.
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, WaitConditionEndsOnPredicateOrCancel) {
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;

  auto ctx = Context::withCancel(Context::background());
  std::thread setter([&] {
    std::this_thread::sleep_for(10ms);
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  });
  // The setter changes flag under m and notifies cv, so this wait ends by the predicate and
  // returns true.
  EXPECT_TRUE(waitCondition(ctx, m, cv, [&] { return flag; }));
  setter.join();

  auto ctx2 = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx2->cancel();
  });
  // The predicate never holds; the wait ends because the cancel's callback notifies cv under m,
  // and it returns the predicate's false.
  EXPECT_FALSE(waitCondition(ctx2, m, cv, [&] { return false; }));
  canceller.join();

  // Nothing ends background and the predicate stays false, so only the 5ms timeout ends this wait.
  EXPECT_FALSE(waitCondition(
      Context::background(), m, cv, [&] { return false; }, 5ms));
}

// Sixteen threads each create and drop 200 timed children of root, then block on one last child;
// root's cancel must reach all sixteen.
TEST(Context, ManyConcurrentCancelsAndChildren) {
  auto root = Context::withCancel(Context::background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto c = Context::withTimeout(root, 1h);
        // j runs from 0 to 199, so 29 of each thread's children (j = 0, 7, …, 196) are cancelled
        // before they are dropped.
        if (j % 7 == 0) c->cancel();
      }
      auto c = Context::withCancel(root);
      c->wait();
      ++ended;
    });
  }
  // Gives the threads time to start. A thread that reaches its last child after the cancel gets a
  // child that starts ended, so its wait still returns.
  std::this_thread::sleep_for(20ms);
  root->cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ended, 16);
}

TEST(Context, DestroyedContextsLeaveNoDeadlineBehind) {
  size_t before = Context::pendingDeadlines();
  for (int i = 0; i < 1000; ++i) {
    auto c = Context::withTimeout(Context::background(), 1h);
    // While it lives, each one-hour context adds exactly one timer entry; leaving the loop body
    // destroys it and takes the entry away.
    EXPECT_EQ(Context::pendingDeadlines(), before + 1);
  }
  EXPECT_EQ(Context::pendingDeadlines(), before);
  // A context that ended by its deadline is gone from the timer too.
  auto c = Context::withTimeout(Context::background(), 5ms);
  c->wait();
  // The deadline has fired once wait returns, and the count is back to before even though c is
  // still alive.
  EXPECT_EQ(Context::pendingDeadlines(), before);
}

TEST(FakeClock, AutoAdvanceRecordsSleeps) {
  FakeClock clock;
  auto t0 = clock.now();
  EXPECT_TRUE(clock.sleep(Context::background(), 10min));
  EXPECT_TRUE(clock.sleep(Context::background(), 2s));
  // In auto mode each sleep moves the fake time by its length at once, so the two sleeps add up to
  // 10min + 2s.
  EXPECT_EQ(clock.now() - t0, 10min + 2s);
  EXPECT_EQ(clock.sleeps().size(), 2u);
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  // A context that has already ended makes sleep return false.
  EXPECT_FALSE(clock.sleep(ended, 1s));
}

TEST(FakeClock, ManualModeBlocksUntilAdvancedOrCancelled) {
  // false selects manual mode, where sleep blocks until advance has covered its length.
  FakeClock clock(false);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] { woke = clock.sleep(Context::background(), 5s); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(4s);
  std::this_thread::sleep_for(5ms);
  // 4s of the 5s is not enough, so after a short real pause woke must still be false.
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);

  auto ctx = Context::withCancel(Context::background());
  std::thread cancelled([&] { EXPECT_FALSE(clock.sleep(ctx, 1h)); });
  while (clock.sleepers() == 0) std::this_thread::yield();
  // The cancel wakes a manual-mode sleeper with no advance at all, and its sleep returns false.
  ctx->cancel();
  cancelled.join();
}

}  // namespace
}  // namespace quillor
