#include "bridge/jobs/job_executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "tests/support/crash_file_ops.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engines.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

// A gate that fake engines wait at until the test opens it or their
// context ends.
class Gate {
 public:
  Status wait(const Context::Ptr& ctx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      waiting_++;
      cv_.notify_all();
    }
    bool opened = waitCondition(ctx, mu_, cv_, [this] { return open_; });
    if (!opened) return std::unexpected(ctx->err().value_or(Error::of(kCanceled)));
    return {};
  }
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void waitForWaiters(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

// An envelope as the phone sends it, with a number of the phone's own.
JobEnvelope fromPhone(std::string_view type, std::string traceID, std::string requestID,
                      std::string payload, int64_t seq = 1) {
  JobEnvelope e;
  e.type = std::string(type);
  e.seq = seq;
  e.trace_id = std::move(traceID);
  e.request_id = std::move(requestID);
  e.payload = RawJson(std::move(payload));
  return e;
}

// The phone's end of a link that keeps the real one's promise: an envelope
// is numbered as it is queued, frames reach the phone in queue order, and a
// drop loses every frame not yet delivered. Each connection records where
// its numbers begin and is welcomed, as the real one is. A test holds one
// envelope at one of three points: before it is numbered (its sender waits
// until released), once queued (it and every frame behind it wait, as on
// a stalled socket), or once delivered (its sender waits before it hears
// that the frame went out, until release or a drop).
class HeldLink {
 public:
  enum class Hold { kBeforeNumber, kQueued, kSending };
  using Match = std::function<bool(const JobEnvelope&)>;

  void holdNext(Hold point, Match match) {
    std::lock_guard<std::mutex> g(mu_);
    point_ = point;
    match_ = std::move(match);
    held_ = false;
  }
  Result<int64_t> send(JobEnvelope env) {
    std::unique_lock<std::mutex> lk(mu_);
    if (match_ && point_ == Hold::kBeforeNumber && match_(env)) {
      match_ = nullptr;
      blocked_ = held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return !blocked_; });
    }
    if (down_) return fail("ws: not connected");
    if (Status st = numberEnvelope(env); !st) return std::unexpected(st.error());
    queue_.push_back(env);
    if (match_ && point_ == Hold::kQueued && match_(env)) {
      match_ = nullptr;
      stalled_ = held_ = true;
      cv_.notify_all();
    }
    if (!stalled_) {
      for (JobEnvelope& e : queue_) delivered_.push_back(std::move(e));
      queue_.clear();
    }
    cv_.notify_all();
    if (match_ && point_ == Hold::kSending && match_(env)) {
      match_ = nullptr;
      blocked_ = held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [this] { return !blocked_; });
    }
    return env.seq;
  }
  /// Lets a sender held before its number or while sending go on.
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 60s, [this] { return held_; });
  }
  /// The connection ends: frames not delivered are lost; a held sender goes
  /// on and finds the link down.
  void drop() {
    std::lock_guard<std::mutex> g(mu_);
    down_ = true;
    queue_.clear();
    stalled_ = blocked_ = false;
    cv_.notify_all();
  }
  /// A new connection: its start is recorded, then its welcome reaches the
  /// phone, and the bridge's own resume when `bridgeResume` (the real link
  /// sends one once it has heard from the phone).
  void up(bool bridgeResume = false) {
    std::lock_guard<std::mutex> g(mu_);
    down_ = false;
    if (recordStart) {
      EXPECT_TRUE(recordStart(currentSeq() + 1));
    }
    JobEnvelope welcome = UnnumberedEnvelope(kMsgWSWelcome, "", "", WSWelcomePayload{});
    ASSERT_TRUE(numberEnvelope(welcome));
    delivered_.push_back(std::move(welcome));
    if (!bridgeResume) return;
    JobEnvelope resume = UnnumberedEnvelope(kMsgWSResume, "", "", WSResumePayload{1});
    ASSERT_TRUE(numberEnvelope(resume));
    delivered_.push_back(std::move(resume));
  }
  /// The highest number the phone has seen (what it resumes from).
  int64_t phoneSeen() {
    std::lock_guard<std::mutex> g(mu_);
    int64_t n = 0;
    for (const JobEnvelope& e : delivered_) n = std::max(n, e.seq);
    return n;
  }
  std::vector<JobEnvelope> delivered() {
    std::lock_guard<std::mutex> g(mu_);
    return delivered_;
  }

  /// The link's recordStart.
  std::function<Status(int64_t first)> recordStart;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Hold point_ = Hold::kBeforeNumber;
  Match match_;
  bool held_ = false, blocked_ = false, stalled_ = false, down_ = false;
  std::deque<JobEnvelope> queue_;
  std::vector<JobEnvelope> delivered_;
};

class JobExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seqCounter.store(0);
    auto store = NewJobStore(dir_.file("jobs"));
    ASSERT_TRUE(store);
    store_ = *store;
    auto logger = NewJobLoggerIn(dir_.file("logs"));
    ASSERT_TRUE(logger);
    b_ = newBridge("http://127.0.0.1:1", "");
    engines_.researcher = std::make_shared<testing::FnResearcher>(
        [this](const Context::Ptr& ctx, const std::string& q) -> Result<std::string> {
          if (q.starts_with("block")) {
            if (Status st = gate_.wait(ctx); !st) return std::unexpected(st.error());
            if (q.ends_with("-fail")) return fail("engine down");
          }
          if (q == "boom") throw std::runtime_error("boom");
          if (q == "fail") return fail("engine down");
          return "report on " + q;
        });
    exec_ = std::make_unique<JobExecutor>(*b_, store_, *logger, engines_);
    // The link's one connection, whose start it records before anything.
    ASSERT_TRUE(store_->NoteLinkStart(currentSeq() + 1));
    // The link: numbers each envelope as it queues it, as the real one does.
    exec_->send = [this](JobEnvelope env) -> Result<int64_t> {
      std::lock_guard<std::mutex> g(mu_);
      if (linkDown_) return fail("ws: not connected");
      if (Status st = numberEnvelope(env); !st) return std::unexpected(st.error());
      sent_.push_back(env);
      cv_.notify_all();
      return env.seq;
    };
    exec_->chatReply = [this](const std::string& id, const std::string& text) {
      std::lock_guard<std::mutex> g(mu_);
      chatReplies_.push_back(id + ":" + text);
      cv_.notify_all();
    };
  }

  // The executor's threads call back into the members below it: it goes
  // before them.
  void TearDown() override {
    gate_.open();
    exec_->waitIdle();
    exec_.reset();
  }

  // Sends one phone envelope to the executor, as the link's task does.
  void phone(std::string_view type, const std::string& payload, const std::string& requestID = "",
             int64_t seq = 0) {
    auto env = NewEnvelopeRaw(type, "t-phone", requestID, RawJson(payload));
    ASSERT_TRUE(env);
    env->seq = seq ? seq : ++phoneSeq_;
    exec_->HandleMessage(*env);
  }
  void submit(const std::string& type, const std::string& query,
              const std::string& requestID = "") {
    phone(kMsgJobSubmit,
          toJson(boost::json::object{{"type", type}, {"query", query}, {"conversation_id", "c"}}),
          requestID);
  }

  // Waits until a sent envelope matches; returns the matching ones.
  std::vector<JobEnvelope> waitSent(std::string_view type, size_t n = 1, std::string jobID = "") {
    std::unique_lock<std::mutex> lk(mu_);
    std::vector<JobEnvelope> out;
    cv_.wait_for(lk, 60s, [&] {
      out.clear();
      for (const auto& e : sent_) {
        if (e.type != type) continue;
        if (!jobID.empty() && e.payload.text().find(jobID) == std::string::npos) continue;
        out.push_back(e);
      }
      return out.size() >= n;
    });
    return out;
  }
  // The one "job.error" sent for `jobID`, decoded.
  JobErrorPayload errorOf(const std::string& jobID) {
    auto errs = waitSent(kMsgJobError, 1, jobID);
    EXPECT_EQ(errs.size(), 1u) << jobID;
    JobErrorPayload p;
    if (!errs.empty()) {
      EXPECT_TRUE(errs[0].DecodePayload(p));
    }
    return p;
  }
  std::string acceptedJob(size_t i = 0) {
    auto acc = waitSent(kMsgJobAccepted, i + 1);
    if (acc.size() <= i) return "";
    JobAcceptedPayload p;
    EXPECT_TRUE(acc[i].DecodePayload(p));
    return p.job_id;
  }
  bool sentDetail(const std::string& detail) {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& e : sent_) {
      if (e.payload.text().find(detail) != std::string::npos) return true;
    }
    return false;
  }
  JobRecord job(const std::string& id) {
    auto r = store_->Get(id);
    EXPECT_TRUE(r) << id;
    return r ? *r : JobRecord{};
  }

  // Waits until `n` sent envelopes hold `text`; returns how many do.
  size_t waitText(const std::string& text, size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    size_t found = 0;
    cv_.wait_for(lk, 120s, [&] {
      found = 0;
      for (const auto& e : sent_) found += e.payload.text().find(text) != std::string::npos;
      return found >= n;
    });
    return found;
  }

  // A job store of its own in `dir`, an executor on it and the held link it
  // sends through, wired as start-up wires the real link; restart() is a new
  // process on the same files.
  class HeldRun {
   public:
    HeldRun(JobExecutorTest& t, std::string dir, FileOps& ops = FileOps::real())
        : t_(t), dir_(std::move(dir)), ops_(ops) {
      store = NewJobStore(dir_, Clock::real(), ops_).value();
      logger_ = NewJobLoggerIn(t_.dir_.file("logs")).value();
      link.recordStart = [this](int64_t first) { return store->NoteLinkStart(first); };
      start();
    }
    /// A new process on the same files; `whileDown` runs between the two.
    void restart(const std::function<void()>& whileDown = {}) {
      exec.reset();
      store.reset();
      seqCounter.store(0);
      if (whileDown) whileDown();
      store = NewJobStore(dir_, Clock::real(), ops_).value();
      (void)store->FailStaleRunning();
      start();
    }

    const std::string& dir() const { return dir_; }

    std::shared_ptr<JobStore> store;
    HeldLink link;
    std::unique_ptr<JobExecutor> exec;

   private:
    void start() {
      exec = std::make_unique<JobExecutor>(*t_.b_, store, logger_, t_.engines_);
      exec->send = [this](JobEnvelope env) { return link.send(std::move(env)); };
      exec->chatReply = [](const std::string&, const std::string&) {};
    }

    JobExecutorTest& t_;
    const std::string dir_;
    FileOps& ops_;
    std::shared_ptr<JobLogger> logger_;
  };

  TempDir dir_;
  std::shared_ptr<JobStore> store_;
  std::shared_ptr<bridge> b_;
  Engines engines_;
  std::unique_ptr<JobExecutor> exec_;
  Gate gate_;
  int64_t phoneSeq_ = 100;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JobEnvelope> sent_;
  std::vector<std::string> chatReplies_;
  bool linkDown_ = false;

  // The researcher of the runs made after this: "report on <query>", once
  // the returned gate opens.
  std::shared_ptr<Gate> gatedResearcher() {
    auto gate = std::make_shared<Gate>();
    engines_.researcher = std::make_shared<testing::FnResearcher>(
        [gate](const Context::Ptr& ctx, const std::string& q) -> Result<std::string> {
          if (Status st = gate->wait(ctx); !st) return std::unexpected(st.error());
          return "report on " + q;
        });
    return gate;
  }

  // Four jobs (one of them fails), then two ordinary reconnects, each resumed
  // from the phone's highest number; with `bridgeResume` the bridge sends its
  // own resume after each welcome. Every message is handled to its end.
  static void fourJobsAndTwoReconnects(HeldRun& run, bool bridgeResume) {
    int64_t phoneSeq = 0;
    auto phone = [&](std::string_view type, const std::string& payload) {
      run.exec->HandleMessage(fromPhone(type, "t", "", payload, ++phoneSeq));
      run.exec->waitIdle();
    };
    run.link.up();
    for (const char* q : {"one", "two", "fail", "three"}) {
      phone(kMsgJobSubmit, R"({"type":"web_search","query":")" + std::string(q) + R"("})");
    }
    for (int i = 0; i < 2; ++i) {
      const int64_t seen = run.link.phoneSeen();
      run.link.drop();
      run.link.up(bridgeResume);
      phone(kMsgWSResume, fmt::format(R"({{"last_event_seq":{}}})", seen));
    }
  }
};

TEST_F(JobExecutorTest, RunsAJobReportsItAndTakesTheAck) {
  submit("web_search", "tides", "r-1");
  const std::string id = acceptedJob();
  auto results = waitSent(kMsgJobResult);
  ASSERT_EQ(results.size(), 1u);
  JobResultPayload res;
  ASSERT_TRUE(results[0].DecodePayload(res));
  EXPECT_EQ(res.result_text, "report on tides");
  EXPECT_EQ(res.job_id, id);
  exec_->waitIdle();
  std::vector<std::string> stages;
  for (const auto& e : waitSent(kMsgJobProgress, 3)) {
    JobProgressPayload p;
    ASSERT_TRUE(e.DecodePayload(p));
    stages.push_back(p.stage + ":" + p.detail);
  }
  EXPECT_EQ(stages,
            (std::vector<std::string>{"accepted:Job accepted, preparing...",
                                      "accepted:Processing...", "searching:Researching..."}));
  JobRecord r = job(id);
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.delivery_state, "delivered");
  EXPECT_EQ(r.events.front().seq, 101);  // the phone's own seq

  // A second submit with the same request id is the same job, not run again.
  submit("web_search", "tides", "r-1");
  EXPECT_EQ(acceptedJob(1), id);
  exec_->waitIdle();
  EXPECT_EQ(waitSent(kMsgJobResult).size(), 1u);
  EXPECT_EQ(store_->indexSnapshot().size(), 1u);

  phone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
  EXPECT_EQ(job(id).delivery_state, "acked");
}

// An ack that comes before the job has an outcome vouches for nothing: the
// failure that follows is as undelivered as a result would be, until an ack
// that covers it.
TEST_F(JobExecutorTest, AFailureAfterAnEarlyAckStaysUndeliveredUntilAnAckCoversIt) {
  submit("web_search", "block-fail");
  const std::string id = acceptedJob();
  phone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
  EXPECT_NE(job(id).delivery_state, "acked");
  gate_.open();
  exec_->waitIdle();
  const JobRecord r = job(id);
  EXPECT_EQ(r.status, "failed");
  EXPECT_NE(r.delivery_state, "acked");
  bool listed = false;
  for (const JobRecord& u : store_->ListUndelivered()) listed = listed || u.job_id == id;
  EXPECT_TRUE(listed) << "not among the undelivered jobs";
  phone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
  EXPECT_EQ(job(id).delivery_state, "acked");
}

// A retry pass that comes while a failure is between its store and its send
// waits for the send: the failure it voids never goes out after it.
TEST_F(JobExecutorTest, ARetryPassWaitsForTheFailureBeingSent) {
  std::thread retry;
  std::atomic<bool> retried{false};
  std::vector<std::string> statusAtSend;
  auto send = exec_->send;
  exec_->send = [&](JobEnvelope env) -> Result<int64_t> {
    if (env.type == kMsgJobError) {
      JobErrorPayload p;
      EXPECT_TRUE(env.DecodePayload(p));
      if (!retry.joinable()) {
        // The pass starts as the failure is queued; a pass that does not
        // wait ends at once, and the failure would go out after it.
        retry = std::thread([&] {
          exec_->retryPass();
          retried = true;
        });
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (!retried && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(1ms);
        }
      }
      statusAtSend.push_back(job(p.job_id).status);
    }
    return send(std::move(env));
  };
  submit("web_search", "fail");
  const std::string id = acceptedJob();
  ASSERT_EQ(waitSent(kMsgJobError, 2).size(), 2u);
  retry.join();
  exec_->waitIdle();
  EXPECT_EQ(statusAtSend, (std::vector<std::string>{"failed", "failed"}))
      << "a failure went out after the retry had voided it";
  EXPECT_EQ(job(id).retry_count, 1);
}

TEST_F(JobExecutorTest, CancelStopsARunningJobAndAWaitingOneAndFreesTheSlot) {
  submit("web_search", "block-a");
  const std::string a = acceptedJob(0);
  gate_.waitForWaiters(1);
  submit("web_search", "block-b");
  const std::string b = acceptedJob(1);
  ASSERT_TRUE(waitSent(kMsgJobProgress, 1, b).size() >= 1);
  while (!sentDetail("Waiting for previous task to finish...")) std::this_thread::sleep_for(1ms);

  phone(kMsgJobCancel, R"({"job_id":")" + b + R"("})");  // waiting
  phone(kMsgJobCancel, R"({"job_id":")" + a + R"("})");  // running
  exec_->waitIdle();
  EXPECT_EQ(job(a).status, "cancelled");
  EXPECT_EQ(job(b).status, "cancelled");
  EXPECT_TRUE(waitSent(kMsgJobResult, 0).empty());
  EXPECT_TRUE(waitSent(kMsgJobError, 0).empty());

  // The slot is free: the next job runs at once.
  submit("web_search", "after");
  EXPECT_EQ(waitSent(kMsgJobResult).size(), 1u);
}

TEST_F(JobExecutorTest, OneSlotAGiveUpAfterTheWaitAndOnlyTheHolderReleasesIt) {
  exec_->slotWait = 100ms;
  submit("web_search", "block-a");
  const std::string a = acceptedJob(0);
  gate_.waitForWaiters(1);
  submit("web_search", "second");
  const std::string b = acceptedJob(1);
  JobErrorPayload err = errorOf(b);
  EXPECT_EQ(err.message, "Timed out waiting — another job is still running");
  EXPECT_TRUE(err.retryable);
  EXPECT_EQ(job(b).status, "failed");

  // The run that gave up did not free a's slot: a third job waits too.
  exec_->slotWait = 60s;
  submit("web_search", "third");
  const std::string c = acceptedJob(2);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(waitSent(kMsgJobResult, 0, c).empty());
  EXPECT_EQ(job(a).status, "running");
  gate_.open();
  EXPECT_EQ(waitSent(kMsgJobResult, 2).size(), 2u);
}

TEST_F(JobExecutorTest, BadSubmissionsAndUnknownMessages) {
  LogCapture logs;
  struct Case {
    std::string type, query, want;
  } cases[] = {
      {"", "x", "unknown job type: "},
      {"bogus", "x", "unknown job type: bogus"},
      {"chat_message", "", "empty query for job type chat_message"},
      {"web_search", "fail", "engine down"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    submit(cases[i].type, cases[i].query);
    const std::string id = acceptedJob(i);
    auto errs = waitSent(kMsgJobError, 1, id);
    ASSERT_EQ(errs.size(), 1u) << cases[i].type;
    JobErrorPayload p;
    ASSERT_TRUE(errs[0].DecodePayload(p));
    EXPECT_EQ(p.message, cases[i].want);
    EXPECT_EQ(p.error_code, "internal");
    EXPECT_TRUE(p.retryable);
    exec_->waitIdle();
    EXPECT_EQ(job(id).status, "failed");
  }
  const size_t before = sent_.size();
  phone(kMsgJobSubmit, R"({"type":5})");
  phone(kMsgJobAck, R"("j-1")");
  phone(kMsgJobCancel, R"([1])");
  phone(kMsgWSResume, R"({"last_event_seq":"x"})");
  phone(kMsgWSWelcome, R"({})");
  phone(kMsgJobAck, R"({"job_id":"j-unknown"})");
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(logs.count("[job-exec] Failed to decode submit payload"), 1);
  EXPECT_EQ(logs.count("[job-exec] Failed to decode ack payload"), 1);
  EXPECT_EQ(logs.count("[job-exec] Failed to decode cancel payload"), 1);
  EXPECT_EQ(logs.count("[job-exec] Failed to decode resume payload"), 1);
  EXPECT_EQ(logs.count("[job-exec] Unknown message type: ws.welcome"), 1);
  EXPECT_EQ(store_->indexSnapshot().size(), std::size(cases));
}

TEST_F(JobExecutorTest, APanicFailsTheJobForGoodAndTheRetryLoopRerunsOnlyRetryableFailures) {
  FakeClock clock(false);
  auto logger = NewJobLoggerIn(dir_.file("logs"));
  ASSERT_TRUE(logger);
  JobExecutor exec(*b_, store_, *logger, engines_, clock);
  exec.send = exec_->send;

  LogCapture logs;
  // A panicking job and an ordinary failure.
  auto sub = [&](const std::string& q) {
    auto env =
        NewEnvelopeRaw(kMsgJobSubmit, "t", "",
                       RawJson(toJson(boost::json::object{{"type", "web_search"}, {"query", q}})));
    exec.HandleMessage(*env);
  };
  sub("boom");
  sub("fail");
  exec.waitIdle();
  auto errs = waitSent(kMsgJobError, 2);
  ASSERT_EQ(errs.size(), 2u);
  std::string panicked, failed;
  for (const auto& e : errs) {
    JobErrorPayload p;
    ASSERT_TRUE(e.DecodePayload(p));
    if (p.message == "Job panicked: boom") {
      EXPECT_FALSE(p.retryable);
      panicked = p.job_id;
    } else {
      EXPECT_EQ(p.message, "engine down");
      failed = p.job_id;
    }
  }
  ASSERT_FALSE(panicked.empty());
  EXPECT_EQ(job(panicked).error_message, "internal panic: boom");
  EXPECT_EQ(logs.count("[job-exec] PANIC in job " + panicked + ": boom"), 1);

  // Ten minutes later the loop runs the ordinary failure again, not the panic.
  auto root = Context::withCancel(Context::background());
  std::thread loop([&] { exec.retryLoop(root); });
  while (clock.sleepers() == 0) std::this_thread::sleep_for(1ms);
  clock.advance(9min);
  EXPECT_EQ(logs.count("[job-retry]"), 0);
  clock.advance(1min);
  while (logs.count("[job-retry] Retrying job " + failed + " (attempt 1/3, type=web_search)") ==
         0) {
    std::this_thread::sleep_for(1ms);
  }
  root->cancel();
  loop.join();
  exec.waitIdle();
  EXPECT_EQ(logs.count("[job-retry] Found 1 failed jobs eligible for retry"), 1);
  JobRecord r = job(failed);
  EXPECT_EQ(r.retry_count, 1);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(job(panicked).retry_count, 0);
}

TEST_F(JobExecutorTest, ResumeReplaysInOrderAndKeepsAnAcknowledgement) {
  phoneSeq_ = 0;  // the phone's numbers sort before the bridge's here
  submit("web_search", "one");
  const std::string id = acceptedJob();
  waitSent(kMsgJobResult);
  exec_->waitIdle();
  phone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
  submit("bogus", "two");
  const std::string failed = acceptedJob(1);
  exec_->waitIdle();
  const int64_t counter = currentSeq();
  {
    std::lock_guard<std::mutex> g(mu_);
    sent_.clear();
  }
  // The phone resumes on its next connection, having seen nothing (what the
  // connection that carried them still holds needs no resend).
  ASSERT_TRUE(store_->NoteLinkStart(currentSeq() + 1));
  phone(kMsgWSResume, R"({"last_event_seq":0})");
  std::vector<std::string> replay;
  for (const auto& e : sent_) {
    replay.push_back(e.type);
    EXPECT_GT(e.seq, counter);
  }
  EXPECT_EQ(replay,
            (std::vector<std::string>{"job.accepted", "job.accepted", "job.result", "job.error"}));
  JobRecord r = job(id);
  EXPECT_EQ(r.delivery_state, "acked");
  EXPECT_EQ(r.delivery_attempts, 2);

  // A phone ahead of the counter raises it.
  ASSERT_LT(currentSeq(), 900);
  phone(kMsgWSResume, R"({"last_event_seq":900})");
  submit("web_search", "three");
  EXPECT_GT(waitSent(kMsgJobAccepted, 3).back().seq, 900);
  exec_->waitIdle();

  // A number past the ceiling is not taken: counting goes on from ours.
  LogCapture logs;
  const int64_t ours = currentSeq();
  phone(kMsgWSResume, R"({"last_event_seq":9223372036854775805})");
  EXPECT_EQ(logs.count("[job-exec] Not advancing seqCounter to 9223372036854775805: above "), 1)
      << logs.text();
  EXPECT_LT(currentSeq(), ours + 10) << "the phone's number was not taken";
  submit("web_search", "four");
  auto accepted = waitSent(kMsgJobAccepted, 4);
  ASSERT_EQ(accepted.size(), 4u);
  EXPECT_GT(accepted.back().seq, ours);
  EXPECT_LT(accepted.back().seq, ours + 100);
  exec_->waitIdle();
}

TEST_F(JobExecutorTest, DeadlineAndTheChatFallback) {
  exec_->jobDeadline = 50ms;
  submit("web_search", "block-deadline");
  const std::string id = acceptedJob();
  auto errs = waitSent(kMsgJobError, 1, id);
  ASSERT_EQ(errs.size(), 1u);
  JobErrorPayload p;
  ASSERT_TRUE(errs[0].DecodePayload(p));
  EXPECT_EQ(p.message, "job timed out: context deadline exceeded");

  exec_->jobDeadline = 60s;
  {
    std::lock_guard<std::mutex> g(mu_);
    linkDown_ = true;
  }
  auto env =
      NewEnvelopeRaw(kMsgJobSubmit, "t", "", RawJson(R"({"type":"web_search","query":"q"})"));
  exec_->HandleMessage(*env);
  exec_->waitIdle();
  ASSERT_EQ(chatReplies_.size(), 1u);
  std::string jobID = chatReplies_[0].substr(0, chatReplies_[0].find(':'));
  EXPECT_EQ(chatReplies_[0], jobID + ":report on q");
  EXPECT_EQ(job(jobID).delivery_state, "delivered");
}

// A job's acceptance, result or error is held at each point of its way to
// the phone while another envelope is numbered and delivered; then the link
// drops, and the phone resumes from the highest number it saw, in the same
// process or after a restart. The phone may resume at once on the next
// connection, or once it has read that connection's welcome, or only on the
// connection after one that welcomed it (and brought it another envelope)
// and dropped before its resume was handled, or after one on which its
// resume was handled once the connection had dropped (nothing resent went
// out): a number of a later connection never vouches for what was lost with
// an earlier one. The message the phone did not get comes back.
TEST_F(JobExecutorTest, AResumeBringsBackWhatTheLinkLostWhereverItWasHeld) {
  enum class Resume { kAtOnce, kAfterTheWelcome, kAfterALostConnection, kAfterAResumeInVain };
  struct Case {
    std::string_view kind;  // the message held
    HeldLink::Hold point;
    Resume resume;
    bool restart;
  };
  std::vector<Case> cases;
  for (std::string_view kind : {kMsgJobAccepted, kMsgJobResult, kMsgJobError}) {
    for (HeldLink::Hold point : {HeldLink::Hold::kBeforeNumber, HeldLink::Hold::kQueued}) {
      for (Resume resume : {Resume::kAtOnce, Resume::kAfterTheWelcome,
                            Resume::kAfterALostConnection, Resume::kAfterAResumeInVain}) {
        for (bool restart : {false, true}) cases.push_back(Case{kind, point, resume, restart});
      }
    }
  }
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.kind
                 << (c.point == HeldLink::Hold::kQueued ? " queued" : " before its number")
                 << (c.resume == Resume::kAtOnce                 ? ", resumed at once"
                     : c.resume == Resume::kAfterTheWelcome      ? ", resumed after the welcome"
                     : c.resume == Resume::kAfterALostConnection ? ", after a lost connection"
                                                                 : ", after a resume in vain")
                 << (c.restart ? ", restart" : ""));
    HeldRun run(*this, dir_.file("held-" + std::to_string(round++)));
    auto& store = run.store;
    auto& link = run.link;
    auto& exec = run.exec;
    link.up();
    link.holdNext(c.point, [&](const JobEnvelope& e) { return e.type == c.kind; });
    std::thread phone([&] {
      const std::string query = c.kind == kMsgJobError ? "fail" : "tides";
      exec->HandleMessage(fromPhone(kMsgJobSubmit, "t-held", "r-held",
                                    R"({"type":"web_search","query":")" + query + R"("})", 7));
    });
    ASSERT_TRUE(link.waitHeld());
    // Another job's envelope takes a number after the held one's event was
    // stored, and (unless it queues behind the held frame) reaches the phone.
    const auto other = [] {
      return UnnumberedEnvelope(kMsgJobProgress, "t-other", "",
                                JobProgressPayload{"j-other", "accepted", "x", 0});
    };
    ASSERT_TRUE(link.send(other()));
    link.drop();
    phone.join();
    exec->waitIdle();
    auto jobs = store->indexSnapshot();
    ASSERT_EQ(jobs.size(), 1u);
    const std::string id = jobs[0].job_id;
    if (c.resume == Resume::kAfterALostConnection) {
      // Welcomed, brought another envelope, and gone before the phone's
      // resume was handled.
      link.up();
      ASSERT_TRUE(link.send(other()));
      link.drop();
    } else if (c.resume == Resume::kAfterAResumeInVain) {
      // Welcomed, and gone by the time the phone's resume is handled.
      link.up();
      const int64_t welcomed = link.phoneSeen();
      link.drop();
      exec->HandleMessage(
          fromPhone(kMsgWSResume, "", "", fmt::format(R"({{"last_event_seq":{}}})", welcomed), 8));
      exec->waitIdle();
    }

    if (c.restart) {
      run.restart();
    }
    int64_t seen = link.phoneSeen();
    link.up();
    if (c.resume == Resume::kAfterTheWelcome) seen = link.phoneSeen();
    const size_t before = link.delivered().size();
    exec->HandleMessage(
        fromPhone(kMsgWSResume, "", "", fmt::format(R"({{"last_event_seq":{}}})", seen), 8));
    std::vector<JobEnvelope> after = link.delivered();
    bool back = false;
    for (size_t i = before; i < after.size(); ++i) {
      EXPECT_GT(after[i].seq, seen);
      back = back ||
             (after[i].type == c.kind && after[i].payload.text().find(id) != std::string::npos);
    }
    EXPECT_TRUE(back) << "the phone saw up to " << seen << " and never got the " << c.kind;
    int64_t last = 0;
    for (const JobEnvelope& e : after) {
      EXPECT_GT(e.seq, last) << e.type;
      last = e.seq;
    }
    exec->waitIdle();
    // Carried now: a resume from the replay's number does not send it again.
    const size_t replayed = link.delivered().size();
    exec->HandleMessage(fromPhone(kMsgWSResume, "", "",
                                  fmt::format(R"({{"last_event_seq":{}}})", link.phoneSeen()), 9));
    EXPECT_EQ(link.delivered().size(), replayed) << "nothing new to replay";
    exec->waitIdle();
  }
}

// Ordinary reconnects, the phone's resume handled on each (from the number
// it saw before the new connection): nothing it has is sent again, in one
// process or after a restart, and a result lost with a connection comes back
// alone. A phone that resumes only once it has read the new connection's
// welcome vouches for nothing of the connection before, and gets again what
// that one carried; nothing older.
TEST_F(JobExecutorTest, AnOrdinaryReconnectResendsNothingThePhoneHas) {
  HeldRun run(*this, dir_.file("reconnects"));
  auto& link = run.link;
  auto& exec = run.exec;
  int64_t phoneSeq = 0;
  auto submit = [&](const std::string& query) {
    exec->HandleMessage(fromPhone(
        kMsgJobSubmit, "t", "", R"({"type":"web_search","query":")" + query + R"("})", ++phoneSeq));
  };
  auto resume = [&](int64_t seen) {
    exec->HandleMessage(fromPhone(kMsgWSResume, "", "",
                                  fmt::format(R"({{"last_event_seq":{}}})", seen), ++phoneSeq));
    exec->waitIdle();
  };
  // The acceptances, results and errors the phone got from the `from`th
  // envelope on.
  auto jobMessages = [&](size_t from) {
    std::vector<std::string> out;
    std::vector<JobEnvelope> got = link.delivered();
    for (size_t i = from; i < got.size(); ++i) {
      const JobEnvelope& e = got[i];
      if (e.type == kMsgJobAccepted || e.type == kMsgJobResult || e.type == kMsgJobError) {
        out.push_back(e.type + " " + e.payload.text());
      }
    }
    return out;
  };

  // The phone's first connection: nothing to resume from.
  link.up();
  submit("one");
  submit("fail");
  exec->waitIdle();
  ASSERT_EQ(jobMessages(0).size(), 4u);

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in one process");
    const int64_t seen = link.phoneSeen();
    link.drop();
    if (restart) {
      run.restart();
    }
    link.up();
    const size_t before = link.delivered().size();
    resume(seen);
    EXPECT_EQ(jobMessages(before), std::vector<std::string>{});
    submit(restart ? "three" : "two");
    exec->waitIdle();
  }

  // A result lost with its connection comes back, and nothing else.
  link.holdNext(HeldLink::Hold::kQueued,
                [](const JobEnvelope& e) { return e.type == kMsgJobResult; });
  submit("lost");
  ASSERT_TRUE(link.waitHeld());
  const int64_t seen = link.phoneSeen();
  link.drop();
  exec->waitIdle();
  link.up();
  size_t before = link.delivered().size();
  resume(seen);
  const std::vector<std::string> back = jobMessages(before);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].starts_with("job.result ")) << back[0];
  EXPECT_NE(back[0].find("report on lost"), std::string::npos) << back[0];

  // That connection carries one more job; the phone reads the next
  // connection's welcome before it resumes.
  const size_t carried = link.delivered().size() - 1;  // from the result resent
  submit("last");
  exec->waitIdle();
  std::vector<std::string> previous = jobMessages(carried);
  ASSERT_EQ(previous.size(), 3u);
  link.drop();
  link.up();
  before = link.delivered().size();
  resume(link.phoneSeen());
  // In the order of the events (an acceptance has the phone's number).
  std::vector<std::string> again = jobMessages(before);
  std::sort(again.begin(), again.end());
  std::sort(previous.begin(), previous.end());
  EXPECT_EQ(again, previous);
}

// The acceptances, results and errors among `got` from the `from`th on, each
// as its type and payload.
std::vector<std::string> jobMessagesOf(const std::vector<JobEnvelope>& got, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < got.size(); ++i) {
    const JobEnvelope& e = got[i];
    if (e.type == kMsgJobAccepted || e.type == kMsgJobResult || e.type == kMsgJobError) {
      out.push_back(e.type + " " + e.payload.text());
    }
  }
  return out;
}

// Every number the phone got is above the one before it.
void expectRising(const std::vector<JobEnvelope>& got) {
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GT(got[i].seq, got[i - 1].seq) << got[i].type << " after " << got[i - 1].type;
  }
}

// A phone that acknowledges its jobs gets none of them again at a reconnect,
// whenever it sends its resume: at once on the new connection (from a
// number of the one before), right after that connection's welcome, or once
// the connection has brought it more; in one process or after a restart. A
// result lost with its connection comes back, a second resume on the same
// connection sends nothing the first one sent, and once the phone has
// acknowledged it, the result is sent no more.
TEST_F(JobExecutorTest, AReconnectResendsNothingThePhoneAcknowledgedWheneverItResumes) {
  enum class When { kAtOnce, kAfterTheWelcome, kLater };
  for (When when : {When::kAtOnce, When::kAfterTheWelcome, When::kLater}) {
    SCOPED_TRACE(when == When::kAtOnce            ? "resumed at once"
                 : when == When::kAfterTheWelcome ? "resumed after the welcome"
                                                  : "resumed once more had come");
    HeldRun run(*this, dir_.file("acked-" + std::to_string(static_cast<int>(when))));
    auto& link = run.link;
    int64_t phoneSeq = 0;
    auto fromThePhone = [&](std::string_view type, const std::string& payload) {
      run.exec->HandleMessage(fromPhone(type, "t", "", payload, ++phoneSeq));
      run.exec->waitIdle();
    };
    auto submit = [&](const std::string& query) {
      fromThePhone(kMsgJobSubmit, R"({"type":"web_search","query":")" + query + R"("})");
    };
    auto ack = [&](const std::string& id) {
      fromThePhone(kMsgJobAck, R"({"job_id":")" + id + R"("})");
    };
    auto resume = [&](int64_t seen) {
      fromThePhone(kMsgWSResume, fmt::format(R"({{"last_event_seq":{}}})", seen));
    };
    int64_t welcome = 0;
    // The phone's next connection, its resume handled as `when` says; what
    // it got again.
    auto reconnect = [&](bool restart) {
      int64_t seen = link.phoneSeen();
      link.drop();
      if (restart) run.restart();
      link.up();
      welcome = link.phoneSeen();
      if (when != When::kAtOnce) seen = welcome;
      if (when == When::kLater) {
        EXPECT_TRUE(link.send(UnnumberedEnvelope(kMsgJobProgress, "t-other", "",
                                                 JobProgressPayload{"j-other", "accepted", "x"})));
        seen = link.phoneSeen();
      }
      const size_t before = link.delivered().size();
      resume(seen);
      return jobMessagesOf(link.delivered(), before);
    };
    using Messages = std::vector<std::string>;

    // Four jobs, three results and an error, all acknowledged.
    link.up();
    for (const char* q : {"one", "two", "fail", "three"}) submit(q);
    ASSERT_EQ(jobMessagesOf(link.delivered()).size(), 8u);
    std::vector<std::string> ids;
    for (const indexEntry& e : run.store->indexSnapshot()) ids.push_back(e.job_id);
    ASSERT_EQ(ids.size(), 4u);
    for (const std::string& id : ids) ack(id);

    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(reconnect(i == 2), Messages{}) << "reconnect " << i;
    }
    for (const std::string& id : ids) {
      const JobRecord r = run.store->Get(id).value();
      EXPECT_EQ(r.delivery_attempts, r.status == "completed" ? 1 : 0) << id;
    }

    // A result lost with its connection comes back.
    link.holdNext(HeldLink::Hold::kQueued,
                  [](const JobEnvelope& e) { return e.type == kMsgJobResult; });
    submit("lost");
    ASSERT_TRUE(link.waitHeld());
    const std::string lost = run.store->indexSnapshot().back().job_id;
    Messages back = reconnect(false);
    ASSERT_FALSE(back.empty());
    EXPECT_TRUE(back.back().starts_with("job.result ")) << back.back();
    EXPECT_NE(back.back().find("report on lost"), std::string::npos) << back.back();
    for (const std::string& m : back) EXPECT_NE(m.find(lost), std::string::npos) << m;
    // The phone resumes again on the same connection, from its welcome: what
    // the first resume sent is on its way on that connection already.
    const size_t before = link.delivered().size();
    resume(welcome);
    EXPECT_EQ(jobMessagesOf(link.delivered(), before), Messages{});
    // Acknowledged, it is sent no more.
    ack(lost);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(reconnect(i == 1), Messages{}) << "reconnect " << i;
    }
    EXPECT_EQ(run.store->Get(lost)->delivery_attempts, 2);
    expectRising(link.delivered());
  }
}

// However seq.mark was damaged while the bridge was down (garbled, gone,
// lowered, or set past what a bridge writes), no number the phone has seen
// comes again: the counter starts above the stored events and the starts of
// the link's connections, which hold its welcomes' numbers, and the damage is
// logged.
TEST_F(JobExecutorTest, NoNumberComesAgainWhateverSeqMarkHoldsAtAStart) {
  struct Case {
    std::string name;
    std::optional<std::string> mark;  // none: removed
  };
  const Case cases[] = {
      {"garbled", "zz"},
      {"gone", std::nullopt},
      {"lowered", "3"},
      {"past what a bridge writes", "9007199254740980\n"},  // 2^53 - 12
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldRun run(*this, dir_.file("mark-" + std::to_string(round++)));
    auto& link = run.link;
    // The phone's highest is the last welcome.
    fourJobsAndTwoReconnects(run, false);
    ASSERT_EQ(link.delivered().back().type, kMsgWSWelcome);
    const int64_t seen = link.phoneSeen();

    link.drop();
    LogCapture logs;
    run.restart([&] {
      const std::string path = run.dir() + "/seq.mark";
      if (c.mark) {
        testing::writeFile(path, *c.mark);
      } else {
        std::filesystem::remove(path);
      }
    });
    link.up();
    const std::vector<JobEnvelope> got = link.delivered();
    EXPECT_GT(got.back().seq, seen) << "the new welcome";
    EXPECT_LT(got.back().seq, kMaxResumeSeq) << "numbering goes on from the bridge's own";
    expectRising(got);
    EXPECT_GE(
        logs.count("[job-store] ignoring unreadable seq mark") + logs.count("[job-store] seq mark"),
        1)
        << logs.text();
  }
}

// A seq.mark that no bridge could have written (2^53 - 12) is passed over:
// four jobs, the phone stops reading after the twelfth message and resumes
// on the next connection; every number it sees is new, and every result
// reaches it.
TEST_F(JobExecutorTest, AMarkNoBridgeWroteIsPassedOverAndEveryResultArrives) {
  const std::string dir = dir_.file("far-mark");
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  testing::writeFile(dir + "/seq.mark", "9007199254740980\n");
  HeldRun run(*this, dir);
  auto& link = run.link;
  link.up();
  link.holdNext(HeldLink::Hold::kQueued, [n = 1](const JobEnvelope&) mutable {
    return ++n == 13;  // the welcome was the first
  });
  int64_t phoneSeq = 0;
  for (const char* q : {"a", "b", "c", "d"}) {
    run.exec->HandleMessage(
        fromPhone(kMsgJobSubmit, "t", "",
                  R"({"type":"web_search","query":")" + std::string(q) + R"("})", ++phoneSeq));
  }
  ASSERT_TRUE(link.waitHeld());
  run.exec->waitIdle();
  const int64_t seen = link.phoneSeen();
  link.drop();
  link.up();
  run.exec->HandleMessage(
      fromPhone(kMsgWSResume, "", "", fmt::format(R"({{"last_event_seq":{}}})", seen), ++phoneSeq));
  run.exec->waitIdle();
  const std::vector<JobEnvelope> got = link.delivered();
  expectRising(got);
  std::set<std::string> results;
  for (const JobEnvelope& e : got) {
    JobResultPayload p;
    if (e.type == kMsgJobResult && e.DecodePayload(p)) results.insert(p.result_text);
  }
  EXPECT_EQ(results,
            (std::set<std::string>{"report on a", "report on b", "report on c", "report on d"}));
}

// At the end of the numbers a job's messages stop: nothing goes out
// unnumbered or under a number used before, the result is held by the store,
// and one line says why.
TEST_F(JobExecutorTest, AtTheEndOfTheNumbersNothingIsSentTwiceAndTheResultIsHeld) {
  HeldRun run(*this, dir_.file("ceiling"));
  auto& link = run.link;
  link.up();
  LogCapture logs;
  raiseSeq(kMaxSeq - 4);
  run.exec->HandleMessage(
      fromPhone(kMsgJobSubmit, "t", "", R"({"type":"web_search","query":"late"})", 1));
  run.exec->waitIdle();
  const std::vector<JobEnvelope> got = link.delivered();
  expectRising(got);
  for (const JobEnvelope& e : got) {
    EXPECT_GT(e.seq, 0) << e.type;
    EXPECT_NE(e.type, kMsgJobResult);
  }
  EXPECT_EQ(currentSeq(), kMaxSeq);
  EXPECT_EQ(run.store->keptCount(), 1u) << "the result waits for a number";
  EXPECT_EQ(logs.count("[job-store] The last event number"), 1) << logs.text();
}

// A submission takes no number of its own: after a resume from L, the
// acceptance is the next envelope and carries L + 1.
TEST_F(JobExecutorTest, TheEnvelopeAfterAResumeCarriesTheNextNumber) {
  exec_->HandleMessage(fromPhone(kMsgWSResume, "", "", R"({"last_event_seq":100000})", 1));
  exec_->HandleMessage(
      fromPhone(kMsgJobSubmit, "t", "", R"({"type":"web_search","query":"next"})", 2));
  auto accepted = waitSent(kMsgJobAccepted);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0].seq, 100001);
  exec_->waitIdle();
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

// Knowledge jobs over fake external tools, and the app name of a build.
TEST_F(JobExecutorTest, KnowledgeToolsInTurnThenResearchAndTheAppName) {
  struct Case {
    std::string name;
    std::vector<std::string> tools;  // per tool: "none", "fail" or an answer
    std::string want;                // result text, or "error:<message>"
  } cases[] = {
      {"first answer wins", {"fail", "from tool 2", "from tool 3"}, "from tool 2"},
      {"all fail: web research", {"fail", "fail"}, "report on q"},
      {"no tools: web research", {}, "report on q"},
      {"nothing answers", {"none", "none"}, "error:no knowledge results for query: q"},
  };
  for (const Case& c : cases) {
    exec_->waitIdle();
    std::vector<CapabilityEntry> entries;
    for (size_t i = 0; i < c.tools.size(); i++) {
      entries.push_back(CapabilityEntry{"kb", "kb_tool" + std::to_string(i), "", "knowledge"});
    }
    Engines engines = engines_;
    std::vector<std::string> params;
    engines.externalTools = std::make_shared<testing::FnExternalTools>(
        entries, [&, tools = c.tools](std::string_view name, const RawJson& p) {
          params.push_back(p.text());
          const std::string& what = tools.at(std::stoul(std::string(name.substr(7))));
          if (what == "none") return ToolCallRoute{};
          if (what == "fail") return ToolCallRoute{true, fail("tool down")};
          return ToolCallRoute{true, RawJson(what)};
        });
    auto logger = NewJobLoggerIn(dir_.file("logs"));
    JobExecutor exec(*b_, store_, *logger, engines);
    exec.send = exec_->send;
    {
      std::lock_guard<std::mutex> g(mu_);
      sent_.clear();
    }
    exec.HandleMessage(*NewEnvelopeRaw(kMsgJobSubmit, "t", "",
                                       RawJson(R"({"type":"knowledge_query","query":"q"})")));
    exec.waitIdle();
    if (c.want.starts_with("error:")) {
      auto errs = waitSent(kMsgJobError);
      ASSERT_EQ(errs.size(), 1u) << c.name;
      JobErrorPayload p;
      ASSERT_TRUE(errs[0].DecodePayload(p));
      EXPECT_EQ(p.message, c.want.substr(6)) << c.name;
    } else {
      auto res = waitSent(kMsgJobResult);
      ASSERT_EQ(res.size(), 1u) << c.name;
      JobResultPayload p;
      ASSERT_TRUE(res[0].DecodePayload(p));
      EXPECT_EQ(p.result_text, c.want) << c.name;
    }
    for (const auto& p : params) EXPECT_EQ(p, R"({"arguments":{"query":"q"}})");
  }

  // The app's name comes from a JSON context with a non-empty "name".
  std::vector<std::string> names;
  Engines engines = engines_;
  engines.appBuilder = std::make_shared<testing::FnAppBuilder>(
      [&](const std::string& name, const BuildProgressFunc& progress) -> Result<std::string> {
        names.push_back(name);
        progress("planning", "step text", "Planning the app");
        return "built " + name;
      });
  auto logger = NewJobLoggerIn(dir_.file("logs"));
  JobExecutor exec(*b_, store_, *logger, engines);
  exec.send = exec_->send;
  for (const char* context :
       {R"({\"name\":\"Tips\"})", "plain text", R"({\"name\":\"\"})", R"({})"}) {
    exec.HandleMessage(*NewEnvelopeRaw(
        kMsgJobSubmit, "t", "",
        RawJson(
            fmt::format(R"({{"type":"app_build","query":"a tip app","context":"{}"}})", context))));
    exec.waitIdle();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Tips", "My App", "My App", "My App"}));
  EXPECT_TRUE(sentDetail(R"("stage":"planning","detail":"Planning the app")"));
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

// The number of threads of this process.
int threadCount() {
  std::istringstream in(testing::readFile("/proc/self/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(JobExecutorTest, WaitingJobsWaitInLineWithoutAThreadEach) {
  submit("web_search", "block-first");
  const std::string first = acceptedJob(0);
  gate_.waitForWaiters(1);
  const int before = threadCount();
  ASSERT_GT(before, 0);

  constexpr int kJobs = 100;
  for (int i = 0; i < kJobs; ++i) submit("web_search", "q" + std::to_string(i));
  ASSERT_EQ(waitText("Waiting for previous task to finish...", kJobs), static_cast<size_t>(kJobs));
  EXPECT_LE(threadCount(), before + 1) << "no thread per waiting job";

  // A waiting job that is cancelled leaves the line; the others run one at a
  // time once the slot is free, in the order they came.
  const std::string dropped = acceptedJob(41);
  phone(kMsgJobCancel, R"({"job_id":")" + dropped + R"("})");
  gate_.open();
  ASSERT_EQ(waitText("\"result_text\"", kJobs), static_cast<size_t>(kJobs));
  auto results = waitSent(kMsgJobResult, kJobs);
  ASSERT_EQ(results.size(), static_cast<size_t>(kJobs));
  std::vector<std::string> order, want{"report on block-first"};
  for (int i = 0; i < kJobs; ++i) {
    if (i != 40) want.push_back("report on q" + std::to_string(i));
  }
  for (const auto& e : results) {
    JobResultPayload p;
    ASSERT_TRUE(e.DecodePayload(p));
    order.push_back(p.result_text);
  }
  EXPECT_EQ(order, want);
  exec_->waitIdle();
  EXPECT_EQ(job(dropped).status, "cancelled");
  EXPECT_EQ(job(first).status, "completed");
  EXPECT_LE(threadCount(), before + 1);
}

TEST_F(JobExecutorTest, AJobWhoseRunCannotStartFailsInsteadOfStayingAccepted) {
  LogCapture logs;
  auto realStart = exec_->startThread;
  exec_->startThread = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  submit("web_search", "q1");
  const std::string id = acceptedJob(0);
  JobErrorPayload p = errorOf(id);
  EXPECT_EQ(p.message, "could not start job: Resource temporarily unavailable");
  EXPECT_TRUE(p.retryable);
  EXPECT_EQ(job(id).status, "failed");
  EXPECT_EQ(logs.count("[job-exec] Job " + id + " cannot be queued: "), 1);
  exec_->waitIdle();

  // Threads to be had again: the next job runs, and so does the failed one
  // when the retry loop takes it.
  exec_->startThread = realStart;
  submit("web_search", "q2");
  EXPECT_EQ(waitSent(kMsgJobResult).size(), 1u);
  ASSERT_TRUE(store_->ResetForRetry(id).has_value());
  exec_->RetryJob(job(id));
  EXPECT_EQ(waitSent(kMsgJobResult, 2).size(), 2u);
  exec_->waitIdle();
  EXPECT_EQ(job(id).status, "completed");
}

TEST_F(JobExecutorTest, AJobThatCannotBeStoredForAPassingCauseMayBeSentAgain) {
  testing::FaultFileOps ops;
  auto store = NewJobStore(dir_.file("other-jobs"), Clock::real(), ops);
  ASSERT_TRUE(store);
  auto logger = NewJobLoggerIn(dir_.file("logs"));
  ASSERT_TRUE(logger);
  JobExecutor exec(*b_, *store, *logger, engines_);
  exec.send = exec_->send;
  ASSERT_TRUE(nextSeq().has_value());  // a block of event numbers is recorded
  struct Case {
    int err;
    bool retryable;
  } cases[] = {{EMFILE, true},  {ENFILE, true}, {ENOSPC, true}, {EDQUOT, true},
               {EACCES, false}, {EROFS, false}, {EIO, false}};
  LogCapture logs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(errnoText(cases[i].err));
    ops.writeErrno = cases[i].err;
    exec.HandleMessage(*NewEnvelopeRaw(kMsgJobSubmit, "t", "r-" + std::to_string(i),
                                       RawJson(R"({"type":"web_search","query":"q"})")));
    auto errs = waitSent(kMsgJobError, i + 1);
    ASSERT_EQ(errs.size(), i + 1);
    JobErrorPayload p;
    ASSERT_TRUE(errs[i].DecodePayload(p));
    EXPECT_EQ(p.message, "Failed to create job");
    EXPECT_EQ(p.retryable, cases[i].retryable);
    EXPECT_EQ(logs.count("[job-exec] Failed to create job: write job "), static_cast<int>(i + 1));
  }
  EXPECT_TRUE((*store)->indexSnapshot().empty());
  EXPECT_TRUE(waitSent(kMsgJobAccepted, 0).empty());

  // Past the recorded block, with the disk full: no number can be had, so
  // no job is made that the phone could not be told of, and nothing is sent.
  ops.createErrno = ENOSPC;
  raiseSeq(kSeqBlock);
  auto sentCount = [&] {
    std::lock_guard<std::mutex> g(mu_);
    return sent_.size();
  };
  const size_t sent = sentCount();
  exec.HandleMessage(
      fromPhone(kMsgJobSubmit, "t", "r-nonumber", R"({"type":"web_search","query":"q"})"));
  EXPECT_EQ(logs.count("[job-exec] Failed to create job: reserve event numbers: "), 1)
      << logs.text();
  EXPECT_EQ(sentCount(), sent);
  EXPECT_EQ(currentSeq(), kSeqBlock);
  EXPECT_TRUE((*store)->indexSnapshot().empty());
}

// A creation whose journal sync failed: the phone is told so (it may send
// the job again), yet the store keeps the job (readers saw it, and the
// journal is begun again with it). When the phone sends the request again,
// that job is accepted and runs, once.
TEST_F(JobExecutorTest, AJobReportedFailedThatTheStoreKeptRunsWhenItsRequestComesAgain) {
  using testing::CrashFileOps;
  const std::string dir = dir_.file("kept-jobs");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  CrashFileOps ops(dir);
  auto store = NewJobStore(dir, Clock::real(), ops).value();
  JobExecutor exec(*b_, store, NewJobLoggerIn(dir_.file("logs")).value(), engines_);
  exec.send = exec_->send;
  ASSERT_TRUE(store->NoteLinkStart(currentSeq() + 1));
  ASSERT_TRUE(nextSeq().has_value());  // a block of event numbers is recorded
  // The next sync of the journal fails (not that of a mark).
  ops.failNextSync(EIO);
  auto submit = [&] {
    exec.HandleMessage(
        fromPhone(kMsgJobSubmit, "t", "r-kept", R"({"type":"web_search","query":"kept"})"));
  };
  submit();
  auto errs = waitSent(kMsgJobError, 1);
  ASSERT_EQ(errs.size(), 1u);
  JobErrorPayload refused;
  ASSERT_TRUE(errs[0].DecodePayload(refused));
  EXPECT_EQ(refused.message, "Failed to create job");
  EXPECT_TRUE(refused.retryable) << "the phone may send it again";
  auto kept = store->FindByRequestID("r-kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->job_id, refused.job_id);
  EXPECT_EQ((*kept)->status, "accepted");

  submit();
  EXPECT_EQ(acceptedJob(), refused.job_id);
  auto results = waitSent(kMsgJobResult, 1, refused.job_id);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].payload.text().find("report on kept"), std::string::npos);
  exec.waitIdle();
  EXPECT_EQ(store->Get(refused.job_id)->status, "completed");
  // It ran: sent again, it is answered, not run again.
  submit();
  exec.waitIdle();
  EXPECT_EQ(acceptedJob(1), refused.job_id);
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_EQ(std::count_if(sent_.begin(), sent_.end(),
                          [](const JobEnvelope& e) { return e.type == kMsgJobResult; }),
            1);
}

// The store was restored from an older copy while the phone kept its mark:
// its resume raises the counter, so that what happens afterwards lies above
// the phone's number and reaches it at the next resume.
TEST_F(JobExecutorTest, AResumeAheadOfEverythingHandedOutRaisesTheCounter) {
  ASSERT_LT(currentSeq(), 100);
  LogCapture logs;
  phone(kMsgWSResume, R"({"last_event_seq":5000})");
  EXPECT_EQ(logs.count("[job-exec] Advanced seqCounter from "), 1) << logs.text();
  EXPECT_EQ(currentSeq(), 5000);

  // A job finishes while the link is down: its result goes to the chat.
  {
    std::lock_guard<std::mutex> g(mu_);
    linkDown_ = true;
  }
  submit("web_search", "while away");
  exec_->waitIdle();
  ASSERT_EQ(chatReplies_.size(), 1u);
  {
    std::lock_guard<std::mutex> g(mu_);
    linkDown_ = false;
  }
  // The phone resumes from the same number and gets the result.
  phone(kMsgWSResume, R"({"last_event_seq":5000})");
  auto results = waitSent(kMsgJobResult);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_GT(results[0].seq, 5000);
  JobResultPayload p;
  ASSERT_TRUE(results[0].DecodePayload(p));
  EXPECT_EQ(p.result_text, "report on while away");
  exec_->waitIdle();
}

// A full disk while jobs end: neither the result nor the failure goes to the
// phone before it is stored (a later start would otherwise report the job
// failed although the phone had its result); both go once space returns.
TEST_F(JobExecutorTest, AnOutcomeReachesThePhoneOnlyOnceItIsStored) {
  testing::FaultFileOps ops;
  FakeClock still(false);
  auto store = NewJobStore(dir_.file("full-jobs"), still, ops, std::chrono::hours(1)).value();
  auto logger = NewJobLoggerIn(dir_.file("logs")).value();
  Gate gate;
  Engines engines = engines_;
  engines.researcher = std::make_shared<testing::FnResearcher>(
      [&](const Context::Ptr& ctx, const std::string& q) -> Result<std::string> {
        if (Status st = gate.wait(ctx); !st) return std::unexpected(st.error());
        if (q == "b") return fail("engine down");
        return "answer " + q;
      });
  JobExecutor exec(*b_, store, logger, engines);
  exec.send = exec_->send;
  exec.chatReply = exec_->chatReply;
  auto submitTo = [&](const std::string& q) {
    exec.HandleMessage(fromPhone(kMsgJobSubmit, "t-" + q, "r-" + q,
                                 R"({"type":"web_search","query":")" + q + R"("})"));
  };
  submitTo("a");
  submitTo("b");
  const std::string a = acceptedJob(0), b = acceptedJob(1);
  gate.waitForWaiters(1);

  ops.writeErrno = ENOSPC;  // the disk fills up while "a" runs
  gate.open();
  ASSERT_TRUE(testing::eventually([&] { return store->keptCount() == 2; }));
  exec.waitIdle();
  EXPECT_TRUE(waitSent(kMsgJobResult, 0).empty());
  EXPECT_TRUE(waitSent(kMsgJobError, 0).empty());
  EXPECT_TRUE(chatReplies_.empty());
  EXPECT_EQ(store->Get(a)->status, "running");

  ops.writeErrno = 0;  // space returns
  ASSERT_TRUE(still.advanceWhenSleeping(kStoreRetryInterval));
  auto results = waitSent(kMsgJobResult, 1, a);
  ASSERT_EQ(results.size(), 1u);
  JobErrorPayload err = errorOf(b);
  EXPECT_EQ(err.message, "engine down");
  EXPECT_TRUE(err.retryable);
  JobRecord ra = store->Get(a).value();
  EXPECT_EQ(ra.status, "completed");
  EXPECT_EQ(ra.result_text, "answer a");
  EXPECT_EQ(ra.delivery_state, "delivered");
  EXPECT_EQ(ra.events.back().type, "result");
  EXPECT_EQ(store->Get(b)->status, "failed");
  EXPECT_EQ(store->Get(b)->error_message, "engine down");
  exec.waitIdle();
}

}  // namespace
}  // namespace quillor

namespace quillor {
namespace {

// The texts of the results for `jobID` among `got` from the `from`th on.
std::vector<std::string> resultsFor(const std::vector<JobEnvelope>& got, const std::string& jobID,
                                    size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < got.size(); ++i) {
    JobResultPayload p;
    if (got[i].type == kMsgJobResult && got[i].DecodePayload(p) && p.job_id == jobID) {
      out.push_back(p.result_text);
    }
  }
  return out;
}

// The errors for `jobID` among `got` from the `from`th on.
std::vector<JobErrorPayload> errorsFor(const std::vector<JobEnvelope>& got,
                                       const std::string& jobID, size_t from = 0) {
  std::vector<JobErrorPayload> out;
  for (size_t i = from; i < got.size(); ++i) {
    JobErrorPayload p;
    if (got[i].type == kMsgJobError && got[i].DecodePayload(p) && p.job_id == jobID) {
      out.push_back(p);
    }
  }
  return out;
}

std::string resumeFrom(int64_t seen) { return fmt::format(R"({{"last_event_seq":{}}})", seen); }
std::string ackOf(const std::string& id) { return R"({"job_id":")" + id + R"("})"; }

// A phone that acknowledges a job as soon as it is accepted: its result, lost
// with the connection that carried it, still comes back when the phone
// resumes once it has read the next connection's welcome (an acknowledgement
// while the job had no outcome vouches for nothing), in one process and
// after a restart.
TEST_F(JobExecutorTest, AnEarlyAcknowledgementKeepsNoResultFromThePhone) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in one process");
    auto gate = gatedResearcher();
    HeldRun run(*this, dir_.file(restart ? "early-restart" : "early"));
    auto& link = run.link;
    link.up();
    run.exec->HandleMessage(
        fromPhone(kMsgJobSubmit, "t", "r-early", R"({"type":"web_search","query":"tides"})", 1));
    gate->waitForWaiters(1);
    const std::string id = run.store->indexSnapshot().at(0).job_id;
    run.exec->HandleMessage(fromPhone(kMsgJobAck, "t", "", ackOf(id), 2));
    link.holdNext(HeldLink::Hold::kQueued,
                  [](const JobEnvelope& e) { return e.type == kMsgJobResult; });
    gate->open();
    ASSERT_TRUE(link.waitHeld());
    run.exec->waitIdle();
    link.drop();
    ASSERT_TRUE(resultsFor(link.delivered(), id).empty());

    if (restart) run.restart();
    link.up(true);
    const size_t before = link.delivered().size();
    run.exec->HandleMessage(fromPhone(kMsgWSResume, "", "", resumeFrom(link.phoneSeen()), 3));
    run.exec->waitIdle();
    EXPECT_EQ(resultsFor(link.delivered(), id, before),
              std::vector<std::string>{"report on tides"});
  }
}

// A job fails and the retry loop runs it again while the phone's
// acknowledgement of the failure is lost, or still on its way when the job
// is reset. The failure is not sent again once the job is reset (blank or
// not), and the new run's result, lost with its connection, comes back to a
// phone that resumes after the welcome and acknowledges whatever it gets.
TEST_F(JobExecutorTest, ARetriedJobsOldOutcomeIsNeverResentAndItsNewResultArrives) {
  for (bool ackAfterReset : {false, true}) {
    SCOPED_TRACE(ackAfterReset ? "the acknowledgement comes after the reset"
                               : "the acknowledgement is lost");
    auto gate = std::make_shared<Gate>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    engines_.researcher = std::make_shared<testing::FnResearcher>(
        [gate, calls](const Context::Ptr& ctx, const std::string&) -> Result<std::string> {
          if (calls->fetch_add(1) == 0) return fail("first try failed");
          if (Status st = gate->wait(ctx); !st) return std::unexpected(st.error());
          return "second try";
        });
    HeldRun run(*this, dir_.file(ackAfterReset ? "retry-late-ack" : "retry-lost-ack"));
    auto& link = run.link;
    int64_t phoneSeq = 0;
    auto phone = [&](std::string_view type, const std::string& payload) {
      run.exec->HandleMessage(fromPhone(type, "t", "", payload, ++phoneSeq));
    };
    link.up();
    phone(kMsgJobSubmit, R"({"type":"web_search","query":"flaky"})");
    run.exec->waitIdle();
    const std::string id = run.store->indexSnapshot().at(0).job_id;
    ASSERT_EQ(errorsFor(link.delivered(), id).size(), 1u);
    link.drop();

    // The retry loop: the job runs again and waits in its engine.
    run.exec->retryPass();
    gate->waitForWaiters(1);
    if (ackAfterReset) phone(kMsgJobAck, ackOf(id));
    link.up(true);
    const size_t reconnected = link.delivered().size();
    phone(kMsgWSResume, resumeFrom(link.phoneSeen()));
    for (size_t i = 0; i < errorsFor(link.delivered(), id, reconnected).size(); ++i) {
      phone(kMsgJobAck, ackOf(id));
    }
    EXPECT_TRUE(errorsFor(link.delivered(), id, reconnected).empty())
        << "the failure of the run before the retry";

    link.holdNext(HeldLink::Hold::kQueued,
                  [](const JobEnvelope& e) { return e.type == kMsgJobResult; });
    gate->open();
    ASSERT_TRUE(link.waitHeld());
    run.exec->waitIdle();
    link.drop();
    link.up(true);
    const size_t last = link.delivered().size();
    phone(kMsgWSResume, resumeFrom(link.phoneSeen()));
    run.exec->waitIdle();
    EXPECT_EQ(resultsFor(link.delivered(), id, last), std::vector<std::string>{"second try"});
    for (const JobErrorPayload& e : errorsFor(link.delivered(), id)) {
      EXPECT_FALSE(e.error_code.empty() || e.message.empty()) << "a blank failure";
    }
  }
}

// The phone resumes at once on the connection that is carrying a job's result
// while the result is being sent (numbered and written, not yet recorded as
// sent): the resume does not send it again on that connection.
TEST_F(JobExecutorTest, AResultOnItsWayIsNotSentAgainByAResumeOnItsConnection) {
  auto gate = gatedResearcher();
  HeldRun run(*this, dir_.file("on-its-way"));
  auto& link = run.link;
  link.up();
  run.exec->HandleMessage(
      fromPhone(kMsgJobSubmit, "t", "", R"({"type":"web_search","query":"tides"})", 1));
  gate->waitForWaiters(1);
  const std::string id = run.store->indexSnapshot().at(0).job_id;
  const int64_t seen = link.phoneSeen();
  link.drop();
  link.up(true);
  const size_t reconnected = link.delivered().size();
  link.holdNext(HeldLink::Hold::kSending,
                [](const JobEnvelope& e) { return e.type == kMsgJobResult; });
  gate->open();
  ASSERT_TRUE(link.waitHeld());

  std::atomic<bool> resumed{false};
  std::thread resume([&] {
    run.exec->HandleMessage(fromPhone(kMsgWSResume, "", "", resumeFrom(seen), 2));
    resumed = true;
  });
  // The resume either ends or waits for the result's sender.
  (void)testing::eventually([&] { return resumed.load(); }, 1s);
  link.release();
  resume.join();
  run.exec->waitIdle();
  EXPECT_EQ(resultsFor(link.delivered(), id, reconnected),
            std::vector<std::string>{"report on tides"});
}

// File operations whose next sync first runs a step of the test, or fails
// (the disk's error): for what happens while a writer waits on the disk.
class SyncHook : public FileOps {
 public:
  std::atomic<bool> failNext{false};
  void beforeNext(std::function<void()> step) {
    std::lock_guard<std::mutex> g(mu_);
    step_ = std::move(step);
  }
  Status sync(int fd) override {
    std::function<void()> step;
    {
      std::lock_guard<std::mutex> g(mu_);
      step = std::exchange(step_, nullptr);
    }
    if (step) step();
    if (failNext.exchange(false)) return std::unexpected(errnoError(EIO));
    return FileOps::sync(fd);
  }

 private:
  std::mutex mu_;
  std::function<void()> step_;  // guarded by mu_
};

// A replay settles no further than the connection its resume was read on,
// and not at all when what it recorded did not reach the disk: its resends,
// lost with that connection, come again on the next one wherever in the
// replay the link dialled again.
TEST_F(JobExecutorTest, AReplaySettlesOnlyItsOwnConnectionAndOnlyOnceItsRecordsAreOnDisk) {
  enum class Redial {
    kBetweenTwoResends,
    kWhileItsRecordsAreFlushed,
    kAfterItSettled,
    kFlushFails
  };
  for (Redial when : {Redial::kBetweenTwoResends, Redial::kWhileItsRecordsAreFlushed,
                      Redial::kAfterItSettled, Redial::kFlushFails}) {
    SCOPED_TRACE(when == Redial::kBetweenTwoResends           ? "dialled again between two resends"
                 : when == Redial::kWhileItsRecordsAreFlushed ? "dialled again during its flush"
                 : when == Redial::kAfterItSettled            ? "dialled again once it settled"
                                                              : "its flush failed");
    SyncHook ops;
    HeldRun run(*this, dir_.file("own-connection-" + std::to_string(static_cast<int>(when))), ops);
    auto& link = run.link;
    auto& store = run.store;
    int64_t phoneSeq = 0;
    link.up();
    for (const char* q : {"one", "two"}) {
      run.exec->HandleMessage(
          fromPhone(kMsgJobSubmit, "t", "",
                    R"({"type":"web_search","query":")" + std::string(q) + R"("})", ++phoneSeq));
      run.exec->waitIdle();
    }
    const std::vector<std::string> jobs = jobMessagesOf(link.delivered());
    ASSERT_EQ(jobs.size(), 4u) << "two acceptances, two results";

    // Connection 2: the phone resumes once it has read the welcome, so
    // everything connection 1 carried goes again; none of it arrives.
    link.drop();
    link.up();
    const ReadStamp second{store->VouchedNow().current, currentSeq()};
    const int64_t markBefore = store->VouchedNow().from;
    link.holdNext(HeldLink::Hold::kQueued, [](const JobEnvelope&) { return true; });
    size_t third = 0;  // where connection 3's frames begin
    auto redial = [&] {
      link.drop();
      third = link.delivered().size();
      link.up();
    };
    int resends = 0;
    if (when == Redial::kBetweenTwoResends) {
      run.exec->send = [&](JobEnvelope env) {
        Result<int64_t> n = link.send(std::move(env));
        if (++resends == 2) redial();
        return n;
      };
    } else if (when == Redial::kWhileItsRecordsAreFlushed) {
      ops.beforeNext(redial);
    } else if (when == Redial::kFlushFails) {
      ops.failNext = true;
    }
    run.exec->HandleMessage(
        fromPhone(kMsgWSResume, "", "", resumeFrom(link.phoneSeen()), ++phoneSeq), second);
    run.exec->waitIdle();
    if (when == Redial::kFlushFails) {
      EXPECT_EQ(store->VouchedNow().from, markBefore)
          << "settled though its records are not on disk";
    }
    if (third == 0) redial();
    run.exec->send = [&](JobEnvelope env) { return link.send(std::move(env)); };

    // Connection 3: the phone resumes from the highest number it saw.
    run.exec->HandleMessage(
        fromPhone(kMsgWSResume, "", "", resumeFrom(link.phoneSeen()), ++phoneSeq));
    run.exec->waitIdle();
    const std::vector<std::string> got = jobMessagesOf(link.delivered(), third);
    for (const std::string& want : jobs) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end())
          << "connection 3 never carried " << want;
    }
  }
}

// A seq.mark written while the bridge was down, one above every number in
// the job files (so that it looks sound) but below the start of the last
// connection, is passed over with a line that says why: the next welcome
// lies above every number the phone saw, the bridge's own resume after the
// last welcome included.
TEST_F(JobExecutorTest, AMarkBelowTheLastConnectionsStartIsPassedOver) {
  HeldRun run(*this, dir_.file("mark-below-start"));
  auto& link = run.link;
  fourJobsAndTwoReconnects(run, true);
  const int64_t seen = link.phoneSeen();
  ASSERT_EQ(link.delivered().back().type, kMsgWSResume) << "the bridge's own, after its welcome";
  int64_t inFiles = 0;
  for (const indexEntry& row : run.store->indexSnapshot()) {
    const JobRecord r = run.store->Get(row.job_id).value();
    inFiles = std::max(inFiles, r.last_event_seq);
    for (const JobEvent& e : r.events) {
      if (e.type != kEventAccepted) inFiles = std::max(inFiles, e.seq);
      inFiles = std::max(
          inFiles, replayKey(e) == std::numeric_limits<int64_t>::max() ? int64_t{0} : replayKey(e));
    }
  }
  ASSERT_LT(inFiles + 1, seen - 1);
  link.drop();
  LogCapture logs;
  run.restart(
      [&] { testing::writeFile(run.dir() + "/seq.mark", std::to_string(inFiles + 1) + "\n"); });
  link.up();
  EXPECT_GT(link.delivered().back().seq, seen) << "the new welcome";
  EXPECT_EQ(logs.count("[job-store] ignoring unreadable seq mark"), 1) << logs.text();
}

// Fails the creation of job files, as a full disk does, while smaller files
// (seq.mark, resume.mark) are still written.
class JobFilesFull : public FileOps {
 public:
  std::atomic<bool> full{false};
  Result<int> createExclusive(const std::string& path, mode_t mode) override {
    if (full && path.ends_with(".json.tmp")) return std::unexpected(errnoError(ENOSPC));
    return FileOps::createExclusive(path, mode);
  }
  // A job's change goes first to the store's journal, in frames that begin
  // with "QRJ1".
  Status writeAll(int fd, std::string_view data) override {
    if (full && data.starts_with("QRJ1")) return std::unexpected(errnoError(ENOSPC));
    return FileOps::writeAll(fd, data);
  }
};

// 1,300 jobs refused because their files cannot be written: each refusal is
// numbered, and nothing but seq.mark records those numbers. With seq.mark
// lost while the bridge was down, numbering still goes on above every number
// the phone saw.
TEST_F(JobExecutorTest, NumbersThatWentOutUnrecordedDoNotComeAgainAfterSeqMarkIsLost) {
  JobFilesFull ops;
  HeldRun run(*this, dir_.file("refusals"), ops);
  auto& link = run.link;
  int64_t phoneSeq = 0;
  auto submit = [&](const std::string& query) {
    run.exec->HandleMessage(fromPhone(
        kMsgJobSubmit, "t", "", R"({"type":"web_search","query":")" + query + R"("})", ++phoneSeq));
  };
  link.up();
  submit("one");
  submit("two");
  run.exec->waitIdle();
  ops.full = true;
  for (int i = 0; i < 1300; ++i) submit("refused");
  run.exec->waitIdle();
  size_t refusals = 0;
  for (const JobEnvelope& e : link.delivered()) {
    refusals += e.type == kMsgJobError &&
                e.payload.text().find("Failed to create job") != std::string::npos;
  }
  ASSERT_EQ(refusals, 1300u);
  const int64_t seen = link.phoneSeen();
  link.drop();
  run.restart([&] {
    ops.full = false;
    std::filesystem::remove(run.dir() + "/seq.mark");
  });
  link.up();
  EXPECT_GT(link.delivered().back().seq, seen) << "the new welcome";
}

}  // namespace
}  // namespace quillor
