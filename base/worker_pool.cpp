#include "base/worker_pool.h"

#include <system_error>
#include <thread>
#include <utility>

namespace quillor {

WorkerPool::WorkerPool(int maxThreads, size_t maxQueued, std::chrono::steady_clock::duration idle)
    : maxThreads_(maxThreads < 1 ? 1 : maxThreads), maxQueued_(maxQueued), idle_(idle) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::post(std::function<void()>& task) {
  std::unique_lock<std::mutex> g(mu_);
  if (stopping_) return false;
  // Threads not running a task (waiting, or just started) each take one of
  // the queued tasks; the rest of the queue waits for a running one.
  const size_t taken = static_cast<size_t>(threads_ - running_);
  const size_t waiting = queue_.size() > taken ? queue_.size() - taken : 0;
  if (queue_.size() >= taken) {
    if (threads_ >= maxThreads_ && waiting >= maxQueued_) return false;
    if (threads_ < maxThreads_) {
      try {
        std::thread([this] { threadMain(); }).detach();
        ++threads_;
      } catch (const std::system_error&) {
        // Out of threads: the task waits for a running one, if there is any.
        if (threads_ == 0 || waiting >= maxQueued_) return false;
      }
    }
  }
  queue_.push_back(std::move(task));
  work_.notify_one();
  return true;
}

void WorkerPool::threadMain() {
  std::unique_lock<std::mutex> g(mu_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      const bool got = work_.wait_for(g, idle_, [this] { return !queue_.empty() || stopping_; });
      if (!got) break;  // idle for too long
    }
    if (stopping_ || queue_.empty()) break;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    g.unlock();
    task();
    task = nullptr;  // what it holds goes before the pool's lock is taken
    g.lock();
    --running_;
  }
  --threads_;
  gone_.notify_all();
}

void WorkerPool::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock<std::mutex> g(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    work_.notify_all();
  }
  dropped.clear();
  std::unique_lock<std::mutex> g(mu_);
  gone_.wait(g, [this] { return threads_ == 0; });
}

WorkerPool::Stats WorkerPool::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  const int taken = threads_ - running_;
  const int queued = static_cast<int>(queue_.size());
  return {threads_, running_, queued > taken ? queued - taken : 0};
}

}  // namespace quillor
