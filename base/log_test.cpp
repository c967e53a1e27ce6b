/*
 * Tests the line format and the Logger through its stderr sink, a replacement descriptor and files
 * in temporary folders. Capture installs a mutex-guarded string as a logger's stderr sink and
 * restores descriptor 2 when it goes away; messageOf strips the prefix so checks can compare
 * messages alone. SetupLogFileTest points HOME at a temporary folder, clears the three log file
 * variables and fixes the umask, so path choice and file modes do not depend on the machine. Cases
 * cover escaping of hostile text, path fallback, appending, rotation, failures and concurrent
 * writers.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/text_format.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::ScopedEnv;

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::readFile;
using testing::splitAtEveryLineBreak;
using testing::splitLines;
using ::testing::StartsWith;
using testing::TempDir;
using testing::writeFile;

// Collects what a logger writes to its stderr destination.
class Capture {
 public:
  // The sink runs under the logger's lock, but text() may be called from another thread, so the
  // captured text has its own mutex; the lambda holds this, so the Capture must outlive any
  // logging through it.
  explicit Capture(Logger& logger) : logger_(logger) {
    logger_.setStderrSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu_);
      text_.append(line);
    });
  }
  // setStderrFd also clears the sink, so the logger stops calling back into this destroyed object,
  // which matters most for Logger::global().
  ~Capture() { logger_.setStderrFd(2); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }

 private:
  Logger& logger_;
  std::mutex mu_;
  std::string text_;
};

// The message of a log line: what follows "file.cpp:123: ".
std::string messageOf(const std::string& line) {
  // The first ": " follows the line number, since the colons in the time are followed by digits:
  // "2026/01/02 03:04:05 b.cpp:1: hi" yields "hi"; a line without one is returned whole.
  size_t sep = line.find(": ");
  return sep == std::string::npos ? line : line.substr(sep + 2);
}

const std::string kDateTimeRe = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
const std::string kPrefixRe = kDateTimeRe + " [a-z_]+\\.cpp:[0-9]+: ";

TEST(LogLine, FormatsDateTimeBaseNameAndOneLineFeed) {
  // UTC plus tzset makes localtime_r in formatLogLine give exactly the fields written in the
  // expectations, whatever the machine's zone.
  ScopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  // The 999 milliseconds check that the fraction is dropped: the expected seconds stay 05.
  const auto t1 =
      sys_days{year{2026} / 1 / 2} + hours(3) + minutes(4) + seconds(5) + milliseconds(999);
  const auto t2 = sys_days{year{2025} / 12 / 31} + hours(23) + minutes(59) + seconds(59);
  constexpr LineFeeds kKept = LineFeeds::kKept;
  struct Case {
    system_clock::time_point t;
    std::string file;
    int line;
    std::string msg;
    std::string want;
    LineFeeds feeds = LineFeeds::kEscaped;
  };
  // A full path reduced to its base name, one trailing line feed not doubled, an empty message
  // still getting its prefix and line feed, then escaped and kept line feeds, and other characters
  // escaped in both modes.
  const Case cases[] = {
      {t1, "/work/main/base/log.cpp", 42, "[link] hi",
       "2026/01/02 03:04:05 log.cpp:42: [link] hi\n"},
      {t2, "main.cpp", 7, "[link] ends\n", "2025/12/31 23:59:59 main.cpp:7: [link] ends\n"},
      {t1, "a/b.cpp", 1, "", "2026/01/02 03:04:05 b.cpp:1: \n"},
      // A message is one line unless it spans lines on purpose.
      {t1, "b.cpp", 1, "two\n\n", "2026/01/02 03:04:05 b.cpp:1: two\\n\n"},
      {t1, "b.cpp", 1, "mid\nline", "2026/01/02 03:04:05 b.cpp:1: mid\\nline\n"},
      {t1, "b.cpp", 1, "two\n\n", "2026/01/02 03:04:05 b.cpp:1: two\n\n", kKept},
      {t1, "b.cpp", 1, "mid\nline", "2026/01/02 03:04:05 b.cpp:1: mid\nline\n", kKept},
      // Whatever else it holds, nothing in it ends the line early or turns
      // it around, on purpose or not.
      {t1, "b.cpp", 1, "[api] to /x\u0085\u202e\u2028\xff",
       R"(2026/01/02 03:04:05 b.cpp:1: [api] to /x\u0085\u202e\u2028\xff)"
       "\n"},
      {t1, "b.cpp", 1, "[x] a\r\u2029b\n\u2066c",
       R"(2026/01/02 03:04:05 b.cpp:1: [x] a\r\u2029b)"
       "\n"
       R"(\u2066c)"
       "\n",
       kKept},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatLogLine(c.t, c.file, c.line, c.msg, c.feeds), c.want) << c.msg;
  }
  // Unsetting TZ and calling tzset again keeps the cached UTC zone from reaching later tests.
  env.set("TZ", std::nullopt);
  ::tzset();
}

TEST(LogLine, QlogAndLogAtWriteToTheGlobalLogger) {
  Capture cap(Logger::global());
  // The QLOG call sits on the next line, so its expected line number is computed here instead of
  // written out.
  const int line = __LINE__ + 1;
  QLOG("[link] Listening on {} ({})", 8436, "loopback");
  // The full path must come out as forwarder.cpp, and the trailing line feed must not leave an
  // empty line.
  logAt("/some/where/forwarder.cpp", 99, "[ext:fs] forwarded\n");

  std::vector<std::string> lines = splitLines(cap.text());
  ASSERT_EQ(lines.size(), 2u) << cap.text();
  EXPECT_THAT(lines[0], MatchesRegex(kDateTimeRe + " log_test\\.cpp:" + std::to_string(line) +
                                     ": \\[link\\] Listening on 8436 \\(loopback\\)"));
  EXPECT_THAT(lines[1], MatchesRegex(kDateTimeRe + " forwarder\\.cpp:99: \\[ext:fs\\] forwarded"));
}

// A text from outside that a caller formats into its message unescaped
// still leaves one line, in both outputs; a message that spans lines on
// purpose keeps only its own line feeds.
TEST(LogLine, NoTextInAMessageEndsItsLineEarlyOrTurnsItAround) {
  TempDir dir;
  ScopedEnv env;
  // The path comes from the environment so setupLogFile writes into the temporary folder; Capture
  // is installed first, so the "Logging to" line appears in both outputs.
  env.set("QUILLOR_LOG_FILE", dir.file("redo.log"));
  Logger logger;
  Capture cap(logger);
  setupLogFile(logger);
  // forged looks like a whole log line; if any character before it broke the line, it would show
  // up as a line of its own.
  const std::string forged = "2026/12/16 07:45:00 main.cpp:229: [link] Phone connected";
  const std::string hostile[] = {
      "x\u0085" + forged, "x\u2028" + forged, "x\u2029" + forged,
      "x\r" + forged,     "x\n" + forged,     "x\v" + forged,
      "x\f" + forged,     "x\x1c" + forged,   "\u009b2J\u202e" + forged,
      "x\x85" + forged,
  };
  for (const std::string& h : hostile) {
    logger.log(__FILE__, __LINE__, "[api] BLOCKED unauthenticated request from {} to {}",
               "192.0.2.1:9", h);
  }
  // The trace's own trailing line feed is the one formatLogLine drops, so this message makes
  // exactly three lines.
  logger.logLines(__FILE__, __LINE__, "[job-exec] PANIC in job {}: {}\n{}", "j-1",
                  logSafe("a\u2028b"), "frame 0\nframe 1\n");
  for (const std::string& out : {cap.text(), readFile(dir.file("redo.log"))}) {
    std::vector<std::string> lines = splitAtEveryLineBreak(out);
    // "[link] Logging to ...", one line per hostile text, and the three
    // lines of the message that spans them.
    ASSERT_EQ(lines.size(), 1 + std::size(hostile) + 3) << out;
    for (size_t i = 1; i <= std::size(hostile); ++i) {
      EXPECT_THAT(lines[i], MatchesRegex(kPrefixRe + "\\[api\\] BLOCKED .*Phone connected"));
      // Neither of these byte sequences from the hostile texts may survive unescaped in any line.
      EXPECT_EQ(lines[i].find("\u202e"), std::string::npos);
      EXPECT_EQ(lines[i].find("\xc2\x9b"), std::string::npos);
    }
    // Text the caller passed through logSafe appears as its escape, while the kept line feeds
    // split the trace into its frames.
    EXPECT_THAT(lines[std::size(hostile) + 1],
                MatchesRegex(kPrefixRe + R"(\[job-exec\] PANIC in job j-1: a\\u2028b)"));
    EXPECT_EQ(lines[std::size(hostile) + 2], "frame 0");
    EXPECT_EQ(lines[std::size(hostile) + 3], "frame 1");
  }
}

TEST(LogLine, StderrDestinationCanBeAnotherDescriptor) {
  TempDir dir;
  // The logger does not own the descriptor, so the test closes it after the last write.
  int fd = ::open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Logger logger;
  logger.setStderrFd(fd);
  logger.write("x.cpp", 3, "[link] one");
  logger.write("x.cpp", 4, "[link] two\n");
  ::close(fd);
  std::vector<std::string> lines = splitLines(readFile(dir.file("err.txt")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], MatchesRegex(kPrefixRe + "\\[link\\] one"));
  EXPECT_EQ(messageOf(lines[1]), "[link] two");
}

TEST(EnvWithFallback, EmptyCountsAsUnset) {
  struct Case {
    std::optional<std::string> primary, fallback;
    std::string want;
  };
  // An empty primary falls through to the fallback just like an unset one; with neither usable the
  // result is empty.
  const Case cases[] = {
      {"a", "b", "a"},
      {"", "b", "b"},
      {std::nullopt, "b", "b"},
      {"", "", ""},
      {std::nullopt, std::nullopt, ""},
      {"a", std::nullopt, "a"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("QLOG_TEST_PRIMARY", c.primary);
    env.set("QLOG_TEST_FALLBACK", c.fallback);
    EXPECT_EQ(envWithFallback("QLOG_TEST_PRIMARY", "QLOG_TEST_FALLBACK"), c.want)
        << c.primary.value_or("<unset>") << " / " << c.fallback.value_or("<unset>");
  }
}

class SetupLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME points at a temporary folder so the default path lands there; the three log variables
    // are cleared so the host's values cannot choose the path.
    env_.set("HOME", home_.path());
    env_.set("QUILLOR_LOG_FILE", std::nullopt);
    env_.set("TOLVA_LOG_FILE", std::nullopt);
    env_.set("KESTRUNE_LOG_FILE", std::nullopt);
    // With umask 022 the expected modes 0644 and 0755 hold whatever umask the runner had; TearDown
    // restores the old one.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override { ::umask(oldUmask_); }

  TempDir home_;
  ScopedEnv env_;
  mode_t oldUmask_ = 0;
};

TEST_F(SetupLogFileTest, ChoosesThePathFromEnvironmentOrHome) {
  struct Case {
    const char* name;
    std::optional<std::string> quillor, tolva, kestrune;
    std::string want;  // relative to home
  };
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, std::nullopt, "Library/Logs/QUILLOR/redo.log"},
      {"quillor", "q.log", "t.log", "k.log", "q.log"},
      {"tolva when quillor empty", "", "t.log", "k.log", "t.log"},
      {"kestrune when both empty", "", "", "k.log", "k.log"},
      {"kestrune alone", std::nullopt, std::nullopt, "k.log", "k.log"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Unset and empty values pass through unchanged so the empty-as-unset fallback is exercised;
    // other values become paths under home.
    auto abs = [&](const std::optional<std::string>& v) -> std::optional<std::string> {
      if (!v || v->empty()) return v;
      return home_.file(*v);
    };
    env.set("QUILLOR_LOG_FILE", abs(c.quillor));
    env.set("TOLVA_LOG_FILE", abs(c.tolva));
    env.set("KESTRUNE_LOG_FILE", abs(c.kestrune));
    const std::string path = home_.file(c.want);

    Logger logger;
    Capture cap(logger);
    setupLogFile(logger);
    EXPECT_TRUE(logger.hasFile());
    logger.write("t.cpp", 1, "[link] after");

    const std::string want = "[link] Logging to " + path;
    std::vector<std::string> err = splitLines(cap.text());
    std::vector<std::string> file = splitLines(readFile(path));
    // Both outputs hold the confirmation and the "[link] after" line, and the file must match
    // stderr line for line.
    ASSERT_EQ(err.size(), 2u) << cap.text();
    EXPECT_EQ(messageOf(err[0]), want);
    ASSERT_EQ(file.size(), 2u) << readFile(path);
    EXPECT_EQ(file, err);  // the same lines, in the same order

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ::unlink(path.c_str());
  }
  struct stat st;
  // The default case's folder remains after the loop and must have been created with mode 0755.
  ASSERT_EQ(::stat((home_.path() + "/Library/Logs/QUILLOR").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(SetupLogFileTest, AppendsToAnExistingFile) {
  const std::string path = home_.file("app.log");
  writeFile(path, "earlier line\n");
  env_.set("QUILLOR_LOG_FILE", path);
  {
    Logger logger;
    Capture cap(logger);
    setupLogFile(logger);
    logger.write("t.cpp", 2, "[link] first");
  }
  {
    Logger logger;
    Capture cap(logger);
    setupLogFile(logger);
    logger.write("t.cpp", 3, "[link] second");
  }
  std::vector<std::string> lines = splitLines(readFile(path));
  // Five lines: the earlier line, then a confirmation and a message from each logger, so neither
  // open truncated the file.
  ASSERT_EQ(lines.size(), 5u) << readFile(path);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(messageOf(lines[2]), "[link] first");
  EXPECT_EQ(messageOf(lines[4]), "[link] second");
}

TEST_F(SetupLogFileTest, TheLogFileIsRotatedAt10MiBKeepingFourOldFiles) {
  const std::string path = home_.file("redo.log");
  env_.set("QUILLOR_LOG_FILE", path);
  // Old files .1 to .4 hold old1 to old4; after one rotation each moves up a number, old4 falls
  // off the end and no .5 appears.
  for (int n = 1; n <= 4; ++n) writeFile(path + "." + std::to_string(n), "old" + std::to_string(n));
  // Room for a few bytes only: the first line rotates the file.
  writeFile(path, "");
  // 10'485'760 is 10 MiB, so only 10 bytes of room remain, fewer than the confirmation line needs,
  // and the first write rotates.
  ASSERT_EQ(::truncate(path.c_str(), 10'485'760 - 10), 0);

  Logger logger;
  Capture cap(logger);
  setupLogFile(logger);
  ASSERT_TRUE(logger.hasFile());
  logger.write("t.cpp", 1, "[link] after");

  std::vector<std::string> lines = splitLines(readFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(messageOf(lines[0]), "[link] Logging to " + path);
  struct stat st;
  ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
  // The file as it was before rotation, at its full size, has become .1.
  EXPECT_EQ(st.st_size, 10'485'760 - 10);
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(readFile(path + "." + std::to_string(n)), "old" + std::to_string(n - 1));
  }
  EXPECT_NE(::stat((path + ".5").c_str(), &st), 0);
}

TEST_F(SetupLogFileTest, FailuresLeaveStderrOnly) {
  struct Case {
    const char* name;
    std::function<void(ScopedEnv&)> arrange;
    std::string wantPrefix;
  };
  // An environment path inside a folder that does not exist; the last assertion checks that this
  // folder was not created.
  const std::string missing = home_.path() + "/missing/dir/bridge.log";
  const std::string logDirPath = home_.path() + "/Library/Logs/QUILLOR";
  // A regular file named Library blocks creating the default folder, and an empty HOME must fail
  // the same way as an unset one.
  const Case cases[] = {
      {"environment path in a missing folder",
       [&](ScopedEnv& e) { e.set("QUILLOR_LOG_FILE", missing); },
       "[link] Cannot open log file " + missing + ": open " + missing + ": "},
      {"no home folder", [&](ScopedEnv& e) { e.set("HOME", std::nullopt); },
       "[link] Cannot determine home dir, logging to stderr only: "},
      {"empty home folder", [&](ScopedEnv& e) { e.set("HOME", ""); },
       "[link] Cannot determine home dir, logging to stderr only: "},
      {"log folder cannot be created",
       [&](ScopedEnv&) { writeFile(home_.file("Library"), "not a folder"); },
       "[link] Cannot create log dir " + logDirPath + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    c.arrange(env);
    Logger logger;
    Capture cap(logger);
    setupLogFile(logger);
    // Each failure leaves no file, yet the logger keeps writing to stderr, with the failure itself
    // as the first line.
    EXPECT_FALSE(logger.hasFile());
    logger.write("t.cpp", 1, "[link] still here");
    std::vector<std::string> lines = splitLines(cap.text());
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_THAT(messageOf(lines[0]), StartsWith(c.wantPrefix));
    EXPECT_GT(messageOf(lines[0]).size(), c.wantPrefix.size());  // the cause is named
    EXPECT_EQ(messageOf(lines[1]), "[link] still here");
  }
  struct stat st;
  EXPECT_NE(::stat((home_.path() + "/missing").c_str(), &st), 0)
      << "a folder named by the environment must not be created";
}

TEST_F(SetupLogFileTest, ConcurrentLinesStayWholeInBothOutputs) {
  const std::string errPath = home_.file("stderr.txt");
  const std::string logPath = home_.file("both.log");
  env_.set("QUILLOR_LOG_FILE", logPath);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(errFd, 0);

  constexpr int kThreads = 2;
  constexpr int kLines = 2000;
  // Long enough that an unguarded writer would show torn lines.
  const std::string pad[kThreads] = {std::string(300, 'a'), std::string(300, 'b')};
  {
    Logger logger;
    logger.setStderrFd(errFd);
    setupLogFile(logger);
    ASSERT_TRUE(logger.hasFile());
    // The latch releases both threads together, so their writes overlap as much as possible.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines; ++i) logger.log("w.cpp", 1, "[link] t{} n{} {}", t, i, pad[t]);
      });
    }
    // Threads are joined inside the block, before the logger and its file are destroyed at its
    // end.
    for (auto& th : threads) th.join();
  }
  ::close(errFd);

  for (const std::string& path : {errPath, logPath}) {
    SCOPED_TRACE(path);
    std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    EXPECT_THAT(messageOf(lines[0]), StartsWith("[link] Logging to "));
    // Per-thread counters check that each thread's lines appear in the order it logged them.
    int next[kThreads] = {0, 0};
    const ::testing::Matcher<std::string> dateTime = MatchesRegex(kDateTimeRe);
    for (size_t i = 1; i < lines.size(); ++i) {
      int t = -1, n = -1;
      ASSERT_EQ(std::sscanf(messageOf(lines[i]).c_str(), "[link] t%d n%d", &t, &n), 2) << lines[i];
      ASSERT_TRUE(t == 0 || t == 1) << lines[i];
      ASSERT_EQ(n, next[t]++) << "lines of one thread out of order";
      // The whole line, prefix included: a torn write shows in either part.
      ASSERT_TRUE(dateTime.Matches(lines[i].substr(0, 19))) << lines[i];
      // The 19 characters checked above are "YYYY/MM/DD HH:MM:SS"; the rest must equal the
      // formatted line exactly, padding included.
      ASSERT_EQ(lines[i].substr(19), fmt::format(" w.cpp:1: [link] t{} n{} {}", t, n, pad[t]));
    }
  }
}

}  // namespace
}  // namespace quillor
