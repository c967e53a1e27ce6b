// LogThrottle: keeps log lines that outsiders can cause (one per refused
// request, say) from filling the log.
//
// It lets through at most one line per key (such as a peer's address) per
// interval and counts the lines it holds back, so that the key's next line
// can say how many were left out. Its memory is bounded, since outsiders
// may use many keys: it remembers at most maxKeys keys. A new key takes the
// place of the key whose last line is the oldest, once that key's interval
// has passed (a count it still held goes to the shared slot). While every
// remembered key is within its interval, new keys share one more slot,
// which lets through one line per interval among them all. So at most
// maxKeys + 1 lines pass per interval.
//
// Thread-safe. The Clock must outlive the throttle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace quillor {

class LogThrottle {
 public:
  /// What to do about one line.
  struct Admission {
    /// Write the line now.
    bool log = false;
    /// When writing: lines held back since the key's last line; for the
    /// shared slot, those of every key it stood for.
    uint64_t heldBack = 0;
    /// When writing: the key had no place of its own and used the shared slot.
    bool shared = false;
  };

  LogThrottle(Clock& clock, Clock::Duration interval, size_t maxKeys);
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  /// Decides about one line for `key`, counting it when it is held back.
  Admission admit(std::string_view key);

  /// Keys remembered now (for tests).
  size_t keys() const;

 private:
  struct Slot {
    std::string key;
    Clock::Steady::time_point last;
    uint64_t heldBack = 0;
  };

  Clock& clock_;
  const Clock::Duration interval_;
  const size_t maxKeys_;

  mutable std::mutex mu_;
  std::list<Slot> slots_;  // guarded by mu_; by the time of their last line, oldest first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> byKey_;  // guarded by mu_
  std::optional<Clock::Steady::time_point> sharedLast_;                    // guarded by mu_
  uint64_t sharedHeldBack_ = 0;                                            // guarded by mu_
};

}  // namespace quillor
