// Recorder: collects values that a callback under test hands over from other
// threads, and lets the test wait for them. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace quillor::testing {

template <class T>
class Recorder {
 public:
  /// A callback that records each value it is given. The recorder must
  /// outlive every call.
  std::function<void(const T&)> fn() {
    return [this](const T& v) { add(v); };
  }

  void add(const T& v) {
    std::lock_guard<std::mutex> g(mu_);
    values_.push_back(v);
    cv_.notify_all();
  }

  /// The values once there are at least `n` of them, or what is there after
  /// `timeout`.
  std::vector<T> waitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return values_.size() >= n; });
    return values_;
  }

  std::vector<T> now() {
    std::lock_guard<std::mutex> g(mu_);
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T> values_;
};

}  // namespace quillor::testing
