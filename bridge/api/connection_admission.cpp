#include "bridge/api/connection_admission.h"

#include <fmt/format.h>

#include <algorithm>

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

ConnectionAdmission::ConnectionAdmission(APIConnectionCaps caps,
                                         std::set<std::string, std::less<>> phoneAddresses)
    : caps_(caps), phoneAddresses_(std::move(phoneAddresses)) {}

int ConnectionAdmission::sharedRoom() const { return std::max(0, caps_.total - caps_.phones); }

bool ConnectionAdmission::noteDue(const Slot& slot, bool& logged) const {
  return slot.share_ == Share::kNetwork || !std::exchange(logged, true);
}

void ConnectionAdmission::unlinkYield(Slot& slot) {
  if (slot.yields_ == nullptr) return;
  if (slot.yields_ == &state(slot.share_).headless) --slot.address_->headless;
  slot.yields_->erase(slot.pos_);
  slot.yields_ = nullptr;
}

ConnectionAdmission::Slot* ConnectionAdmission::givingWay(const ShareState& share,
                                                          const Address* from) const {
  const auto own = [&](const Slot* s) { return from == nullptr || s->address_ == from; };
  for (Slot* s : share.refused) {
    if (own(s)) return s;
  }
  // Of those without a head: the oldest of the address that holds the most.
  Slot* most = nullptr;
  for (Slot* s : share.headless) {
    if (own(s) && (most == nullptr || s->address_->headless > most->address_->headless)) most = s;
  }
  return most;
}

ConnectionAdmission::Share ConnectionAdmission::shareOf(std::string_view peer,
                                                        bool loopback) const {
  if (loopback) return Share::kLoopback;
  return phoneAddresses_.contains(peer) ? Share::kPhones : Share::kNetwork;
}

ConnectionAdmission::Decision ConnectionAdmission::admit(Slot& slot) {
  Decision d;
  if (slot.counted_) {
    d.admitted = true;
    return d;
  }
  ShareState& share = state(slot.share_);
  const bool loopback = slot.share_ == Share::kLoopback;
  if (!loopback) {
    if (auto it = perPeer_.find(slot.peer_);
        it != perPeer_.end() && it->second.open >= caps_.perPeer) {
      // One of its own connections gives way, as in a share, if it has one
      // that may.
      Slot* own = givingWay(share, &it->second);
      bool logged = it->second.logged;
      if (own == nullptr) {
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
      d.gaveWay = own;
      release(*d.gaveWay);
    }
  }
  // The limit that leaves no room, if one does: the share's own, then the
  // room network and loopback share.
  std::string_view what;
  int cap = 0;
  bool roomFull = false;
  if (slot.share_ == Share::kPhones && share.open >= caps_.phones) {
    what = "connections from the paired phones' addresses";
    cap = caps_.phones;
  } else if (slot.share_ == Share::kNetwork && share.open >= caps_.remote) {
    what = "connections from the network";
    cap = caps_.remote;
  } else if (slot.share_ != Share::kPhones && sharedOpen() >= sharedRoom()) {
    what = "connections from this Mac and the network";
    cap = sharedRoom();
    roomFull = true;
  }
  if (!what.empty()) {
    if (!loopback) d.gaveWay = givingWay(share, nullptr);
    if (d.gaveWay == nullptr) {
      bool& logged = roomFull ? loggedRoomFull_ : share.loggedRefusing;
      if (noteDue(slot, logged)) d.note = refusing(slot.peer_, what, cap);
      return d;
    }
    if (noteDue(slot, share.loggedMakingRoom)) d.note = makingRoom(slot.peer_, what, cap);
    release(*d.gaveWay);
  }
  ++share.open;
  ++open_;
  slot.counted_ = true;
  if (!loopback) {
    slot.address_ = &perPeer_[slot.peer_];
    ++slot.address_->open;
    ++slot.address_->headless;
    slot.yields_ = &share.headless;
    slot.pos_ = share.headless.insert(share.headless.end(), &slot);
  }
  d.admitted = true;
  return d;
}

void ConnectionAdmission::headArrived(Slot& slot) {
  if (slot.yields_ == &state(slot.share_).headless) unlinkYield(slot);
}

void ConnectionAdmission::refused(Slot& slot) {
  if (!slot.counted_ || slot.share_ == Share::kLoopback) return;
  std::list<Slot*>& refused = state(slot.share_).refused;
  if (slot.yields_ == &refused) return;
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
  if (--share.open == 0) share.loggedRefusing = share.loggedMakingRoom = false;
  if (sharedOpen() <= sharedRoom() / 2) loggedRoomFull_ = false;
  if (slot.share_ == Share::kLoopback) return;
  if (--std::exchange(slot.address_, nullptr)->open <= 0) perPeer_.erase(slot.peer_);
}

}  // namespace quillor
