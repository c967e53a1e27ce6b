#include "bridge/jobs/ws_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/jobs/job_executor.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_engines.h"
#include "tests/support/log_capture.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PhoneSimProcess;
namespace json = boost::json;

constexpr char kKey[] = "sim-key";

// A loopback port that nothing listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(WsURLFor, MapsTheSchemeAndAppendsThePath) {
  struct Case {
    const char* target;
    const char* want;
  } cases[] = {
      {"http://10.0.0.5:8435/", "ws://10.0.0.5:8435/mcp/v1/ws"},
      {"https://10.0.0.5:8435", "wss://10.0.0.5:8435/mcp/v1/ws"},
      {"http://phone.local:8435///", "ws://phone.local:8435/mcp/v1/ws"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(wsURLFor(c.target), c.want) << c.target;
}

// The link against the phone simulator's job channel, with a fake clock for
// the back-off and a queue of the envelopes handed to the hook.
class WSClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seqCounter.store(0);
    auto sim = PhoneSimProcess::start({"--api-key", kKey});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    b_ = newBridge(sim_->url(), kKey, clock_);
    ws_ = std::make_unique<WSClient>(*b_, clock_);
    ws_->UpdateAuth(std::string("Bearer ") + kKey);
    ws_->reprobe = [this](const Context::Ptr&) { reprobes_++; };
    ws_->onMessage = [this](const JobEnvelope& env, const ReadStamp&) { keep(env); };
  }

  void TearDown() override {
    // However the test ended, the link's worker may be waiting at the gate.
    gate_.release();
    root_->cancel();
    if (runner_.joinable()) runner_.join();
  }

  void run() {
    runner_ = std::thread([this] { ws_->Run(root_); });
  }

  json::object control(const std::string& method, const std::string& route,
                       const json::value& body = nullptr) {
    auto r = sim_->control(method, route, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::object{};
  }

  // The Mac's frames, waiting until `count` match `query` (for at most
  // `timeoutMs`).
  json::array frames(const std::string& query, int count = 1, int timeoutMs = 120000) {
    auto r = control("GET", "ws/frames/wait?timeoutMs=" + std::to_string(timeoutMs) +
                                "&count=" + std::to_string(count) + "&" + query);
    return r.contains("frames") ? r.at("frames").as_array() : json::array{};
  }

  bool waitConnected(bool want = true) {
    for (int i = 0; i < 4000; i++) {
      if (ws_->IsConnected() == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void keep(const JobEnvelope& env) {
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(env);
    cv_.notify_all();
  }

  // Holds a handler, and so the link's worker, until the test lets it go.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;

    void pass() {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard<std::mutex> g(mu);
        open = true;
      }
      cv.notify_all();
    }
  };

  // A photo of 13 MiB as the phone sends it, in a job.submit.
  void sendPhoto() { control("POST", "ws/oversized", json::object{{"bytes", 13 << 20}}); }

  std::vector<JobEnvelope> waitMessages(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return got_.size() >= n; });
    return got_;
  }

  FakeClock clock_;
  std::unique_ptr<PhoneSimProcess> sim_;
  std::shared_ptr<bridge> b_;
  std::unique_ptr<WSClient> ws_;
  Context::Ptr root_ = Context::withCancel(Context::background());
  std::thread runner_;
  std::atomic<int> reprobes_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JobEnvelope> got_;
  Gate gate_;
};

TEST_F(WSClientTest, WelcomesPingsHandsEnvelopesInOrderAndResumesAfterADrop) {
  LogCapture logs;
  control("POST", "ws/options", json::object{{"autoResume", false}});
  EXPECT_EQ(
      ws_->Send(UnnumberedEnvelope(kMsgJobAck, "", "", JobAckPayload{"j-1"})).error().message(),
      "ws: not connected");
  seqCounter.store(0);
  run();

  json::array first = frames("dir=in");
  ASSERT_EQ(first.size(), 1u);
  const json::object& welcome = first[0].at("json").as_object();
  EXPECT_EQ(welcome.at("type"), "ws.welcome");
  EXPECT_EQ(welcome.at("seq"), 1);
  EXPECT_EQ(welcome.at("trace_id"), "");
  EXPECT_FALSE(welcome.contains("request_id"));
  EXPECT_EQ(welcome.at("payload").at("server_seq"), 0);
  EXPECT_EQ(welcome.at("payload").at("bridge_id").as_string(), b_->bridgeID);
  EXPECT_EQ(welcome.at("payload").at("http_fallback_url"), "");
  EXPECT_EQ(first[0].at("connection"), 1);

  // Envelopes and the frames that are none.
  control("POST", "ws/envelope",
          json::object{{"type", "job.ack"}, {"seq", 7}, {"payload", {{"job_id", "j-7"}}}});
  control("POST", "ws/ping", json::object{{"value", 0}});
  control("POST", "ws/raw", json::object{{"text", "not json"}});
  control("POST", "ws/raw", json::object{{"text", "[1,2]"}});
  control("POST", "ws/raw", json::object{{"text", R"({"v":1,"seq":99,"payload":{}})"}});
  control("POST", "ws/envelope",
          json::object{{"type", "job.cancel"}, {"seq", 3}, {"payload", {{"job_id", "j-3"}}}});
  std::vector<JobEnvelope> got = waitMessages(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type, "job.ack");
  EXPECT_EQ(got[0].seq, 7);
  EXPECT_EQ(got[1].type, "job.cancel");
  EXPECT_EQ(ws_->lastEventSeq(), 7);
  json::array pongs = frames("dir=in&type=pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].at("text"), R"({"pong":true})");
  EXPECT_EQ(logs.count("[ws] Failed to parse message"), 2);
  EXPECT_TRUE(ws_->IsConnected());

  // The phone closes in the middle of a frame: the link reconnects at once
  // (fake clock) and asks for a resume from the highest seq it saw.
  control("POST", "ws/drop", json::object{{"mode", "midframe"}});
  json::array second = frames("dir=in&connection=2", 2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].at("type"), "ws.welcome");
  EXPECT_EQ(second[1].at("type"), "ws.resume");
  EXPECT_EQ(second[1].at("json").at("payload").at("last_event_seq"), 7);
  // The line follows the send, which the simulator may have seen first.
  EXPECT_TRUE(logs.waitFor("[ws] Sent ws.resume with last_event_seq=7"));
  EXPECT_EQ(logs.count("[ws] Sent ws.resume with last_event_seq=7"), 1);
  EXPECT_EQ(clock_.sleeps(), std::vector<Clock::Duration>{1s});
  EXPECT_EQ(reprobes_.load(), 1);
  EXPECT_EQ(logs.count("[ws] 1 consecutive failure(s) — re-probing phone addresses"), 1);
  EXPECT_GE(logs.count("[ws] Disconnected from phone"), 1);
}

TEST_F(WSClientTest, CarriesAnImageSizedSubmitButEndsTheConnectionAboveTheBound) {
  LogCapture logs;
  control("POST", "ws/options", json::object{{"autoResume", false}});
  ws_->dialOptions.readLimit = 4 * 1024 * 1024;
  run();
  frames("dir=in&type=ws.welcome");
  control("POST", "ws/submit",
          json::object{{"type", "image_analysis"}, {"query", std::string(3 * 1024 * 1024, 'A')}});
  std::vector<JobEnvelope> got = waitMessages(1);
  ASSERT_EQ(got.size(), 1u);
  JobSubmitPayload p;
  ASSERT_TRUE(got[0].DecodePayload(p));
  EXPECT_EQ(p.query.size(), 3u * 1024 * 1024);

  control("POST", "ws/oversized", json::object{{"bytes", 5 * 1024 * 1024}});
  frames("dir=in&type=ws.welcome&connection=2");
  EXPECT_EQ(logs.count("[ws] Connection failed: read: message too big (retry in 1s)"), 1)
      << logs.text();
  EXPECT_EQ(waitMessages(1).size(), 1u);
}

// The reading task only reads: while the handler is busy with one
// envelope, pings are answered, and what the phone sends next is read and
// handled in order after it, also once the connection has dropped.
TEST_F(WSClientTest, WhileAHandlerIsBusyPingsAreAnsweredAndWhatWasReadIsHandledAfterADrop) {
  control("POST", "ws/options", json::object{{"autoResume", false}});
  ws_->onMessage = [&](const JobEnvelope& env, const ReadStamp&) {
    gate_.pass();
    keep(env);
  };
  run();
  frames("dir=in&type=ws.welcome");
  control("POST", "ws/envelope",
          json::object{{"type", "job.cancel"}, {"seq", 1}, {"payload", {{"job_id", "j-1"}}}});
  control("POST", "ws/ping", json::object{{"value", 1}});
  // Bounded only so that a link that does not answer fails the test.
  auto pongs = control("GET", "ws/frames/wait?timeoutMs=20000&count=1&dir=in&type=pong");
  EXPECT_EQ(pongs.at("frames").as_array().size(), 1u) << "a ping waited for the handler";

  control("POST", "ws/envelope",
          json::object{{"type", "job.ack"}, {"seq", 2}, {"payload", {{"job_id", "j-2"}}}});
  // Read: the link has seen its number.
  EXPECT_TRUE(testing::eventually([&] { return ws_->lastEventSeq() >= 2; }, 20s))
      << "the ack was not read while the handler was busy";
  // The bridge gives the connection up before the ack is handled.
  ws_->cannotNumber(Error("test: given up"));
  // Dialled again at once (the fake clock's back-off), it may never be seen
  // disconnected: its next connection's welcome says it was given up.
  ASSERT_EQ(frames("dir=in&type=ws.welcome&connection=2").size(), 1u);
  gate_.release();
  std::vector<JobEnvelope> got = waitMessages(2);
  ASSERT_EQ(got.size(), 2u) << "an envelope that was read was lost with its connection";
  EXPECT_EQ(got[0].type, "job.cancel");
  EXPECT_EQ(got[1].type, "job.ack");
}

// Acks queued together are handed on within one run that the store syncs
// once; the run ends before any other envelope is handled, and once nothing
// more waits.
TEST_F(WSClientTest, AcksQueuedTogetherAreHandledWithinOneRun) {
  control("POST", "ws/options", json::object{{"autoResume", false}});
  std::atomic<int> opened{0}, closed{0};
  std::atomic<bool> inRun{false};
  ws_->openAckRun = [&]() -> std::shared_ptr<void> {
    ++opened;
    inRun = true;
    return std::shared_ptr<void>(new int(0), [&](void* p) {
      delete static_cast<int*>(p);
      inRun = false;
      ++closed;
    });
  };
  std::vector<std::pair<std::string, bool>> handled;
  ws_->onMessage = [&](const JobEnvelope& env, const ReadStamp&) {
    gate_.pass();
    std::lock_guard<std::mutex> g(mu_);
    handled.emplace_back(env.type, inRun.load());
    got_.push_back(env);
    cv_.notify_all();
  };
  run();
  frames("dir=in&type=ws.welcome");
  const std::vector<std::string> sent = {"job.cancel", "job.ack", "job.ack", "job.ack",
                                         "job.cancel", "job.ack", "job.ack"};
  int64_t seq = 0;
  for (const std::string& type : sent) {
    ++seq;
    control("POST", "ws/envelope",
            json::object{{"type", type}, {"seq", seq}, {"payload", {{"job_id", "j-1"}}}});
  }
  // All of them wait for the worker (the first in the gated handler).
  ASSERT_TRUE(testing::eventually([&] { return ws_->unhandled() == sent.size(); }));
  gate_.release();
  ASSERT_EQ(waitMessages(sent.size()).size(), sent.size());
  ASSERT_TRUE(testing::eventually([&] { return ws_->unhandled() == 0 && closed.load() == 2; }));
  EXPECT_EQ(opened.load(), 2);
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(handled[i].first, sent[i]);
    EXPECT_EQ(handled[i].second, sent[i] == "job.ack") << "envelope " << i;
  }
}

// An ack handled after an outcome went out does not vouch for it when it
// was read before the outcome was handed to the connection: the phone acked
// the job before it could have had the result. Here the ack is read while
// the result's sender holds the job, and handled once the result is out.
TEST_F(WSClientTest, AnAckReadBeforeTheResultWentOutDoesNotCoverItHoweverLateItIsHandled) {
  control("POST", "ws/options", json::object{{"autoResume", false}});
  testing::TempDir dir;
  std::shared_ptr<JobStore> store = NewJobStore(dir.file("jobs")).value();
  Engines engines;
  engines.researcher = std::make_shared<testing::FnResearcher>(
      [](const Context::Ptr&, const std::string& q) -> Result<std::string> {
        return "report on " + q;
      });
  auto exec =
      std::make_unique<JobExecutor>(*b_, store, NewJobLoggerIn(dir.file("logs")).value(), engines);
  ws_->recordStart = [&](int64_t first) { return store->NoteLinkStart(first); };
  ws_->onMessage = [&](JobEnvelope&& env, const ReadStamp& read) {
    exec->HandleMessage(std::move(env), read);
  };
  std::string ackedJob;
  exec->send = [&](JobEnvelope env) -> Result<int64_t> {
    if (env.type == kMsgJobResult) {
      JobResultPayload p;
      EXPECT_TRUE(env.DecodePayload(p));
      // The phone acks the job before the result reaches it; the link reads
      // the ack before the result is queued.
      control("POST", "ws/envelope",
              json::object{{"type", "job.ack"}, {"seq", 2}, {"payload", {{"job_id", p.job_id}}}});
      EXPECT_TRUE(testing::eventually([&] { return ws_->lastEventSeq() >= 2; }, 20s));
      ackedJob = p.job_id;
    }
    return ws_->Send(std::move(env));
  };
  run();
  frames("dir=in&type=ws.welcome");
  control("POST", "ws/envelope",
          json::object{{"type", "job.submit"},
                       {"seq", 1},
                       {"payload", {{"type", "web_search"}, {"query", "tides"}}}});
  ASSERT_EQ(frames("dir=in&type=job.result").size(), 1u);
  exec->waitIdle();
  while (ws_->unhandled() > 0) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(ackedJob.empty());
  JobRecord r = store->Get(ackedJob).value();
  EXPECT_NE(r.delivery_state, "acked");
  for (const JobEvent& e : r.events) EXPECT_FALSE(e.acked) << e.type;
  root_->cancel();
  if (runner_.joinable()) runner_.join();
  exec.reset();
}

// The retryable refusals the link sent of submissions its worker's line
// could not hold.
size_t refusals(const json::array& errors) {
  size_t n = 0;
  for (const auto& f : errors) {
    const json::value& p = f.at("json").at("payload");
    n += p.at("job_id") == "" && p.at("retryable") == true &&
         p.at("message").as_string() == kLineFullMessage;
  }
  return n;
}

// However much waits for the link's worker, the reading task reads on: an
// ack the phone sent before its job's result went out is read before the
// result goes, and so covers nothing of it, however late the worker
// handles it. A photo the worker's line cannot hold is refused at once.
TEST_F(WSClientTest, AnAckSentBeforeTheResultNeverCoversItWhateverWaitsForTheWorker) {
  control("POST", "ws/options", json::object{{"autoResume", false}});
  testing::TempDir dir;
  std::shared_ptr<JobStore> store = NewJobStore(dir.file("jobs")).value();
  Gate engine;
  Engines engines;
  engines.researcher = std::make_shared<testing::FnResearcher>(
      [&](const Context::Ptr&, const std::string& q) -> Result<std::string> {
        engine.pass();
        return "report on " + q;
      });
  auto exec =
      std::make_unique<JobExecutor>(*b_, store, NewJobLoggerIn(dir.file("logs")).value(), engines);
  exec->send = [&](JobEnvelope env) { return ws_->Send(std::move(env)); };
  ws_->recordStart = [&](int64_t first) { return store->NoteLinkStart(first); };
  std::atomic<bool> holdWorker{false};
  ws_->onMessage = [&](JobEnvelope&& env, const ReadStamp& read) {
    if (holdWorker) gate_.pass();
    // The photos only fill the line: the worker drops them.
    if (env.type == kMsgJobSubmit && env.payload.text().size() > kLargeBufferBytes) return;
    exec->HandleMessage(std::move(env), read);
  };
  // However the test ends, the link stops before the executor goes.
  struct Finally {
    std::function<void()> run;
    ~Finally() { run(); }
  } stop{[&] {
    engine.release();
    gate_.release();
    root_->cancel();
    if (runner_.joinable()) runner_.join();
  }};
  run();
  frames("dir=in&type=ws.welcome");
  control("POST", "ws/submit", json::object{{"type", "web_search"}, {"query", "tides"}});
  json::array accepted = frames("dir=in&type=job.accepted");
  ASSERT_EQ(accepted.size(), 1u);
  const std::string id(accepted[0].at("json").at("payload").at("job_id").as_string());

  // The worker is busy; the phone sends six photos of 13 MiB (more than the
  // line holds), then acknowledges the job, which has no result yet.
  holdWorker = true;
  for (int i = 0; i < 6; ++i) sendPhoto();
  const json::object ack = control("POST", "ws/ack", json::object{{"job_id", id}});
  const int64_t ackSeq = ack.at("envelope").at("seq").to_number<int64_t>();
  EXPECT_TRUE(testing::eventually([&] { return ws_->lastEventSeq() >= ackSeq; }, 30s))
      << "the ack was read only once the worker had room";
  engine.release();
  ASSERT_EQ(frames("dir=in&type=job.result").size(), 1u);
  holdWorker = false;
  gate_.release();
  EXPECT_EQ(refusals(frames("dir=in&type=job.error", 2)), 2u);
  ASSERT_TRUE(testing::eventually([&] { return ws_->unhandled() == 0; }));
  exec->waitIdle();
  JobRecord r = store->Get(id).value();
  EXPECT_NE(r.delivery_state, "acked") << "the ack covered a result sent after it";
  for (const JobEvent& e : r.events) EXPECT_FALSE(e.acked) << e.type;
}

// A flood of photos that the worker cannot keep up with costs the phone
// neither its pongs nor its connection: the reading task reads on, so the
// keep-alive sees the phone answer its pings; what the line cannot hold is
// refused at once, and what it took is handled in order once the worker is
// free, the small envelopes after the flood included.
TEST_F(WSClientTest, WhileTheWorkerIsHeldAFloodIsReadOnPingsAreAnsweredAndThePhoneIsKept) {
  LogCapture logs;
  control("POST", "ws/options", json::object{{"autoResume", false}});
  ws_->dialOptions.idleTimeout = 3s;
  ws_->onMessage = [&](const JobEnvelope& env, const ReadStamp&) {
    gate_.pass();
    keep(env);
  };
  run();
  frames("dir=in&type=ws.welcome");
  auto cancel = [&](const std::string& id) {
    control("POST", "ws/envelope",
            json::object{{"type", "job.cancel"}, {"payload", {{"job_id", id}}}});
  };
  cancel("j-first");  // holds the worker
  for (int i = 0; i < 6; ++i) sendPhoto();
  cancel("j-last");
  control("POST", "ws/ping", json::object{{"value", 1}});
  // Bounded only so that a link that does not answer fails the test.
  EXPECT_EQ(frames("dir=in&type=pong", 1, 30000).size(), 1u) << "a ping waited behind the flood";
  EXPECT_EQ(refusals(frames("dir=in&type=job.error", 2)), 2u);
  // Three times the keep-alive's limit, with the worker held all along.
  std::this_thread::sleep_for(9s);
  gate_.release();
  std::vector<JobEnvelope> got = waitMessages(6);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.front().type, "job.cancel");
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(got[i].type, "job.submit") << i;
  EXPECT_EQ(got.back().type, "job.cancel");
  EXPECT_NE(got.back().payload.text().find("j-last"), std::string::npos);
  control("POST", "ws/ping", json::object{{"value", 2}});
  EXPECT_EQ(frames("dir=in&type=pong", 2).size(), 2u);
  EXPECT_EQ(control("GET", "ws").at("ws").at("connections"), 1) << logs.text();
  EXPECT_EQ(logs.count("[ws] Disconnected from phone"), 0);
}

// However the phone's connection ends, with a close frame or without one
// (its socket destroyed, or cut in the middle of a frame), the link dials
// again once its back-off has passed, not once its keep-alive gives up.
TEST_F(WSClientTest, ALinkThatEndedWithoutACloseFrameDialsAgainWithinItsBackoff) {
  control("POST", "ws/options", json::object{{"autoResume", false}});
  // A keep-alive that would hold the link for minutes.
  ws_->dialOptions.idleTimeout = std::chrono::minutes(4);
  run();
  int connection = 1;
  for (const char* mode : {"close", "terminate", "midframe"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(frames("dir=in&type=ws.welcome&connection=" + std::to_string(connection)).size(), 1u);
    control("POST", "ws/drop", json::object{{"mode", mode}});
    ++connection;
    // Bounded far below the keep-alive, far above any back-off (the fake
    // clock's pass at once).
    ASSERT_EQ(
        frames("dir=in&type=ws.welcome&connection=" + std::to_string(connection), 1, 60000).size(),
        1u)
        << "not dialled again within a minute";
  }
}

// Many threads send at once: every frame arrives whole, and the phone sees
// the numbers strictly increasing (a number it has seen means that every
// envelope numbered before it went out before it).
TEST_F(WSClientTest, SendsWholeFramesFromManyThreadsInTheOrderOfTheirNumbers) {
  run();
  frames("dir=in&type=ws.welcome");
  ASSERT_TRUE(waitConnected());
  std::mutex numbersMu;
  std::set<int64_t> numbers;
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 40; i++) {
        JobProgressPayload p{"j-" + std::to_string(t), "accepted", std::string(5000 + i, 'x'), 0};
        Result<int64_t> n = ws_->Send(UnnumberedEnvelope(kMsgJobProgress, "t", "", p));
        EXPECT_TRUE(n);
        std::lock_guard<std::mutex> g(numbersMu);
        if (n) numbers.insert(*n);
      }
    });
  }
  for (int i = 0; i < 20; i++) control("POST", "ws/ping", json::object{{"value", i}});
  for (auto& s : senders) s.join();
  json::array progress = frames("dir=in&type=job.progress", 320);
  EXPECT_EQ(progress.size(), 320u);
  for (const auto& f : progress) EXPECT_TRUE(f.as_object().contains("json"));
  EXPECT_EQ(frames("dir=in&type=pong", 20).size(), 20u);

  std::set<int64_t> seen;
  int64_t last = 0;
  int outOfOrder = 0;
  for (const auto& f : frames("dir=in&connection=1", 321)) {
    const json::object& env = f.at("json").as_object();
    if (!env.contains("seq")) continue;
    const int64_t n = env.at("seq").as_int64();
    if (n <= last) ++outOfOrder;
    last = std::max(last, n);
    if (env.at("type") == "job.progress") seen.insert(n);
  }
  EXPECT_EQ(outOfOrder, 0) << "envelopes written after one with a higher number";
  EXPECT_EQ(seen, numbers) << "each frame carries the number Send returned for it";
}

// Each connection records where its numbers begin before it carries
// anything: above every number of the connection before, at or below its
// welcome's. A connection whose start cannot be recorded carries nothing
// and is given up like a failed one.
TEST_F(WSClientTest, RecordsWhereEachConnectionsNumbersBeginBeforeItsWelcome) {
  LogCapture logs;
  control("POST", "ws/options", json::object{{"autoResume", false}});
  std::mutex startsMu;
  std::vector<int64_t> starts;
  std::atomic<bool> refuse{false};  // the next start only
  ws_->recordStart = [&](int64_t first) -> Status {
    EXPECT_FALSE(ws_->IsConnected()) << "nothing goes out before";
    std::lock_guard<std::mutex> g(startsMu);
    starts.push_back(first);
    if (refuse.exchange(false)) return fail("disk full");
    return {};
  };
  auto welcomeSeq = [&](int connection) {
    json::array w = frames("dir=in&type=ws.welcome&connection=" + std::to_string(connection));
    return w.empty() ? int64_t{-1} : w[0].at("json").at("seq").as_int64();
  };
  run();
  const int64_t first = welcomeSeq(1);
  ASSERT_TRUE(waitConnected());
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(ws_->Send(UnnumberedEnvelope(kMsgJobProgress, "t", "",
                                             JobProgressPayload{"j-1", "accepted", "x", 0})));
  }
  const int64_t lastOfFirst = currentSeq();

  refuse = true;
  control("POST", "ws/drop", json::object{{"mode", "close"}});
  ASSERT_TRUE(logs.waitFor("[ws] Connection failed: record connection start: disk full"));
  const int64_t third = welcomeSeq(3);
  EXPECT_TRUE(control("GET", "ws/frames?dir=in&connection=2").at("frames").as_array().empty())
      << "the connection whose start was not recorded carried nothing";

  std::lock_guard<std::mutex> g(startsMu);
  ASSERT_GE(starts.size(), 3u);
  EXPECT_LE(starts[0], first);
  EXPECT_GT(starts[1], lastOfFirst);
  EXPECT_GE(starts.back(), starts[1]);
  EXPECT_LE(starts.back(), third);
}

// A record of how far event numbers go that a test can make fail, as a
// seq.mark that is immutable or a directory does.
class FailingReservation : public SeqReservation {
 public:
  std::atomic<bool> failing{true};
  Result<int64_t> reserve(int64_t seq) override {
    if (failing) return fail("rename seq.mark: operation not permitted");
    return seq + 1000;
  }
};

// While the job channel cannot number its welcome, the link gives up each
// connection before it carries anything and says why; once numbers can be
// had again, the next dial is welcomed. At the end of the numbers it stays
// down.
TEST_F(WSClientTest, AChannelThatCannotNumberItsWelcomeIsDown) {
  LogCapture logs;
  auto reservation = std::make_shared<FailingReservation>();
  installSeqReservation(reservation);
  // A start is recorded only for a welcome that has its number: one recorded
  // above the last number reserved would read as a damaged seq.mark at the
  // next start.
  std::atomic<int> startsWhileFailing{0};
  ws_->recordStart = [&](int64_t) -> Status {
    if (reservation->failing) ++startsWhileFailing;
    return {};
  };
  run();
  const std::string why = "reserve event numbers: rename seq.mark: operation not permitted";
  ASSERT_TRUE(logs.waitFor("[ws] Connection failed: number welcome: " + why)) << logs.text();
  EXPECT_TRUE(waitConnected(false)) << "a connection without a welcome is given up";
  EXPECT_TRUE(control("GET", "ws/frames?dir=in").at("frames").as_array().empty());
  EXPECT_EQ(ws_->channelProblem(), "job messages cannot be numbered: " + why);
  EXPECT_EQ(startsWhileFailing.load(), 0);

  reservation->failing = false;
  ASSERT_EQ(frames("dir=in&type=ws.welcome").size(), 1u);
  ASSERT_TRUE(waitConnected());
  EXPECT_EQ(ws_->channelProblem(), std::nullopt);
  removeSeqReservation(reservation.get());

  raiseSeq(kMaxSeq);
  control("POST", "ws/drop", json::object{{"mode", "close"}});
  ASSERT_TRUE(logs.waitFor("[ws] Connection failed: number welcome: event numbers used up"))
      << logs.text();
  EXPECT_TRUE(waitConnected(false));
  EXPECT_EQ(ws_->channelProblem(),
            "job messages cannot be numbered: event numbers used up: none is left above "
            "9007199254740991");
}

TEST_F(WSClientTest, ARefusedAuthorisationIsLoggedOnceAndRetriedWithoutReprobing) {
  LogCapture logs;
  ws_->UpdateAuth("Bearer wrong");
  run();
  // The fake clock lets the back-off pass at once: several refused dials.
  for (auto until = std::chrono::steady_clock::now() + 60s; clock_.sleeps().size() < 5;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(b_->phoneAuthFailed());
  EXPECT_FALSE(ws_->IsConnected());
  ws_->UpdateAuth(std::string("Bearer ") + kKey);  // the phone accepts again
  ASSERT_TRUE(waitConnected());
  root_->cancel();
  runner_.join();

  EXPECT_EQ(logs.count("[ws] Connection failed: "), 1) << logs.text();
  EXPECT_EQ(logs.count("[ws] Connection failed: dial: bad handshake (HTTP 403) (retry in 1s)"), 1);
  EXPECT_EQ(logs.count("[ws] Connecting to "), 1);
  EXPECT_EQ(logs.count("[link] Phone refuses this Mac's authorisation (WebSocket handshake)"), 1);
  EXPECT_EQ(logs.count("[link] Phone accepts this Mac's authorisation again"), 1);
  EXPECT_EQ(reprobes_.load(), 0);
  EXPECT_FALSE(b_->phoneAuthFailed());
  // The back-off goes on growing while the phone refuses.
  auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 5u);
  EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin(), sleeps.begin() + 5),
            (std::vector<Clock::Duration>{1s, 1500ms, 2250ms, 3375ms, 5062500us}));
}

TEST_F(WSClientTest, BacksOffByHalfAgainAfterQuickFailuresAndAfreshAfterALastingConnection) {
  // Quick failures against a closed port.
  b_->setTargetURL("http://127.0.0.1:" + std::to_string(closedPort()));
  ws_->reprobe = [this](const Context::Ptr&) {
    if (++reprobes_ == 5) root_->cancel();
  };
  ws_->Run(root_);
  std::vector<Clock::Duration> want = {1s, 1500ms, 2250ms, 3375ms, 5062500us};
  EXPECT_EQ(clock_.sleeps(), want);
}

TEST_F(WSClientTest, AConnectionThatLastedRestartsTheBackoff) {
  // The first connection lasts 11 s, the second exactly 10 s (a quick one).
  std::atomic<int> connections{0};
  ws_->onConnected = [&] { clock_.advance(++connections == 1 ? 11s : 10s); };
  ws_->reprobe = [this](const Context::Ptr&) {
    if (++reprobes_ == 3) root_->cancel();
  };
  run();
  for (int n = 1; n <= 3; n++) {
    frames("dir=in&type=ws.welcome&connection=" + std::to_string(n));
    control("POST", "ws/drop", json::object{{"mode", "close"}});
  }
  runner_.join();
  // 11 s: wait 1 s (back-off 1.5 s); 10 s counts as quick: wait 1.5 s.
  std::vector<Clock::Duration> want = {1s, 1500ms};
  auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(std::vector<Clock::Duration>(sleeps.begin(), sleeps.begin() + 2), want);
}

TEST_F(WSClientTest, WaitsForAnAddressWithoutReprobing) {
  LogCapture logs;
  b_->setTargetURL("");
  std::thread stopper([&] {
    while (clock_.sleeps().size() < 3) std::this_thread::sleep_for(1ms);
    root_->cancel();
  });
  ws_->Run(root_);
  stopper.join();
  auto sleeps = clock_.sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  EXPECT_EQ(sleeps[0], 5s);
  EXPECT_EQ(reprobes_.load(), 0);
  EXPECT_GE(logs.count("[ws] No phone URL configured, waiting..."), 3);
}

}  // namespace
}  // namespace quillor
