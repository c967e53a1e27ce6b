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
  cv_.notify_all();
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
