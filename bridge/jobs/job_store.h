// JobStore: the jobs the phone (or the local API) submitted, on disk.
//
// One indented JSON file per job, <dir>/<job_id>.json, plus <dir>/index.json,
// the index rows as a JSON array. The index is never read: NewJobStore
// rebuilds it from the job files (files that cannot be read or decoded are
// skipped with a log line), so an index.json that a crash left behind the
// job files costs nothing. It is kept for outside readers, always whole, and
// written no more often than it is needed: a change marks it stale and a
// writer thread rewrites it indexWriteDelay later, once for every change
// made in between. FlushIndex writes it at once; Close and the destructor
// write it before they return, and after Close every change writes it
// straight away (the daemon calls Close in its stop sequence).
//
// The index lives in memory as compact rows (88 bytes a job, and 8 to 16 for
// the tables) with a table by job id and one by request id, so that Update
// and FindByRequestID cost the same whatever the number of jobs; only the
// lists walk the rows.
//
// <dir>/seq.mark holds a decimal number: no event number above it was ever
// handed out. The store installs itself as seqCounter's reservation: before
// the counter passes the mark, the mark is raised kSeqBlock numbers ahead and
// written atomically (flushed, renamed, folder synced), so that only one
// number in kSeqBlock writes a file; while the mark cannot be written, no
// number above it is handed out. NewJobStore raises seqCounter to the mark
// and to every number the bridge itself recorded: in the job files every
// event's but the acceptance's (which may carry the phone's own number),
// sent_seq and last_event_seq; in resume.mark the settled mark and the
// connection starts (which hold the welcomes' numbers). A mark that is
// missing beside stored jobs (or resume.mark), unreadable, above
// kMaxRecordedSeq or below a number recorded anywhere was not left so by a
// bridge: it is logged and passed over, and numbering goes on
// kLostMarkMargin above the highest number recorded. Only seq.mark bounds
// the numbers that went out unrecorded (refusals of jobs that could not be
// stored, progress, the bridge's own resume after its welcome), however
// many; the margin lies far above any count of them. Numbers above
// kMaxRecordedSeq in a job file were not handed out by a bridge and are
// passed over (with a log line). One store per process: the last one opened
// keeps the reservation until it is destroyed.
//
// <dir>/resume.mark and the rule of what a resume sends again are
// resume_mark.h's. The store keeps, in each event for the phone, how the link
// carried it (sent_seq, a SentSeq) and whether the phone's acknowledgement
// vouches for it ("acked"); EventsToResend lists what phoneNeeds picks, and
// Acknowledge marks what ackVouchesFor allows. MarkSent records no number
// below the settled mark: such an envelope was numbered before the
// connection that settled past it, and may have been lost.
//
// A change that must not be lost (a job's result or failure) goes through
// UpdateOrKeep: when it cannot be written for now (a full disk, no event
// number to be had), the store keeps it in memory and tries again every
// kStoreRetryInterval on its clock, on a retry thread of its own, and then
// reports it written. The same thread rewrites index.json after a failed
// write, and start-up's stale failures that could not be written are kept
// the same way.
//
// A change of a job goes to disk through the journal (journal.h, which
// also writes the job files and holds the durability order): under the
// lock, the job's new text is appended to it (one write) and becomes what
// readers of the job see; then the call waits until the journal is synced,
// one sync for every writer waiting (as the writers of a log group). A
// change made on a thread inside a Batch does not wait: it is appended when
// its call returns (the process may die, it stays), and on disk once the
// batch is flushed, in one sync with everything before it. A change that
// leaves the record as it was (its updated_at aside) writes nothing. A sync
// that fails fails every change waiting on it, and the store takes no
// change (kTransient) until the journal has been begun again with what
// readers see; it tries at once, then on the retry thread every
// kStoreRetryInterval, and problem() says why meanwhile. A change a caller
// was told failed may so still be there, whole: the executor runs a job
// that exists but never ran when its request comes again.
//
// The folder is the store's alone while it is open: the journal holds
// <dir>/LOCK (flock), and a second NewJobStore on the folder, in this
// process or another, fails ("lock .../LOCK: the folder is in use: ...").
//
// A query of kLargeQueryBytes or more (a photo as base64) is written once,
// at creation, to <dir>/<job_id>.query (synced, its name synced, before the
// job's first change), and the job's text names it ("query_file") instead
// of holding it: no later change of the job writes it again. Get, the
// lists, FindByRequestID, FindOrCreate and ListRetryable read it back into
// `query`; the records of EventsSince and EventsToResend, and those a change
// hands back, hold only `query_file`. A change cannot replace such a query.
// Job files that hold a query inline (an older build's, or a small query)
// are read as before. Cleanup removes the file with its job; opening the
// store removes those whose job file does not exist (left by a creation
// that did not finish).
//
// index.json is written whole to index.json.tmp and renamed over the old
// one (not flushed: it is rebuilt at start); the file that a write replaces
// stays behind as index.json.tmp, to be overwritten by the next write
// (cheaper than a new file of a few megabytes each time). Job, query and
// index files hold the user's
// queries and answers and are created with mode 0600. Failures of the file
// system that may pass by themselves (out of descriptors, disk full) carry
// the kind kTransient. A job file is written straight from its record, and
// read with its long strings (a photo as base64 in the query) copied once,
// from the file's text into the record; a job of kLargeBufferBytes or more
// is read and written under a LargeBufferScope, so that its text leaves
// nothing behind.
//
// A job id names a file directly inside the store folder. An id that is
// empty, contains '/', "..", a NUL or is "index" names no job: reads fail as
// for a missing file and nothing is written for it.
//
// Locking: one read/write lock guards the in-memory index and every job file
// access. Create, FindOrCreate, Update (and ResetForRetry), Cleanup and
// FailStaleRunning hold it for writing; the reads, the lists and the index
// writes for reading. A mutator given to Update runs under the write lock
// and must not call the store (the lock is not re-entrant). Records returned
// are the caller's own copies, freshly read from their files. Index writes
// are serialised by a mutex of their own, taken before the lock.
// resume.mark has a mutex of its own, never held while the lock is taken.
// The journal's lock is taken after the store's; a wait for a sync holds
// neither. A large query's file is written before the lock is taken.
//
// The Clock and FileOps given to NewJobStore must outlive the store.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file_util.h"
#include "bridge/jobs/journal.h"
#include "bridge/jobs/resume_mark.h"

namespace quillor {

// ---- Statuses, delivery states, events, error codes ----------------------------

inline constexpr std::string_view kJobAccepted = "accepted";
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCancelled = "cancelled";

inline constexpr std::string_view kDeliveryPending = "pending";
inline constexpr std::string_view kDeliveryDelivered = "delivered";
inline constexpr std::string_view kDeliveryAcked = "acked";

inline constexpr std::string_view kEventAccepted = "accepted";
inline constexpr std::string_view kEventProgress = "progress";
inline constexpr std::string_view kEventResult = "result";
inline constexpr std::string_view kEventError = "error";
inline constexpr std::string_view kEventCancelled = "cancelled";
inline constexpr std::string_view kEventRetry = "retry";

inline constexpr std::string_view kJobErrorInternal = "internal";
inline constexpr std::string_view kJobErrorStale = "stale";
inline constexpr std::string_view kStaleJobMessage = "Stale running job cleaned up on startup";

/// How many event numbers one write of seq.mark reserves.
inline constexpr int64_t kSeqBlock = 1000;

/// How far above the highest number recorded numbering goes on after
/// seq.mark was lost or damaged: 2^32, far above any count of envelopes
/// that went out unrecorded, and small beside the numbers' range (it leaves
/// more than 2^52 above kMaxRecordedSeq).
inline constexpr int64_t kLostMarkMargin = int64_t{1} << 32;

/// How long index.json may lag behind the jobs while the store is open: at
/// most one rewrite a second, however many jobs change.
inline constexpr std::chrono::milliseconds kIndexWriteDelay{1000};

/// How often a change that could not be written (and a failed write of
/// index.json) is tried again.
inline constexpr std::chrono::seconds kStoreRetryInterval{2};

/// A query of at least this many bytes is kept in a file of its own.
inline constexpr size_t kLargeQueryBytes = size_t{64} << 10;

// ---- Records -------------------------------------------------------------------

/// One step of a job's history.
struct JobEvent {
  int64_t seq = 0;
  std::string type;
  /// Left out when empty; only progress events carry one.
  std::string stage;
  std::string ts;
  /// How the phone's link carried it: only an acceptance, result or error
  /// is meant for it. Stored as "sent_seq", left out when not for the link.
  SentSeq sent_seq = SentSeq::notForLink();
  /// The phone's acknowledgement vouches for it. Left out when false.
  bool acked = false;
};

/// The number a resume compares with the highest one the phone has seen
/// (PhoneEvent::key).
int64_t replayKey(const JobEvent& e);

/// One stored job; written with its members in this order.
struct JobRecord {
  std::string job_id;
  std::string request_id;
  std::string trace_id;
  std::string conversation_id;
  std::string device_id;
  std::string type;
  std::string query;
  /// The file in the store's folder that holds a large query, written in
  /// place of "query" as "query_file"; empty (and left out) when the text
  /// holds the query. See the header.
  std::string query_file;
  /// Left out when empty.
  std::string context;
  std::string status;
  std::string delivery_state;
  int64_t delivery_attempts = 0;
  int64_t last_event_seq = 0;
  std::vector<JobEvent> events;
  /// Left out when empty.
  std::string result_text;
  /// Left out when empty.
  std::string error_code;
  /// Left out when empty.
  std::string error_message;
  int64_t retry_count = 0;
  std::string created_at;
  std::string updated_at;
  /// Left out when empty.
  std::string acked_at;
};

/// Makes `r` a job just accepted: a new job id, status "accepted", delivery
/// "pending" and the "accepted" event numbered `seq`, whose time becomes
/// created_at. The caller has filled in the request's own members.
void markAccepted(JobRecord& r, int64_t seq);
/// Records that the phone acknowledged `r`, now: delivery state "acked"
/// and acked_at. It vouches for none of its events (JobStore::Acknowledge).
void markAcked(JobRecord& r);

/// The events of `r` as the resend rule sees them (resume_mark.h), in the
/// record's order: an outcome followed by a retry is superseded, and no
/// event of a cancelled job is for the phone.
std::vector<PhoneEvent> phoneEventsOf(const JobRecord& r);

/// The record as JSON: indented by `indent` per level (the job file uses two
/// spaces), compact when `indent` is empty.
std::string encodeJobRecord(const JobRecord& r, std::string_view indent = "  ");
/// A record from its JSON text. Unknown keys are ignored; a text that is not
/// a JSON object, a member of the wrong type, or a record without a job id
/// fails.
Result<JobRecord> decodeJobRecord(std::string_view text);

/// One row of the index.
struct indexEntry {
  std::string job_id;
  std::string request_id;
  std::string conversation_id;
  std::string status;
  std::string delivery_state;
  std::string created_at;
};

/// What opening the store needs of a job file: its index row and the
/// sequence numbers it holds.
struct jobFileSummary {
  indexEntry row;
  /// The highest replayKey of its events (0 without events).
  int64_t maxReplayKey = 0;
  /// The highest of the bridge's own numbers in it (the seq of every event
  /// but "accepted", whose number may be the phone's, sent_seq and
  /// last_event_seq) that a bridge may have recorded (at most
  /// kMaxRecordedSeq), and how many lie above that.
  int64_t highestSeq = 0;
  int foreignSeqs = 0;
};
/// Reads the summary of a job file's text without building the record. None
/// when the text is anything but a plain well-formed record (a member of an
/// unexpected type or spelling, a repeated member, a number that is not a
/// 64-bit integer...): decodeJobRecord then has the last word. When it gives
/// one, it is what decodeJobRecord would give.
std::optional<jobFileSummary> summarizeJobFile(std::string_view text);

/// One event to replay, with the record it belongs to (shared by all events
/// of one job).
struct replayEvent {
  std::shared_ptr<const JobRecord> record;
  JobEvent event;
};

/// Whether `id` may name a job file inside the store folder.
bool validJobID(std::string_view id);

/// <home>/Library/Application Support/QUILLOR/jobs; fails ("home dir: ...")
/// when the home folder is unknown, returning an empty path.
Result<std::string> DefaultJobStoreDir();

class JobStore;

/// Creates `dir` (mode 0755, with parents; failure "mkdir %s: ..."), opens
/// its journal (failure "open journal: ...", e.g. a folder another store
/// holds, of kind kFolderInUse) and rebuilds the index from its job files
/// (failure "rebuild index: ..."). index.json is rewritten
/// `indexWriteDelay` after each change; a checkpoint of the journal comes
/// every `checkpointBytes`.
Result<std::shared_ptr<JobStore>> NewJobStore(const std::string& dir, Clock& clock = Clock::real(),
                                              FileOps& ops = FileOps::real(),
                                              Clock::Duration indexWriteDelay = kIndexWriteDelay,
                                              uint64_t checkpointBytes = kJournalCheckpointBytes);

class JobStore {
 public:
  using Mutator = std::function<void(JobRecord&)>;
  /// A change that adds an event: it gets the record and the event's number,
  /// taken from seqCounter under the write lock.
  using NumberedMutator = std::function<void(JobRecord&, int64_t seq)>;
  /// Told of a kept change written: the record as stored.
  using Written = std::function<void(const JobRecord&)>;

  /// Use NewJobStore.
  JobStore(std::string dir, Clock& clock, FileOps& ops, Clock::Duration indexWriteDelay);
  /// Close().
  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::string& dir() const { return dir_; }

  /// Stores a new job. Fails with "job %s already exists" when its file
  /// exists. Fills created_at (when empty) and updated_at with now, status
  /// "accepted" and delivery_state "pending" where empty.
  Status Create(JobRecord r);

  struct FindOrCreateResult {
    JobRecord record;
    /// False when a job with the request id existed; `record` is that job.
    bool created = false;
  };
  /// One step under the write lock: when `r.request_id` is not empty and a
  /// job with that request id exists, returns it (or its read failure);
  /// otherwise creates `r` as Create does and returns it as stored. Two
  /// concurrent calls with the same request id make one job.
  Result<FindOrCreateResult> FindOrCreate(JobRecord r);

  /// The record of `id`: "read job %s: ..." or "unmarshal job %s: ...".
  Result<JobRecord> Get(const std::string& id);

  /// Reads the record, sets updated_at to now, runs `mutate` on it under the
  /// write lock, writes it and refreshes its index row. A read failure is
  /// returned without running the mutator. `stored`, when given, receives the
  /// record as written.
  Status Update(const std::string& id, const Mutator& mutate, JobRecord* stored = nullptr);

  /// Update with a change that adds an event numbered from seqCounter. When
  /// no number can be had, fails (kTransient) without writing.
  Status UpdateNumbered(const std::string& id, const NumberedMutator& mutate,
                        JobRecord* stored = nullptr);

  struct KeepOutcome {
    /// The outcome of the first try.
    Status status;
    /// True when the first try failed after the job was read: the change is
    /// kept and written later.
    bool kept = false;
  };
  /// UpdateNumbered for a change that must not be lost. When the job can be
  /// read but the change cannot be written (no number, or the write failed),
  /// the store keeps the change and tries again every kStoreRetryInterval on
  /// its clock, in the order kept, each time reading the job afresh and
  /// taking a fresh number; once written, it is reported (ReportKeptTo) on
  /// the store's retry thread. A kept change whose job can no longer be read
  /// is dropped (logged).
  KeepOutcome UpdateOrKeep(const std::string& id, NumberedMutator mutate,
                           JobRecord* stored = nullptr);
  /// Every kept change written from now on (start-up's stale failures
  /// included) is reported to `report`, with the record as stored. Replaces
  /// an earlier reporter.
  void ReportKeptTo(const void* owner, Written report);
  /// Removes the reporter when `owner` installed it, waiting for a report
  /// that is running. Call before the owner goes.
  void ForgetOwner(const void* owner);
  /// How many changes wait to be written (for tests and diagnostics).
  size_t keptCount();
  /// How many passes the retry thread has ended (for tests and diagnostics).
  uint64_t retryPasses() const { return retryPasses_.load(); }

  /// The job of the first index row with `requestID`; none when no row has
  /// it; the read failure when its file cannot be read.
  Result<std::optional<JobRecord>> FindByRequestID(const std::string& requestID);

  /// Jobs with `status` in index order; at most `limit` when limit > 0.
  /// Unreadable jobs are passed over.
  std::vector<JobRecord> ListByStatus(std::string_view status, int limit);
  /// Completed or failed jobs not yet acknowledged, in index order.
  std::vector<JobRecord> ListUndelivered();
  /// Jobs of `conversationID` (with `deliveryState`, unless empty) in index
  /// order; at most `limit` when limit > 0.
  std::vector<JobRecord> ListByConversation(std::string_view conversationID,
                                            std::string_view deliveryState, int limit);

  /// Every event, of any type, whose replayKey lies above `after` of every
  /// job that is not cancelled, ordered by seq: a listing of what is newer
  /// than a number. What a resume sends is EventsToResend's.
  std::vector<replayEvent> EventsSince(int64_t after);

  /// Records that an event of job `id` went to the phone in the envelope
  /// numbered `sent`: the event of `type` numbered `eventSeq`, or the latest
  /// of `type` when `eventSeq` is 0. A later number replaces an earlier one,
  /// never the reverse, and a number below the settled mark is not recorded
  /// (the event keeps the key it has). Events without sent_seq are left
  /// alone unless named by their number (a replay).
  Status MarkSent(const std::string& id, std::string_view type, int64_t eventSeq, int64_t sent);

  /// While one is alive, the changes this thread makes to the store wait for
  /// no flush: each is in the journal (and seen by readers) when its call
  /// returns, and on disk once flush() (or the end of the batch) returns,
  /// all of them in one flush. For a run of changes on one thread (a
  /// replay's MarkSent calls). Batches nest; each is the thread's own.
  class Batch {
   public:
    explicit Batch(JobStore& store);
    /// flush(); a failure is logged.
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    /// Waits until every change made in the batch so far is on disk; fails
    /// when any of them failed to reach it.
    Status flush();

   private:
    friend class JobStore;
    JobStore& store_;
    Batch* outer_;
    uint64_t from_ = 0;  // the first change made in it since its last flush
    uint64_t upTo_ = 0;  // the last change made in it
  };

  /// How many times the journal was flushed (for tests and diagnostics).
  uint64_t journalFlushes() const;

  /// Why the store takes no change now (its journal's sync failed and it
  /// has not been begun again), for the job channel's status; none while
  /// it takes changes.
  std::optional<std::string> problem() const;

  /// The phone acknowledged job `id` (its job.ack, read as `read` says):
  /// when one of the events that ackVouchesFor allows is an outcome not
  /// superseded, markAcked and those events are marked acknowledged; else
  /// nothing changes. A read failure is returned.
  Status Acknowledge(const std::string& id, const ReadStamp& read);

  // ---- What the phone is known to have got (resume.mark) ----------------------

  /// A connection of the phone's link begins: every envelope of an earlier
  /// connection is numbered below `first`, every one of this connection
  /// `first` or above. Written to resume.mark before it returns; when that
  /// fails, the failure is returned and the connection must carry nothing.
  Status NoteLinkStart(int64_t first);

  /// What a resume resends.
  struct Resend {
    /// Ordered by seq.
    std::vector<replayEvent> events;
    /// What the list was made with; its `from` is the settled mark.
    Vouched vouched;
    /// False when a job that may hold such an event could not be read.
    bool complete = true;
  };
  /// The events a resume from `last`, the highest number the phone has
  /// seen, sends: those phoneNeeds picks (resume_mark.h).
  Resend EventsToResend(int64_t last);
  /// What a send knows now of the phone (ResumeMark::now).
  Vouched VouchedNow();
  /// The resends of a resume have gone out on the current connection: the
  /// settled mark becomes the first number of that connection (the last
  /// start recorded), or `atMost` when that is lower (a resend that did not
  /// go, or a list that was not complete). Starts below it are dropped.
  /// A failure to write resume.mark is logged: the file keeps a lower mark.
  void SettleResume(int64_t atMost);

  /// Removes acknowledged jobs created more than `maxAge` ago (rows whose
  /// created_at does not parse stay). Returns how many were found.
  int Cleanup(std::chrono::system_clock::duration maxAge);

  /// Start-up only, before anything runs jobs: the singleton lock means no
  /// process is at work on a job any more, so every job still "running"
  /// (whatever its age) or "accepted" is failed with error code "stale", the
  /// retryable stale message and one "error" event numbered above everything
  /// handed out so far. A failure that cannot be written now is kept (see
  /// UpdateOrKeep) and reported through ReportKeptTo once written. Returns
  /// how many were failed now.
  int FailStaleRunning();

  /// Failed jobs created within `window` whose retry_count is below
  /// `maxRetries`, in index order.
  std::vector<JobRecord> ListRetryable(int64_t maxRetries,
                                       std::chrono::system_clock::duration window);

  /// Puts a failed job back to "accepted"/"pending" for another run: one
  /// more retry, result and error emptied, a "retry" event added.
  Status ResetForRetry(const std::string& id);

  /// A copy of the in-memory index, in order (for tests and diagnostics).
  std::vector<indexEntry> indexSnapshot();

  /// Writes index.json now when a change has not reached it yet. False when
  /// the write failed (logged); the next change or flush tries again.
  bool FlushIndex();
  /// Stops the index writer thread and the retry thread (changes still kept
  /// are given up), closes the journal (Journal::close: the job files
  /// synced, no journal left live) and writes index.json; from then on every
  /// change writes it at once. Idempotent.
  void Close();

 private:
  friend Result<std::shared_ptr<JobStore>> NewJobStore(const std::string&, Clock&, FileOps&,
                                                       Clock::Duration, uint64_t);

  class SeqMark;
  struct Row;
  class Rows;
  class Names;
  class PositionTable;

  std::string jobPath(std::string_view id) const;
  std::string indexPath() const;
  std::string now();
  /// The record of `id` as readers see it: its text in the journal not yet
  /// written to its file, or its file. `text`, when given, receives the
  /// text. With `withQuery`, a query kept in its own file is read into it.
  Result<JobRecord> readJob(const std::string& id, std::string* text = nullptr,
                            bool withQuery = true) const;
  /// Appends `r` to the journal (the write lock held): readers see it from
  /// now on. Returns the change's number, for settle.
  Result<uint64_t> writeJob(const JobRecord& r);
  /// Waits until change `n` is on disk; in a batch of this thread, notes it
  /// there instead. A failure wakes the retry thread to begin the journal
  /// again.
  Status settle(uint64_t n);
  Status commit(uint64_t from, uint64_t to);
  /// Writes a large query of `r` to its own file and names it in `r`; does
  /// nothing for a small one. Fails when the file exists (the job does).
  Status writeQueryFile(JobRecord& r);
  void removeQueryFile(const std::string& jobID);
  /// Writes index.json from the rows; the caller holds the lock (shared).
  bool writeIndexLocked(bool logFailure);
  bool flushIndex(bool logFailure);
  /// What opening the store found of the numbers a bridge recorded.
  struct Recorded {
    /// The highest number stored in a job (a bridge's own, see
    /// jobFileSummary).
    int64_t stored = 0;
    /// The highest number recorded anywhere: in a job or in resume.mark.
    int64_t highest = 0;
    /// Whether there are jobs (readable or not) or a resume.mark.
    bool anything = false;
  };
  Status rebuildIndex(Recorded& recorded);
  /// Reads seq.mark, raises seqCounter above it and everything recorded
  /// (see the header) and installs the reservation.
  void openSeqMark(const Recorded& recorded);
  /// The events that `pick` takes of the jobs whose row `mayHold` lets
  /// through, ordered by seq; `complete` is cleared when such a job could
  /// not be read.
  template <class RowFilter, class Pick>
  std::vector<replayEvent> listEvents(RowFilter&& mayHold, Pick&& pick, bool* complete);
  /// `n` receives the change's number, for settle.
  Status createLocked(JobRecord& r, uint64_t& n);
  /// How far a change got.
  enum class Reached { kNothing, kRead, kMade };
  /// Update's steps; `reached` tells whether the job was read and whether
  /// the change was made (in the journal, readers see it: a failure to
  /// flush it does not undo it).
  Status change(const std::string& id, const NumberedMutator& mutate, bool numbered,
                JobRecord* stored, Reached* reached);
  /// One kept change.
  struct Kept {
    uint64_t ticket = 0;
    std::string id;
    NumberedMutator mutate;
  };
  void keep(Kept k, const Error& why);
  /// Starts the retry thread when needed and wakes it.
  void wakeRetry();
  /// Whether anything waits for the retry thread; retryMu_ held.
  bool retryWantedLocked();
  void retryLoop();
  /// One pass of the retry thread over the kept changes and the index.
  void retryPass();
  void stopRetry();
  /// A row made from a record's own members.
  Row makeRow(const indexEntry& e, int64_t maxSeq);
  /// Refreshes the row of `r` (status, delivery state, highest seq).
  void refreshRow(const JobRecord& r);
  std::optional<size_t> findRow(std::string_view jobID) const;
  indexEntry entryOf(const Row& row) const;
  /// Rebuilds both look-up tables from the rows.
  void reindex();
  /// Marks index.json stale; the caller holds the write lock.
  void indexChanged();
  /// After a change, outside the lock: writes index.json once closed.
  void afterChange();
  void indexWriterLoop();
  void stopIndexWriter();
  template <class Pred>
  std::vector<JobRecord> listLocked(Pred&& pred, int limit);

  const std::string dir_;
  Clock& clock_;
  FileOps& ops_;
  const Clock::Duration indexWriteDelay_;
  std::shared_mutex mu_;
  std::unique_ptr<Names> names_;              // guarded by mu_
  std::unique_ptr<Rows> rows_;                // guarded by mu_
  std::unique_ptr<PositionTable> byJob_;      // guarded by mu_
  std::unique_ptr<PositionTable> byRequest_;  // guarded by mu_
  std::shared_ptr<SeqMark> seqMark_;
  std::unique_ptr<ResumeMark> resumeMark_;
  std::atomic<uint64_t> retryPasses_{0};
  std::unique_ptr<Journal> journal_;  // set by NewJobStore, then constant

  // Index writes: indexWriteMu_ before mu_ before writerMu_.
  std::mutex indexWriteMu_;
  std::mutex writerMu_;
  std::condition_variable writerCv_;
  uint64_t changes_ = 0;     // guarded by writerMu_; raised with mu_ held for writing
  uint64_t written_ = 0;     // guarded by writerMu_; changes_ as last written
  uint64_t failed_ = ~0ULL;  // guarded by writerMu_; changes_ as last failed
  bool writerStop_ = false;  // guarded by writerMu_
  std::atomic<bool> closed_{false};
  std::thread writer_;

  // Kept changes and their retries: reportMu_ before retryMu_ before
  // writerMu_; mu_ may be held when retryMu_ is taken, never the reverse.
  std::mutex reportMu_;  // held while a report runs
  std::mutex retryMu_;
  std::condition_variable retryCv_;
  std::deque<Kept> kept_;              // guarded by retryMu_
  uint64_t lastTicket_ = 0;            // guarded by retryMu_
  const void* reportOwner_ = nullptr;  // guarded by retryMu_
  Written report_;                     // guarded by retryMu_
  bool retryStop_ = false;             // guarded by retryMu_
  Context::Ptr retryCtx_;              // ends the retry thread's sleep
  std::thread retryThread_;            // guarded by retryMu_
};

}  // namespace quillor
