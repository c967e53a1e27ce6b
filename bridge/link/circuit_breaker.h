// circuitBreaker: spaces out requests to a phone that does not answer.
//
// CLOSED lets everything through; five failures in a row open it. OPEN
// refuses until the cool-down has passed since the last failure, then lets
// one probe through (HALF-OPEN). A success closes it; a failed probe opens it
// again with twice the cool-down, at most 300 s.
//
// Every method holds `mu` for its whole run. Lock order: a caller holding the
// bridge's connMu may call in; the breaker never calls out while holding mu.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "base/clock.h"

namespace quillor {

enum class circuitState : int { CLOSED = 0, OPEN = 1, HALF_OPEN = 2 };

/// "CLOSED", "OPEN", "HALF-OPEN", or "UNKNOWN" for any other value.
std::string_view circuitStateName(circuitState s);

class circuitBreaker {
 public:
  using Duration = std::chrono::nanoseconds;

  /// A half-open probe whose result never comes back stops blocking traffic
  /// after this long (longer than any phone request may take): the breaker
  /// then lets another probe through.
  static constexpr Duration kProbeTimeout = std::chrono::seconds(90);

  explicit circuitBreaker(Clock& clock = Clock::real()) : clock_(clock) {}
  circuitBreaker(const circuitBreaker&) = delete;
  circuitBreaker& operator=(const circuitBreaker&) = delete;

  void recordSuccess();
  void recordFailure();
  /// Whether a request may be sent now. Moves OPEN to HALF-OPEN once the
  /// cool-down has passed; that one caller sends the probe.
  bool allow();
  circuitState currentState();
  /// The outbox poll interval the breaker asks for.
  Duration currentBackoff();

  // For tests and log lines.
  int64_t consecutiveFails();
  Duration cooldown();

 private:
  Clock& clock_;
  std::mutex mu_;
  circuitState state_ = circuitState::CLOSED;
  int64_t consecutiveFails_ = 0;
  Clock::Steady::time_point lastFailure_{};
  Clock::Steady::time_point probeSentAt_{};
  Duration cooldownDuration_ = std::chrono::seconds(10);
};

}  // namespace quillor
