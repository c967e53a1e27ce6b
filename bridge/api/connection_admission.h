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
// the new one is refused. Who gives way is decided by what connections
// have done, never by what was done to them, so that a caller is never
// refused later for having once given way. The order is one key
// (giveWayKey), compared field by field:
//   1. a connection whose caller the gate refused and which is only
//      closing, the oldest first;
//   2. one that has waited kAPIHeadlessStale (2 s) or longer without a
//      whole request head, the oldest first: a caller with a token sends
//      its head well within that;
//   3. one of those still on time whose address floods have marked, the
//      most marked first;
//   4. one of an address that holds more than kAPIHeadlessCrowd (8)
//      without a head, the most crowded first: no caller holds more;
//   5. one that has sent nothing yet, the oldest first: a caller's first
//      bytes come with its connection;
//   6. one that has sent part of a head, the youngest first: one that came
//      after a caller's gives way before it, however strangers open and
//      close theirs around it, and the older ones wait on, toward 2 s.
// Among one address's own, at its cap, those on time give way the oldest
// first, whatever each has sent (Among::kAddress): the newcomer and the
// connection that just came may both be a caller whose head is on its way,
// and strangers who fill an address's cap are crowded, so their
// connections give way first in its share however young they are. What a
// connection has sent is what has come to its socket, read or not
// (setSentProbe).
// A newcomer from a marked address makes only a connection of the first
// three kinds give way, never a clean address's that is still on time.
// Marks halve every kAPIFloodMarkHalfLife (30 s); an address counts as
// marked while they add up to a quarter or more (one mark: for a minute).
// Who is marked for what:
//
//   event                                  whose address is marked  why
//   -------------------------------------  -----------------------  ---------------------------
//   a newcomer refused: nothing may give   nobody                   nothing tells a caller from
//     way (kArrivalRefused)                                          a flood when all is taken
//   a newcomer let in as another gives     nobody                   a caller needs room as a
//     way (kMadeRoom)                                                flood does
//   a connection without a head gives way  nobody                   it was pushed; it did
//     while on time (kGaveWayOnTime)                                 nothing
//   a connection gives way after waiting   its own                  it held a place and sent
//     kAPIHeadlessStale headless                                     nothing
//     (kGaveWayStale)
//   its caller closes it before a whole    its own                  it held a place and left
//     head (kLeftHeadless)                                           without asking
//   the gate refuses its caller's head     its own                  it asked without a token
//     (kGateRefused)
//   its caller shows a paired phone's      nobody: its address is   it is a phone whose address
//     valid token (kTokenShown)              kept with the phones'    is not (yet) in the list
//                                            share for
//                                            kAPITokenAddressKeep
//
// So a caller with a token, whose first bytes come with its connection,
// whose heads are whole within kAPIHeadlessStale, whose address holds at
// most kAPIHeadlessCrowd without a head and who never leaves a connection
// before its head, is never marked: it is let in whenever a stranger's
// connection may give way, and once its first bytes are in it gives way
// only to a clean newcomer while every stranger's connection of its share
// is clean (its address neither marked nor crowded), on time, has sent part
// of a head and is older than its own. Strangers who send nothing never
// push it out, however many addresses they bring and however they reopen.
// Strangers who send part of a head can, but a connection of theirs older
// than the caller's leaves the share only by marking its address (it waits
// 2 s and gives way, is left, or is refused) or by waiting 2 s: to hold
// back a first request past that, they must bring, every 2 s, addresses
// unmarked for a minute for all the places they hold (at most 8 an
// address: 16 addresses, or 127 at one each). With that many new
// addresses, more than kAPIFloodMarkedAddresses over time, they can hold it
// back for as long as they do so: nothing then tells the two apart. From its first request the gate
// lets in, its address counts with the phones' share, which no address without a token can take.
// Addresses kept so are at most kAPITokenAddresses (only a valid token adds one), the one kept
// least lately forgotten first. Among one address's connections nothing tells a caller from
// strangers who share its address: they can open new ones faster than a slow head arrives. Marks
// are remembered for at most kAPIFloodMarkedAddresses addresses (the one marked least lately is
// forgotten first), so what they take is bounded whatever the number of addresses.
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
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
/// How long a connection may wait without a whole request head before it
/// gives way ahead of those still on time: twice what a caller with a token
/// takes at most.
inline constexpr std::chrono::seconds kAPIHeadlessStale{2};
/// Connections without a whole request head that one caller holds at most
/// from its address at once: a web view opens six to one server at most,
/// its job fallback one or two. An address holding more is crowded, and
/// its connections give way before clean ones.
inline constexpr int kAPIHeadlessCrowd = 8;
/// How long an address whose caller showed a paired phone's valid token
/// counts with the phones' share, and how many such addresses are kept.
inline constexpr std::chrono::minutes kAPITokenAddressKeep{10};
inline constexpr size_t kAPITokenAddresses = 64;

/// What happens to a connection, as far as flood marks go.
enum class AdmissionEvent {
  kArrivalRefused,
  kMadeRoom,
  kGaveWayOnTime,
  kGaveWayStale,
  kLeftHeadless,
  kGateRefused,
  kTokenShown,
};
/// Whose address an event marks.
enum class Marked { kNobody, kItsOwn };
/// Who is marked for what (see ConnectionAdmission): the table above in
/// code. `why` is for the reader.
struct AdmissionMarkRule {
  AdmissionEvent event;
  Marked whose;
  std::string_view why;
};
inline constexpr AdmissionMarkRule kAdmissionMarkRules[] = {
    {AdmissionEvent::kArrivalRefused, Marked::kNobody,
     "nothing tells a caller from a flood when all is taken"},
    {AdmissionEvent::kMadeRoom, Marked::kNobody, "a caller needs room as a flood does"},
    {AdmissionEvent::kGaveWayOnTime, Marked::kNobody, "it was pushed; it did nothing"},
    {AdmissionEvent::kGaveWayStale, Marked::kItsOwn, "it held a place and sent nothing"},
    {AdmissionEvent::kLeftHeadless, Marked::kItsOwn, "it held a place and left without asking"},
    {AdmissionEvent::kGateRefused, Marked::kItsOwn, "it asked without a token"},
    {AdmissionEvent::kTokenShown, Marked::kNobody, "its address is kept with the phones' share"},
};
constexpr Marked markedBy(AdmissionEvent event) {
  for (const AdmissionMarkRule& rule : kAdmissionMarkRules) {
    if (rule.event == event) return rule.whose;
  }
  return Marked::kNobody;
}

/// What a connection has done, as far as giving way goes.
struct AdmissionStanding {
  bool refused = false;  ///< its caller was refused by the gate; it only closes
  bool stale = false;    ///< headless for kAPIHeadlessStale or longer
  double marks = 0;      ///< its address's flood marks (0: unmarked)
  int crowd = 0;         ///< connections without a head its address holds past kAPIHeadlessCrowd
  bool begun = false;    ///< it has sent part of a request head
  std::chrono::steady_clock::time_point since{};  ///< when it was let in
  uint64_t arrival = 0;  ///< the order it was let in (within one instant too)
};
/// The order of giving way (see ConnectionAdmission): of two connections,
/// the one with the greater key gives way first. Its fields, in turn:
struct GiveWayKey {
  int kind = 0;         ///< 2 refused by the gate, 1 stale, 0 on time
  double marks = 0;     ///< on time: its address's marks, the most marked first
  int crowd = 0;        ///< on time: its address's crowd, the most crowded first
  bool idle = false;    ///< on time: it has sent nothing, before those that have
  int64_t since = 0;    ///< when it was let in: the oldest first, but on time with
                        ///< part of a head sent the youngest
  int64_t arrival = 0;  ///< at one instant, the order it was let in: likewise
  auto operator<=>(const GiveWayKey&) const = default;
};
/// Who is weighed: connections of one share, or one address's own at its
/// cap (on time: the oldest first, whatever each has sent).
enum class Among { kShare, kAddress };
GiveWayKey giveWayKey(const AdmissionStanding& s, Among among = Among::kShare);
/// Whether `a` gives way before `b`.
bool givesWayBefore(const AdmissionStanding& a, const AdmissionStanding& b,
                    Among among = Among::kShare);
/// Whether `a` may give way to a newcomer whose address is marked: not
/// when it is on time from a clean address.
bool givesWayToMarked(const AdmissionStanding& a);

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
    TimePoint since_{};     // when it was let in
    uint64_t arrival_ = 0;  // its place in the order of arrival
    bool begun_ = false;    // part of its head has come
  };

  /// What admit decided.
  struct Decision {
    bool admitted = false;
    /// The connections that gave way to the new one (one of its address's,
    /// at its cap, and one of its share's, at most): already released, their
    /// owners close them.
    std::vector<Slot*> gaveWay;
    /// A line to log (without the "[api] " prefix); empty when none is due.
    std::string note;
  };

  /// Counts against `caps`; `phoneAddresses` are the paired phones'
  /// addresses as the socket layer writes a peer's address.
  ConnectionAdmission(APIConnectionCaps caps, std::set<std::string, std::less<>> phoneAddresses);
  ConnectionAdmission(const ConnectionAdmission&) = delete;

  /// What of a counted slot's caller's head has come that its owner has not
  /// read yet (its socket holds it). A connection reads its first bytes a
  /// moment after it is let in, later on a busy machine: before one that
  /// seems to have sent nothing gives way, this is asked, so that what it
  /// has sent counts and not when its owner read it (a whole head: as if
  /// headArrived). Called with the owner's lock held; unset: nothing is
  /// asked.
  enum class Sent { kNothing, kPart, kHead };
  using SentProbe = std::function<Sent(const Slot&)>;
  void setSentProbe(SentProbe probe) { sentProbe_ = std::move(probe); }
  ConnectionAdmission& operator=(const ConnectionAdmission&) = delete;

  /// The share of a connection from `peer` at `now` (`loopback`: a
  /// loopback address).
  Share shareOf(std::string_view peer, bool loopback, TimePoint now) const;
  /// Counts `slot`, new at `now`, if there is room, or room can be made for
  /// it.
  Decision admit(Slot& slot, TimePoint now);
  /// The first bytes of `slot`'s request head have come (its head is not
  /// yet whole): it gives way after those that have sent nothing.
  void headBegun(Slot& slot);
  /// `slot` has sent a whole request head: it no longer gives way.
  void headArrived(Slot& slot);
  /// The caller of `slot` closed it at `now` before its head was whole: its
  /// address is marked (not on loopback). Its owner still releases it.
  void leftHeadless(const Slot& slot, TimePoint now);
  /// The caller of `slot` showed a paired phone's valid token at `now`: its
  /// address counts with the phones' share for kAPITokenAddressKeep (its
  /// connections open now keep the share they have).
  void tokenShown(const Slot& slot, TimePoint now);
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
  // it is null; to a newcomer from a marked address, when `marked`), if one
  // may, and its standing: see above.
  std::pair<Slot*, AdmissionStanding> givingWay(const ShareState& share, const Address* from,
                                                bool marked, TimePoint now);
  // Marks the address of `peer` when `event` does (see the table above).
  void note(AdmissionEvent event, std::string_view peer, TimePoint now);

  const APIConnectionCaps caps_;
  const std::set<std::string, std::less<>> phoneAddresses_;
  int open_ = 0;
  ShareState shares_[3];
  std::map<std::string, Address, std::less<>> perPeer_;  // addresses that are not loopback
  FloodMarks marks_{kAPIFloodMarkedAddresses, kAPIFloodMarkHalfLife};
  // Addresses whose caller lately showed a valid token, and when; the
  // latest last.
  std::list<std::pair<std::string, TimePoint>> tokenAddresses_;
  uint64_t searches_ = 0;  // searches for who gives way so far
  SentProbe sentProbe_;
  uint64_t arrivals_ = 0;  // connections let in so far
};

}  // namespace quillor
