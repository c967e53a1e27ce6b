/*
 * Tests BurstEnd and BurstMemory from tables, each case feeding a list of counts and comparing the
 * outcome with an expected trace. burstEnds lists the counts that ended a burst. burstMemorySteps
 * turns each BurstMemory step into a token, and after every step it checks that the process-wide
 * scope count agrees with whether a burst lasts.
 */
#include "base/malloc_tuning.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillor {
namespace {

// Feeds `counts` to a BurstEnd of `least` and lists the counts that ended a
// burst.
std::vector<int> burstEnds(int least, const std::vector<int>& counts) {
  BurstEnd b(least);
  std::vector<int> out;
  for (int c : counts) {
    // Each count goes to ended exactly once, because ended moves its highest count as it answers.
    if (b.ended(c)) out.push_back(c);
  }
  return out;
}

TEST(BurstEnd, EndsABurstOnceItsCountHasFallenToAQuarter) {
  struct Case {
    const char* name;
    int least;
    std::vector<int> counts;
    std::vector<int> ends;
  };
  // For the slow fall with least 64: 960 sets the highest, and 240 is a quarter of it, so it ends
  // the burst and becomes the highest. Then 60 is a quarter of 240 and ends again, while 20 and 0
  // find a highest below the least and end nothing.
  const Case cases[] = {
      {"everyday use never makes a burst", 64, {0, 3, 40, 63, 2, 63, 0}, {}},
      {"a flood that stops at once", 64, {2, 500, 960, 960, 3}, {3}},
      {"a quarter of the highest is enough", 64, {960, 241, 240, 239}, {240}},
      {"the highest counts, not the last", 64, {100, 960, 400, 240}, {240}},
      {"falling slowly ends it again at a quarter of what was left",
       64,
       {960, 600, 240, 100, 60, 20, 0},
       {240, 60}},
      {"below the least it does not end again", 64, {960, 60, 10, 0}, {60}},
      {"each flood ends once", 64, {960, 2, 2, 960, 1, 0}, {2, 1}},
      {"a burst of exactly the least", 64, {64, 17, 16}, {16}},
      {"a least below one counts as one", 0, {0, 0, 1, 0, 0}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(burstEnds(c.least, c.counts), c.ends);
  }
}

// What a BurstMemory of `least` (a quiet time of 10 s) did with each of
// `counts`, fed at the times `at` (in seconds; none: 0.1 s apart): "b" when
// a burst lasts after it, "+" when it handed memory back, "." for neither.
std::string burstMemorySteps(int least, const std::vector<int>& counts,
                             const std::vector<double>& at = {}) {
  BurstMemory b(least, std::chrono::seconds(10));
  const auto t0 = BurstMemory::TimePoint() + std::chrono::hours(1);
  std::string out;
  for (size_t i = 0; i < counts.size(); ++i) {
    const double seconds = at.empty() ? 0.1 * static_cast<double>(i) : at[i];
    const bool handedBack =
        b.update(counts[i], t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(seconds)));
    // active counts scopes across the whole process, so this ties lasting() to the one scope the
    // BurstMemory holds.
    EXPECT_EQ(LargeBufferScope::active(), b.lasting() ? 1 : 0);
    // The token joins whether a burst lasts after the step with whether update reported a
    // hand-back, so a hand-back in the middle of a burst reads b+.
    out += handedBack ? (b.lasting() ? "b+" : "+") : (b.lasting() ? "b" : ".");
    out += ' ';
  }
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(BurstMemory, HoldsAScopeWhileABurstLastsAndHandsBackAtItsEnds) {
  struct Case {
    const char* name;
    int least;
    std::vector<int> counts;
    std::vector<double> at;  // seconds; empty: 0.1 s apart
    const char* steps;
  };
  // In the settled case, 70 starts the burst at 0 s and 40 at 1 s starts the quiet time. At 10.9 s
  // only 9.9 s have passed; at 11 s the 10 s are up and the scope ends. 40 at 600 s makes no new
  // burst.
  const Case cases[] = {
      {"everyday use never makes a burst", 64, {0, 3, 40, 63, 2, 63, 0}, {}, ". . . . . . ."},
      {"a flood that stops at once", 64, {2, 500, 960, 960, 3}, {}, ". b b b +"},
      {"an end that leaves a burst's worth hands back and goes on",
       64,
       {960, 240, 100, 60, 16},
       {},
       "b b+ b b+ +"},
      {"it is over at a quarter of the least, whatever the highest",
       64,
       {64, 30, 17, 16},
       {},
       "b b b +"},
      {"the next flood is a burst of its own", 64, {960, 0, 0, 100, 0}, {}, "b + . b +"},
      {"a least below one counts as one", 0, {0, 1, 1, 0}, {}, ". b b +"},
      // Wherever the count settles after a burst, the burst ends.
      {"settled between a quarter of the least and the least: over after the quiet time",
       64,
       {70, 40, 40, 40, 40, 40},
       {0, 1, 5, 10.9, 11, 600},
       "b b b b + ."},
      {"settled just below the least for good: over after the quiet time",
       64,
       {64, 63, 63, 17, 63},
       {0, 0.1, 5, 9, 10.1},
       "b b b b +"},
      {"back at the least, the quiet time begins again",
       64,
       {64, 40, 64, 40, 40, 40},
       {0, 1, 5, 6, 15.9, 16},
       "b b b b b +"},
      {"a count that stays at a burst's size is a burst", 64, {64, 64, 64}, {0, 30, 600}, "b b b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(burstMemorySteps(c.least, c.counts, c.at), c.steps);
    // The BurstMemory died inside burstMemorySteps, so no scope may be left.
    EXPECT_EQ(LargeBufferScope::active(), 0);
  }
}

}  // namespace
}  // namespace quillor
