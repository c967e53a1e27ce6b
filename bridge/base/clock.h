// Clock: the time source of every rule that waits or measures (back-off,
// retry loops, breaker cool-down, due dates). Production code takes a Clock&
// (default Clock::real()); tests pass a FakeClock so that loops of minutes
// run in milliseconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bridge/base/context.h"

namespace quillor {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Duration = Steady::duration;

  virtual ~Clock() = default;
  /// Monotonic time, for intervals and time-outs.
  virtual Steady::time_point now() = 0;
  /// Wall-clock time, for timestamps.
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  /// Sleeps `d` unless `ctx` ends first; returns false when it ended.
  virtual bool sleep(const Context::Ptr& ctx, Duration d) = 0;

  /// The process's real clock.
  static Clock& real();
};

/// A clock that moves only when told. With auto-advance (the default), a
/// sleep moves the clock forward by its duration and returns at once; without
/// it, a sleep blocks until `advance` has moved the clock far enough.
/// Every sleep's duration is recorded.
class FakeClock : public Clock {
 public:
  explicit FakeClock(bool autoAdvance = true);

  Steady::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  bool sleep(const Context::Ptr& ctx, Duration d) override;

  void advance(Duration d);
  void setWall(std::chrono::system_clock::time_point t);
  std::vector<Duration> sleeps();
  /// Number of sleeps currently blocked (manual mode), for tests to sync on.
  int sleepers();

 private:
  bool autoAdvance_;
  std::mutex mu_;
  std::condition_variable cv_;
  Steady::time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<Duration> sleeps_;
  int sleepers_ = 0;
};

}  // namespace quillor
