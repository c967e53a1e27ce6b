// ConnectionAdmission: which connections the local API keeps open, and
// which one gives way when a new one finds no room.
//
// Every connection counts against one share, by the address it comes from:
//
//   share      from                                  holds at most
//   ---------  ------------------------------------  --------------------------
//   phones     the addresses config.json lists for   caps.phones (64), and
//              the paired phones                     caps.perPeer (32) each
//   network    any other address but loopback        caps.remote (128), and
//                                                    caps.perPeer (32) each
//   loopback   this Mac (127.0.0.0/8, ::1)           what the network leaves
//                                                    of the room below
//   network and loopback together                    caps.total - caps.phones
//                                                    (960)
//   all together                                     caps.total (1,024)
//
// (The figures are those of a descriptor limit of 1,152 or more;
// apiConnectionCaps scales them down below that.) So the total is never
// passed, no address outside the phones' list can take the phones' share,
// and loopback always finds at least half the total: the network's share is
// at most half of it less the phones'.
//
// A new phone or network connection that finds no room (its share full or,
// from the network, the room it shares with loopback full) is let in when
// a connection of its own share gives way to it (its owner closes it): the
// oldest of those whose caller was refused and which are only closing, else,
// of those that have not yet sent a whole request head, the oldest of the
// address that has the most of them. When there is none it is refused. So
// callers without a token, who are refused as soon as their head is in, can
// never keep out a caller with one, and strangers holding many connections
// cannot push out one whose head comes slowly from an address that holds
// fewer. A new loopback connection past the room is refused: loopback
// connections neither give way nor make others give way. A new connection
// from an address at its own cap is let in when one of that address's own
// connections gives way, the same way (its oldest refused one, else its
// oldest without a head); else it is refused. A connection whose caller was
// let in never gives way.
//
// Each refusal and each giving way of the network's share comes with a
// line to log: the owner bounds those in total (strangers choose how many
// addresses they use and when a flood ends). For loopback and the phones'
// addresses a line comes the first time in a flood, not again until the
// flood has gone (its share or its address emptied, the room of network
// and loopback half empty).
//
// Thread-safety: none; the owner guards it with its own lock (the API
// server's mu). Slots are the owner's: once admitted, a slot stays where it
// is and is released before it goes.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace quillor {

/// Open connections from one address that is not loopback: a phone's web
/// view loads a few resources at once and its job fallback adds one or two.
inline constexpr int kAPIMaxConnsPerPeer = 32;
/// Open connections from the addresses of the paired phones together: two
/// phones at their per-peer cap. Other addresses cannot take these.
inline constexpr int kAPIMaxPhoneConns = 64;
/// Open connections from all other addresses that are not loopback
/// together: a paired phone whose address has changed, and a few more.
inline constexpr int kAPIMaxRemoteConns = 128;
/// Open connections in all, loopback included: far above what the Mac's
/// app and its MCP clients' proxies use.
inline constexpr int kAPIMaxConns = 1024;
/// Descriptors kept free of API connections for the rest of the daemon: the
/// log, the lock, job files, the phone link, child processes' pipes and the
/// external MCP servers.
inline constexpr int kAPIDescriptorReserve = 128;

/// How many connections the server keeps open at once.
struct APIConnectionCaps {
  int total = 0;    ///< all callers together
  int remote = 0;   ///< callers that are not loopback nor a paired phone's address, together
  int perPeer = 0;  ///< one address that is not loopback
  int phones = 0;   ///< the paired phones' addresses, together
};

/// The caps for a process that may hold `descriptors` open files (0: not
/// known, taken as plenty): the total is what the descriptor reserve
/// leaves, at most kAPIMaxConns and at least 16; callers that are not
/// loopback get at most half of it, so loopback callers always find room,
/// and the paired phones' addresses at most half of that.
constexpr APIConnectionCaps apiConnectionCaps(int64_t descriptors) {
  auto least = [](int64_t a, int64_t b) { return a < b ? a : b; };
  int64_t total = descriptors <= 0 ? kAPIMaxConns : descriptors - kAPIDescriptorReserve;
  total = total < 16 ? 16 : least(total, kAPIMaxConns);
  const int64_t phones = least(total / 4, kAPIMaxPhoneConns);
  const int64_t remote = least(total / 2 - phones, kAPIMaxRemoteConns);
  const int64_t perPeer = least(least(remote, phones), kAPIMaxConnsPerPeer);
  return {static_cast<int>(total), static_cast<int>(remote), static_cast<int>(perPeer),
          static_cast<int>(phones)};
}

class ConnectionAdmission {
 public:
  /// The share a connection counts against.
  enum class Share { kLoopback, kPhones, kNetwork };

 private:
  // What one address that is not loopback holds.
  struct Address {
    int open = 0;
    int headless = 0;     // of them, those that have not sent a whole head
    bool logged = false;  // at its cap, and logged
  };

 public:
  /// One connection's place in the counts.
  class Slot {
   public:
    Slot(Share share, std::string peer) : share_(share), peer_(std::move(peer)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    Share share() const { return share_; }
    /// The remote address without its port.
    const std::string& peer() const { return peer_; }
    /// Admitted, and neither released nor given way since.
    bool counted() const { return counted_; }

   private:
    friend class ConnectionAdmission;
    const Share share_;
    const std::string peer_;
    bool counted_ = false;
    // The list of its share's connections that give way it is in, if any.
    std::list<Slot*>* yields_ = nullptr;
    std::list<Slot*>::iterator pos_;
    // What its address holds, while it is counted (not on loopback).
    Address* address_ = nullptr;
  };

  /// What admit decided.
  struct Decision {
    bool admitted = false;
    /// The connection that gave way to the new one: already released, its
    /// owner closes it.
    Slot* gaveWay = nullptr;
    /// A line to log (without the "[api] " prefix); empty when none is due.
    std::string note;
  };

  /// Counts against `caps`; `phoneAddresses` are the paired phones'
  /// addresses as the socket layer writes a peer's address.
  ConnectionAdmission(APIConnectionCaps caps, std::set<std::string, std::less<>> phoneAddresses);
  ConnectionAdmission(const ConnectionAdmission&) = delete;
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  /// The share of a connection from `peer` (`loopback`: a loopback address).
  Share shareOf(std::string_view peer, bool loopback) const;
  /// Counts `slot` if there is room, or room can be made for it.
  Decision admit(Slot& slot);
  /// `slot` has sent a whole request head: it no longer gives way.
  void headArrived(Slot& slot);
  /// The caller of `slot` was refused, and the connection only closes: it
  /// gives way again, before any connection without a head (not on
  /// loopback).
  void refused(Slot& slot);
  /// Gives back what `slot` counts (nothing when it has given way).
  void release(Slot& slot);

  /// Open connections: in all, and of one share.
  int open() const { return open_; }
  int open(Share share) const { return state(share).open; }
  const APIConnectionCaps& caps() const { return caps_; }

 private:
  struct ShareState {
    int open = 0;
    // Connections that give way, oldest first: those whose caller was
    // refused, and those that have not yet sent a whole request head.
    std::list<Slot*> refused, headless;
    bool loggedRefusing = false, loggedMakingRoom = false;
  };
  ShareState& state(Share share) { return shares_[static_cast<int>(share)]; }
  const ShareState& state(Share share) const { return shares_[static_cast<int>(share)]; }
  // What network and loopback hold together, and their room.
  int sharedOpen() const { return open(Share::kLoopback) + open(Share::kNetwork); }
  int sharedRoom() const;
  // Whether a line is due for `slot`'s share under `logged` (see above).
  bool noteDue(const Slot& slot, bool& logged) const;
  // Takes `slot` out of the list of connections that give way it is in.
  void unlinkYield(Slot& slot);
  // The connection of `share` that gives way next (of `from` only, unless
  // it is null), if one may: see above.
  Slot* givingWay(const ShareState& share, const Address* from) const;

  const APIConnectionCaps caps_;
  const std::set<std::string, std::less<>> phoneAddresses_;
  int open_ = 0;
  ShareState shares_[3];
  bool loggedRoomFull_ = false;
  std::map<std::string, Address, std::less<>> perPeer_;  // addresses that are not loopback
};

}  // namespace quillor
