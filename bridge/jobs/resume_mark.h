// What the phone has of its jobs, and what a resume sends it again: the one
// rule of the job channel's resends, and the file that keeps what it needs
// across restarts.
//
// An acceptance, result or error stored for the phone's link carries a
// SentSeq: whether it is meant for the link at all, and if so the number of
// the last envelope that carried it. The link numbers each envelope as it
// queues it, so within one connection the phone gets envelopes in the order
// of their numbers. What tells the bridge that the phone has an event:
//   - The highest number L the phone says it has seen (its ws.resume)
//     vouches for the envelopes numbered up to L on the connection L was
//     seen on, and for nothing of any other: an earlier connection may have
//     lost its tail when it dropped. A connection's first envelope is its
//     welcome, so the welcome's own number vouches for nothing.
//   - A job.ack vouches only for what the phone could have had when it sent
//     it: the events of the job whose envelope had been handed to the
//     connection the ack came on before the ack was read (its ReadStamp), or
//     that went out before the settled mark (a resume has settled everything
//     before it), and only when the job has such an outcome (ackVouchesFor;
//     an ack while the job has no outcome vouches for nothing). However late
//     the ack is handled, an envelope queued after it was read is not
//     covered. The events it vouches for are marked in the job; a newer
//     outcome is not.
//   - What the current connection carried reaches the phone unless that
//     connection drops, and then the resume on the next one finds it
//     carried by an earlier connection: no resume sends it again on the
//     connection that carried it. So does what is on its way on it: the
//     executor sends each job's events one sender at a time.
//   - An outcome of a run that a retry made void is never sent again: the
//     phone gets the new run's outcome.
// phoneNeeds decides, for one event, whether the phone still needs it; the
// store lists with it what a resume sends, and filters its index rows with
// it (through the row's highest key), and the executor asks it again just
// before it sends. settledAfter decides where the settled mark goes once a
// resume's resends have gone out.
//
// ResumeMark keeps, in <jobs>/resume.mark as {"settled":S,"starts":[...]},
// the settled mark S (every event for the phone whose key lies below it has
// reached the phone or is vouched for) and the first number of each
// connection opened since, in order (recorded before the connection carries
// anything; at most kMaxLinkStarts, the oldest dropped). A resume from L
// sends, of every job not cancelled, the events phoneNeeds picks with the
// range [S, start of L's connection) (from S on when that connection is not
// among the starts: dropped, lost with the file, or L below them all). Once
// they have gone out and are recorded on disk, the settled mark moves to the
// start of the connection the resume was read on (never past it, however
// many connections began meanwhile), or stays short of a resend that failed
// (settledAfter). A missing or unreadable file counts as S = 0 and no
// starts.
//
// Thread-safety: the free functions are pure. ResumeMark guards itself with
// a mutex of its own; the FileOps given to it must outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"

namespace quillor {

/// How many connection starts resume.mark keeps at most (a phone that never
/// resumes would add one for ever): a resume from a number of an older
/// connection resends everything since the settled mark.
inline constexpr size_t kMaxLinkStarts = 64;

/// Whether an event is meant for the phone's link, and the number of the
/// last envelope that carried it. Stored as the event's "sent_seq": absent
/// (not for the link: the local API's acceptance, which its reply carries,
/// and events stored before the link kept count), 0 (not sent yet) or n.
class SentSeq {
 public:
  /// Not meant for the link.
  SentSeq() = default;
  static SentSeq notForLink() { return SentSeq(); }
  static SentSeq notSent() { return SentSeq(0); }
  /// Carried by the envelope numbered `n` (> 0).
  static SentSeq sentAs(int64_t n) { return SentSeq(n > 0 ? n : 0); }
  /// From the stored value; a number of 0 or below counts as not sent.
  static SentSeq fromStored(std::optional<int64_t> v) {
    if (!v) return SentSeq();
    return sentAs(*v);
  }

  bool forLink() const { return v_.has_value(); }
  bool sent() const { return v_.has_value() && *v_ > 0; }
  /// The envelope's number; 0 unless sent().
  int64_t number() const { return sent() ? *v_ : 0; }
  /// The stored value.
  std::optional<int64_t> stored() const { return v_; }
  /// A later envelope replaces an earlier one, never the reverse.
  SentSeq laterOf(SentSeq other) const { return sentAs(std::max(number(), other.number())); }

  bool operator==(const SentSeq&) const = default;

 private:
  explicit SentSeq(int64_t n) : v_(n) {}
  std::optional<int64_t> v_;
};
std::ostream& operator<<(std::ostream& os, const SentSeq& s);

/// What an event is to the phone.
enum class EventRole {
  /// "accepted": the job's id for the phone's request.
  kAcceptance,
  /// "result" or "error".
  kOutcome,
  /// Progress, cancellation, retry: never sent again.
  kOther,
};

/// One stored event as the resend rule sees it.
struct PhoneEvent {
  EventRole role = EventRole::kOther;
  int64_t seq = 0;
  SentSeq sent;
  /// The phone's acknowledgement vouches for it.
  bool acked = false;
  /// An outcome of a run that a retry made void.
  bool superseded = false;

  /// The number a resume compares with the phone's: the last envelope's
  /// when the link carried it, above every number when it has not yet, the
  /// event's own number when it is not meant for the link.
  int64_t key() const;
  /// An event for the index rows' filter: of the outcome role, not
  /// acknowledged, with this key.
  static PhoneEvent withKey(int64_t key);
};

/// The key of an event the link has not carried yet: above every number.
inline constexpr int64_t kNotSentKey = std::numeric_limits<int64_t>::max();

/// What a resume (or a send) knows of what the phone has.
struct Vouched {
  /// The highest number the phone has seen.
  int64_t last = std::numeric_limits<int64_t>::min();
  /// The settled mark.
  int64_t from = 0;
  /// The start of the connection `last` was seen on; kNotSentKey when that
  /// connection is not known.
  int64_t below = 0;
  /// The start of the current connection (what it carried is on its way);
  /// kNotSentKey when none is known.
  int64_t current = kNotSentKey;
  /// An ack's only: the highest number handed to its connection when it was
  /// read; nothing above it is vouched for.
  int64_t upTo = kNotSentKey;

  /// For the index rows' filter: the same without an upper end of the range
  /// and without the current connection, so that a row's highest key stands
  /// for every event of the job.
  Vouched forRows() const { return Vouched{last, from, kNotSentKey, kNotSentKey}; }
};

/// Whether the phone still needs `e`, given `v`: an acceptance or an outcome
/// that a retry has not made void, that is not on its way on the current
/// connection, and that the link has not carried yet, or whose key lies
/// above the phone's number, or (unless the phone's acknowledgement vouches
/// for it) in [v.from, v.below).
bool phoneNeeds(const PhoneEvent& e, const Vouched& v);

/// Where a frame from the phone stands among the envelopes of the connection
/// it came on, taken as the frame is read: the connection's first number and
/// the highest number handed to the connection by then. Anything the phone
/// had when it sent the frame lies in [first, highest] (or was carried by an
/// earlier connection).
struct ReadStamp {
  int64_t first = kNotSentKey;
  int64_t highest = 0;
};

/// Whether a job.ack vouches for an event carried as `sent`, `v` telling the
/// settled mark and, in `current` and `upTo`, the ack's connection and the
/// highest number handed to it when the ack was read: one not meant for the
/// link, one whose envelope went out on the ack's connection at or below
/// that number, or one carried before the settled mark. One carried by an
/// earlier connection since may have been lost with it; one queued after the
/// ack was read, the phone could not have had.
bool ackVouchesFor(const SentSeq& sent, const Vouched& v);

/// What a resume's replay did, for where it leaves the settled mark.
struct Replayed {
  /// The settled mark its list was made with.
  int64_t from = 0;
  /// The first number of the connection the resume was read on (its
  /// ReadStamp's); kNotSentKey when not known.
  int64_t ranOn = kNotSentKey;
  /// Every job that may hold an event the phone needs could be read.
  bool complete = true;
  /// The lowest key of an event it could not settle (a resend that did not
  /// go or was not recorded, an event it could not look at again, one on its
  /// way by an envelope the store could not record); kNotSentKey when none.
  int64_t shortOf = kNotSentKey;
  /// What it recorded (each resend's number) is on disk: the flush of its
  /// batch succeeded.
  bool flushed = true;
};

/// Where the settled mark goes after a replay: up to the start of the
/// connection the resume was read on, and no further (its resends went out
/// on that connection or a later one, and an envelope of a later connection
/// may yet be lost with it), when the replay listed and settled everything
/// and what it recorded is on disk (a resend lost with an unflushed record
/// keeps its event's older key after a crash); else nowhere up, and no
/// higher than `shortOf`. Never down for the connection alone.
int64_t settledAfter(const Replayed& r);

/// The settled mark and the connection starts since, in resume.mark.
class ResumeMark {
 public:
  ResumeMark(std::string path, FileOps& ops);
  ResumeMark(const ResumeMark&) = delete;
  ResumeMark& operator=(const ResumeMark&) = delete;

  /// Reads the file. A missing or unreadable one leaves the mark at 0 and no
  /// starts (an unreadable one is logged with its reason). Returns whether
  /// the file is there (read or not).
  bool load();
  /// The highest number the file holds: a welcome's, or one handed out
  /// before the settled mark.
  int64_t highest();
  /// A connection begins: every envelope of an earlier one is numbered below
  /// `first`. Written before it returns; a failure is returned.
  Status noteStart(int64_t first);
  /// What a resume from `last` knows (see the header).
  Vouched vouched(int64_t last);
  /// What a send knows now: the settled mark and the current connection,
  /// and nothing of the phone's number.
  Vouched now();
  /// A resume's resends have gone out: the mark becomes `atMost`
  /// (settledAfter), or the current connection's start when that is lower.
  /// Starts below it are dropped. A failure to write is logged.
  void settle(int64_t atMost);
  int64_t settled() const { return settled_.load(); }

 private:
  static Status decode(std::string_view text, int64_t& settled, std::vector<int64_t>& starts);
  Status writeLocked();

  const std::string path_;
  FileOps& ops_;
  std::mutex mu_;
  std::atomic<int64_t> settled_{0};  // written with mu_ held
  std::vector<int64_t> starts_;      // ascending; guarded by mu_
};

}  // namespace quillor
