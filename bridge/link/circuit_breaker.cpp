/*
 * Runs a three-state breaker guarded by one mutex. recordFailure and recordSuccess move it between
 * CLOSED, OPEN and HALF-OPEN. allow says whether a request may go out, and itself moves OPEN to
 * HALF-OPEN once the cool-down has passed. currentBackoff turns the failure count into a poll
 * interval. Failure and probe times come from the injected clock, so every cool-down is measured
 * from the most recent failure.
 */
#include "bridge/link/circuit_breaker.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text_format.h"

namespace quillor {

using namespace std::chrono_literals;

std::string_view circuitStateName(circuitState s) {
  switch (s) {
    case circuitState::CLOSED:
      return "CLOSED";
    case circuitState::OPEN:
      return "OPEN";
    case circuitState::HALF_OPEN:
      return "HALF-OPEN";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer.
  return "UNKNOWN";
}

void circuitBreaker::recordSuccess() {
  std::lock_guard<std::mutex> g(mu_);
  circuitState old = state_;
  consecutiveFails_ = 0;
  cooldownDuration_ = 10s;
  state_ = circuitState::CLOSED;
  // Logs only on a real transition; a success while CLOSED still resets the failure count.
  if (old != circuitState::CLOSED) {
    QLOG("[link] Circuit breaker: {} -> CLOSED (connection recovered)", circuitStateName(old));
  }
}

void circuitBreaker::recordFailure() {
  std::lock_guard<std::mutex> g(mu_);
  ++consecutiveFails_;
  // Recorded in every state, so a failure while OPEN restarts the cool-down without changing its
  // length.
  lastFailure_ = clock_.now();
  if (state_ == circuitState::HALF_OPEN) {
    // Doubling goes through double and truncates back to nanoseconds; the 300 s cap is applied
    // afterwards, so 160 s becomes 300 s rather than 320 s.
    double doubled = static_cast<double>(cooldownDuration_.count()) * 2;
    cooldownDuration_ = std::min<Duration>(Duration(static_cast<int64_t>(doubled)), 300s);
    state_ = circuitState::OPEN;
    QLOG("[link] Circuit breaker: HALF-OPEN -> OPEN (probe failed, cooldown={})",
         formatDuration(cooldownDuration_));
  } else if (state_ == circuitState::CLOSED && consecutiveFails_ >= 5) {
    // Only CLOSED checks the count; failures while OPEN just add to it, which raises
    // currentBackoff.
    state_ = circuitState::OPEN;
    cooldownDuration_ = 10s;
    QLOG("[link] Circuit breaker: CLOSED -> OPEN (after {} consecutive failures, cooldown={})",
         consecutiveFails_, formatDuration(cooldownDuration_));
  }
}

bool circuitBreaker::allow() {
  std::lock_guard<std::mutex> g(mu_);
  switch (state_) {
    case circuitState::CLOSED:
      return true;
    case circuitState::OPEN:
      // Strict less-than: exactly cooldownDuration_ after the last failure, the probe is already
      // let through.
      if (clock_.now() - lastFailure_ < cooldownDuration_) return false;
      state_ = circuitState::HALF_OPEN;
      probeSentAt_ = clock_.now();
      QLOG("[link] Circuit breaker: OPEN -> HALF-OPEN (cooldown {} elapsed, sending probe)",
           formatDuration(cooldownDuration_));
      return true;
    case circuitState::HALF_OPEN:
      // The probe's caller may never report back (its task ended without a
      // result); after a while another caller gets to probe.
      if (clock_.now() - probeSentAt_ < kProbeTimeout) return false;
      probeSentAt_ = clock_.now();
      QLOG("[link] Circuit breaker: HALF-OPEN probe unanswered after {}, sending another probe",
           formatDuration(kProbeTimeout));
      return true;
  }
  return true;
}

circuitState circuitBreaker::currentState() {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

circuitBreaker::Duration circuitBreaker::currentBackoff() {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == circuitState::CLOSED) return 2s;
  // Grows by 1.5 per failure past the fifth: 7 failures give 2 × 1.5² = 4.5 s, and 12 give about
  // 34.2 s, clamped to 30 s.
  double secs = 2.0 * std::pow(1.5, static_cast<double>(consecutiveFails_ - 5));
  secs = std::clamp(secs, 2.0, 30.0);
  // Seconds become whole nanoseconds by truncation, e.g. 15.1875 s → 15187500000.
  return Duration(static_cast<int64_t>(secs * 1e9));
}

int64_t circuitBreaker::consecutiveFails() {
  std::lock_guard<std::mutex> g(mu_);
  return consecutiveFails_;
}

circuitBreaker::Duration circuitBreaker::cooldown() {
  std::lock_guard<std::mutex> g(mu_);
  return cooldownDuration_;
}

}  // namespace quillor
