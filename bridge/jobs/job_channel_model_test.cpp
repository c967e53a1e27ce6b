// Random walks over the job channel, checked against a model of what the
// phone must get: the numbered promises of docs/job-channel.md, which each
// failure cites.
//
// Each walk runs the real job store, executor and link (WSClient) on a folder
// of its own, with a connection that the walk plays the phone on and fake
// clocks for the link's back-off, the store's retries of the changes it keeps
// and the executor's retry loop. From a seed it draws the phone's and the
// bridge's actions: submit a job (that answers or fails); read some of the
// frames in flight; acknowledge a job it knows (early, late, twice, on another
// connection) or not, or as soon as its outcome is written, while the bridge
// has yet to record that it went out; cancel one; drop the connection with
// frames in flight; dial again (or fail to); resume from its highest number or
// an older one, at once, after the welcome, late or never; submit and resume
// at once, so that a result may be on its way while the resume is handled;
// resume while the link drops and dials again at any point of the replay
// (between two resends, or while the replay's records are flushed); flood the
// link with photos while the worker is busy, acking and pinging meanwhile;
// acknowledge a job in a frame that reaches the link only after the job's
// outcome went out (a read that lags); kill the bridge and start it again on
// the same folder (its seq.mark lost or damaged meanwhile, or not); a pass of
// the retry loop; a full disk that comes and goes; time for the store to
// write what it kept. After every step it
// checks that no number is handed out twice, that numbers rise within a
// connection, that nothing at or below a number the phone resumed from goes
// out after that resume, that no outcome goes out but the job's outcome of the
// moment (never one a retry made void, never blank), and that no acceptance or
// outcome goes twice on one connection; and that an outcome the phone
// acknowledged as it read it goes again only after a resume from below its
// number. Now and then, and at the end, it lets the bridge settle (disk back,
// kept changes written, a new connection, the phone resuming) and checks that
// every job the phone did not cancel has reached it: its acceptance and its
// outcome, unless the phone acknowledged it while they were on their way to it
// (which the bridge cannot tell from an acknowledgement of what it had).
//
// The test command runs a short batch (kShards × kWalksInBatch walks of
// kStepsPerWalk steps, from seeds drawn for the run); QUILLOR_JOB_WALKS
// (walks per shard), QUILLOR_JOB_WALK_STEPS and QUILLOR_JOB_WALK_SEED (the
// first seed) make a longer one. A failure prints its seed and the walk's
// last steps; a seed that once failed stays in kFoundSeeds.
// Replaying a seed replays its actions; where two threads of the bridge send
// at once, the order of their frames may differ from one run to the next.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "bridge/jobs/job_executor.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/jobs/ws_client.h"
#include "bridge/link/bridge.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engines.h"
#include "tests/support/sanitized_build.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;

// Seeds that found a fault once (of the bridge or of the walk); each runs in
// every batch, in shard 0.
//   174 (60 steps): a resume skipped a resend that was on its way by an
//     envelope the full disk kept the store from recording, and settled past
//     it, so that a later resume took it for one the phone had.
//   1354 (60 steps): the walk lowered seq.mark to the last connection's
//     start, which a bridge may leave; it now lowers it below what is
//     recorded.
//   1488064353 (30 steps): the phone acknowledged a result as it read it,
//     before the bridge had recorded that it went out; the ack vouched for
//     nothing, and the next connection's resume sent the result again.
// The first two found their faults before the phone acknowledged at once;
// they run without it, and all three without the floods, the lagging reads
// and the redials during a replay, so that they walk as they did.
struct FoundSeed {
  uint64_t seed;
  int steps;
  bool ackAtOnce = true;
  bool lineAndReplayActors = true;
};
constexpr FoundSeed kFoundSeeds[] = {
    {174, 60, false, false}, {1354, 60, false, false}, {1488064353, 30, true, false}};

// The sanitized build runs a walk some thirty times slower: it runs an
// eighth of the batch.
constexpr bool kSanitized = testing::kSanitizedBuild;

// The test command's batch: kShards × kWalksInBatch walks of kStepsPerWalk
// steps each. A shard of the batch starts no walk after kShardTime (however
// busy the machine, it ends well within its time limit), and says how many
// it ran.
constexpr int kShards = 8;
constexpr int kWalksInBatch = kSanitized ? 16 : 128;
constexpr int kStepsPerWalk = 30;
constexpr auto kShardTime = std::chrono::seconds(180);

// What the link's worker line holds in a walk (the bridge's holds 64 MiB),
// and the photos of a flood: a few go in line, the rest are refused.
constexpr size_t kWalkLineBytes = 64 * 1024;
constexpr size_t kWalkPhotoBytes = 20 * 1024;

// Whether this thread is the link's worker handling a resume (its replay).
thread_local bool tlsInReplay = false;

// True as soon as `done()` is (looking again after a few microseconds, then
// less and less often: a walk waits thousands of times, mostly briefly);
// false when it is still false after `limit`.
template <class F>
bool soon(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(1000));
  }
  return true;
}

// File operations without syncs (a walk writes thousands of files), whose
// creations and writes fail while the disk is full.
class WalkFileOps : public FileOps {
 public:
  std::atomic<bool> full{false};
  Result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (full) return std::unexpected(errnoError(ENOSPC));
    return FileOps::createExclusive(path, mode);
  }
  Status writeAll(int fd, std::string_view data) override {
    if (full) return std::unexpected(errnoError(ENOSPC));
    return FileOps::writeAll(fd, data);
  }
  Status sync(int fd) override {
    // The replay's records are flushed (its journal, not resume.mark): a
    // step the walk chose runs first.
    if (tlsInReplay && journal(fd)) {
      std::function<void()> step;
      {
        std::lock_guard<std::mutex> g(mu_);
        step = std::exchange(inReplayFlush_, nullptr);
      }
      if (step) step();
    }
    return {};
  }
  Status syncDir(const std::string&) override { return {}; }
  /// Whether `fd` is open on the store's journal.
  static bool journal(int fd) {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return !ec && path.filename().string().starts_with("journal.");
  }
  /// Runs `step` at the next sync of a replay's records.
  void atReplayFlush(std::function<void()> step) {
    std::lock_guard<std::mutex> g(mu_);
    inReplayFlush_ = std::move(step);
  }

 private:
  std::mutex mu_;
  std::function<void()> inReplayFlush_;  // guarded by mu_
};

// The phone's end of one connection. What the link writes stays in flight
// until the walk delivers it; what the phone sends is read by the link's
// task in order. Closing it (either end) loses what is in flight.
class PhoneConnection : public WSConnection {
 public:
  Result<std::string> read(const Context::Ptr& ctx) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      reading_ = true;
    }
    cv_.notify_all();
    waitCondition(ctx, mu_, cv_, [&] { return closed_ || !inbound_.empty(); });
    std::lock_guard<std::mutex> g(mu_);
    reading_ = false;
    if (closed_ || inbound_.empty()) return fail("read: connection closed");
    std::string m = std::move(inbound_.front());
    inbound_.pop_front();
    return m;
  }
  /// Sees each frame as it is written; true when it has pushed an answer
  /// that the link's task is to read before the write completes. Set before
  /// the connection is handed to the link.
  std::function<bool(PhoneConnection&, const std::string&)> onWrite;

  std::unique_ptr<PendingWrite> queueWrite(std::string text) override {
    bool open;
    {
      std::lock_guard<std::mutex> g(mu_);
      open = !closed_;
      if (open) written_.push_back(text);
    }
    const bool answered = open && onWrite && onWrite(*this, text);
    return std::make_unique<Done>(open, answered ? this : nullptr);
  }
  void close() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  void push(std::string text) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      (lagging_ ? lagged_ : inbound_).push_back(std::move(text));
    }
    cv_.notify_all();
  }
  /// A read that lags: what the phone sends from now on reaches the link
  /// only once the lag ends.
  void lag(bool on) {
    {
      std::lock_guard<std::mutex> g(mu_);
      lagging_ = on;
      if (!on) {
        for (std::string& t : lagged_) inbound_.push_back(std::move(t));
        lagged_.clear();
      }
    }
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }
  /// The link's task waits for the phone's next message: every one sent
  /// has been handled.
  bool idle() {
    std::lock_guard<std::mutex> g(mu_);
    return !closed_ && reading_ && inbound_.empty();
  }
  /// What the link wrote from the `from`th frame on.
  std::vector<std::string> written(size_t from) {
    std::lock_guard<std::mutex> g(mu_);
    if (from >= written_.size()) return {};
    return {written_.begin() + static_cast<std::ptrdiff_t>(from), written_.end()};
  }

 private:
  class Done : public PendingWrite {
   public:
    Done(bool ok, PhoneConnection* answered) : ok_(ok), answered_(answered) {}
    Status wait(std::chrono::steady_clock::duration) override {
      if (!ok_) return fail("ws: write: connection closed");
      // The phone's answer reaches the link's task before the writer learns
      // that its frame went out: the link has taken it, and is a moment into
      // handling it.
      if (answered_ != nullptr) {
        soon([&] { return answered_->taken(); }, std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return {};
    }

   private:
    bool ok_;
    PhoneConnection* answered_;
  };

  bool taken() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_ || inbound_.empty();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;              // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool lagging_ = false;              // guarded by mu_
  std::deque<std::string> inbound_;   // guarded by mu_
  std::deque<std::string> lagged_;    // guarded by mu_
  std::vector<std::string> written_;  // guarded by mu_
};

// A frame the link wrote, as the model sees it.
struct Frame {
  int conn = 0;
  JobEnvelope env;
  std::string job;   // the job it is about; "" for welcomes, resumes
  std::string what;  // "accepted", "result:<text>", "error:<code>:<message>"
};

// The job a frame is about and what it says of it, as the model writes it:
// "accepted", "result:<text>", "error:<code>:<message>"; "" for the rest.
std::pair<std::string, std::string> aboutJob(const JobEnvelope& env) {
  if (env.type == kMsgJobAccepted) {
    JobAcceptedPayload p;
    (void)env.DecodePayload(p);
    return {p.job_id, "accepted"};
  }
  if (env.type == kMsgJobResult) {
    JobResultPayload p;
    (void)env.DecodePayload(p);
    return {p.job_id, "result:" + p.result_text};
  }
  if (env.type == kMsgJobError) {
    JobErrorPayload p;
    (void)env.DecodePayload(p);
    return {p.job_id, "error:" + p.error_code + ":" + p.message};
  }
  return {};
}

// What a job's outcome is to the model.
std::string outcomeOf(const JobRecord& r) {
  if (r.status == kJobCompleted) return "result:" + r.result_text;
  if (r.status == kJobFailed) return "error:" + r.error_code + ":" + r.error_message;
  return "";
}

class Walk {
 public:
  Walk(uint64_t seed, int steps, bool ackAtOnce, bool lineAndReplayActors)
      : steps_(steps),
        ackAtOnceWeight_(ackAtOnce ? 3 : 0),
        newActors_(lineAndReplayActors ? 1 : 0),
        rng_(seed) {}
  ~Walk() { stop(); }

  /// Runs the walk; the first fault found, or "".
  std::string run() {
    b_ = newBridge("http://127.0.0.1:1", "");
    logger_ = NewJobLoggerIn(dir_.file("logs")).value();
    engines_.researcher = std::make_shared<testing::FnResearcher>(
        [this](const Context::Ptr&, const std::string& q) -> Result<std::string> {
          int attempt;
          {
            std::lock_guard<std::mutex> g(mu_);
            attempt = ++attempts_[q];
          }
          if (q.starts_with("slow")) {
            // Answers once the walk lets it (ackHandledLate).
            std::unique_lock<std::mutex> lk(mu_);
            gateCv_.wait(lk, [&] { return !holdEngine_; });
          }
          if (q.starts_with("fail")) return failf("{} broke (run {})", q, attempt);
          return fmt::format("{} answered (run {})", q, attempt);
        });
    seqCounter.store(0);
    if (!start()) return fault_;
    for (int step = 0; step < steps_ && fault_.empty(); ++step) {
      act();
      if (fault_.empty()) check();
    }
    if (fault_.empty()) settleAndCheck();
    stop();
    return fault_;
  }

  /// The walk's last steps, for a failure's message.
  std::string trail() const {
    std::string out;
    const size_t from = trail_.size() > 40 ? trail_.size() - 40 : 0;
    for (size_t i = from; i < trail_.size(); ++i) out += "  " + trail_[i] + "\n";
    return out;
  }

 private:
  // ---- The bridge ----------------------------------------------------------------

  bool start() {
    auto store = NewJobStore(dir_.file("jobs"), storeClock_, ops_, std::chrono::hours(1));
    if (!store) return faulted("open store: " + store.error().message());
    store_ = *store;
    (void)store_->FailStaleRunning();
    root_ = Context::withCancel(Context::background());
    link_ = std::make_unique<WSClient>(*b_, linkClock_, kWalkLineBytes);
    link_->reprobe = [](const Context::Ptr&) {};
    link_->recordStart = [s = store_.get()](int64_t first) { return s->NoteLinkStart(first); };
    link_->dial = [this](const Context::Ptr&, const std::string&,
                         const WSDialOptions&) -> Result<std::shared_ptr<WSConnection>> {
      std::lock_guard<std::mutex> g(mu_);
      ++dials_;
      if (!reachable_) return fail("dial tcp: connection refused");
      auto c = std::make_shared<PhoneConnection>();
      c->onWrite = [this](PhoneConnection& conn, const std::string& text) {
        return ackAsWritten(conn, text);
      };
      conns_.push_back(c);
      return std::shared_ptr<WSConnection>(c);
    };
    exec_ = std::make_unique<JobExecutor>(*b_, store_, logger_, engines_, execClock_);
    exec_->send = [this, l = link_.get()](JobEnvelope env) {
      if (tlsInReplay) redialBeforeResend();
      if (env.type == kMsgJobResult || env.type == kMsgJobError) {
        const std::string job = aboutJob(env).first;
        if (env.type == kMsgJobError && retryWhileSending_.exchange(false)) {
          // A retry pass between storing the failure and sending it: it
          // waits for the job's claim (promise 7).
          retrying_ =
              std::thread([this] { (void)execClock_.cycleSleeper(std::chrono::minutes(10)); });
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Result<JobRecord> r = store_->Get(job);
        std::string outcome = r ? (r->status == kJobCancelled ? "*" : outcomeOf(*r)) : "";
        Result<int64_t> sent = l->Send(std::move(env));
        if (sent) {
          std::lock_guard<std::mutex> g(mu_);
          atSend_[*sent] = std::move(outcome);
        }
        return sent;
      }
      return l->Send(std::move(env));
    };
    exec_->cannotNumber = [l = link_.get()](const Error& why) { l->cannotNumber(why); };
    exec_->chatReply = [](const std::string&, const std::string&) {};
    exec_->slotWait = std::chrono::hours(1);
    link_->onMessage = [this, e = exec_.get()](JobEnvelope&& env, const ReadStamp& read) {
      {
        // Acks held back: handled late, after what went out since they were
        // read (ackHandledLate); and everything, while the worker is busy
        // (flood).
        std::unique_lock<std::mutex> lk(mu_);
        gateCv_.wait(lk, [&] { return !holdWorker_ && (!holdAcks_ || env.type != kMsgJobAck); });
      }
      tlsInReplay = env.type == kMsgWSResume;
      e->HandleMessage(std::move(env), read);
      tlsInReplay = false;
    };
    const uint64_t dials = dialCount();
    linkThread_ = std::thread([this, root = root_] { link_->Run(root); });
    retryThread_ = std::thread([this, root = root_] { exec_->retryLoop(root); });
    // The link dials at once.
    if (!soon([&] { return dialCount() > dials; }, 60s)) {
      return faulted("the link did not dial");
    }
    return settle();
  }

  void stop() {
    if (!root_) return;
    openGates();
    if (retrying_.joinable()) retrying_.join();
    root_->cancel();
    if (linkThread_.joinable()) linkThread_.join();
    if (retryThread_.joinable()) retryThread_.join();
    exec_.reset();
    link_.reset();
    store_.reset();
    root_.reset();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : conns_) c->close();
  }

  uint64_t dialCount() {
    std::lock_guard<std::mutex> g(mu_);
    return dials_;
  }
  std::shared_ptr<PhoneConnection> current() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.empty() ? nullptr : conns_.back();
  }
  int currentIndex() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(conns_.size()) - 1;
  }
  bool connected() {
    auto c = current();
    return c && !c->closed();
  }

  // The link waits: for the phone's next message on an open connection, or
  // between connections.
  bool linkQuiet() {
    if (link_->unhandled() > 0) return false;
    auto c = current();
    if (c && !c->closed()) {
      if (c->idle()) return link_->unhandled() == 0;
    }
    return linkClock_.sleepers() > 0 && (!c || c->closed()) && link_->unhandled() == 0;
  }

  // Waits until the bridge has done what the last action started.
  bool settle() {
    for (int round = 0; round < 3; ++round) {
      if (!soon([&] { return linkQuiet(); }, 60s)) {
        return faulted("the link never came to rest");
      }
      exec_->waitIdle();
    }
    return true;
  }

  // ---- Actions -------------------------------------------------------------------

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }

  void note(std::string what) { trail_.push_back(std::move(what)); }

  void act() {
    struct Choice {
      int weight;
      void (Walk::*action)();
    };
    const Choice choices[] = {
        {10, &Walk::submit},
        {16, &Walk::deliver},
        {8, &Walk::ack},
        {ackAtOnceWeight_, &Walk::submitAckingAtOnce},
        {4, &Walk::ackHandledLate},
        {3 * newActors_, &Walk::flood},
        {2 * newActors_, &Walk::ackReadLate},
        {4 * newActors_, &Walk::resumeWhileRedialling},
        {2, &Walk::retryAnyTime},
        {2, &Walk::cancel},
        {5, &Walk::drop},
        {6, &Walk::up},
        {7, &Walk::resume},
        {3, &Walk::submitAndResume},
        {2, &Walk::restart},
        {3, &Walk::retryPass},
        {3, &Walk::toggleDisk},
        {4, &Walk::timePasses},
        {1, &Walk::settleAndCheck},
    };
    int total = 0;
    for (const Choice& c : choices) total += c.weight;
    int r = pick(total);
    for (const Choice& c : choices) {
      if (r < c.weight) {
        (this->*c.action)();
        return;
      }
      r -= c.weight;
    }
  }

  // Sends `type` with `payload` on the current connection, when there is
  // one, and waits for the bridge to handle it.
  bool fromPhone(std::string_view type, const std::string& payload, bool wait = true) {
    auto c = current();
    if (!c || c->closed()) return false;
    c->push(phoneFrame(type, payload));
    if (wait) settle();
    return true;
  }

  std::string phoneFrame(std::string_view type, const std::string& payload) {
    JobEnvelope env;
    env.type = std::string(type);
    env.seq = ++phoneSeq_;
    env.trace_id = "t-phone";
    env.payload = RawJson(payload);
    return encodeEnvelope(env);
  }

  // The phone submits a job and acknowledges its outcome the moment the
  // link writes it, before the bridge has recorded that it went out.
  void submitAckingAtOnce() {
    if (!connected()) return;
    const bool full = ops_.full;
    ackAtOnce_ = true;
    fromPhone(kMsgJobSubmit, submitPayload());
    ackAtOnce_ = false;
    std::vector<std::pair<std::string, int64_t>> acked;
    {
      std::lock_guard<std::mutex> g(mu_);
      acked.swap(ackedAtOnce_);
    }
    for (const auto& [what, seq] : acked) {
      note(fmt::format("  ack of {} (sent as {}) as it came", what, seq));
      // On a full disk neither the ack nor the send may be recorded.
      if (!full) ackedOnReading_.try_emplace(what, seq);
    }
    // Then it reads everything, as a phone that answers at once does.
    deliverFrames(SIZE_MAX);
  }

  // On the link's writer: answers an outcome with its ack at once, while
  // submitAckingAtOnce runs.
  bool ackAsWritten(PhoneConnection& conn, const std::string& text) {
    if (!ackAtOnce_) return false;
    auto env = decodeEnvelope(std::string(text));
    if (!env || (env->type != kMsgJobResult && env->type != kMsgJobError)) return false;
    const auto [job, what] = aboutJob(*env);
    {
      std::lock_guard<std::mutex> g(mu_);
      ackedAtOnce_.emplace_back(job + " " + what, env->seq);
    }
    conn.push(phoneFrame(kMsgJobAck, R"({"job_id":")" + job + R"("})"));
    return true;
  }

  void openGates() {
    {
      std::lock_guard<std::mutex> g(mu_);
      holdAcks_ = false;
      holdEngine_ = false;
      holdWorker_ = false;
    }
    gateCv_.notify_all();
  }

  // The phone acks a job before it has an outcome; the bridge handles the
  // ack only after the outcome went out (a slow handler, or a queue of
  // envelopes ahead of it). Meanwhile the phone pings and drops the
  // connection when the pong is late (promise 5), or drops it anyway: the
  // ack that was read is still handled (promise 6), and vouches for nothing
  // that went out after it was read (promise 3).
  // The phone submits a job that answers only once the walk lets it
  // (holdEngine_), and reads its acceptance: the job's id, or "" when the
  // connection went first (the gates are then open again).
  std::string submitSlow(const std::shared_ptr<PhoneConnection>& c, const std::string& what) {
    {
      std::lock_guard<std::mutex> g(mu_);
      holdEngine_ = true;
    }
    const std::string query = "slow-" + std::to_string(++queries_);
    note("submit " + query + ", " + what);
    c->push(phoneFrame(kMsgJobSubmit,
                       toJson(boost::json::object{
                           {"type", "web_search"}, {"query", query}, {"conversation_id", "c"}})));
    std::string id;
    soon([&] {
      if (id.empty()) {
        for (const indexEntry& row : store_->indexSnapshot()) {
          Result<JobRecord> r = store_->Get(row.job_id);
          if (r && r->query == query) id = r->job_id;
        }
      }
      collect();
      for (const Frame& f : frames_[currentIndex()]) {
        if (f.job == id && f.what == "accepted") return true;
      }
      return c->closed();
    });
    if (c->closed()) id.clear();
    if (id.empty()) {
      openGates();
      settle();
      return "";
    }
    deliverFrames(SIZE_MAX);
    return id;
  }

  void letEngineGo() {
    {
      std::lock_guard<std::mutex> g(mu_);
      holdEngine_ = false;
    }
    gateCv_.notify_all();
  }

  void ackHandledLate() {
    auto c = current();
    if (!c || c->closed() || ops_.full) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      holdAcks_ = true;
    }
    const std::string id = submitSlow(c, "ack it before it answers; the ack is handled late");
    if (id.empty()) return;
    // The phone has read the acceptance; it acks.
    const size_t before = c->written(0).size();
    c->push(phoneFrame(kMsgJobAck, R"({"job_id":")" + id + R"("})"));
    // Read at once, though the ack waits to be handled.
    c->push(R"({"ping":1})");
    if (!pongSince(c, before)) {
      faulted("a ping waited for the handling of what came before it (promise 5)");
      openGates();
      return;
    }
    letEngineGo();
    // The outcome goes out before the ack is handled.
    exec_->waitIdle();
    if (chance(40)) {
      note("  drop connection " + std::to_string(currentIndex()) + " before the ack is handled");
      collect();
      c->close();
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      holdAcks_ = false;
    }
    gateCv_.notify_all();
    settle();
  }

  // Whether a pong is among what the link wrote on `c` from the `from`th
  // frame on, waiting for it (or for the connection to end).
  bool pongSince(const std::shared_ptr<PhoneConnection>& c, size_t from) {
    return soon([&] {
      for (const std::string& w : c->written(from)) {
        if (w == R"({"pong":true})") return true;
      }
      return c->closed();
    });
  }

  // The refusals among what the link wrote on `c` from the `from`th frame
  // on: a job.error naming no job. A fault unless each is retryable and says
  // why.
  size_t refusalsSince(const std::shared_ptr<PhoneConnection>& c, size_t from) {
    size_t n = 0;
    for (std::string& w : c->written(from)) {
      auto env = decodeEnvelope(std::move(w));
      if (!env || env->type != kMsgJobError) continue;
      JobErrorPayload p;
      if (!env->DecodePayload(p) || !p.job_id.empty()) continue;
      ++n;
      if (!p.retryable || p.message != kLineFullMessage) {
        faulted("a refusal that the phone may not send again: " + env->payload.text() +
                " (promise 5)");
      }
    }
    return n;
  }

  // The phone floods the link with photos while the worker is busy, acking
  // a job that has no outcome yet and pinging meanwhile. The reading task
  // reads on: it answers the ping at once and refuses at once what the
  // worker's line cannot hold, and whatever it took is handled (promise 5);
  // the ack, read before the job's outcome went out, vouches for nothing of
  // it, however late the worker handles it (promise 3).
  void flood() {
    auto c = current();
    if (!c || c->closed() || ops_.full) return;
    const std::string id = submitSlow(c, "then flood the link while the worker is busy");
    if (id.empty()) return;
    {
      std::lock_guard<std::mutex> g(mu_);
      holdWorker_ = true;
    }
    const size_t jobsBefore = store_->indexSnapshot().size();
    const size_t from = c->written(0).size();
    const int photos = 2 + pick(6);
    note(fmt::format("  {} photos, an ack of {} and a ping", photos, id));
    for (int i = 0; i < photos; ++i) {
      c->push(phoneFrame(kMsgJobSubmit, toJson(boost::json::object{
                                            {"type", "web_search"},
                                            {"query", "photo-" + std::to_string(++queries_)},
                                            {"context", std::string(kWalkPhotoBytes, 'A')},
                                            {"conversation_id", "c"}})));
    }
    c->push(phoneFrame(kMsgJobAck, R"({"job_id":")" + id + R"("})"));
    c->push(R"({"ping":2})");
    if (!pongSince(c, from)) {
      faulted("a ping waited behind a flood the worker could not keep up with (promise 5)");
      openGates();
      return;
    }
    // The job's outcome goes out while the ack waits for the worker.
    letEngineGo();
    soon([&] {
      collect();
      for (const Frame& f : frames_[currentIndex()]) {
        if (f.job == id && f.what != "accepted") return true;
      }
      return c->closed();
    });
    const size_t refused = refusalsSince(c, from);
    if (chance(30)) {
      note("  drop connection " + std::to_string(currentIndex()) + " before the flood is handled");
      collect();
      c->close();
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      holdWorker_ = false;
    }
    gateCv_.notify_all();
    settle();
    note(fmt::format("  {} photos refused", refused));
    const size_t taken = store_->indexSnapshot().size() - jobsBefore;
    if (taken + refused != static_cast<size_t>(photos)) {
      faulted(fmt::format("of {} photos {} were refused and {} taken (promise 5)", photos, refused,
                          taken));
      return;
    }
    Result<JobRecord> r = store_->Get(id);
    if (!r) return;
    for (const JobEvent& e : r->events) {
      if (e.acked && (e.type == kEventResult || e.type == kEventError)) {
        faulted(
            fmt::format("an ack read before the {} of job {} went out vouched for it "
                        "(promise 3)",
                        e.type, id));
      }
    }
  }

  // A read that lags: the phone acks a job before it has an outcome, and the
  // frame reaches the link only once the outcome went out. The link cannot
  // tell it from an ack of what the phone had: the model counts the outcome
  // as vouched for (promise 3's limit). Meanwhile a ping waits too.
  void ackReadLate() {
    auto c = current();
    if (!c || c->closed() || ops_.full) return;
    const std::string id = submitSlow(c, "ack it before it answers; the ack reaches the link late");
    if (id.empty()) return;
    c->lag(true);
    c->push(phoneFrame(kMsgJobAck, R"({"job_id":")" + id + R"("})"));
    c->push(R"({"ping":3})");
    letEngineGo();
    exec_->waitIdle();
    collect();
    const int conn = currentIndex();
    for (size_t i = delivered_[conn]; i < frames_[conn].size(); ++i) {
      const Frame& f = frames_[conn][i];
      if (f.job == id) phone_[id].vouched.insert(f.what);
    }
    const size_t from = c->written(0).size();
    c->lag(false);
    if (!pongSince(c, from)) faulted("a ping read late went unanswered (promise 5)");
    settle();
  }

  // On the link's worker, before a resend of a replay: drops the
  // connection and dials again when the walk chose this resend.
  void redialBeforeResend() {
    const int at = redialAt_.load();
    if (at < 0) return;
    if (at > 0) {
      redialAt_ = at - 1;
      return;
    }
    redialAt_ = -2;
    redial("before a resend");
  }

  // On the link's worker: the connection drops, and the link dials again
  // and welcomes the phone on a new one, while the worker waits.
  void redial(const std::string& when) {
    auto c = current();
    if (!c || c->closed()) return;
    const uint64_t dials = dialCount();
    c->close();
    reachable_ = true;
    const bool up = linkClock_.advanceWhenSleeping(60s) && soon([&] {
                      auto now = current();
                      return dialCount() > dials && now != c && !now->written(0).empty();
                    });
    std::lock_guard<std::mutex> g(mu_);
    redialed_ = fmt::format("  the connection dropped {} and the link {}", when,
                            up ? "dialled again" : "did not dial again in time");
  }

  // The phone resumes, and the link drops and dials again at a point of the
  // replay the walk draws: before one of its resends, or while its records
  // are flushed. What went out on the lost connection comes again on a
  // later one (promise 8).
  void resumeWhileRedialling() {
    // On a full disk no connection can begin.
    if (!connected() || ops_.full) return;
    if (chance(30)) {
      note("the link drops while the replay's records are flushed");
      ops_.atReplayFlush([this] { redial("during the replay's flush"); });
    } else {
      redialAt_ = pick(4);
      note(fmt::format("the link drops before the replay's resend {}", redialAt_.load()));
    }
    resume();
    redialAt_ = -2;
    ops_.atReplayFlush(nullptr);
    std::string what;
    {
      std::lock_guard<std::mutex> g(mu_);
      what.swap(redialed_);
    }
    note(what.empty() ? "  the replay ended first" : what);
  }

  // A retry pass at any moment: while a failing job is being run, stored and
  // sent, without waiting for the executor to go idle.
  void retryAnyTime() {
    if (!connected()) return;
    note("retry pass while a failing job runs");
    const std::string query = "fail-" + std::to_string(++queries_);
    note("submit " + query);
    retryWhileSending_ = chance(50);
    fromPhone(kMsgJobSubmit,
              toJson(boost::json::object{
                  {"type", "web_search"}, {"query", query}, {"conversation_id", "c"}}),
              false);
    if (!retryWhileSending_) {
      if (!execClock_.cycleSleeper(std::chrono::minutes(10))) {
        faulted("the retry loop did not run");
        return;
      }
    }
    settle();
    retryWhileSending_ = false;
    if (retrying_.joinable()) retrying_.join();
    settle();
  }

  std::string submitPayload() {
    const std::string query = (chance(25) ? "fail-" : "ok-") + std::to_string(++queries_);
    note("submit " + query);
    return toJson(
        boost::json::object{{"type", "web_search"}, {"query", query}, {"conversation_id", "c"}});
  }

  void submit() {
    if (!connected()) return;
    fromPhone(kMsgJobSubmit, submitPayload());
  }

  void submitAndResume() {
    if (!connected()) return;
    fromPhone(kMsgJobSubmit, submitPayload(), false);
    resume();
  }

  // The phone reads some of the frames in flight, or all.
  void deliver() { deliverFrames(chance(30) ? SIZE_MAX : static_cast<size_t>(1 + pick(5))); }

  void deliverFrames(size_t n) {
    if (!connected()) return;
    collect();
    const int conn = currentIndex();
    size_t got = 0;
    while (got < n && delivered_[conn] < frames_[conn].size()) {
      const Frame& f = frames_[conn][delivered_[conn]++];
      ++got;
      highest_ = std::max(highest_, f.env.seq);
      seen_.push_back(f.env.seq);
      if (f.job.empty()) continue;
      phone_[f.job].known = true;
      phone_[f.job].got.insert(f.what);
    }
    if (got > 0) note(fmt::format("deliver {} on connection {}", got, conn));
  }

  std::string knownJob() {
    std::vector<std::string> ids;
    for (const auto& [id, p] : phone_) {
      if (p.known) ids.push_back(id);
    }
    if (ids.empty()) return "";
    return ids[static_cast<size_t>(pick(static_cast<int>(ids.size())))];
  }

  void ack() {
    if (!connected()) return;
    const std::string id = knownJob();
    if (id.empty()) return;
    if (chance(15)) {
      note("ack of " + id + " lost");
      return;
    }
    // What is on its way to the phone on this connection: the bridge cannot
    // tell an acknowledgement of it from one of what the phone had.
    collect();
    const int conn = currentIndex();
    for (size_t i = delivered_[conn]; i < frames_[conn].size(); ++i) {
      const Frame& f = frames_[conn][i];
      if (f.job == id) phone_[id].vouched.insert(f.what);
    }
    note("ack " + id);
    fromPhone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
  }

  void cancel() {
    if (!connected()) return;
    const std::string id = knownJob();
    if (id.empty()) return;
    note("cancel " + id);
    fromPhone(kMsgJobCancel, R"({"job_id":")" + id + R"("})");
  }

  void drop() {
    auto c = current();
    if (!c || c->closed()) return;
    note("drop connection " + std::to_string(currentIndex()));
    collect();
    c->close();
    settle();
  }

  void up() {
    if (connected()) return;
    reachable_ = chance(90);
    note(reachable_ ? "dial" : "dial, refused");
    const uint64_t dials = dialCount();
    if (!linkClock_.advanceWhenSleeping(60s)) {
      faulted("the link is not waiting to dial");
      return;
    }
    if (!soon([&] { return dialCount() > dials; }, 60s)) {
      faulted("the link did not dial");
      return;
    }
    // Its welcome, or the next wait.
    settle();
  }

  void resume() {
    if (!connected()) return;
    int64_t from = highest_;
    if (!seen_.empty() && chance(25)) {
      from = seen_[static_cast<size_t>(pick(static_cast<int>(seen_.size())))];
    }
    note(fmt::format("resume from {} on connection {}", from, currentIndex()));
    collect();  // what went out before the resume
    floor_ = std::max(floor_, from);
    lastFrom_ = from;
    fromPhone(kMsgWSResume, fmt::format(R"({{"last_event_seq":{}}})", from));
  }

  void restart() {
    collect();
    note("kill and start again");
    stop();
    seqCounter.store(0);
    const std::string mark = dir_.file("jobs") + "/seq.mark";
    switch (pick(6)) {
      case 0:
        note("  seq.mark lost");
        std::filesystem::remove(mark);
        break;
      case 1:
        note("  seq.mark garbled");
        testing::writeFile(mark, "zz\n");
        break;
      case 2: {
        // Below a number recorded beside it, so that the bridge can tell:
        // a mark that lies within what it recorded cannot be told from a
        // sound one.
        const int64_t recorded = highestRecorded();
        if (recorded <= 0) break;
        const int64_t lowered = std::uniform_int_distribution<int64_t>(0, recorded - 1)(rng_);
        note(fmt::format("  seq.mark lowered to {}", lowered));
        testing::writeFile(mark, std::to_string(lowered) + "\n");
        break;
      }
      default:
        break;
    }
    start();
  }

  // The highest number the jobs folder records besides seq.mark: the job
  // files (every event's but the acceptance's, which may carry the phone's
  // own number, the envelopes' and last_event_seq) and resume.mark.
  int64_t highestRecorded() {
    int64_t highest = 0;
    const std::string jobs = dir_.file("jobs");
    for (const auto& entry : std::filesystem::directory_iterator(jobs)) {
      const std::string name = entry.path().filename().string();
      if (name == "resume.mark") {
        auto v = parseJson(testing::readFile(entry.path().string()));
        if (!v || !v->is_object()) continue;
        if (const auto* n = v->as_object().if_contains("settled"); n && n->is_int64()) {
          highest = std::max(highest, n->as_int64());
        }
        if (const auto* a = v->as_object().if_contains("starts"); a && a->is_array()) {
          for (const auto& n : a->as_array()) {
            if (n.is_int64()) highest = std::max(highest, n.as_int64());
          }
        }
        continue;
      }
      if (!name.starts_with("j-") || !name.ends_with(".json")) continue;
      auto r = decodeJobRecord(testing::readFile(entry.path().string()));
      if (!r) continue;
      highest = std::max(highest, r->last_event_seq);
      for (const JobEvent& e : r->events) {
        if (e.type != kEventAccepted) highest = std::max(highest, e.seq);
        highest = std::max(highest, e.sent_seq.number());
      }
    }
    return highest;
  }

  void retryPass() {
    note("retry pass");
    if (!execClock_.cycleSleeper(std::chrono::minutes(10))) {
      faulted("the retry loop did not run");
      return;
    }
    settle();
  }

  void toggleDisk() {
    ops_.full = !ops_.full;
    note(ops_.full ? "disk full" : "disk has room");
  }

  void timePasses() {
    if (store_->keptCount() == 0) return;
    note("time passes for the store");
    const uint64_t passes = store_->retryPasses();
    if (!storeClock_.advanceWhenSleeping(kStoreRetryInterval, 60s)) {
      faulted("the store's retry thread is not waiting");
      return;
    }
    if (!soon([&] { return store_->retryPasses() > passes; }, 60s)) {
      faulted("the store's retry pass did not end");
      return;
    }
    settle();
  }

  // The disk has room again, what was kept is written, the phone dials and
  // resumes (at once or after the welcome) and reads everything: every job it
  // did not cancel has reached it.
  void settleAndCheck() {
    note("settle");
    ops_.full = false;
    for (int i = 0; i < 10 && store_->keptCount() > 0; ++i) timePasses();
    if (store_->keptCount() > 0) {
      faulted("changes kept for ever");
      return;
    }
    if (connected()) drop();
    const bool wasReachable = reachable_;
    for (int i = 0; i < 5 && !connected() && fault_.empty(); ++i) {
      reachable_ = true;
      const uint64_t dials = dialCount();
      if (!linkClock_.advanceWhenSleeping(60s) || !soon([&] { return dialCount() > dials; }, 60s)) {
        faulted("the link did not dial");
        return;
      }
      settle();
    }
    reachable_ = wasReachable;
    if (!connected()) {
      faulted("the link does not come up on a sound disk");
      return;
    }
    if (chance(50)) deliverFrames(SIZE_MAX);
    resume();
    for (int i = 0; i < 5; ++i) {
      settle();
      deliverFrames(SIZE_MAX);
    }
    check();
    if (!fault_.empty()) return;
    for (const indexEntry& row : store_->indexSnapshot()) {
      Result<JobRecord> r = store_->Get(row.job_id);
      if (!r) {
        faulted("job " + row.job_id + " unreadable: " + r.error().message());
        return;
      }
      if (r->status == kJobCancelled) continue;
      const std::string outcome = outcomeOf(*r);
      if (outcome.empty()) {
        faulted(fmt::format("job {} is {} once everything settled", r->job_id, r->status));
        return;
      }
      const PhoneJob& p = phone_[r->job_id];
      for (const std::string& want : {std::string("accepted"), outcome}) {
        if (p.got.contains(want) || p.vouched.contains(want)) continue;
        faulted(fmt::format("the phone never got {} of job {} (promise 8)", want, r->job_id));
        fault_ += "\n" + history(r->job_id) + encodeJobRecord(*r) + "\n";
        return;
      }
    }
  }

  // ---- The model's checks ----------------------------------------------------------

  // What went out about job `id`, connection by connection, and what of it
  // the phone read.
  std::string history(const std::string& id) {
    std::string out;
    for (size_t c = 0; c < frames_.size(); ++c) {
      for (size_t i = 0; i < frames_[c].size(); ++i) {
        const Frame& f = frames_[c][i];
        if (f.job != id && i != 0) continue;
        out += fmt::format("  connection {}: {} {} {}{}\n", c, f.env.seq, f.env.type, f.what,
                           i < delivered_[c] ? "" : " (not read)");
      }
    }
    return out;
  }

  // Decodes what the link wrote since the last look.
  void collect() {
    std::vector<std::shared_ptr<PhoneConnection>> conns;
    {
      std::lock_guard<std::mutex> g(mu_);
      conns = conns_;
    }
    frames_.resize(conns.size());
    delivered_.resize(conns.size(), 0);
    written_.resize(conns.size(), 0);
    for (size_t c = 0; c < conns.size(); ++c) {
      for (std::string& text : conns[c]->written(written_[c])) {
        ++written_[c];
        if (text == R"({"pong":true})") continue;
        Frame f;
        f.conn = static_cast<int>(c);
        auto env = decodeEnvelope(std::move(text));
        if (!env) {
          faulted("a frame that does not decode: " + env.error().message());
          return;
        }
        f.env = std::move(*env);
        std::tie(f.job, f.what) = aboutJob(f.env);
        // A blank code or message.
        if (f.env.type == kMsgJobError &&
            (f.what.starts_with("error::") || f.what.ends_with(":"))) {
          faulted("a blank failure of job " + f.job);
        }
        fresh_.push_back(Fresh{c, frames_[c].size(), floor_, lastFrom_});
        frames_[c].push_back(std::move(f));
      }
    }
  }

  // The outcome of each job in the store now.
  std::map<std::string, std::string> outcomes() {
    std::map<std::string, std::string> out;
    for (const indexEntry& row : store_->indexSnapshot()) {
      Result<JobRecord> r = store_->Get(row.job_id);
      if (!r) continue;
      out[row.job_id] = r->status == kJobCancelled ? "*" : outcomeOf(*r);
    }
    return out;
  }

  void check() {
    collect();
    const std::map<std::string, std::string> now = outcomes();
    for (const auto& [c, i, floor, from] : fresh_) {
      const Frame& f = frames_[c][i];
      const int64_t n = f.env.seq;
      if (!numbers_.insert(n).second) {
        faulted(fmt::format("number {} ({}) handed out twice (promise 1)", n, f.env.type));
      }
      if (i > 0 && n <= frames_[c][i - 1].env.seq) {
        faulted(fmt::format("number {} after {} on connection {} (promise 1)", n,
                            frames_[c][i - 1].env.seq, c));
      }
      if (n <= floor) {
        faulted(fmt::format("number {} ({}) after the phone resumed from {} (promise 2)", n,
                            f.env.type, floor));
      }
      if (f.job.empty() || (f.what == "error:internal:Failed to create job")) continue;
      if (!onConnection_.insert({c, f.job + " " + f.what}).second) {
        faulted(fmt::format("{} of job {} twice on connection {} (promise 2)", f.what, f.job, c));
      }
      if (f.what == "accepted") continue;
      // An outcome the phone acknowledged as it read it goes again only to
      // a phone that resumes from below its last envelope.
      const std::string key = f.job + " " + f.what;
      int64_t& last = lastSentAs_[key];
      if (ackedOnReading_.contains(key) && last > 0 && from >= last) {
        faulted(fmt::format(
            "{} of job {} went out again as {} after a resume from {}, though the phone "
            "acknowledged it as it read it (last sent as {}; promise 2)",
            f.what, f.job, n, from, last));
      }
      last = std::max(last, n);
      // Only the job's outcome of the moment goes out: never one that a
      // retry made void.
      auto before = outcomes_.find(f.job);
      auto after = now.find(f.job);
      const bool cancelled = (before != outcomes_.end() && before->second == "*") ||
                             (after != now.end() && after->second == "*");
      if (cancelled) continue;
      std::string atSend;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (auto it = atSend_.find(n); it != atSend_.end()) atSend = it->second;
      }
      if (atSend == "*") continue;
      if (atSend != f.what && (before == outcomes_.end() || before->second != f.what) &&
          (after == now.end() || after->second != f.what)) {
        faulted(fmt::format("{} of job {} went out while its outcome was {} (promise 7)", f.what,
                            f.job, atSend.empty() ? "none" : atSend));
      }
    }
    fresh_.clear();
    outcomes_ = now;
  }

  bool faulted(std::string what) {
    if (fault_.empty()) fault_ = std::move(what);
    return false;
  }

  struct PhoneJob {
    bool known = false;
    std::set<std::string> got;
    std::set<std::string> vouched;
  };

  const int steps_;
  const int ackAtOnceWeight_;
  const int newActors_;  // 1 with the floods, lagging reads and redials in a replay
  std::mt19937_64 rng_;
  testing::TempDir dir_;
  WalkFileOps ops_;
  FakeClock storeClock_{false};
  FakeClock linkClock_{false};
  FakeClock execClock_{false};
  std::shared_ptr<bridge> b_;
  std::shared_ptr<JobLogger> logger_;
  Engines engines_;
  std::shared_ptr<JobStore> store_;
  std::unique_ptr<WSClient> link_;
  std::unique_ptr<JobExecutor> exec_;
  Context::Ptr root_;
  std::thread linkThread_;
  std::thread retryThread_;

  std::mutex mu_;
  std::vector<std::shared_ptr<PhoneConnection>> conns_;  // guarded by mu_
  uint64_t dials_ = 0;                                   // guarded by mu_
  std::map<std::string, int> attempts_;                  // guarded by mu_
  std::atomic<bool> reachable_{true};

  // The phone.
  std::atomic<int64_t> phoneSeq_{0};
  std::atomic<bool> ackAtOnce_{false};
  // Gates of ackHandledLate, and a retry pass started by a send.
  std::condition_variable gateCv_;
  bool holdAcks_ = false;    // guarded by mu_
  bool holdEngine_ = false;  // guarded by mu_
  bool holdWorker_ = false;  // guarded by mu_
  // resumeWhileRedialling: the link drops and dials again before the
  // replay's resend numbered so (0: the first), or at its flush (-1); none
  // when below -1. What happened, for the trail.
  std::atomic<int> redialAt_{-2};
  std::string redialed_;  // guarded by mu_
  std::atomic<bool> retryWhileSending_{false};
  std::thread retrying_;
  // The job's outcome in the store as each outcome's envelope was sent, by
  // number.
  std::map<int64_t, std::string> atSend_;                     // guarded by mu_
  std::vector<std::pair<std::string, int64_t>> ackedAtOnce_;  // guarded by mu_
  int queries_ = 0;
  int64_t highest_ = 0;
  std::vector<int64_t> seen_;
  std::map<std::string, PhoneJob> phone_;
  // The model.
  std::vector<std::vector<Frame>> frames_;  // by connection, as written
  std::vector<size_t> delivered_;           // by connection
  std::vector<size_t> written_;             // frames looked at, by connection
  // Frames not checked yet: connection, position, the highest number the
  // phone had resumed from before they went out, and the number of
  // the phone's latest resume.
  struct Fresh {
    size_t conn;
    size_t index;
    int64_t floor;
    int64_t lastFrom;
  };
  std::vector<Fresh> fresh_;
  std::set<int64_t> numbers_;
  std::set<std::pair<size_t, std::string>> onConnection_;
  std::map<std::string, std::string> outcomes_;
  int64_t floor_ = 0;
  int64_t lastFrom_ = 0;
  // "<job> <outcome>": the number it went out as when the phone acknowledged
  // it as it read it (on a disk with room); the last number it went out as.
  std::map<std::string, int64_t> ackedOnReading_;
  std::map<std::string, int64_t> lastSentAs_;
  std::vector<std::string> trail_;
  std::string fault_;
};

// Keeps the last lines the bridge logged, for a failure's message.
class LogTail {
 public:
  LogTail() {
    Logger::global().setStderrSink([this](std::string_view line) {
      lines_.emplace_back(line);
      if (lines_.size() > 60) lines_.pop_front();
    });
  }
  ~LogTail() { Logger::global().setStderrSink(nullptr); }
  void clear() { lines_.clear(); }
  std::string text() const {
    std::string out;
    for (const std::string& l : lines_) out += "    " + l;
    return out;
  }

 private:
  std::deque<std::string> lines_;  // written under the logger's lock
};

int64_t envNumber(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoll(v, nullptr, 10);
}

// The first seed of every batch: QUILLOR_JOB_WALK_SEED, else one drawn for
// this run.
uint64_t firstSeed() {
  static const uint64_t seed = static_cast<uint64_t>(envNumber(
      "QUILLOR_JOB_WALK_SEED", static_cast<int64_t>(std::random_device{}() & 0x7fffffff)));
  return seed;
}

// One batch of walks per shard (the test command runs them side by side):
// shard k takes the seeds from the first seed + k × the batch on; shard 0
// also runs every seed that once found a fault.
class JobChannelModel : public ::testing::TestWithParam<int> {};

TEST_P(JobChannelModel, RandomWalksKeepEveryPromiseToThePhone) {
  const int64_t walks = envNumber("QUILLOR_JOB_WALKS", kWalksInBatch);
  const int length = static_cast<int>(envNumber("QUILLOR_JOB_WALK_STEPS", kStepsPerWalk));
  const int shard = GetParam();
  std::vector<FoundSeed> seeds;
  if (shard == 0) seeds.assign(std::begin(kFoundSeeds), std::end(kFoundSeeds));
  const uint64_t first = firstSeed() + static_cast<uint64_t>(shard * walks);
  for (int64_t i = 0; i < walks; ++i) {
    seeds.push_back({first + static_cast<uint64_t>(i), length});
  }
  LogTail log;
  int failures = 0;
  size_t ran = 0;
  // A longer hunt asked for runs whole.
  const bool budgeted = std::getenv("QUILLOR_JOB_WALKS") == nullptr;
  const auto until = std::chrono::steady_clock::now() + kShardTime;
  for (const auto& [seed, steps, ackAtOnce, newActors] : seeds) {
    if (budgeted && std::chrono::steady_clock::now() >= until) break;
    ++ran;
    log.clear();
    Walk walk(seed, steps, ackAtOnce, newActors);
    const std::string fault = walk.run();
    if (fault.empty()) continue;
    ADD_FAILURE() << "walk " << seed << " of " << steps << " steps: " << fault
                  << "\n  replay: QUILLOR_JOB_WALK_SEED=" << seed
                  << " QUILLOR_JOB_WALKS=1 QUILLOR_JOB_WALK_STEPS=" << steps
                  << " quillor_jobs_test --gtest_filter='*JobChannelModel*/0'"
                  << "\n  its last steps:\n"
                  << walk.trail() << "  the bridge's last lines:\n"
                  << log.text();
    if (++failures >= 3) break;
  }
  std::printf("%zu of %zu walks from seed %llu\n", ran, seeds.size(),
              static_cast<unsigned long long>(first));
}

INSTANTIATE_TEST_SUITE_P(Shards, JobChannelModel, ::testing::Range(0, kShards));

}  // namespace
}  // namespace quillor
