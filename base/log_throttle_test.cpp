#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "tests/support/fake_clock.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

constexpr LogThrottle::Limits kLimits{.burst = 3, .refill = 500ms, .period = 1min, .maxKeys = 4};

// How many of `n` lines, each from a key of its own, pass now.
int passing(LogThrottle& t, int n, int firstKey = 0) {
  int passed = 0;
  for (int i = 0; i < n; ++i) passed += t.admit(std::to_string(firstKey + i)) ? 1 : 0;
  return passed;
}

TEST(LogThrottle, OneBudgetForEveryKeyRefilledAtItsPace) {
  FakeClock clock;
  LogThrottle t(clock, kLimits);
  // The burst, whatever the keys; then nothing, from any key.
  EXPECT_TRUE(t.admit("a"));
  EXPECT_TRUE(t.admit("b"));
  EXPECT_TRUE(t.admit("a"));
  EXPECT_FALSE(t.admit("a"));
  EXPECT_FALSE(t.admit("new"));
  // One line back per refill, none before.
  clock.advance(499ms);
  EXPECT_FALSE(t.admit("c"));
  clock.advance(1ms);
  EXPECT_TRUE(t.admit("c"));
  EXPECT_FALSE(t.admit("d"));
  clock.advance(1250ms);
  EXPECT_EQ(passing(t, 10), 2);
  // The half refill left over counts towards the next line.
  clock.advance(250ms);
  EXPECT_EQ(passing(t, 10), 1);
  // A quiet while fills it up to the burst, no more.
  clock.advance(1h);
  EXPECT_EQ(passing(t, 10), 3);
  // A full budget earns nothing meanwhile: the line after the burst comes
  // one refill after the burst began.
  clock.advance(1h);
  EXPECT_TRUE(t.admit("x"));
  clock.advance(400ms);
  EXPECT_EQ(passing(t, 10), 2);
  clock.advance(100ms);
  EXPECT_EQ(passing(t, 10), 1);
}

// At most burst + elapsed / refill lines pass, however the lines come:
// steady, in bursts with pauses (a flood that stops and starts), from one
// key or from a new key each time.
TEST(LogThrottle, NoPatternOfFloodsPassesMoreThanTheBudget) {
  struct Case {
    const char* name;
    int linesPerStep;
    std::chrono::milliseconds step;
    int stepsOn, stepsOff;  // the flood runs for stepsOn steps, then pauses
    bool newKeys;
  };
  const Case cases[] = {
      {"steady from one key", 100, 10ms, 1, 0, false},
      {"steady from new keys", 100, 10ms, 1, 0, true},
      {"stops and starts every second", 1000, 50ms, 4, 16, true},
      {"a line now and then", 1, 700ms, 1, 0, false},
      {"stops and starts in bursts", 5, 1ms, 1, 3000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    LogThrottle t(clock, kLimits);
    const auto began = clock.now();
    int passed = 0, key = 0;
    while (clock.now() - began < 2min) {
      for (int on = 0; on < c.stepsOn; ++on) {
        for (int i = 0; i < c.linesPerStep; ++i) {
          passed += t.admit(std::to_string(c.newKeys ? key++ : 0)) ? 1 : 0;
        }
        clock.advance(c.step);
      }
      clock.advance(c.step * c.stepsOff);
      const auto elapsed = clock.now() - began;
      ASSERT_LE(passed, static_cast<int>(kLimits.burst + elapsed / kLimits.refill));
    }
    EXPECT_GT(passed, 0);
  }
}

TEST(LogThrottle, ASummaryOnceAPeriodCountsWhatWasHeldBackAndFromHowManyKeys) {
  FakeClock clock;
  LogThrottle t(clock, kLimits);
  // Nothing held back: no summary, however long it waits.
  EXPECT_EQ(passing(t, 3), 3);
  clock.advance(2min);
  EXPECT_FALSE(t.takeSummary());
  EXPECT_FALSE(t.takeSummary(/*early=*/true));

  // The period begins with the first line held back.
  EXPECT_EQ(passing(t, 3), 3);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(t.admit("a"));
  EXPECT_FALSE(t.admit("b"));
  clock.advance(59s);
  EXPECT_FALSE(t.takeSummary());
  // Keys beyond the four remembered are only counted.
  EXPECT_EQ(passing(t, 3 + 5, 100), 3);
  clock.advance(1s);
  std::optional<LogThrottle::Summary> s = t.takeSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines, 6u + 5);
  EXPECT_EQ(s->keys, 4u);
  EXPECT_TRUE(s->moreKeys);
  EXPECT_EQ(s->span, 1min);
  EXPECT_FALSE(t.takeSummary());  // once

  // The next line held back begins the next period; a summary taken late
  // tells of every line held back until then.
  EXPECT_EQ(passing(t, 2 + 2, 200), 2);
  clock.advance(30s);
  EXPECT_EQ(passing(t, 3 + 1, 300), 3);
  clock.advance(29s);
  EXPECT_FALSE(t.takeSummary());
  clock.advance(5s);
  s = t.takeSummary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines, 3u);
  EXPECT_EQ(s->keys, 3u);
  EXPECT_FALSE(s->moreKeys);
  EXPECT_EQ(s->span, 64s);

  // Taken early, as when the owner goes away: what there is, over the time
  // it took; lines of other kinds are counted apart, from the same keys.
  EXPECT_EQ(passing(t, 3 + 1, 400), 3);
  EXPECT_FALSE(t.admit("403", 1));
  EXPECT_FALSE(t.admit("403", 1));
  EXPECT_FALSE(t.admit("404", 1));
  clock.advance(5s);
  s = t.takeSummary(/*early=*/true);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines, 4u);
  EXPECT_EQ(s->kinds, (std::array<uint64_t, LogThrottle::kKinds>{1, 3}));
  EXPECT_EQ(s->keys, 2u);
  EXPECT_EQ(s->span, 5s);
  EXPECT_FALSE(t.takeSummary(/*early=*/true));
}

}  // namespace
}  // namespace quillor
