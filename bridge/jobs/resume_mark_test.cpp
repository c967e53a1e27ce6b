#include "bridge/jobs/resume_mark.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace quillor {
namespace {

constexpr int64_t kNone = kNotSentKey;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

PhoneEvent event(EventRole role, int64_t seq, SentSeq sent, bool acked = false,
                 bool superseded = false) {
  PhoneEvent e;
  e.role = role;
  e.seq = seq;
  e.sent = sent;
  e.acked = acked;
  e.superseded = superseded;
  return e;
}

TEST(SentSeq, ItsThreeStatesAndTheirKeys) {
  EXPECT_FALSE(SentSeq::notForLink().forLink());
  EXPECT_EQ(SentSeq::notForLink().stored(), std::nullopt);
  EXPECT_TRUE(SentSeq::notSent().forLink());
  EXPECT_FALSE(SentSeq::notSent().sent());
  EXPECT_EQ(SentSeq::notSent().stored(), std::optional<int64_t>(0));
  EXPECT_EQ(SentSeq::sentAs(7).number(), 7);
  EXPECT_EQ(SentSeq::sentAs(7).stored(), std::optional<int64_t>(7));
  EXPECT_EQ(SentSeq::fromStored(std::nullopt), SentSeq::notForLink());
  EXPECT_EQ(SentSeq::fromStored(0), SentSeq::notSent());
  EXPECT_EQ(SentSeq::fromStored(-3), SentSeq::notSent()) << "a number no envelope had";
  EXPECT_EQ(SentSeq::fromStored(9), SentSeq::sentAs(9));
  EXPECT_EQ(SentSeq::sentAs(9).laterOf(SentSeq::sentAs(4)), SentSeq::sentAs(9));
  EXPECT_EQ(SentSeq::notSent().laterOf(SentSeq::sentAs(4)), SentSeq::sentAs(4));
  EXPECT_EQ(SentSeq::notForLink().laterOf(SentSeq::sentAs(4)), SentSeq::sentAs(4));

  EXPECT_EQ(event(EventRole::kOutcome, 5, SentSeq::notForLink()).key(), 5);
  EXPECT_EQ(event(EventRole::kOutcome, 5, SentSeq::notSent()).key(), kNone);
  EXPECT_EQ(event(EventRole::kOutcome, 5, SentSeq::sentAs(40)).key(), 40);
  EXPECT_EQ(PhoneEvent::withKey(40).key(), 40);
  EXPECT_EQ(PhoneEvent::withKey(kNone).key(), kNone);
}

// Whether the phone still needs an event, for each kind of event against
// what a resume (or a send) knows: the phone's number L, the settled mark,
// the start of L's connection and the start of the current one.
TEST(PhoneNeeds, TheRuleOfWhatAResumeSendsAgain) {
  // Settled at 100; L seen on the connection that began at 200; the current
  // one began at 300.
  const Vouched v{250, 100, 200, 300};
  // The same phone once it has read the current connection's welcome (300).
  const Vouched welcome{300, 100, 300, 300};
  // A send: nothing known of the phone's number.
  const Vouched send{kMin, 100, 100, 300};
  const auto acc = EventRole::kAcceptance;
  const auto out = EventRole::kOutcome;
  struct Case {
    std::string name;
    PhoneEvent e;
    Vouched v;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"not carried yet", event(out, 5, SentSeq::notSent()), v, true},
      {"not carried yet, acknowledged", event(out, 5, SentSeq::notSent(), true), v, true},
      {"above L", event(out, 5, SentSeq::sentAs(260)), v, true},
      {"above L, acknowledged", event(out, 5, SentSeq::sentAs(260), true), v, true},
      {"at L, on L's connection", event(out, 5, SentSeq::sentAs(250)), v, false},
      {"below L, on L's connection", event(out, 5, SentSeq::sentAs(210)), v, false},
      {"on an earlier connection", event(out, 5, SentSeq::sentAs(150)), v, true},
      {"an acceptance on an earlier connection", event(acc, 5, SentSeq::sentAs(150)), v, true},
      {"on an earlier connection, acknowledged", event(out, 5, SentSeq::sentAs(150), true), v,
       false},
      {"before the settled mark", event(out, 5, SentSeq::sentAs(90)), v, false},
      {"on the current connection", event(out, 5, SentSeq::sentAs(300)), v, false},
      {"on the current connection, L below it", event(out, 5, SentSeq::sentAs(320)), v, false},
      {"superseded by a retry, not carried", event(out, 5, SentSeq::notSent(), false, true), v,
       false},
      {"superseded by a retry, above L", event(out, 5, SentSeq::sentAs(260), false, true), v,
       false},
      {"progress", event(EventRole::kOther, 270, SentSeq::notForLink()), v, false},
      {"not for the link, above L", event(acc, 270, SentSeq::notForLink()), v, true},
      {"not for the link, below L", event(acc, 240, SentSeq::notForLink()), v, false},
      {"after the welcome: what an earlier connection carried", event(out, 5, SentSeq::sentAs(250)),
       welcome, true},
      {"after the welcome: acknowledged", event(out, 5, SentSeq::sentAs(250), true), welcome,
       false},
      {"after the welcome: before the settled mark", event(out, 5, SentSeq::sentAs(99)), welcome,
       false},
      {"L's connection unknown", event(out, 5, SentSeq::sentAs(150)), Vouched{250, 100, kNone, 300},
       true},
      {"a send: not carried", event(out, 5, SentSeq::notSent()), send, true},
      {"a send: carried by an earlier connection", event(out, 5, SentSeq::sentAs(150)), send, true},
      {"a send: acknowledged, carried before", event(out, 5, SentSeq::sentAs(150), true), send,
       true},
      {"a send: on its way on this connection", event(out, 5, SentSeq::sentAs(301)), send, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(phoneNeeds(c.e, c.v), c.needed) << c.name;
    // The index rows' filter lets through every job that holds such an event.
    if (c.needed) {
      EXPECT_TRUE(phoneNeeds(PhoneEvent::withKey(c.e.key()), c.v.forRows())) << c.name;
    }
  }
}

// Whether a job.ack vouches for an event: one the connection it came on
// carried before the ack was read, or one carried before the settled mark;
// not one not carried yet, nor one queued after the ack was read, nor one
// an earlier connection carried since the mark.
TEST(AckVouchesFor, WhatThePhoneMayHaveHadWhenItAcknowledged) {
  const Vouched atAck{kMin, 100, 100, 300, 350};
  struct Case {
    std::string name;
    SentSeq sent;
    bool vouched;
  };
  const std::vector<Case> cases = {
      {"not carried yet", SentSeq::notSent(), false},
      {"on this connection", SentSeq::sentAs(300), true},
      {"on this connection, the last before the ack was read", SentSeq::sentAs(350), true},
      {"on this connection, after the ack was read", SentSeq::sentAs(351), false},
      {"on an earlier connection since the mark", SentSeq::sentAs(200), false},
      {"at the mark", SentSeq::sentAs(100), false},
      {"before the mark", SentSeq::sentAs(99), true},
      {"not for the link", SentSeq::notForLink(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(ackVouchesFor(c.sent, atAck), c.vouched) << c.name;
}

// Where a replay leaves the settled mark: at most at the start of the
// connection its resume was read on, however many began meanwhile, and only
// when it listed, sent and recorded on disk everything it had to; short of
// what it could not settle, also below the mark it began with.
TEST(SettledAfter, AReplaySettlesOnlyUpToItsOwnConnection) {
  // Settled at 100; the resume was read on the connection that began at 300.
  const Replayed ok{.from = 100, .ranOn = 300};
  auto with = [&](auto change) {
    Replayed r = ok;
    change(r);
    return r;
  };
  struct Case {
    std::string name;
    Replayed r;
    int64_t mark;
  };
  const std::vector<Case> cases = {
      {"everything sent and on disk", ok, 300},
      {"a connection older than the mark", with([](Replayed& r) { r.ranOn = 50; }), 100},
      {"its connection not known", with([](Replayed& r) { r.ranOn = kNone; }), 100},
      {"the flush of its records failed", with([](Replayed& r) { r.flushed = false; }), 100},
      {"a job that may hold an event could not be read",
       with([](Replayed& r) { r.complete = false; }), 100},
      {"a resend did not go (key 150)", with([](Replayed& r) { r.shortOf = 150; }), 100},
      {"a resend did not go (key 320)", with([](Replayed& r) { r.shortOf = 320; }), 100},
      {"a resend below the mark did not go", with([](Replayed& r) { r.shortOf = 40; }), 40},
      {"a resend below the mark did not go, and the flush failed", with([](Replayed& r) {
         r.shortOf = 40;
         r.flushed = false;
       }),
       40},
  };
  for (const Case& c : cases) EXPECT_EQ(settledAfter(c.r), c.mark) << c.name;
}

}  // namespace
}  // namespace quillor
