/*
 * Implements the throttle as one token bucket shared by every key. admit refills from the whole
 * refill intervals that have passed and spends a token if one is there; otherwise it counts the
 * held-back line by kind and remembers its key, up to maxKeys. takeSummary hands out and resets
 * those counts once the period begun by the first held-back line has passed, or at once when
 * early.
 */
#include "base/log_throttle.h"

#include <algorithm>
#include <utility>

namespace quillor {

LogThrottle::LogThrottle(Clock& clock, Limits limits)
    : clock_(clock), limits_(limits), tokens_(limits.burst), refilled_(clock.now()) {}

void LogThrottle::refillLocked(Clock::Steady::time_point now) {
  // A full budget earns nothing: its next line comes one refill after the
  // first one taken.
  if (tokens_ >= limits_.burst || limits_.refill <= Clock::Duration::zero()) {
    tokens_ = limits_.burst;
    refilled_ = now;
    return;
  }
  // Only whole refills count: with refill 500 ms and 1250 ms elapsed, earned is 2 and refilled_
  // moves on by 1000 ms, so the 250 ms left over counts towards the next line.
  const auto earned = (now - refilled_) / limits_.refill;
  if (earned <= 0) return;
  if (static_cast<uint64_t>(earned) >= limits_.burst - tokens_) {
    tokens_ = limits_.burst;
    refilled_ = now;
    return;
  }
  tokens_ += static_cast<size_t>(earned);
  refilled_ += earned * limits_.refill;
}

bool LogThrottle::admit(std::string_view key, size_t kind) {
  std::lock_guard<std::mutex> g(mu_);
  const Clock::Steady::time_point now = clock_.now();
  refillLocked(now);
  if (tokens_ > 0) {
    --tokens_;
    return true;
  }
  if (!heldSince_) heldSince_ = now;
  // A kind at or past kKinds lands in the last counter.
  ++heldBack_[std::min(kind, kKinds - 1)];
  if (!keys_.contains(key)) {
    if (keys_.size() < limits_.maxKeys) {
      keys_.emplace(key);
    } else {
      moreKeys_ = true;
    }
  }
  return false;
}

std::optional<LogThrottle::Summary> LogThrottle::takeSummary(bool early) {
  std::lock_guard<std::mutex> g(mu_);
  if (!heldSince_) return std::nullopt;
  const Clock::Duration span = clock_.now() - *heldSince_;
  if (!early && span < limits_.period) return std::nullopt;
  Summary s;
  s.kinds = std::exchange(heldBack_, {});
  for (uint64_t n : s.kinds) s.lines += n;
  s.keys = keys_.size();
  s.moreKeys = std::exchange(moreKeys_, false);
  s.span = span;
  keys_.clear();
  heldSince_.reset();
  return s;
}

}  // namespace quillor
