/*
 * Drives WorkerPool with Gate tasks that block until the gate opens, so each test controls how
 * many tasks occupy threads. The first test fills the thread bound and the queue, sees the next
 * post refused, then watches idle threads end and start again; the second shuts the pool down with
 * one task running and one waiting.
 */
#include "base/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/eventually.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Tasks that hold their thread until released, counting how many run.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      std::unique_lock<std::mutex> g(mu_);
      ++entered_;
      cv_.notify_all();
      // Each task records its start, then holds its pool thread until open() is called.
      cv_.wait(g, [this] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitEntered(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 60s, [&] { return entered_ >= n; });
  }
  bool waitFinished(int n) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, 60s, [&] { return finished_ >= n; });
  }
  int entered() {
    std::lock_guard<std::mutex> g(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0, finished_ = 0;
  bool open_ = false;
};

// Opens the gate when the test ends, also early.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.open(); }
};

TEST(WorkerPool, RunsAtMostItsBoundAtOnceQueuesTheNextAndRefusesTheRest) {
  Gate gate;
  WorkerPool pool(3, 4, 50ms);
  // Declared after the pool so it is destroyed first, opening the gate before the pool's
  // destructor waits for running tasks; without it, a failed assertion would leave that wait
  // hanging.
  OpenAtEnd opener{gate};
  for (int i = 0; i < 7; ++i) {
    auto t = gate.task();
    ASSERT_TRUE(pool.post(t)) << i;
  }
  auto extra = gate.task();
  EXPECT_FALSE(pool.post(extra));
  EXPECT_TRUE(static_cast<bool>(extra));  // left to the caller
  ASSERT_TRUE(gate.waitEntered(3));
  EXPECT_TRUE(eventually([&] { return pool.stats().running == 3; }));
  WorkerPool::Stats s = pool.stats();
  EXPECT_EQ(s.threads, 3);
  // queued counts only tasks beyond those idle threads would take: seven posted, three running, so
  // 4.
  EXPECT_EQ(s.queued, 4);
  EXPECT_EQ(gate.entered(), 3);

  gate.open();
  ASSERT_TRUE(gate.waitFinished(7));
  // Idle threads end by themselves.
  EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));
  // And start again for new work.
  auto again = gate.task();
  ASSERT_TRUE(pool.post(again));
  ASSERT_TRUE(gate.waitFinished(8));
}

TEST(WorkerPool, ShutdownDropsWaitingTasksAndWaitsForRunningOnes) {
  Gate gate;
  auto pool = std::make_unique<WorkerPool>(1, 8, 10s);
  OpenAtEnd opener{gate};
  auto first = gate.task();
  ASSERT_TRUE(pool->post(first));
  ASSERT_TRUE(gate.waitEntered(1));
  auto held = std::make_shared<int>(0);
  std::function<void()> waiting = [held] { *held = 1; };
  ASSERT_TRUE(pool->post(waiting));
  // The queued copy of the lambda holds the second reference.
  EXPECT_EQ(held.use_count(), 2);

  std::thread stopper([&] { pool->shutdown(); });
  // The waiting task is dropped, not run; the running one is waited for.
  EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
  EXPECT_EQ(pool->stats().threads, 1);
  gate.open();
  stopper.join();
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(pool->stats().threads, 0);
  auto late = gate.task();
  EXPECT_FALSE(pool->post(late));
}

}  // namespace
}  // namespace quillor
