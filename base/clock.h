// Clock: the time source of every rule that waits or measures (back-off,
// retry loops, breaker cool-down, due dates). Production code takes a Clock&
// (default Clock::real()); tests pass a clock of their own
// (tests/support/fake_clock.h) so that loops of minutes run in milliseconds.
#pragma once

#include <chrono>

#include "base/context.h"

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

}  // namespace quillor
