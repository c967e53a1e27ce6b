#include "bridge/api/connection_admission.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/sanitized_build.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using Share = ConnectionAdmission::Share;
using Slot = ConnectionAdmission::Slot;
using TimePoint = ConnectionAdmission::TimePoint;

// Small caps whose shares are easy to fill: the network 4, the phones 4,
// loopback the other 8.
constexpr APIConnectionCaps kCaps{.total = 16, .remote = 4, .perPeer = 2, .phones = 4};
// A time on the admission's clock.
const TimePoint kT0 = TimePoint() + 1h;
const std::string kLoop = "127.0.0.1";
const std::string kPhone1 = "10.0.0.200", kPhone2 = "10.0.0.201", kPhone3 = "10.0.0.202";
std::string stranger(int i) { return "10.0.0." + std::to_string(i); }

ConnectionAdmission makeAdmission(APIConnectionCaps caps = kCaps) {
  return ConnectionAdmission(caps, {kPhone1, kPhone2, kPhone3});
}

// Connections held by a test, in the order they were let in.
struct Held {
  ConnectionAdmission& admission;
  std::vector<std::unique_ptr<Slot>> slots;

  // A new connection from `peer`, not yet admitted.
  Slot& dial(const std::string& peer) {
    const Share share = admission.shareOf(peer, peer.starts_with("127."), kT0);
    slots.push_back(std::make_unique<Slot>(share, peer));
    return *slots.back();
  }
};

// Marks `peer` once at `now`, as a caller of its refused by the gate does.
void markOnce(ConnectionAdmission& admission, const std::string& peer, TimePoint now) {
  Slot slot(admission.shareOf(peer, false, now), peer);
  ASSERT_TRUE(admission.admit(slot, now).admitted) << peer;
  admission.headArrived(slot);
  admission.refused(slot, now);
  admission.release(slot);
}

TEST(ConnectionAdmission, SharesAndWhoGivesWay) {
  // What held connections have done since they were let in.
  enum Done { kNothing, kPart, kHead, kRefused };
  struct Group {
    std::string peer;
    int count;
    Done done;  // kPart: sent part of a request head; kHead: a whole one, let in by the gate
    std::chrono::milliseconds before{0};  // let in this long before the newcomer
  };
  struct Case {
    std::string_view name;
    std::vector<std::string> marked;  // addresses marked once each beforehand, in this order
    std::vector<Group> held;          // let in in this order
    std::string peer;                 // the new connection
    bool admitted;
    int gaveWay;            // the held connection (by its place in `held`) closed for it; -1: none
    std::string_view note;  // the start of the line to log; empty: none
  };
  const Case cases[] = {
      {"loopback holding all its room leaves the phones their share",
       {},
       {{kLoop, 8, kNothing}},
       kPhone1,
       true,
       -1,
       ""},
      {"loopback holding all its room leaves the network its own",
       {},
       {{kLoop, 8, kNothing}, {stranger(1), 2, kNothing}},
       stranger(2),
       true,
       -1,
       ""},
      {"loopback past its room is refused; its connections never give way",
       {},
       {{kLoop, 8, kNothing}},
       kLoop,
       false,
       -1,
       "Refusing connections from 127.0.0.1: connections from this Mac at the limit of 8"},
      {"loopback past its room is refused, its refused connections too",
       {},
       {{kLoop, 8, kRefused}},
       kLoop,
       false,
       -1,
       "Refusing connections from 127.0.0.1"},
      {"loopback gets its room with the network at its cap",
       {},
       {{stranger(1), 2, kHead}, {stranger(2), 2, kHead}, {kLoop, 7, kHead}},
       kLoop,
       true,
       -1,
       ""},
      {"the phones' full share leaves the others their room",
       {},
       {{kPhone1, 2, kHead}, {kPhone2, 2, kHead}, {kLoop, 7, kHead}},
       kLoop,
       true,
       -1,
       ""},
      {"the network at its cap: its youngest with part of a head gives way",
       {},
       {{stranger(1), 2, kHead}, {stranger(2), 1, kPart}, {stranger(3), 1, kPart}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4: closing connections that were refused or sent no request "
       "(connections from the network at the limit of 4)"},
      {"the network at its cap with every head in: refused",
       {},
       {{stranger(1), 2, kHead}, {stranger(2), 2, kHead}},
       stranger(3),
       false,
       -1,
       "Refusing connections from 10.0.0.3: connections from the network at the limit of 4"},
      {"an address at its own cap with every head in is refused, with room in its share",
       {},
       {{stranger(1), 2, kHead}},
       stranger(1),
       false,
       -1,
       "Refusing connections from 10.0.0.1: connections from this address at the limit of 2"},
      {"an address at its own cap: its own without a head gives way, no other",
       {},
       {{stranger(2), 1, kNothing}, {stranger(1), 1, kHead}, {stranger(1), 1, kNothing}},
       stranger(1),
       true,
       2,
       "Making room for 10.0.0.1: closing connections that were refused or sent no request "
       "(connections from this address at the limit of 2)"},
      {"the phone's address at its own cap: its own oldest without a head gives way",
       {},
       {{kPhone1, 2, kNothing}},
       kPhone1,
       true,
       0,
       "Making room for 10.0.0.200"},
      {"the network at its cap: however many an address holds, the youngest with part of a head "
       "gives way",
       {},
       {{stranger(1), 2, kPart}, {stranger(2), 1, kHead}, {stranger(3), 1, kPart}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4"},
      {"the network at its cap: one that sent nothing gives way before those that sent part of "
       "a head, though older",
       {},
       {{stranger(1), 1, kPart, 10ms},
        {stranger(2), 1, kNothing, 1s},
        {stranger(3), 1, kPart, 5ms},
        {stranger(4), 1, kNothing, 2ms}},
       stranger(5),
       true,
       1,
       "Making room for 10.0.0.5"},
      {"an address at its own cap: its own oldest gives way, whatever each has sent",
       {},
       {{stranger(1), 1, kPart, 1s}, {stranger(1), 1, kNothing, 10ms}},
       stranger(1),
       true,
       0,
       "Making room for 10.0.0.1"},
      {"the network at its cap: a refused one gives way before those of an address with more "
       "without a head",
       {},
       {{stranger(1), 2, kNothing}, {stranger(2), 1, kNothing}, {stranger(3), 1, kRefused}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4"},
      {"the phones' share full: its own youngest with part of a head gives way, no one else's",
       {},
       {{stranger(1), 2, kNothing}, {kLoop, 8, kNothing}, {kPhone1, 2, kHead}, {kPhone2, 2, kPart}},
       kPhone3,
       true,
       13,
       "Making room for 10.0.0.202: closing connections that were refused or sent no request "
       "(connections from the paired phones' addresses at the limit of 4)"},
      {"the network at its cap: a refused one gives way before an older one without a head",
       {},
       {{stranger(1), 1, kNothing}, {stranger(2), 1, kHead}, {stranger(3), 2, kRefused}},
       stranger(4),
       true,
       2,
       "Making room for 10.0.0.4"},
      {"the network at its cap with every caller refused: the oldest gives way",
       {},
       {{stranger(1), 2, kRefused}, {stranger(2), 2, kRefused}},
       stranger(5),
       true,
       0,
       "Making room for 10.0.0.5"},
      {"a refused phone's-address connection gives way to the phones' share only",
       {},
       {{stranger(1), 2, kRefused}, {kPhone1, 2, kHead}, {kPhone2, 2, kRefused}},
       kPhone3,
       true,
       4,
       "Making room for 10.0.0.202"},
      {"an address at its own cap: its own oldest refused connection gives way, no other",
       {},
       {{stranger(2), 1, kRefused}, {stranger(1), 1, kNothing}, {stranger(1), 1, kRefused}},
       stranger(1),
       true,
       2,
       "Making room for 10.0.0.1: closing connections that were refused or sent no request "
       "(connections from this address at the limit of 2)"},
      {"the phones' share full with every head in: refused",
       {},
       {{kPhone1, 2, kHead}, {kPhone2, 2, kHead}, {kLoop, 8, kNothing}},
       kPhone3,
       false,
       -1,
       "Refusing connections from 10.0.0.202: connections from the paired phones' addresses at "
       "the limit of 4"},
      // Flood marks.
      {"one connection from each address: the one of a marked address gives way, not the oldest",
       {stranger(3)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(5),
       true,
       2,
       "Making room for 10.0.0.5"},
      {"the address marked most gives way first",
       {stranger(2), stranger(3), stranger(3)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(6),
       true,
       2,
       "Making room for 10.0.0.6"},
      {"marks come before what a connection has sent",
       {stranger(3)},
       {{stranger(1), 2, kNothing}, {stranger(2), 1, kNothing}, {stranger(3), 1, kNothing}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4"},
      {"a newcomer from a marked address makes no clean address's connection give way",
       {stranger(5)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(5),
       false,
       -1,
       "Refusing connections from 10.0.0.5: connections from the network at the limit of 4"},
      {"a newcomer from a marked address pushes out one of a marked address",
       {stranger(5), stranger(2)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(5),
       true,
       1,
       "Making room for 10.0.0.5"},
      {"a newcomer from a marked address pushes out a refused one",
       {stranger(5)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kRefused}},
       stranger(5),
       true,
       3,
       "Making room for 10.0.0.5"},
      // Heads that have not come in time.
      {"one that waited 2 s without a head gives way before a marked address's on time",
       {stranger(2)},
       {{stranger(1), 1, kNothing, 2s},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(5),
       true,
       0,
       "Making room for 10.0.0.5"},
      {"of those that waited 2 s, the oldest gives way",
       {},
       {{stranger(1), 1, kNothing, 1900ms},
        {stranger(2), 1, kNothing, 2100ms},
        {stranger(3), 1, kNothing, 2s},
        {stranger(4), 1, kNothing, 3s}},
       stranger(5),
       true,
       3,
       "Making room for 10.0.0.5"},
      {"a refused one gives way before one that waited 2 s",
       {},
       {{stranger(1), 1, kNothing, 3s},
        {stranger(2), 1, kNothing},
        {stranger(3), 1, kRefused},
        {stranger(4), 1, kNothing}},
       stranger(5),
       true,
       2,
       "Making room for 10.0.0.5"},
      {"a newcomer from a marked address pushes out a clean one that waited 2 s",
       {stranger(5)},
       {{stranger(1), 1, kNothing},
        {stranger(2), 1, kNothing, 2s},
        {stranger(3), 1, kNothing},
        {stranger(4), 1, kNothing}},
       stranger(5),
       true,
       1,
       "Making room for 10.0.0.5"},
      {"a clean newcomer pushes out the youngest of clean ones on time with part of a head, not "
       "the oldest",
       {},
       {{stranger(1), 1, kPart, 1500ms},
        {stranger(2), 1, kPart, 10ms},
        {stranger(3), 1, kPart, 1s},
        {stranger(4), 1, kPart, 20ms}},
       stranger(5),
       true,
       1,
       "Making room for 10.0.0.5"},
  };
  // The newcomer comes at kNow; the marks were made at kT0.
  const TimePoint kNow = kT0 + 3s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionAdmission admission = makeAdmission();
    for (const std::string& peer : c.marked) markOnce(admission, peer, kT0);
    Held held{admission, {}};
    for (const Group& g : c.held) {
      for (int i = 0; i < g.count; ++i) {
        Slot& slot = held.dial(g.peer);
        ASSERT_TRUE(admission.admit(slot, kNow - g.before).admitted) << g.peer << " #" << i;
        if (g.done != kNothing) admission.headBegun(slot);
        if (g.done == kHead || g.done == kRefused) admission.headArrived(slot);
        if (g.done == kRefused) admission.refused(slot, kNow - g.before);
      }
    }
    const int before = admission.open();
    Slot& slot = held.dial(c.peer);
    const ConnectionAdmission::Decision d = admission.admit(slot, kNow);
    EXPECT_EQ(d.admitted, c.admitted);
    EXPECT_EQ(slot.counted(), c.admitted);
    if (c.gaveWay < 0) {
      EXPECT_TRUE(d.gaveWay.empty());
    } else {
      ASSERT_EQ(d.gaveWay.size(), 1u);
      ASSERT_EQ(d.gaveWay[0], held.slots[static_cast<size_t>(c.gaveWay)].get());
      EXPECT_FALSE(d.gaveWay[0]->counted());
    }
    EXPECT_TRUE(d.note.starts_with(c.note) && d.note.empty() == c.note.empty()) << d.note;
    EXPECT_EQ(admission.open(), before + (c.admitted ? 1 : 0) - static_cast<int>(d.gaveWay.size()));
    EXPECT_LE(admission.open(), kCaps.total);
    // The connection that gave way is closed by its owner, which releases
    // it: it counts no more.
    for (Slot* gone : d.gaveWay) {
      const int now = admission.open();
      admission.release(*gone);
      EXPECT_EQ(admission.open(), now);
    }
  }
}

// Who gives way before whom, row by row.
TEST(ConnectionAdmission, WhoGivesWayFirst) {
  using St = AdmissionStanding;
  const TimePoint old = kT0, young = kT0 + 1s;
  struct Row {
    std::string_view name;
    St a, b;
    bool aFirst;
  };
  const Row rows[] = {
      {"refused before stale",
       {.refused = true, .since = young},
       {.stale = true, .since = old},
       true},
      {"refused before a marked one on time",
       {.refused = true, .since = young},
       {.marks = 5, .since = old},
       true},
      {"of the refused, the oldest",
       {.refused = true, .since = old},
       {.refused = true, .marks = 5, .since = young},
       true},
      {"stale before a marked one on time",
       {.stale = true, .since = old},
       {.marks = 5, .since = young},
       true},
      {"stale before one on time that sent nothing",
       {.stale = true, .begun = true, .since = young},
       {.since = old},
       true},
      {"of the stale, the oldest",
       {.stale = true, .begun = true, .since = young},
       {.stale = true, .since = old},
       false},
      {"on time: the more marked first",
       {.marks = 1, .begun = true, .since = old},
       {.marks = 0.5, .since = young},
       true},
      {"a crowded address's that sent part of a head before a clean one that sent nothing",
       {.crowd = 1, .begun = true, .since = young},
       {.since = old},
       true},
      {"the more crowded first",
       {.crowd = 1, .begun = true, .since = young},
       {.crowd = 5, .begun = true, .since = old},
       false},
      {"marks before crowding",
       {.marks = 0.3, .begun = true, .since = old},
       {.crowd = 20, .since = young},
       true},
      {"stale before crowding",
       {.stale = true, .begun = true, .since = young},
       {.crowd = 20, .since = old},
       true},
      {"a marked one that sent part of a head before a clean one that sent nothing",
       {.marks = 0.3, .begun = true, .since = young},
       {.since = old},
       true},
      {"marked alike: one that sent nothing first, though older",
       {.marks = 1, .since = old},
       {.marks = 1, .begun = true, .since = young},
       true},
      {"of those that sent nothing, the oldest", {.since = old}, {.since = young}, true},
      {"of those that sent part of a head, the youngest",
       {.begun = true, .since = young},
       {.begun = true, .since = old},
       true},
      {"marked alike with part of a head: the youngest",
       {.marks = 1, .begun = true, .since = old},
       {.marks = 1, .begun = true, .since = young},
       false},
      {"a clean one on time never before a marked one",
       {.since = young},
       {.marks = 0.3, .begun = true, .since = old},
       false},
      {"one that sent nothing before one that sent part, though younger",
       {.since = young},
       {.begun = true, .since = old},
       true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(givesWayBefore(r.a, r.b), r.aFirst);
    EXPECT_EQ(givesWayBefore(r.b, r.a), !r.aFirst);
  }
  // A newcomer from a marked address: what it may push out.
  EXPECT_TRUE(givesWayToMarked({.refused = true}));
  EXPECT_TRUE(givesWayToMarked({.stale = true}));
  EXPECT_TRUE(givesWayToMarked({.marks = 0.25}));
  EXPECT_FALSE(givesWayToMarked({}));
  EXPECT_FALSE(givesWayToMarked({.begun = true}));
}

// The promise of the order, as a property: a caller's connection (clean, on
// time, part of its head sent) gives way after every other connection of
// its share that was refused, is stale, comes from a marked or crowded
// address, has sent nothing, or came after it; and before one only when
// that one is clean, on time, has sent part of its head and came before it.
TEST(ConnectionAdmission, ACallersConnectionGivesWayOnlyBeforeOlderCleanOnes) {
  using St = AdmissionStanding;
  const St caller{.begun = true, .arrival = 50};
  for (const bool refused : {false, true}) {
    for (const bool stale : {false, true}) {
      for (const double marks : {0.0, 0.25, 3.0}) {
        for (const int crowd : {0, 1, 30}) {
          for (const bool begun : {false, true}) {
            for (const uint64_t arrival : {uint64_t{1}, uint64_t{49}, uint64_t{51}, uint64_t{99}}) {
              const St other{.refused = refused,
                             .stale = stale,
                             .marks = marks,
                             .crowd = crowd,
                             .begun = begun,
                             .arrival = arrival};
              const bool cleanOnTimeOlder = !refused && !stale && marks == 0 && crowd == 0 &&
                                            begun && arrival < caller.arrival;
              SCOPED_TRACE(fmt::format("refused {} stale {} marks {} crowd {} begun {} arrival {}",
                                       refused, stale, marks, crowd, begun, arrival));
              EXPECT_EQ(givesWayBefore(caller, other), cleanOnTimeOlder);
            }
          }
        }
      }
    }
  }
}

// What waits unread in a connection's socket (its owner's strand has not
// run yet) has been sent: a connection with part of a head waiting gives
// way as one that has begun, one with a whole head waiting no longer gives
// way. Before, a busy server took a caller's connection, its head sent
// whole, for one that had sent nothing, the first to give way.
TEST(ConnectionAdmission, WhatWaitsUnreadCountsAsSent) {
  using Sent = ConnectionAdmission::Sent;
  struct Case {
    Sent waiting;         // what the caller's socket holds unread
    bool callerFirst;     // the caller's connection came before the strangers'
    bool callerGivesWay;  // to a newcomer, the network at its cap
  } cases[] = {
      {Sent::kNothing, true, true},  // sent nothing: before those that have
      {Sent::kPart, true, false},    // begun, the oldest: the youngest goes
      {Sent::kPart, false, true},    // begun, the youngest: it goes
      {Sent::kHead, false, false},   // a whole head: it no longer gives way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(
        fmt::format("waiting {} caller first {}", static_cast<int>(c.waiting), c.callerFirst));
    ConnectionAdmission admission = makeAdmission();
    Held held{admission, {}};
    const Slot* caller = nullptr;
    admission.setSentProbe(
        [&](const Slot& s) { return &s == caller ? c.waiting : Sent::kNothing; });
    // The network's 4 places: the caller's connection and three strangers'
    // that have sent part of a head, from addresses of their own.
    std::vector<Slot*> strangers;
    const int callerAt = c.callerFirst ? 0 : 3;
    for (int i = 0; i < 4; ++i) {
      Slot& s = held.dial(stranger(i + 1));
      ASSERT_TRUE(admission.admit(s, kT0 + i * 1ms).admitted);
      if (i == callerAt) {
        caller = &s;
      } else {
        admission.headBegun(s);
        strangers.push_back(&s);
      }
    }
    const ConnectionAdmission::Decision d = admission.admit(held.dial(stranger(9)), kT0 + 5ms);
    ASSERT_TRUE(d.admitted);
    ASSERT_EQ(d.gaveWay.size(), 1u);
    EXPECT_EQ(d.gaveWay[0], c.callerGivesWay ? caller : strangers.back());
  }
}

// Who is marked for what: each event of the table, played, marks the
// address the table says, and only that.
TEST(ConnectionAdmission, MarksFollowTheirTable) {
  const TimePoint now = kT0 + 10s;
  for (const AdmissionMarkRule& rule : kAdmissionMarkRules) {
    SCOPED_TRACE(rule.why);
    ConnectionAdmission admission = makeAdmission();
    Held held{admission, {}};
    // The share full of connections from addresses 1 to 4, let in 3 s
    // before `now` (stale) or at it; the event befalls address 4's.
    const bool stale = rule.event == AdmissionEvent::kGaveWayStale;
    for (int i = 1; i <= 4; ++i) {
      Slot& s = held.dial(stranger(i));
      ASSERT_TRUE(admission.admit(s, i == 4 && stale ? now - 3s : now).admitted);
      if (i < 4) admission.headArrived(s);
    }
    Slot& subject = *held.slots.back();
    const std::string newcomer = stranger(5);
    switch (rule.event) {
      case AdmissionEvent::kArrivalRefused:
        // Whose: the newcomer's.
        admission.headArrived(subject);
        EXPECT_FALSE(admission.admit(held.dial(newcomer), now).admitted);
        EXPECT_EQ(admission.floodMarks(newcomer, now) > 0, rule.whose == Marked::kItsOwn);
        continue;
      case AdmissionEvent::kMadeRoom:
        // Whose: the newcomer's.
        ASSERT_EQ(admission.admit(held.dial(newcomer), now).gaveWay.size(), 1u);
        EXPECT_EQ(admission.floodMarks(newcomer, now) > 0, rule.whose == Marked::kItsOwn);
        EXPECT_EQ(admission.floodMarks(stranger(4), now), 0);
        continue;
      case AdmissionEvent::kGaveWayOnTime:
      case AdmissionEvent::kGaveWayStale:
        ASSERT_EQ(admission.admit(held.dial(newcomer), now).gaveWay, std::vector{&subject});
        break;
      case AdmissionEvent::kLeftHeadless:
        admission.headBegun(subject);
        admission.leftHeadless(subject, now);
        admission.release(subject);
        break;
      case AdmissionEvent::kGateRefused:
        admission.headArrived(subject);
        admission.refused(subject, now);
        break;
      case AdmissionEvent::kTokenShown:
        admission.headArrived(subject);
        admission.tokenShown(subject, now);
        EXPECT_EQ(admission.shareOf(stranger(4), false, now), Share::kPhones);
        EXPECT_EQ(admission.shareOf(stranger(4), false, now + kAPITokenAddressKeep),
                  Share::kNetwork);
        break;
    }
    EXPECT_EQ(admission.floodMarks(stranger(4), now) > 0, rule.whose == Marked::kItsOwn);
    EXPECT_EQ(admission.floodMarks(newcomer, now), 0);
  }
}

// Only a valid token shown puts an address with the phones' share, and
// the addresses kept so are bounded: the one that showed one least lately
// goes first.
TEST(ConnectionAdmission, AddressesWithATokenAreKeptWithThePhones) {
  ConnectionAdmission admission = makeAdmission();
  Held held{admission, {}};
  const auto show = [&](const std::string& peer, TimePoint at) {
    Slot& s = held.dial(peer);
    ASSERT_TRUE(admission.admit(s, at).admitted);
    admission.headArrived(s);
    admission.tokenShown(s, at);
    admission.release(s);
  };
  EXPECT_EQ(admission.shareOf(stranger(1), false, kT0), Share::kNetwork);
  show(stranger(1), kT0);
  EXPECT_EQ(admission.shareOf(stranger(1), false, kT0 + 9min), Share::kPhones);
  show(stranger(1), kT0 + 9min);  // kept ten minutes from its latest
  EXPECT_EQ(admission.shareOf(stranger(1), false, kT0 + 18min), Share::kPhones);
  EXPECT_EQ(admission.shareOf(stranger(1), false, kT0 + 19min), Share::kNetwork);
  for (int i = 0; i < static_cast<int>(kAPITokenAddresses) + 1; ++i) {
    show(fmt::format("10.5.0.{}", i), kT0 + 20min);
  }
  EXPECT_EQ(admission.shareOf("10.5.0.0", false, kT0 + 20min), Share::kNetwork);
  EXPECT_EQ(admission.shareOf("10.5.0.1", false, kT0 + 20min), Share::kPhones);

  // An address at its cap whose connections from before its token count
  // with the network: one of those gives way to its new one.
  const TimePoint later = kT0 + 30min;
  Slot& first = held.dial(stranger(2));
  ASSERT_TRUE(admission.admit(first, later).admitted);
  Slot& second = held.dial(stranger(2));
  ASSERT_TRUE(admission.admit(second, later).admitted);
  admission.headArrived(second);
  admission.tokenShown(second, later);
  Slot& next = held.dial(stranger(2));
  EXPECT_EQ(next.share(), Share::kPhones);
  const ConnectionAdmission::Decision d = admission.admit(next, later);
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.gaveWay, std::vector{&first});
}

// A phone at an address config.json does not list opens two connections
// at once, as a web view does, in the network's share of 8; strangers from
// new addresses come 3 ms later, and 2 ms after that: the second makes the
// younger stranger's connection give way, not the phone's (before, the
// address holding the most without a head gave way first), and so does
// the next.
TEST(ConnectionAdmission, AWebViewsConnectionsGiveWayOnlyToStrangersOlderThanThey) {
  constexpr APIConnectionCaps caps{.total = 32, .remote = 8, .perPeer = 4, .phones = 8};
  ConnectionAdmission admission = makeAdmission(caps);
  Held held{admission, {}};
  const auto open = [&](const std::string& peer, TimePoint at) -> Slot& {
    Slot& slot = held.dial(peer);
    const ConnectionAdmission::Decision d = admission.admit(slot, at);
    EXPECT_TRUE(d.admitted) << peer;
    admission.headBegun(slot);
    for (Slot* gone : d.gaveWay) admission.release(*gone);
    return slot;
  };
  for (int i = 1; i <= 5; ++i) open(stranger(i), kT0 - 1s + i * 10ms);
  const std::string phone = "10.0.0.99";
  Slot& first = open(phone, kT0);
  Slot& second = open(phone, kT0);
  Slot& younger = open(stranger(6), kT0 + 3ms);
  ASSERT_EQ(admission.open(Share::kNetwork), caps.remote);
  Slot& newest = held.dial(stranger(7));
  const ConnectionAdmission::Decision d = admission.admit(newest, kT0 + 5ms);
  EXPECT_TRUE(d.admitted);
  EXPECT_EQ(d.gaveWay, std::vector{&younger});
  EXPECT_TRUE(first.counted() && second.counted());
  admission.release(younger);
  admission.headBegun(newest);
  EXPECT_EQ(admission.admit(held.dial(stranger(8)), kT0 + 6ms).gaveWay, std::vector{&newest});
  EXPECT_TRUE(first.counted() && second.counted());
}

// An address that showed a token, at its cap, still holding a connection
// without a head in the network's share from before its token, while the
// phones' share is full: its new connection makes that one give way (its
// address's) and then one of the phones' share: both are named, so that the
// owner closes both.
TEST(ConnectionAdmission, EveryConnectionThatGivesWayIsNamed) {
  ConnectionAdmission admission = makeAdmission();
  Held held{admission, {}};
  const std::string moved = stranger(2);
  Slot& before = held.dial(moved);
  ASSERT_TRUE(admission.admit(before, kT0).admitted);
  Slot& shown = held.dial(moved);
  ASSERT_TRUE(admission.admit(shown, kT0).admitted);
  admission.headBegun(shown);
  admission.headArrived(shown);
  admission.tokenShown(shown, kT0);
  std::vector<Slot*> phones;
  for (const std::string& peer : {kPhone1, kPhone1, kPhone2, kPhone2}) {
    Slot& slot = held.dial(peer);
    ASSERT_TRUE(admission.admit(slot, kT0).admitted);
    admission.headBegun(slot);
    phones.push_back(&slot);
  }
  Slot& next = held.dial(moved);
  ASSERT_EQ(next.share(), Share::kPhones);
  const int open = admission.open();
  const ConnectionAdmission::Decision d = admission.admit(next, kT0 + 1ms);
  EXPECT_TRUE(d.admitted);
  // Its own without a head, then the phones' share's youngest.
  EXPECT_EQ(d.gaveWay, (std::vector{&before, phones.back()}));
  for (const Slot* gone : d.gaveWay) EXPECT_FALSE(gone->counted());
  EXPECT_EQ(admission.open(), open + 1 - 2);
  EXPECT_EQ(admission.open(Share::kPhones), kCaps.phones);
}

// A caller with a token whose head comes in pieces (its first bytes with
// its connection), asking again 100 ms after each answer, against
// strangers on many addresses who hold the network's share: sending
// nothing, or part of a head at once and nothing more. They flood the
// moment its first request has begun (late); hold 127 places and close and
// reopen theirs at each of its requests so that its connection is the
// oldest without a head, then open one more (cycling); close and reopen
// each of theirs after 1.5 s, so that none ever waits 2 s (reopening);
// begin their flood again 50 ms before each of its requests (again); or
// hold 130 connections, each reopened from the next of 5,000 or 8,000
// addresses (rotating). Played on the admission's clock as the API server
// plays it: a connection without a head is closed after 10 s, a closed
// stranger dials again 5 ms later. The caller is answered at every request,
// at its first try, from its own address; from a new address each time (as
// if it never showed its token before) at its first try while the strangers
// send nothing, and else within the 2 s the flood's connections take to
// wait headless or leave, and its head's time.
TEST(ConnectionAdmission, ACallerThatGaveWayIsNeverShutOut) {
  enum Attack { kLateFlood, kCycling, kReopening, kAgain, kRotating };
  struct Case {
    Attack attack;
    int count;      // the strangers' connections
    int addresses;  // the strangers' addresses
    std::chrono::milliseconds gap;
    bool newAddress;  // the caller comes from a new address at each request
    bool part;        // the strangers send part of a head
  };
  // The clock's steps: a stranger dials again this long after its close.
  constexpr auto kTick = 5ms;
  // How long each attack lasts: past the 2 s a flood's connections take to
  // wait headless, and some requests more; and the gaps of a head (a
  // sanitized build, which runs some twenty times slower: fewer).
  constexpr std::chrono::seconds kFor = testing::kSanitizedBuild ? 3s : 8s;
  const std::vector<std::chrono::milliseconds> gaps =
      testing::kSanitizedBuild ? std::vector{200ms} : std::vector{0ms, 200ms, 1000ms};
  const std::vector<int> lateFloods =
      testing::kSanitizedBuild ? std::vector{130} : std::vector{130, 250};
  constexpr std::string_view kNames[] = {"a late flood", "cycling", "reopening", "again",
                                         "rotating"};
  // Strangers who send nothing never push out the caller's connection,
  // whatever they do: one gap, a new address each time. Those who send part
  // of a head: each gap from its own address, and from a new one each time.
  std::vector<Case> cases = {
      {kReopening, 130, 130, 1000ms, true, false},
      {kAgain, 130, 130, 1000ms, true, false},
      {kRotating, 130, 8000, 1000ms, true, false},
  };
  for (const auto gap : gaps) {
    for (const int n : lateFloods) cases.push_back({kLateFlood, n, n, gap, false, true});
    cases.push_back({kCycling, 128, 128, gap, false, true});
    cases.push_back({kReopening, 130, 130, gap, true, true});
    cases.push_back({kAgain, 130, 130, gap, true, true});
  }
  for (const int n : lateFloods) cases.push_back({kLateFlood, n, n, 200ms, true, true});
  cases.push_back({kCycling, 128, 128, 200ms, true, true});
  // (Strangers who send part of a head from more addresses than are
  // remembered can hold back a first request: see the header.)
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} addresses, {}; the caller's head {} ms in two pieces, {}",
                             kNames[c.attack], c.addresses, c.part ? "part of a head each" : "idle",
                             c.gap.count(), c.newAddress ? "a new address each time" : "its own"));
    const APIConnectionCaps caps = apiConnectionCaps(1024);
    ConnectionAdmission admission(caps, {kPhone1});
    struct Conn {
      std::unique_ptr<Slot> slot;
      TimePoint opened;
    };
    std::vector<std::optional<Conn>> strangers(static_cast<size_t>(c.count));
    std::map<const Slot*, size_t> at;  // where each stranger's slot is in `strangers`
    const auto from = [](size_t i) {
      return fmt::format("10.{}.{}.{}", 6 + i / 65536, i / 250 % 250, 1 + i % 250);
    };
    size_t rotation = 0;  // the next address a rotating stranger takes
    std::optional<Conn> caller;
    int callerAddress = 0, asked = 0, answered = 0, tries = 0, worstTries = 0;
    TimePoint now = kT0, nextAsk = kT0, asking = kT0;
    // Those who begin before the caller do so 3 s before it asks.
    const bool first = c.attack == kReopening || c.attack == kRotating;
    if (first || c.attack == kAgain) nextAsk += 3s;
    const TimePoint floodFrom = first ? kT0 : c.attack == kAgain ? nextAsk - 50ms : kT0 + 10ms;
    TimePoint again = floodFrom;  // when the flood begins again
    std::chrono::steady_clock::duration worstWait{};
    const TimePoint end = kT0 + kFor + (first || c.attack == kAgain ? 3s : 0s);
    // A connection that gave way goes.
    const auto gone = [&](const std::vector<Slot*>& slots) {
      for (const Slot* slot : slots) {
        if (caller && caller->slot.get() == slot) {
          caller.reset();
          continue;
        }
        strangers[at.at(slot)].reset();
        at.erase(slot);
      }
    };
    // A stranger's connection closes: by the server, or by the stranger
    // before it has sent a whole head.
    const auto close = [&](size_t i, bool byStranger) {
      if (byStranger) admission.leftHeadless(*strangers[i]->slot, now);
      admission.release(*strangers[i]->slot);
      at.erase(strangers[i]->slot.get());
      strangers[i].reset();
    };
    const auto dialStranger = [&](size_t i) {
      const size_t address = c.attack == kRotating ? rotation++ % c.addresses : i;
      Conn conn{std::make_unique<Slot>(Share::kNetwork, from(address)), now};
      const ConnectionAdmission::Decision d = admission.admit(*conn.slot, now);
      gone(d.gaveWay);
      if (d.admitted) {
        if (c.part) admission.headBegun(*conn.slot);
        at[conn.slot.get()] = i;
        strangers[i] = std::move(conn);
      }
    };
    for (; now < end; now += kTick) {
      // The caller: its head in, answered; or a new try.
      if (caller && now - caller->opened >= c.gap) {
        admission.headArrived(*caller->slot);
        admission.tokenShown(*caller->slot, now);
        admission.release(*caller->slot);
        caller.reset();
        ++answered;
        worstTries = std::max(worstTries, tries);
        worstWait = std::max(worstWait, now - asking);
        tries = 0;
        nextAsk = now + 100ms;
        callerAddress += c.newAddress ? 1 : 0;
        again = nextAsk - 50ms;
      }
      if (c.attack == kAgain && now == again) {
        // The flood begins again: its connections go, new ones come.
        for (size_t i = 0; i < strangers.size(); ++i) {
          if (strangers[i]) close(i, true);
        }
      }
      bool dialed = false;
      if (!caller && now >= nextAsk) {
        if (tries == 0) {
          ++asked;
          asking = now;
        }
        ++tries;
        const std::string peer =
            fmt::format("10.5.{}.{}", callerAddress / 250, 1 + callerAddress % 250);
        Conn conn{std::make_unique<Slot>(admission.shareOf(peer, false, now), peer), now};
        const ConnectionAdmission::Decision d = admission.admit(*conn.slot, now);
        gone(d.gaveWay);
        if (d.admitted) {
          admission.headBegun(*conn.slot);
          caller = std::move(conn);
          dialed = true;
        }
      }
      if (now < floodFrom) continue;
      // Strangers: headless ones time out, or are closed by the strangers
      // before 2 s; those without a place dial.
      for (size_t i = 0; i < strangers.size(); ++i) {
        if (strangers[i] && now - strangers[i]->opened >= 10s) close(i, false);
        if (strangers[i] && c.attack == kReopening && now - strangers[i]->opened >= 1500ms) {
          close(i, true);
        }
      }
      // Those without a place at this step dial (one whose connection gives
      // way meanwhile dials at the next).
      std::vector<size_t> without;
      for (size_t i = 0; i < strangers.size(); ++i) {
        if (!strangers[i] && (c.attack != kCycling || i + 1 < strangers.size())) {
          without.push_back(i);
        }
      }
      for (const size_t i : without) {
        if (!strangers[i]) dialStranger(i);
      }
      if (c.attack != kCycling) continue;
      // Cycling: 127 places held; at each new connection of the caller's,
      // they close and reopen so that its is the oldest, and one more comes.
      if (dialed) {
        for (size_t i = 0; i + 1 < strangers.size(); ++i) {
          if (strangers[i]) close(i, true);
          dialStranger(i);
        }
        const size_t last = strangers.size() - 1;
        if (strangers[last]) close(last, true);
        dialStranger(last);
      }
    }
    std::printf("  %s: %d of %d answered, at most %d tries and %.0f ms for one\n",
                fmt::format("{} {} {} {} ms {}", kNames[c.attack], c.addresses,
                            c.part ? "part" : "idle", c.gap.count(), c.newAddress ? "new" : "own")
                    .c_str(),
                answered, asked, worstTries,
                std::chrono::duration<double, std::milli>(worstWait).count());
    EXPECT_GE(answered, asked - 1);
    if (!c.newAddress || !c.part) {
      EXPECT_EQ(worstTries, 1);
    }
    EXPECT_LE(worstWait, kAPIHeadlessStale + c.gap + 2 * kTick);
    if (caller) admission.release(*caller->slot);
    for (size_t i = 0; i < strangers.size(); ++i) {
      if (strangers[i]) close(i, false);
    }
  }
}

// Loopback leaking every connection it can get leaves the network its
// room, and the network at its cap leaves loopback its own.
TEST(ConnectionAdmission, LoopbackCannotTakeTheNetworksRoom) {
  for (const int64_t descriptors : {0, 1024, 256, 100}) {
    SCOPED_TRACE(descriptors);
    const APIConnectionCaps caps = apiConnectionCaps(descriptors);
    ConnectionAdmission admission = makeAdmission(caps);
    Held held{admission, {}};
    int loopback = 0;
    for (int i = 0; i < caps.total + 10; ++i)
      loopback += admission.admit(held.dial(kLoop), kT0).admitted;
    EXPECT_EQ(loopback, caps.loopback());
    EXPECT_GE(loopback, caps.total / 2);
    int network = 0;
    for (int i = 0; i < caps.remote; ++i) {
      const ConnectionAdmission::Decision d =
          admission.admit(held.dial(stranger(1 + i / caps.perPeer)), kT0);
      network += d.admitted;
      EXPECT_TRUE(d.gaveWay.empty());
    }
    EXPECT_EQ(network, caps.remote);
    EXPECT_FALSE(admission.admit(held.dial(kLoop), kT0).admitted);
    EXPECT_EQ(admission.open(), caps.total - caps.phones);
  }
}

// A mark lasts a minute and adds up; what marks take is bounded whatever
// the number of addresses.
TEST(ConnectionAdmission, FloodMarksFadeAndAreBounded) {
  ConnectionAdmission admission = makeAdmission();
  markOnce(admission, stranger(1), kT0);
  markOnce(admission, stranger(2), kT0);
  markOnce(admission, stranger(2), kT0);
  EXPECT_DOUBLE_EQ(admission.floodMarks(stranger(1), kT0), 1);
  EXPECT_DOUBLE_EQ(admission.floodMarks(stranger(2), kT0), 2);
  EXPECT_DOUBLE_EQ(admission.floodMarks(stranger(1), kT0 + kAPIFloodMarkHalfLife), 0.5);
  EXPECT_GT(admission.floodMarks(stranger(1), kT0 + 59s), 0);
  EXPECT_EQ(admission.floodMarks(stranger(1), kT0 + 61s), 0);
  EXPECT_GT(admission.floodMarks(stranger(2), kT0 + 89s), 0);
  EXPECT_EQ(admission.floodMarks(stranger(2), kT0 + 91s), 0);
  EXPECT_EQ(admission.floodMarks(stranger(3), kT0), 0);
  // A faded address is forgotten.
  markOnce(admission, stranger(4), kT0 + 2min);
  EXPECT_EQ(admission.markedAddresses(), 1u);

  // Twice as many addresses as are remembered: the latest are.
  const int addresses = 2 * static_cast<int>(kAPIFloodMarkedAddresses);
  for (int i = 0; i < addresses; ++i) {
    markOnce(admission, fmt::format("10.{}.{}.{}", 1 + i / 65536, i / 256 % 256, i % 256),
             kT0 + 3min);
  }
  EXPECT_EQ(admission.markedAddresses(), kAPIFloodMarkedAddresses);
  const int last = addresses - 1;
  EXPECT_GT(
      admission.floodMarks(
          fmt::format("10.{}.{}.{}", 1 + last / 65536, last / 256 % 256, last % 256), kT0 + 3min),
      0);
  EXPECT_EQ(admission.floodMarks("10.1.0.0", kT0 + 3min), 0);
}

// ---- Adversaries ------------------------------------------------------------------
//
// A walk of connections that come and go on the admission's clock, with
// adversaries that switch on and off and change their pace every so often,
// their connections sending nothing or part of a head: strangers with one
// connection on each of many addresses, strangers with many connections on
// a few, strangers whose heads come slowly, strangers refused by the gate
// whose connections linger, loopback leaking past its room and another app
// on a phone's listed address, each opening new connections at any rate;
// strangers who flood the moment a caller's connection has come; strangers
// who close and reopen theirs so that the caller's is the oldest without a
// head, then open one more; strangers who close each of theirs before it
// has waited 2 s and open another at once; and strangers who begin their
// flood again just before each request of a caller. Beside them callers
// with a token at addresses of their own (a phone whose address has
// changed), whose first bytes come with their connection and whose heads
// take up to a second: one asking again as soon as it has its answer or has
// lost its connection, another doing so from a new address at each request;
// the phone at its listed address and this Mac. The server's part is played
// as the API server plays it: a head that has not come in 10 s ends its
// connection, a stranger's head is refused by the gate, a caller's token is
// shown to the admission. After every step the promises are checked:
//   - no share, no address and no total passes its cap;
//   - loopback gets in whenever it holds less than its room, whatever the
//     network holds; the network, whenever it and the address hold less
//     than their caps, whatever loopback holds; the phones' addresses,
//     whenever they hold less than their share and the address its cap;
//   - a caller with a token is never marked, whatever was done to it, and
//     gets in whenever a stranger's connection of its share could give way
//     (one without a head or refused by the gate), however often it gave
//     way or was refused before;
//   - a caller's connection whose head is on its way gives way only to a
//     newcomer from a clean address, and only while every stranger's
//     connection of its share is clean (its address neither marked nor
//     holding more than 8 without a head), on time, has sent part of a head
//     and came before it;
//   - the caller at a new address each time has each answer within
//     kFirstAnswer of its first try (see below);
//   - from its first request let in, for ten minutes, a caller's address
//     counts with the phones' share, where strangers of unlisted addresses
//     never come (and the promises above hold as in the network's).
// An address is marked when the gate refuses one of its callers, one of
// its connections gives way after waiting 2 s without a head, or its
// stranger closes one before its head: for a minute.
//
// QUILLOR_ADMISSION_WALK_STEPS sets the steps of each walk (a longer walk
// on demand), QUILLOR_ADMISSION_WALK_SEED the seed; a failure tells both.

enum class Who { kStranger, kCaller, kLoopback, kPhone, kMac };

// The callers that keep asking: one at its own address, one at a new
// address at each request.
const std::string kKeepsAsking = "10.4.0.1";
std::string freshCaller(int i) { return fmt::format("10.8.{}.{}", i / 250 % 250, 1 + i % 250); }

class AdversaryWalk {
 public:
  AdversaryWalk(APIConnectionCaps caps, uint32_t seed)
      : caps_(caps), admission_(makeAdmission(caps)), rng_(seed) {
    for (int i = 0; i < std::max(8, 2 * caps.remote + 2); ++i) {
      many_.push_back(fmt::format("10.1.{}.{}", i / 250, 1 + i % 250));
    }
    for (int i = 0; i < 3; ++i) few_.push_back(fmt::format("10.3.0.{}", 1 + i));
    for (int i = 0; i < 1000; ++i)
      callers_.push_back(fmt::format("10.2.{}.{}", i / 250, 1 + i % 250));
  }

  // Walks `steps` steps; stops at the first promise broken.
  void run(int steps) {
    for (step_ = 0; step_ < steps; ++step_) {
      if (step_ % 1000 == 0) newPhase();
      advance();
      ownersAct();
      ASSERT_NO_FATAL_FAILURE(adversariesAct());
      ASSERT_NO_FATAL_FAILURE(callersAct());
      ASSERT_NO_FATAL_FAILURE(checkCaps());
    }
    std::printf(
        "%d steps, %.0f s of the clock: %lld connections let in, %lld gave way, %lld "
        "refused; callers with a token: %lld let in, %lld checked as they gave way; the caller "
        "that keeps asking: %lld answers, at most %lld tries for one; the caller at a new "
        "address each time: %lld answers, at most %lld tries and %.0f ms for one\n",
        steps, std::chrono::duration<double>(now_ - kT0).count(), admitted_, gaveWay_, refused_,
        callersIn_, callersGaveWay_, answers_, worstTries_, fresh_.answers, fresh_.worstTries,
        std::chrono::duration<double, std::milli>(fresh_.worstWait).count());
  }

 private:
  using Dur = std::chrono::steady_clock::duration;

  // What a connection's owner does with it.
  struct Plan {
    std::optional<Dur> begin = {};  // its first bytes come after this; none: never
    std::optional<Dur> head = {};   // its whole head is in after this; none: never
    Dur closeAfter{};               // once its head is in, its owner closes it after this
    std::optional<Dur> leave = {};  // its owner closes it after this, if its head is not in
    bool reopen = false;            // then opens another from its address at once
    bool again = false;             // of the flood that begins again before each request
  };
  struct Conn {
    std::unique_ptr<Slot> slot;
    Who who;
    Plan plan;
    TimePoint opened;
    uint64_t order = 0;  // the order it was let in
    std::optional<TimePoint> closeAt;
    bool begun = false, headIn = false, gateRefused = false;
    bool stranger() const { return who == Who::kStranger; }
  };
  // What an adversary does now: on or off, the most connections it opens
  // in a step, and whether they send part of a head at once.
  struct Pace {
    bool on = false;
    int most = 0;
    bool part = false;
    std::optional<Dur> begin() const { return part ? std::optional(Dur(0)) : std::nullopt; }
  };
  // The caller at a new address at each request.
  struct Fresh {
    int address = 0;
    std::optional<TimePoint> asking;  // its request's first try (since the clock's last leap)
    TimePoint next{};                 // its next request
    Dur head{};                       // its head's time at this request
    long long answers = 0, tries = 0, worstTries = 0;
    Dur worstWait{};
  };

  std::string where() const {
    return fmt::format("step {} at {:.3f} s of the clock", step_,
                       std::chrono::duration<double>(now_ - kT0).count());
  }
  Dur uniform(Dur lo, Dur hi) {
    return lo + Dur(std::uniform_int_distribution<int64_t>(0, (hi - lo).count())(rng_));
  }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng_)];
  }

  void newPhase() {
    for (Pace* p : {&manyOne_, &fewMany_, &slowHeads_, &lingering_, &leak_, &phoneApp_,
                    &timedFlood_, &cycling_, &reopening_, &again_}) {
      p->on = chance(0.5);
      p->most = pick(std::vector<int>{1, 2, 5, 20});
      p->part = chance(0.5);
    }
  }

  // The clock moves: mostly by moments (a fast flood), now and then by a
  // while (time-outs, marks fading).
  void advance() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    const Dur by = r < 0.7 ? uniform(0ms, 2ms) : r < 0.995 ? uniform(2ms, 100ms) : uniform(1s, 70s);
    now_ += by;
    // A request on its way when the clock leaps is asked anew: time-outs
    // have ended connections, marks have faded.
    if (by >= 1s && fresh_.asking) fresh_.asking = now_;
  }

  // An address's flood record: what marks it.
  void floodEvent(const std::string& peer) {
    if (!peer.starts_with("127.")) lastFlood_[peer] = now_;
  }
  bool shownFlood(const std::string& peer) const {
    auto it = lastFlood_.find(peer);
    return it != lastFlood_.end() && now_ - it->second < 59s;
  }
  bool stale(const Conn& c) const { return !c.headIn && now_ - c.opened >= kAPIHeadlessStale; }
  // Whether a caller's token was shown from `peer` in the last ten minutes.
  // (Of the kAPITokenAddresses addresses that showed one last.)
  bool tokenLately(const std::string& peer) const {
    auto it = tokenAt_.find(peer);
    if (it == tokenAt_.end() || now_ - it->second.first >= kAPITokenAddressKeep) return false;
    size_t later = 0;
    for (const auto& [address, at] : tokenAt_) later += at > it->second ? 1 : 0;
    return later < kAPITokenAddresses;
  }

  // Whether a stranger's connection of `share` could give way (counted,
  // without a head or refused by the gate); when `before` is set, one that
  // gives way before a caller's connection let in as the `before`th:
  // refused, stale, from a marked or crowded address, having sent nothing,
  // or younger. `except` aside.
  bool strangerCouldGiveWay(Share share, std::optional<uint64_t> before = std::nullopt,
                            const Slot* except = nullptr) const {
    for (const auto& c : open_) {
      if (c->slot.get() == except || !c->stranger() || c->slot->share() != share) continue;
      if (c->headIn && !c->gateRefused) continue;
      if (!before || c->gateRefused || stale(*c) || shownFlood(c->slot->peer()) || !c->begun ||
          headless(c->slot->peer()) > kAPIHeadlessCrowd || c->order > *before) {
        return true;
      }
    }
    return false;
  }

  // Connections of `peer` without a head.
  int headless(const std::string& peer) const {
    int n = 0;
    for (const auto& c : open_) n += !c->headIn && c->slot->peer() == peer ? 1 : 0;
    return n;
  }

  int heldBy(const std::string& peer) const {
    auto it = heldBy_.find(peer);
    return it == heldBy_.end() ? 0 : it->second;
  }

  // The connection at `i` goes: closed by the server, or by its owner before
  // its head (`left`).
  void close(size_t i, bool left = false) {
    if (left) {
      admission_.leftHeadless(*open_[i]->slot, now_);
      floodEvent(open_[i]->slot->peer());
    }
    admission_.release(*open_[i]->slot);
    if (--heldBy_[open_[i]->slot->peer()] == 0) heldBy_.erase(open_[i]->slot->peer());
    at_.erase(open_[i]->slot.get());
    if (i + 1 < open_.size()) {
      open_[i] = std::move(open_.back());
      at_[open_[i]->slot.get()] = i;
    }
    open_.pop_back();
  }

  // First bytes and heads come in, the gate refuses strangers, owners
  // close, heads time out.
  void ownersAct() {
    for (size_t i = 0; i < open_.size();) {
      Conn& c = *open_[i];
      if (!c.begun && c.plan.begin && c.opened + *c.plan.begin <= now_) {
        c.begun = true;
        admission_.headBegun(*c.slot);
      }
      if (!c.headIn && c.plan.head && c.opened + *c.plan.head <= now_) {
        c.begun = c.headIn = true;
        admission_.headArrived(*c.slot);
        if (c.who == Who::kStranger) {
          c.gateRefused = true;
          admission_.refused(*c.slot, now_);
          if (c.slot->share() != Share::kLoopback) floodEvent(c.slot->peer());
        }
        if (c.who == Who::kCaller) {
          admission_.tokenShown(*c.slot, now_);
          // A listed phone's address, or this Mac's, is not one of those kept.
          if (c.slot->peer() != kPhone1 && c.slot->peer() != kPhone2 && c.slot->peer() != kPhone3 &&
              c.slot->share() != Share::kLoopback) {
            tokenAt_[c.slot->peer()] = {now_, ++tokensShown_};
          }
          answered(c);
        }
        c.closeAt = now_ + c.plan.closeAfter;
      }
      if (!c.headIn && c.plan.leave && c.opened + *c.plan.leave <= now_) {
        if (c.plan.reopen) reopen_.push_back(c.slot->peer());
        close(i, true);
        continue;
      }
      if ((!c.headIn && now_ - c.opened >= 10s) || (c.closeAt && *c.closeAt <= now_)) {
        close(i);
        continue;
      }
      ++i;
    }
  }

  // A caller's request is answered.
  void answered(const Conn& c) {
    if (c.slot->peer() == kKeepsAsking) {
      ++answers_;
      worstTries_ = std::max(worstTries_, tries_);
      tries_ = 0;
    }
    if (fresh_.asking && c.slot->peer() == freshCaller(fresh_.address)) {
      const Dur wait = now_ - *fresh_.asking;
      ++fresh_.answers;
      fresh_.worstTries = std::max(fresh_.worstTries, fresh_.tries);
      fresh_.worstWait = std::max(fresh_.worstWait, wait);
      EXPECT_LE(wait, firstAnswerBound() + fresh_.head)
          << where() << ": the caller at a new address, " << c.slot->peer() << ", answered "
          << std::chrono::duration<double, std::milli>(wait).count() << " ms after its first try ("
          << fresh_.tries << " tries)";
      fresh_.asking.reset();
      fresh_.tries = 0;
      ++fresh_.address;
      fresh_.next = now_ + 100ms;
      againAt_ = now_ + 50ms;
    }
  }

  // A new connection from `peer` by `who`, as `plan` says. The promises of
  // a newcomer are checked here.
  void dial(const std::string& peer, Who who, const Plan& plan) {
    const bool loopback = peer.starts_with("127.");
    auto c = std::make_unique<Conn>();
    c->slot = std::make_unique<Slot>(admission_.shareOf(peer, loopback, now_), peer);
    c->who = who;
    c->plan = plan;
    c->opened = now_;
    Slot& slot = *c->slot;
    const Share share = slot.share();
    const int shareBefore = admission_.open(share);
    const int peerBefore = heldBy(peer);
    const bool caller = who == Who::kCaller;
    const bool strangerMay = caller && strangerCouldGiveWay(share);
    if (caller) {
      ASSERT_EQ(admission_.floodMarks(peer, now_), 0) << where() << ": a caller marked, " << peer;
      ASSERT_EQ(share == Share::kPhones, tokenLately(peer) || peer == kPhone2)
          << where() << ": " << peer << (tokenLately(peer) ? " showed" : " never showed")
          << " a token lately";
      if (peer == kKeepsAsking) ++tries_;
      if (peer == freshCaller(fresh_.address)) ++fresh_.tries;
    }

    const ConnectionAdmission::Decision d = admission_.admit(slot, now_);
    ASSERT_EQ(d.admitted, slot.counted()) << where();
    if (share == Share::kLoopback) {
      ASSERT_EQ(d.admitted, shareBefore < caps_.loopback())
          << where() << ": loopback holding " << shareBefore;
    } else if (shareBefore < (share == Share::kPhones ? caps_.phones : caps_.remote) &&
               peerBefore < caps_.perPeer) {
      ASSERT_TRUE(d.admitted) << where() << ": " << peer << ", its share holding " << shareBefore;
      ASSERT_TRUE(d.gaveWay.empty()) << where();
    }
    if (caller && peerBefore < caps_.perPeer && strangerMay) {
      ASSERT_TRUE(d.admitted) << where() << ": a caller with a token, " << peer
                              << ", refused while a stranger's connection could give way";
    }
    if (!d.admitted) {
      ++refused_;
      return;
    }
    ++admitted_;
    c->order = ++orders_;
    callersIn_ += caller ? 1 : 0;
    if (plan.begin == Dur(0)) {
      c->begun = true;
      admission_.headBegun(slot);
    }
    for (const Slot* goneSlot : d.gaveWay) {
      ++gaveWay_;
      ASSERT_NE(goneSlot, &slot) << where();
      auto found = at_.find(goneSlot);
      ASSERT_NE(found, at_.end()) << where();
      const size_t goneAt = found->second;
      const Conn& gone = *open_[goneAt];
      const std::string& goneFrom = gone.slot->peer();
      ASSERT_TRUE(goneFrom == peer || gone.slot->share() == share) << where();
      if (gone.who == Who::kCaller && !gone.headIn && goneFrom != peer) {
        ++callersGaveWay_;
        ASSERT_FALSE(shownFlood(peer))
            << where() << ": a caller, " << goneFrom << ", gave way to a newcomer from " << peer
            << ", a marked address";
        ASSERT_FALSE(strangerCouldGiveWay(share, gone.order, &slot))
            << where() << ": a caller, " << goneFrom
            << ", gave way while a stranger's connection that was refused, waited 2 s, came "
               "from a marked or crowded address, sent nothing or came after it could";
      }
      if (stale(gone)) floodEvent(goneFrom);
      close(goneAt);
    }
    if (++heldBy_[peer] > caps_.perPeer && share != Share::kLoopback) {
      FAIL() << where() << ": " << peer << " past its cap";
    }
    at_[&slot] = open_.size();
    open_.push_back(std::move(c));
  }

  void adversariesAct() {
    const auto count = [&](const Pace& p) {
      return p.on ? std::uniform_int_distribution<int>(0, p.most)(rng_) : 0;
    };
    // One connection on each of many addresses: a new one from an address
    // that holds none, if a few tries find one.
    for (int n = count(manyOne_); n > 0; --n) {
      std::string peer = pick(many_);
      for (int tries = 0; tries < 4 && heldBy(peer) > 0; ++tries) peer = pick(many_);
      const bool slow = chance(0.15);
      ASSERT_NO_FATAL_FAILURE(dial(peer, Who::kStranger,
                                   {.begin = manyOne_.begin(),
                                    .head = slow ? std::optional(uniform(0ms, 3s)) : std::nullopt,
                                    .closeAfter = uniform(0ms, 3s)}));
    }
    for (int n = count(fewMany_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(pick(few_), Who::kStranger,
                                   {.begin = fewMany_.begin(),
                                    .head = chance(0.3) ? std::optional(Dur(0)) : std::nullopt,
                                    .closeAfter = uniform(0ms, 3s)}));
    }
    // Heads that take a few seconds; refused requests whose connections
    // linger.
    for (int n = count(slowHeads_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(
          dial(pick(many_), Who::kStranger,
               {.begin = Dur(0), .head = uniform(500ms, 9s), .closeAfter = uniform(0ms, 1s)}));
    }
    for (int n = count(lingering_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(
          dial(pick(many_), Who::kStranger,
               {.begin = Dur(0), .head = uniform(0ms, 50ms), .closeAfter = uniform(0ms, 3s)}));
    }
    for (int n = count(leak_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(kLoop, Who::kLoopback, {}));
    }
    for (int n = count(phoneApp_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(kPhone1, Who::kStranger, {.begin = phoneApp_.begin()}));
    }
    // Connections closed before they have waited 2 s, each followed by
    // another from its address at once.
    for (int n = count(reopening_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(pick(many_), Who::kStranger, reopening()));
    }
    std::vector<std::string> reopen;
    std::swap(reopen, reopen_);
    for (const std::string& peer : reopen) {
      ASSERT_NO_FATAL_FAILURE(dial(peer, Who::kStranger, reopening()));
    }
    // The flood that begins again just before each request of the caller at
    // a new address: its connections go, as many come from its addresses,
    // and those the server closes are opened again.
    if (again_.on && againAt_ && *againAt_ <= now_) {
      againAt_.reset();
      for (size_t i = 0; i < open_.size();) {
        if (open_[i]->plan.again && !open_[i]->headIn) {
          close(i, true);
          continue;
        }
        ++i;
      }
      againHeld_ = 0;
      againFlooding_ = true;
    }
    if (again_.on && againFlooding_) {
      int held = 0;
      for (const auto& c : open_) held += c->plan.again ? 1 : 0;
      for (int n = std::min(caps_.remote + 2 - held, count(again_)); n > 0; --n) {
        ASSERT_NO_FATAL_FAILURE(dial(many_[(cursor_++) % many_.size()], Who::kStranger,
                                     {.begin = again_.begin(), .again = true}));
      }
    }
  }
  Plan reopening() {
    return {.begin = reopening_.begin(), .leave = uniform(100ms, 1900ms), .reopen = true};
  }

  // The caller's connection `slot` has just come, its head on its way:
  // strangers flood at once, or close and reopen theirs so that the
  // caller's is the oldest without a head, then open one more.
  void againstCaller(const Slot& slot) {
    if (timedFlood_.on) {
      const int n = std::uniform_int_distribution<int>(1, 2 * caps_.remote + 2)(rng_);
      for (int i = 0; i < n; ++i) {
        ASSERT_NO_FATAL_FAILURE(dial(many_[(cursor_++) % many_.size()], Who::kStranger,
                                     {.begin = timedFlood_.begin()}));
      }
    }
    if (cycling_.on && at_.contains(&slot)) {
      const uint64_t order = open_[at_.at(&slot)]->order;
      std::vector<std::string> reopen;
      for (size_t i = 0; i < open_.size();) {
        const Conn& c = *open_[i];
        if (c.stranger() && !c.headIn && c.slot->share() == slot.share() && c.order < order) {
          reopen.push_back(c.slot->peer());
          close(i, true);
          continue;
        }
        ++i;
      }
      for (const std::string& peer : reopen) {
        ASSERT_NO_FATAL_FAILURE(dial(peer, Who::kStranger, {.begin = cycling_.begin()}));
      }
      ASSERT_NO_FATAL_FAILURE(
          dial(many_[(cursor_++) % many_.size()], Who::kStranger, {.begin = cycling_.begin()}));
    }
  }

  void callerDials(const std::string& peer, Dur head) {
    ASSERT_NO_FATAL_FAILURE(dial(
        peer, Who::kCaller, {.begin = Dur(0), .head = head, .closeAfter = uniform(0ms, 300ms)}));
    if (!open_.empty() && open_.back()->slot->peer() == peer && !open_.back()->headIn) {
      ASSERT_NO_FATAL_FAILURE(againstCaller(*open_.back()->slot));
    }
  }

  void callersAct() {
    if (chance(0.05)) {
      const Dur head = chance(0.3) ? Dur(0) : uniform(0ms, 1s);
      ASSERT_NO_FATAL_FAILURE(callerDials(pick(callers_), head));
    }
    // The caller that keeps asking: again once it has no connection.
    if (heldBy(kKeepsAsking) == 0) {
      ASSERT_NO_FATAL_FAILURE(callerDials(kKeepsAsking, uniform(0ms, 1s)));
    }
    // The caller at a new address each time: so too, from its next request.
    const std::string fresh = freshCaller(fresh_.address);
    if (now_ >= fresh_.next && heldBy(fresh) == 0) {
      if (!fresh_.asking) {
        fresh_.asking = now_;
        fresh_.head = uniform(0ms, 1s);
      }
      ASSERT_NO_FATAL_FAILURE(callerDials(fresh, fresh_.head));
    }
    if (chance(0.02)) {
      ASSERT_NO_FATAL_FAILURE(
          dial(kPhone2, Who::kPhone,
               {.begin = Dur(0), .head = uniform(0ms, 200ms), .closeAfter = uniform(0ms, 300ms)}));
    }
    if (chance(0.02)) {
      ASSERT_NO_FATAL_FAILURE(dial(
          kLoop, Who::kMac, {.begin = Dur(0), .head = Dur(0), .closeAfter = uniform(0ms, 100ms)}));
    }
  }

  void checkCaps() {
    ASSERT_EQ(admission_.open(), static_cast<int>(open_.size())) << where();
    ASSERT_LE(admission_.open(), caps_.total) << where();
    ASSERT_LE(admission_.open(Share::kPhones), caps_.phones) << where();
    ASSERT_LE(admission_.open(Share::kNetwork), caps_.remote) << where();
    ASSERT_LE(admission_.open(Share::kLoopback), caps_.loopback()) << where();
    ASSERT_LE(admission_.markedAddresses(), kAPIFloodMarkedAddresses) << where();
  }

  // The bound on the wait of the caller at a new address, less its head's
  // time. A stranger's connection older than the caller's leaves the share
  // only by marking its address (it waits 2 s and gives way, is left, or is
  // refused by the gate), and a marked address's connections give way
  // first: so for every 2 s that the caller is held back past the first,
  // strangers bring new addresses for the room's connections. Those here
  // have a few hundred, which fill the network's room a few times over:
  // 2 s for each time, and 2 s more.
  Dur firstAnswerBound() const {
    const auto addresses = static_cast<int>(many_.size() + few_.size());
    return kAPIHeadlessStale * (1 + (addresses + caps_.remote - 1) / caps_.remote);
  }

  const APIConnectionCaps caps_;
  ConnectionAdmission admission_;
  std::mt19937 rng_;
  TimePoint now_ = kT0;
  int step_ = 0;
  std::vector<std::unique_ptr<Conn>> open_;
  std::vector<std::string> many_, few_, callers_;
  std::map<std::string, TimePoint, std::less<>> lastFlood_;
  // Callers' tokens shown, by address: when, and in which order (several
  // may come at one instant of the clock).
  std::map<std::string, std::pair<TimePoint, uint64_t>, std::less<>> tokenAt_;
  uint64_t tokensShown_ = 0;
  std::map<std::string, int, std::less<>> heldBy_;  // open connections by address
  std::map<const Slot*, size_t> at_;                // where each is in open_
  uint64_t orders_ = 0;                             // connections let in so far
  Pace manyOne_, fewMany_, slowHeads_, lingering_, leak_, phoneApp_, timedFlood_, cycling_,
      reopening_, again_;
  std::vector<std::string> reopen_;   // addresses whose stranger opens another at once
  std::optional<TimePoint> againAt_;  // when the flood begins again
  bool againFlooding_ = false;
  int againHeld_ = 0;
  size_t cursor_ = 0;  // the next of many_ a flood against a caller takes
  Fresh fresh_;
  long long admitted_ = 0, gaveWay_ = 0, refused_ = 0, callersIn_ = 0, callersGaveWay_ = 0;
  long long answers_ = 0, tries_ = 0, worstTries_ = 0;
};

// The steps of each walk, and its seed: from the environment when set.
// (A sanitized build runs some fifty times slower: a tenth of the steps.)
constexpr int kWalkSteps = testing::kSanitizedBuild ? 2'000 : 20'000;

int walkSteps() {
  const char* v = std::getenv("QUILLOR_ADMISSION_WALK_STEPS");
  return v != nullptr ? std::max(1, std::atoi(v)) : kWalkSteps;
}
uint32_t walkSeed() {
  const char* v = std::getenv("QUILLOR_ADMISSION_WALK_SEED");
  return v != nullptr ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : 1;
}

TEST(ConnectionAdmission, PromisesHoldAgainstAdversaries) {
  const int steps = walkSteps();
  const uint32_t seed = walkSeed();
  for (const int64_t descriptors : {0, 1024, 256, 100}) {
    SCOPED_TRACE(
        fmt::format("descriptors {}: QUILLOR_ADMISSION_WALK_SEED={} "
                    "QUILLOR_ADMISSION_WALK_STEPS={} repeats it",
                    descriptors, seed, steps));
    AdversaryWalk walk(apiConnectionCaps(descriptors),
                       seed * 1'000'003u + static_cast<uint32_t>(descriptors));
    ASSERT_NO_FATAL_FAILURE(walk.run(steps));
  }
}

// Loopback and the phones' addresses log a flood when it first hits a
// limit, not at every refusal, and again once it has gone and another
// comes. Each refusal and giving way of the network's share comes with a
// line, which the owner's budget bounds.
TEST(ConnectionAdmission, LoopbackAndThePhonesLogAFloodOnceTheNetworkEveryTime) {
  ConnectionAdmission admission = makeAdmission();
  Held held{admission, {}};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(admission.admit(held.dial(kLoop), kT0).admitted);
  EXPECT_NE(admission.admit(held.dial(kLoop), kT0).note, "");
  EXPECT_EQ(admission.admit(held.dial(kLoop), kT0).note, "");
  // Down to half its room: the flood has gone.
  for (int i = 0; i < 4; ++i) admission.release(*held.slots[static_cast<size_t>(i)]);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(admission.admit(held.dial(kLoop), kT0).admitted);
  EXPECT_NE(admission.admit(held.dial(kLoop), kT0).note, "");

  // Making room in the phones' share is logged once per flood of it, and
  // so is an address at its cap.
  ConnectionAdmission phones = makeAdmission();
  Held fromPhones{phones, {}};
  for (const std::string& phone : {kPhone1, kPhone1, kPhone2, kPhone2}) {
    ASSERT_TRUE(phones.admit(fromPhones.dial(phone), kT0).admitted);
  }
  ConnectionAdmission::Decision first = phones.admit(fromPhones.dial(kPhone3), kT0);
  phones.headArrived(*fromPhones.slots.back());
  ConnectionAdmission::Decision second = phones.admit(fromPhones.dial(kPhone3), kT0);
  EXPECT_TRUE(first.admitted && second.admitted);
  EXPECT_TRUE(first.note.starts_with("Making room for 10.0.0.202")) << first.note;
  EXPECT_EQ(second.note, "");
  EXPECT_NE(phones.admit(fromPhones.dial(kPhone3), kT0).note, "");  // its own cap
  EXPECT_EQ(phones.admit(fromPhones.dial(kPhone3), kT0).note, "");

  // The network: every refusal and every giving way, however its flood
  // comes and goes.
  ConnectionAdmission network = makeAdmission();
  Held strangers{network, {}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 1; i <= 4; ++i)
      ASSERT_TRUE(network.admit(strangers.dial(stranger(i)), kT0).admitted);
    for (int i = 5; i <= 6; ++i) {
      const ConnectionAdmission::Decision d = network.admit(strangers.dial(stranger(i)), kT0);
      EXPECT_TRUE(d.admitted && d.gaveWay.size() == 1);
      EXPECT_TRUE(d.note.starts_with("Making room for " + stranger(i))) << d.note;
    }
    // Every head in: refused, each time.
    for (auto& slot : strangers.slots) {
      if (slot->counted()) network.headArrived(*slot);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(network.admit(strangers.dial(stranger(7)), kT0)
                      .note.starts_with("Refusing connections from 10.0.0.7: connections from the "
                                        "network at the limit of 4"));
    }
    // The flood goes, and comes again.
    for (auto& slot : strangers.slots) network.release(*slot);
    ASSERT_EQ(network.open(), 0);
  }
  // An address at its cap, each time: making room while it has
  // connections without a head, then refused.
  Slot& a = strangers.dial(stranger(1));
  Slot& b = strangers.dial(stranger(1));
  ASSERT_TRUE(network.admit(a, kT0).admitted && network.admit(b, kT0).admitted);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(network.admit(strangers.dial(stranger(1)), kT0)
                    .note.starts_with("Making room for 10.0.0.1: closing connections that were "
                                      "refused or sent no request (connections from this address "
                                      "at the limit of 2)"));
  }
  for (auto& slot : strangers.slots) {
    if (slot->counted()) network.headArrived(*slot);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(network.admit(strangers.dial(stranger(1)), kT0)
                    .note.starts_with("Refusing connections from 10.0.0.1: connections from this "
                                      "address at the limit of 2"));
  }
}

// The caps follow the descriptor limit.
TEST(ConnectionAdmission, CapsFollowTheDescriptorLimit) {
  struct Case {
    int64_t descriptors;
    APIConnectionCaps caps;
  };
  const Case cases[] = {
      {0, {.total = 1024, .remote = 128, .perPeer = 32, .phones = 64}},
      {4096, {.total = 1024, .remote = 128, .perPeer = 32, .phones = 64}},
      {1152, {.total = 1024, .remote = 128, .perPeer = 32, .phones = 64}},
      {1024, {.total = 896, .remote = 128, .perPeer = 32, .phones = 64}},
      {256, {.total = 128, .remote = 32, .perPeer = 32, .phones = 32}},
      {100, {.total = 16, .remote = 4, .perPeer = 4, .phones = 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.descriptors);
    const APIConnectionCaps got = apiConnectionCaps(c.descriptors);
    EXPECT_EQ(got.total, c.caps.total);
    EXPECT_EQ(got.remote, c.caps.remote);
    EXPECT_EQ(got.perPeer, c.caps.perPeer);
    EXPECT_EQ(got.phones, c.caps.phones);
    EXPECT_GE(got.loopback(), got.total / 2);
  }
}

}  // namespace
}  // namespace quillor
