// WorkerPool: runs blocking tasks on a bounded number of threads.
//
// Tasks run first come, first served, on at most `maxThreads` threads. A
// thread starts when a task waits and no thread is free, and ends after
// `idle` without work, so a pool that has nothing to do holds no thread. At
// most `maxQueued` tasks wait for a thread; `post` refuses more, so a burst
// beyond the pool's bound is turned away instead of piling up.
//
// `shutdown` (also run by the destructor) takes no more tasks, drops those
// still waiting (destroying them on the calling thread) and waits until the
// running ones return. Tasks must not throw; one that does ends the process
// as an escaped exception would. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace quillor {

class WorkerPool {
 public:
  WorkerPool(int maxThreads, size_t maxQueued, std::chrono::steady_clock::duration idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  /// Queues `task`. False, with `task` left alone, when the pool is shut
  /// down, `maxQueued` tasks already wait, or no thread could be started.
  bool post(std::function<void()>& task);

  /// See the top of the file. Idempotent.
  void shutdown();

  struct Stats {
    int threads = 0;  ///< threads alive
    int running = 0;  ///< tasks running
    int queued = 0;   ///< tasks waiting for a busy thread to become free
  };
  Stats stats() const;

 private:
  void threadMain();

  const int maxThreads_;
  const size_t maxQueued_;
  const std::chrono::steady_clock::duration idle_;

  mutable std::mutex mu_;
  std::condition_variable work_;             // a task waits, or shutdown
  std::condition_variable gone_;             // a thread ended
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  int threads_ = 0;                          // guarded by mu_
  int running_ = 0;                          // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace quillor
