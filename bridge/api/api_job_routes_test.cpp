/*
 * Tests of the job and sampling routes. The fixture puts a job store and a trace log in a
 * temporary folder and builds an executor on them whose research engine is held by a `Research`
 * gate. It also builds a server with the built-in routes, and the tests call route handlers
 * through `findRoute`. Tests then check the reply envelope, the stored records and the trace log.
 * The executor's `send` always fails and `chatReply` drops its text, so job results are read from
 * the store. Sampling tests run `requestSampling` on a thread and serve it through
 * `samplingPendingFor` and sampling/respond.
 */
#include "bridge/api/api_job_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/api/api_server.h"
#include "bridge/jobs/job_executor.h"
#include "bridge/jobs/job_logger.h"
#include "bridge/jobs/job_protocol.h"
#include "bridge/jobs/job_store.h"
#include "bridge/link/bridge.h"
#include "bridge/link/sampling_relay.h"
#include "tests/support/crash_file_ops.h"
#include "tests/support/fake_engines.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::TempDir;

// String values give their text; any other value gives its JSON encoding. Ids and statuses can
// then be compared as plain strings.
std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : toJson(v);
}

// The research engine of the executor: records each query and holds its
// job until the gate opens.
class Research {
 public:
  // Records the query and wakes `waitFor` before it blocks. The executor's job thread stays here
  // until `open`, so a test can see the job as "running". Afterwards it returns "report on " plus
  // the query.
  Result<std::string> run(const std::string& query) {
    std::unique_lock<std::mutex> lk(mu_);
    queries_.push_back(query);
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return "report on " + query;
  }
  // The gate never closes again: every waiting call and every later call to `run` returns at once.
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True once at least `n` queries have arrived; false if 60 s pass first.
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return queries_.size() >= n; });
  }
  std::vector<std::string> queries() {
    std::lock_guard<std::mutex> g(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> queries_;
};

// A bridge with a job store and trace log in a temporary folder, the job
// executor on them with a research engine the test holds, and a server with
// the built-in routes.
class JobRoutesTest : public ::testing::Test {
 protected:
  // `send` always fails with "no link" and `chatReply` discards its text, so nothing leaves the
  // process and results are checked in the store. The executor is built on the same store and
  // logger that the server's subsystems hold.
  JobRoutesTest() {
    b_ = newBridge("http://127.0.0.1:9", "");
    APISubsystems subs;
    subs.jobStore = NewJobStore(dir_.file("jobs")).value();
    subs.jobLogger = NewJobLoggerIn(dir_.file("logs")).value();
    Engines engines;
    engines.researcher = std::make_shared<testing::FnResearcher>(
        [this](const Context::Ptr&, const std::string& query) { return research_.run(query); });
    subs.jobExecutor = std::make_shared<JobExecutor>(*b_, subs.jobStore, subs.jobLogger, engines);
    subs.jobExecutor->send = [](JobEnvelope) -> Result<int64_t> { return fail("no link"); };
    subs.jobExecutor->chatReply = [](const std::string&, const std::string&) {};
    server_ = std::make_unique<APIServer>(b_, 8436, std::move(subs));
    server_->registerBuiltinRoutes({});
  }
  // The gate must open before the reset: a job still blocked in `Research::run` would otherwise
  // keep the executor's wait from ever ending.
  ~JobRoutesTest() override {
    research_.open();
    server_->subsystems.jobExecutor.reset();  // waits for its jobs
  }

  // Handlers put their failures inside the `APIResponse`. A `Result` without a value therefore
  // counts as a test failure, not as an error reply.
  APIResponse call(const std::string& route, std::string_view params) {
    auto entry = server_->findRoute(route);
    EXPECT_TRUE(entry) << route;
    auto r = entry->Handler(Context::background(), params);
    EXPECT_TRUE(r.has_value()) << route << ": handlers never fail";
    return *r;
  }
  // Expects an ok reply and parses its result; an empty result becomes a null value.
  json::value result(const std::string& route, std::string_view params) {
    APIResponse r = call(route, params);
    EXPECT_TRUE(r.ok) << route << " " << params << ": " << (r.error ? r.error->message : "");
    return r.result.empty() ? json::value() : *parseJson(r.result.text());
  }
  std::string submit(const std::string& extra = "") {
    return str(
        result("jobs/submit", R"({"type":"web_search","query":"q")" + extra + "}").at("job_id"));
  }
  // A job stored as the WebSocket path would store it.
  std::string stored(const std::string& conversation, std::string_view status = "accepted") {
    // Written straight into the store, so the executor never sees the job and its status stays as
    // given. A "completed" job gets result_text "done", which the query test reads back.
    JobRecord r;
    r.job_id = NewJobID();
    r.request_id = NewRequestID();
    r.conversation_id = conversation;
    r.type = "web_search";
    r.query = "q";
    r.status = std::string(status);
    if (status == "completed") r.result_text = "done";
    EXPECT_TRUE(server_->subsystems.jobStore->Create(r));
    return r.job_id;
  }
  // The file the job logger writes under the fixture's logs folder.
  std::string traceLog() { return testing::readFile(dir_.file("logs/jobs.log")); }

  TempDir dir_;
  Research research_;
  std::shared_ptr<bridge> b_;
  std::unique_ptr<APIServer> server_;
};

// Each case gives the exact code and message. Empty params decode to an empty type and query, so
// jobs/submit answers "type and query are required" and not "invalid params". A member of the
// wrong JSON type fails decoding. Ids such as "../../config" pass `readJobID` but fail
// `store->Get`, so they are reported as "job not found".
TEST_F(JobRoutesTest, BadInputGetsTheDocumentedReply) {
  struct Case {
    std::string route, params, code, message;
  };
  const std::vector<Case> cases = {
      {"jobs/submit", "", "invalid_args", "type and query are required"},
      {"jobs/submit", R"({"type":"web_search"})", "invalid_args", "type and query are required"},
      {"jobs/submit", R"({"type":1,"query":"q"})", "invalid_args", "invalid params"},
      {"jobs/submit", "[1]", "invalid_args", "invalid params"},
      {"jobs/query", R"({"limit":"ten"})", "invalid_args", "invalid params"},
      {"jobs/query", R"({"limit":1.5})", "invalid_args", "invalid params"},
      {"jobs/get", "", "invalid_args", "job_id is required"},
      {"jobs/get", R"({"job_id":7})", "invalid_args", "invalid params"},
      {"jobs/get", R"({"job_id":"j-nope"})", "not_supported", "job not found"},
      {"jobs/get", R"({"job_id":"../../config"})", "not_supported", "job not found"},
      {"jobs/ack", R"({"job_id":""})", "invalid_args", "job_id is required"},
      {"jobs/ack", R"({"job_id":["x"]})", "invalid_args", "invalid params"},
      {"sampling/respond", "", "invalid_args", "invalid params"},
      {"sampling/respond", "[]", "invalid_args", "invalid params"},
      {"sampling/respond", R"({"id":5})", "invalid_args", "invalid params"},
      {"sampling/respond", R"({"result":{}})", "invalid_args", "id is required"},
      {"sampling/respond", R"({"id":"nobody"})", "not_found", "no pending request with that ID"},
  };
  for (const Case& c : cases) {
    APIResponse r = call(c.route, c.params);
    EXPECT_FALSE(r.ok) << c.route << " " << c.params;
    ASSERT_TRUE(r.error) << c.route << " " << c.params;
    EXPECT_EQ(r.error->code, c.code) << c.route << " " << c.params;
    EXPECT_EQ(r.error->message, c.message) << c.route << " " << c.params;
  }
  // An ack of a job the store does not hold is answered as jobs/get
  // answers it, without a word about the store's files; nothing outside the
  // jobs is touched.
  testing::writeFile(dir_.file("victim.json"), R"({"job_id":"victim"})");
  // These ids are path-like and file-like. The empty one is refused earlier with "job_id is
  // required", so only its error is checked. `victim.json` lies outside the jobs folder and must
  // come out unchanged.
  for (const char* id :
       {"j-missing", "../victim", "seq.mark", "index", "", "/etc/passwd", "j-\n", "j-x.json"}) {
    const std::string params = toJson(json::object{{"job_id", id}});
    APIResponse r = call("jobs/ack", params);
    ASSERT_TRUE(r.error) << id;
    if (std::string_view(id).empty()) continue;
    EXPECT_EQ(r.error->code, "not_supported") << id;
    EXPECT_EQ(r.error->message, "job not found") << id;
    EXPECT_EQ(call("jobs/get", params).error->message, "job not found") << id;
  }
  EXPECT_EQ(testing::readFile(dir_.file("victim.json")), R"({"job_id":"victim"})");
  // No bad request reached the executor.
  EXPECT_TRUE(research_.queries().empty());
}

// A submit needs both a store and an executor; the executor alone is removed first. With the store
// gone too, the other three routes pass `readJobID` ("j-1" is present, and jobs/query ignores it)
// and then answer "not_supported".
TEST_F(JobRoutesTest, WithoutTheJobProtocolTheRoutesSaySo) {
  research_.open();
  server_->subsystems.jobExecutor.reset();
  APIResponse r = call("jobs/submit", R"({"type":"chat_message","query":"hi"})");
  EXPECT_EQ(r.error->message, "job protocol not enabled");
  server_->subsystems.jobStore.reset();
  for (const char* route : {"jobs/query", "jobs/get", "jobs/ack"}) {
    r = call(route, R"({"job_id":"j-1"})");
    ASSERT_TRUE(r.error) << route;
    EXPECT_EQ(r.error->code, "not_supported") << route;
    EXPECT_EQ(r.error->message, "job protocol not enabled") << route;
  }
}

// `waitFor(1)` proves the executor started the job. The gate still holds it, so the stored status
// is "running". The trace log has both the submit and accepted stages written by the route.
TEST_F(JobRoutesTest, SubmitStoresStartsAndDeduplicates) {
  json::value first =
      result("jobs/submit",
             R"({"type":"web_search","query":"rust async","context":"ctx","conversation_id":"c1",)"
             R"("device_id":"PHONE","request_id":"req-1"})");
  EXPECT_EQ(str(first.at("status")), "accepted");
  EXPECT_EQ(str(first.at("request_id")), "req-1");
  const std::string id = str(first.at("job_id"));
  EXPECT_TRUE(id.starts_with("j-")) << id;
  ASSERT_TRUE(research_.waitFor(1));
  EXPECT_EQ(research_.queries(), std::vector<std::string>{"rust async"});
  JobRecord stored = server_->subsystems.jobStore->Get(id).value();
  EXPECT_EQ(stored.status, "running") << "the executor runs it";
  EXPECT_EQ(stored.delivery_state, "pending");
  EXPECT_TRUE(stored.trace_id.starts_with("t-"));
  EXPECT_EQ(stored.context, "ctx");
  EXPECT_EQ(stored.conversation_id, "c1");
  EXPECT_EQ(stored.device_id, "PHONE");
  ASSERT_GE(stored.events.size(), 1u);
  EXPECT_EQ(stored.events[0].type, "accepted");
  EXPECT_EQ(stored.created_at, stored.events[0].ts);
  const std::string log = traceLog();
  EXPECT_THAT(log, HasSubstr(R"("stage":"submit")"));
  EXPECT_THAT(log, HasSubstr(R"("stage":"accepted")"));

  // Same request id: the stored job and its current status, nothing new.
  json::value again =
      result("jobs/submit", R"({"type":"web_search","query":"other","request_id":"req-1"})");
  // The second submit carries the same request_id with another query. `FindOrCreate` finds the
  // first job, so the reply gives that job and its current status, the query "other" never runs,
  // and the index keeps one entry.
  EXPECT_EQ(str(again.at("job_id")), id);
  EXPECT_EQ(str(again.at("status")), "running");
  EXPECT_EQ(server_->subsystems.jobStore->indexSnapshot().size(), 1u);

  // No request id: always a new job, with a generated one.
  json::value fresh = result("jobs/submit", R"({"type":"web_search","query":"rust async"})");
  // Without a request_id, the route generates one and a new job follows.
  EXPECT_NE(str(fresh.at("job_id")), id);
  EXPECT_TRUE(str(fresh.at("request_id")).starts_with("r-"));

  // Both run to their end once the engine answers.
  research_.open();
  ASSERT_TRUE(research_.waitFor(2));
  // Polls every 5 ms, for up to 60 s, until the first job is "completed".
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       server_->subsystems.jobStore->Get(id)->status != "completed" &&
       std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  JobRecord done = server_->subsystems.jobStore->Get(id).value();
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.result_text, "report on rust async");
}

// The failing store replaces the fixture's store in the route, but the fixture's executor keeps
// its own store. This does not matter here, because each submit fails before the executor is
// reached. Retryable follows `e.is(kTransient)`: ENOSPC and EMFILE are true, EACCES and EIO false.
TEST_F(JobRoutesTest, ASubmitThatCannotBeStoredForAPassingCauseSaysItMayBeSentAgain) {
  testing::FaultFileOps ops;
  server_->subsystems.jobStore = NewJobStore(dir_.file("failing-jobs"), Clock::real(), ops).value();
  // The first submit finds no event number to be had (its block cannot be
  // recorded), the others have one and fail at the store's journal.
  struct Case {
    std::atomic<int>* fault;
    int err;
    bool retryable;
  } cases[] = {{&ops.writeErrno, ENOSPC, true},
               {&ops.writeErrno, EMFILE, true},
               {&ops.writeErrno, ENOSPC, true},
               {&ops.writeErrno, EACCES, false},
               {&ops.writeErrno, EIO, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(errnoText(c.err));
    ops.createErrno = 0;
    ops.writeErrno = 0;
    // Every case after the first takes an event number beforehand, so its fault falls on the
    // store's journal and not on `nextSeq`.
    if (&c != &cases[0]) {
      ASSERT_TRUE(nextSeq().has_value());
    }
    *c.fault = c.err;
    APIResponse r = call("jobs/submit", R"({"type":"web_search","query":"q"})");
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "internal");
    // Only the cause: the store's own texts name its files.
    EXPECT_EQ(r.error->message, "failed to create job: " + errnoText(c.err));
    EXPECT_EQ(r.error->retryable, c.retryable);
    const std::string body = encodeAPIResponse(r);
    EXPECT_EQ(body.find(R"("retryable":true)") != std::string::npos, c.retryable) << body;
    EXPECT_EQ(body.find(dir_.path()), std::string::npos) << body;
  }
  EXPECT_TRUE(server_->subsystems.jobStore->indexSnapshot().empty());
  EXPECT_TRUE(research_.queries().empty());
  // Dropped while `ops`, which the store was built on, still exists.
  server_->subsystems.jobStore.reset();
}

// A submit whose journal sync fails is told so (it may be sent again), yet
// the store keeps the job: the same request sent again is answered with
// that job, which then runs.
TEST_F(JobRoutesTest, ASubmitReportedFailedThatTheStoreKeptRunsWhenSentAgain) {
  using testing::CrashFileOps;
  const std::string dir = dir_.file("kept-jobs");
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  CrashFileOps ops(dir);
  auto store = NewJobStore(dir, Clock::real(), ops).value();
  Engines engines;
  engines.researcher = std::make_shared<testing::FnResearcher>(
      [this](const Context::Ptr&, const std::string& query) { return research_.run(query); });
  auto exec = std::make_shared<JobExecutor>(*b_, store, server_->subsystems.jobLogger, engines);
  exec->send = [](JobEnvelope) -> Result<int64_t> { return fail("no link"); };
  exec->chatReply = [](const std::string&, const std::string&) {};
  server_->subsystems.jobStore = store;
  server_->subsystems.jobExecutor = exec;
  // Both go before the file operations they use, however the test ends.
  struct Unplug {
    APISubsystems& subs;
    std::shared_ptr<JobExecutor>& exec;
    std::shared_ptr<JobStore>& store;
    // The executor is dropped before the store it holds, and both are dropped before `ops` at the
    // end of the scope, whichever assertion ends the test.
    ~Unplug() {
      subs.jobExecutor.reset();
      exec.reset();
      subs.jobStore.reset();
      store.reset();
    }
  } unplug{server_->subsystems, exec, store};
  // Taken first, so that the failed sync is the journal's and not the mark's.
  ASSERT_TRUE(nextSeq().has_value());  // a block of event numbers is recorded
  // The next sync of the journal fails (not that of a mark).
  ops.failNextSync(EIO);
  const std::string params = R"({"type":"web_search","query":"kept","request_id":"req-kept"})";
  APIResponse refused = call("jobs/submit", params);
  EXPECT_FALSE(refused.ok);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->retryable) << refused.error->message;
  auto kept = store->FindByRequestID("req-kept");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->status, "accepted");

  json::value again = result("jobs/submit", params);
  EXPECT_EQ(str(again.at("job_id")), (*kept)->job_id);
  ASSERT_TRUE(research_.waitFor(1));
  EXPECT_EQ(research_.queries(), std::vector<std::string>{"kept"});
  research_.open();
  exec->waitIdle();
  EXPECT_EQ(store->Get((*kept)->job_id)->status, "completed");
}

// Sixteen threads spin on `go` so that they all enter the handler together. Every thread must get
// one job id, and the index must hold one entry. The 50 ms pause after the first query gives any
// second start time to show up before the count is checked.
TEST_F(JobRoutesTest, ConcurrentSubmitsOfOneRequestMakeOneJob) {
  constexpr int kThreads = 16;
  std::vector<std::string> ids(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto r = server_->findRoute("jobs/submit")
                   ->Handler(Context::background(),
                             R"({"type":"web_search","query":"hi","request_id":"same"})");
      ids[i] = str(parseJson(r->result.text())->at("job_id"));
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(server_->subsystems.jobStore->indexSnapshot().size(), 1u);
  ASSERT_TRUE(research_.waitFor(1));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(research_.queries().size(), 1u) << "one job started";
}

// This yields 55 c1 jobs, all "accepted" except conv[0], which becomes completed and acked, plus
// one each of completed, failed and accepted in c2. The "accepted" total is therefore 54 + 1 = 55.
TEST_F(JobRoutesTest, QueryFollowsItsOrderOfPrecedenceAndLimit) {
  std::vector<std::string> conv, other;
  for (int i = 0; i < 55; ++i) conv.push_back(stored("c1"));
  other.push_back(stored("c2", "completed"));
  other.push_back(stored("c2", "failed"));
  other.push_back(stored("c2"));
  ASSERT_TRUE(server_->subsystems.jobStore->Update(conv[0], [](JobRecord& r) {
    r.status = "completed";
    r.delivery_state = "acked";
  }));

  auto count = [&](std::string_view params) {
    return result("jobs/query", params).at("jobs").as_array().size();
  };
  // A conversation: limit 0, negative, huge.
  EXPECT_EQ(count(R"({"conversation_id":"c1","limit":0})"), 50u);
  EXPECT_EQ(count(R"({"conversation_id":"c1","limit":-3})"), 50u);
  EXPECT_EQ(count(R"({"conversation_id":"c1","limit":9223372036854775807})"), 55u);
  EXPECT_EQ(count(R"({"conversation_id":"c1","limit":2})"), 2u);
  EXPECT_EQ(count(R"({"conversation_id":"c1","delivery_state":"acked"})"), 1u);
  // The conversation wins over the status.
  EXPECT_EQ(count(R"({"conversation_id":"c2","status":"failed"})"), 3u);
  // Then the status.
  EXPECT_EQ(count(R"({"status":"accepted"})"), 50u);
  EXPECT_EQ(count(R"({"status":"accepted","limit":100})"), 55u);
  EXPECT_EQ(count(R"({"status":"failed","limit":-1})"), 1u);
  // Then the finished, unacknowledged jobs, whatever the limit.
  json::value undelivered = result("jobs/query", R"({"limit":1})");
  ASSERT_EQ(undelivered.at("jobs").as_array().size(), 2u);
  EXPECT_EQ(str(undelivered.at("jobs").at(0).at("job_id")), other[0]);
  EXPECT_EQ(count("{}"), 2u);
  EXPECT_EQ(count(R"({"delivery_state":"delivered"})"), 2u);
  EXPECT_EQ(count(R"({"delivery_state":"acked"})"), 0u);

  // A summary row holds the listed members, empty ones left out.
  const json::object& row = undelivered.at("jobs").at(0).as_object();
  EXPECT_EQ(str(row.at("result_text")), "done");
  EXPECT_FALSE(row.contains("error_code"));
  EXPECT_FALSE(row.contains("query"));
  for (const char* k : {"job_id", "request_id", "conversation_id", "type", "status",
                        "delivery_state", "created_at", "updated_at"}) {
    EXPECT_TRUE(row.contains(k)) << k;
  }
}

// jobs/get sends the whole encoded record, query and events included, and acked_at is absent
// before an ack. The ack reply must match byte for byte. The job was stored without events and the
// ack adds none. The logger writes the ack under the trace id "http".
TEST_F(JobRoutesTest, GetAndAck) {
  const std::string id = stored("c9");
  json::value job = result("jobs/get", R"({"job_id":")" + id + R"("})");
  EXPECT_EQ(str(job.at("job_id")), id);
  EXPECT_EQ(str(job.at("query")), "q");
  EXPECT_TRUE(job.as_object().contains("events"));
  EXPECT_FALSE(job.as_object().contains("acked_at"));

  json::value ack = result("jobs/ack", R"({"job_id":")" + id + R"("})");
  EXPECT_EQ(toJson(ack), R"({"status":"acked","job_id":")" + id + R"("})");
  JobRecord r = server_->subsystems.jobStore->Get(id).value();
  EXPECT_EQ(r.delivery_state, "acked");
  ASSERT_FALSE(r.acked_at.empty());
  EXPECT_TRUE(r.events.empty()) << "no event for an ack";
  const std::string log = traceLog();
  EXPECT_THAT(log, HasSubstr(R"("trace_id":"http","job_id":")" + id + R"(","stage":"client_ack")"));
  EXPECT_THAT(log, HasSubstr(R"("stage":"delivered")"));

  // Acknowledging again is fine.
  std::this_thread::sleep_for(2ms);
  // A second ack of an acked job still succeeds and leaves it "acked".
  result("jobs/ack", R"({"job_id":")" + id + R"("})");
  EXPECT_EQ(server_->subsystems.jobStore->Get(id)->delivery_state, "acked");
}

// ---- Sampling ---------------------------------------------------------------------

TEST_F(JobRoutesTest, SamplingRequestTravelsThroughPendingAndRespond) {
  std::optional<Result<samplingAnswer>> answer;
  std::thread requester([&] {
    answer = requestSampling(
        *b_, Context::background(),
        RawJson(
            R"({"messages":[{"role":"user","content":{"type":"text","text":"hi"}}],"maxTokens":10})"),
        10s);
  });
  APIResponse polled = *samplingPendingFor(*server_, Context::background(), 5s);
  ASSERT_TRUE(polled.ok);
  json::value relay = *parseJson(polled.result.text());
  const std::string id = str(relay.at("id"));
  EXPECT_EQ(str(relay.at("method")), "sampling/createMessage");
  EXPECT_EQ(relay.at("params").at("maxTokens").as_int64(), 10);

  const std::string respond =
      R"({"id":")" + id +
      R"(","result":{"role":"assistant","content":{"type":"text","text":"hello"},"model":"m1"}})";
  EXPECT_TRUE(call("sampling/respond", respond).ok);
  requester.join();
  ASSERT_TRUE(answer && answer->has_value()) << answer->error().message();
  EXPECT_EQ((*answer)->text, "hello");
  EXPECT_EQ((*answer)->model, "m1");
  EXPECT_EQ((*answer)->role, "assistant");
  // The requester has gone: its relay with it.
  APIResponse late = call("sampling/respond", respond);
  EXPECT_EQ(late.error->code, "not_found");

  // Two answers before the requester reads: the first stays, the second is
  // dropped, both replies are ok. Absent members arrive as null.
  auto held = std::make_shared<samplingRelay>("r1", "sampling/createMessage", RawJson("{}"));
  b_->holdSamplingRelay(held);
  EXPECT_TRUE(call("sampling/respond", R"({"id":"r1","result":{"n": 1.50}})").ok);
  EXPECT_TRUE(call("sampling/respond", R"({"id":"r1","result":{"n":2}})").ok);
  EXPECT_EQ(held->take(Context::background(), 1s), R"({"error":null,"result":{"n":1.50}})");
  EXPECT_FALSE(held->take(Context::background(), 1ms).has_value());
}

// An empty queue gives ok with no result, which encodes as just `{"ok":true}`. A cancelled context
// ends a 10 s poll at once.
TEST_F(JobRoutesTest, SamplingErrorsTimeOutsAndAFullQueue) {
  // Nothing queued: ok without a result once the wait passes.
  APIResponse empty = *samplingPendingFor(*server_, Context::background(), 20ms);
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.result.empty());
  EXPECT_EQ(encodeAPIResponse(empty), "{\"ok\":true}\n");
  // A poll whose client went away ends at once.
  auto gone = Context::withCancel(Context::background());
  gone->cancel();
  EXPECT_TRUE(samplingPendingFor(*server_, gone, 10s)->result.empty());

  // The client answers with an error.
  std::optional<Result<samplingAnswer>> answer;
  std::thread requester(
      [&] { answer = requestSampling(*b_, Context::background(), RawJson("{}"), 10s); });
  APIResponse polled = *samplingPendingFor(*server_, Context::background(), 5s);
  const std::string id = str(parseJson(polled.result.text())->at("id"));
  // An error member reaches the requester as "sampling error <code>: <message>".
  call("sampling/respond",
       R"({"id":")" + id + R"(","error":{"code":-1,"message":"User rejected sampling request"}})");
  requester.join();
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "sampling error -1: User rejected sampling request");

  // Nobody answers.
  auto r = requestSampling(*b_, Context::background(), RawJson("{}"), 10ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kSamplingTimeout));
  EXPECT_EQ(b_->heldSamplingRelays(), 0u);
  // Drain the timed-out relay, then fill the queue: the eleventh request
  // is refused at once and leaves nothing behind.
  while (samplingPendingFor(*server_, Context::background(), 1ms)->ok &&
         b_->samplingRelayCh.size() > 0) {
  }
  for (size_t i = 0; i < kSamplingQueueCapacity; ++i) {
    ASSERT_TRUE(b_->samplingRelayCh.tryPush(
        std::make_shared<samplingRelay>("x" + std::to_string(i), "m", RawJson("{}"))));
  }
  r = requestSampling(*b_, Context::background(), RawJson("{}"), 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kSamplingQueueFull));
  EXPECT_EQ(b_->heldSamplingRelays(), 0u);
}

}  // namespace
}  // namespace quillor
