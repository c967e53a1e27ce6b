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
  enum Done { kNothing, kHead, kRefused };
  struct Group {
    std::string peer;
    int count;
    Done done;  // kHead: sent a whole request head, and was let in by the gate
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
      {"the network at its cap: its youngest without a head gives way",
       {},
       {{stranger(1), 2, kHead}, {stranger(2), 1, kNothing}, {stranger(3), 1, kNothing}},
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
      {"the network at its cap: the address holding the most without a head gives its "
       "youngest, before a younger one of an address holding fewer",
       {},
       {{stranger(1), 2, kNothing}, {stranger(2), 1, kHead}, {stranger(3), 1, kNothing}},
       stranger(4),
       true,
       1,
       "Making room for 10.0.0.4"},
      {"the network at its cap: a refused one gives way before those of an address with more "
       "without a head",
       {},
       {{stranger(1), 2, kNothing}, {stranger(2), 1, kNothing}, {stranger(3), 1, kRefused}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4"},
      {"the phones' share full: its own youngest without a head gives way, no one else's",
       {},
       {{stranger(1), 2, kNothing},
        {kLoop, 8, kNothing},
        {kPhone1, 2, kHead},
        {kPhone2, 2, kNothing}},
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
      {"marks come before how many an address holds",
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
      {"a clean newcomer pushes out the youngest of clean ones on time, not the oldest",
       {},
       {{stranger(1), 1, kNothing, 1500ms},
        {stranger(2), 1, kNothing, 10ms},
        {stranger(3), 1, kNothing, 1s},
        {stranger(4), 1, kNothing, 20ms}},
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
        if (g.done != kNothing) admission.headArrived(slot);
        if (g.done == kRefused) admission.refused(slot, kNow - g.before);
      }
    }
    const int before = admission.open();
    Slot& slot = held.dial(c.peer);
    const ConnectionAdmission::Decision d = admission.admit(slot, kNow);
    EXPECT_EQ(d.admitted, c.admitted);
    EXPECT_EQ(slot.counted(), c.admitted);
    if (c.gaveWay < 0) {
      EXPECT_EQ(d.gaveWay, nullptr);
    } else {
      ASSERT_EQ(d.gaveWay, held.slots[static_cast<size_t>(c.gaveWay)].get());
      EXPECT_FALSE(d.gaveWay->counted());
    }
    EXPECT_TRUE(d.note.starts_with(c.note) && d.note.empty() == c.note.empty()) << d.note;
    EXPECT_EQ(admission.open(), before + (c.admitted ? 1 : 0) - (d.gaveWay ? 1 : 0));
    EXPECT_LE(admission.open(), kCaps.total);
    // The connection that gave way is closed by its owner, which releases
    // it: it counts no more.
    if (d.gaveWay) {
      const int now = admission.open();
      admission.release(*d.gaveWay);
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
    Among among = Among::kShare;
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
       {.refused = true, .since = young},
       true},
      {"stale before a marked one on time",
       {.stale = true, .since = old},
       {.marks = 5, .since = young},
       true},
      {"of the stale, the oldest",
       {.stale = true, .since = young},
       {.stale = true, .since = old},
       false},
      {"on time: the more marked first",
       {.marks = 1, .since = old},
       {.marks = 0.5, .since = young},
       true},
      {"on time, marked alike: the youngest",
       {.marks = 1, .since = old},
       {.marks = 1, .since = young},
       false},
      {"on time, clean: the youngest", {.since = young}, {.since = old}, true},
      {"a clean one on time never before a marked one",
       {.since = young},
       {.marks = 0.3, .since = old},
       false},
      {"marked alike: the address holding more without a head first",
       {.held = 5, .since = old},
       {.held = 1, .since = young},
       true},
      {"marks before what an address holds",
       {.marks = 1, .held = 1, .since = old},
       {.held = 30, .since = young},
       true},
      {"stale before what an address holds",
       {.stale = true, .held = 1, .since = young},
       {.held = 30, .since = old},
       true},
      {"among one address's: the oldest", {.since = old}, {.since = young}, true, Among::kAddress},
      {"among one address's: still refused before stale before on time",
       {.refused = true, .since = young},
       {.stale = true, .since = old},
       true,
       Among::kAddress},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(givesWayBefore(r.a, r.b, r.among), r.aFirst);
    EXPECT_EQ(givesWayBefore(r.b, r.a, r.among), !r.aFirst);
  }
  // A newcomer from a marked address: what it may push out.
  EXPECT_TRUE(givesWayToMarked({.refused = true, .since = kT0}));
  EXPECT_TRUE(givesWayToMarked({.stale = true, .since = kT0}));
  EXPECT_TRUE(givesWayToMarked({.marks = 0.25, .since = kT0}));
  EXPECT_FALSE(givesWayToMarked({}));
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
        ASSERT_TRUE(admission.admit(held.dial(newcomer), now).gaveWay);
        EXPECT_EQ(admission.floodMarks(newcomer, now) > 0, rule.whose == Marked::kItsOwn);
        EXPECT_EQ(admission.floodMarks(stranger(4), now), 0);
        continue;
      case AdmissionEvent::kGaveWayOnTime:
      case AdmissionEvent::kGaveWayStale:
        ASSERT_EQ(admission.admit(held.dial(newcomer), now).gaveWay, &subject);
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
  EXPECT_EQ(d.gaveWay, &first);
}

// A caller with a token whose head comes in pieces, asking again 100 ms
// after each answer, against strangers who flood the network's share from
// many addresses the moment its first request has begun, or who hold 127
// places and close and reopen theirs at each of its requests so that its
// connection is the oldest without a head, then open one more. Played on
// the admission's clock as the API server plays it: a connection without
// a head is closed after 10 s, a refused or closed stranger dials again at
// again 5 ms later. The caller is answered at every request, at
// its first try, though the flood began while it was on its way; from a
// new address each time (as if it never showed its token before) it still
// gets its answers, after waiting at most as long as the flood's
// connections take to wait 2 s headless.
TEST(ConnectionAdmission, ACallerThatGaveWayIsNeverShutOut) {
  enum Attack { kLateFlood, kCycling };
  struct Case {
    Attack attack;
    int addresses;
    std::chrono::milliseconds gap;
    bool newAddress;  // the caller comes from a new address at each request
  };
  // The clock's steps: a stranger dials again this long after its close.
  constexpr auto kTick = 5ms;
  // How long each attack lasts: past the 2 s a flood's connections take to
  // wait headless, and some requests more (a sanitized build: fewer).
  constexpr std::chrono::seconds kFor = testing::kSanitizedBuild ? 3s : 8s;
  std::vector<Case> cases;
  for (const bool fresh : {false, true}) {
    const std::vector<std::chrono::milliseconds> gaps =
        fresh ? std::vector{200ms} : std::vector{0ms, 200ms, 1000ms};
    for (const int n : {130, 250}) {
      for (const auto gap : gaps) cases.push_back({kLateFlood, n, gap, fresh});
    }
    for (const auto gap : gaps) cases.push_back({kCycling, 128, gap, fresh});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} from {} addresses, the caller's head {} ms in two pieces, {}",
                             c.attack == kLateFlood ? "a flood" : "cycling", c.addresses,
                             c.gap.count(), c.newAddress ? "a new address each time" : "its own"));
    const APIConnectionCaps caps = apiConnectionCaps(1024);
    ConnectionAdmission admission(caps, {kPhone1});
    struct Conn {
      std::unique_ptr<Slot> slot;
      TimePoint opened;
    };
    std::vector<std::optional<Conn>> strangers(static_cast<size_t>(c.addresses));
    std::map<const Slot*, size_t> at;  // where each stranger's slot is in `strangers`
    const auto from = [](size_t i) { return fmt::format("10.6.{}.{}", i / 250, 1 + i % 250); };
    std::optional<Conn> caller;
    int callerAddress = 0, asked = 0, answered = 0, tries = 0, worstTries = 0;
    TimePoint now = kT0, nextAsk = kT0, asking = kT0;
    std::chrono::steady_clock::duration worstWait{};
    const TimePoint end = kT0 + kFor;
    const TimePoint floodFrom = kT0 + 10ms;
    // A connection that gave way goes.
    const auto gone = [&](const Slot* slot) {
      if (slot == nullptr) return;
      if (caller && caller->slot.get() == slot) return caller.reset();
      strangers[at.at(slot)].reset();
      at.erase(slot);
    };
    // A stranger's connection closes.
    const auto close = [&](size_t i) {
      admission.release(*strangers[i]->slot);
      at.erase(strangers[i]->slot.get());
      strangers[i].reset();
    };
    const auto dialStranger = [&](size_t i) {
      Conn conn{std::make_unique<Slot>(Share::kNetwork, from(i)), now};
      const ConnectionAdmission::Decision d = admission.admit(*conn.slot, now);
      gone(d.gaveWay);
      if (d.admitted) {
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
      }
      bool dialed = false;
      if (!caller && now >= nextAsk) {
        if (tries == 0) {
          ++asked;
          asking = now;
        }
        ++tries;
        const std::string peer =
            fmt::format("10.7.{}.{}", callerAddress / 250, 1 + callerAddress % 250);
        Conn conn{std::make_unique<Slot>(admission.shareOf(peer, false, now), peer), now};
        const ConnectionAdmission::Decision d = admission.admit(*conn.slot, now);
        gone(d.gaveWay);
        if (d.admitted) {
          caller = std::move(conn);
          dialed = true;
        }
      }
      if (now < floodFrom) continue;
      // Strangers: headless ones time out; those without a place dial.
      for (size_t i = 0; i < strangers.size(); ++i) {
        if (strangers[i] && now - strangers[i]->opened >= 10s) close(i);
      }
      if (c.attack == kLateFlood) {
        for (size_t i = 0; i < strangers.size(); ++i) {
          if (!strangers[i]) dialStranger(i);
        }
        continue;
      }
      // Cycling: 127 places held; at each new connection of the caller's,
      // they close and reopen so that its is the oldest, and one more comes.
      for (size_t i = 0; i + 1 < strangers.size(); ++i) {
        if (!strangers[i]) dialStranger(i);
      }
      if (dialed) {
        for (size_t i = 0; i + 1 < strangers.size(); ++i) {
          if (strangers[i]) close(i);
          dialStranger(i);
        }
        const size_t last = strangers.size() - 1;
        if (strangers[last]) close(last);
        dialStranger(last);
      }
    }
    std::printf("  %s: %d of %d answered, at most %d tries and %.0f ms for one\n",
                fmt::format("{} {} {} ms {}", c.attack == kLateFlood ? "flood" : "cycling",
                            c.addresses, c.gap.count(), c.newAddress ? "new" : "own")
                    .c_str(),
                answered, asked, worstTries,
                std::chrono::duration<double, std::milli>(worstWait).count());
    EXPECT_GE(answered, asked - 1);
    if (!c.newAddress) {
      EXPECT_EQ(worstTries, 1);
    }
    EXPECT_LE(worstWait, kAPIHeadlessStale + c.gap + 2 * kTick);
    if (caller) admission.release(*caller->slot);
    for (size_t i = 0; i < strangers.size(); ++i) {
      if (strangers[i]) close(i);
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
      EXPECT_EQ(d.gaveWay, nullptr);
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
// adversaries that switch on and off and change their pace every so often:
// strangers with one connection on each of many addresses, strangers with
// many connections on a few, strangers whose heads come slowly, strangers
// refused by the gate whose connections linger, loopback leaking past its
// room and another app on a phone's listed address, each opening new
// connections at any rate; strangers who flood the moment a caller's
// connection has come, and strangers who close and reopen theirs so that
// the caller's is the oldest without a head, then open one more. Beside
// them callers with a token at addresses of their own (a phone whose
// address has changed) whose heads take up to a second, one of them asking
// again as soon as it has its answer or has lost its connection, the phone
// at its listed address and this Mac. The server's part is played as the
// API server plays it: a head that has not come in 10 s ends its
// connection, a stranger's head is refused by the gate, a caller's token
// is shown to the admission. After every step the promises are checked:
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
//     newcomer from a clean address, and only while no stranger's
//     connection of its share is refused by the gate, has waited 2 s
//     without a head, comes from a marked address, or came after it from an
//     address holding as many without a head;
//   - from its first request let in, for ten minutes, a caller's address
//     counts with the phones' share, where strangers of unlisted addresses
//     never come (and the promises above hold as in the network's).
// An address is marked when the gate refuses one of its callers, or one of
// its connections gives way after waiting 2 s without a head: for a minute.
//
// QUILLOR_ADMISSION_WALK_STEPS sets the steps of each walk (a longer walk
// on demand), QUILLOR_ADMISSION_WALK_SEED the seed; a failure tells both.

enum class Who { kStranger, kCaller, kLoopback, kPhone, kMac };

// The caller that keeps asking.
const std::string kKeepsAsking = "10.4.0.1";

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
        "that keeps asking: %lld answers, at most %lld tries for one\n",
        steps, std::chrono::duration<double>(now_ - kT0).count(), admitted_, gaveWay_, refused_,
        callersIn_, callersGaveWay_, answers_, worstTries_);
  }

 private:
  using Dur = std::chrono::steady_clock::duration;

  struct Conn {
    std::unique_ptr<Slot> slot;
    Who who;
    TimePoint opened;
    std::optional<TimePoint> headAt;  // when its whole head is in; none: never
    Dur closeAfter{};                 // once its head is in, its owner closes it after this
    std::optional<TimePoint> closeAt;
    bool headIn = false, gateRefused = false;
    bool stranger() const { return who == Who::kStranger; }
  };
  // What an adversary does now: on or off, and the most connections it
  // opens in a step.
  struct Pace {
    bool on = false;
    int most = 0;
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
                    &timedFlood_, &cycling_}) {
      p->on = chance(0.5);
      p->most = pick(std::vector<int>{1, 2, 5, 20});
    }
  }

  // The clock moves: mostly by moments (a fast flood), now and then by a
  // while (time-outs, marks fading).
  void advance() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    now_ += r < 0.7 ? uniform(0ms, 2ms) : r < 0.995 ? uniform(2ms, 100ms) : uniform(1s, 70s);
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
  // gives way before a caller's connection let in then: refused, stale,
  // from a marked address, or younger. `except` aside.
  bool strangerCouldGiveWay(Share share, std::optional<TimePoint> before = std::nullopt,
                            const Slot* except = nullptr, int headlessOf = 0) const {
    std::map<std::string_view, int> headlessBy;  // connections without a head, by address
    if (before) {
      for (const auto& c : open_) headlessBy[c->slot->peer()] += c->headIn ? 0 : 1;
    }
    for (const auto& c : open_) {
      if (c->slot.get() == except || !c->stranger() || c->slot->share() != share) continue;
      if (c->headIn && !c->gateRefused) continue;
      if (!before || c->gateRefused || stale(*c) || shownFlood(c->slot->peer()) ||
          (c->opened > *before && headlessBy[c->slot->peer()] >= headlessOf)) {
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

  // The server closes a connection; its owner lets it go.
  void close(size_t i) {
    admission_.release(*open_[i]->slot);
    if (--heldBy_[open_[i]->slot->peer()] == 0) heldBy_.erase(open_[i]->slot->peer());
    at_.erase(open_[i]->slot.get());
    if (i + 1 < open_.size()) {
      open_[i] = std::move(open_.back());
      at_[open_[i]->slot.get()] = i;
    }
    open_.pop_back();
  }

  // Heads come in, the gate refuses strangers, owners close, heads time out.
  void ownersAct() {
    for (size_t i = 0; i < open_.size();) {
      Conn& c = *open_[i];
      if (!c.headIn && c.headAt && *c.headAt <= now_) {
        c.headIn = true;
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
          if (c.slot->peer() == kKeepsAsking) {
            ++answers_;
            worstTries_ = std::max(worstTries_, tries_);
            tries_ = 0;
          }
        }
        c.closeAt = now_ + c.closeAfter;
      }
      if ((!c.headIn && now_ - c.opened >= 10s) || (c.closeAt && *c.closeAt <= now_)) {
        close(i);
        continue;
      }
      ++i;
    }
  }

  // A new connection from `peer` by `who`, its head in after `head` (none:
  // never), closed `closeAfter` after that. The promises of a newcomer are
  // checked here.
  void dial(const std::string& peer, Who who, std::optional<Dur> head, Dur closeAfter) {
    const bool loopback = peer.starts_with("127.");
    auto c = std::make_unique<Conn>();
    c->slot = std::make_unique<Slot>(admission_.shareOf(peer, loopback, now_), peer);
    c->who = who;
    c->opened = now_;
    if (head) c->headAt = now_ + *head;
    c->closeAfter = closeAfter;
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
    }

    const ConnectionAdmission::Decision d = admission_.admit(slot, now_);
    ASSERT_EQ(d.admitted, slot.counted()) << where();
    if (share == Share::kLoopback) {
      ASSERT_EQ(d.admitted, shareBefore < caps_.loopback())
          << where() << ": loopback holding " << shareBefore;
    } else if (shareBefore < (share == Share::kPhones ? caps_.phones : caps_.remote) &&
               peerBefore < caps_.perPeer) {
      ASSERT_TRUE(d.admitted) << where() << ": " << peer << ", its share holding " << shareBefore;
      ASSERT_EQ(d.gaveWay, nullptr) << where();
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
    callersIn_ += caller ? 1 : 0;
    if (d.gaveWay != nullptr) {
      ++gaveWay_;
      ASSERT_EQ(d.gaveWay->share(), share) << where();
      auto found = at_.find(d.gaveWay);
      ASSERT_NE(found, at_.end()) << where();
      const size_t goneAt = found->second;
      const Conn& gone = *open_[goneAt];
      const std::string& goneFrom = gone.slot->peer();
      if (gone.who == Who::kCaller && !gone.headIn && goneFrom != peer) {
        ++callersGaveWay_;
        ASSERT_FALSE(shownFlood(peer))
            << where() << ": a caller, " << goneFrom << ", gave way to a newcomer from " << peer
            << ", a marked address";
        ASSERT_FALSE(strangerCouldGiveWay(share, gone.opened, &slot, headless(goneFrom)))
            << where() << ": a caller, " << goneFrom
            << ", gave way while a stranger's connection that was refused, waited 2 s, came "
               "from a marked address or came after it could";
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
                                   slow ? std::optional(uniform(0ms, 3s)) : std::nullopt,
                                   uniform(0ms, 3s)));
    }
    for (int n = count(fewMany_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(pick(few_), Who::kStranger,
                                   chance(0.3) ? std::optional(Dur(0)) : std::nullopt,
                                   uniform(0ms, 3s)));
    }
    // Heads that take a few seconds; refused requests whose connections
    // linger.
    for (int n = count(slowHeads_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(
          dial(pick(many_), Who::kStranger, uniform(500ms, 9s), uniform(0ms, 1s)));
    }
    for (int n = count(lingering_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(
          dial(pick(many_), Who::kStranger, uniform(0ms, 50ms), uniform(0ms, 3s)));
    }
    for (int n = count(leak_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(kLoop, Who::kLoopback, std::nullopt, Dur(0)));
    }
    for (int n = count(phoneApp_); n > 0; --n) {
      ASSERT_NO_FATAL_FAILURE(dial(kPhone1, Who::kStranger, std::nullopt, Dur(0)));
    }
  }

  // The caller's connection `slot` has just come, its head on its way:
  // strangers flood at once, or close and reopen theirs so that the
  // caller's is the oldest without a head, then open one more.
  void againstCaller(const Slot& slot) {
    if (timedFlood_.on) {
      const int n = std::uniform_int_distribution<int>(1, 2 * caps_.remote + 2)(rng_);
      for (int i = 0; i < n; ++i) {
        ASSERT_NO_FATAL_FAILURE(
            dial(many_[(cursor_++) % many_.size()], Who::kStranger, std::nullopt, Dur(0)));
      }
    }
    if (cycling_.on && at_.contains(&slot)) {
      const TimePoint since = open_[at_.at(&slot)]->opened;
      std::vector<std::string> reopen;
      for (size_t i = 0; i < open_.size();) {
        const Conn& c = *open_[i];
        if (c.stranger() && !c.headIn && c.slot->share() == slot.share() && c.opened <= since) {
          reopen.push_back(c.slot->peer());
          close(i);
          continue;
        }
        ++i;
      }
      for (const std::string& peer : reopen) {
        ASSERT_NO_FATAL_FAILURE(dial(peer, Who::kStranger, std::nullopt, Dur(0)));
      }
      ASSERT_NO_FATAL_FAILURE(
          dial(many_[(cursor_++) % many_.size()], Who::kStranger, std::nullopt, Dur(0)));
    }
  }

  void callerDials(const std::string& peer, Dur head) {
    ASSERT_NO_FATAL_FAILURE(dial(peer, Who::kCaller, head, uniform(0ms, 300ms)));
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
    if (chance(0.02)) {
      ASSERT_NO_FATAL_FAILURE(dial(kPhone2, Who::kPhone, uniform(0ms, 200ms), uniform(0ms, 300ms)));
    }
    if (chance(0.02)) {
      ASSERT_NO_FATAL_FAILURE(dial(kLoop, Who::kMac, Dur(0), uniform(0ms, 100ms)));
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
  Pace manyOne_, fewMany_, slowHeads_, lingering_, leak_, phoneApp_, timedFlood_, cycling_;
  size_t cursor_ = 0;  // the next of many_ a flood against a caller takes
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
      EXPECT_TRUE(d.admitted && d.gaveWay);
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
