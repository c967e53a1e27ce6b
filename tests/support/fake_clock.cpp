/*
 * Keeps a steady time and a wall time under one mutex, moves both by the same durations, and
 * records every requested sleep. In manual mode a sleep counts itself in sleepers_ and waits on
 * cv_ until advance, advanceWhenSleeping or cycleSleeper moves now_ past its deadline. The same
 * cv_ also wakes tests that are waiting for a sleeper to appear or for a new sleep to be recorded.
 */
#include "tests/support/fake_clock.h"

namespace quillor {

FakeClock::FakeClock(bool autoAdvance)
    : autoAdvance_(autoAdvance),
      now_(Steady::time_point{} + std::chrono::hours(1000)),
      wall_(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}) {}

Clock::Steady::time_point FakeClock::now() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() {
  std::lock_guard<std::mutex> g(mu_);
  return wall_;
}

bool FakeClock::sleep(const Context::Ptr& ctx, Duration d) {
  // A cancelled context returns false at once, without recording the sleep or moving the clock.
  if (ctx->done()) return false;
  Steady::time_point until;
  {
    std::lock_guard<std::mutex> g(mu_);
    sleeps_.push_back(d);
    if (autoAdvance_) {
      now_ += d;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      return true;
    }
    until = now_ + d;
    ++sleepers_;
  }
  // Wakes tests blocked in advanceWhenSleeping or cycleSleeper, which wait for sleepers_ to turn
  // positive.
  cv_.notify_all();
  // Returns false if ctx ends before the deadline. The deadline is absolute, so two advances of 1s
  // each release a 2s sleep.
  bool reached = waitCondition(ctx, mu_, cv_, [&] { return now_ >= until; });
  {
    std::lock_guard<std::mutex> g(mu_);
    --sleepers_;
  }
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  cv_.notify_all();
}

bool FakeClock::advanceWhenSleeping(Duration d, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return sleepers_ > 0; })) return false;
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
  return true;
}

bool FakeClock::cycleSleeper(Duration d, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lk(mu_);
  if (!cv_.wait_until(lk, end, [&] { return sleepers_ > 0; })) return false;
  // The blocked sleep is the last one recorded; the next is the one after.
  const size_t before = sleeps_.size();
  now_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  cv_.notify_all();
  // True once the woken sleeper has called sleep again, because that call pushes a new duration.
  return cv_.wait_until(lk, end, [&] { return sleeps_.size() > before; });
}

void FakeClock::setWall(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> g(mu_);
  wall_ = t;
}

std::vector<Clock::Duration> FakeClock::sleeps() {
  std::lock_guard<std::mutex> g(mu_);
  return sleeps_;
}

int FakeClock::sleepers() {
  std::lock_guard<std::mutex> g(mu_);
  return sleepers_;
}

}  // namespace quillor
