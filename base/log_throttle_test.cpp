#include "base/log_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/fake_clock.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

struct Want {
  bool log;
  uint64_t heldBack;
  bool shared;
};

void expectAdmission(LogThrottle& t, std::string_view key, Want want) {
  SCOPED_TRACE(std::string(key));
  const LogThrottle::Admission a = t.admit(key);
  EXPECT_EQ(a.log, want.log);
  EXPECT_EQ(a.heldBack, want.heldBack);
  EXPECT_EQ(a.shared, want.shared);
}

TEST(LogThrottle, OneLinePerKeyPerIntervalAndTheNextSaysHowManyWereHeldBack) {
  FakeClock clock;
  LogThrottle t(clock, 1s, 8);
  expectAdmission(t, "a", {true, 0, false});
  for (int i = 0; i < 5; ++i) expectAdmission(t, "a", {false, 0, false});
  // Another key has its own interval.
  expectAdmission(t, "b", {true, 0, false});
  expectAdmission(t, "b", {false, 0, false});

  clock.advance(999ms);
  expectAdmission(t, "a", {false, 0, false});
  clock.advance(1ms);
  expectAdmission(t, "a", {true, 6, false});
  expectAdmission(t, "a", {false, 0, false});
  expectAdmission(t, "b", {true, 1, false});
  // The interval runs from the key's last line.
  clock.advance(10s);
  expectAdmission(t, "a", {true, 1, false});
  expectAdmission(t, "a", {false, 0, false});
  EXPECT_EQ(t.keys(), 2u);
}

TEST(LogThrottle, ManyKeysShareOneSlotBeyondTheTable) {
  FakeClock clock;
  LogThrottle t(clock, 1s, 3);
  for (std::string key : {"a", "b", "c"}) expectAdmission(t, key, {true, 0, false});
  // The table is full of keys within their interval: new keys share a slot.
  expectAdmission(t, "d", {true, 0, true});
  expectAdmission(t, "e", {false, 0, false});
  expectAdmission(t, "d", {false, 0, false});
  expectAdmission(t, "a", {false, 0, false});  // "a" keeps its own place
  EXPECT_EQ(t.keys(), 3u);

  clock.advance(500ms);
  expectAdmission(t, "b", {false, 0, false});
  clock.advance(500ms);
  // "a" logs again and moves to the end; "b" and "c" are the oldest now.
  expectAdmission(t, "a", {true, 1, false});
  // A new key takes the place of the oldest whose interval has passed; what
  // that key held back goes to the shared slot.
  expectAdmission(t, "f", {true, 0, false});
  EXPECT_EQ(t.keys(), 3u);
  expectAdmission(t, "b", {true, 0, false});  // forgotten: a new key again
  // No place left: the shared slot, whose interval has passed, tells of "e"
  // and "d" and of the line that "b" held back when it was forgotten.
  expectAdmission(t, "g", {true, 3, true});
  expectAdmission(t, "l", {false, 0, false});
  clock.advance(1s);
  expectAdmission(t, "h", {true, 0, false});  // takes the place of "a"
  expectAdmission(t, "i", {true, 0, false});  // ... of "f"
  expectAdmission(t, "j", {true, 0, false});  // ... of "b"
  expectAdmission(t, "k", {true, 1, true});
  EXPECT_EQ(t.keys(), 3u);
}

TEST(LogThrottle, AFloodOfKeysPassesAtMostOneLinePerPlaceAndKeepsItsTableBounded) {
  FakeClock clock;
  constexpr size_t kKeys = 64;
  LogThrottle t(clock, 1s, kKeys);
  for (int second = 0; second < 3; ++second) {
    size_t lines = 0;
    uint64_t reported = 0;
    for (int i = 0; i < 100'000; ++i) {
      const LogThrottle::Admission a = t.admit(std::to_string(second * 100'000 + i));
      if (!a.log) continue;
      ++lines;
      reported += a.heldBack;
    }
    EXPECT_EQ(lines, kKeys + 1) << second;
    EXPECT_LE(t.keys(), kKeys);
    // Each second's shared line tells of the lines held back the second before.
    EXPECT_EQ(reported, second == 0 ? 0u : 100'000u - kKeys - 1);
    clock.advance(1s);
  }
}

}  // namespace
}  // namespace quillor
