#include "bridge/api/connection_admission.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {
namespace {

using Share = ConnectionAdmission::Share;
using Slot = ConnectionAdmission::Slot;

// Small caps whose shares are easy to fill: a room of 12 for loopback and
// the network together, loopback at least 8 of it.
constexpr APIConnectionCaps kCaps{.total = 16, .remote = 4, .perPeer = 2, .phones = 4};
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

  // A new connection from `peer`, counted if admission lets it in.
  Slot& dial(const std::string& peer) {
    const Share share = admission.shareOf(peer, peer.starts_with("127."));
    slots.push_back(std::make_unique<Slot>(share, peer));
    return *slots.back();
  }
};

TEST(ConnectionAdmission, SharesAndWhoGivesWay) {
  // What held connections have done since they were let in.
  enum Done { kNothing, kHead, kRefused };
  struct Group {
    std::string peer;
    int count;
    Done done;  // kHead: sent a whole request head, and was let in by the gate
  };
  struct Case {
    std::string_view name;
    std::vector<Group> held;  // let in in this order
    std::string peer;         // the new connection
    bool admitted;
    int gaveWay;            // the held connection (by its place in `held`) closed for it; -1: none
    std::string_view note;  // the start of the line to log; empty: none
  };
  const Case cases[] = {
      {"loopback holding all the room it can leaves the phones their share",
       {{kLoop, 12, kNothing}},
       kPhone1,
       true,
       -1,
       ""},
      {"loopback past the room is refused; its connections never give way",
       {{kLoop, 12, kNothing}},
       kLoop,
       false,
       -1,
       "Refusing connections from 127.0.0.1: connections from this Mac and the network at the "
       "limit of 12"},
      {"loopback gets half the total with the network at its cap",
       {{stranger(1), 2, kHead}, {stranger(2), 2, kHead}, {kLoop, 7, kHead}},
       kLoop,
       true,
       -1,
       ""},
      {"the phones' full share leaves the others their room",
       {{kPhone1, 2, kHead}, {kPhone2, 2, kHead}, {kLoop, 11, kHead}},
       kLoop,
       true,
       -1,
       ""},
      {"past the room, the network's oldest without a head gives way to the network",
       {{stranger(1), 1, kHead}, {stranger(1), 1, kNothing}, {kLoop, 10, kNothing}},
       stranger(2),
       true,
       1,
       "Making room for 10.0.0.2: closing connections that were refused or sent no request "
       "(connections from this Mac and the network at the limit of 12)"},
      {"past the room, loopback does not give way to the network",
       {{kLoop, 12, kNothing}},
       stranger(1),
       false,
       -1,
       "Refusing connections from 10.0.0.1: connections from this Mac and the network at the "
       "limit of 12"},
      {"the network at its cap: its oldest without a head gives way",
       {{stranger(1), 2, kHead}, {stranger(2), 1, kNothing}, {stranger(3), 1, kNothing}},
       stranger(4),
       true,
       2,
       "Making room for 10.0.0.4: closing connections that were refused or sent no request "
       "(connections from the network at the limit of 4)"},
      {"the network at its cap with every head in: refused",
       {{stranger(1), 2, kHead}, {stranger(2), 2, kHead}},
       stranger(3),
       false,
       -1,
       "Refusing connections from 10.0.0.3: connections from the network at the limit of 4"},
      {"an address at its own cap with every head in is refused, with room in its share",
       {{stranger(1), 2, kHead}},
       stranger(1),
       false,
       -1,
       "Refusing connections from 10.0.0.1: connections from this address at the limit of 2"},
      {"an address at its own cap: its own oldest without a head gives way, no other",
       {{stranger(2), 1, kNothing}, {stranger(1), 1, kHead}, {stranger(1), 1, kNothing}},
       stranger(1),
       true,
       2,
       "Making room for 10.0.0.1: closing connections that were refused or sent no request "
       "(connections from this address at the limit of 2)"},
      {"the phone's address at its own cap: its own oldest without a head gives way",
       {{kPhone1, 2, kNothing}},
       kPhone1,
       true,
       0,
       "Making room for 10.0.0.200"},
      {"the network at its cap: the address with the most without a head gives its oldest, "
       "not an older one of an address with fewer",
       {{stranger(1), 1, kNothing}, {stranger(2), 1, kHead}, {stranger(3), 2, kNothing}},
       stranger(4),
       true,
       2,
       "Making room for 10.0.0.4"},
      {"the network at its cap: a refused one gives way before those of an address with more "
       "without a head",
       {{stranger(1), 2, kNothing}, {stranger(2), 1, kNothing}, {stranger(3), 1, kRefused}},
       stranger(4),
       true,
       3,
       "Making room for 10.0.0.4"},
      {"the phones' share full: its own oldest without a head gives way, no one else's",
       {{stranger(1), 2, kNothing},
        {kLoop, 10, kNothing},
        {kPhone1, 2, kHead},
        {kPhone2, 2, kNothing}},
       kPhone3,
       true,
       14,
       "Making room for 10.0.0.202: closing connections that were refused or sent no request "
       "(connections from the paired phones' addresses at the limit of 4)"},
      {"the network at its cap: a refused one gives way before an older one without a head",
       {{stranger(1), 1, kNothing}, {stranger(2), 1, kHead}, {stranger(3), 2, kRefused}},
       stranger(4),
       true,
       2,
       "Making room for 10.0.0.4"},
      {"the network at its cap with every caller refused: the oldest gives way",
       {{stranger(1), 2, kRefused}, {stranger(2), 2, kRefused}},
       stranger(5),
       true,
       0,
       "Making room for 10.0.0.5"},
      {"past the room, a refused connection of the network gives way to the network",
       {{stranger(1), 2, kRefused}, {kLoop, 10, kHead}},
       stranger(2),
       true,
       0,
       "Making room for 10.0.0.2"},
      {"past the room, refused loopback connections do not give way",
       {{kLoop, 12, kRefused}},
       stranger(1),
       false,
       -1,
       "Refusing connections from 10.0.0.1"},
      {"a refused phone's-address connection gives way to the phones' share only",
       {{stranger(1), 2, kRefused}, {kPhone1, 2, kHead}, {kPhone2, 2, kRefused}},
       kPhone3,
       true,
       4,
       "Making room for 10.0.0.202"},
      {"an address at its own cap: its own oldest refused connection gives way, no other",
       {{stranger(2), 1, kRefused}, {stranger(1), 1, kNothing}, {stranger(1), 1, kRefused}},
       stranger(1),
       true,
       2,
       "Making room for 10.0.0.1: closing connections that were refused or sent no request "
       "(connections from this address at the limit of 2)"},
      {"the phones' share full with every head in: refused",
       {{kPhone1, 2, kHead}, {kPhone2, 2, kHead}, {kLoop, 12, kNothing}},
       kPhone3,
       false,
       -1,
       "Refusing connections from 10.0.0.202: connections from the paired phones' addresses at "
       "the limit of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionAdmission admission = makeAdmission();
    Held held{admission, {}};
    for (const Group& g : c.held) {
      for (int i = 0; i < g.count; ++i) {
        Slot& slot = held.dial(g.peer);
        ASSERT_TRUE(admission.admit(slot).admitted) << g.peer << " #" << i;
        if (g.done != kNothing) admission.headArrived(slot);
        if (g.done == kRefused) admission.refused(slot);
      }
    }
    const int before = admission.open();
    Slot& slot = held.dial(c.peer);
    const ConnectionAdmission::Decision d = admission.admit(slot);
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

// Whatever the others hold, the phones find their share and loopback half
// the total; the caps are never passed. Connections come, send their heads
// and go in a random order, for the caps of a few descriptor limits.
TEST(ConnectionAdmission, ThePhonesShareAndHalfTheTotalForLoopbackAlwaysHold) {
  for (const int64_t descriptors : {0, 1152, 1024, 256, 100}) {
    SCOPED_TRACE(descriptors);
    const APIConnectionCaps caps = apiConnectionCaps(descriptors);
    ConnectionAdmission admission = makeAdmission(caps);
    Held held{admission, {}};
    std::mt19937 rng(static_cast<uint32_t>(descriptors) + 1);
    const std::vector<std::string> peers = {kLoop,       kLoop,       kLoop,       kPhone1,
                                            kPhone2,     stranger(1), stranger(2), stranger(3),
                                            stranger(4), stranger(5), stranger(6)};
    std::vector<Slot*> open;
    for (int step = 0; step < 20'000; ++step) {
      const uint32_t what = rng() % 8;
      if (what < 5 || open.empty()) {
        const std::string& peer = peers[rng() % peers.size()];
        const int loopback = admission.open(Share::kLoopback);
        const int phones = admission.open(Share::kPhones);
        int fromPeer = 0;
        for (const Slot* s : open) fromPeer += s->peer() == peer ? 1 : 0;
        Slot& slot = held.dial(peer);
        const ConnectionAdmission::Decision d = admission.admit(slot);
        if (slot.share() == Share::kLoopback && loopback < caps.total - caps.total / 2) {
          EXPECT_TRUE(d.admitted) << "loopback holding " << loopback;
        }
        if (slot.share() == Share::kPhones && phones < caps.phones && fromPeer < caps.perPeer) {
          EXPECT_TRUE(d.admitted) << "the phones holding " << phones;
        }
        if (d.gaveWay) {
          EXPECT_EQ(d.gaveWay->share(), slot.share());
          std::erase(open, d.gaveWay);
        }
        if (d.admitted) open.push_back(&slot);
      } else if (what < 7) {
        // A head arrives; now and then its caller is refused.
        Slot& slot = *open[rng() % open.size()];
        admission.headArrived(slot);
        if (rng() % 3 == 0) admission.refused(slot);
      } else {
        Slot* gone = open[rng() % open.size()];
        admission.release(*gone);
        std::erase(open, gone);
      }
      ASSERT_EQ(admission.open(), static_cast<int>(open.size()));
      ASSERT_LE(admission.open(), caps.total);
      ASSERT_LE(admission.open(Share::kPhones), caps.phones);
      ASSERT_LE(admission.open(Share::kNetwork), caps.remote);
      ASSERT_LE(admission.open(Share::kLoopback) + admission.open(Share::kNetwork),
                caps.total - caps.phones);
    }
  }
}

// Loopback and the phones' addresses log a flood when it first hits a
// limit, not at every refusal, and again once it has gone and another
// comes. Each refusal and giving way of the network's share comes with a
// line, which the owner's budget bounds.
TEST(ConnectionAdmission, LoopbackAndThePhonesLogAFloodOnceTheNetworkEveryTime) {
  ConnectionAdmission admission = makeAdmission();
  Held held{admission, {}};
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(admission.admit(held.dial(kLoop)).admitted);
  EXPECT_NE(admission.admit(held.dial(kLoop)).note, "");
  EXPECT_EQ(admission.admit(held.dial(kLoop)).note, "");
  // Down to half the room: the flood has gone.
  for (int i = 0; i < 6; ++i) admission.release(*held.slots[static_cast<size_t>(i)]);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(admission.admit(held.dial(kLoop)).admitted);
  EXPECT_NE(admission.admit(held.dial(kLoop)).note, "");

  // Making room in the phones' share is logged once per flood of it, and
  // so is an address at its cap.
  ConnectionAdmission phones = makeAdmission();
  Held fromPhones{phones, {}};
  for (const std::string& phone : {kPhone1, kPhone1, kPhone2, kPhone2}) {
    ASSERT_TRUE(phones.admit(fromPhones.dial(phone)).admitted);
  }
  ConnectionAdmission::Decision first = phones.admit(fromPhones.dial(kPhone3));
  ConnectionAdmission::Decision second = phones.admit(fromPhones.dial(kPhone3));
  EXPECT_TRUE(first.admitted && second.admitted);
  EXPECT_TRUE(first.note.starts_with("Making room for 10.0.0.202")) << first.note;
  EXPECT_EQ(second.note, "");
  EXPECT_NE(phones.admit(fromPhones.dial(kPhone3)).note, "");  // its own cap
  EXPECT_EQ(phones.admit(fromPhones.dial(kPhone3)).note, "");

  // The network: every refusal and every giving way, however its flood
  // comes and goes.
  ConnectionAdmission network = makeAdmission();
  Held strangers{network, {}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(network.admit(strangers.dial(stranger(i))).admitted);
    for (int i = 5; i <= 6; ++i) {
      const ConnectionAdmission::Decision d = network.admit(strangers.dial(stranger(i)));
      EXPECT_TRUE(d.admitted && d.gaveWay);
      EXPECT_TRUE(d.note.starts_with("Making room for " + stranger(i))) << d.note;
    }
    // Every head in: refused, each time.
    for (auto& slot : strangers.slots) {
      if (slot->counted()) network.headArrived(*slot);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(network.admit(strangers.dial(stranger(7)))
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
  ASSERT_TRUE(network.admit(a).admitted && network.admit(b).admitted);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(network.admit(strangers.dial(stranger(1)))
                    .note.starts_with("Making room for 10.0.0.1: closing connections that were "
                                      "refused or sent no request (connections from this address "
                                      "at the limit of 2)"));
  }
  for (auto& slot : strangers.slots) {
    if (slot->counted()) network.headArrived(*slot);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(network.admit(strangers.dial(stranger(1)))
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
  }
}

}  // namespace
}  // namespace quillor
