#include "base/log_throttle.h"

#include <utility>

namespace quillor {

LogThrottle::LogThrottle(Clock& clock, Clock::Duration interval, size_t maxKeys)
    : clock_(clock), interval_(interval), maxKeys_(maxKeys) {}

LogThrottle::Admission LogThrottle::admit(std::string_view key) {
  std::lock_guard<std::mutex> g(mu_);
  const Clock::Steady::time_point now = clock_.now();
  const auto passed = [&](Clock::Steady::time_point last) { return now - last >= interval_; };

  if (auto it = byKey_.find(key); it != byKey_.end()) {
    Slot& slot = *it->second;
    if (!passed(slot.last)) {
      ++slot.heldBack;
      return {};
    }
    slot.last = now;
    slots_.splice(slots_.end(), slots_, it->second);
    return {.log = true, .heldBack = std::exchange(slot.heldBack, 0)};
  }

  while (byKey_.size() >= maxKeys_ && !slots_.empty() && passed(slots_.front().last)) {
    sharedHeldBack_ += slots_.front().heldBack;
    byKey_.erase(slots_.front().key);
    slots_.pop_front();
  }
  if (byKey_.size() < maxKeys_) {
    slots_.push_back(Slot{std::string(key), now, 0});
    byKey_.emplace(slots_.back().key, std::prev(slots_.end()));
    return {.log = true};
  }
  if (sharedLast_ && !passed(*sharedLast_)) {
    ++sharedHeldBack_;
    return {};
  }
  sharedLast_ = now;
  return {.log = true, .heldBack = std::exchange(sharedHeldBack_, 0), .shared = true};
}

size_t LogThrottle::keys() const {
  std::lock_guard<std::mutex> g(mu_);
  return byKey_.size();
}

}  // namespace quillor
