/*
 * Decides, under the owner's lock, whether a new API connection is counted against its share and
 * which counted one gives way when there is no room. admit checks the address's cap first and then
 * the share's cap. When either is full, givingWay looks at the share's refused list and then its
 * headless list, ranking each slot by a standing whose key is built by giveWayKey. FloodMarks
 * keeps decaying per-address marks, which note adds and the ranking reads. Slots move between the
 * two lists through unlinkYield, and release undoes the counts and forgets an address once it
 * holds nothing.
 */
#include "bridge/api/connection_admission.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace quillor {

namespace {

std::string refusing(std::string_view peer, std::string_view what, int cap) {
  return fmt::format("Refusing connections from {}: {} at the limit of {}", peer, what, cap);
}

std::string makingRoom(std::string_view peer, std::string_view what, int cap) {
  return fmt::format(
      "Making room for {}: closing connections that were refused or sent no request "
      "({} at the limit of {})",
      peer, what, cap);
}

}  // namespace

// ---- Who gives way ----------------------------------------------------------------

GiveWayKey giveWayKey(const AdmissionStanding& s, Among among) {
  // The sign is flipped only for on-time begun connections weighed across a share. Then the
  // greater key is the later arrival: a slot since 200 beats one since 100. Otherwise -100 beats
  // -200, so the older gives way first.
  const bool youngest = among == Among::kShare && !s.refused && !s.stale && s.begun;
  const int64_t sign = youngest ? 1 : -1;
  GiveWayKey key{.since = sign * s.since.time_since_epoch().count(),
                 .arrival = sign * static_cast<int64_t>(s.arrival)};
  // Refused and stale keys leave marks, crowd and idle at zero, so only kind and age order them.
  if (s.refused) {
    key.kind = 2;
  } else if (s.stale) {
    key.kind = 1;
  } else {
    key.marks = s.marks;
    key.crowd = s.crowd;
    // Idle counts only within a share. Among one address's own, on-time connections order purely
    // by age, since `youngest` is false there.
    key.idle = among == Among::kShare && !s.begun;
  }
  return key;
}

bool givesWayBefore(const AdmissionStanding& a, const AdmissionStanding& b, Among among) {
  // The defaulted <=> compares kind, marks, crowd, idle, since and arrival, in that order.
  return giveWayKey(a, among) > giveWayKey(b, among);
}

bool givesWayToMarked(const AdmissionStanding& a) { return a.refused || a.stale || a.marks > 0; }

// ---- FloodMarks -------------------------------------------------------------------

FloodMarks::FloodMarks(size_t capacity, std::chrono::steady_clock::duration halfLife)
    : capacity_(std::max<size_t>(1, capacity)), halfLife_(halfLife) {}

double FloodMarks::decayed(const Entry& e, TimePoint now) const {
  // A time at or before the mark returns the stored level, so negative halves never make it grow.
  if (now <= e.at) return e.level;
  // For example, 60 s at a 30 s half-life is 2 halves, so one mark falls to 0.25: still just
  // marked, and unmarked a moment later.
  const double halves =
      std::chrono::duration<double>(now - e.at) / std::chrono::duration<double>(halfLife_);
  return e.level * std::exp2(-halves);
}

void FloodMarks::mark(std::string_view address, TimePoint now) {
  // Re-marking adds 1 to the decayed level and moves the entry to the back.
  auto found = index_.find(address);
  double level = 1;
  if (found != index_.end()) {
    level += decayed(*found->second, now);
    order_.erase(found->second);
    index_.erase(found);
  }
  // Those marked least lately go first: the faded, and beyond the
  // capacity the next in line.
  while (!order_.empty() &&
         (index_.size() >= capacity_ || decayed(order_.front(), now) < kMarked)) {
    // The index entry goes before the list node, because its key views the node's string.
    index_.erase(order_.front().address);
    order_.pop_front();
  }
  Entry& e = order_.emplace_back(Entry{std::string(address), level, now});
  // The key views the string inside the list node, which a std::list keeps in place.
  index_.emplace(e.address, std::prev(order_.end()));
}

double FloodMarks::level(std::string_view address, TimePoint now) const {
  auto found = index_.find(address);
  if (found == index_.end()) return 0;
  const double level = decayed(*found->second, now);
  // Faded levels read as 0, so callers can test `> 0`.
  return level < kMarked ? 0 : level;
}

// ---- ConnectionAdmission ---------------------------------------------------------

ConnectionAdmission::ConnectionAdmission(APIConnectionCaps caps,
                                         std::set<std::string, std::less<>> phoneAddresses)
    : caps_(caps), phoneAddresses_(std::move(phoneAddresses)) {}

int ConnectionAdmission::capOf(Share share) const {
  switch (share) {
    case Share::kLoopback:
      return caps_.loopback();
    case Share::kPhones:
      return caps_.phones;
    case Share::kNetwork:
      break;
  }
  return caps_.remote;
}

bool ConnectionAdmission::noteDue(const Slot& slot, bool& logged) const {
  // The network share gets a line every time. Other shares get one only while `logged` was false,
  // and std::exchange sets it.
  return slot.share_ == Share::kNetwork || !std::exchange(logged, true);
}

void ConnectionAdmission::unlinkYield(Slot& slot) {
  if (slot.yields_ == nullptr) return;
  // The address's headless count follows membership in the headless list only, not the refused
  // list.
  if (slot.yields_ == &state(slot.share_).headless) --slot.address_->headless;
  slot.yields_->erase(slot.pos_);
  slot.yields_ = nullptr;
}

void ConnectionAdmission::note(AdmissionEvent event, std::string_view peer, TimePoint now) {
  // Events whose rule is kNobody leave the marks as they are.
  if (markedBy(event) == Marked::kItsOwn) marks_.mark(peer, now);
}

std::pair<ConnectionAdmission::Slot*, AdmissionStanding> ConnectionAdmission::givingWay(
    const ShareState& share, const Address* from, bool marked, TimePoint now) {
  const auto own = [&](const Slot* s) { return from == nullptr || s->address_ == from; };
  // Refused slots have the highest kind, and the list is oldest first, so the first match is the
  // answer.
  for (Slot* s : share.refused) {
    if (own(s)) {
      return {s, AdmissionStanding{.refused = true, .since = s->since_, .arrival = s->arrival_}};
    }
  }
  // A fresh search id lets each Address read its marks once per search, cached for all of its
  // slots.
  const uint64_t search = ++searches_;
  Slot* best = nullptr;
  AdmissionStanding bestStanding;
  // One that seems to have sent nothing is asked what has come unread; if
  // anything has, it counts as begun (with a whole head, it no longer gives
  // way), and the search runs again, each time one fewer seeming idle.
  for (bool again = true; again;) {
    best = nullptr;
    GiveWayKey bestKey;
    for (Slot* s : share.headless) {
      if (!own(s)) continue;
      Address& a = *s->address_;
      if (a.levelRead != search) {
        a.levelRead = search;
        a.level = marks_.level(s->peer_, now);
      }
      // An address holding 11 headless connections gets a crowd of 3.
      const AdmissionStanding standing{.stale = now - s->since_ >= kAPIHeadlessStale,
                                       .marks = a.level,
                                       .crowd = std::max(0, a.headless - kAPIHeadlessCrowd),
                                       .begun = s->begun_,
                                       .since = s->since_,
                                       .arrival = s->arrival_};
      const GiveWayKey key =
          giveWayKey(standing, from == nullptr ? Among::kShare : Among::kAddress);
      if (best == nullptr || key > bestKey) {
        best = s;
        bestStanding = standing;
        bestKey = key;
      }
    }
    // No probe is needed when the candidate is already stale or begun, or when none is set.
    if (best == nullptr || bestStanding.stale || bestStanding.begun || !sentProbe_) break;
    // Each pass that reruns turns one seemingly idle candidate begun, or takes it out of the list,
    // so the loop ends.
    switch (sentProbe_(*best)) {
      case Sent::kNothing:
        again = false;
        break;
      case Sent::kPart:
        best->begun_ = true;
        break;
      case Sent::kHead:
        best->begun_ = true;
        unlinkYield(*best);
        break;
    }
  }
  // best has the greatest key; if even it is a clean on-time connection, no other may give way to
  // a marked newcomer.
  if (best != nullptr && marked && !givesWayToMarked(bestStanding)) return {nullptr, {}};
  return {best, bestStanding};
}

ConnectionAdmission::Share ConnectionAdmission::shareOf(std::string_view peer, bool loopback,
                                                        TimePoint now) const {
  if (loopback) return Share::kLoopback;
  if (phoneAddresses_.contains(peer)) return Share::kPhones;
  for (const auto& [address, at] : tokenAddresses_) {
    // Token addresses count only within kAPITokenAddressKeep; expired ones are pruned in
    // tokenShown.
    if (address == peer && now - at < kAPITokenAddressKeep) return Share::kPhones;
  }
  return Share::kNetwork;
}

void ConnectionAdmission::tokenShown(const Slot& slot, TimePoint now) {
  // Loopback and listed phone addresses already have their share.
  if (slot.share_ == Share::kLoopback || phoneAddresses_.contains(slot.peer_)) return;
  // Removing the peer's earlier entry keeps one entry per address, with the latest at the back.
  std::erase_if(tokenAddresses_, [&](const auto& kept) {
    return kept.first == slot.peer_ || now - kept.second >= kAPITokenAddressKeep;
  });
  if (tokenAddresses_.size() >= kAPITokenAddresses) tokenAddresses_.pop_front();
  tokenAddresses_.emplace_back(slot.peer_, now);
}

ConnectionAdmission::Decision ConnectionAdmission::admit(Slot& slot, TimePoint now) {
  Decision d;
  // An already counted slot is admitted again without changing any count.
  if (slot.counted_) {
    d.admitted = true;
    return d;
  }
  ShareState& share = state(slot.share_);
  const bool loopback = slot.share_ == Share::kLoopback;
  // Gives way `gone` (of the standing `standing`) to the newcomer.
  const auto giveWay = [&](Slot* gone, const AdmissionStanding& standing) {
    // A refused slot was marked when refused; its standing has stale false, so it gives way as on
    // time and is not marked again.
    note(standing.stale && !standing.refused ? AdmissionEvent::kGaveWayStale
                                             : AdmissionEvent::kGaveWayOnTime,
         gone->peer_, now);
    note(AdmissionEvent::kMadeRoom, slot.peer_, now);
    d.gaveWay.push_back(gone);
    // Releasing before counting the newcomer frees the place it takes.
    release(*gone);
  };
  if (!loopback) {
    // Both the address cap and the share cap may make one connection give way, so gaveWay holds at
    // most two.
    if (auto it = perPeer_.find(slot.peer_);
        it != perPeer_.end() && it->second.open >= caps_.perPeer) {
      // One of its own connections gives way, as in a share, if it has one
      // that may: of either share, since an address that showed a token
      // lately may hold connections of both.
      std::pair<Slot*, AdmissionStanding> found{nullptr, {}};
      for (const Share other : {Share::kPhones, Share::kNetwork}) {
        // marked is false here: a newcomer at its own address's cap may push any of its own
        // connections that may give way.
        const auto mine = givingWay(state(other), &it->second, false, now);
        if (mine.first != nullptr && (found.first == nullptr ||
                                      givesWayBefore(mine.second, found.second, Among::kAddress))) {
          found = mine;
        }
      }
      const auto [own, standing] = found;
      // A copy is taken because noteDue writes its argument; the map's flag is set only when a
      // line is due.
      bool logged = it->second.logged;
      if (own == nullptr) {
        note(AdmissionEvent::kArrivalRefused, slot.peer_, now);
        if (noteDue(slot, logged)) {
          it->second.logged = true;
          d.note = refusing(slot.peer_, "connections from this address", caps_.perPeer);
        }
        return d;
      }
      if (noteDue(slot, logged)) {
        it->second.logged = true;
        d.note = makingRoom(slot.peer_, "connections from this address", caps_.perPeer);
      }
      giveWay(own, standing);
    }
  }
  // If the address's own connection came from this share, share.open has already dropped and the
  // newcomer may fit.
  if (const int cap = capOf(slot.share_); share.open >= cap) {
    static constexpr std::string_view kWhat[] = {"connections from this Mac",
                                                 "connections from the paired phones' addresses",
                                                 "connections from the network"};
    // The index follows the enum order kLoopback, kPhones, kNetwork.
    const std::string_view what = kWhat[static_cast<int>(slot.share_)];
    std::pair<Slot*, AdmissionStanding> gone{nullptr, {}};
    if (!loopback) gone = givingWay(share, nullptr, marks_.level(slot.peer_, now) > 0, now);
    if (gone.first == nullptr) {
      if (!loopback) note(AdmissionEvent::kArrivalRefused, slot.peer_, now);
      if (noteDue(slot, share.loggedRefusing)) d.note = refusing(slot.peer_, what, cap);
      return d;
    }
    if (noteDue(slot, share.loggedMakingRoom)) d.note = makingRoom(slot.peer_, what, cap);
    giveWay(gone.first, gone.second);
  }
  ++share.open;
  ++open_;
  slot.counted_ = true;
  slot.since_ = now;
  // arrival is unique even when several connections share one `now`.
  slot.arrival_ = ++arrivals_;
  if (!loopback) {
    // std::map nodes stay put, so the pointer holds until release erases the entry.
    slot.address_ = &perPeer_[slot.peer_];
    ++slot.address_->open;
    ++slot.address_->headless;
    // New connections start in the headless list, idle until headBegun or a probe.
    slot.yields_ = &share.headless;
    slot.pos_ = share.headless.insert(share.headless.end(), &slot);
  }
  d.admitted = true;
  return d;
}

// Begun only changes the key; the slot stays in its list.
void ConnectionAdmission::headBegun(Slot& slot) { slot.begun_ = true; }

void ConnectionAdmission::headArrived(Slot& slot) {
  // Only the headless list is left here, so a refused slot stays in refused.
  if (slot.yields_ == &state(slot.share_).headless) unlinkYield(slot);
}

void ConnectionAdmission::leftHeadless(const Slot& slot, TimePoint now) {
  // Only a slot still waiting in the headless list is marked, not a refused one or one whose head
  // came.
  if (slot.counted_ && slot.share_ != Share::kLoopback &&
      slot.yields_ == &state(slot.share_).headless) {
    note(AdmissionEvent::kLeftHeadless, slot.peer_, now);
  }
}

void ConnectionAdmission::refused(Slot& slot, TimePoint now) {
  if (!slot.counted_ || slot.share_ == Share::kLoopback) return;
  std::list<Slot*>& refused = state(slot.share_).refused;
  // A slot refused twice is marked once.
  if (slot.yields_ == &refused) return;
  note(AdmissionEvent::kGateRefused, slot.peer_, now);
  // Leaving the headless list also lowers the address's headless count.
  unlinkYield(slot);
  slot.yields_ = &refused;
  slot.pos_ = refused.insert(refused.end(), &slot);
}

void ConnectionAdmission::release(Slot& slot) {
  if (!slot.counted_) return;
  slot.counted_ = false;
  unlinkYield(slot);
  --open_;
  ShareState& share = state(slot.share_);
  // A flood's notes are forgotten once it has gone.
  --share.open;
  // With a loopback cap of 832, the log flags reset once 416 or fewer remain open.
  if (share.open == 0 ||
      (slot.share_ == Share::kLoopback && share.open <= capOf(slot.share_) / 2)) {
    share.loggedRefusing = share.loggedMakingRoom = false;
  }
  if (slot.share_ == Share::kLoopback) return;
  // The address entry goes with its last connection, taking its logged flag and cached marks with
  // it.
  if (--std::exchange(slot.address_, nullptr)->open <= 0) perPeer_.erase(slot.peer_);
}

}  // namespace quillor
