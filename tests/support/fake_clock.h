// FakeClock: the clock of tests, which moves only when told (see the class).
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace quillor {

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
  /// Manual mode: waits until a sleep is blocked, then moves the clock by
  /// `d`. False when no sleep came within `limit`.
  bool advanceWhenSleeping(Duration d, std::chrono::milliseconds limit = std::chrono::seconds(60));
  /// Manual mode: advanceWhenSleeping, then waits until the next sleep has
  /// begun (the sleeper went once round its loop). False when either did
  /// not happen within `limit`.
  bool cycleSleeper(Duration d, std::chrono::milliseconds limit = std::chrono::seconds(60));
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
