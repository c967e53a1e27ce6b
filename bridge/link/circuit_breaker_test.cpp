/*
 * Tests the breaker against a fake clock, mostly through runSteps, which replays a script of clock
 * advances and events on one fresh breaker and checks the state after each step. The cases cover
 * opening after five failures, the exact cool-down boundary, the doubling and 300 s cap on failed
 * probes, and the cool-down restarting on a failure while open. They also cover the
 * unanswered-probe timeout, the backoff formula and the state names.
 */
#include "bridge/link/circuit_breaker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_clock.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using D = circuitBreaker::Duration;

// One step of a scripted run: advance the clock, apply an event, then check
// the state (and, for "allow", the answer).
struct Step {
  D advance;
  std::string event;  // "fail", "ok", "allow"
  circuitState want;
  // Compared only on "allow" steps; other events ignore it.
  bool allowed = true;
  // Zero means unchecked, so a step cannot assert a zero cool-down.
  D cooldown = 0s;  // checked when non-zero
};

void runSteps(const std::vector<Step>& steps) {
  FakeClock clock;
  circuitBreaker cb(clock);
  int i = 0;
  for (const auto& s : steps) {
    clock.advance(s.advance);
    // Any event other than "fail" or "ok" is treated as "allow".
    if (s.event == "fail") {
      cb.recordFailure();
    } else if (s.event == "ok") {
      cb.recordSuccess();
    } else {
      EXPECT_EQ(cb.allow(), s.allowed) << "step " << i;
    }
    EXPECT_EQ(cb.currentState(), s.want) << "step " << i;
    if (s.cooldown != 0s) {
      EXPECT_EQ(cb.cooldown(), s.cooldown) << "step " << i;
    }
    ++i;
  }
}

TEST(CircuitBreaker, OpensAfterFiveFailuresAndProbesAfterCooldown) {
  using enum circuitState;
  // Four failures and an allow stay CLOSED, and the fifth failure opens it; 9 s + 999 ms + 1 ms
  // then reach exactly 10 s after that failure.
  runSteps({
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "allow", CLOSED, true},
      {0s, "fail", OPEN, true, 10s},
      {9s, "allow", OPEN, false},
      {999ms, "allow", OPEN, false},
      {1ms, "allow", HALF_OPEN, true},  // exactly 10 s after the last failure
      {0s, "allow", HALF_OPEN, false},  // only one probe
      {0s, "ok", CLOSED, true, 10s},
      {0s, "allow", CLOSED, true},
  });
}

TEST(CircuitBreaker, FailedProbesDoubleTheCooldownUpTo300s) {
  using enum circuitState;
  std::vector<Step> steps;
  // The first four failures leave it CLOSED; the fifth opens it.
  for (int i = 0; i < 5; ++i) steps.push_back({0s, "fail", i < 4 ? CLOSED : OPEN});
  D cooldown = 10s;
  // Each round waits out the current cool-down, takes the probe and fails it: 10 → 20 → 40 → 80 →
  // 160, then 320 capped to 300, and 300 stays 300.
  for (D want : {20s, 40s, 80s, 160s, 300s, 300s}) {
    steps.push_back({cooldown, "allow", HALF_OPEN, true});
    steps.push_back({0s, "fail", OPEN, true, want});
    cooldown = want;
  }
  // One second short of the last 300 s cool-down, so still refused.
  steps.push_back({cooldown - 1s, "allow", OPEN, false});
  steps.push_back({0s, "ok", CLOSED, true, 10s});
  runSteps(steps);
}

TEST(CircuitBreaker, FailureWhileOpenRestartsTheCooldown) {
  using enum circuitState;
  // The failure at 8 s restarts the 10 s cool-down, so the allow at 16 s is refused and the one at
  // 18 s, 10 s after that failure, probes.
  runSteps({
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "fail", CLOSED},
      {0s, "fail", OPEN, true, 10s},
      {8s, "fail", OPEN, true, 10s},
      {8s, "allow", OPEN, false},
      {2s, "allow", HALF_OPEN, true},
  });
}

TEST(CircuitBreaker, UnansweredProbeDoesNotBlockForever) {
  FakeClock clock;
  circuitBreaker cb(clock);
  for (int i = 0; i < 5; ++i) cb.recordFailure();
  clock.advance(10s);
  ASSERT_TRUE(cb.allow());  // the probe goes out and never reports back
  clock.advance(circuitBreaker::kProbeTimeout - 1s);
  EXPECT_FALSE(cb.allow());
  clock.advance(1s);
  // Exactly kProbeTimeout after the first probe a second one is allowed, and the timer restarts,
  // so the next call is refused.
  EXPECT_TRUE(cb.allow());
  EXPECT_FALSE(cb.allow());
  EXPECT_EQ(cb.currentState(), circuitState::HALF_OPEN);
}

TEST(CircuitBreaker, BackoffByConsecutiveFailures) {
  struct Case {
    int fails;
    D want;
  } cases[] = {
      {5, 2s},
      {6, 3s},
      {7, 4500ms},
      {8, 6750ms},
      {9, 10125ms},
      {10, D(15187500000)},
      {11, D(22781250000)},
      {12, 30s},
      {20, 30s},
  };
  // Each case uses a fresh breaker: CLOSED gives 2 s, five failures give 2 × 1.5⁰ = 2 s, and from
  // twelve on the value is capped at 30 s.
  for (const auto& c : cases) {
    FakeClock clock;
    circuitBreaker cb(clock);
    EXPECT_EQ(cb.currentBackoff(), 2s);
    for (int i = 0; i < c.fails; ++i) cb.recordFailure();
    EXPECT_EQ(cb.currentBackoff(), c.want) << c.fails;
  }
}

TEST(CircuitBreaker, StateNames) {
  EXPECT_EQ(circuitStateName(circuitState::CLOSED), "CLOSED");
  EXPECT_EQ(circuitStateName(circuitState::OPEN), "OPEN");
  EXPECT_EQ(circuitStateName(circuitState::HALF_OPEN), "HALF-OPEN");
  // 7 is not an enumerator, so the fallback name comes back.
  EXPECT_EQ(circuitStateName(static_cast<circuitState>(7)), "UNKNOWN");
}

}  // namespace
}  // namespace quillor
