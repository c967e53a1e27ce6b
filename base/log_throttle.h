// LogThrottle: one budget for the log lines that outsiders can cause (one
// per refused request, say), however many addresses they use and however
// often their flood stops and starts again.
//
// A line passes while the budget holds one: it holds at most `burst` lines
// and gets one back every `refill`. A line that finds the budget empty is
// held back and counted, by its kind (what it tells of, for the owner to
// name in the summary), with the key (a peer's address) it came from. A
// period begins with the first line held back; once it has passed, a
// summary of the lines held back in it is due (how many, from how many
// keys), which the owner writes as one line, and the next line held back
// begins the next period. So at most burst + period / refill lines and one
// summary pass in a period, whatever the keys. Memory is bounded too: a
// period remembers at most maxKeys keys, and beyond them only counts lines.
//
// Thread-safe. The Clock must outlive the throttle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/clock.h"

namespace quillor {

class LogThrottle {
 public:
  /// The budget's size and pace.
  struct Limits {
    /// Lines that may pass at once.
    size_t burst = 10;
    /// The budget gets one line back this often.
    Clock::Duration refill = std::chrono::milliseconds(500);
    /// How often a summary of the lines held back may be written.
    Clock::Duration period = std::chrono::minutes(1);
    /// Keys remembered in a period.
    size_t maxKeys = 4096;
  };

  /// Kinds of line counted apart (0 and 1).
  static constexpr size_t kKinds = 2;

  /// What was held back in one period.
  struct Summary {
    uint64_t lines = 0;
    /// The lines by their kind.
    std::array<uint64_t, kKinds> kinds{};
    /// The keys the lines came from: all of them, or the first maxKeys when
    /// `moreKeys`.
    uint64_t keys = 0;
    bool moreKeys = false;
    /// From the first line held back to the summary: the period, or less
    /// when the summary was taken early, more when it was taken late.
    Clock::Duration span{};
  };

  LogThrottle(Clock& clock, Limits limits);
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  /// Whether a line of `kind` (below kKinds) caused by `key` may be
  /// written now; one that may not is counted for the summary.
  bool admit(std::string_view key, size_t kind = 0);

  /// The summary of the lines held back, once their period has passed (or
  /// at once, when `early`: the owner is going away); none when nothing
  /// was held back or the period still runs. A new period begins with the
  /// next line held back.
  std::optional<Summary> takeSummary(bool early = false);

 private:
  void refillLocked(Clock::Steady::time_point now);

  Clock& clock_;
  const Limits limits_;

  std::mutex mu_;
  size_t tokens_;                                       // guarded by mu_
  Clock::Steady::time_point refilled_;                  // guarded by mu_
  std::optional<Clock::Steady::time_point> heldSince_;  // guarded by mu_: the period's start
  std::array<uint64_t, kKinds> heldBack_{};             // guarded by mu_: by kind
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The period's keys, at most maxKeys; moreKeys_ once one more came.
  std::unordered_set<std::string, KeyHash, std::equal_to<>> keys_;  // guarded by mu_
  bool moreKeys_ = false;                                           // guarded by mu_
};

}  // namespace quillor
