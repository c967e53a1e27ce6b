// Context: cancellation and a deadline carried from caller to callee.
//
// A Context ends once, either cancelled (kCanceled) or past its deadline
// (kDeadlineExceeded); its children end with it. Every blocking call of the
// bridge takes a Context and returns promptly when it ends. Contexts are
// shared (Context::Ptr); a child keeps its parent alive, never the reverse.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace quillor {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Ptr = std::shared_ptr<Context>;
  using SteadyClock = std::chrono::steady_clock;
  using TimePoint = SteadyClock::time_point;
  using Duration = SteadyClock::duration;

  /// The root of all contexts: never ends.
  static Ptr background();
  /// A child that ends when `cancel` is called or the parent ends.
  static Ptr withCancel(const Ptr& parent);
  /// A child that also ends `d` from now.
  static Ptr withTimeout(const Ptr& parent, Duration d);
  /// A child that also ends at `t` (or at the parent's deadline when earlier).
  static Ptr withDeadline(const Ptr& parent, TimePoint t);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  /// Ends this context and its children with kCanceled. Idempotent.
  void cancel();
  bool done() const;
  /// Why the context ended: kCanceled or kDeadlineExceeded; none while live.
  std::optional<Error> err() const;
  std::optional<TimePoint> deadline() const { return deadline_; }

  /// Runs `fn` once when the context ends, on the thread that ends it; at once
  /// (on this thread) when it has already ended. Returns an id for removal.
  uint64_t onCancel(std::function<void()> fn);
  /// Drops a callback. When the callback is running on another thread, waits
  /// until it has returned, so whatever it captured may then be destroyed.
  void removeCallback(uint64_t id);

  /// Blocks until the context ends. `waitFor` returns true when it ended,
  /// false when `d` passed first.
  void wait() const;
  bool waitFor(Duration d) const;

  /// Number of live contexts whose deadline has not come yet (for tests).
  static size_t pendingDeadlines();

  /// Ends the context with `kind` (kCanceled or kDeadlineExceeded).
  void finish(const ErrorKind& kind);

 private:
  struct Private {};

 public:
  Context(Private, Ptr parent, std::optional<TimePoint> deadline);

 private:
  static Ptr makeChild(const Ptr& parent, std::optional<TimePoint> deadline);

  Ptr parent_;
  uint64_t parentCallback_ = 0;
  uint64_t timerKey_ = 0;  // entry in the deadline timer; 0 when none
  std::optional<TimePoint> deadline_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  const ErrorKind* ended_ = nullptr;                     // guarded by mu_
  uint64_t nextId_ = 1;                                  // guarded by mu_
  std::map<uint64_t, std::function<void()>> callbacks_;  // guarded by mu_
  bool runningCallbacks_ = false;                        // guarded by mu_
  std::thread::id callbackThread_;                       // guarded by mu_
};

/// Sleeps `d` unless `ctx` ends first. Returns false when it ended.
bool sleepFor(const Context::Ptr& ctx, Context::Duration d);

/// Waits on `cv` (with `m` not held by the caller) until `pred()` holds or the
/// context ends; `pred` runs with `m` held. Returns pred()'s final value.
/// With `timeout`, also returns after that long.
template <class Pred>
bool waitCondition(const Context::Ptr& ctx, std::mutex& m, std::condition_variable& cv, Pred pred,
                   std::optional<Context::Duration> timeout = std::nullopt) {
  uint64_t id = ctx->onCancel([&] {
    std::lock_guard<std::mutex> g(m);
    cv.notify_all();
  });
  bool result;
  {
    std::unique_lock<std::mutex> lk(m);
    auto stop = [&] { return pred() || ctx->done(); };
    if (timeout) {
      cv.wait_for(lk, *timeout, stop);
    } else {
      cv.wait(lk, stop);
    }
    result = pred();
  }
  ctx->removeCallback(id);
  return result;
}

}  // namespace quillor
