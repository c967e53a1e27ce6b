// The real quillor-bridge daemon and the phone simulator over the job
// channel, with the daemon's home on a 2 MiB tmpfs. The test process moves
// into network and mount namespaces of its own: only loopback, and a tmpfs
// that no other process sees.
//
//   - A phone's own number (the seq of its "job.submit") is kept in the job's
//     accepted event but never moves the bridge's counter, across a restart.
//   - A resume from a number above everything the bridge handed out (its
//     store restored from an older copy) raises the counter, so that a job
//     that ends while the link is down reaches the phone at its next resume
//     from that same number.
//   - A seq.mark that cannot be replaced: the job channel is down, and
//     status says so and why, until the mark can be written.
//   - A second daemon beside the first (the singleton lock cannot be taken):
//     the jobs folder's own lock keeps it out of the job store, and its
//     status says why.
//   - A full disk: a result that cannot be stored is not sent, no number
//     goes out beyond the stored mark (the channel is then down, and status
//     says why), the local API's refusal names no path; after a kill and a
//     restart while full, the link carries nothing
//     (it cannot record where a connection's numbers begin), and the stale
//     failure of that job is stored, reported and listed in index.json once
//     space returns, numbered above everything the phone saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/file_util.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "bridge/link/singleton.h"
#include "common/crypto.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/phone_sim_process.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::DaemonProcess;
using testing::eventually;
using testing::HttpTestServer;
using testing::PhoneSimProcess;
using testing::TestRequest;
using testing::TestResponse;

const bool kIsolated = testing::enterLoopbackNetnsWithMounts();
constexpr int kApiPort = 8436;
constexpr std::string_view kMacId = "MAC-DISK-0001";
constexpr std::string_view kPhoneId = "PHONE-DISK-0001";
const std::string kSecret = base64Encode(std::string(32, '\x33'));
constexpr std::string_view kApiKey = "sk-ant-disk-test";
constexpr std::string_view kModel = "claude-disk-test";
// The block of numbers the store records at a time.
constexpr int64_t kBlock = 1000;

int64_t seqOf(const json::value& frame) { return frame.at("json").at("seq").to_number<int64_t>(); }

class JobsDiskProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kIsolated) << "needs network and mount namespaces of its own (run as root)";
    home_ = tmp_.path() + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=2m,mode=0700"), 0)
        << errnoText(errno);
    mounted_ = true;
    // The model answers once the test lets it.
    model_ = std::make_unique<HttpTestServer>([this](const TestRequest&) {
      std::unique_lock<std::mutex> lk(mu_);
      ++calls_;
      cv_.notify_all();
      cv_.wait_for(lk, 120s, [&] { return released_; });
      json::object msg{{"id", "msg_1"},
                       {"type", "message"},
                       {"role", "assistant"},
                       {"model", kModel},
                       {"content", json::array{json::object{{"type", "text"}, {"text", "done"}}}},
                       {"stop_reason", "end_turn"},
                       {"usage", json::object{{"input_tokens", 5}, {"output_tokens", 5}}}};
      return TestResponse{.status = 200, .body = toJson(msg)};
    });

    auto sim =
        PhoneSimProcess::startPaired(std::string(kMacId), std::string(kPhoneId), kSecret, home_);
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    // Every chat is plain chat for the phone's small model.
    ASSERT_TRUE(sim_->control("POST", "rules",
                              json::object{{"tool", "model.small.generate"},
                                           {"result", json::object{{"text", "chat"}}}}));
  }

  void TearDown() override {
    release();
    daemon_.reset();
    sim_.reset();
    model_.reset();
    if (mounted_) ::umount2(home_.c_str(), MNT_DETACH);
  }

  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool waitModelCalls(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return calls_ >= n; });
  }

  ProcessSpec daemonSpec(int port) {
    ProcessSpec spec = testing::daemonSpec(QUILLOR_BRIDGE_PATH, port, home_, sim_->url());
    spec.env.insert(spec.env.end(), {"QUILLOR_JOB_PROTOCOL=1", "QUILLOR_AGENT=api",
                                     fmt::format("ANTHROPIC_API_KEY={}", kApiKey),
                                     fmt::format("QUILLOR_MODEL={}", kModel),
                                     "QUILLOR_ANTHROPIC_BASE_URL=" + model_->url()});
    return spec;
  }
  // Starts the daemon; it has come up once its API answers.
  void startDaemon() {
    auto daemon = DaemonProcess::start(daemonSpec(kApiPort));
    ASSERT_TRUE(daemon) << daemon.error().message();
    daemon_ = std::move(*daemon);
    ASSERT_TRUE(eventually([&] { return api("status", json::object{}).is_object(); },
                           testing::kDaemonStartLimit))
        << log();
  }
  void killDaemon() {
    ::kill(daemon_->pid(), SIGKILL);
    daemon_.reset();
  }
  std::string log() const { return daemon_ ? daemon_->log() : ""; }
  // How many times the daemon has logged `text`.
  int count(std::string_view text) const {
    const std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  bool waitLogged(const std::string& line) { return daemon_->waitLogged(line, 120s); }

  // One call of the daemon's local API: its reply envelope (null when none).
  json::value api(const std::string& route, const json::value& params, int port = kApiPort) {
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/api/v1/{}", port, route);
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = toJson(json::object{{"params", params}});
    auto resp = http_.send(Context::background(), req);
    if (!resp) return nullptr;
    auto v = parseJson(resp->body);
    return v ? *v : json::value(nullptr);
  }

  json::object control(const std::string& method, const std::string& route,
                       const json::value& body = nullptr) {
    auto r = sim_->control(method, route, body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : json::object{};
  }
  // Frames of the job channel matching `query` (the simulator's filter).
  json::array frames(const std::string& query) {
    return control("GET", "ws/frames?" + query)["frames"].as_array();
  }
  // Waits for `count` frames matching `query`.
  json::array waitFrames(const std::string& query, int count = 1) {
    auto r = sim_->control(
        "GET", fmt::format("ws/frames/wait?{}&count={}&timeoutMs=120000", query, count));
    EXPECT_TRUE(r) << r.error().message() << "\n" << log();
    return r ? r->at("frames").as_array() : json::array{};
  }
  // The highest number of any envelope the phone got from the bridge.
  int64_t highestSeen() {
    int64_t m = 0;
    for (const json::value& f : frames("dir=in")) {
      if (f.at("json").is_object()) m = std::max(m, seqOf(f));
    }
    return m;
  }
  std::string submit(const json::object& body) {
    return std::string(control("POST", "ws/submit", body)["envelope"].at("request_id").as_string());
  }
  // The job id the bridge accepted `requestID` under.
  std::string accepted(const std::string& requestID) {
    for (const json::value& f : waitFrames("dir=in&type=job.accepted", 1)) (void)f;
    std::string id;
    eventually([&] {
      for (const json::value& f : frames("dir=in&type=job.accepted")) {
        const json::object& env = f.at("json").as_object();
        if (env.contains("request_id") && env.at("request_id") == json::value(requestID)) {
          id = std::string(env.at("payload").at("job_id").as_string());
        }
      }
      return !id.empty();
    });
    return id;
  }

  std::string jobsDir() const { return home_ + "/Library/Application Support/QUILLOR/jobs"; }
  json::value jobFile(const std::string& id) {
    auto text = readFile(jobsDir() + "/" + id + ".json", 1 << 20);
    if (!text) return nullptr;
    auto v = parseJson(*text);
    return v ? *v : json::value(nullptr);
  }

  // Fills the tmpfs to its last page; freeDisk gives the space back.
  void fillDisk() {
    const std::string filler = home_ + "/filler";
    int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'x');
    for (;;) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        ASSERT_EQ(errno, ENOSPC);
        break;
      }
    }
    ::close(fd);
  }
  void freeDisk() { ASSERT_EQ(::unlink((home_ + "/filler").c_str()), 0); }

  testing::TempDir tmp_;
  std::string home_;
  bool mounted_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;          // guarded by mu_
  bool released_ = false;  // guarded by mu_
  std::unique_ptr<HttpTestServer> model_;
  std::unique_ptr<PhoneSimProcess> sim_;
  std::unique_ptr<DaemonProcess> daemon_;
  HttpClient http_{std::chrono::seconds(60)};
};

TEST_F(JobsDiskProcessTest, APhonesOwnNumbersNeverMoveTheCounter) {
  startDaemon();
  waitFrames("dir=in&type=ws.welcome");
  release();
  // Numbers of the phone's own: one near the end of what a double holds
  // exactly, and one below zero. Both stay in the jobs' accepted events.
  const std::string high =
      submit(json::object{{"type", "chat_message"}, {"query", "hi"}, {"seq", 9007199254740990}});
  const std::string low =
      submit(json::object{{"type", "chat_message"}, {"query", "hi"}, {"seq", -5}});
  const std::string highJob = accepted(high), lowJob = accepted(low);
  waitFrames("dir=in&type=job.result", 2);
  EXPECT_EQ(jobFile(highJob).at("events").at(0).at("seq").to_number<int64_t>(), 9007199254740990);
  EXPECT_EQ(jobFile(lowJob).at("events").at(0).at("seq").to_number<int64_t>(), -5);
  const int64_t seen = highestSeen();
  ASSERT_LT(seen, kBlock);

  daemon_.reset();  // a restart
  startDaemon();
  const json::array welcome = waitFrames("dir=in&type=ws.welcome&connection=2");
  ASSERT_EQ(welcome.size(), 1u);
  const int64_t serverSeq =
      welcome[0].at("json").at("payload").at("server_seq").to_number<int64_t>();
  EXPECT_GE(serverSeq, seen);
  EXPECT_LE(serverSeq, 2 * kBlock) << "the counter starts from the bridge's own numbers";
  // The bridge counts on from there: a new job's messages are numbered just
  // above, in order.
  const std::string next = submit(json::object{{"type", "chat_message"}, {"query", "again"}});
  const std::string nextJob = accepted(next);
  waitFrames("dir=in&type=job.result&jobId=" + nextJob);
  int64_t prev = seen;
  for (const json::value& f : frames("dir=in&connection=2")) {
    const int64_t n = seqOf(f);
    EXPECT_GT(n, prev);
    EXPECT_LE(n, 2 * kBlock);
    prev = n;
  }
}

TEST_F(JobsDiskProcessTest, AResumeAheadOfTheBridgeRaisesItsCounter) {
  startDaemon();
  waitFrames("dir=in&type=ws.welcome");
  // The phone saw 5000 from a bridge whose store has since been restored
  // from an older copy.
  control("POST", "ws/resume", json::object{{"last_event_seq", 5000}});
  ASSERT_TRUE(waitLogged("[job-exec] Replayed")) << log();

  // The link goes down, and a job ends while it is down.
  control("POST", "ws/options", json::object{{"refuse", -1}, {"autoResume", false}});
  control("POST", "ws/drop", json::object{{"mode", "terminate"}});
  ASSERT_TRUE(waitLogged("[ws] Disconnected from phone")) << log();
  const json::value sub =
      api("jobs/submit", json::object{{"type", "no_such_kind"}, {"query", "while away"}});
  ASSERT_TRUE(sub.at("ok").as_bool()) << toJson(sub);
  const std::string id(sub.at("result").at("job_id").as_string());
  ASSERT_TRUE(eventually([&] {
    json::value j = jobFile(id);
    return j.is_object() && j.at("status") == json::value("failed");
  }));

  // At the next connection the phone resumes from the same number, and gets
  // the failure.
  control("POST", "ws/options", json::object{{"refuse", 0}});
  waitFrames("dir=in&type=ws.welcome&connection=2");
  control("POST", "ws/resume", json::object{{"last_event_seq", 5000}});
  const json::array err = waitFrames("dir=in&type=job.error&jobId=" + id);
  ASSERT_EQ(err.size(), 1u) << log();
  EXPECT_GT(seqOf(err[0]), 5000);
  EXPECT_EQ(err[0].at("json").at("payload").at("message"),
            json::value("unknown job type: no_such_kind"));
}

// seq.mark cannot be replaced (a folder stands where the file belongs): the
// job channel can number nothing, so the link gives up each connection
// before it carries anything, and status says that the channel is down and
// why. Once the mark can be written, the channel comes up.
TEST_F(JobsDiskProcessTest, StatusSaysTheJobChannelIsDownWhileItCannotNumber) {
  ASSERT_TRUE(ensureDir(jobsDir() + "/seq.mark", 0700));
  startDaemon();
  json::object status;
  auto fetch = [&] {
    const json::value reply = api("status", json::object{});
    if (!reply.is_object() || !reply.at("ok").as_bool()) return false;
    status = reply.at("result").as_object();
    return true;
  };
  ASSERT_TRUE(eventually([&] {
    return fetch() && status.contains("job_channel_error") &&
           !status.at("job_channel_error").as_string().empty();
  })) << log();
  EXPECT_EQ(status.at("ws_connected"), json::value(false)) << toJson(status);
  EXPECT_NE(status.at("connection_path"), json::value("websocket")) << toJson(status);
  const std::string why(status.at("job_channel_error").as_string());
  EXPECT_NE(why.find("job messages cannot be numbered: reserve event numbers: "), std::string::npos)
      << why;
  EXPECT_NE(why.find("seq.mark"), std::string::npos) << why;
  EXPECT_TRUE(frames("dir=in").empty()) << "nothing went out";

  ASSERT_EQ(::rmdir((jobsDir() + "/seq.mark").c_str()), 0);
  waitFrames("dir=in&type=ws.welcome");
  ASSERT_TRUE(eventually([&] {
    return fetch() && status.at("ws_connected") == json::value(true) &&
           status.at("job_channel_error").as_string().empty();
  })) << toJson(status)
      << log();
  EXPECT_EQ(status.at("connection_path"), json::value("websocket"));
}

TEST_F(JobsDiskProcessTest, ASecondDaemonStaysOutOfTheJobStoreAndItsStatusSaysWhy) {
  // A folder where the singleton's lock file goes: it cannot be taken, and
  // a second daemon starts beside the first.
  ASSERT_TRUE(ensureDir(lockFilePath(home_), 0700));
  startDaemon();
  waitFrames("dir=in&type=ws.welcome");
  auto second = DaemonProcess::start(daemonSpec(kApiPort + 1));
  ASSERT_TRUE(second) << second.error().message();
  json::object status;
  ASSERT_TRUE(eventually([&] {
    const json::value reply = api("status", json::object{}, kApiPort + 1);
    if (!reply.is_object() || !reply.at("ok").as_bool()) return false;
    status = reply.at("result").as_object();
    return !status.at("job_channel_error").as_string().empty();
  })) << (*second)->log();
  EXPECT_EQ(status.at("ws_connected"), json::value(false));
  const std::string why(status.at("job_channel_error").as_string());
  EXPECT_EQ(why.rfind("job store: open journal: lock " + jobsDir() +
                          "/LOCK: the folder is in use: process ",
                      0),
            0u)
      << why;
  EXPECT_EQ((*second)->log().find("[job-store]"), std::string::npos)
      << "it wrote nothing of the store";
  // The first goes on as before.
  const std::string requestID =
      submit(json::object{{"type", "chat_message"}, {"query", "hello"}, {"conversation_id", "c1"}});
  EXPECT_FALSE(accepted(requestID).empty());
  release();
  waitFrames("dir=in&type=job.result");
}

TEST_F(JobsDiskProcessTest, AFullDiskHoldsBackWhatItCannotStoreAndCatchesUpOnceFreed) {
  startDaemon();
  waitFrames("dir=in&type=ws.welcome");
  const std::string held = accepted(submit(json::object{{"type", "chat_message"}, {"query", "q"}}));
  ASSERT_TRUE(waitModelCalls(1));

  fillDisk();
  // The job's result cannot be stored.
  release();
  ASSERT_TRUE(waitLogged("[job-exec] Job " + held + " — store.Update FAILED: ")) << log();
  // The local API refuses a job it cannot store, for now, without naming a
  // path.
  const json::value refused =
      api("jobs/submit", json::object{{"type", "chat_message"}, {"query", "q2"}});
  ASSERT_TRUE(refused.is_object()) << log();
  EXPECT_FALSE(refused.at("ok").as_bool());
  const std::string text = toJson(refused);
  EXPECT_NE(text.find("no space left on device"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("retryable":true)"), std::string::npos) << text;
  EXPECT_EQ(text.find(home_), std::string::npos) << text;
  // The result that could not be stored was not sent.
  EXPECT_TRUE(frames("dir=in&type=job.result&jobId=" + held).empty());
  EXPECT_TRUE(daemon_->logged("[job-exec] Job " + held + " — result held until it can be stored"));
  // Near the end of the stored block, submits that cannot be stored use up
  // the numbers it covers, and then get none: the job channel is down, its
  // link gives the connection up (and each dial, while the disk is full),
  // and status says why.
  control("POST", "ws/resume", json::object{{"last_event_seq", kBlock - 5}});
  const int refusedBefore = count("[job-exec] Failed to create job: ");
  for (int i = 0; i < 10; ++i) {
    if (!sim_->control("POST", "ws/submit",
                       json::object{{"type", "chat_message"}, {"query", "full"}})) {
      break;  // the link has given its connection up
    }
  }
  ASSERT_TRUE(waitLogged("[ws] Cannot number job messages (")) << log();
  EXPECT_GE(count("[job-exec] Failed to create job: "), refusedBefore + 6) << log();
  EXPECT_TRUE(daemon_->logged("[job-exec] Failed to create job: reserve event numbers: "));
  const int64_t seen = highestSeen();
  EXPECT_LE(seen, kBlock) << "no number beyond the stored mark";
  const json::value status = api("status", json::object{});
  ASSERT_TRUE(status.is_object()) << log();
  EXPECT_EQ(status.at("result").at("ws_connected"), json::value(false)) << toJson(status);
  EXPECT_NE(toJson(status.at("result").at("job_channel_error")).find("no space left on device"),
            std::string::npos)
      << toJson(status);

  // Killed while full, and started again while still full.
  killDaemon();
  startDaemon();
  ASSERT_TRUE(waitLogged("[job-store] Failed to update stale job " + held)) << log();
  EXPECT_EQ(jobFile(held).at("status"), json::value("running"));
  // Nor can the link number a connection's welcome: it gives the
  // connection up before it carries anything, and records no start.
  ASSERT_TRUE(waitLogged("[ws] Connection failed: number welcome: ")) << log();
  EXPECT_TRUE(frames("dir=in&connection=2").empty());

  freeDisk();
  // The stale failure is stored and reported on the live connection,
  // numbered above everything the phone saw; index.json lists it without
  // any further change.
  const json::array err = waitFrames("dir=in&type=job.error&jobId=" + held);
  ASSERT_EQ(err.size(), 1u) << log();
  EXPECT_GT(seqOf(err[0]), seen);
  EXPECT_EQ(err[0].at("json").at("payload").at("error_code"), json::value("stale"));
  const json::value stored = jobFile(held);
  EXPECT_EQ(stored.at("status"), json::value("failed"));
  ASSERT_TRUE(eventually([&] {
    auto index = readFile(jobsDir() + "/index.json", 1 << 20);
    return index && index->find("\"failed\"") != std::string::npos;
  })) << log();
  // The phone never had the result of the job now reported failed, and
  // every number it got from the new process lies above the old ones.
  EXPECT_TRUE(frames("dir=in&type=job.result&jobId=" + held).empty());
  for (const json::value& f : frames("dir=in")) {
    if (f.at("connection").to_number<int>() > 1) {
      EXPECT_GT(seqOf(f), seen);
    }
  }
}

}  // namespace
}  // namespace quillor
