#include "bridge/jobs/job_executor.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/malloc_tuning.h"
#include "base/text_format.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/replies.h"
#include "bridge/agents/task_router.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxRetries = 3;
constexpr auto kRetryWindow = std::chrono::hours(1);
constexpr std::string_view kPanicPrefix = "internal panic: ";

// The stack of the calling thread, one frame per line.
std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += '\n';
  }
  std::free(names);
  return out;
}

void addEventNow(JobRecord& r, int64_t seq, std::string_view type) {
  r.events.push_back(JobEvent{seq, std::string(type), "", jobTimestampNow()});
}

// An event the phone's link is to carry: replayed until it has.
void addEventForPhone(JobRecord& r, int64_t seq, std::string_view type) {
  r.events.push_back(JobEvent{seq, std::string(type), "", jobTimestampNow(), SentSeq::notSent()});
}

// The position of the event of `type` numbered `seq` (0: the latest of its
// type meant for the link).
std::optional<size_t> eventAt(const JobRecord& r, std::string_view type, int64_t seq) {
  for (size_t i = r.events.size(); i-- > 0;) {
    const JobEvent& e = r.events[i];
    if (e.type == type && (seq != 0 ? e.seq == seq : e.sent_seq.forLink())) return i;
  }
  return std::nullopt;
}

// The change that fails a job with `message`.
JobStore::NumberedMutator failure(std::string message) {
  return [message = std::move(message)](JobRecord& r, int64_t seq) {
    r.status = std::string(kJobFailed);
    r.error_code = std::string(kJobErrorInternal);
    r.error_message = message;
    addEventForPhone(r, seq, kEventError);
  };
}

}  // namespace

bool retryableFailure(const JobRecord& r) {
  return !std::string_view(r.error_message).starts_with(kPanicPrefix);
}

// ---- Executor -------------------------------------------------------------------

JobExecutor::JobExecutor(bridge& b, std::shared_ptr<JobStore> store,
                         std::shared_ptr<JobLogger> logger, Engines engines, Clock& clock)
    : b_(b),
      store_(std::move(store)),
      logger_(std::move(logger)),
      engines_(std::move(engines)),
      clock_(clock) {
  send = [](JobEnvelope) -> Result<int64_t> { return fail("ws: not connected"); };
  chatReply = [this](const std::string& taskID, const std::string& text) {
    sendChatReply(Context::background(), b_, taskID, text);
  };
  startThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
  queue_.emplace(&queueMemory_);
  // Outcomes the store could only write later reach the phone then.
  store_->ReportKeptTo(this, [this](const JobRecord& r) { reportKept(r); });
}

JobExecutor::~JobExecutor() {
  store_->ForgetOwner(this);
  waitIdle();
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (intake_.joinable()) intake_.join();
  if (runner_.joinable()) runner_.join();
}

void JobExecutor::waitIdle() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return active_ == 0; });
  }
  // A result handed to the chat fallback outlives its run.
  (void)fallbacks_.waitIdle(std::chrono::hours(24 * 365));
}

void JobExecutor::HandleMessage(JobEnvelope env) {
  HandleMessage(std::move(env), ReadStamp{store_->VouchedNow().current, currentSeq()});
}

void JobExecutor::HandleMessage(JobEnvelope env, const ReadStamp& read) {
  if (env.type == kMsgJobSubmit) {
    handleSubmit(env);
  } else if (env.type == kMsgJobAck) {
    handleAck(env, read);
  } else if (env.type == kMsgJobCancel) {
    handleCancel(env);
  } else if (env.type == kMsgWSResume) {
    handleResume(env, read);
  } else {
    QLOG("[job-exec] Unknown message type: {}", env.type);
  }
}

void JobExecutor::handleSubmit(JobEnvelope& env) {
  JobSubmitPayload sub;
  Status decoded = env.DecodePayload(sub);
  // The frame's text is done with: from here on the query is held once.
  env.payload = RawJson();
  if (!decoded) {
    QLOG("[job-exec] Failed to decode submit payload: {}", decoded.error());
    return;
  }
  logger_->LogSubmit(env.trace_id, env.request_id, sub.type, sub.query);

  JobRecord r;
  r.request_id = env.request_id;
  r.trace_id = env.trace_id;
  r.conversation_id = sub.conversation_id;
  r.device_id = sub.device_id;
  r.type = sub.type;
  r.query = std::move(sub.query);
  r.context = std::move(sub.context);
  markAccepted(r, env.seq);
  r.events.back().sent_seq = SentSeq::notSent();  // replayed until the link has carried it
  const std::string jobID = r.job_id;

  // A job the phone cannot be told of (no event number to be had) is not
  // made. No refusal can be numbered either, so none is sent, and the link
  // gives its connection up: the phone sends the job again on a later
  // connection, once numbers can be had. No number is taken here: the
  // acceptance takes its own as it is queued on the link.
  if (Status canNumber = seqAvailable(); !canNumber) {
    QLOG("[job-exec] Failed to create job: {}", canNumber.error());
    if (cannotNumber) cannotNumber(canNumber.error());
    return;
  }

  // One step for the duplicate check and the creation, so that a request id
  // never makes two jobs.
  auto made = store_->FindOrCreate(std::move(r));
  if (made && !made->created) {
    QLOG("[job-exec] Duplicate request_id {} → returning existing job {}", env.request_id,
         made->record.job_id);
    {
      Claims::Hold hold = claims_.acquire(made->record.job_id);
      sendAccepted(hold, env.trace_id, env.request_id, made->record.job_id);
    }
    // A job whose creation was reported failed may be there all the same:
    // the request that comes again gets it run.
    (void)RunIfNeverRan(made->record.job_id);
    return;
  }
  if (!made) {
    QLOG("[job-exec] Failed to create job: {}", made.error());
    // Out of descriptors or disk space: the phone may send it again later.
    // Nothing is stored for it: the refusal goes once, without a record.
    (void)send(
        UnnumberedEnvelope(kMsgJobError, env.trace_id, "",
                           JobErrorPayload{jobID, std::string(kJobErrorInternal),
                                           "Failed to create job", made.error().is(kTransient)}));
    return;
  }
  logger_->LogAccepted(env.trace_id, env.request_id, jobID);
  {
    Claims::Hold hold = claims_.acquire(jobID);
    sendAccepted(hold, env.trace_id, env.request_id, jobID, made->record.events.front().seq);
  }
  // The run takes the stored query and context over.
  sub.query = std::move(made->record.query);
  sub.context = std::move(made->record.context);
  startExecute(jobID, env.trace_id, std::move(sub));
}

void JobExecutor::handleAck(const JobEnvelope& env, const ReadStamp& read) {
  JobAckPayload p;
  if (Status st = env.DecodePayload(p); !st) {
    QLOG("[job-exec] Failed to decode ack payload: {}", st.error());
    return;
  }
  logger_->LogClientAck(env.trace_id, p.job_id);
  {
    // A sender of the job's outcome may be between its envelope and the
    // record of its number: the phone read the envelope and acknowledged it
    // at once. Waiting for the claim, the ack finds the number recorded; an
    // envelope queued after the ack was read it does not vouch for.
    Claims::Hold hold = claims_.acquire(p.job_id);
    (void)store_->Acknowledge(p.job_id, read);
  }
  logger_->LogDelivered(env.trace_id, p.job_id);
}

void JobExecutor::handleCancel(const JobEnvelope& env) {
  JobCancelPayload p;
  if (Status st = env.DecodePayload(p); !st) {
    QLOG("[job-exec] Failed to decode cancel payload: {}", st.error());
    return;
  }
  Status updated = store_->UpdateNumbered(p.job_id, [](JobRecord& r, int64_t seq) {
    r.status = std::string(kJobCancelled);
    addEventNow(r, seq, kEventCancelled);
  });
  QLOG("[job-exec] Job {} cancelled", p.job_id);
  if (!updated) return;
  // Stop the job's run: one in line for the slot leaves the line, one that
  // holds the slot is interrupted and frees it, and one not announced yet
  // never starts. A scan of the queue: cancels are rare.
  std::vector<uint64_t> leftLine;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [ticket, e] : queue_->entries) {
      if (std::string_view(e.jobID) != p.job_id) continue;
      e.cancelled = true;
      if (e.ctx) e.ctx->cancel();
      if (e.waiting) {
        unqueueLocked(ticket, e);
        leftLine.push_back(ticket);
      }
    }
  }
  for (uint64_t ticket : leftLine) {
    QLOG("[job-exec] Job {} cancelled while waiting for execution slot", p.job_id);
    finish(ticket);
  }
}

void JobExecutor::handleResume(const JobEnvelope& env, const ReadStamp& read) {
  WSResumePayload p;
  if (Status st = env.DecodePayload(p); !st) {
    QLOG("[job-exec] Failed to decode resume payload: {}", st.error());
    return;
  }
  const int64_t last = p.last_event_seq;
  const int64_t before = currentSeq();
  QLOG("[job-exec] Replaying events since seq {} (current seqCounter={})", last, before);
  // Every number handed out from here on lies above the phone's, even when
  // this bridge never got that far (its store was restored from an older
  // copy): the phone treats the numbers at or below its own as seen.
  if (!raiseSeqToSeen(last)) {
    // Past the ceiling a phone could run the counter out.
    QLOG("[job-exec] Not advancing seqCounter to {}: above {}, the most a resume may raise it to",
         last, kMaxResumeSeq);
  } else if (before < last) {
    QLOG("[job-exec] Advanced seqCounter from {} to {} (past phone's last_event_seq)", before,
         last);
  }
  // Every number handed out from here on lies above the phone's. What the
  // phone still needs is the rule of resume_mark.h (phoneNeeds); each event
  // listed is looked at again once its job's claim is held, as a run may
  // have sent it (or a newer outcome) since.
  JobStore::Resend resend = store_->EventsToResend(last);
  // Where the settled mark goes once the resends are out (settledAfter): no
  // further than the connection the resume was read on, and short of what
  // did not go.
  Replayed replay{.from = resend.vouched.from, .ranOn = read.first, .complete = resend.complete};
  auto cannotSettle = [&](int64_t key) { replay.shortOf = std::min(replay.shortOf, key); };
  // What the replay records goes to disk in one flush, before the resume
  // settles.
  std::optional<JobStore::Batch> batch(std::in_place, *store_);
  for (const replayEvent& listed : resend.events) {
    const std::string& jobID = listed.record->job_id;
    Claims::Hold hold = claims_.acquire(jobID);
    Result<JobRecord> now = store_->Get(jobID);
    std::optional<size_t> at;
    if (now) at = eventAt(*now, listed.event.type, listed.event.seq);
    if (!at) {
      cannotSettle(replayKey(listed.event));
      continue;
    }
    const JobRecord& r = *now;
    const JobEvent& ev = r.events[*at];
    if (!phoneNeeds(phoneEventNow(r, *at, resend.vouched), resend.vouched)) {
      // On its way by an envelope the store could not record: the settled
      // mark must not pass the number it holds, or a later resume would
      // take that for an envelope the phone had.
      if (phoneNeeds(phoneEventsOf(r)[*at], resend.vouched)) cannotSettle(replayKey(ev));
      continue;
    }
    bool carried = true;
    if (ev.type == kEventAccepted) {
      carried = sendAccepted(hold, r.trace_id, r.request_id, r.job_id, ev.seq);
    } else if (ev.type == kEventResult) {
      carried = sendResult(hold, r.trace_id, r.job_id, r.result_text, ev.seq);
    } else if (ev.type == kEventError) {
      carried = sendError(hold, r.trace_id, r.job_id, r.error_code, r.error_message,
                          retryableFailure(r), ev.seq);
    }
    if (!carried) cannotSettle(std::min(replayKey(listed.event), replayKey(ev)));
  }
  // A resend whose record is not on disk would, after a crash, leave its
  // event at the key of the envelope before it: the mark does not move.
  if (Status st = batch->flush(); !st) {
    QLOG("[job-exec] The replay's records did not reach the disk ({}): the resume settles nothing",
         st.error());
    replay.flushed = false;
  }
  batch.reset();
  if (const int64_t mark = settledAfter(replay); mark != replay.from) store_->SettleResume(mark);
  QLOG("[job-exec] Replayed {} events", resend.events.size());
}

// ---- Runs -----------------------------------------------------------------------

void JobExecutor::startExecute(std::string jobID, std::string traceID, JobSubmitPayload sub) {
  std::string cannotStart;
  {
    std::lock_guard<std::mutex> g(mu_);
    try {
      if (!intake_.joinable()) intake_ = startThread([this] { intakeLoop(); });
      if (!runner_.joinable()) runner_ = startThread([this] { runnerLoop(); });
    } catch (const std::exception& e) {
      cannotStart = e.what();
    }
    if (cannotStart.empty()) {
      const uint64_t ticket = ++lastTicket_;
      Entry& e = queue_->entries.try_emplace(ticket, &queueMemory_).first->second;
      e.jobID = jobID;
      e.traceID = traceID;
      e.type = sub.type;
      if (sub.query.size() + sub.context.size() >= kLargeBufferBytes) e.large.emplace();
      e.query = std::move(sub.query);
      e.context = std::move(sub.context);
      e.conversationID = sub.conversation_id;
      e.deviceID = sub.device_id;
      queue_->arrivals.push_back(ticket);
      ++active_;
      backlog_ = std::max(backlog_, active_);
    }
  }
  if (!cannotStart.empty()) {
    // Nothing would ever run it: fail it now, for the retry loop or the phone
    // to try again.
    QLOG("[job-exec] Job {} cannot be queued: {}", jobID, cannotStart);
    failJob(traceID, jobID, "could not start job: " + cannotStart);
    return;
  }
  cv_.notify_all();
}

void JobExecutor::RetryJob(const JobRecord& r) {
  JobSubmitPayload sub{r.type, r.query, r.context, r.conversation_id, r.device_id};
  startExecute(r.job_id, r.trace_id, std::move(sub));
}

bool JobExecutor::RunIfNeverRan(const std::string& jobID) {
  // Under the job's claim, which a retry pass holds while it puts a job
  // back to "accepted" (with a "retry" event): two requests that come again
  // at once queue it once.
  Claims::Hold hold = claims_.acquire(jobID);
  Result<JobRecord> r = store_->Get(jobID);
  if (!r || r->status != kJobAccepted || r->events.size() != 1 ||
      r->events.front().type != kEventAccepted) {
    return false;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& [ticket, e] : queue_->entries) {
      if (std::string_view(e.jobID) == jobID) return false;
    }
  }
  QLOG("[job-exec] Job {} was stored but never ran: running it now", jobID);
  startExecute(jobID, r->trace_id,
               JobSubmitPayload{r->type, std::move(r->query), std::move(r->context),
                                r->conversation_id, r->device_id});
  return true;
}

JobExecutor::Job JobExecutor::jobLocked(uint64_t ticket, bool forRun) {
  Entry& e = queue_->entries.at(ticket);
  Job job{ticket, std::string(e.jobID), std::string(e.traceID), {}, e.ctx};
  job.sub.type = std::string(e.type);
  job.sub.conversation_id = std::string(e.conversationID);
  job.sub.device_id = std::string(e.deviceID);
  if (forRun) {
    job.sub.query = std::move(e.query);
    job.sub.context = std::move(e.context);
  }
  return job;
}

void JobExecutor::intakeLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stopping_) return;
    Queue& q = *queue_;
    // First the jobs that waited long enough for the slot...
    if (!q.deadlines.empty() && q.deadlines.begin()->first <= std::chrono::steady_clock::now()) {
      const uint64_t ticket = q.deadlines.begin()->second;
      unqueueLocked(ticket, q.entries.at(ticket));
      Job job = jobLocked(ticket);
      lk.unlock();
      QLOG("[job-exec] Job {} timed out waiting for execution slot", job.jobID);
      try {
        failJob(job.traceID, job.jobID, "Timed out waiting — another job is still running");
      } catch (const std::exception& e) {
        panicked(job.jobID, job.traceID, e.what());
      }
      finish(ticket);
      lk.lock();
      continue;
    }
    // ...then the new ones.
    if (!q.arrivals.empty()) {
      const uint64_t ticket = q.arrivals.front();
      q.arrivals.pop_front();
      Job job = jobLocked(ticket);
      lk.unlock();
      announce(job);
      lk.lock();
      continue;
    }
    auto ready = [this] { return stopping_ || !queue_->arrivals.empty(); };
    if (q.deadlines.empty()) {
      cv_.wait(lk, ready);
    } else {
      // A copy: the entry may go while the lock is released.
      const TimePoint until = q.deadlines.begin()->first;
      cv_.wait_until(lk, until, ready);
    }
  }
}

void JobExecutor::announce(const Job& job) {
  const std::string& jobID = job.jobID;
  try {
    // A cancel that came before the job was announced.
    bool cancelled = cancelledByPhone(job.ticket);
    if (!cancelled) {
      auto r = store_->Get(jobID);
      cancelled = r && r->status == kJobCancelled;
    }
    if (cancelled) {
      QLOG("[job-exec] Job {} was cancelled before it ran", jobID);
      finish(job.ticket);
      return;
    }
    sendProgress(job.traceID, jobID, "accepted", "Job accepted, preparing...");
    QLOG("[job-exec] Job {} waiting for execution slot", jobID);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!slotTaken_) {
        takeSlotLocked(job.ticket);
        return;
      }
    }
    sendProgress(job.traceID, jobID, "accepted", "Waiting for previous task to finish...");
    std::lock_guard<std::mutex> g(mu_);
    Entry& e = queue_->entries.at(job.ticket);
    if (e.cancelled) {
      // Cancelled while the message above was on its way.
    } else if (!slotTaken_) {
      takeSlotLocked(job.ticket);
      return;
    } else {
      e.waiting = true;
      e.deadline = std::chrono::steady_clock::now() + slotWait;
      queue_->waiting.insert(job.ticket);
      queue_->deadlines.emplace(e.deadline, job.ticket);
      cv_.notify_all();
      return;
    }
  } catch (const std::exception& e) {
    panicked(jobID, job.traceID, e.what());
    finish(job.ticket);
    return;
  }
  QLOG("[job-exec] Job {} cancelled while waiting for execution slot", jobID);
  finish(job.ticket);
}

void JobExecutor::takeSlotLocked(uint64_t ticket) {
  slotTaken_ = true;
  queue_->entries.at(ticket).ctx = Context::withCancel(Context::background());
  next_ = ticket;
  cv_.notify_all();
}

void JobExecutor::releaseSlotLocked() {
  Queue& q = *queue_;
  if (q.waiting.empty()) {
    slotTaken_ = false;
    return;
  }
  const uint64_t ticket = *q.waiting.begin();
  unqueueLocked(ticket, q.entries.at(ticket));
  takeSlotLocked(ticket);
}

void JobExecutor::unqueueLocked(uint64_t ticket, Entry& e) {
  if (!e.waiting) return;
  e.waiting = false;
  queue_->waiting.erase(ticket);
  auto [from, to] = queue_->deadlines.equal_range(e.deadline);
  for (auto it = from; it != to; ++it) {
    if (it->second == ticket) {
      queue_->deadlines.erase(it);
      break;
    }
  }
}

void JobExecutor::runnerLoop() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [this] { return stopping_ || next_ != 0; });
    if (next_ == 0) return;
    Job job = jobLocked(std::exchange(next_, 0), /*forRun=*/true);
    lk.unlock();
    std::optional<std::string> fault;
    try {
      runGuarded(job);
    } catch (const std::exception& e) {
      fault = e.what();
    } catch (...) {
      fault = "unknown exception";
    }
    // The slot goes to the next job before the panic guard reports.
    lk.lock();
    releaseSlotLocked();
    lk.unlock();
    if (fault) panicked(job.jobID, job.traceID, *fault);
    job.ctx.reset();
    job.sub = {};
    finish(job.ticket);
    lk.lock();
  }
}

void JobExecutor::finish(uint64_t ticket) {
  bool drained = false;
  // Ends after the lock is released, once the entry's memory is freed.
  std::optional<LargeBufferScope> large;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = queue_->entries.find(ticket); it != queue_->entries.end()) {
      large = std::move(it->second.large);
      queue_->entries.erase(it);
    }
    if (--active_ == 0) {
      cv_.notify_all();
      drained = backlog_ >= kBacklogToTrim;
      backlog_ = 0;
      if (drained) {
        // The queue is empty: its containers and their pool start afresh,
        // the pool's pages going back to the system.
        queue_.reset();
        queueMemory_.release();
        queue_.emplace(&queueMemory_);
      }
    }
  }
  if (drained) returnFreeMemory();
}

bool JobExecutor::cancelledByPhone(uint64_t ticket) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = queue_->entries.find(ticket);
  return it != queue_->entries.end() && it->second.cancelled;
}

void JobExecutor::panicked(const std::string& jobID, const std::string& traceID,
                           const std::string& fault) {
  QLOG_LINES("[job-exec] PANIC in job {}: {}\n{}", logSafe(jobID), logSafe(fault), stackTrace());
  const std::string told = "Job panicked: " + fault;
  try {
    storeAndSendFailure(traceID, jobID, std::string(kPanicPrefix) + fault, told, false);
    return;
  } catch (const std::exception& e) {
    QLOG("[job-exec] Double panic in job {} recovery: {}", jobID, e.what());
  } catch (...) {
    QLOG("[job-exec] Double panic in job {} recovery: unknown exception", jobID);
  }
  Claims::Hold hold = claims_.acquire(jobID);
  sendError(hold, traceID, jobID, std::string(kJobErrorInternal), told, false);
}

void JobExecutor::runGuarded(const Job& job) {
  const std::string& jobID = job.jobID;
  const std::string& traceID = job.traceID;
  const JobSubmitPayload& sub = job.sub;
  Progress progress = [this, traceID, jobID](const std::string& stage, const std::string& detail) {
    sendProgress(traceID, jobID, stage, detail);
  };

  auto ctx =
      Context::withTimeout(job.ctx, sub.type == "app_build" ? appBuildDeadline : jobDeadline);
  struct CancelAtEnd {
    Context::Ptr ctx;
    ~CancelAtEnd() { ctx->cancel(); }
  } cancelAtEnd{ctx};

  (void)store_->Update(jobID, [](JobRecord& r) { r.status = std::string(kJobRunning); });
  progress("accepted", "Processing...");
  QLOG("[job-exec] Job {} executing (type={})", jobID, sub.type);

  Result<std::string> result = runKind(ctx, jobID, traceID, progress, sub);

  std::optional<Error> ctxErr = ctx->err();
  QLOG(
      "[job-exec] Job {} execution returned (err={}, errType={}, errIsNil={}, resultLen={}, "
      "ctxErr={})",
      jobID, result ? "<nil>" : result.error().message(), result ? "<nil>" : "quillor::Error",
      result.has_value(), result ? result->size() : 0, errText(ctxErr ? &*ctxErr : nullptr));

  if (cancelledByPhone(job.ticket)) {
    // The phone asked to stop: the job stays cancelled and nothing is sent.
    QLOG("[job-exec] Job {} stopped after cancellation", jobID);
    return;
  }
  if (!result) {
    Error err = result.error();
    if (ctxErr && ctxErr->is(kDeadlineExceeded)) err = err.wrap("job timed out");
    QLOG("[job-exec] Job {} has error — calling failJob: {}", jobID, err);
    failJob(traceID, jobID, err.message());
    return;
  }

  QLOG("[job-exec] Job {} — no error, persisting result ({} chars)", jobID, result->size());
  // Held from before the result is stored: no resume sends it meanwhile.
  Claims::Hold hold = claims_.acquire(jobID);
  JobRecord written;
  JobStore::KeepOutcome stored = store_->UpdateOrKeep(
      jobID,
      [text = *result](JobRecord& r, int64_t seq) {
        r.status = std::string(kJobCompleted);
        r.result_text = text;
        addEventForPhone(r, seq, kEventResult);
      },
      &written);
  if (!stored.status) {
    QLOG("[job-exec] Job {} — store.Update FAILED: {}", jobID, stored.status.error());
  } else {
    QLOG("[job-exec] Job {} — store.Update succeeded", jobID);
  }
  if (stored.kept) {
    // A result the phone gets must be on disk first, or a later start would
    // report the job failed: it goes out once the store has written it.
    QLOG("[job-exec] Job {} — result held until it can be stored", jobID);
    return;
  }
  logger_->LogResultPersisted(traceID, jobID);
  QLOG("[job-exec] Job {} — delivering result via sendResult", jobID);
  sendResult(hold, traceID, jobID, *result, stored.status ? written.events.back().seq : 0);
  QLOG("[job-exec] Job {} — execute() complete", jobID);
}

Result<std::string> JobExecutor::runKind(const Context::Ptr& ctx, const std::string& jobID,
                                         const std::string& traceID, const Progress& progress,
                                         const JobSubmitPayload& sub) {
  const std::string& t = sub.type;
  const bool known = t == "app_build" || t == "web_search" || t == "chat_message" ||
                     t == "image_analysis" || t == "knowledge_query";
  if (!known) return failf("unknown job type: {}", t);
  if (sub.query.empty()) return failf("empty query for job type {}", t);
  if (t == "app_build") {
    progress("accepted", "Building app");
    return executeAppBuild(ctx, progress, sub);
  }
  if (t == "web_search") return executeResearch(ctx, jobID, traceID, progress, sub);
  if (t == "chat_message") {
    progress("accepted", "Routing to AI backend");
    return executeChatMessage(ctx, jobID, traceID, progress, sub);
  }
  if (t == "image_analysis") {
    progress("accepted", "Analyzing image");
    return executeImageAnalysis(ctx, jobID, progress, sub);
  }
  progress("accepted", "Querying knowledge sources");
  return executeKnowledge(ctx, jobID, traceID, progress, sub);
}

Result<std::string> JobExecutor::executeResearch(const Context::Ptr& ctx, const std::string& jobID,
                                                 const std::string& traceID,
                                                 const Progress& progress,
                                                 const JobSubmitPayload& sub) {
  logger_->LogResearchStart(traceID, jobID);
  progress("searching", "Researching...");
  const auto started = clock_.now();
  Result<std::string> out = engines_.researcher
                                ? engines_.researcher->Research(ctx, sub.query, sub.context, jobID)
                                : fail("research engine not available");
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  logger_->LogResearchEnd(traceID, jobID, out ? "multi-backend" : "failed", ms);
  return out;
}

Result<std::string> JobExecutor::executeKnowledge(const Context::Ptr& ctx, const std::string& jobID,
                                                  const std::string& traceID,
                                                  const Progress& progress,
                                                  const JobSubmitPayload& sub) {
  std::vector<CapabilityEntry> tools;
  const std::shared_ptr<ExternalTools>& external = engines_.externalTools;
  if (external) tools = external->ToolsForCapability(kCapabilityKnowledge);
  if (tools.empty()) {
    QLOG("[job-exec] No knowledge tools available — falling back to research");
    progress("searching", "No knowledge tools, falling back to web search");
    return executeResearch(ctx, jobID, traceID, progress, sub);
  }
  QLOG("[job-exec] Knowledge query using {} tools", tools.size());
  progress("analyzing", fmt::format("Querying {} knowledge sources", tools.size()));
  boost::json::object params{{"arguments", boost::json::object{{"query", sub.query}}}};
  const RawJson paramsJSON(toJson(params));
  bool anyFailed = false;
  for (const CapabilityEntry& tool : tools) {
    ToolCallRoute r = external->RouteToolCall(ctx, tool.ToolName, paramsJSON);
    if (!r.handled) continue;
    if (!r.result) {
      QLOG("[job-exec] Knowledge tool {} failed: {}", tool.ToolName, r.result.error());
      anyFailed = true;
      continue;
    }
    return r.result->text();
  }
  if (!anyFailed) return failf("no knowledge results for query: {}", sub.query);
  QLOG("[job-exec] All knowledge tools failed — falling back to research");
  progress("searching", "Knowledge unavailable, searching web");
  return executeResearch(ctx, jobID, traceID, progress, sub);
}

Result<std::string> JobExecutor::executeChatMessage(const Context::Ptr& ctx,
                                                    const std::string& jobID,
                                                    const std::string& traceID,
                                                    const Progress& progress,
                                                    const JobSubmitPayload& sub) {
  const std::shared_ptr<TaskRouter>& router = engines_.taskRouter;
  const std::shared_ptr<AgentBackend>& agent = engines_.agent;
  if (!router || !agent) return fail("no agent backend available");
  TaskClassification c = router->Classify(ctx, sub.query);
  QLOG("[job-exec] Chat classified as: {} (caps: [{}])", c.Type, fmt::join(c.Capabilities, " "));
  if (c.Type == kTaskKnowledge) {
    progress("analyzing", "Routing to knowledge sources");
    return executeKnowledge(ctx, jobID, traceID, progress, sub);
  }
  if (c.Type == kTaskResearch) {
    progress("searching", "Starting research");
    return executeResearch(ctx, jobID, traceID, progress, sub);
  }
  progress("analyzing", "Processing with AI");
  return agent->HandleSync(ctx, sub.query, sub.context);
}

Result<std::string> JobExecutor::executeImageAnalysis(const Context::Ptr& ctx,
                                                      const std::string& jobID,
                                                      const Progress& progress,
                                                      const JobSubmitPayload& sub) {
  progress("analyzing", "Analyzing image");
  if (!engines_.imageAnalyzer) return fail("image analysis not available");
  return engines_.imageAnalyzer->AnalyzeImage(ctx, jobID, sub.query, "image/jpeg", sub.context);
}

Result<std::string> JobExecutor::executeAppBuild(const Context::Ptr& ctx, const Progress& progress,
                                                 const JobSubmitPayload& sub) {
  std::string name = "My App";
  if (auto v = parseJson(sub.context); v && v->is_object()) {
    if (const auto* n = v->as_object().if_contains("name");
        n && n->is_string() && !n->as_string().empty()) {
      name = std::string(n->as_string());
    }
  }
  if (!engines_.appBuilder) return fail("app builder not available");
  return engines_.appBuilder->Build(
      ctx, name, sub.query,
      [&progress](const std::string& stage, const std::string&, const std::string& detail) {
        progress(stage, detail);
      });
}

// ---- Messages to the phone --------------------------------------------------------

void JobExecutor::failJob(const std::string& traceID, const std::string& jobID,
                          const std::string& message) {
  QLOG("[job-exec] failJob called for {}: {}", jobID, quote(message));
  logger_->LogError(traceID, jobID, kJobErrorInternal, message);
  storeAndSendFailure(traceID, jobID, message, message, true);
}

void JobExecutor::storeAndSendFailure(const std::string& traceID, const std::string& jobID,
                                      const std::string& message, const std::string& sent,
                                      bool retryable) {
  // Held from before the failure is stored: no resume sends it meanwhile.
  Claims::Hold hold = claims_.acquire(jobID);
  JobRecord written;
  JobStore::KeepOutcome stored = store_->UpdateOrKeep(jobID, failure(message), &written);
  // Like a result, a failure reaches the phone once it is on disk.
  if (stored.kept) {
    QLOG("[job-exec] Job {} — failure held until it can be stored", jobID);
    return;
  }
  sendError(hold, traceID, jobID, std::string(kJobErrorInternal), sent, retryable,
            stored.status ? written.events.back().seq : 0);
}

void JobExecutor::reportKept(const JobRecord& written) {
  Claims::Hold hold = claims_.acquire(written.job_id);
  // Afresh: a resume may have sent it since the store wrote it.
  Result<JobRecord> now = store_->Get(written.job_id);
  if (!now) return;
  const JobRecord& r = *now;
  const std::vector<PhoneEvent> events = phoneEventsOf(r);
  const Vouched v = store_->VouchedNow();
  // The kept change added the job's latest outcome.
  for (size_t i = r.events.size(); i-- > 0;) {
    if (events[i].role != EventRole::kOutcome) continue;
    if (!phoneNeeds(phoneEventNow(r, i, v), v)) return;
    const JobEvent& ev = r.events[i];
    if (ev.type == kEventResult) {
      logger_->LogResultPersisted(r.trace_id, r.job_id);
      sendResult(hold, r.trace_id, r.job_id, r.result_text, ev.seq);
    } else {
      sendError(hold, r.trace_id, r.job_id, r.error_code, r.error_message, retryableFailure(r),
                ev.seq);
    }
    return;
  }
}

JobExecutor::Delivery JobExecutor::deliver(const Claims::Hold& hold, JobEnvelope env,
                                           const std::string& jobID, std::string_view eventType,
                                           int64_t eventSeq) {
  if (!hold.holds(jobID)) {
    // A sender without the job's claim could race another: nothing goes.
    QLOG("[job-exec] Not sending {} of job {}: its claim is not held", eventType, jobID);
    return Delivery{fail("job's claim not held")};
  }
  Delivery d{send(std::move(env))};
  if (!d.sent) return d;
  // The event now counts by this envelope's number: a resume from a number
  // at or above it on the same connection does not send it again.
  d.recorded = store_->MarkSent(jobID, eventType, eventSeq, *d.sent).has_value();
  if (eventSeq != 0) {
    std::lock_guard<std::mutex> g(unrecordedMu_);
    EventKey key{jobID, std::string(eventType), eventSeq};
    if (d.recorded) {
      unrecorded_.erase(key);
    } else {
      int64_t& n = unrecorded_[key];
      n = std::max(n, *d.sent);
    }
  }
  return d;
}

PhoneEvent JobExecutor::phoneEventNow(const JobRecord& r, size_t i, const Vouched& v) {
  PhoneEvent e = phoneEventsOf(r)[i];
  std::lock_guard<std::mutex> g(unrecordedMu_);
  auto it = unrecorded_.find(EventKey{r.job_id, r.events[i].type, r.events[i].seq});
  // As MarkSent would: no number below the settled mark counts.
  if (it != unrecorded_.end() && it->second >= v.from) {
    e.sent = e.sent.laterOf(SentSeq::sentAs(it->second));
  }
  return e;
}

bool JobExecutor::sendAccepted(const Claims::Hold& hold, const std::string& traceID,
                               const std::string& requestID, const std::string& jobID,
                               int64_t eventSeq) {
  Delivery d = deliver(
      hold,
      UnnumberedEnvelope(kMsgJobAccepted, traceID, requestID, JobAcceptedPayload{jobID, requestID}),
      jobID, kEventAccepted, eventSeq);
  if (!d.sent) QLOG("[job-exec] Failed to send accepted: {}", d.sent.error());
  return d.recorded;
}

void JobExecutor::sendProgress(const std::string& traceID, const std::string& jobID,
                               const std::string& stage, const std::string& detail) {
  logger_->LogProgress(traceID, jobID, stage, detail);
  (void)store_->UpdateNumbered(jobID, [&](JobRecord& r, int64_t seq) {
    r.last_event_seq = seq;
    r.events.push_back(JobEvent{seq, std::string(kEventProgress), stage, jobTimestampNow()});
  });
  JobProgressPayload p{jobID, stage, detail, 0};
  (void)send(UnnumberedEnvelope(kMsgJobProgress, traceID, "", p));
}

bool JobExecutor::sendResult(const Claims::Hold& hold, const std::string& traceID,
                             const std::string& jobID, const std::string& text, int64_t eventSeq) {
  QLOG("[job-exec] sendResult called for {} ({} chars)", jobID, text.size());
  int64_t seq = 0;
  (void)store_->UpdateNumbered(jobID, [&](JobRecord& r, int64_t n) {
    seq = n;
    // An acknowledgement that vouches for this result stands when it is sent
    // again; any other result is delivered, not acknowledged.
    std::optional<size_t> at = eventAt(r, kEventResult, eventSeq);
    if (r.delivery_state != kDeliveryAcked || !at || !r.events[*at].acked) {
      r.delivery_state = std::string(kDeliveryDelivered);
    }
    r.delivery_attempts++;
    r.last_event_seq = n;
  });
  logger_->LogDeliveryAttempt(traceID, jobID, seq);
  Delivery d = deliver(
      hold, UnnumberedEnvelope(kMsgJobResult, traceID, "", JobResultPayload{jobID, text, {}}),
      jobID, kEventResult, eventSeq);
  if (d.sent) return d.recorded;
  // Not connected, no number for the envelope (a full disk) or the write
  // failed: the chat brings the result, and the next resume sends it again.
  QLOG("[job-exec] Failed to send result via WS: {} — falling back to HTTP chat_reply",
       d.sent.error());
  auto deliverToChat = [this, jobID, text] {
    try {
      chatReply(jobID, text);
    } catch (const std::exception& e) {
      QLOG("[job-exec] Chat reply for job {} failed: {}", jobID, e.what());
    }
  };
  try {
    fallbacks_.start(deliverToChat);
  } catch (const std::system_error& e) {
    // No thread to be had: the result is delivered here, late rather than
    // never.
    QLOG("[job-exec] No task for the chat reply of job {} ({}): sending it now", jobID, e.what());
    deliverToChat();
  }
  return false;
}

bool JobExecutor::sendError(const Claims::Hold& hold, const std::string& traceID,
                            const std::string& jobID, const std::string& code,
                            const std::string& message, bool retryable, int64_t eventSeq) {
  return deliver(hold,
                 UnnumberedEnvelope(kMsgJobError, traceID, "",
                                    JobErrorPayload{jobID, code, message, retryable}),
                 jobID, kEventError, eventSeq)
      .recorded;
}

// ---- Claims ---------------------------------------------------------------------

JobExecutor::Claims::Hold JobExecutor::Claims::acquire(const std::string& jobID) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !held_.contains(jobID); });
  held_.insert(jobID);
  return Hold(*this, jobID);
}

void JobExecutor::Claims::release(const std::string& jobID) {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_.erase(jobID);
  }
  cv_.notify_all();
}

// ---- The retry loop ---------------------------------------------------------------

Status JobExecutor::resetForRetry(const Claims::Hold& hold, const std::string& jobID) {
  if (!hold.holds(jobID)) return fail("job's claim not held");
  return store_->ResetForRetry(jobID);
}

void JobExecutor::retryLoop(const Context::Ptr& ctx) {
  while (clock_.sleep(ctx, retryInterval)) retryPass();
}

void JobExecutor::retryPass() {
  std::vector<JobRecord> jobs = store_->ListRetryable(kMaxRetries, kRetryWindow);
  std::erase_if(jobs, [](const JobRecord& r) { return !retryableFailure(r); });
  if (!jobs.empty()) QLOG("[job-retry] Found {} failed jobs eligible for retry", jobs.size());
  for (const JobRecord& listed : jobs) {
    JobRecord r;
    {
      // The job's claim, like every sender of its events: an outcome being
      // stored and sent goes out before the retry voids it, never after.
      Claims::Hold hold = claims_.acquire(listed.job_id);
      Result<JobRecord> now = store_->Get(listed.job_id);
      if (!now || now->status != kJobFailed || now->retry_count != listed.retry_count) continue;
      r = std::move(*now);
      if (Status st = resetForRetry(hold, r.job_id); !st) {
        QLOG("[job-retry] Failed to reset job {}: {}", r.job_id, st.error());
        continue;
      }
    }
    QLOG("[job-retry] Retrying job {} (attempt {}/{}, type={})", r.job_id, r.retry_count + 1,
         kMaxRetries, r.type);
    RetryJob(r);
  }
}

}  // namespace quillor
