// JobExecutor: turns the phone's job messages into work and reports back.
//
// HandleMessage runs on the link's worker, one envelope at a time, in the
// order the link read them (the link's reading task only reads, so that
// pings are answered at once whatever the handlers are doing):
// "job.submit" stores a job (a repeated request id answers with the stored
// job instead, and runs it when it never ran: its creation was reported
// failed though the store kept it), accepts it and starts its run on a task
// of its own;
// "job.ack" records the acknowledgement (JobStore::Acknowledge: it vouches
// only for what had been handed to its connection when it was read, its
// ReadStamp, however late it is handled); "job.cancel" marks the job
// cancelled and stops its run; "ws.resume" raises the event counter to the
// phone's number (up to kMaxResumeSeq) and sends again, in seq order, the
// stored acceptances, results and errors the phone may lack
// (JobStore::EventsToResend, by the rule of resume_mark.h), then, once what
// it recorded is on disk, settles the resume no further than the connection
// it was read on (its ReadStamp; settledAfter, JobStore::SettleResume).
// Each send of such an event is recorded in it (JobStore::MarkSent). A submission asks whether an
// event number can be had (seqAvailable) before it makes a job, without taking one.
//
// One sender at a time sends a job's acceptance and outcomes: a run that
// stores its outcome, a kept outcome the store wrote later, a submission and
// a resume each hold the job's claim from before they look at what the
// phone needs until the send is recorded. A resume looks at each event again
// once it holds the claim, so that what a run is sending on the current
// connection (or has just sent) is not sent again on it. An ack takes the
// claim too, so that it finds recorded what the phone read and answered
// before its sender got to the record; so does a retry pass, which voids a
// job's outcome, so that no outcome it voided goes out after it. Every
// function that sends or writes such an event takes the Claims::Hold of the
// job as a parameter: the compiler sees that the caller holds it. A claim is
// held only while the store is read and written and an envelope is queued
// and written (at most the link's write deadline).
//
// A run waits for the single execution slot (at most slotWait), then runs
// its kind under a deadline (appBuildDeadline for "app_build", jobDeadline
// for the rest), reporting progress, then the result or the error, over the
// link. A result or failure goes to the phone only once it is stored: one
// the store cannot write yet (a full disk) is kept by the store and sent
// when the store has written it (so a later start never reports failed a
// job whose result the phone has). A result that cannot go over the link
// (or gets no number for its envelope) reaches the phone's chat through the
// chat-reply fallback. A fault that escapes a run (an exception) fails the
// job as not retryable. The retry loop reruns recent failed jobs every
// retryInterval.
//
// Waiting runs wait in a queue, not on threads: whatever the number of jobs,
// the executor uses two threads of its own (started with the first job and
// kept until it is destroyed) plus at most kMaxChatFallbacks for results
// that go to the phone's chat. The intake thread announces each new job
// ("Job accepted, preparing...", then "Waiting for previous task to
// finish..." when the slot is taken) and fails those that waited slotWait in
// vain; the runner thread runs the job that holds the slot and hands the
// slot to the next waiting job, in the order they began to wait. When the
// threads cannot be started, the job fails at once (retryable) instead of
// waiting for ever. The queue keeps its entries in a pool of pages of its
// own; after a backlog of jobs has drained, the pool and malloc give their
// free memory back to the system. A job's query and context (a photo may
// take many megabytes) are never copied on their way from the frame to the
// run, and a job whose query and context take kLargeBufferBytes or more
// holds a LargeBufferScope until its run is over.
//
// The kinds reach their engines through Engines (research, image analysis,
// the app builder, the knowledge tools of external servers, and for chat the
// task router and the agent backend). An engine that is not set fails its
// jobs with a clear error.
//
// Thread-safety: every public method may be called from any thread. mu_
// guards the table of runs, the queues and the slot; the store, the trace
// log and the link guard themselves, and none of them is called with mu_
// held. The bridge, the store, the logger and the clock must outlive the
// executor; the destructor waits until every job has ended.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/malloc_tuning.h"
#include "base/mapped_memory.h"
#include "bridge/agents/capability.h"
#include "bridge/agents/engines.h"
#include "bridge/agents/outbox_poller.h"  // BoundedTaskRunner
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/resume_mark.h"

namespace quillor {

class bridge;
class JobStore;
class JobLogger;
struct JobRecord;

/// Result deliveries to the phone's chat that may run at once (each waits
/// on the phone with its own retries); more wait their turn.
inline constexpr int kMaxChatFallbacks = 2;
/// A drained backlog of at least this many jobs gives its memory back.
inline constexpr int kBacklogToTrim = 64;

class JobExecutor {
 public:
  JobExecutor(bridge& b, std::shared_ptr<JobStore> store, std::shared_ptr<JobLogger> logger,
              Engines engines, Clock& clock = Clock::real());
  ~JobExecutor();
  JobExecutor(const JobExecutor&) = delete;
  JobExecutor& operator=(const JobExecutor&) = delete;

  /// Handles one envelope from the phone, on the caller's task, read as
  /// `read` says. A submitted job's query (a photo may take many megabytes)
  /// is held once: the envelope's text is dropped once decoded, and the
  /// query moves on to the store, the queue and the run without being
  /// copied.
  void HandleMessage(JobEnvelope env, const ReadStamp& read);
  /// The same for an envelope read now on the current connection.
  void HandleMessage(JobEnvelope env);
  /// Queues a stored job for its run and returns at once. When the
  /// executor's threads cannot be started, the job fails (retryable).
  void startExecute(std::string jobID, std::string traceID, JobSubmitPayload sub);
  /// Queues a listed job again; sends no "job.accepted".
  void RetryJob(const JobRecord& r);
  /// Queues stored job `jobID` for its run when it never ran: it is
  /// "accepted", holds no event but its acceptance and is not queued (the
  /// store kept a creation it reported failed, and the request came again).
  /// Takes the job's claim. Returns whether it was queued.
  bool RunIfNeverRan(const std::string& jobID);
  /// The retry loop: every retryInterval on the clock, until `ctx` ends.
  void retryLoop(const Context::Ptr& ctx);
  /// One pass of the retry loop.
  void retryPass();
  /// Waits until no job is queued, waiting or running and no result is on
  /// its way to the phone's chat.
  void waitIdle();

  // ---- Seams and tuning (set before the first message) -------------------------

  /// Numbers one envelope and writes it to the phone, in one step, so that
  /// envelopes go out in the order of their numbers; returns its number.
  /// Fails between connections.
  std::function<Result<int64_t>(JobEnvelope)> send;
  /// Told that a job message could not be numbered (a submission that
  /// could not be accepted): the link gives its connection up. Default:
  /// nothing.
  std::function<void(const Error&)> cannotNumber;
  /// Delivers a result to the phone's chat when the link cannot; runs on a
  /// task of its own. Default: sendChatReply with a fresh context.
  std::function<void(const std::string& taskID, const std::string& text)> chatReply;
  Context::Duration slotWait = std::chrono::seconds(300);
  Context::Duration jobDeadline = std::chrono::seconds(600);
  Context::Duration appBuildDeadline = std::chrono::seconds(900);
  Clock::Duration retryInterval = std::chrono::minutes(10);
  /// Starts one of the executor's two threads; may throw std::system_error.
  std::function<std::thread(std::function<void()>)> startThread;

 private:
  using Progress = std::function<void(const std::string& stage, const std::string& detail)>;

  void handleSubmit(JobEnvelope& env);
  void handleAck(const JobEnvelope& env, const ReadStamp& read);
  void handleCancel(const JobEnvelope& env);
  void handleResume(const JobEnvelope& env, const ReadStamp& read);

  using TimePoint = std::chrono::steady_clock::time_point;

  /// One job between startExecute and the end of its run. Its memory comes
  /// from the queue's pool, but for the query and context: those move in
  /// from the submission and on to the run, never copied (a photo may take
  /// many megabytes). All of it is guarded by mu_.
  struct Entry {
    explicit Entry(std::pmr::memory_resource* m)
        : jobID(m), traceID(m), type(m), conversationID(m), deviceID(m) {}
    /// Held for a job whose query and context take kLargeBufferBytes or
    /// more, until its run is over and they are freed.
    std::optional<LargeBufferScope> large;
    std::pmr::string jobID, traceID, type, conversationID, deviceID;
    std::string query, context;
    bool cancelled = false;
    bool waiting = false;
    TimePoint deadline;
    /// Made when the job takes the slot; the phone's cancel ends it.
    Context::Ptr ctx;
  };
  /// The queue's containers, all in its pool: dropped and made anew when the
  /// pool gives its memory back.
  struct Queue {
    explicit Queue(std::pmr::memory_resource* m)
        : entries(m), arrivals(m), waiting(m), deadlines(m) {}
    std::pmr::map<uint64_t, Entry> entries;  // every job not yet over, by ticket
    std::pmr::deque<uint64_t> arrivals;      // not announced yet, in order
    std::pmr::set<uint64_t> waiting;         // in line for the slot; tickets grow in order
    std::pmr::multimap<TimePoint, uint64_t> deadlines;  // of the waiting ones
  };
  /// An entry's job, copied out to be worked on without the lock (the
  /// query and context only for its run, and then moved).
  struct Job {
    uint64_t ticket = 0;
    std::string jobID, traceID;
    JobSubmitPayload sub;
    Context::Ptr ctx;
  };

  void intakeLoop();
  void runnerLoop();
  /// Announces a new job and puts it in line for the slot (intake thread).
  void announce(const Job& job);
  Job jobLocked(uint64_t ticket, bool forRun = false);
  /// Gives the slot to `ticket`; mu_ held.
  void takeSlotLocked(uint64_t ticket);
  /// The job that held the slot ended: the next in line gets it; mu_ held.
  void releaseSlotLocked();
  /// Takes a waiting job out of line; mu_ held.
  void unqueueLocked(uint64_t ticket, Entry& e);
  /// The job's run is over: forgets it, and gives memory back after a
  /// backlog or a large job (whose run has let go of its query).
  void finish(uint64_t ticket);
  /// The part of a run that holds the slot (runner thread).
  void runGuarded(const Job& job);
  void panicked(const std::string& jobID, const std::string& traceID, const std::string& fault);
  bool cancelledByPhone(uint64_t ticket);
  Result<std::string> runKind(const Context::Ptr& ctx, const std::string& jobID,
                              const std::string& traceID, const Progress& progress,
                              const JobSubmitPayload& sub);
  Result<std::string> executeResearch(const Context::Ptr& ctx, const std::string& jobID,
                                      const std::string& traceID, const Progress& progress,
                                      const JobSubmitPayload& sub);
  Result<std::string> executeKnowledge(const Context::Ptr& ctx, const std::string& jobID,
                                       const std::string& traceID, const Progress& progress,
                                       const JobSubmitPayload& sub);
  Result<std::string> executeChatMessage(const Context::Ptr& ctx, const std::string& jobID,
                                         const std::string& traceID, const Progress& progress,
                                         const JobSubmitPayload& sub);
  Result<std::string> executeImageAnalysis(const Context::Ptr& ctx, const std::string& jobID,
                                           const Progress& progress, const JobSubmitPayload& sub);
  Result<std::string> executeAppBuild(const Context::Ptr& ctx, const Progress& progress,
                                      const JobSubmitPayload& sub);

  /// At most one sender of a job's events at a time (see the header).
  class Claims {
   public:
    class Hold {
     public:
      Hold(Claims& c, std::string id) : c_(&c), id_(std::move(id)) {}
      Hold(Hold&& o) noexcept : c_(std::exchange(o.c_, nullptr)), id_(std::move(o.id_)) {}
      Hold& operator=(Hold&&) = delete;
      Hold(const Hold&) = delete;
      Hold& operator=(const Hold&) = delete;
      ~Hold() {
        if (c_ != nullptr) c_->release(id_);
      }
      /// Whether this is the claim of `jobID`.
      bool holds(std::string_view jobID) const { return c_ != nullptr && id_ == jobID; }

     private:
      Claims* c_;
      std::string id_;
    };
    /// Waits until no one holds `jobID`'s claim, then holds it.
    Hold acquire(const std::string& jobID);

   private:
    void release(const std::string& jobID);
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> held_;  // guarded by mu_
  };

  void failJob(const std::string& traceID, const std::string& jobID, const std::string& message);
  struct Delivery {
    /// The envelope's number, or why it did not go.
    Result<int64_t> sent;
    /// The event now counts by it (JobStore::MarkSent).
    bool recorded = false;
  };
  /// Sends `env` for an event of job `jobID` stored for the phone (of
  /// `eventType` numbered `eventSeq`; 0: the latest) and records the
  /// envelope's number in it (JobStore::MarkSent).
  Delivery deliver(const Claims::Hold& hold, JobEnvelope env, const std::string& jobID,
                   std::string_view eventType, int64_t eventSeq);
  /// sendAccepted, sendResult and sendError send the event of the job
  /// numbered `eventSeq` (0: the latest of its type) and tell whether it now
  /// counts by an envelope the link carried. The caller holds the job's
  /// claim.
  bool sendAccepted(const Claims::Hold& hold, const std::string& traceID,
                    const std::string& requestID, const std::string& jobID, int64_t eventSeq = 0);
  /// Stores the failure of a job and sends it (the job's claim held);
  /// `message` is what is stored, `sent` what the phone is told. A failure
  /// the store keeps to write later is reported to the phone then, by
  /// reportKept.
  void storeAndSendFailure(const std::string& traceID, const std::string& jobID,
                           const std::string& message, const std::string& sent, bool retryable);
  /// A result or failure that the store could only write later.
  void reportKept(const JobRecord& r);
  void sendProgress(const std::string& traceID, const std::string& jobID, const std::string& stage,
                    const std::string& detail);
  bool sendResult(const Claims::Hold& hold, const std::string& traceID, const std::string& jobID,
                  const std::string& text, int64_t eventSeq = 0);
  bool sendError(const Claims::Hold& hold, const std::string& traceID, const std::string& jobID,
                 const std::string& code, const std::string& message, bool retryable,
                 int64_t eventSeq = 0);
  /// Voids the job's outcome for a new run (JobStore::ResetForRetry).
  Status resetForRetry(const Claims::Hold& hold, const std::string& jobID);
  /// Event `i` of `r` as the rule sees it, counting also what the link
  /// carried of it that the store could not record (see unrecorded_).
  PhoneEvent phoneEventNow(const JobRecord& r, size_t i, const Vouched& v);
  bridge& b_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<JobLogger> logger_;
  Engines engines_;
  Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  MappedResource queuePages_;
  std::pmr::unsynchronized_pool_resource queueMemory_{&queuePages_};  // guarded by mu_
  std::optional<Queue> queue_;                                        // guarded by mu_
  uint64_t lastTicket_ = 0;                                           // guarded by mu_
  uint64_t next_ = 0;       // holds the slot, not started yet (0: none); guarded by mu_
  bool slotTaken_ = false;  // guarded by mu_
  bool stopping_ = false;   // guarded by mu_
  int active_ = 0;          // jobs not yet over; guarded by mu_
  int backlog_ = 0;  // most jobs not yet over since memory was last given back; guarded by mu_
  std::thread intake_;
  std::thread runner_;
  Claims claims_;
  /// Envelopes the link carried whose number the store could not record (a
  /// full disk), by job, event type and event number: a resume counts them
  /// as the store would have. Dropped once one is recorded.
  using EventKey = std::tuple<std::string, std::string, int64_t>;
  std::mutex unrecordedMu_;
  std::map<EventKey, int64_t> unrecorded_;  // guarded by unrecordedMu_
  BoundedTaskRunner fallbacks_{kMaxChatFallbacks};
};

/// Whether a failed job may run again: not after a fault escaped its run.
bool retryableFailure(const JobRecord& r);

}  // namespace quillor
