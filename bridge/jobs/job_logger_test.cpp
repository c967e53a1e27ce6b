/*
 * Tests the job trace log end to end through a real folder and a fake clock. Each case opens a
 * logger with NewJobLoggerIn in a temporary folder and reads the written file back, checking line
 * shape, cutting of long texts, escaping, rotation, appending across reopenings, concurrent
 * writers, and failure reporting. Whenever a test edits jobs.log from outside, it first resets the
 * logger, because the logger keeps the file's size in memory and only reads it when the file is
 * opened.
 */
#include "bridge/jobs/job_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text_format.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;

class JobLoggerTest : public ::testing::Test {
 protected:
  // Moves the wall clock 1.25 s forward, so every filled-in time stamp ends in ".25Z" and shows
  // that trailing zeros are dropped from the fraction.
  void SetUp() override { clock.setWall(clock.wallNow() + 1250ms); }

  // On failure this records a failed expectation and returns nullptr, so the calling test stops at
  // its first use of the logger.
  std::shared_ptr<JobLogger> open() {
    auto l = NewJobLoggerIn(dir(), clock);
    EXPECT_TRUE(l.has_value()) << l.error().message();
    return l ? *l : nullptr;
  }
  std::string dir() { return tmp.file("logs"); }
  std::string logPath() { return dir() + "/jobs.log"; }
  std::string content() { return testing::readFile(logPath()); }
  // Returns -1 for a missing file, so a size check also fails when a rotation left no file behind.
  int64_t size(const std::string& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<int64_t>(n);
  }

  TempDir tmp;
  FakeClock clock;
};

TEST_F(JobLoggerTest, EntriesHaveTheirKeysAndOmissions) {
  auto l = open();
  l->LogSubmit("t-1", "r-1", "web_search", "q <x>");
  l->LogAccepted("t-1", "r-1", "j-1");
  l->LogProgress("t-1", "j-1", "searching", "");
  l->LogError("t-1", "j-1", "internal", "boom");
  l->LogClientAck("http", "j-1");
  l->LogDelivered("http", "j-1");
  l->LogResultPersisted("t-1", "j-1");
  l->LogResearchStart("t-1", "j-1");
  l->LogResearchEnd("t-1", "j-1", "multi-backend", 1500);
  l->LogDeliveryAttempt("t-1", "j-1", 42);
  l->LogWSEvent("", "out", "ws.welcome");
  traceEntry own;
  own.ts = "2020-01-01T00:00:00Z";
  own.stage = "custom";
  l->log(own);

  const std::string ts = R"({"ts":"2026-01-01T00:00:01.25Z",)";
  const std::vector<std::string> want = {
      ts + R"("trace_id":"t-1","request_id":"r-1","stage":"submit",)"
           R"("details":{"query":"q \u003cx\u003e","type":"web_search"}})",
      ts + R"("trace_id":"t-1","request_id":"r-1","job_id":"j-1","stage":"accepted"})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"progress",)"
           R"("details":{"detail":"","step":"searching"}})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"error",)"
           R"("details":{"error_code":"internal","message":"boom"}})",
      ts + R"("trace_id":"http","job_id":"j-1","stage":"client_ack"})",
      ts + R"("trace_id":"http","job_id":"j-1","stage":"delivered"})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"result_persisted"})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"research_start",)"
           R"("details":{"backend":"multi-backend"}})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"research_end",)"
           R"("details":{"backend":"multi-backend","duration_ms":1500}})",
      ts + R"("trace_id":"t-1","job_id":"j-1","stage":"delivery_attempt",)"
           R"("details":{"channel":"ws","seq":42}})",
      ts +
          R"("trace_id":"","stage":"ws_event","details":{"direction":"out","msg_type":"ws.welcome"}})",
      R"({"ts":"2020-01-01T00:00:00Z","trace_id":"","stage":"custom"})",
  };
  EXPECT_EQ(testing::splitLines(content()), want);
  // The last line also ends in a line feed, so an appended line always starts on a line of its
  // own.
  EXPECT_EQ(content().back(), '\n');
}

// Each cut keeps at most the limit in bytes and backs off to the start of a UTF-8 sequence. For
// 198 'a' followed by a 3-byte character and 'z', a cut at 200 would land inside that character
// (bytes 198 to 200), so only the 198 'a' are kept. Text that is exactly at the limit is not cut.
TEST_F(JobLoggerTest, CutsCountBytesAndNeverSplitACharacter) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const std::string a200(200, 'a');
  const std::string a199(199, 'a');
  const Case cases[] = {
      {a200, 200, a200},
      {a200 + "b", 200, a200 + "..."},
      {std::string(600, 'm'), 500, std::string(500, 'm') + "..."},
      {a199 + "\xc3\xa9" + "x", 200, a199 + "..."},  // é across the limit
      {a199 + "\xe2\x82\xac", 200, a199 + "..."},    // € across the limit
      {std::string(198, 'a') + "\xe2\x82\xac" + "z", 200, std::string(198, 'a') + "..."},
      {"", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.limit), c.want);

  auto l = open();
  // Checks that LogSubmit applies the same 200-byte cut to the query: the 2-byte character at
  // bytes 199 and 200 is dropped whole.
  l->LogSubmit("t", "", "chat_message", a199 + "\xc3\xa9tail");
  auto v = parseJson(testing::splitLines(content()).at(0));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("details").at("query").as_string(), a199 + "...");
}

// A query or a detail from the phone holds nothing that ends a line or
// turns it around for a reader of the trace log, and reads back the same.
TEST_F(JobLoggerTest, TextsFromThePhoneCannotForgeALine) {
  auto l = open();
  const std::string query = "q\u0085{\"ts\":\"forged\"}\u2028\u202e\r\n\x1b[2J";
  l->LogSubmit("t-1", "r-1", "web_search", query);
  l->LogProgress("t-1", "j-1", "searching", "d\u0085\u2067x\u2069");
  // Splitting at every kind of line break, not only at line feeds, makes a break that slipped
  // through unescaped show up as a third line.
  const std::vector<std::string> lines = testing::splitAtEveryLineBreak(content());
  ASSERT_EQ(lines.size(), 2u) << content();
  EXPECT_NE(lines[0].find(R"(q\u0085{\"ts\":\"forged\"}\u2028\u202e\r\n\u001b[2J)"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"(d\u0085\u2067x\u2069)"), std::string::npos) << lines[1];
  auto v = parseJson(lines[0]);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->at("details").at("query").as_string(), query);
}

// Builds lines of an exact byte length by varying only the stage. If a line with a 10-byte stage
// is `base` bytes long, a stage of 10 + 60 - base bytes gives a 60-byte line. The file is then
// padded to a set size with truncate.
TEST_F(JobLoggerTest, RotatesAtTheBoundary) {
  // Measure the length of one entry of a given stage.
  auto lineOf = [&](size_t stageLen) {
    traceEntry e;
    e.ts = "2026-01-01T00:00:00Z";
    e.stage = std::string(stageLen, 's');
    return e;
  };
  auto l = open();
  l->log(lineOf(10));
  const int64_t base = size(logPath());
  ASSERT_GT(base, 0);
  // The logger is closed before truncate so that the next open counts the padded size.
  l.reset();
  auto sized = [&](int64_t bytes) { ASSERT_EQ(::truncate(logPath().c_str(), bytes), 0); };
  const size_t stage60 = static_cast<size_t>(10 + 60 - base);
  const size_t stage61 = stage60 + 1;

  // Sixty bytes short: a 60-byte line fits exactly.
  sized(JobLogger::kMaxBytes - 60);
  l = open();
  l->log(lineOf(stage60));
  EXPECT_EQ(size(logPath()), JobLogger::kMaxBytes);
  EXPECT_FALSE(std::filesystem::exists(logPath() + ".1"));
  l.reset();

  // A 61-byte line rotates first and lands in a new, empty file.
  sized(JobLogger::kMaxBytes - 60);
  l = open();
  l->log(lineOf(stage61));
  EXPECT_EQ(size(logPath()), 61);
  // The full file moved to jobs.log.1 unchanged, and the 61-byte line went to the new jobs.log.
  EXPECT_EQ(size(logPath() + ".1"), JobLogger::kMaxBytes - 60);
  EXPECT_FALSE(std::filesystem::exists(logPath() + ".2"));

  // With .1 to .4 present, the oldest is dropped and the rest move up.
  l.reset();
  // These overwrite the .1 left by the previous step and add .2 to .4, so each file's content
  // shows where it moved.
  for (int n = 1; n <= 4; ++n) {
    testing::writeFile(logPath() + "." + std::to_string(n), "old" + std::to_string(n));
  }
  // At exactly kMaxBytes, any further line triggers a rotation.
  sized(JobLogger::kMaxBytes);
  l = open();
  l->LogWSEvent("", "in", "job.ack");
  EXPECT_EQ(testing::readFile(logPath() + ".2"), "old1");
  EXPECT_EQ(testing::readFile(logPath() + ".3"), "old2");
  EXPECT_EQ(testing::readFile(logPath() + ".4"), "old3");
  EXPECT_FALSE(std::filesystem::exists(logPath() + ".5"));
  EXPECT_EQ(size(logPath() + ".1"), JobLogger::kMaxBytes);
  EXPECT_EQ(testing::splitLines(content()).size(), 1u);
}

TEST_F(JobLoggerTest, RestartAppendsAndCountsTheOldSize) {
  auto l = open();
  l->LogDelivered("t", "j-1");
  l.reset();
  const std::string first = content();
  l = open();
  l->LogDelivered("t", "j-2");
  // rfind with start 0 is true only when the file still begins with the first run's line, which
  // means reopening appends and does not truncate.
  EXPECT_EQ(content().rfind(first, 0), 0u);
  EXPECT_EQ(testing::splitLines(content()).size(), 2u);

  // The old size counts toward the limit: a file already at the limit
  // rotates on the next line.
  l.reset();
  // Grows the file from outside while the logger is closed, so only the size read at opening can
  // trigger the rotation.
  ASSERT_EQ(::truncate(logPath().c_str(), JobLogger::kMaxBytes), 0);
  l = open();
  l->LogDelivered("t", "j-3");
  EXPECT_EQ(size(logPath() + ".1"), JobLogger::kMaxBytes);
  EXPECT_EQ(testing::splitLines(content()).size(), 1u);
}

// 8 threads writing 200 lines each must leave 1600 lines that all parse; a line cut by another
// thread's write would fail to parse.
TEST_F(JobLoggerTest, ConcurrentWritersNeverInterleave) {
  auto l = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        l->LogProgress("t-" + std::to_string(t), "j", "step", std::string(150, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto ls = testing::splitLines(content());
  ASSERT_EQ(ls.size(), 1600u);
  for (const auto& line : ls) ASSERT_TRUE(parseJson(line).has_value()) << line;
}

TEST_F(JobLoggerTest, FailuresGoToTheBridgeLog) {
  auto l = open();
  l->LogDelivered("t", "j-1");
  // The folder vanishes: the next rotation cannot reopen the file, and the
  // line after that cannot be written.
  std::filesystem::remove_all(dir());
  LogCapture logs;
  {
    traceEntry big;
    big.stage = std::string(static_cast<size_t>(JobLogger::kMaxBytes), 'x');
    l->log(big);
  }
  // Exactly one reopen error and one write error are expected: the failed rotation is reported,
  // and then the line it was for is reported as not written.
  EXPECT_EQ(logs.count("[job-logger] reopen error: open " + logPath() + ": "), 1) << logs.text();
  EXPECT_EQ(logs.count("[job-logger] write error: "), 1) << logs.text();
  // A short line after that needs no rotation; it cannot be written either.
  l->LogDelivered("t", "j-2");
  EXPECT_EQ(logs.count("[job-logger] reopen error: "), 1);
  EXPECT_EQ(logs.count("[job-logger] write error: "), 2);

  // Opening fails with the path.
  testing::writeFile(tmp.file("plain"), "x");
  auto bad = NewJobLoggerIn(tmp.file("plain") + "/logs", clock);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message().rfind("mkdir ", 0), 0u) << bad.error().message();
  // An empty HOME makes NewJobLogger fail before it touches the disk. The HOME set next shows how
  // the path is built from it.
  testing::ScopedEnv noHome("HOME", "");
  auto none = NewJobLogger(clock);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message().rfind("home dir: ", 0), 0u);
  testing::ScopedEnv home("HOME", tmp.path());
  auto real = NewJobLogger(clock);
  ASSERT_TRUE(real.has_value());
  EXPECT_EQ((*real)->path(), tmp.path() + "/Library/Logs/QUILLOR/jobs.log");
}

}  // namespace
}  // namespace quillor
