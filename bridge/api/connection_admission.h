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
//   loopback   this Mac (127.0.0.0/8, ::1)           caps.loopback(): the rest
//                                                    (1,024 - 64 - 128 = 832)
//   all together                                     caps.total (1,024)
//
// (The figures are those of a descriptor limit of 1,152 or more;
// apiConnectionCaps scales them down below that.) So the total is never
// passed, no address outside the phones' list can take the phones' share,
// loopback cannot take the network's room (nor the network loopback's),
// and loopback always has at least half the total.
//
// A new phone or network connection that finds no room (its share full, or
// its address at its cap) is let in when a connection of its share (of its
// address, at its cap) gives way to it: its owner closes it. When none may,
// the new one is refused. What gives way is what shows itself to be part of
// a flood, never merely the oldest:
//   1. a connection whose caller was refused and which is only closing (the
//      oldest of them);
//   2. else, of those that have not yet sent a whole request head, one of
//      the address most marked by floods. Each connection of an address
//      that is refused, closed to make room or whose caller is refused
//      marks it; marks halve every kAPIFloodMarkHalfLife (30 s), and an
//      address counts as marked while its marks add up to a quarter or more
//      (one mark: for a minute). Among addresses marked alike (the unmarked
//      ones among them), the oldest connection of the address that holds
//      the most without a head gives way.
// A new connection from a marked address makes only a connection of a
// marked address give way: a flood's connections push out one another, not
// a caller from a clean address. So callers without a token, who are
// refused as soon as their head is in, never keep out a caller with one
// from a clean address, however many addresses they use and however slowly
// its head arrives, as long as its head is in before the strangers bring
// as many new clean addresses as their share holds; and a caller with a
// token always gets in while a stranger's connection may give way (from a
// marked address, one of a marked address). Among one address's
// connections nothing tells one from another: a slow head is not kept from
// strangers who share its address. Marks are remembered for at most
// kAPIFloodMarkedAddresses addresses (the one marked least lately is
// forgotten first), so what they take is bounded whatever the number of
// addresses.
//
// Loopback connections neither give way nor make others give way: a new
// one past loopback's room is refused. A connection whose caller was let in
// never gives way.
//
// Each refusal and each giving way of the network's share comes with a
// line to log: the owner bounds those in total (strangers choose how many
// addresses they use and when a flood ends). For loopback and the phones'
// addresses a line comes the first time in a flood, not again until the
// flood has gone (the phones' share or the address emptied, loopback down to
// half its room).
//
// Thread-safety: none; the owner guards it with its own lock (the API
// server's mu). Slots are the owner's: once admitted, a slot stays where it
// is and is released before it goes. Times come from the owner's clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

/// How long the marks of a flood on an address take to halve: one mark
/// keeps an address marked for two of these.
inline constexpr std::chrono::seconds kAPIFloodMarkHalfLife{30};
/// Addresses whose marks are remembered at once (some 100 bytes each).
inline constexpr size_t kAPIFloodMarkedAddresses = 4096;

/// How many connections the server keeps open at once.
struct APIConnectionCaps {
  int total = 0;    ///< all callers together
  int remote = 0;   ///< callers that are not loopback nor a paired phone's address, together
  int perPeer = 0;  ///< one address that is not loopback
  int phones = 0;   ///< the paired phones' addresses, together

  /// Loopback callers together: what the phones and the network leave.
  constexpr int loopback() const { return total - phones - remote; }
};

/// The caps for a process that may hold `descriptors` open files (0: not
/// known, taken as plenty): the total is what the descriptor reserve
/// leaves, at most kAPIMaxConns and at least 16; callers that are not
/// loopback get at most half of it, so loopback callers always have at
/// least half, and the paired phones' addresses at most half of that.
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

/// The marks that floods leave on addresses (see ConnectionAdmission): each
/// mark counts one, halving every `halfLife`; at most `capacity` addresses
/// are remembered, the one marked least lately forgotten first, and so is
/// one whose marks have fallen below a quarter. Not thread-safe.
class FloodMarks {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  /// Below this an address counts as unmarked.
  static constexpr double kMarked = 0.25;

  FloodMarks(size_t capacity, std::chrono::steady_clock::duration halfLife);
  FloodMarks(const FloodMarks&) = delete;
  FloodMarks& operator=(const FloodMarks&) = delete;

  /// Marks `address` once at `now`.
  void mark(std::string_view address, TimePoint now);
  /// What the marks of `address` add up to at `now`; 0 when below kMarked.
  double level(std::string_view address, TimePoint now) const;
  /// Addresses remembered.
  size_t size() const { return index_.size(); }

 private:
  struct Entry {
    std::string address;
    double level = 0;  // at `at`
    TimePoint at;
  };
  double decayed(const Entry& e, TimePoint now) const;

  const size_t capacity_;
  const std::chrono::steady_clock::duration halfLife_;
  std::list<Entry> order_;  // marked least lately first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // into order_
};

class ConnectionAdmission {
 public:
  /// The share a connection counts against.
  enum class Share { kLoopback, kPhones, kNetwork };
  using TimePoint = FloodMarks::TimePoint;

 private:
  // What one address that is not loopback holds.
  struct Address {
    int open = 0;
    int headless = 0;     // of them, those that have not sent a whole head
    bool logged = false;  // at its cap, and logged
    // Its flood marks, as a search for who gives way read them last.
    double level = 0;
    uint64_t levelRead = 0;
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
  /// Counts `slot`, new at `now`, if there is room, or room can be made for
  /// it.
  Decision admit(Slot& slot, TimePoint now);
  /// `slot` has sent a whole request head: it no longer gives way.
  void headArrived(Slot& slot);
  /// The caller of `slot` was refused at `now`, and the connection only
  /// closes: it gives way again, before any connection without a head, and
  /// its address is marked (not on loopback).
  void refused(Slot& slot, TimePoint now);
  /// Gives back what `slot` counts (nothing when it has given way).
  void release(Slot& slot);

  /// Open connections: in all, and of one share.
  int open() const { return open_; }
  int open(Share share) const { return state(share).open; }
  const APIConnectionCaps& caps() const { return caps_; }
  /// What the flood marks of `peer` add up to at `now` (0: unmarked).
  double floodMarks(std::string_view peer, TimePoint now) const { return marks_.level(peer, now); }
  /// Addresses whose flood marks are remembered.
  size_t markedAddresses() const { return marks_.size(); }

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
  // What `share` holds at most.
  int capOf(Share share) const;
  // Whether a line is due for `slot`'s share under `logged` (see above).
  bool noteDue(const Slot& slot, bool& logged) const;
  // Takes `slot` out of the list of connections that give way it is in.
  void unlinkYield(Slot& slot);
  // The connection of `share` that gives way next (of `from` only, unless
  // it is null; of a marked address only, when `markedOnly`), if one may:
  // see above.
  Slot* givingWay(const ShareState& share, const Address* from, bool markedOnly, TimePoint now);

  const APIConnectionCaps caps_;
  const std::set<std::string, std::less<>> phoneAddresses_;
  int open_ = 0;
  ShareState shares_[3];
  std::map<std::string, Address, std::less<>> perPeer_;  // addresses that are not loopback
  FloodMarks marks_{kAPIFloodMarkedAddresses, kAPIFloodMarkHalfLife};
  uint64_t searches_ = 0;  // searches for who gives way so far
};

}  // namespace quillor
