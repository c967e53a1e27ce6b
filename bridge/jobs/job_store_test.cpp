#include "bridge/jobs/job_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/jobs/job_protocol.h"
#include "tests/support/crash_file_ops.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_ops.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

JobRecord job(std::string id, std::string requestID = "", std::string conversation = "c1") {
  JobRecord r;
  r.job_id = std::move(id);
  r.request_id = std::move(requestID);
  r.trace_id = "t-1";
  r.conversation_id = std::move(conversation);
  r.device_id = "dev";
  r.type = "web_search";
  r.query = "what?";
  return r;
}

class JobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seqCounter.store(0);
    dir = tmp.file("jobs");
  }

  std::shared_ptr<JobStore> open() {
    auto s = NewJobStore(dir, clock);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? *s : nullptr;
  }

  std::string ts(std::chrono::system_clock::duration ago) {
    return jobTimestamp(clock.wallNow() - ago);
  }

  // The rows of index.json on disk once `s` has written its changes, in
  // order.
  std::vector<boost::json::object> indexOnDisk(JobStore& s) {
    EXPECT_TRUE(s.FlushIndex());
    auto v = parseJson(testing::readFile(dir + "/index.json"));
    EXPECT_TRUE(v.has_value() && v->is_array());
    std::vector<boost::json::object> rows;
    if (v && v->is_array()) {
      for (auto& row : v->get_array()) rows.push_back(row.as_object());
    }
    return rows;
  }

  // index.json, the in-memory index and the job files all agree.
  void expectIndexMatchesFiles(JobStore& s) {
    auto rows = indexOnDisk(s);
    auto mem = s.indexSnapshot();
    ASSERT_EQ(rows.size(), mem.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].at("job_id").as_string(), mem[i].job_id);
      auto r = s.Get(mem[i].job_id);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(rows[i].at("status").as_string(), r->status);
      EXPECT_EQ(rows[i].at("delivery_state").as_string(), r->delivery_state);
      EXPECT_EQ(mem[i].status, r->status);
      EXPECT_EQ(mem[i].delivery_state, r->delivery_state);
    }
  }

  TempDir tmp;
  std::string dir;
  FakeClock clock;
};

TEST_F(JobStoreTest, CreateWritesIndentedFileAndIndex) {
  auto s = open();
  JobRecord r = job("j-1", "r-1");
  r.events.push_back(JobEvent{7, "accepted", "", "2026-01-01T00:00:00Z"});
  ASSERT_TRUE(s->Create(r).has_value());

  std::string text = testing::readFile(dir + "/j-1.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"job_id\": \"j-1\",\n"
            "  \"request_id\": \"r-1\",\n"
            "  \"trace_id\": \"t-1\",\n"
            "  \"conversation_id\": \"c1\",\n"
            "  \"device_id\": \"dev\",\n"
            "  \"type\": \"web_search\",\n"
            "  \"query\": \"what?\",\n"
            "  \"status\": \"accepted\",\n"
            "  \"delivery_state\": \"pending\",\n"
            "  \"delivery_attempts\": 0,\n"
            "  \"last_event_seq\": 0,\n"
            "  \"events\": [\n"
            "    {\n"
            "      \"seq\": 7,\n"
            "      \"type\": \"accepted\",\n"
            "      \"ts\": \"2026-01-01T00:00:00Z\"\n"
            "    }\n"
            "  ],\n"
            "  \"retry_count\": 0,\n"
            "  \"created_at\": \"2026-01-01T00:00:00Z\",\n"
            "  \"updated_at\": \"2026-01-01T00:00:00Z\"\n"
            "}");
  struct stat st;
  ASSERT_EQ(::stat((dir + "/j-1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(s->FlushIndex());
  EXPECT_EQ(testing::readFile(dir + "/index.json"),
            "[\n  {\n    \"job_id\": \"j-1\",\n    \"request_id\": \"r-1\",\n"
            "    \"conversation_id\": \"c1\",\n    \"status\": \"accepted\",\n"
            "    \"delivery_state\": \"pending\",\n    \"created_at\": \"2026-01-01T00:00:00Z\"\n"
            "  }\n]");

  // The optional members are written once set, and read back whole.
  clock.setWall(clock.wallNow() + 1500ms);
  JobRecord stored;
  ASSERT_TRUE(s->Update(
                   "j-1",
                   [](JobRecord& j) {
                     j.context = "ctx";
                     j.result_text = "answer";
                     j.error_code = "internal";
                     j.error_message = "m";
                     j.acked_at = "2026-01-01T00:00:01Z";
                     j.events.push_back(JobEvent{8, "progress", "searching", "x"});
                   },
                   &stored)
                  .has_value());
  EXPECT_EQ(stored.updated_at, "2026-01-01T00:00:01.5Z");
  auto back = s->Get("j-1");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(encodeJobRecord(*back), encodeJobRecord(stored));
  EXPECT_EQ(back->events.at(1).stage, "searching");
  EXPECT_EQ(back->context, "ctx");
  EXPECT_EQ(back->acked_at, "2026-01-01T00:00:01Z");

  // Creating it again changes nothing.
  auto again = s->Create(job("j-1"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "job j-1 already exists");
  EXPECT_EQ(s->indexSnapshot().size(), 1u);
  EXPECT_EQ(s->Get("j-1")->result_text, "answer");
}

// The record as a DOM written by the JSON writer: the job file's layout.
std::string recordAsDom(const JobRecord& r, std::string_view indent) {
  boost::json::object o;
  o["job_id"] = r.job_id;
  o["request_id"] = r.request_id;
  o["trace_id"] = r.trace_id;
  o["conversation_id"] = r.conversation_id;
  o["device_id"] = r.device_id;
  o["type"] = r.type;
  o["query"] = r.query;
  if (!r.context.empty()) o["context"] = r.context;
  o["status"] = r.status;
  o["delivery_state"] = r.delivery_state;
  o["delivery_attempts"] = r.delivery_attempts;
  o["last_event_seq"] = r.last_event_seq;
  boost::json::array events;
  for (const JobEvent& e : r.events) {
    boost::json::object ev;
    ev["seq"] = e.seq;
    ev["type"] = e.type;
    if (!e.stage.empty()) ev["stage"] = e.stage;
    ev["ts"] = e.ts;
    events.emplace_back(std::move(ev));
  }
  o["events"] = std::move(events);
  if (!r.result_text.empty()) o["result_text"] = r.result_text;
  if (!r.error_code.empty()) o["error_code"] = r.error_code;
  if (!r.error_message.empty()) o["error_message"] = r.error_message;
  o["retry_count"] = r.retry_count;
  o["created_at"] = r.created_at;
  o["updated_at"] = r.updated_at;
  if (!r.acked_at.empty()) o["acked_at"] = r.acked_at;
  return toJson(o, JsonOptions{.sortKeys = false, .htmlSafe = true, .indent = indent});
}

TEST_F(JobStoreTest, RecordTextKeepsTheFileLayoutAndAPhotoReadsBackWhole) {
  JobRecord plain = job("j-1");
  JobRecord full = job("j-2", "r-2");
  full.query = "<q> & \"quoted\"\n\t\u2028 é\xff";
  full.context = "ctx";
  full.status = "completed";
  full.delivery_state = "acked";
  full.delivery_attempts = -3;
  full.last_event_seq = std::numeric_limits<int64_t>::max();
  full.events = {
      {1, "accepted", "", "a"}, {2, "progress", "searching", "b"}, {3, "result", "", ""}};
  full.result_text = "answer";
  full.error_code = "stale";
  full.error_message = "m";
  full.retry_count = 2;
  full.created_at = "c";
  full.updated_at = "u";
  full.acked_at = "k";
  JobRecord photo = job("j-3");
  photo.type = "image_analysis";
  photo.query = std::string(3 << 20, '/');
  photo.events = {{7, "accepted", "", "a"}};
  for (const JobRecord& r : {plain, full, photo}) {
    for (std::string_view indent : {"  ", ""}) {
      EXPECT_EQ(encodeJobRecord(r, indent), recordAsDom(r, indent)) << r.job_id;
    }
  }

  auto s = open();
  ASSERT_TRUE(s->Create(photo));
  auto back = s->Get("j-3");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->query, photo.query);
  EXPECT_EQ(encodeJobRecord(*back), testing::readFile(dir + "/j-3.json"));
}

TEST_F(JobStoreTest, UpdateOfUnknownOrUnsafeIdRunsNoMutatorAndTouchesNothingOutside) {
  auto s = open();
  testing::writeFile(tmp.file("x.json"), R"({"job_id":"x","status":"running"})");
  ASSERT_TRUE(s->Create(job("j-ok")).has_value());
  for (std::string id : {std::string("j-missing"), std::string("../x"), std::string("a/b"),
                         std::string(".."), std::string(""), std::string("index"),
                         std::string("x\0y", 3), std::string("/etc/passwd")}) {
    SCOPED_TRACE(quote(id));
    bool ran = false;
    auto u = s->Update(id, [&](JobRecord&) { ran = true; });
    ASSERT_FALSE(u.has_value());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(u.error().is(kNotFound)) << u.error().message();
    EXPECT_EQ(u.error().message().rfind("read job ", 0), 0u) << u.error().message();
    auto g = s->Get(id);
    ASSERT_FALSE(g.has_value());
    EXPECT_TRUE(g.error().is(kNotFound));
    if (id != "j-missing") {
      EXPECT_FALSE(s->Create(job(id)).has_value());
    }
  }
  EXPECT_EQ(testing::readFile(tmp.file("x.json")), R"({"job_id":"x","status":"running"})");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("x.json.tmp")));
  EXPECT_FALSE(std::filesystem::exists(dir + "/a"));
  EXPECT_EQ(s->indexSnapshot().size(), 1u);
  ASSERT_TRUE(s->FlushIndex());
  EXPECT_EQ(testing::readFile(dir + "/index.json").find("\"index\""), std::string::npos);
}

TEST_F(JobStoreTest, RebuildSkipsBadFilesAndKeepsTheRest) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // Only index.json: an empty index, rewritten without rows.
  testing::writeFile(dir + "/index.json", R"([{"job_id":"gone"}])");
  {
    auto s = open();
    EXPECT_TRUE(s->indexSnapshot().empty());
    ASSERT_TRUE(s->FlushIndex());
    EXPECT_EQ(testing::readFile(dir + "/index.json"), "[]");
  }

  auto good = [&](std::string id, std::string created) {
    JobRecord r = job(id);
    r.status = "completed";
    r.created_at = created;
    r.updated_at = created;
    return encodeJobRecord(r);
  };
  testing::writeFile(dir + "/j-b.json", good("j-b", "2026-01-01T00:00:02Z"));
  testing::writeFile(dir + "/j-a.json", good("j-a", "2026-01-01T00:00:01Z"));
  // Named after one job, holding another: indexed under the id inside.
  testing::writeFile(dir + "/j-file.json", good("j-inner", "2026-01-01T00:00:03Z"));
  std::string whole = good("j-t", "2026-01-01T00:00:04Z");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"j-empty.json", ""},
      {"j-trunc.json", whole.substr(0, whole.size() / 2)},
      {"j-text.json", "not json"},
      {"j-array.json", "[1,2]"},
      {"j-string.json", "\"j-string\""},
      {"j-wrongtype.json", R"({"job_id":"j-wrongtype","retry_count":"3"})"},
      {"j-badevents.json", R"({"job_id":"j-badevents","events":{"seq":1}})"},
      {"j-noid.json", R"({"status":"running"})"},
      {".json", "{}"},
  };
  for (const auto& [name, content] : bad) testing::writeFile(dir + "/" + name, content);
  // Stray files of interrupted writes and others are not job files at all.
  testing::writeFile(dir + "/j-a.json.tmp", "{");
  testing::writeFile(dir + "/notes.txt", "x");

  LogCapture logs;
  auto s = open();
  std::vector<std::string> ids;
  for (const auto& e : s->indexSnapshot()) ids.push_back(e.job_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"j-a", "j-b", "j-inner"}));
  for (const auto& [name, content] : bad) {
    EXPECT_EQ(logs.count("[job-store] skipping corrupt job file " + name + ": "), 1) << name;
    EXPECT_EQ(testing::readFile(dir + "/" + name), content) << "left as it was";
  }
  EXPECT_EQ(logs.count("skipping corrupt job file"), static_cast<int>(bad.size()));
  EXPECT_EQ(logs.count("[job-store] rebuilt index: 3 jobs in " + dir), 1);
  EXPECT_EQ(indexOnDisk(*s).size(), 3u);
  EXPECT_NE(logs.text().find("unmarshal job j-wrongtype: json: cannot unmarshal string into "
                             "field retry_count of type int64"),
            std::string::npos)
      << logs.text();
}

TEST_F(JobStoreTest, ReopenRaisesTheCounterAboveEveryStoredSeq) {
  {
    auto s = open();
    JobRecord a = job("j-a");
    a.events = {JobEvent{5, "accepted", "", "x"}, JobEvent{900, "progress", "s", "x"}};
    ASSERT_TRUE(s->Create(a).has_value());
    JobRecord b = job("j-b");
    b.last_event_seq = 1200;
    b.status = "cancelled";
    ASSERT_TRUE(s->Create(b).has_value());
    // The acceptance of a phone's submission carries the phone's own
    // number, whatever it is: it is not one of this bridge's.
    for (int64_t phoneSeq : {int64_t{9007199254740990}, int64_t{-5}, int64_t{5000}}) {
      JobRecord c = job("j-phone" + std::to_string(phoneSeq));
      c.events = {JobEvent{phoneSeq, "accepted", "", "x"}, JobEvent{40, "progress", "s", "x"}};
      ASSERT_TRUE(s->Create(c).has_value());
    }
  }
  // The same in files the summary leaves to the full decoder, and with the
  // event's members in another order.
  testing::writeFile(dir + "/j-odd.json",
                     R"({"job_id":"j-odd","Status":"completed","events":[)"
                     R"({"type":"accepted","seq":9007199254740990},{"seq":7,"type":"result"}]})");
  testing::writeFile(dir + "/j-order.json",
                     R"({"job_id":"j-order","events":[{"type":"accepted","seq":8000000},)"
                     R"({"ts":"x","type":"result","seq":11}]})");
  seqCounter.store(0);  // a new process
  LogCapture logs;
  auto s = open();
  // No number was handed out, so no seq.mark was written: the counter goes
  // on far above the highest number stored.
  EXPECT_EQ(logs.count("[job-store] seq mark " + dir +
                       "/seq.mark is missing beside stored jobs: "
                       "numbering goes on from 4294968496, 4294967296 above"),
            1)
      << logs.text();
  EXPECT_EQ(currentSeq(), 1200 + kLostMarkMargin);
  EXPECT_EQ(nextSeq().value(), 1201 + kLostMarkMargin);
  // The phone's numbers are kept as they came, for the replay.
  EXPECT_EQ(s->Get("j-phone-5")->events[0].seq, -5);
  EXPECT_EQ(s->EventsSince(1201).size(), 4u);
}

// Counts (and can fail) the writes of the sequence mark.
class MarkOps : public FileOps {
 public:
  std::atomic<int> markWrites{0};
  std::atomic<bool> failMark{false};

  Status rename(const std::string& from, const std::string& to) override {
    if (!to.ends_with("/seq.mark")) return FileOps::rename(from, to);
    ++markWrites;
    if (failMark) return std::unexpected(Error("no space left on device"));
    return FileOps::rename(from, to);
  }
};

TEST_F(JobStoreTest, NumbersHandedOutButNeverStoredStayBelowTheNextStart) {
  MarkOps ops;
  {
    auto s = NewJobStore(dir, clock, ops).value();
    // A job stored with its first event; the envelopes that followed (a
    // welcome, progress) were only sent.
    JobRecord r = job("j-run");
    r.status = "running";
    r.created_at = ts(20min);
    r.events = {JobEvent{nextSeq().value(), "accepted", "", r.created_at}};
    ASSERT_TRUE(s->Create(r).has_value());
    for (int i = 0; i < 4; ++i) nextSeq().value();
    EXPECT_EQ(currentSeq(), 5);
    EXPECT_EQ(ops.markWrites.load(), 1) << "one write reserves a whole block";
    EXPECT_EQ(testing::readFile(dir + "/seq.mark"), std::to_string(kSeqBlock) + "\n");
  }
  seqCounter.store(0);  // a new process
  {
    auto s = NewJobStore(dir, clock, ops).value();
    EXPECT_EQ(currentSeq(), kSeqBlock);
    ops.markWrites = 0;
    // Start-up's stale failure is numbered above all five numbers sent.
    EXPECT_EQ(s->FailStaleRunning(), 1);
    EXPECT_EQ(s->Get("j-run")->events.back().seq, kSeqBlock + 1);
    std::vector<replayEvent> unseen = s->EventsSince(5);
    ASSERT_EQ(unseen.size(), 1u);
    EXPECT_EQ(unseen[0].event.type, "error");

    // Further blocks are reserved as the counter reaches them: one write
    // each at 1001, 2001 and 3001.
    while (currentSeq() < 3 * kSeqBlock + 1) nextSeq().value();
    EXPECT_EQ(ops.markWrites.load(), 3);
    EXPECT_EQ(testing::readFile(dir + "/seq.mark"), std::to_string(4 * kSeqBlock) + "\n");

    // A number the phone sent back (a resume) is past the mark: the next
    // number reserves a block above it.
    raiseSeq(10 * kSeqBlock);
    EXPECT_EQ(nextSeq().value(), 10 * kSeqBlock + 1);
    EXPECT_EQ(testing::readFile(dir + "/seq.mark"), std::to_string(11 * kSeqBlock) + "\n");
  }
  seqCounter.store(0);
  auto s = open();
  EXPECT_EQ(nextSeq().value(), 11 * kSeqBlock + 1);
}

TEST_F(JobStoreTest, SeqMarkFailuresAreLoggedAndRetried) {
  MarkOps ops;
  auto s = NewJobStore(dir, clock, ops).value();
  LogCapture logs;
  ops.failMark = true;
  // No number goes out that the mark does not cover.
  for (int i = 0; i < 3; ++i) {
    Result<int64_t> n = nextSeq();
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().is(kTransient));
  }
  EXPECT_EQ(currentSeq(), 0);
  EXPECT_EQ(ops.markWrites.load(), 3) << "each number tries again while the write fails";
  EXPECT_EQ(logs.count("[job-store] write seq mark: rename "), 1) << "once " << logs.text();
  EXPECT_FALSE(std::filesystem::exists(dir + "/seq.mark"));
  ops.failMark = false;
  EXPECT_EQ(nextSeq().value(), 1);
  EXPECT_EQ(testing::readFile(dir + "/seq.mark"), std::to_string(kSeqBlock) + "\n");
  EXPECT_EQ(logs.count("[job-store] seq mark written again: " + std::to_string(kSeqBlock)), 1);
  s.reset();

  // A mark that does not read as a number is logged and passed over: the
  // stored numbers still count.
  testing::writeFile(dir + "/seq.mark", "12x\n");
  JobRecord r = job("j-1");
  r.last_event_seq = 77;
  seqCounter.store(0);
  {
    auto s2 = open();
    ASSERT_TRUE(s2->Create(r).has_value());
  }
  seqCounter.store(0);
  logs.clear();
  s = open();
  EXPECT_EQ(logs.count("[job-store] ignoring unreadable seq mark " + dir +
                       "/seq.mark (not a number: \"12x\"): numbering goes on from 4294967373, "
                       "4294967296 above the highest number recorded"),
            1)
      << logs.text();
  EXPECT_EQ(currentSeq(), 77 + kLostMarkMargin);
}

TEST_F(JobStoreTest, FindByRequestIDAndFindOrCreate) {
  auto s = open();
  ASSERT_TRUE(s->Create(job("j-1", "r-1")).has_value());
  ASSERT_TRUE(s->Create(job("j-2", "r-2")).has_value());

  auto none = s->FindByRequestID("r-none");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto found = s->FindByRequestID("r-2");
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->job_id, "j-2");

  testing::writeFile(dir + "/j-1.json", "garbage");
  auto broken = s->FindByRequestID("r-1");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message().rfind("unmarshal job j-1: ", 0), 0u);

  // Many submits of one request id at once make one job.
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  std::set<std::string> seen;
  std::mutex seenMu;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto r = s->FindOrCreate(job("j-dup-" + std::to_string(i), "r-dup"));
      ASSERT_TRUE(r.has_value());
      if (r->created) ++created;
      std::lock_guard g(seenMu);
      seen.insert(r->record.job_id);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(s->indexSnapshot().size(), 3u);

  // Without a request id every call creates.
  ASSERT_TRUE(s->FindOrCreate(job("j-x")).value().created);
  ASSERT_TRUE(s->FindOrCreate(job("j-y")).value().created);
}

TEST_F(JobStoreTest, ListsFollowIndexOrderAndFilters) {
  auto s = open();
  struct Spec {
    std::string id, conv, status, delivery;
  };
  const Spec specs[] = {
      {"j-1", "c1", "failed", "pending"},   {"j-2", "c2", "completed", "acked"},
      {"j-3", "c1", "failed", "delivered"}, {"j-4", "c1", "completed", "acked"},
      {"j-5", "c1", "running", "pending"},  {"j-6", "c2", "cancelled", "pending"},
  };
  for (const auto& sp : specs) {
    JobRecord r = job(sp.id, "", sp.conv);
    r.status = sp.status;
    r.delivery_state = sp.delivery;
    ASSERT_TRUE(s->Create(r).has_value());
    clock.setWall(clock.wallNow() + 1s);
  }
  auto ids = [](const std::vector<JobRecord>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.job_id);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(s->ListByStatus("failed", 0)), (V{"j-1", "j-3"}));
  EXPECT_EQ(ids(s->ListByStatus("failed", 1)), (V{"j-1"}));
  EXPECT_EQ(ids(s->ListUndelivered()), (V{"j-1", "j-3"}));
  EXPECT_EQ(ids(s->ListByConversation("c1", "", 0)), (V{"j-1", "j-3", "j-4", "j-5"}));
  EXPECT_EQ(ids(s->ListByConversation("c1", "acked", 0)), (V{"j-4"}));
  EXPECT_EQ(ids(s->ListByConversation("c1", "", 2)), (V{"j-1", "j-3"}));
  // Unreadable jobs are passed over.
  ASSERT_EQ(::unlink((dir + "/j-3.json").c_str()), 0);
  EXPECT_EQ(ids(s->ListByStatus("failed", 0)), (V{"j-1"}));
}

TEST_F(JobStoreTest, EventsSinceOrdersAcrossJobsAndPassesOverCancelled) {
  auto s = open();
  auto withEvents = [&](std::string id, std::string status, std::vector<int64_t> seqs) {
    JobRecord r = job(id);
    r.status = status;
    for (int64_t q : seqs) r.events.push_back(JobEvent{q, "progress", "s", "x"});
    ASSERT_TRUE(s->Create(r).has_value());
  };
  withEvents("j-a", "completed", {1, 4, 9});
  withEvents("j-b", "cancelled", {2, 5});
  withEvents("j-c", "running", {3, 6, 7});
  JobRecord acked = job("j-d");
  acked.delivery_state = "acked";
  acked.status = "completed";
  acked.events = {JobEvent{8, "result", "", "x"}};
  ASSERT_TRUE(s->Create(acked).has_value());

  auto seqs = [](const std::vector<replayEvent>& evs) {
    std::vector<int64_t> out;
    for (const auto& e : evs) out.push_back(e.event.seq);
    return out;
  };
  auto all = s->EventsSince(0);
  EXPECT_EQ(seqs(all), (std::vector<int64_t>{1, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(all[0].record.get(), all[2].record.get()) << "one record per job";
  EXPECT_EQ(all[0].record->job_id, "j-a");
  EXPECT_EQ(seqs(s->EventsSince(6)), (std::vector<int64_t>{7, 8, 9}));
  EXPECT_TRUE(s->EventsSince(9).empty());
}

// An event meant for the phone's link counts by the number of the last
// envelope that carried it, and lies above every number until one has;
// other events count by their own number. The distinction survives the
// file and a new start.
TEST_F(JobStoreTest, AnEventForThePhoneCountsByItsLastEnvelope) {
  auto s = open();
  JobRecord r = job("j-p");
  r.status = "completed";
  r.events = {JobEvent{5, "accepted", "", "x", SentSeq::notSent()},
              JobEvent{20, "progress", "s", "x"},
              JobEvent{21, "result", "", "x", SentSeq::notSent()}};
  ASSERT_TRUE(s->Create(r).has_value());
  JobRecord api = job("j-api");
  api.events = {JobEvent{30, "accepted", "", "x"}};  // the local API's: its reply carried it
  ASSERT_TRUE(s->Create(api).has_value());

  auto replayed = [&](int64_t seen) {
    std::vector<std::string> out;
    for (const replayEvent& e : s->EventsSince(seen)) {
      out.push_back(e.record->job_id + ":" + e.event.type);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(replayed(1000), (Names{"j-p:accepted", "j-p:result"})) << "not carried yet";
  EXPECT_EQ(replayed(25), (Names{"j-p:accepted", "j-p:result", "j-api:accepted"}));

  ASSERT_TRUE(s->MarkSent("j-p", "accepted", 0, 40));
  ASSERT_TRUE(s->MarkSent("j-p", "result", 0, 42));
  ASSERT_TRUE(s->MarkSent("j-p", "result", 0, 41));      // an older send does not lower it
  ASSERT_TRUE(s->MarkSent("j-api", "accepted", 0, 43));  // not for the link: left alone
  EXPECT_EQ(replayed(40), (Names{"j-p:result"}));
  EXPECT_TRUE(replayed(42).empty());
  EXPECT_EQ(replayed(29), (Names{"j-p:accepted", "j-p:result", "j-api:accepted"}));
  // A replay names the event by its number, whatever it is.
  ASSERT_TRUE(s->MarkSent("j-api", "accepted", 30, 44));
  EXPECT_EQ(replayed(42), (Names{"j-api:accepted"}));

  JobRecord stored = s->Get("j-p").value();
  EXPECT_EQ(stored.events[0].sent_seq, SentSeq::sentAs(40));
  EXPECT_EQ(stored.events[1].sent_seq, SentSeq::notForLink());
  EXPECT_EQ(stored.events[2].sent_seq, SentSeq::sentAs(42));
  const std::string text = encodeJobRecord(stored);
  EXPECT_NE(text.find(R"("sent_seq": 42)"), std::string::npos) << text;
  EXPECT_EQ(decodeJobRecord(text)->events[1].sent_seq, SentSeq::notForLink());

  // A new start reads the same from the files.
  JobRecord fresh = job("j-new");
  fresh.events = {JobEvent{50, "error", "", "x", SentSeq::notSent()}};
  ASSERT_TRUE(s->Create(fresh).has_value());
  s.reset();
  seqCounter.store(0);
  s = open();
  EXPECT_EQ(replayed(42), (Names{"j-api:accepted", "j-new:error"}));
  EXPECT_EQ(replayed(1000), (Names{"j-new:error"}));
}

// A resume counts a number the phone has seen only for the connection it
// was seen on: it resends what earlier connections carried since the
// settled mark, and everything from the mark on when that connection is not
// known, but never what the current connection carried. The mark and the
// starts outlive the process; a file that cannot be read counts as none,
// and a start that cannot be written is refused.
TEST_F(JobStoreTest, AResumeCountsThePhonesNumberOnlyForItsOwnConnection) {
  testing::FaultFileOps ops;
  auto reopen = [&] {
    seqCounter.store(0);
    return NewJobStore(dir, clock, ops).value();
  };
  auto s = reopen();
  constexpr int64_t kUnsent = 0;
  // Carried by the envelopes numbered 50 (settled), 150, 250, 350 and 450
  // on the connections that began at 100, 200, 300 and 400 (the current
  // one), and one not carried yet.
  const std::vector<std::pair<std::string, int64_t>> carried = {{"j-50", 50},   {"j-150", 150},
                                                                {"j-250", 250}, {"j-350", 350},
                                                                {"j-450", 450}, {"j-new", kUnsent}};
  for (const auto& [id, sent] : carried) {
    JobRecord r = job(id);
    r.events = {JobEvent{1, "accepted", "", "x", SentSeq::sentAs(sent)}};
    ASSERT_TRUE(s->Create(r).has_value());
  }
  auto resent = [&](int64_t last) {
    std::vector<std::string> out;
    JobStore::Resend r = s->EventsToResend(last);
    EXPECT_TRUE(r.complete);
    for (const replayEvent& e : r.events) out.push_back(e.record->job_id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(s->NoteLinkStart(100));
  s->SettleResume(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(s->NoteLinkStart(200));
  ASSERT_TRUE(s->NoteLinkStart(300));
  ASSERT_TRUE(s->NoteLinkStart(300));  // a connection that carried nothing
  ASSERT_TRUE(s->NoteLinkStart(400));
  EXPECT_EQ(s->EventsToResend(0).vouched.from, 100);

  struct Case {
    int64_t last;
    Ids want;
  };
  const std::vector<Case> cases = {
      {0, {"j-150", "j-250", "j-350", "j-50", "j-new"}},  // seen nothing
      {90, {"j-150", "j-250", "j-350", "j-new"}},         // below the mark
      {160, {"j-250", "j-350", "j-new"}},                 // seen on the first connection
      {260, {"j-150", "j-350", "j-new"}},                 // on the second
      {360, {"j-150", "j-250", "j-new"}},                 // on the third
      {410, {"j-150", "j-250", "j-350", "j-new"}},        // on this one, its welcome
      {5000, {"j-150", "j-250", "j-350", "j-new"}},       // above everything handed out
  };
  for (bool restarted : {false, true}) {
    for (const Case& c : cases) EXPECT_EQ(resent(c.last), c.want) << c.last << restarted;
    s.reset();
    s = reopen();
  }
  EXPECT_EQ(testing::readFile(dir + "/resume.mark"),
            "{\"settled\":100,\"starts\":[100,200,300,400]}\n");

  // Settled on the fourth connection; then on a fifth, short of a resend
  // that did not go (key 450).
  s->SettleResume(std::numeric_limits<int64_t>::max());
  EXPECT_EQ(resent(360), (Ids{"j-new"}));
  EXPECT_EQ(resent(260), (Ids{"j-350", "j-new"}));
  ASSERT_TRUE(s->NoteLinkStart(500));
  EXPECT_EQ(resent(460), (Ids{"j-new"}));
  EXPECT_EQ(resent(510), (Ids{"j-450", "j-new"}));
  s->SettleResume(450);
  EXPECT_EQ(resent(510), (Ids{"j-450", "j-new"}));
  EXPECT_EQ(testing::readFile(dir + "/resume.mark"), "{\"settled\":450,\"starts\":[500]}\n");

  // No number below the mark is recorded: that envelope may be lost.
  ASSERT_TRUE(s->MarkSent("j-new", "accepted", 0, 440));
  EXPECT_EQ(s->Get("j-new")->events[0].sent_seq, SentSeq::notSent());
  ASSERT_TRUE(s->MarkSent("j-new", "accepted", 0, 510));
  EXPECT_EQ(s->Get("j-new")->events[0].sent_seq, SentSeq::sentAs(510));

  // A start that cannot be written is refused, and the file keeps the last
  // one written.
  ops.createErrno = ENOSPC;
  Status refused = s->NoteLinkStart(600);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("no space left on device"), std::string::npos);
  ops.createErrno = 0;
  s.reset();
  s = reopen();
  EXPECT_EQ(resent(510), (Ids{"j-450"}));

  // Without a readable file every stored event is resent; a phone that
  // never resumes leaves only the newest kMaxLinkStarts starts.
  for (std::string_view text : {"{\"settled\":", "{\"settled\":300,\"starts\":[400,300]}", ""}) {
    s.reset();
    ASSERT_TRUE(writeFileAtomic(dir + "/resume.mark", text, 0600));
    LogCapture logs;
    s = reopen();
    EXPECT_EQ(logs.count("[job-store] ignoring unreadable resume mark "), 1) << logs.text();
    EXPECT_EQ(resent(5000), (Ids{"j-150", "j-250", "j-350", "j-450", "j-50", "j-new"})) << text;
  }
  ASSERT_TRUE(s->NoteLinkStart(1000));
  s->SettleResume(std::numeric_limits<int64_t>::max());
  for (int64_t first = 1001; first <= 1005 + int64_t{kMaxLinkStarts}; ++first) {
    ASSERT_TRUE(s->NoteLinkStart(first));
  }
  for (int64_t sent : {1003, 1050}) {
    JobRecord r = job("j-" + std::to_string(sent));
    r.events = {JobEvent{1, "accepted", "", "x", SentSeq::sentAs(sent)}};
    ASSERT_TRUE(s->Create(r).has_value());
  }
  EXPECT_EQ(resent(1050), (Ids{"j-1003"}));
  EXPECT_EQ(resent(1003), (Ids{"j-1003", "j-1050"})) << "its connection's start was dropped";

  // A job that may hold such an event but cannot be read is reported: the
  // resume that follows leaves the mark where it is.
  ASSERT_TRUE(writeFileAtomic(dir + "/j-1003.json", "{", 0600));
  JobStore::Resend partial = s->EventsToResend(1050);
  EXPECT_FALSE(partial.complete);
  EXPECT_TRUE(partial.events.empty());
  EXPECT_EQ(partial.vouched.from, 1000);
}

// The phone's acknowledgement vouches only for what it may have had when it
// came: an outcome whose envelope went out on the connection it came on, or
// before the settled mark, and the acceptance with it. One that came while
// the job had no such outcome vouches for nothing (nor for the outcome
// stored after it), nor does one that came on a later connection than the
// one that carried the outcome before a resume settled past it (that
// connection may have lost it). A phone whose number lies below what it
// acknowledged gets that all the same.
TEST_F(JobStoreTest, AnAcknowledgementVouchesOnlyForWhatThePhoneMayHaveHad) {
  auto s = open();
  auto make = [&](const std::string& id, std::vector<JobEvent> events) {
    JobRecord r = job(id);
    r.status = "completed";
    r.events = std::move(events);
    ASSERT_TRUE(s->Create(r).has_value());
  };
  auto sent = [](int64_t seq, const char* type, int64_t n) {
    return JobEvent{seq, type, "", "x", SentSeq::sentAs(n)};
  };
  auto acked = [&](const std::string& id) {
    std::vector<bool> out;
    const JobRecord r = s->Get(id).value();
    for (const JobEvent& e : r.events) out.push_back(e.acked);
    return out;
  };
  using Flags = std::vector<bool>;
  ASSERT_TRUE(s->NoteLinkStart(100));
  make("j-had", {sent(1, "accepted", 150), sent(155, "result", 160)});
  make("j-early", {sent(2, "accepted", 151)});
  make("j-open", {sent(3, "accepted", 152), sent(156, "result", 161)});
  make("j-before", {sent(4, "accepted", 153), sent(157, "result", 162)});
  // Each ack as the link read it: on its connection, after what had been
  // handed to that connection by then.
  ASSERT_TRUE(s->Acknowledge("j-had", ReadStamp{100, 163}));
  ASSERT_TRUE(s->Acknowledge("j-early", ReadStamp{100, 163}));
  // j-open's ack was read before its result was handed to the connection,
  // and is handled after: it vouches for nothing.
  ASSERT_TRUE(s->Acknowledge("j-open", ReadStamp{100, 160}));
  // j-early's result comes after its acknowledgement.
  ASSERT_TRUE(
      s->Update("j-early", [&](JobRecord& r) { r.events.push_back(sent(165, "result", 170)); }));
  ASSERT_TRUE(s->NoteLinkStart(200));
  ASSERT_TRUE(s->Acknowledge("j-before", ReadStamp{200, 210}));
  EXPECT_EQ(acked("j-had"), (Flags{true, true}));
  EXPECT_EQ(s->Get("j-had")->delivery_state, "acked");
  EXPECT_EQ(acked("j-early"), (Flags{false, false}));
  EXPECT_EQ(acked("j-open"), (Flags{false, false}));
  EXPECT_EQ(acked("j-before"), (Flags{false, false}));
  // An ack that vouches for no outcome leaves the job as undelivered as it
  // was: an outcome that comes after it is listed until an ack covers it.
  for (const char* id : {"j-early", "j-open", "j-before"}) {
    EXPECT_NE(s->Get(id)->delivery_state, "acked") << id;
  }
  ASSERT_TRUE(s->NoteLinkStart(300));

  auto resent = [&](int64_t last) {
    std::vector<std::string> out;
    for (const replayEvent& e : s->EventsToResend(last).events) {
      out.push_back(e.record->job_id + ":" + e.event.type);
    }
    return out;
  };
  using Names = std::vector<std::string>;
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "in one process");
    // From the welcome of the current connection: what the earlier ones
    // carried, but for what the acknowledgement vouches for.
    EXPECT_EQ(resent(310), (Names{"j-early:accepted", "j-open:accepted", "j-before:accepted",
                                  "j-open:result", "j-before:result", "j-early:result"}));
    // From a number of the first connection, below the results.
    EXPECT_EQ(resent(155),
              (Names{"j-had:result", "j-open:result", "j-before:result", "j-early:result"}));
    s.reset();
    seqCounter.store(0);
    s = open();
  }
  // Once a resume has settled past it, an acknowledgement vouches for what
  // the earlier connections carried.
  s->SettleResume(std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(s->Acknowledge("j-before", ReadStamp{300, 310}));
  EXPECT_EQ(acked("j-before"), (Flags{true, true}));
}

// A resume.mark that cannot be read is logged with the reason, and with as
// much of its text as a log line takes of any text from outside.
TEST_F(JobStoreTest, AnUnreadableResumeMarkIsLoggedWithItsReasonAndCut) {
  std::string manyStarts = "{\"settled\":0,\"starts\":[";
  for (int i = 1; i <= 10000; ++i) manyStarts += (i > 1 ? "," : "") + std::to_string(i);
  manyStarts += "]}\n";
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {manyStarts, "more than 64 connection starts"},
      {"{\"settled\":\n\x1b[2J", "not JSON"},
      {R"({"settled":300,"starts":[400,300]})", "starts out of order"},
      {R"({"settled":500,"starts":[400]})", "a start below the settled mark"},
      {R"({"starts":[]})", "no settled mark"},
      {R"({"settled":-1,"starts":[]})", "a number out of range"},
  };
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ASSERT_TRUE(writeFileAtomic(dir + "/resume.mark", c.text, 0600));
    LogCapture logs;
    seqCounter.store(0);
    auto s = open();
    std::string line;
    for (const std::string& l : logs.lines()) {
      if (l.find("resume mark") != std::string::npos) line = l;
    }
    EXPECT_NE(line.find("[job-store] ignoring unreadable resume mark "), std::string::npos) << line;
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_LT(line.size(), 600u) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}

TEST_F(JobStoreTest, CleanupRemovesOldAckedJobsOnly) {
  auto s = open();
  auto add = [&](std::string id, std::string delivery, std::string created) {
    JobRecord r = job(id);
    r.delivery_state = delivery;
    r.created_at = created;
    ASSERT_TRUE(s->Create(r).has_value());
  };
  add("j-old-acked", "acked", ts(8 * 24h));
  add("j-old-pending", "pending", ts(30 * 24h));
  add("j-new-acked", "acked", ts(6 * 24h));
  add("j-bad-time", "acked", "last tuesday");
  add("j-old-acked-2", "acked", ts(7 * 24h + 1s));

  EXPECT_EQ(s->Cleanup(7 * 24h), 2);
  std::vector<std::string> left;
  for (const auto& row : indexOnDisk(*s)) left.emplace_back(row.at("job_id").as_string());
  EXPECT_EQ(left, (std::vector<std::string>{"j-old-pending", "j-new-acked", "j-bad-time"}));
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-old-acked.json"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-old-acked-2.json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/j-bad-time.json"));
  EXPECT_EQ(s->Cleanup(7 * 24h), 0);
  expectIndexMatchesFiles(*s);
}

TEST_F(JobStoreTest, FailStaleRunningFailsEveryJobAnEarlierProcessLeftUnfinished) {
  auto s = open();
  struct Case {
    std::string id, status;
    std::chrono::minutes age;
    bool fails;
  } cases[] = {
      {"j-run-16", "running", 16min, true},      {"j-run-14", "running", 14min, true},
      {"j-run-now", "running", 0min, true},      {"j-acc-1", "accepted", 1min, true},
      {"j-done", "completed", 60min, false},     {"j-failed", "failed", 5min, false},
      {"j-cancelled", "cancelled", 5min, false},
  };
  for (const Case& c : cases) {
    JobRecord r = job(c.id);
    r.status = c.status;
    r.created_at = ts(c.age);
    r.last_event_seq = 3;
    r.delivery_attempts = 2;
    r.events = {JobEvent{1, "accepted", "", r.created_at}};
    ASSERT_TRUE(s->Create(r).has_value());
  }
  seqCounter.store(40);
  clock.setWall(clock.wallNow() + 250ms);

  LogCapture logs;
  EXPECT_EQ(s->FailStaleRunning(), 4);
  std::set<int64_t> numbers;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = s->Get(c.id);
    ASSERT_TRUE(r.has_value());
    const std::string line =
        fmt::format("[job-store] Marked stale {} job {} as failed (created {})", c.status, c.id,
                    ts(c.age + 250ms));
    if (!c.fails) {
      EXPECT_EQ(r->status, c.status);
      EXPECT_EQ(r->events.size(), 1u);
      EXPECT_EQ(logs.count(line), 0);
      continue;
    }
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->error_code, "stale");
    EXPECT_EQ(r->error_message, "Stale running job cleaned up on startup");
    EXPECT_EQ(r->delivery_state, "pending");
    EXPECT_EQ(r->last_event_seq, 3);
    ASSERT_EQ(r->events.size(), 2u);
    EXPECT_EQ(r->events[1].type, "error");
    EXPECT_EQ(r->events[1].stage, "");
    EXPECT_GT(r->events[1].seq, 40) << "above every number handed out before";
    numbers.insert(r->events[1].seq);
    EXPECT_EQ(r->events[1].ts, r->updated_at);
    EXPECT_EQ(r->updated_at, jobTimestamp(clock.wallNow()));
    EXPECT_EQ(logs.count(line), 1) << logs.text();
  }
  EXPECT_EQ(numbers.size(), 4u) << "one number each";
  expectIndexMatchesFiles(*s);
  // A phone that resumes from the last number it saw gets each failure.
  EXPECT_EQ(s->EventsSince(40).size(), 4u);

  // The retry loop takes them: all but one with three retries already, and
  // none created more than an hour ago.
  JobRecord old = job("j-old-failed");
  old.status = "failed";
  old.created_at = ts(61min);
  ASSERT_TRUE(s->Create(old).has_value());
  ASSERT_TRUE(s->Update("j-acc-1", [](JobRecord& r) { r.retry_count = 3; }).has_value());
  std::vector<std::string> retry;
  for (const JobRecord& r : s->ListRetryable(3, 1h)) retry.push_back(r.job_id);
  EXPECT_EQ(retry, (std::vector<std::string>{"j-run-16", "j-run-14", "j-run-now", "j-failed"}));
  EXPECT_EQ(s->FailStaleRunning(), 0) << "nothing left to fail";
}

TEST_F(JobStoreTest, ResetForRetryKeepsDeliveryCounters) {
  auto s = open();
  JobRecord r = job("j-1");
  r.status = "failed";
  r.delivery_state = "acked";
  r.error_code = "internal";
  r.error_message = "boom";
  r.result_text = "partial";
  r.delivery_attempts = 2;
  r.last_event_seq = 9;
  r.acked_at = "2026-01-01T00:00:00Z";
  ASSERT_TRUE(s->Create(r).has_value());
  seqCounter.store(20);
  ASSERT_TRUE(s->ResetForRetry("j-1").has_value());
  auto got = s->Get("j-1").value();
  EXPECT_EQ(got.status, "accepted");
  EXPECT_EQ(got.delivery_state, "pending");
  EXPECT_EQ(got.retry_count, 1);
  EXPECT_EQ(got.result_text, "");
  EXPECT_EQ(got.error_code, "");
  EXPECT_EQ(got.error_message, "");
  EXPECT_EQ(got.delivery_attempts, 2);
  EXPECT_EQ(got.last_event_seq, 9);
  EXPECT_EQ(got.acked_at, "2026-01-01T00:00:00Z");
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.events[0].type, "retry");
  EXPECT_EQ(got.events[0].seq, 21);
  EXPECT_FALSE(s->ResetForRetry("j-nope").has_value());
}

TEST_F(JobStoreTest, ConcurrentUpdatesLoseNoField) {
  auto s = open();
  constexpr int kJobs = 4;
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (int j = 0; j < kJobs; ++j) ASSERT_TRUE(s->Create(job("j-" + std::to_string(j))).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string id = "j-" + std::to_string((t + i) % kJobs);
        auto st = s->Update(id, [&](JobRecord& r) {
          r.delivery_attempts += 1;
          int64_t q = nextSeq().value();
          r.last_event_seq = std::max(r.last_event_seq, q);
          r.events.push_back(JobEvent{q, "progress", "t" + std::to_string(t), "x"});
          r.status = (i % 2) ? "running" : "completed";
          r.delivery_state = (t % 2) ? "delivered" : "acked";
        });
        ASSERT_TRUE(st.has_value());
        (void)s->Get(id);
        (void)s->ListByStatus("running", 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  int64_t attempts = 0;
  std::set<int64_t> seqs;
  for (int j = 0; j < kJobs; ++j) {
    auto r = s->Get("j-" + std::to_string(j)).value();
    attempts += r.delivery_attempts;
    EXPECT_EQ(r.events.size(), static_cast<size_t>(r.delivery_attempts));
    for (const auto& e : r.events) seqs.insert(e.seq);
  }
  EXPECT_EQ(attempts, kThreads * kRounds);
  EXPECT_EQ(seqs.size(), static_cast<size_t>(kThreads * kRounds));
  expectIndexMatchesFiles(*s);
  EXPECT_EQ(s->EventsSince(0).size(), static_cast<size_t>(kThreads * kRounds));
}

TEST_F(JobStoreTest, WriteFailuresLeaveJobAndIndexAsTheyWere) {
  testing::FaultFileOps ops;
  auto opened = NewJobStore(dir, clock, ops);
  ASSERT_TRUE(opened.has_value());
  // One store at a time holds the folder.
  auto s = std::move(*opened);
  ASSERT_TRUE(s->Create(job("j-1")).has_value());
  ASSERT_TRUE(s->FlushIndex());
  EXPECT_EQ(ops.syncs.load(), 1) << "the journal is flushed, the job file and the index are not";
  const std::string before = testing::readFile(dir + "/j-1.json");
  const std::string indexBefore = testing::readFile(dir + "/index.json");

  LogCapture logs;
  // A change that cannot be appended to the journal is not made, and leaves
  // nothing behind for the next one to follow.
  ops.writeErrno = ENOSPC;
  bool ran = false;
  auto w = s->Update("j-1", [&](JobRecord& r) {
    ran = true;
    r.status = "failed";
  });
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(w.error().message(), "write job j-1: write journal: no space left on device");
  EXPECT_EQ(s->Get("j-1")->status, "accepted");
  EXPECT_EQ(s->indexSnapshot()[0].status, "accepted");
  auto c = s->Create(job("j-2"));
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(s->indexSnapshot().size(), 1u);
  ops.writeErrno = 0;
  EXPECT_EQ(testing::readFile(dir + "/j-1.json"), before);
  ASSERT_TRUE(s->FlushIndex());
  EXPECT_EQ(testing::readFile(dir + "/index.json"), indexBefore);
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-1.json.tmp"));

  // A job file that cannot be written for want of descriptors or space says
  // so, for callers to try again later; other failures do not.
  for (int err : {EMFILE, ENFILE, ENOSPC, EDQUOT, EAGAIN}) {
    ops.writeErrno = err;
    auto st = s->Create(job("j-transient"));
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().is(kTransient)) << st.error().message();
  }
  for (int err : {EACCES, EIO, EROFS}) {
    ops.writeErrno = err;
    auto st = s->Update("j-1", [](JobRecord& r) { r.status = "running"; });
    ASSERT_FALSE(st.has_value());
    EXPECT_FALSE(st.error().is(kTransient)) << st.error().message();
  }
  ops.writeErrno = 0;
  EXPECT_EQ(s->indexSnapshot().size(), 1u);

  // Once in the journal, a change is made: a job file that cannot be
  // written yet is logged, and readers see the change until a later flush
  // writes the file.
  ops.renameErrno = EIO;
  ASSERT_TRUE(s->Update("j-1", [](JobRecord& r) { r.status = "completed"; }).has_value());
  EXPECT_EQ(
      logs.count("[job-store] write job j-1: rename " + dir + "/j-1.json: input/output error"), 1)
      << logs.text();
  EXPECT_EQ(testing::readFile(dir + "/j-1.json"), before);
  EXPECT_EQ(s->Get("j-1")->status, "completed");
  EXPECT_EQ(s->indexSnapshot()[0].status, "completed");
  ops.renameErrno = 0;
  ASSERT_TRUE(s->Update("j-1", [](JobRecord& r) { r.result_text = "done"; }).has_value());
  EXPECT_EQ(decodeJobRecord(testing::readFile(dir + "/j-1.json"))->result_text, "done");
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-1.json.tmp"));
  s.reset();
  opened = NewJobStore(dir, clock, ops);
  ASSERT_TRUE(opened.has_value());
  s = std::move(*opened);
  EXPECT_EQ(s->indexSnapshot().size(), 1u);
  EXPECT_EQ(s->Get("j-1")->status, "completed");

  // An index write that fails is logged; the next change repairs the file.
  logs.clear();
  class IndexFails : public FileOps {
   public:
    Status rename(const std::string& from, const std::string& to) override {
      if (to.ends_with("index.json")) return std::unexpected(Error("read-only file system"));
      return FileOps::rename(from, to);
    }
  } indexOps;
  s.reset();
  FakeClock still(false);  // no retries here
  auto s2 = NewJobStore(dir, still, indexOps, std::chrono::hours(1));
  ASSERT_TRUE(s2.has_value());
  EXPECT_FALSE((*s2)->FlushIndex());
  EXPECT_EQ(logs.count("[job-store] rename index: read-only file system"), 1) << logs.text();
  EXPECT_FALSE((*s2)->FlushIndex()) << "tried again while the change is not written";
  ASSERT_TRUE((*s2)->Update("j-1", [](JobRecord& r) { r.status = "running"; }).has_value());
  EXPECT_FALSE((*s2)->FlushIndex());
  EXPECT_EQ(logs.count("[job-store] rename index: read-only file system"), 3);
  EXPECT_FALSE(std::filesystem::exists(dir + "/index.json.tmp"));
  s2->reset();
  auto s3 = open();
  EXPECT_EQ(indexOnDisk(*s3)[0].at("status").as_string(), "running");
}

// A full disk: a change that must not be lost, and start-up's stale
// failures, wait in memory and are written (with fresh numbers) once space
// returns; index.json catches up without waiting for another change. No
// number goes out that the mark does not cover.
TEST_F(JobStoreTest, ChangesThatCannotBeWrittenAreKeptUntilSpaceReturns) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  int age = 3;
  for (const auto& [id, status] : {std::pair<std::string, std::string>{"j-run", "running"},
                                   {"j-wait", "accepted"},
                                   {"j-res", "cancelled"}}) {
    JobRecord r = job(id);
    r.status = status;
    r.created_at = ts(std::chrono::minutes(age--));
    testing::writeFile(dir + "/" + id + ".json", encodeJobRecord(r));
  }
  testing::FaultFileOps ops;
  FakeClock still(false);
  auto s = NewJobStore(dir, still, ops, std::chrono::hours(1)).value();
  std::mutex mu;
  std::vector<JobRecord> reported;
  const int owner = 0;
  s->ReportKeptTo(&owner, [&](const JobRecord& r) {
    std::lock_guard<std::mutex> g(mu);
    reported.push_back(r);
  });
  const int64_t first = nextSeq().value();  // a block of numbers is recorded
  const int64_t lastOfBlock = first + kSeqBlock - 1;
  const std::string before = testing::readFile(dir + "/j-run.json");

  LogCapture logs;
  ops.writeErrno = ENOSPC;
  EXPECT_EQ(s->FailStaleRunning(), 0);
  EXPECT_EQ(logs.count("[job-store] Failed to update stale job j-run: write job j-run: "), 1)
      << logs.text();
  EXPECT_EQ(logs.count("[job-store] Failed to update stale job j-wait: "), 1);
  auto result = [](JobRecord& r, int64_t seq) {
    r.status = "completed";
    r.result_text = "the answer";
    r.events.push_back(JobEvent{seq, "result", "", r.updated_at});
  };
  JobStore::KeepOutcome out = s->UpdateOrKeep("j-res", result);
  EXPECT_FALSE(out.status.has_value());
  EXPECT_TRUE(out.kept);
  // A job that cannot be read is not kept.
  EXPECT_FALSE(s->UpdateOrKeep("j-none", result).kept);
  // Past the recorded block, no number is handed out while the mark cannot
  // be written.
  raiseSeq(lastOfBlock);
  EXPECT_FALSE(nextSeq().has_value());
  EXPECT_EQ(currentSeq(), lastOfBlock);
  EXPECT_FALSE(s->FlushIndex());
  EXPECT_EQ(s->keptCount(), 3u);

  // Passes while the disk is still full change nothing and log nothing.
  logs.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(still.cycleSleeper(kStoreRetryInterval));
  EXPECT_EQ(s->keptCount(), 3u);
  EXPECT_EQ(testing::readFile(dir + "/j-run.json"), before);
  EXPECT_EQ(logs.text(), "");
  EXPECT_TRUE(reported.empty());

  ops.writeErrno = 0;  // space returns
  ASSERT_TRUE(still.advanceWhenSleeping(kStoreRetryInterval));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return reported.size() == 3;
  }));
  EXPECT_EQ(s->keptCount(), 0u);
  std::vector<std::string> got;
  {
    std::lock_guard<std::mutex> g(mu);
    for (const JobRecord& r : reported) got.push_back(r.job_id + ":" + r.status);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"j-run:failed", "j-wait:failed", "j-res:completed"}));
  for (std::string id : {"j-run", "j-wait", "j-res"}) {
    JobRecord r = s->Get(id).value();
    EXPECT_GT(r.events.back().seq, lastOfBlock) << id << ": above every number handed out";
    EXPECT_EQ(logs.count("[job-store] Wrote the kept change of job " + id), 1);
  }
  EXPECT_EQ(s->Get("j-run")->error_code, "stale");
  EXPECT_EQ(s->Get("j-res")->result_text, "the answer");
  // index.json caught up by itself.
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readFile(dir + "/index.json").find("\"completed\"") != std::string::npos;
  }));
  expectIndexMatchesFiles(*s);
  s->ForgetOwner(&owner);
}

TEST_F(JobStoreTest, OpenFailures) {
  testing::writeFile(tmp.file("file"), "x");
  auto notDir = NewJobStore(tmp.file("file") + "/jobs", clock);
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message().rfind("mkdir " + tmp.file("file"), 0), 0u)
      << notDir.error().message();

  testing::ScopedEnv noHome("HOME", "");
  EXPECT_FALSE(DefaultJobStoreDir().has_value());
  testing::ScopedEnv home("HOME", tmp.path());
  EXPECT_EQ(DefaultJobStoreDir().value(), tmp.path() + "/Library/Application Support/QUILLOR/jobs");
}

// The journals in `dir`, by name.
std::vector<std::string> journalsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("journal.")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A run of changes on one thread goes to disk in one flush: a replay's
// numbers, a burst of acknowledgements, a run of progress records. Each
// call's change is seen at once; on disk once the batch is flushed.
TEST_F(JobStoreTest, ABatchOfChangesGoesToDiskInOneFlush) {
  testing::FaultFileOps ops;
  auto s = NewJobStore(dir, clock, ops).value();
  constexpr int kJobs = 40;
  ASSERT_TRUE(s->NoteLinkStart(1));
  // A block of numbers is recorded in seq.mark (a flush of its own).
  ASSERT_TRUE(nextSeq().has_value());
  const int start = ops.syncs.load();
  {
    JobStore::Batch batch(*s);
    for (int i = 0; i < kJobs; ++i) {
      JobRecord r = job("j-" + std::to_string(i));
      r.status = "completed";
      r.events = {JobEvent{int64_t{i} + 1, "result", "", "x", SentSeq::notSent()}};
      ASSERT_TRUE(s->Create(r).has_value());
    }
    EXPECT_EQ(ops.syncs.load(), start);
  }
  EXPECT_EQ(ops.syncs.load(), start + 1);
  struct Case {
    const char* name;
    std::function<Status(JobStore&, const std::string& id, int i)> change;
  } cases[] = {
      {"the numbers of a replay", [](JobStore& st, const std::string& id,
                                     int i) { return st.MarkSent(id, "result", 0, 1000 + i); }},
      {"acknowledgements",
       [](JobStore& st, const std::string& id, int) {
         return st.Acknowledge(id, ReadStamp{1, 2000});
       }},
      {"progress records",
       [](JobStore& st, const std::string& id, int) {
         return st.UpdateNumbered(id, [](JobRecord& r, int64_t seq) {
           r.last_event_seq = seq;
           r.events.push_back(JobEvent{seq, "progress", "step", r.updated_at});
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = ops.syncs.load();
    std::vector<std::string> texts;
    {
      JobStore::Batch batch(*s);
      for (int i = 0; i < kJobs; ++i) {
        const std::string id = "j-" + std::to_string(i);
        const std::string old = encodeJobRecord(s->Get(id).value());
        ASSERT_TRUE(c.change(*s, id, i).has_value());
        texts.push_back(encodeJobRecord(s->Get(id).value()));
        EXPECT_NE(texts.back(), old) << "seen at once";
      }
      EXPECT_EQ(ops.syncs.load(), before) << "nothing flushed yet";
      ASSERT_TRUE(batch.flush().has_value());
      EXPECT_EQ(ops.syncs.load(), before + 1);
    }
    EXPECT_EQ(ops.syncs.load(), before + 1) << "the end of a flushed batch flushes nothing";
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_EQ(testing::readFile(dir + "/j-" + std::to_string(i) + ".json"), texts[i]);
    }
  }
  // Outside a batch each call waits for its own flush.
  ASSERT_TRUE(s->MarkSent("j-0", "result", 0, 5000).has_value());
  EXPECT_EQ(s->Get("j-0")->events[0].sent_seq.number(), 5000);
  expectIndexMatchesFiles(*s);
}

// A flush blocks on the disk; the writers that come meanwhile wait for one
// flush together, not one each.
TEST_F(JobStoreTest, WritersThatWaitMeanwhileShareTheNextFlush) {
  class HeldSync : public testing::FaultFileOps {
   public:
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false, held = false;
    std::atomic<int> frames{0};
    Status writeAll(int fd, std::string_view data) override {
      if (data.starts_with("QRJ1")) ++frames;
      return FaultFileOps::writeAll(fd, data);
    }
    Status sync(int fd) override {
      std::unique_lock<std::mutex> lk(mu);
      if (hold) {
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return !hold; });
      }
      lk.unlock();
      return FaultFileOps::sync(fd);
    }
  } ops;
  auto s = NewJobStore(dir, clock, ops).value();
  constexpr int kWriters = 8;
  ASSERT_TRUE(s->NoteLinkStart(100));
  for (int i = 0; i <= kWriters; ++i) {
    JobRecord r = job("j-" + std::to_string(i));
    r.status = "completed";
    r.events = {JobEvent{101 + i, "result", "", "x", SentSeq::sentAs(200 + i)}};
    ASSERT_TRUE(s->Create(r));
  }
  const int before = ops.syncs.load();
  const int framesBefore = ops.frames.load();
  {
    std::lock_guard<std::mutex> g(ops.mu);
    ops.hold = true;
  }
  auto ack = [&](int i) {
    EXPECT_TRUE(s->Acknowledge("j-" + std::to_string(i), ReadStamp{100, 300}).has_value());
  };
  std::thread first(ack, 0);
  {
    std::unique_lock<std::mutex> lk(ops.mu);
    ASSERT_TRUE(ops.cv.wait_for(lk, std::chrono::seconds(60), [&] { return ops.held; }));
  }
  std::vector<std::thread> others;
  for (int i = 1; i <= kWriters; ++i) others.emplace_back(ack, i);
  // Each of them has its change in the journal while the flush is held.
  const bool appended =
      testing::eventually([&] { return ops.frames.load() == framesBefore + 1 + kWriters; });
  {
    std::lock_guard<std::mutex> g(ops.mu);
    ops.hold = false;
  }
  ops.cv.notify_all();
  first.join();
  for (std::thread& t : others) t.join();
  EXPECT_TRUE(appended) << "the writers waited behind the flush";
  EXPECT_EQ(ops.syncs.load(), before + 2) << "the held flush, and one for all the others";
  for (int i = 0; i <= kWriters; ++i) {
    EXPECT_EQ(s->Get("j-" + std::to_string(i))->delivery_state, "acked");
  }
}

// An acknowledgement repeated, a number already recorded or one below the
// settled mark change nothing: nothing is written and nothing flushed.
TEST_F(JobStoreTest, AChangeThatChangesNothingWritesNothing) {
  testing::FaultFileOps ops;
  auto s = NewJobStore(dir, clock, ops).value();
  ASSERT_TRUE(s->NoteLinkStart(100));
  JobRecord r = job("j-1");
  r.status = "completed";
  r.events = {JobEvent{101, "result", "", "x", SentSeq::sentAs(102)}};
  ASSERT_TRUE(s->Create(r).has_value());
  ASSERT_TRUE(s->Acknowledge("j-1", ReadStamp{100, 200}).has_value());
  ASSERT_TRUE(s->Get("j-1")->events[0].acked);
  const std::string file = testing::readFile(dir + "/j-1.json");
  auto journalBytes = [&] {
    uintmax_t n = 0;
    for (const std::string& name : journalsIn(dir))
      n += std::filesystem::file_size(dir + "/" + name);
    return n;
  };
  const uintmax_t journalSize = journalBytes();
  const int syncs = ops.syncs.load();
  clock.advance(std::chrono::minutes(5));
  ASSERT_TRUE(s->Acknowledge("j-1", ReadStamp{100, 200}).has_value());
  ASSERT_TRUE(s->MarkSent("j-1", "result", 101, 102).has_value());
  ASSERT_TRUE(s->MarkSent("j-1", "result", 101, 99).has_value());  // an earlier number
  ASSERT_TRUE(s->Update("j-1", [](JobRecord&) {}).has_value());
  EXPECT_EQ(ops.syncs.load(), syncs);
  EXPECT_EQ(journalBytes(), journalSize);
  EXPECT_EQ(testing::readFile(dir + "/j-1.json"), file);
  // A change does write, with its time.
  ASSERT_TRUE(s->MarkSent("j-1", "result", 101, 103).has_value());
  EXPECT_EQ(ops.syncs.load(), syncs + 1);
  EXPECT_NE(s->Get("j-1")->updated_at, decodeJobRecord(file)->updated_at);
}

// A change flushed to the journal whose job file was not written (the
// process died between the two, or the file could not be renamed) is
// written to its file at the next start; a frame cut short at the end of
// the journal was never reported written and is passed over; a job removed
// stays removed.
TEST_F(JobStoreTest, TheNextStartWritesWhatTheJournalHoldsIntoTheJobFiles) {
  testing::FaultFileOps ops;
  {
    auto s = NewJobStore(dir, clock, ops).value();
    ASSERT_TRUE(s->Create(job("j-1")).has_value());
    JobRecord old = job("j-old");
    old.created_at = ts(std::chrono::hours(24 * 30));
    old.delivery_state = "acked";
    ASSERT_TRUE(s->Create(old).has_value());
    ASSERT_TRUE(s->Update("j-old", [](JobRecord& r) { r.status = "completed"; }).has_value());
    EXPECT_EQ(s->Cleanup(std::chrono::hours(24)), 1);
    ops.renameErrno = EIO;
    ASSERT_TRUE(s->Update("j-1", [](JobRecord& r) { r.status = "completed"; }).has_value());
    ASSERT_TRUE(s->Create(job("j-2")).has_value());
    EXPECT_EQ(s->Get("j-1")->status, "completed");
    EXPECT_FALSE(std::filesystem::exists(dir + "/j-2.json"));
    EXPECT_EQ(decodeJobRecord(testing::readFile(dir + "/j-1.json"))->status, "accepted");
  }
  ops.renameErrno = 0;
  // The start of a frame a kill cut short.
  {
    std::ofstream j(dir + "/" + journalsIn(dir).back(), std::ios::app | std::ios::binary);
    j << "QRJ1\x05";
  }
  LogCapture logs;
  auto s = NewJobStore(dir, clock, ops).value();
  EXPECT_EQ(logs.count("[job-store] wrote 2 jobs from the journal"), 1) << logs.text();
  EXPECT_EQ(logs.count("passing over its last 5 bytes"), 1) << logs.text();
  EXPECT_EQ(decodeJobRecord(testing::readFile(dir + "/j-1.json"))->status, "completed");
  EXPECT_EQ(decodeJobRecord(testing::readFile(dir + "/j-2.json"))->job_id, "j-2");
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-old.json"));
  EXPECT_EQ(s->indexSnapshot().size(), 2u);
  // The journal goes on after its last whole frame.
  ASSERT_TRUE(s->Update("j-2", [](JobRecord& r) { r.status = "running"; }).has_value());
  s.reset();
  logs.clear();
  s = NewJobStore(dir, clock, ops).value();
  EXPECT_EQ(logs.count("passing over"), 0) << logs.text();
  EXPECT_EQ(s->Get("j-2")->status, "running");
  expectIndexMatchesFiles(*s);
  // Starts that change nothing leave no journals behind.
  const auto journals = journalsIn(dir);
  for (int i = 0; i < 3; ++i) {
    s.reset();
    s = NewJobStore(dir, clock, ops).value();
  }
  EXPECT_EQ(journalsIn(dir).size(), journals.size());
}

// Once the journal is full, a new one is begun; the old ones go once the
// job files they cover are on disk.
TEST_F(JobStoreTest, AFullJournalMakesWayForANewOne) {
  auto s = open();
  JobRecord big = job("j-big");
  // A large answer goes into the journal with each change (a large query
  // would not: it is written once, to a file of its own).
  big.result_text.assign(2 << 20, 'p');
  ASSERT_TRUE(s->Create(big).has_value());
  const std::string first = journalsIn(dir).front();
  for (uint64_t written = 0; written < kJournalCheckpointBytes; written += big.result_text.size()) {
    ASSERT_TRUE(s->Update("j-big", [](JobRecord& r) { r.delivery_attempts++; }).has_value());
  }
  ASSERT_TRUE(s->Update("j-big", [](JobRecord& r) { r.status = "completed"; }).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    const auto names = journalsIn(dir);
    return names.size() == 1 && names[0] != first;
  }));
  s.reset();
  s = open();
  EXPECT_EQ(s->Get("j-big")->status, "completed");
  EXPECT_EQ(s->Get("j-big")->result_text.size(), big.result_text.size());
}

// Rewrites job `id` with a large answer `rounds` times (each a different
// one): the journal passes a checkpoint for every kJournalCheckpointBytes.
void writeLargeAnswers(JobStore& s, const std::string& id, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    ASSERT_TRUE(s.Update(id, [&](JobRecord& r) {
                   r.result_text.assign(3 << 20,
                                        static_cast<char>('a' + (r.delivery_attempts++ % 26)));
                 }).has_value());
  }
}

// The journals in `dir` other than `except`, once a checkpoint has left one.
bool oneJournalBesides(const std::string& dir, const std::string& except,
                       const std::string& notBefore) {
  return testing::eventually([&] {
    std::vector<std::string> names = journalsIn(dir);
    std::erase(names, except);
    return names.size() == 1 && names[0] != notBefore;
  });
}

// A journal that cannot be removed after a checkpoint (made immutable, say)
// is logged once and never replayed over the newer job files: an
// acknowledgement and a failure written since stay. A journal passed over
// as unreadable at one start is not replayed at a later one that could read
// it.
TEST_F(JobStoreTest, AJournalThatCouldNotGoIsNeverReplayedOverNewerFiles) {
  class Pinned : public FileOps {
   public:
    Status remove(const std::string& path) override {
      if (path.ends_with("/journal.1")) return std::unexpected(errnoError(EPERM));
      return FileOps::remove(path);
    }
  } pinned;
  LogCapture logs;
  std::string oldJournal;
  {
    auto s = NewJobStore(dir, clock, pinned).value();
    ASSERT_EQ(journalsIn(dir), std::vector<std::string>{"journal.1"});
    JobRecord x = job("j-x");
    x.status = "completed";
    ASSERT_TRUE(s->Create(x).has_value());
    JobRecord z = job("j-z");
    z.status = "running";
    ASSERT_TRUE(s->Create(z).has_value());
    ASSERT_TRUE(s->Create(job("j-big")).has_value());
    oldJournal = testing::readFile(dir + "/journal.1");
    writeLargeAnswers(*s, "j-big", 6);
    ASSERT_TRUE(oneJournalBesides(dir, "journal.1", "journal.1")) << "a checkpoint";
    const std::string current = journalsIn(dir).back();
    ASSERT_TRUE(s->Update("j-x", [](JobRecord& r) { markAcked(r); }).has_value());
    ASSERT_TRUE(s->Update("j-z", [](JobRecord& r) { r.status = "failed"; }).has_value());
    writeLargeAnswers(*s, "j-big", 6);
    ASSERT_TRUE(oneJournalBesides(dir, "journal.1", current)) << "another checkpoint";
    EXPECT_TRUE(std::filesystem::exists(dir + "/journal.1"));
  }
  EXPECT_EQ(logs.count("/journal.1 is no longer live but cannot be removed"), 1) << logs.text();
  auto check = [&](JobStore& s) {
    EXPECT_EQ(s.Get("j-x")->delivery_state, "acked");
    EXPECT_EQ(s.Get("j-z")->status, "failed");
  };
  check(*open());

  // Unreadable at one start (a folder in its place)...
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/journal.100"));
  logs.clear();
  check(*open());
  EXPECT_EQ(logs.count("passing over journal " + dir + "/journal.100"), 1) << logs.text();
  // ...and readable at the next, holding the jobs as they were long ago.
  std::filesystem::remove(dir + "/journal.100");
  testing::writeFile(dir + "/journal.100", oldJournal, 0600);
  check(*open());
}

// A sync of the journal that fails: every change waiting on it is told so
// (never a later sync of the same file: the kernel may have dropped its
// pages), and is there whole or not at all after a power cut, while every
// change reported written since survives it.
TEST_F(JobStoreTest, AFailedSyncFailsEveryWriterWaitingOnItAndAPowerCutLosesNothingWritten) {
  ASSERT_TRUE(std::filesystem::create_directory(dir));
  testing::CrashFileOps ops(dir);
  auto s = NewJobStore(dir, clock, ops).value();
  for (const char* id : {"j-1", "j-2", "j-3"}) ASSERT_TRUE(s->Create(job(id)).has_value());
  ops.holdSyncs();
  Status first, second, third;
  std::thread a([&] { first = s->Update("j-1", [](JobRecord& r) { r.status = "running"; }); });
  ASSERT_TRUE(ops.waitSyncHeld());
  std::thread b([&] { second = s->Update("j-2", [](JobRecord& r) { r.status = "running"; }); });
  std::thread c([&] { third = s->Update("j-3", [](JobRecord& r) { r.status = "running"; }); });
  // Both are in the journal (readers see them) before the sync is let go.
  ASSERT_TRUE(testing::eventually(
      [&] { return s->Get("j-2")->status == "running" && s->Get("j-3")->status == "running"; }));
  ops.releaseSyncs(EIO);
  a.join();
  b.join();
  c.join();
  for (const Status* st : {&first, &second, &third}) {
    ASSERT_FALSE(st->has_value());
    EXPECT_TRUE(st->error().is(kTransient)) << st->error().message();
  }
  EXPECT_FALSE(s->problem()) << "begun again at once";
  ASSERT_TRUE(s->Create(job("j-4")).has_value());
  ASSERT_TRUE(s->Update("j-1", [](JobRecord& r) { r.status = "completed"; }).has_value());
  ops.kill();
  s.reset();
  ops.powerCut();
  s = NewJobStore(dir, clock, ops).value();
  EXPECT_EQ(s->Get("j-1")->status, "completed");
  EXPECT_EQ(s->Get("j-4")->job_id, "j-4");
  for (const char* id : {"j-2", "j-3"}) {
    auto r = s->Get(id);
    ASSERT_TRUE(r.has_value()) << id;
    EXPECT_TRUE(r->status == "accepted" || r->status == "running") << id;
  }
}

// A stretch of a journal that holds no whole frame (pages a failed
// write-back lost, bytes flipped) is passed over with a log line; the whole
// frames after it are replayed.
TEST_F(JobStoreTest, TheFramesAfterADamagedStretchOfAJournalAreKept) {
  std::string frames;
  size_t firstEnd = 0;
  {
    auto s = open();
    ASSERT_TRUE(s->Create(job("j-a")).has_value());
    firstEnd = std::filesystem::file_size(dir + "/" + journalsIn(dir).back());
    ASSERT_TRUE(s->Create(job("j-b")).has_value());
    frames = testing::readFile(dir + "/" + journalsIn(dir).back());
  }
  const std::string other = tmp.file("other");
  ASSERT_TRUE(std::filesystem::create_directory(other));
  testing::writeFile(other + "/journal.1",
                     frames.substr(0, firstEnd) + std::string(100, '\0') + frames.substr(firstEnd),
                     0600);
  LogCapture logs;
  auto s = NewJobStore(other, clock).value();
  EXPECT_EQ(s->Get("j-a")->job_id, "j-a");
  EXPECT_EQ(s->Get("j-b")->job_id, "j-b");
  EXPECT_EQ(logs.count("journal.1: passing over 100 damaged bytes at " + std::to_string(firstEnd)),
            1)
      << logs.text();
}

// One store at a time holds a folder: a second opener, in this process or
// another, is refused with who holds it; once the first is gone, it opens.
TEST_F(JobStoreTest, ASecondStoreOnTheFolderIsRefused) {
  auto first = open();
  auto second = NewJobStore(dir, clock);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is(kFolderInUse));
  EXPECT_EQ(second.error().message(),
            fmt::format("open journal: lock {}/LOCK: the folder is in use: this process ({}) has "
                        "it open",
                        dir, ::getpid()));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    auto other = NewJobStore(dir, clock);
    const std::string said = other ? "opened" : other.error().message();
    (void)!::write(pipeFds[1], said.data(), said.size());
    _exit(0);
  }
  ::close(pipeFds[1]);
  std::string said(512, '\0');
  const ssize_t n = ::read(pipeFds[0], said.data(), said.size());
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  said.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(said, fmt::format("open journal: lock {}/LOCK: the folder is in use: process {} has it "
                              "open",
                              dir, ::getpid()));
  first.reset();
  EXPECT_TRUE(NewJobStore(dir, clock).has_value());
}

// A job file that cannot be written (a folder where its temporary file
// goes) holds back no checkpoint: its text stays in the journal, logged
// once, while the journals' total size stays within two checkpoints and
// the next start still reads it.
TEST_F(JobStoreTest, AJobFileThatCannotBeWrittenHoldsBackNoCheckpoint) {
  LogCapture logs;
  {
    auto s = open();
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/j-stuck.json.tmp"));
    ASSERT_TRUE(s->Create(job("j-stuck")).has_value());
    ASSERT_TRUE(s->Update("j-stuck", [](JobRecord& r) { r.status = "running"; }).has_value());
    ASSERT_TRUE(s->Create(job("j-big")).has_value());
    uintmax_t most = 0;
    for (int round = 0; round < 16; ++round) {
      writeLargeAnswers(*s, "j-big", 1);
      uintmax_t total = 0;
      for (const std::string& name : journalsIn(dir)) {
        std::error_code ec;
        total += std::filesystem::file_size(dir + "/" + name, ec);
      }
      most = std::max(most, total);
    }
    EXPECT_LE(most, 2 * kJournalCheckpointBytes + (8u << 20));
    EXPECT_EQ(s->Get("j-stuck")->status, "running");
  }
  EXPECT_EQ(logs.count("[job-store] write job j-stuck"), 1) << logs.text().substr(0, 4000);
  auto s = open();
  EXPECT_EQ(s->Get("j-stuck")->status, "running");
  EXPECT_EQ(s->indexSnapshot().size(), 2u);
  // Once it can be written, it is.
  std::filesystem::remove(dir + "/j-stuck.json.tmp");
  ASSERT_TRUE(s->Update("j-stuck", [](JobRecord& r) { r.status = "completed"; }).has_value());
  EXPECT_EQ(decodeJobRecord(testing::readFile(dir + "/j-stuck.json"))->status, "completed");
}

// Counts the bytes written through it.
class WriteCounter : public FileOps {
 public:
  std::atomic<uint64_t> bytes{0};
  Status writeAll(int fd, std::string_view data) override {
    bytes += data.size();
    return FileOps::writeAll(fd, data);
  }
};

// A job's photo (its query) is written once, when the job is made: the
// changes of its life (accepted, progress, running, failed, sent, acked)
// write what they change, and every reader gets the query back whole, also
// after a restart. A job file that holds its query inline (an older build's)
// is read as before.
TEST_F(JobStoreTest, APhotoIsWrittenOnce) {
  WriteCounter ops;
  const std::string photo(5 << 20, 'P');
  {
    auto s = NewJobStore(dir, clock, ops).value();
    ASSERT_TRUE(s->NoteLinkStart(1));
    JobRecord r = job("j-photo", "r-photo");
    r.type = "image_analysis";
    r.query = photo;
    r.events = {JobEvent{7, "accepted", "", "a", SentSeq::notSent()}};
    ASSERT_TRUE(s->FindOrCreate(r).has_value());
    ASSERT_TRUE(s->MarkSent("j-photo", "accepted", 7, 10).has_value());
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(s->UpdateNumbered("j-photo", [](JobRecord& j, int64_t seq) {
                     j.last_event_seq = seq;
                     j.events.push_back(JobEvent{seq, "progress", "analyzing", j.updated_at});
                   }).has_value());
    }
    ASSERT_TRUE(s->Update("j-photo", [](JobRecord& j) { j.status = "running"; }).has_value());
    ASSERT_TRUE(s->UpdateNumbered("j-photo", [](JobRecord& j, int64_t seq) {
                   j.status = "failed";
                   j.error_message = "no image analysis tool";
                   j.events.push_back(JobEvent{seq, "error", "", j.updated_at, SentSeq::notSent()});
                 }).has_value());
    ASSERT_TRUE(s->MarkSent("j-photo", "error", 0, 20).has_value());
    ASSERT_TRUE(s->Acknowledge("j-photo", ReadStamp{1, 30}).has_value());
    EXPECT_EQ(s->ListRetryable(3, std::chrono::hours(1)).at(0).query, photo);
    ASSERT_TRUE(s->ResetForRetry("j-photo").has_value());
    EXPECT_LE(ops.bytes.load(), photo.size() * 3 / 2)
        << "bytes written per photo byte: " << double(ops.bytes.load()) / double(photo.size());
    EXPECT_EQ(s->Get("j-photo")->query, photo);
    EXPECT_EQ(s->FindByRequestID("r-photo").value()->query, photo);
    EXPECT_EQ(s->ListByConversation("c1", "", 0).at(0).query, photo);
    EXPECT_EQ(s->FindOrCreate(r)->record.query, photo) << "a request that came again";
  }
  // A photo whose job was never made (a creation that did not finish) goes
  // at the next start.
  testing::writeFile(dir + "/j-orphan.query", photo, 0600);
  auto s = open();
  EXPECT_EQ(s->Get("j-photo")->query, photo);
  EXPECT_EQ(s->Get("j-photo")->status, "accepted");
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-orphan.query"));
  // A job cleaned up takes its photo with it.
  JobRecord old = job("j-old-photo");
  old.query = photo;
  old.created_at = ts(std::chrono::hours(24 * 30));
  old.delivery_state = "acked";
  ASSERT_TRUE(s->Create(old).has_value());
  ASSERT_TRUE(std::filesystem::exists(dir + "/j-old-photo.query"));
  EXPECT_EQ(s->Cleanup(std::chrono::hours(24 * 7)), 1);
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-old-photo.query"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/j-old-photo.json"));

  // An older build's file, with the photo inline.
  JobRecord inline_ = job("j-inline");
  inline_.query = photo;
  inline_.created_at = inline_.updated_at = "2026-01-01T00:00:00Z";
  inline_.status = "completed";
  inline_.delivery_state = "pending";
  s.reset();
  testing::writeFile(dir + "/j-inline.json", encodeJobRecord(inline_), 0600);
  s = open();
  EXPECT_EQ(s->Get("j-inline")->query, photo);
  ASSERT_TRUE(s->Update("j-inline", [](JobRecord& r) { markAcked(r); }).has_value());
  EXPECT_EQ(s->Get("j-inline")->query, photo);
}

// Kills `pid` with SIGKILL and reaps it; fails when it had ended by itself.
::testing::AssertionResult killAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return ::testing::AssertionFailure() << "waitpid failed";
  if (!WIFSIGNALED(status)) {
    return ::testing::AssertionFailure() << "child ended early with " << WEXITSTATUS(status);
  }
  return ::testing::AssertionSuccess();
}

// A child process writes jobs and updates in a loop and is killed with
// SIGKILL at random moments, many times. Each reopening must find every job
// file whole (nothing skipped as corrupt) and every acknowledgement that the
// child saw succeed.
void crashChild(const std::string& dir, const std::string& ackLog, int round, int readyFd) {
  Logger::global().setStderrSink([](std::string_view) {});
  auto s = NewJobStore(dir);
  if (!s) _exit(3);
  // Tell the parent the store is open: the kill lands in the writing loop.
  (void)!::write(readyFd, "r", 1);
  int fd = ::open(ackLog.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  for (int i = 0;; ++i) {
    std::string id = "j-" + std::to_string(round) + "-" + std::to_string(i);
    JobRecord r = job(id, "r-" + id);
    r.query.assign(static_cast<size_t>(200 + (i % 7) * 300), 'q');
    if (!(*s)->Create(r)) _exit(4);
    {
      // Every other job records its progress in a batch, flushed before
      // the acknowledgement.
      std::optional<JobStore::Batch> batch;
      if (i % 2 == 0) batch.emplace(**s);
      for (int step = 0; step < 3; ++step) {
        (void)(*s)->Update(id, [&](JobRecord& j) {
          int64_t q = nextSeq().value();
          j.last_event_seq = q;
          j.events.push_back(JobEvent{q, "progress", "step", "x"});
          j.status = "running";
        });
      }
    }
    auto acked = (*s)->Update(id, [](JobRecord& j) {
      j.status = "completed";
      j.delivery_state = "acked";
      j.acked_at = "2026-01-01T00:00:00Z";
    });
    if (acked) {
      std::string line = id + "\n";
      (void)!::write(fd, line.data(), line.size());
    }
  }
}

TEST_F(JobStoreTest, SurvivesRepeatedSigkillOfAWritingProcess) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  const std::string ackLog = tmp.file("acked.log");
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delayMs(1, 25);
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      crashChild(dir, ackLog, round, ready[1]);
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    if (round == 0) {
      // The first child acknowledges at least one job before it is killed,
      // however slow the machine: the check below then has work to look at.
      for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
           testing::readFile(ackLog).empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(rng)));
    ASSERT_TRUE(killAndReap(pid));
  }

  LogCapture logs;
  seqCounter.store(0);
  auto s = open();
  EXPECT_EQ(logs.count("skipping corrupt job file"), 0) << logs.text();
  std::string acked = testing::readFile(ackLog);
  size_t checked = 0;
  for (size_t pos = 0; pos < acked.size();) {
    size_t nl = acked.find('\n', pos);
    if (nl == std::string::npos) break;  // a line cut by the kill
    std::string id = acked.substr(pos, nl - pos);
    pos = nl + 1;
    auto r = s->Get(id);
    ASSERT_TRUE(r.has_value()) << id << ": " << r.error().message();
    EXPECT_EQ(r->delivery_state, "acked") << id;
    EXPECT_EQ(r->status, "completed") << id;
    EXPECT_EQ(r->events.size(), 3u) << id;
    ++checked;
  }
  EXPECT_GT(checked, 0u) << "the children got some work done";
  // Every job file that exists is whole and indexed; the counter is past
  // every stored number.
  int64_t highest = 0;
  for (const auto& e : s->indexSnapshot()) {
    auto r = s->Get(e.job_id);
    ASSERT_TRUE(r.has_value());
    for (const auto& ev : r->events) highest = std::max(highest, ev.seq);
  }
  EXPECT_GE(currentSeq(), highest);
  expectIndexMatchesFiles(*s);
}

// Forks a process that opens the store in `dir`, runs `setUp` on it, then
// hands out numbers as fast as it can: `step` with each one, then the number
// down `fd` (it counts as handed out once it may have reached the phone).
// The process runs until it is killed. Returns its pid (in the parent).
pid_t forkNumberingChild(const std::string& dir, int fd,
                         const std::function<void(JobStore&)>& setUp,
                         const std::function<void(JobStore&, int64_t)>& step) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  Logger::global().setStderrSink([](std::string_view) {});
  seqCounter.store(0);
  auto s = NewJobStore(dir);
  if (!s) _exit(3);
  if (setUp) setUp(**s);
  for (;;) {
    const int64_t n = nextSeq().value();
    if (step) step(**s, n);
    if (::write(fd, &n, sizeof n) != sizeof n) _exit(5);
  }
}

// A child process hands out numbers as fast as it can, reporting each one
// through a pipe, and is killed with SIGKILL at random moments (often in the
// middle of writing the mark). After each kill a reopened store starts above
// every number the child handed out.
TEST_F(JobStoreTest, NextStartIsAboveEveryNumberAKilledProcessHandedOut) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> readFirst(1, 4000);
  std::uniform_int_distribution<int> delayUs(0, 3000);
  int64_t highest = 0;
  for (int round = 0; round < 20; ++round) {
    int nums[2];
    ASSERT_EQ(::pipe(nums), 0);
    pid_t pid = forkNumberingChild(dir, nums[1], {}, {});
    ASSERT_GE(pid, 0);
    ::close(nums[1]);
    auto readOne = [&](int64_t& n) { return ::read(nums[0], &n, sizeof n) == sizeof n; };
    int64_t n = 0;
    const int first = readFirst(rng);
    for (int i = 0; i < first && readOne(n); ++i) highest = std::max(highest, n);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_TRUE(killAndReap(pid));
    while (readOne(n)) highest = std::max(highest, n);
    ::close(nums[0]);

    seqCounter.store(0);
    auto s = open();
    EXPECT_GE(currentSeq(), highest) << "round " << round;
  }
  EXPECT_GT(highest, 4 * kSeqBlock) << "the children crossed several blocks";
}

// A job file and what opening the store must make of it.
TEST_F(JobStoreTest, TheSummaryOfAJobFileAgreesWithTheFullDecoder) {
  JobRecord plain = job("j-plain", "r-plain");
  plain.status = "completed";
  plain.delivery_state = "acked";
  plain.created_at = "2026-01-01T00:00:00.5Z";
  plain.last_event_seq = 12;
  plain.result_text = std::string(5000, 'x') + "\"\\\n\u00e9";
  plain.events = {JobEvent{3, "accepted", "", "t"}, JobEvent{12, "progress", "s", "t"},
                  JobEvent{9, "result", "", "t"}};
  const std::string text = encodeJobRecord(plain);
  auto sum = summarizeJobFile(text);
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->row.job_id, "j-plain");
  EXPECT_EQ(sum->row.request_id, "r-plain");
  EXPECT_EQ(sum->row.conversation_id, "c1");
  EXPECT_EQ(sum->row.status, "completed");
  EXPECT_EQ(sum->row.delivery_state, "acked");
  EXPECT_EQ(sum->row.created_at, "2026-01-01T00:00:00.5Z");
  EXPECT_EQ(sum->maxReplayKey, 12);
  EXPECT_EQ(sum->highestSeq, 12);
  EXPECT_EQ(sum->foreignSeqs, 0);

  // Texts the summary reads itself, and texts it leaves to the decoder. In
  // every case what it gives is what the decoder gives.
  struct Case {
    std::string text;
    bool summarized;
  } cases[] = {
      {R"({"job_id":"j-1","status":"running","extra":{"a":[1,{"status":"x"}],"b":null},"events":[]})",
       true},
      {R"({"job_id":"j-1","events":[{"seq":4,"type":"accepted","more":[true,"x"]}],"z":false})",
       true},
      {R"({"job_id":"j-1","events":[{"seq":4,"type":"result","sent_seq":0}]})", true},
      {R"({"job_id":"j-1","events":[{"seq":4,"type":"result","sent_seq":9},{"seq":5}]})", true},
      {R"({"job_id":"j-1","events":[{"seq":4,"sent_seq":"9"}]})", false},
      {R"({"job_id":"j-1","events":[{"seq":4,"type":"result","sent_seq":9,"acked":true}]})", true},
      {R"({"job_id":"j-1","events":[{"seq":4,"acked":1}]})", false},
      {R"({"job_id":"j-1","events":[{"seq":4,"Acked":true}]})", false},
      {R"({"job_id":"j-\u0031","created_at":"2026-01-01T00:00:00Z"})", true},
      {R"({"job_id":"j-1","Status":"running"})", false},
      {R"({"job_id":"j-1","status":"running","status":"failed"})", false},
      {R"({"job_id":"j-1","status":null})", false},
      {R"({"job_id":"j-1","retry_count":1.0})", false},
      {R"({"job_id":"j-1","score":1.5})", false},
      {R"({"job_id":"j-1","events":[{"seq":18446744073709551615}]})", false},
      {R"({"job_id":"j-1","events":[{"seq":"4"}]})", false},
      {R"({"job_id":"j-1","events":[null]})", false},
      {R"({"job_id":"j-1","events":[5]})", false},
      {R"({"job_id":"j-1","events":{"seq":1}})", false},
      {R"({"job_id":"j-1","events":[{"SEQ":1}]})", false},
      {"{\"job_id\":\"j-1\",\"query\":\"bad \xff utf-8\"}", false},
      {R"({"job_id":"j-1","query":"\ud800"})", false},
      {R"({"status":"running"})", false},
      {R"({"job_id":""})", false},
      {R"(["j-1"])", false},
      {R"({"job_id":"j-1"} x)", false},
      {R"({"job_id":"j-1")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = summarizeJobFile(c.text);
    EXPECT_EQ(got.has_value(), c.summarized);
    auto full = decodeJobRecord(c.text);
    if (!got) continue;
    ASSERT_TRUE(full.has_value()) << full.error().message();
    int64_t highest = 0;
    int64_t own = full->last_event_seq <= kMaxRecordedSeq ? full->last_event_seq : 0;
    for (const JobEvent& e : full->events) {
      highest = std::max(highest, replayKey(e));
      if (e.type != "accepted" && e.seq <= kMaxRecordedSeq) own = std::max(own, e.seq);
      if (e.sent_seq.sent() && e.sent_seq.number() <= kMaxRecordedSeq) {
        own = std::max(own, e.sent_seq.number());
      }
    }
    EXPECT_EQ(got->maxReplayKey, highest);
    EXPECT_EQ(got->highestSeq, own) << "the bridge's own numbers, an envelope's included";
    EXPECT_EQ(got->row.job_id, full->job_id);
    EXPECT_EQ(got->row.status, full->status);
    EXPECT_EQ(got->row.created_at, full->created_at);
  }

  // Through the store: files the summary is unsure of but the decoder takes
  // are indexed all the same, in created_at order.
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  testing::writeFile(
      dir + "/j-case.json",
      R"({"job_id":"j-case","Status":"failed","created_at":"2026-01-01T00:00:02Z"})");
  testing::writeFile(dir + "/j-null.json",
                     R"({"job_id":"j-null","status":null,"created_at":"2026-01-01T00:00:01Z"})");
  testing::writeFile(dir + "/j-plain.json", text);
  LogCapture logs;
  auto st = open();
  std::vector<std::string> rows;
  for (const auto& e : st->indexSnapshot()) rows.push_back(e.job_id + ":" + e.status);
  EXPECT_EQ(rows, (std::vector<std::string>{"j-plain:completed", "j-null:", "j-case:failed"}));
  EXPECT_EQ(logs.count("skipping corrupt job file"), 0) << logs.text();
}

TEST_F(JobStoreTest, NumbersNoBridgeHandsOutDoNotRaiseTheCounterAtOpen) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // What an older bridge could leave behind after a phone's resume ran its
  // counter to the end: a mark and events past every sane number.
  testing::writeFile(dir + "/seq.mark", "9223372036854775807\n");
  JobRecord r = job("j-wrapped");
  r.last_event_seq = 9223372036854775807;
  r.events = {JobEvent{77, "progress", "s", "t"}, JobEvent{9223372036854775806, "error", "", "t"}};
  testing::writeFile(dir + "/j-wrapped.json", encodeJobRecord(r));
  LogCapture logs;
  auto s = open();
  EXPECT_EQ(currentSeq(), 77 + kLostMarkMargin);
  EXPECT_EQ(logs.count("[job-store] ignoring unreadable seq mark"), 1) << logs.text();
  EXPECT_EQ(logs.count("[job-store] passed over 2 event numbers above 6755399441055744"), 1)
      << logs.text();
  EXPECT_EQ(nextSeq().value(), 78 + kLostMarkMargin);
  // The job's events stay as they are, for a replay.
  EXPECT_EQ(s->EventsSince(100).size(), 1u);
}

// Counts the writes of index.json.
class IndexWriteCounter : public FileOps {
 public:
  std::atomic<int> writes{0};
  Status rename(const std::string& from, const std::string& to) override {
    if (to.ends_with("/index.json")) ++writes;
    return FileOps::rename(from, to);
  }
};

TEST_F(JobStoreTest, IndexIsWrittenOnceForManyChangesAndWholeFromClose) {
  IndexWriteCounter ops;
  auto s = NewJobStore(dir, clock, ops, std::chrono::hours(1)).value();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "j-" + std::to_string(i);
    ASSERT_TRUE(s->Create(job(id, "r-" + std::to_string(i))).has_value());
    ASSERT_TRUE(s->Update(id, [](JobRecord& r) { r.status = "running"; }).has_value());
    ASSERT_TRUE(s->FindByRequestID("r-" + std::to_string(i))->has_value());
  }
  EXPECT_EQ(ops.writes.load(), 0) << "changes wait for the writer";
  EXPECT_TRUE(s->FlushIndex());
  EXPECT_EQ(ops.writes.load(), 1);
  EXPECT_TRUE(s->FlushIndex());
  EXPECT_EQ(ops.writes.load(), 1) << "nothing new to write";
  expectIndexMatchesFiles(*s);

  ASSERT_TRUE(s->Update("j-3", [](JobRecord& r) { r.status = "completed"; }).has_value());
  s->Close();
  EXPECT_EQ(ops.writes.load(), 2);
  EXPECT_EQ(indexOnDisk(*s)[3].at("status").as_string(), "completed");
  // Once closed, every change is written at once.
  ASSERT_TRUE(s->Update("j-4", [](JobRecord& r) { r.status = "failed"; }).has_value());
  EXPECT_EQ(ops.writes.load(), 3);
  expectIndexMatchesFiles(*s);

  // With a short delay the writer catches up by itself.
  s.reset();
  s = NewJobStore(dir, clock, ops, std::chrono::milliseconds(10)).value();
  ASSERT_TRUE(s->Update("j-5", [](JobRecord& r) { r.status = "cancelled"; }).has_value());
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = testing::readFile(dir + "/index.json").find("\"cancelled\"") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

// A child process runs a job (it is "running" with its progress stored) and
// is killed with SIGKILL at a random moment. The next start fails the job,
// however young, with an error numbered above every number the child handed
// out, and the index matches the files whatever index.json held.
TEST_F(JobStoreTest, AJobRunningWhenItsProcessWasKilledFailsAtTheNextStart) {
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  std::mt19937 rng(777);
  std::uniform_int_distribution<int> delayUs(0, 20000);
  int64_t highest = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string id = "j-run-" + std::to_string(round);
    int nums[2];
    ASSERT_EQ(::pipe(nums), 0);
    pid_t pid = forkNumberingChild(
        dir, nums[1],
        [&](JobStore& s) {
          JobRecord r = job(id, "r-" + id);
          r.status = "running";
          r.created_at = jobTimestampNow();
          if (!s.Create(r)) _exit(4);
        },
        [&](JobStore& s, int64_t n) {
          (void)s.Update(id, [&](JobRecord& j) {
            j.last_event_seq = n;
            j.events.push_back(JobEvent{n, "progress", "analyzing", jobTimestampNow()});
          });
        });
    ASSERT_GE(pid, 0);
    ::close(nums[1]);
    auto readOne = [&](int64_t& n) { return ::read(nums[0], &n, sizeof n) == sizeof n; };
    int64_t n = 0;
    ASSERT_TRUE(readOne(n)) << "the child ran its job";
    highest = std::max(highest, n);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ASSERT_TRUE(killAndReap(pid));
    while (readOne(n)) highest = std::max(highest, n);
    ::close(nums[0]);

    seqCounter.store(0);
    LogCapture logs;
    auto s = open();
    EXPECT_EQ(s->Get(id)->status, "running");
    EXPECT_EQ(s->FailStaleRunning(), 1);
    auto r = s->Get(id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "failed");
    EXPECT_EQ(r->error_code, "stale");
    EXPECT_EQ(r->events.back().type, "error");
    EXPECT_GT(r->events.back().seq, highest);
    EXPECT_EQ(logs.count("[job-store] Marked stale running job " + id + " as failed"), 1);
    // The phone resuming from the highest number it saw gets the failure
    // (after any progress stored but never reported), and the failures of
    // the earlier rounds, which no link has carried to it yet.
    auto unseen = s->EventsSince(highest);
    ASSERT_FALSE(unseen.empty());
    EXPECT_EQ(unseen.back().event.type, "error");
    EXPECT_EQ(unseen.back().event.sent_seq, SentSeq::notSent());
    for (const replayEvent& e : unseen) {
      if (e.record->job_id == id) continue;
      EXPECT_EQ(e.event.type, "error") << e.record->job_id;
      EXPECT_EQ(e.event.sent_seq, SentSeq::notSent()) << e.record->job_id;
    }
    EXPECT_EQ(std::count_if(unseen.begin(), unseen.end(),
                            [](const replayEvent& e) { return e.event.type == "error"; }),
              round + 1);
    EXPECT_EQ(logs.count("skipping corrupt job file"), 0) << logs.text();
    expectIndexMatchesFiles(*s);
  }
}

}  // namespace
}  // namespace quillor
