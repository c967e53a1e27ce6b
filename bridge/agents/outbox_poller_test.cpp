/*
 * Checks the outbox poller against a scripted phone served over local HTTP, a recording agent
 * backend and fake engines. Harness wires a bridge to FakePhone, FakeBackend and a rule-only task
 * router, and captures the MCP notifications the bridge writes to standard output. Each test
 * builds a poller on it and drives it either with fetchOutbox directly or with pollOutbox on its
 * own thread through LoopRunner and a manual FakeClock. Dispatched work runs on the poller's own
 * threads, so every test waits for waitIdle, or lets the poller be destroyed, before it reads what
 * the phone, the agent, the log and stdout recorded.
 */
#include "bridge/agents/outbox_poller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/task_router.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;
namespace json = boost::json;

// Ceiling for waitIdle, waitInside and waitSleeps: a poller that never gets there fails an
// assertion instead of hanging the run.
constexpr auto kWait = 60s;  // generous: every wait ends as soon as what it waits for happens

// FakePhone::handle builds every reply with this helper: 200 unless the scripted outbox status or
// a refusal asks for another.
TestResponse answer(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// ---- Outbox texts ------------------------------------------------------------------

struct Msg {
  // Left at 0, the message has no sequence number, so only its timestamp orders and de-duplicates
  // it.
  int64_t seq = 0;
  // The poller has no engine for this kind, so each notice that passes de-duplication reaches the
  // client as a notification. That is how the de-duplication cases see what was dispatched.
  std::string type = "notice";
  std::string timestamp;
  json::object payload;
};

// An outbox reply listing `msgs`; `count` defaults to their number.
std::string outbox(const std::vector<Msg>& msgs, std::optional<int64_t> count = std::nullopt) {
  json::array list;
  for (const Msg& m : msgs) {
    json::object o;
    o["seq"] = m.seq;
    o["type"] = m.type;
    o["payload"] = m.payload;
    o["timestamp"] = m.timestamp;
    list.push_back(std::move(o));
  }
  json::object result;
  result["messages"] = std::move(list);
  // A count different from the number listed lets a case check that the poller goes by count: the
  // "count 0" case lists three messages and expects none dispatched.
  result["count"] = count.value_or(static_cast<int64_t>(msgs.size()));
  json::object reply;
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return toJson(reply);
}

// A numbered notice whose payload names it ("id": "<tag>").
Msg notice(int64_t seq, std::string timestamp, std::string tag) {
  Msg m;
  m.seq = seq;
  m.timestamp = std::move(timestamp);
  // Harness::notifiedTags reads this tag back from each notification, so the list of tags gives
  // the order in which notices were dispatched.
  m.payload["id"] = std::move(tag);
  return m;
}

// ---- Fakes ---------------------------------------------------------------------------

// The phone: serves a scripted outbox, answers every tool call with ok and
// the connection check with 200, and records everything.
class FakePhone {
 public:
  // Body and status are swapped under mu_, because the server thread reads them in handle while
  // the test thread scripts the next poll.
  void setOutbox(std::string body, int status = 200) {
    std::lock_guard<std::mutex> g(mu_);
    outbox_ = std::move(body);
    status_ = status;
  }
  std::string url() const { return server_.url(); }
  /// Whether the phone refuses this Mac: 403 to every request.
  void setRefusing(bool on) { refusing_ = on; }
  /// The phone goes away: nothing listens at its address any more.
  void stop() { server_.stop(); }

  // Matches the exact target, query string included. Tests count "GET" outbox polls and "POST"
  // connection checks on /mcp/v1/initialize with it.
  int count(std::string_view method, std::string_view target) {
    int n = 0;
    for (const TestRequest& r : server_.requests()) {
      if (r.method == method && r.target == target) ++n;
    }
    return n;
  }
  std::vector<TestRequest> requests() { return server_.requests(); }

  // The tool calls in arrival order: {method, params}.
  std::vector<std::pair<std::string, json::object>> toolCalls() {
    std::vector<std::pair<std::string, json::object>> out;
    for (const TestRequest& r : server_.requests()) {
      if (r.target != "/mcp/v1/tools/call") continue;
      auto v = parseJson(r.body);
      // Bodies that are not JSON objects are skipped rather than failing the test.
      if (!v || !v->is_object()) continue;
      const json::object& o = v->get_object();
      json::object params;
      // A call without object params still records its method, paired with an empty object.
      if (const json::value* p = o.if_contains("params"); p && p->is_object()) {
        params = p->get_object();
      }
      out.emplace_back(std::string(o.at("method").as_string()), std::move(params));
    }
    return out;
  }
  // Sorted so that expectations don't depend on the order in which concurrent replies,
  // acknowledgements and progress reach the phone. Duplicates stay: three chat replies count three
  // times.
  std::vector<std::string> toolMethods() {
    std::vector<std::string> out;
    for (auto& [method, params] : toolCalls()) out.push_back(method);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  TestResponse handle(const TestRequest& r) {
    // Checked first, so every target gets the 403, the connection check on /mcp/v1/initialize
    // included.
    if (refusing_) {
      return answer(R"({"ok":false,"error":{"code":"permission_denied","message":"not paired"}})",
                    403);
    }
    // Only the exact peek target gets the scripted outbox.
    if (r.target == "/mcp/v1/outbox?peek=true") {
      std::lock_guard<std::mutex> g(mu_);
      return answer(outbox_, status_);
    }
    if (r.target == "/mcp/v1/tools/call") return answer(R"({"ok":true,"result":{}})");
    // Anything else, the connection check included, gets a bare ok with 200. The loop tests expect
    // the bridge to log "Phone CONNECTED" on it.
    return answer(R"({"ok":true})");
  }

  std::mutex mu_;
  // An outbox that lists nothing, so a poll before any setOutbox dispatches nothing.
  std::string outbox_ = outbox({});  // guarded by mu_
  int status_ = 200;                 // guarded by mu_
  // Atomic because setRefusing runs on the test thread while handle runs on the server's.
  std::atomic<bool> refusing_{false};
  // Declared last, so it is built after the members its handler reads and destroyed before them.
  HttpTestServer server_{[this](const TestRequest& r) { return handle(r); }};
};

// An agent backend whose answers the test sets, that records its calls and
// can hold them until released.
class FakeBackend : public AgentBackend {
 public:
  // HandleSync is the quick one-shot path for plain chat. The empty string one case sets still
  // counts as an answer; only reset() makes it fail with "model down".
  std::optional<std::string> syncAnswer = "sync answer";  // none: HandleSync fails
  // When false, HandleMessage fails with "agent broke". The cases expect that failure to reach the
  // client as a chat_message notification.
  bool messageOk = true;

  Status HandleMessage(const Context::Ptr&, const std::string& taskID,
                       const std::string& text) override {
    // Recorded before the result is chosen, so failed calls show up in calls() and count as inside
    // too.
    enter("message " + taskID + ": " + text);
    if (messageOk) return {};
    return fail("agent broke");
  }
  Result<std::string> HandleSync(const Context::Ptr&, const std::string& prompt,
                                 const std::string& system) override {
    // The quick chat path passes an empty system text, which is why expected calls read like "sync
    // hello there | ".
    enter("sync " + prompt + " | " + system);
    if (syncAnswer) return *syncAnswer;
    return fail("model down");
  }
  std::string Name() const override { return "fake"; }

  // A copy taken under mu_, so the test can read it while task threads still append.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  // Makes calls wait in the backend until release().
  void hold() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  // The flag is cleared under the lock and the notify comes after unlocking. Every call blocked in
  // enter then wakes, sees held_ false and leaves.
  void release() {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` calls are inside the backend at once.
  bool waitInside(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return inside_ >= n; });
  }
  int peakInside() {
    std::lock_guard<std::mutex> g(mu_);
    return peak_;
  }

 private:
  // Records the call and counts it as inside before it blocks. peak_ therefore measures how many
  // calls the poller let into the backend at the same time, whether or not they were held.
  void enter(std::string call) {
    std::unique_lock<std::mutex> lk(mu_);
    calls_.push_back(std::move(call));
    ++inside_;
    peak_ = std::max(peak_, inside_);
    // The one condition variable serves both waitInside and release, so notify_all is needed to
    // wake whichever kind of waiter is there.
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    --inside_;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool held_ = false;
  int inside_ = 0;
  int peak_ = 0;
};

class FakeResearcher : public WebResearchEngine {
 public:
  // A Result, so the report could be made an error. seen joins query, context and task id with
  // "|".
  Result<std::string> report = std::string("the report");
  Result<std::string> Research(const Context::Ptr&, const std::string& query,
                               const std::string& contextText, const std::string& taskID) override {
    seen = query + "|" + contextText + "|" + taskID;
    return report;
  }
  std::string seen;
};

class FakeImageAnalyzer : public ImageAnalysisEngine {
 public:
  Result<std::string> AnalyzeImage(const Context::Ptr&, const std::string& taskID,
                                   const std::string& image, const std::string& mime,
                                   const std::string& prompt) override {
    seen = taskID + "|" + image + "|" + mime + "|" + prompt;
    // The text the image case expects to find in the chat reply sent to the phone.
    return std::string("a cat");
  }
  std::string seen;
};

class FakeAppBuilder : public AppBuildEngine {
 public:
  Result<std::string> Build(const Context::Ptr& ctx, const std::string& name,
                            const std::string& description,
                            const BuildProgressFunc& progress) override {
    // The dispatch cases poll with the background context, so the deadline must come from the
    // poller itself, which the header ties to kAppBuildTimeout.
    EXPECT_TRUE(ctx->deadline().has_value());
    // Two progress steps. Together with the result, the build case expects two
    // control.task_progress calls and three control.chat_reply calls on the phone.
    progress("planning", "Writing specification", "Planning " + name);
    progress("building", "Generating code", "Writing " + description);
    return std::string("Built " + name);
  }
};

// A bridge on the fake phone with the fake backend as its start-up agent, a
// router that classifies by rules only, and standard output captured.
struct Harness {
  // The dispatch tests keep the default; the poll-loop tests pass false and move the clock
  // themselves through LoopRunner.
  explicit Harness(bool autoAdvance = true) : clock(autoAdvance) {
    b = newBridge(phone.url(), "", clock);
    engines.agent = agent;
    // The router's model call always fails with "no model", so classification falls back to its
    // rules. The expected logs show "default (no rule matched)" for plain chat and "rule: code
    // keywords" for a debugging request.
    engines.taskRouter =
        NewTaskRouter(*b, AgentConfig{}, {},
                      [](const Context::Ptr&, const std::string&,
                         const json::object&) -> Result<RawJson> { return fail("no model"); });
    // Each line the bridge writes to standard output is captured here. MCP notifications go to the
    // client this way.
    b->stdoutWriter.setSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(outMu);
      out.emplace_back(line);
    });
  }
  std::vector<std::string> stdoutLines() {
    std::lock_guard<std::mutex> g(outMu);
    return out;
  }
  // The "data" member of every notification written, in order.
  std::vector<json::object> notified() {
    std::vector<json::object> data;
    for (const std::string& line : stdoutLines()) {
      auto v = parseJson(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (!v) continue;
      EXPECT_EQ(v->at("method").as_string(), "notifications/message");
      data.push_back(v->at("params").at("data").as_object());
    }
    return data;
  }
  // The "id" tags of the notices notified, in order.
  std::vector<std::string> notifiedTags() {
    std::vector<std::string> tags;
    for (const json::object& d : notified()) {
      tags.emplace_back(d.at("payload").at("id").as_string());
    }
    return tags;
  }

  TempDir home;
  // HOME points at a throw-away temporary directory for as long as the harness lives.
  ScopedEnv env{"HOME", home.path()};
  FakeClock clock;
  FakePhone phone;
  std::shared_ptr<FakeBackend> agent = std::make_shared<FakeBackend>();
  std::mutex outMu;
  std::vector<std::string> out;  // guarded by outMu
  // After what its output sink uses, so that it goes before it.
  std::shared_ptr<bridge> b;
  // Holds only the agent and the router. Cases that need the researcher, image analysis or app
  // builder add them to a copy.
  Engines engines;
};

// ---- Decoding ------------------------------------------------------------------------

TEST(DecodeOutboxResponse, ReadsTheReplyAndRejectsWrongTypes) {
  // The first message has every field, and its payload has two members. The second has no seq or
  // timestamp and a null payload, which decode as 0 and an empty object.
  auto ok = decodeOutboxResponse(
      R"({"ok":true,"result":{"count":2,"messages":[)"
      R"({"seq":7,"type":"chat_message","payload":{"task_id":"t","n":1.5},"timestamp":"ts"},)"
      R"({"type":"x","payload":null}]}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->count, 2);
  ASSERT_EQ(ok->messages.size(), 2u);
  EXPECT_EQ(ok->messages[0].seq, 7);
  EXPECT_EQ(ok->messages[0].type, "chat_message");
  EXPECT_EQ(ok->messages[0].payload.size(), 2u);
  EXPECT_EQ(ok->messages[0].timestamp, "ts");
  EXPECT_EQ(ok->messages[1].seq, 0);
  EXPECT_TRUE(ok->messages[1].payload.empty());

  // Each of these is rejected: not JSON, an "ok" that is not a bool, "messages" not an array, a
  // fractional seq, a payload that is not an object, a count given as a string.
  for (const char* bad : {
           "not json",
           R"({"ok":"yes"})",
           R"({"ok":true,"result":{"messages":{}}})",
           R"({"ok":true,"result":{"messages":[{"seq":1.5}]}})",
           R"({"ok":true,"result":{"messages":[{"payload":[1]}]}})",
           R"({"ok":true,"result":{"count":"3"}})",
       }) {
    EXPECT_FALSE(decodeOutboxResponse(bad).has_value()) << bad;
  }
}

// ---- De-duplication --------------------------------------------------------------------

TEST(OutboxDedup, DispatchesEachMessageOnceWhateverTheListingOrder) {
  struct Case {
    // startSeq and startTS preset the cursor before the first poll. restarts is the number of
    // restart log lines expected.
    std::string name;
    int64_t startSeq = 0;
    std::string startTS;
    std::vector<std::string> polls;  // outbox replies, one per poll
    std::vector<std::string> dispatched;
    int64_t endSeq = 0;
    std::string endTS;
    int restarts = 0;
  };
  // Worked restarts: cursor 12 with only seq 2 listed is a restart, so the cursor resets, n2 is
  // dispatched and the cursor ends at 2/"b2". Cursor 8 with seq 2 gives neither a restart nor a
  // dispatch. Cursor 20 with 3, 2, 1 listed dispatches n1, n2, n3 in ascending order. Cursor 15
  // with 14, 15, 16 listed is no restart, because 16 reaches the cursor: only m16 goes out.
  // Without seq, timestamps decide: from "t2", t2 is skipped as equal, t1 is older and only t3
  // goes.
  const std::vector<Case> cases = {
      {"in order, listed again",
       0,
       "",
       {outbox({notice(3, "a3", "m3"), notice(4, "a4", "m4")}),
        outbox({notice(3, "a3", "m3"), notice(4, "a4", "m4")})},
       {"m3", "m4"},
       4,
       "a4",
       0},
      {"newest first",
       0,
       "",
       {outbox({notice(4, "a4", "m4"), notice(3, "a3", "m3")}),
        outbox({notice(5, "a5", "m5"), notice(4, "a4", "m4"), notice(3, "a3", "m3")})},
       {"m3", "m4", "m5"},
       5,
       "a5",
       0},
      {"count 0 dispatches nothing",
       0,
       "",
       {outbox({notice(1, "a1", "m1"), notice(2, "a2", "m2"), notice(3, "a3", "m3")}, 0)},
       {},
       0,
       "",
       0},
      {"restart after 12", 12, "z", {outbox({notice(2, "b2", "n2")})}, {"n2"}, 2, "b2", 1},
      {"no restart below 11", 8, "z", {outbox({notice(2, "b2", "n2")})}, {}, 8, "z", 0},
      {"restart listed newest first",
       20,
       "z",
       {outbox({notice(3, "b3", "n3"), notice(2, "b2", "n2"), notice(1, "b1", "n1")})},
       {"n1", "n2", "n3"},
       3,
       "b3",
       1},
      {"older messages still listed are no restart",
       15,
       "a15",
       {outbox({notice(14, "a14", "m14"), notice(15, "a15", "m15"), notice(16, "a16", "m16")}),
        outbox({notice(14, "a14", "m14"), notice(15, "a15", "m15"), notice(16, "a16", "m16")})},
       {"m16"},
       16,
       "a16",
       0},
      {"no seq: timestamps alone, equal is skipped",
       0,
       "t2",
       {outbox({notice(0, "t2", "x2"), notice(0, "t3", "x3"), notice(-1, "t1", "x1")})},
       {"x3"},
       0,
       "t3",
       0},
      {"no seq, newest first",
       0,
       "",
       {outbox({notice(0, "t3", "x3"), notice(0, "t2", "x2")}),
        outbox({notice(0, "t3", "x3"), notice(0, "t2", "x2")})},
       {"x2", "x3"},
       0,
       "t3",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h;
    OutboxPoller poller(h.b, h.engines);
    // Set directly, which the header allows before the first poll.
    poller.lastOutboxSeq = c.startSeq;
    poller.lastOutboxTS = c.startTS;
    for (const std::string& poll : c.polls) {
      h.phone.setOutbox(poll);
      poller.fetchOutbox(Context::background());
    }
    // Dispatch is asynchronous; the notifications are complete only once the poller is idle.
    ASSERT_TRUE(poller.waitIdle(kWait));
    EXPECT_EQ(h.notifiedTags(), c.dispatched);
    EXPECT_EQ(poller.lastOutboxSeq, c.endSeq);
    EXPECT_EQ(poller.lastOutboxTS, c.endTS);
    EXPECT_EQ(log.count("[link] Phone restart detected:"), c.restarts);
    // One "Outbox message" log line per dispatched message, so a skipped duplicate logs nothing.
    EXPECT_EQ(log.count("[link] Outbox message: seq="), static_cast<int>(c.dispatched.size()));
  }
}

TEST(OutboxDedup, RestartLogNamesTheSequenceNumbers) {
  LogCapture log;
  Harness h;
  OutboxPoller poller(h.b, h.engines);
  poller.lastOutboxSeq = 12;
  h.phone.setOutbox(outbox({notice(2, "b", "n2")}));
  poller.fetchOutbox(Context::background());
  // The restart line names both the listed sequence number and the cursor it fell below.
  EXPECT_EQ(log.count("[link] Phone restart detected: seq=2 < lastSeq=12, resetting dedup state"),
            1);
  EXPECT_EQ(log.count("[link] Outbox message: seq=2 type=notice"), 1);
}

TEST(OutboxFetch, UnusableRepliesAreDroppedSilently) {
  // A 500 status, a body that is not JSON, and a reply with "ok" false. The last one's message is
  // not dispatched even though it is well formed.
  const std::vector<std::pair<std::string, int>> replies = {
      {outbox({notice(1, "a", "m1")}), 500},
      {"<html>", 200},
      {R"({"ok":false,"result":{"messages":[{"seq":1,"type":"x"}],"count":1}})", 200},
  };
  for (const auto& [body, status] : replies) {
    SCOPED_TRACE(body);
    LogCapture log;
    Harness h;
    OutboxPoller poller(h.b, h.engines);
    h.phone.setOutbox(body, status);
    poller.fetchOutbox(Context::background());
    // Nothing is written, the cursor stays put and no outbox log line appears at all.
    EXPECT_TRUE(h.stdoutLines().empty());
    EXPECT_EQ(poller.lastOutboxSeq, 0);
    EXPECT_EQ(log.count("[link] Outbox"), 0);
    EXPECT_EQ(h.b->cb.consecutiveFails(), 0);  // any answer is a success
  }
}

TEST(OutboxFetch, FailuresAreLoggedSparselyAndRecoveryOnce) {
  LogCapture log;
  Harness h;
  std::string dead;
  {
    HttpTestServer gone;
    dead = gone.url();
  }
  h.b->setTargetURL(dead);
  OutboxPoller poller(h.b, h.engines);
  // A poll cut short by shutdown is no failure of the phone.
  auto cancelled = Context::withCancel(Context::background());
  cancelled->cancel();
  poller.fetchOutbox(cancelled);
  EXPECT_EQ(poller.failCount, 0);
  EXPECT_EQ(h.b->cb.consecutiveFails(), 0);
  // Sixteen failed polls. Only attempts 1 and 15 are logged, and the breaker is open by the
  // fifteenth.
  for (int i = 0; i < 16; ++i) poller.fetchOutbox(Context::background());
  EXPECT_EQ(log.count("[link] Outbox poll failed (attempt "), 2);
  EXPECT_EQ(log.count("[link] Outbox poll failed (attempt 1, circuit=CLOSED): "), 1);
  EXPECT_EQ(log.count("[link] Outbox poll failed (attempt 15, circuit=OPEN): "), 1);
  EXPECT_EQ(h.b->cb.currentState(), circuitState::OPEN);

  // Pointed back at the live phone: the first success logs the recovery with its count of 16
  // failures, the second logs nothing, and the breaker closes.
  h.b->setTargetURL(h.phone.url());
  poller.fetchOutbox(Context::background());
  poller.fetchOutbox(Context::background());
  EXPECT_EQ(log.count("[link] Outbox poll recovered after 16 failures"), 1);
  EXPECT_EQ(log.count("[link] Outbox poll recovered"), 1);
  EXPECT_EQ(h.b->cb.currentState(), circuitState::CLOSED);
}

// ---- Dispatch by kind ------------------------------------------------------------------

TEST(OutboxDispatch, EachKindReachesItsEngineOrTheClient) {
  struct Case {
    std::string name;
    Msg msg;
    std::function<void(FakeBackend&)> setupAgent;
    bool engines = false;
    // Sorted as toolMethods returns them, duplicates kept.
    std::vector<std::string> tools;          // sorted tool methods called on the phone
    std::vector<std::string> agentCalls;     // in order
    std::vector<std::string> notifiedTypes;  // data.type of each notification
    std::vector<std::string> logLines;
    std::string summary;
    std::vector<std::string> toolTexts;  // substrings of the tool calls' params
  };
  // Every case's message has seq 1 and timestamp "ts1", so after each run the cursor must stand at
  // 1.
  auto msg = [](std::string type, json::object payload) {
    Msg m;
    m.seq = 1;
    m.type = std::move(type);
    m.timestamp = "ts1";
    m.payload = std::move(payload);
    return m;
  };
  // Worked chat path: plain chat tries HandleSync with an empty system text, then sends its answer
  // as a chat reply. When HandleSync fails, HandleMessage runs; if that fails too, the client gets
  // a single notification. Chat without a task id is notified but never acknowledged. A file
  // analysis whose size_bytes is not a number is logged with size=0. An app build without prompt
  // or description is acknowledged and skipped.
  const std::vector<Case> cases = {
      {"plain chat takes the quick path",
       msg("chat_message", {{"task_id", "t1"}, {"text", "hello there"}}),
       nullptr,
       false,
       {"control.chat_reply", "control.task_ack"},
       {"sync hello there | "},
       {},
       {"[link] Routing chat task to fake: \"default (no rule matched)\"",
        "[link] Using fast sync path for chat task t1",
        "[link] Fast sync completed in 0s (11 chars)"},
       "hello there",
       {R"("text":"sync answer")", R"("task_id":"t1")"}},
      {"an empty quick answer is still sent",
       msg("chat_message", {{"task_id", "t1"}, {"text", "hello"}}),
       [](FakeBackend& a) { a.syncAnswer = ""; },
       false,
       {"control.chat_reply", "control.task_ack"},
       {"sync hello | "},
       {},
       {"[link] Fast sync completed in 0s (0 chars)"},
       "hello",
       {R"("text":"")"}},
      {"quick path and full run both fail: one notification",
       msg("chat_message", {{"task_id", "t1"}, {"text", "hello"}}),
       [](FakeBackend& a) {
         // Both paths fail, yet the expected result is a single chat_message notification, with no
         // chat reply sent.
         a.syncAnswer.reset();
         a.messageOk = false;
       },
       false,
       {"control.task_ack"},
       {"sync hello | ", "message t1: hello"},
       {"chat_message"},
       {"[link] Fast sync failed after 0s: model down — falling back to full agent"},
       "hello",
       {}},
      {"quick path fails, full run answers",
       msg("chat_message", {{"task_id", "t1"}, {"text", "hello"}}),
       [](FakeBackend& a) { a.syncAnswer.reset(); },
       false,
       {"control.task_ack"},
       {"sync hello | ", "message t1: hello"},
       {},
       {},
       "hello",
       {}},
      {"other classifications run the full agent, failures go to the client",
       msg("chat_message", {{"task_id", "t2"}, {"text", "please debug my script"}}),
       [](FakeBackend& a) { a.messageOk = false; },
       false,
       {"control.task_ack"},
       {"message t2: please debug my script"},
       {"chat_message"},
       {"[link] Routing code task to fake: \"rule: code keywords\"",
        "[link] Agent fake failed for task t2: agent broke — falling back to notification"},
       "please debug my script",
       {}},
      {"chat without a task id goes to the client unacknowledged",
       msg("chat_message", {{"text", "hello"}}),
       nullptr,
       false,
       {},
       {},
       {"chat_message"},
       {},
       "",
       {}},
      {"search without a query goes to the client, acknowledged",
       msg("web_search_request", {{"task_id", "s1"}, {"query", ""}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {"web_search_request"},
       {},
       "",
       {R"("task_id":"s1")"}},
      {"search without a researcher falls back to the agent, then the client",
       msg("web_search_request", {{"task_id", "s1"}, {"query", "rust news"}, {"context", "c"}}),
       [](FakeBackend& a) { a.messageOk = false; },
       false,
       {"control.task_ack"},
       {"message s1: The user wants to search the web. Query: \"rust news\"\nContext: c\nPerform "
        "a web search for this query and reply with the results using control.chat_reply. "
        "Include task_id=\"s1\" in your reply."},
       {"chat_message"},
       {"[link] Web research failed: no web researcher configured — falling back to agent",
        "[link] Agent failed for search task s1: agent broke"},
       "Search: rust news",
       {}},
      {"search with a researcher replies and notifies",
       msg("web_search_request", {{"task_id", "s1"}, {"query", "rust news"}}),
       nullptr,
       true,
       {"control.chat_reply", "control.task_ack", "hardware.notifications_send"},
       {},
       {},
       {},
       "Search: rust news",
       {R"("text":"the report")", "Research Complete"}},
      {"image without an analyzer apologises",
       msg("image_analysis_request", {{"task_id", "i1"}, {"image_base64", "QUJD"}}),
       nullptr,
       false,
       {"control.chat_reply", "control.task_ack"},
       {},
       {},
       {"[link] Image analysis failed: no image analysis configured"},
       "Image: ",
       {"Sorry, I couldn't analyze the image. Please try again."}},
      {"image with an analyzer replies and notifies",
       msg("image_analysis_request",
           {{"task_id", "i1"}, {"image_base64", "QUJD"}, {"prompt", "what?"}}),
       nullptr,
       true,
       {"control.chat_reply", "control.task_ack", "hardware.notifications_send"},
       {},
       {},
       {},
       "Image: what?",
       {R"("text":"a cat")", "Image Analysis Complete"}},
      {"image captured on the phone goes to the client with a note",
       msg("image_analysis_request",
           {{"task_id", "i2"}, {"prompt", "look"}, {"source", "camera"}, {"size_bytes", 2048}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {"image_analysis_request"},
       {"[link] Image analysis request: prompt=\"look\" source=camera size=2048 bytes"},
       "",
       {R"("task_id":"i2")"}},
      {"file analysis goes to the client with a note",
       msg("file_analysis_request", {{"task_id", "f1"},
                                     {"prompt", "sum"},
                                     {"file_mime", "text/plain"},
                                     {"filename", "a.txt"},
                                     {"size_bytes", "big"}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {"file_analysis_request"},
       {"[link] File analysis request: prompt=\"sum\" mime=text/plain filename=a.txt size=0 "
        "bytes"},
       "",
       {}},
      {"app build without a description is acknowledged and skipped",
       msg("app_build_request", {{"task_id", "b1"}, {"name", "x"}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {},
       {"[link] App build request has no prompt or description, skipping"},
       "",
       {}},
      {"app build reports progress and its result",
       msg("app_build_request", {{"task_id", "b1"}, {"name", "Calc"}, {"description", "adds"}}),
       nullptr,
       true,
       {"control.chat_reply", "control.chat_reply", "control.chat_reply", "control.task_ack",
        "control.task_progress", "control.task_progress"},
       {},
       {},
       {"[link] App build request (two-stage): name=\"Calc\" task=b1"},
       "Build: adds",
       {R"("stage":"planning")", R"("step":"Generating code")", R"("text":"Built Calc")"}},
      {"app build without a builder apologises and marks the task failed",
       msg("app_build_request", {{"task_id", "b1"}, {"prompt", "a game"}}),
       nullptr,
       false,
       {"control.chat_reply", "control.task_ack", "control.task_update"},
       {},
       {},
       {"[link] App build failed for b1: no app builder configured"},
       "Build: a game",
       {"Sorry, the app build failed: no app builder configured", R"("status":"failed")"}},
      {"task recovery goes to the client with its size logged",
       msg("task_recovery", {{"task_id", "r1"}, {"tasks", json::array{1, 2}}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {"task_recovery"},
       {"[link] Task recovery request: 2 tasks"},
       "",
       {}},
      {"unknown kinds go to the client and are acknowledged",
       msg("reminder", {{"task_id", "u1"}, {"what", "tea"}}),
       nullptr,
       false,
       {"control.task_ack"},
       {},
       {"reminder"},
       {},
       "",
       {R"("task_id":"u1")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Harness h;
    // Applied before the poller exists, so the first dispatched task already sees it.
    if (c.setupAgent) c.setupAgent(*h.agent);
    // A copy, so the engines added for one case never reach the harness or the next case.
    Engines engines = h.engines;
    auto researcher = std::make_shared<FakeResearcher>();
    auto analyzer = std::make_shared<FakeImageAnalyzer>();
    if (c.engines) {
      engines.researcher = researcher;
      engines.imageAnalyzer = analyzer;
      engines.appBuilder = std::make_shared<FakeAppBuilder>();
    }
    {
      OutboxPoller poller(h.b, engines);
      h.phone.setOutbox(outbox({c.msg}));
      poller.fetchOutbox(Context::background());
      ASSERT_TRUE(poller.waitIdle(kWait));
      EXPECT_EQ(poller.lastOutboxSeq, 1);  // every passing message advances the cursor
    }
    EXPECT_EQ(h.phone.toolMethods(), c.tools);
    EXPECT_EQ(h.agent->calls(), c.agentCalls);
    std::vector<std::string> types;
    for (const json::object& d : h.notified()) types.emplace_back(d.at("type").as_string());
    EXPECT_EQ(types, c.notifiedTypes);
    for (const std::string& line : c.logLines) EXPECT_EQ(log.count(line), 1) << line;
    // The bridge's latest task summary, set by dispatch ("Search: ", "Image: ", "Build: " plus the
    // text). It stays empty for kinds that only notify.
    EXPECT_EQ(h.b->lastTaskSummary(), c.summary);
    std::string params;
    // All tool-call params joined into one string, so each expected substring may come from any
    // call.
    for (auto& [method, p] : h.phone.toolCalls()) params += toJson(p, {true, false, ""});
    for (const std::string& text : c.toolTexts) {
      EXPECT_NE(params.find(text), std::string::npos) << text << " in " << params;
    }
  }
}

TEST(OutboxDispatch, NotificationsCarryTheKindPayloadAndTimestamp) {
  Harness h;
  OutboxPoller poller(h.b, h.engines);
  Msg m;
  m.seq = 3;
  m.type = "image_analysis_request";
  m.timestamp = "2026-01-01T00:00:00Z";
  m.payload = {{"task_id", "i9"}, {"prompt", "<look>"}, {"source", "camera"}, {"size_bytes", 10}};
  Msg other;
  other.seq = 4;
  other.type = "reminder";
  other.timestamp = "2026-01-01T00:00:01Z";
  other.payload = {{"z", 1.5}, {"a", json::object{{"y", 1}, {"b", 2}}}};
  h.phone.setOutbox(outbox({m, other}));
  poller.fetchOutbox(Context::background());
  ASSERT_TRUE(poller.waitIdle(kWait));

  const auto lines = h.stdoutLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info",)"
            R"("data":{"type":"image_analysis_request","payload":{"note":"Image captured on )"
            R"(phone. Read it with resources/read uri=quillor://camera/latest to view and )"
            R"(analyze it, then reply with control_chat_reply.","prompt":"\u003clook\u003e",)"
            R"("reply_tool":"control_chat_reply","size_bytes":10,"source":"camera",)"
            R"("type":"image_analysis_request"},"timestamp":"2026-01-01T00:00:00Z"}}})"
            "\n");
  // A kind with no engine keeps its payload as given; nested keys come out sorted too.
  EXPECT_EQ(lines[1],
            R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info",)"
            R"("data":{"type":"reminder","payload":{"a":{"b":2,"y":1},"z":1.5},)"
            R"("timestamp":"2026-01-01T00:00:01Z"}}})"
            "\n");
  // The replacement payload has no task id; the message's own is acknowledged.
  auto calls = h.phone.toolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "control.task_ack");
  EXPECT_EQ(calls[0].second.at("task_id").as_string(), "i9");
}

// ---- Concurrency bound -----------------------------------------------------------------

TEST(OutboxDispatch, AtMostFourTasksRunAndTheRestWait) {
  Harness h;
  // Held before the poller exists, so every chat call blocks inside the backend.
  h.agent->hold();
  OutboxPoller poller(h.b, h.engines);
  std::vector<Msg> msgs;
  for (int i = 1; i <= 10; ++i) {
    Msg m;
    m.seq = i;
    m.type = "chat_message";
    m.payload = {{"task_id", "t" + std::to_string(i)}, {"text", "hi " + std::to_string(i)}};
    msgs.push_back(std::move(m));
  }
  h.phone.setOutbox(outbox(msgs));
  poller.fetchOutbox(Context::background());  // returns with the work queued
  // The cursor moves to 10 while nine or more of the tasks are still queued or held.
  EXPECT_EQ(poller.lastOutboxSeq, 10);

  ASSERT_TRUE(h.agent->waitInside(4));
  // Four held tasks and six queued ones keep the poller busy, so a short wait must fail.
  EXPECT_FALSE(poller.waitIdle(50ms));
  h.agent->release();
  ASSERT_TRUE(poller.waitIdle(kWait));

  // Four is the default maxTasks in OutboxPollerOptions.
  EXPECT_EQ(h.agent->peakInside(), 4);
  EXPECT_EQ(poller.peakRunningTasks(), 4);
  EXPECT_EQ(h.agent->calls().size(), 10u);
  int replies = 0, acks = 0;
  for (const std::string& m : h.phone.toolMethods()) {
    replies += m == "control.chat_reply";
    acks += m == "control.task_ack";
  }
  // The quick path answered every chat, so each one gets exactly one reply and one
  // acknowledgement.
  EXPECT_EQ(replies, 10);
  EXPECT_EQ(acks, 10);
}

TEST(BoundedTaskRunner, QueuesInOrderAndDropsQueuedWorkOnShutdown) {
  // A single thread, so everything started after the first function waits in the queue behind it.
  BoundedTaskRunner runner(1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<int> order;
  runner.start([&] {
    std::unique_lock<std::mutex> lk(mu);
    // Blocks until go, so the three numbered functions and the throwing one are all queued before
    // anything else runs.
    cv.wait(lk, [&] { return go; });
    order.push_back(0);
  });
  for (int i = 1; i <= 3; ++i) {
    runner.start([&, i] {
      std::lock_guard<std::mutex> g(mu);
      order.push_back(i);
    });
  }
  runner.start([] { throw std::runtime_error("boom"); });  // caught, logged
  {
    std::lock_guard<std::mutex> g(mu);
    go = true;
  }
  cv.notify_all();
  ASSERT_TRUE(runner.waitIdle(kWait));
  // FIFO order, and waitIdle still returns after the throwing function, so the exception didn't
  // leave the runner busy.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(runner.peakRunning(), 1);

  BoundedTaskRunner stopping(1);
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  stopping.start([&] {
    // Spins until the releaser sets release, so the function is still running when shutdown
    // begins.
    started = true;
    while (!release) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  // Queued behind the spinning one; shutdown must drop it without running it.
  stopping.start([&] { ++ran; });
  while (!started) std::this_thread::sleep_for(1ms);
  // The running function is let go once the shutdown has begun, however
  // slowly this thread reaches it: the releaser offers probes until one is
  // ignored (its function goes at once instead of waiting in the queue).
  // The probes queued before that are dropped with the rest.
  int probesQueued = 0;
  std::thread releaser([&] {
    for (;; std::this_thread::sleep_for(1ms)) {
      // The probe's only owner is the queued function. If start ignores the function after
      // shutdown, it is destroyed at once and the weak pointer expires. If it is queued, it stays
      // alive until shutdown drops it.
      auto probe = std::make_shared<int>(0);
      std::weak_ptr<int> queued = probe;
      stopping.start([probe = std::move(probe)] { ADD_FAILURE() << "a probe ran"; });
      if (queued.expired()) break;
      ++probesQueued;
    }
    release = true;
  });
  const size_t dropped = stopping.shutdown();  // waits for the running one
  releaser.join();
  // The second function plus every probe queued before shutdown took effect.
  EXPECT_EQ(dropped, 1u + probesQueued);
  EXPECT_EQ(ran.load(), 1);
  stopping.start([&] { ++ran; });  // ignored after shutdown
  // True at once: nothing was queued or running.
  EXPECT_TRUE(stopping.waitIdle(kWait));
  EXPECT_EQ(ran.load(), 1);
}

// ---- The poll loop ---------------------------------------------------------------------

// Runs pollOutbox on a thread of its own against a manual FakeClock; tick()
// lets one interval pass and waits until the tick's work is done.
class LoopRunner {
 public:
  // Members start in declaration order, so ctx_ exists before thread_ starts the loop that reads
  // it.
  LoopRunner(OutboxPoller& poller, FakeClock& clock)
      : clock_(clock), thread_([this, &poller] { poller.pollOutbox(ctx_); }) {}
  ~LoopRunner() { stop(); }

  // Waits until the poller sleeps for the `n`-th time.
  bool waitSleeps(size_t n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      // Exactly one sleeper means the poller is parked in its sleep, not between two sleeps, so
      // the previous tick's poll and check are finished.
      if (clock_.sleeps().size() >= n && clock_.sleepers() == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  void tick() {
    // Worked tick: with no sleep yet (n 0) it waits for the first sleep, advances by that sleep's
    // length and waits for the second. Later, with n at 2, it waits for 2, advances and waits for
    // 3. One tick is thus one interval and the poll that follows it.
    const size_t n = clock_.sleeps().size();
    ASSERT_TRUE(waitSleeps(n == 0 ? 1 : n));
    clock_.advance(clock_.sleeps().back());
    ASSERT_TRUE(waitSleeps(std::max<size_t>(n, 1) + 1));
  }
  void stop() {
    // Cancelling wakes the loop whether it waits on the connection-ready latch or in a sleep; then
    // the thread is joined.
    ctx_->cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  FakeClock& clock_;
  Context::Ptr ctx_ = Context::withCancel(Context::background());
  std::thread thread_;
};

TEST(OutboxPollLoop, WaitsForTheConnectionCheckAndStopsWithTheContext) {
  {
    LogCapture log;
    // connReady is never closed here, so the loop stays on the latch: no sleep, no request.
    Harness h(false);
    OutboxPoller poller(h.b, h.engines);
    LoopRunner loop(poller, h.clock);
    ASSERT_TRUE(h.clock.sleeps().empty());
    loop.stop();
    EXPECT_EQ(log.count("[link] Outbox polling waiting for initial connection check..."), 1);
    EXPECT_EQ(log.count("[link] Outbox polling cancelled before connection check finished"), 1);
    EXPECT_TRUE(h.clock.sleeps().empty());
    EXPECT_EQ(h.phone.requests().size(), 0u);
  }
  {
    LogCapture log;
    Harness h(false);
    h.b->connReady.close();
    OutboxPoller poller(h.b, h.engines);
    LoopRunner loop(poller, h.clock);
    // The loop sleeps before each poll, so a single tick yields exactly one outbox request.
    loop.tick();
    loop.stop();
    EXPECT_EQ(log.count("[link] Initial connection check done, starting outbox poll"), 1);
    EXPECT_EQ(log.count("[link] Starting outbox polling (base_interval=2s, timeout=60s)"), 1);
    EXPECT_EQ(log.count("[link] Outbox polling stopped (context cancelled)"), 1);
    EXPECT_EQ(h.phone.count("GET", "/mcp/v1/outbox?peek=true"), 1);
  }
}

TEST(OutboxPollLoop, ChecksTheConnectionEverySixthTick) {
  LogCapture log;
  Harness h(false);
  h.b->connReady.close();
  OutboxPoller poller(h.b, h.engines);
  LoopRunner loop(poller, h.clock);
  // Ticks one to five poll only. The sixth adds the connection check, and twelve ticks give two
  // checks.
  for (int i = 0; i < 5; ++i) loop.tick();
  EXPECT_EQ(h.phone.count("POST", "/mcp/v1/initialize"), 0);
  loop.tick();
  EXPECT_EQ(h.phone.count("POST", "/mcp/v1/initialize"), 1);
  for (int i = 0; i < 6; ++i) loop.tick();
  loop.stop();
  EXPECT_EQ(h.phone.count("GET", "/mcp/v1/outbox?peek=true"), 12);
  EXPECT_EQ(h.phone.count("POST", "/mcp/v1/initialize"), 2);
  EXPECT_EQ(log.count("[link] Phone CONNECTED at "), 1);
  // With the breaker closed and the phone answering, every interval stays at kOutboxPollInterval.
  for (auto d : h.clock.sleeps()) EXPECT_EQ(d, 2s);
}

TEST(OutboxPollLoop, PausesWhileTheJobLinkIsUp) {
  LogCapture log;
  Harness h(false);
  std::atomic<bool> wsUp{true};
  h.b->useJobProtocol = true;
  h.b->wsConnected = [&] { return wsUp.load(); };
  h.b->connReady.close();
  OutboxPoller poller(h.b, h.engines);
  LoopRunner loop(poller, h.clock);
  // While the WebSocket link is up no HTTP request goes out at all; the sixth tick's connection
  // check takes the link as the connection.
  for (int i = 0; i < 6; ++i) loop.tick();
  EXPECT_EQ(h.phone.requests().size(), 0u);  // the 6th tick's check counts the link
  EXPECT_EQ(log.count("[link] Phone CONNECTED via WebSocket at "), 1);
  wsUp = false;
  // With the link down, the next tick polls over HTTP again.
  loop.tick();
  loop.stop();
  EXPECT_EQ(h.phone.count("GET", "/mcp/v1/outbox?peek=true"), 1);
}

TEST(OutboxPollLoop, TheBreakerStretchesTheInterval) {
  LogCapture log;
  Harness h(false);
  {
    HttpTestServer gone;
    h.b->setTargetURL(gone.url());
  }
  h.b->connReady.close();
  OutboxPoller poller(h.b, h.engines);
  LoopRunner loop(poller, h.clock);
  // Seventeen ticks against an address with no phone.
  for (int i = 0; i < 17; ++i) loop.tick();
  loop.stop();

  // Five failures open the breaker (10 s); polls are skipped until the
  // probe on tick 10 fails (cool-down 20 s, back-off 3 s); the next probe,
  // 21 s later on tick 17, fails again (back-off 4.5 s).
  std::vector<Clock::Duration> want(10, 2s);
  want.insert(want.end(), 7, 3s);
  // Each stretch multiplies the interval by 1.5: 2 s becomes 3 s, then 4.5 s.
  want.push_back(4500ms);
  EXPECT_EQ(h.clock.sleeps(), want);
  EXPECT_EQ(log.count("[link] Poll interval adjusted: 2s -> 3s (circuit=OPEN)"), 1);
  EXPECT_EQ(log.count("[link] Poll interval adjusted: 3s -> 4.5s (circuit=OPEN)"), 1);
  // Only attempt 1 is logged here: after the breaker opens, polls are skipped, so the count never
  // reaches the next logged attempt.
  EXPECT_EQ(log.count("[link] Outbox poll failed (attempt "), 1);
  // Five failures that opened the breaker plus the two failed probes.
  EXPECT_EQ(h.b->cb.consecutiveFails(), 7);
}

TEST(OutboxPollLoop, BacksOffWhileThePhoneRefusesAndLogsTheRefusalOnce) {
  LogCapture log;
  Harness h(false);
  h.phone.setRefusing(true);
  h.b->connReady.close();
  OutboxPoller poller(h.b, h.engines);
  LoopRunner loop(poller, h.clock);
  for (int i = 0; i < 7; ++i) loop.tick();
  EXPECT_TRUE(h.b->phoneAuthFailed());
  // The phone accepts again (as after it got its pairing back): the next
  // poll sees it, and polling is back at its pace.
  h.phone.setRefusing(false);
  for (int i = 0; i < 2; ++i) loop.tick();
  loop.stop();

  // Doubled after each refused poll: 2, 4, 8, 16, then 32 capped at kRefusedPollMaxInterval, 30.
  // The poll after the eighth sleep finds the phone accepting, and the pace drops back to 2 s.
  const std::vector<Clock::Duration> want = {2s, 4s, 8s, 16s, 30s, 30s, 30s, 30s, 2s, 2s};
  EXPECT_EQ(h.clock.sleeps(), want);
  EXPECT_EQ(h.phone.count("GET", "/mcp/v1/outbox?peek=true"), 9);
  // The sixth tick's connection check, refused like the polls.
  EXPECT_EQ(h.phone.count("POST", "/mcp/v1/initialize"), 1);  // the 6th tick's, refused too
  EXPECT_FALSE(h.b->phoneAuthFailed());
  EXPECT_EQ(log.count("[link] Phone refuses this Mac's authorisation (HTTP 403)"), 1);
  EXPECT_EQ(log.count("[link] Phone accepts this Mac's authorisation again"), 1);
  EXPECT_EQ(log.count("[link] Phone refuses"), 1);
  // The phone answers, refusing: it is there, and the breaker stays closed.
  EXPECT_EQ(log.count("[link] Poll interval adjusted"), 0);
  EXPECT_EQ(log.count("[link] Outbox poll failed"), 0);
  EXPECT_EQ(h.b->cb.currentState(), circuitState::CLOSED);
  EXPECT_TRUE(h.b->isConnected());
}

// A refusing phone that goes away: the first poll that finds no phone ends
// the refusal and the connection, and polling is back at the breaker's pace
// at once, not after the refusal's long waits and the next connection check.
TEST(OutboxPollLoop, ARefusingPhoneThatGoesAwayIsPolledAtTheUsualPace) {
  LogCapture log;
  Harness h(false);
  h.phone.setRefusing(true);
  h.b->connReady.close();
  OutboxPoller poller(h.b, h.engines);
  LoopRunner loop(poller, h.clock);
  for (int i = 0; i < 6; ++i) loop.tick();  // the 6th tick's check finds it refusing
  EXPECT_TRUE(h.b->isConnected());
  EXPECT_TRUE(h.b->phoneAuthFailed());
  h.phone.stop();
  // The seventh tick's poll finds no phone: the connection and the refusal both end, and the next
  // sleep is 2 s again.
  loop.tick();
  EXPECT_FALSE(h.b->isConnected());
  EXPECT_FALSE(h.b->phoneAuthFailed());
  loop.tick();
  loop.stop();

  const std::vector<Clock::Duration> want = {2s, 4s, 8s, 16s, 30s, 30s, 30s, 2s, 2s};
  EXPECT_EQ(h.clock.sleeps(), want);
  EXPECT_EQ(log.count("[link] Phone DISCONNECTED: "), 1);
  EXPECT_EQ(log.count("[link] Phone no longer answers, so it no longer counts as refusing"), 1);
  // The polls of ticks seven and eight found no phone; the refused answers before them don't count
  // as failures.
  EXPECT_EQ(h.b->cb.consecutiveFails(), 2);
}

}  // namespace
}  // namespace quillor
