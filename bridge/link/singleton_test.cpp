/*
 * Checks the bridge singleton. It covers API-port parsing, PID-file reading, and process identity,
 * both against a fake /proc tree and a real spawned copy of sleep. It also covers lock
 * acquisition, release and takeover. The SingletonTest fixture points HOME at a temporary folder
 * so the lock and PID files are made there. Its options use a FakeClock, record signals instead of
 * sending them, and treat every pid as a bridge, so takeovers run without real waits or kills.
 * Several acquisitions run in one process; flock treats descriptors from separate open() calls
 * independently, so a second acquisition conflicts with the first.
 */
#include "bridge/link/singleton.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "common/paths.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

// Passed to posix_spawn so the spawned program gets the test's environment.
extern char** environ;

namespace quillor {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// ---- helpers ------------------------------------------------------------------

std::vector<Clock::Duration> repeated(int n, Clock::Duration d) {
  // The expected sleep list: n waits of d each.
  return std::vector<Clock::Duration>(static_cast<size_t>(n), d);
}

// ---- parseAPIPort -------------------------------------------------------------

TEST(ParseAPIPort, CommandLineThenEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::string env;  // QUILLOR_API_PORT; "" is unset
    int64_t want;
  };
  // The flag value goes through parseLeadingInt, which accepts a leading blank, a '+' and trailing
  // junk. A zero, negative or unparseable value is skipped and the search continues. A value past
  // 64 bits gives 0. The flag must match exactly, without a single dash or a glued number. The
  // environment is read only when no flag gives a value above 0.
  const Case cases[] = {
      {{"--api-port", "9000"}, "", 9000},
      {{"--api-port=9000"}, "", 9000},
      {{"--api-port", "9000x"}, "", 9000},
      {{"--api-port=9000x"}, "", 9000},
      {{"--api-port", " 9000"}, "", 9000},
      {{"--api-port", "+9000"}, "", 9000},
      {{"--agent-mode", "--api-port", "9000"}, "", 9000},
      {{"--api-port=9000"}, "7000", 9000},             // the command line wins
      {{"--agent-mode", "--api-port"}, "7000", 7000},  // a trailing flag is ignored
      {{"--api-port"}, "", 0},
      {{"--api-port", "-1", "--api-port", "8500"}, "", 8500},
      {{"--api-port=0", "--api-port=8500"}, "", 8500},
      {{"--api-port", "0"}, "", 0},
      {{"--api-port", "abc", "--api-port=7"}, "", 7},
      {{"--api-port=99999999999999999999"}, "", 0},  // beyond 64 bits
      {{"--api-port9000"}, "", 0},
      {{"-api-port", "9000"}, "", 0},
      {{"9000"}, "", 0},
      {{}, "8436", 8436},
      {{}, "8436abc", 8436},
      {{}, "abc", 0},
      {{}, "0", 0},
      {{}, "-5", 0},
      {{}, "", 0},
      {{"--api-port", "0"}, "8436", 8436},
  };
  for (const Case& c : cases) {
    auto env = [&](const std::string& name) {
      // Also checks that QUILLOR_API_PORT is the only variable looked up.
      EXPECT_EQ(name, "QUILLOR_API_PORT");
      return c.env;
    };
    EXPECT_EQ(parseAPIPort(c.args, env), c.want)
        << ::testing::PrintToString(c.args) << " env=" << c.env;
  }
}

TEST(ParseAPIPort, MainArgumentsSkipTheProgramName) {
  ScopedEnv env;
  env.set("QUILLOR_API_PORT", "8500");
  const char* withFlag[] = {"quillor-bridge", "--api-port", "9001", nullptr};
  // argc 3 covers the program name and the flag with its value; the terminating nullptr is not
  // counted.
  EXPECT_EQ(parseAPIPort(3, const_cast<char**>(withFlag)), 9001);
  // A program named like a number is not an argument.
  const char* noFlag[] = {"--api-port=1", nullptr};
  // With argc 1 the only element is the program name, so it is skipped and the environment's 8500
  // wins.
  EXPECT_EQ(parseAPIPort(1, const_cast<char**>(noFlag)), 8500);
}

// ---- PID file and process identity --------------------------------------------

TEST(ReadPIDFile, TrimsAndReadsALeadingNumber) {
  TempDir dir;
  struct Case {
    std::optional<std::string> content;  // none: no file
    int64_t want;
  };
  // Blanks are trimmed at both ends and a leading number is read. -1 comes back as is: rejecting
  // it is left to acquirePIDFile, which never signals a pid ≤ 0. An empty file, a file without
  // digits and a missing file give 0.
  const Case cases[] = {
      {"4242\n", 4242},  {"4242\n  \t\n", 4242}, {"  \n 4242 ", 4242},
      {"4242abc", 4242}, {"-1\n", -1},           {"", 0},
      {"abc\n", 0},      {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("bridge.pid");
    ::unlink(path.c_str());
    if (c.content) writeFile(path, *c.content);
    EXPECT_EQ(readPIDFile(path), c.want) << c.content.value_or("<no file>");
  }
  // Reading a directory fails, and a failed read gives 0.
  EXPECT_EQ(readPIDFile(dir.path()), 0) << "a folder is unreadable as a PID file";
}

TEST(BridgeIdentity, ProgramPath) {
  struct Case {
    std::string path;
    bool want;
  };
  // One trailing " (deleted)" is stripped, then the last path component must equal the name
  // exactly. "quillor-bridge.bak" and a folder named quillor-bridge therefore do not count.
  const Case cases[] = {
      {"/usr/local/bin/quillor-bridge", true},
      {"quillor-bridge", true},
      {"/opt/q/quillor-bridge (deleted)", true},
      {"/opt/q/quillor-bridge-old", false},
      {"/opt/q/quillor-bridge.bak (deleted)", false},
      {"/opt/q/my-quillor-bridge", false},
      {"/opt/quillor-bridge/sh", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBridgeProgramPath(c.path), c.want) << c.path;
}

TEST(BridgeIdentity, ExeDecidesAndCmdlineStandsInWhenItIsUnreadable) {
  TempDir proc;
  struct Case {
    pid_t pid;
    std::optional<std::string> exe;      // symlink target
    std::optional<std::string> cmdline;  // NUL-separated
    bool want;
  };
  using namespace std::string_literals;
  // readlink returns a symlink's target text without resolving it, so the fake targets need not
  // exist. When exe exists it decides, even against a bridge cmdline (103). Only without exe is
  // cmdline read, and then only its first NUL-separated field (105 is false). An empty cmdline
  // (106) or neither file (107) is false.
  const Case cases[] = {
      {101, "/opt/q/quillor-bridge", std::nullopt, true},
      {102, "/opt/q/quillor-bridge (deleted)", std::nullopt, true},
      {103, "/usr/bin/sleep", "quillor-bridge\0--api-port\0"s, false},
      {104, std::nullopt, "/opt/q/quillor-bridge\0--api-port\0009000\0"s, true},
      {105, std::nullopt, "sleep\0quillor-bridge\0"s, false},
      {106, std::nullopt, ""s, false},
      {107, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::string dir = proc.file(std::to_string(c.pid));
    ::mkdir(dir.c_str(), 0755);
    if (c.exe) {
      ASSERT_EQ(::symlink(c.exe->c_str(), (dir + "/exe").c_str()), 0);
    }
    if (c.cmdline) writeFile(dir + "/cmdline", *c.cmdline);
    EXPECT_EQ(isBridgeProcess(c.pid, proc.path()), c.want) << c.pid;
  }
  // No directory: readlink fails and cmdline cannot be opened.
  EXPECT_FALSE(isBridgeProcess(999, proc.path())) << "no such process";
  // Pids 0 and -1 are refused before any file is touched.
  EXPECT_FALSE(isBridgeProcess(0, proc.path()));
  EXPECT_FALSE(isBridgeProcess(-1, proc.path()));
}

TEST(BridgeIdentity, RealProcesses) {
  EXPECT_FALSE(isBridgeProcess(::getpid())) << "the test program is not a quillor-bridge";

  // A harmless program under the bridge's name: a copy of sleep.
  TempDir dir;
  // A copy of sleep under the bridge's name, run for 30 seconds so it is still alive during the
  // checks.
  const std::string exe = dir.file("quillor-bridge");
  std::filesystem::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(isBridgeProcess(pid));
  ::unlink(exe.c_str());  // replaced on disk while running: "(deleted)"
  EXPECT_TRUE(isBridgeProcess(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid reaps the killed child, so its /proc entry is gone.
  EXPECT_FALSE(isBridgeProcess(pid)) << "a process that is gone";
}

// ---- the lock -------------------------------------------------------------------

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Makes the lock and PID files live under the temporary home.
    env_.set("HOME", home_.path());
    pidPath_ = pidFilePath(home_.path());
  }

  // Options whose signals are only recorded, for a process that is `self`.
  SingletonOptions options(pid_t self) {
    // Signals are only recorded, isBridge is true for every pid, and waits go to the fake clock;
    // selfPid lets one process play several instances.
    SingletonOptions o;
    o.clock = &clock_;
    o.selfPid = self;
    o.signalProcess = [this](pid_t pid, int sig) { signals_.emplace_back(pid, sig); };
    o.isBridge = [](pid_t) { return true; };
    return o;
  }

  TempDir home_;
  ScopedEnv env_;
  std::string pidPath_;
  FakeClock clock_;
  LogCapture log_;
  std::vector<std::pair<pid_t, int>> signals_;
};

TEST_F(SingletonTest, FirstInstanceHoldsTheLockAndOthersAreRefused) {
  // Default options: the real pid, the real clock and real identity checks.
  std::optional<ReleaseFunc> first = acquirePIDFile(false);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(readFile(pidPath_), fmt::format("{}\n", ::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(pidPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(lockFilePath(home_.path()).c_str(), &st), 0);
  // The lock file is only flocked; the pid goes to the separate PID file.
  EXPECT_EQ(st.st_size, 0) << "the lock file is never written";
  EXPECT_THAT(log_.messages(),
              ElementsAre(fmt::format("[link] Singleton lock acquired (pid={})", ::getpid())));
  log_.clear();

  // Same process, new descriptor: flock conflicts, so without replace the second instance is
  // refused. It logs the holder's pid read from the PID file and never signals or sleeps.
  std::optional<ReleaseFunc> second = acquirePIDFile(false, options(5151));
  EXPECT_FALSE(second.has_value());
  EXPECT_THAT(
      log_.messages(),
      ElementsAre(fmt::format(
          "[link] Another bridge is already running (PID {}) — entering proxy mode", ::getpid())));
  EXPECT_TRUE(signals_.empty());
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_EQ(readFile(pidPath_), fmt::format("{}\n", ::getpid()))
      << "the refused one writes nothing";
  log_.clear();

  (*first)();
  (*first)();  // a second call does nothing
  EXPECT_THAT(log_.messages(), ElementsAre("[link] Singleton lock released"));
  EXPECT_FALSE(std::filesystem::exists(pidPath_));

  // Once released, the lock is free again and a new holder writes its own pid.
  std::optional<ReleaseFunc> third = acquirePIDFile(false, options(5151));
  ASSERT_TRUE(third.has_value()) << "the lock is free again";
  EXPECT_EQ(readFile(pidPath_), "5151\n");
  (*third)();
}

// Release removes the PID file only when it names this instance (4242). Here it names 5151, so the
// file stays, though the lock is still released.
TEST_F(SingletonTest, ReleaseKeepsAPIDFileThatNamesAnotherProcess) {
  std::optional<ReleaseFunc> held = acquirePIDFile(false, options(4242));
  ASSERT_TRUE(held.has_value());
  writeFile(pidPath_, "5151\n");  // as a newer daemon would have written it
  (*held)();
  EXPECT_EQ(readFile(pidPath_), "5151\n");
  EXPECT_THAT(log_.messages(), ::testing::Contains("[link] Singleton lock released"));
}

TEST_F(SingletonTest, LockDescriptorIsNotInheritedByChildren) {
  std::optional<ReleaseFunc> held = acquirePIDFile(false, options(4242));
  ASSERT_TRUE(held.has_value());
  const std::string lockPath = lockFilePath(home_.path());
  int found = 0;
  // Finds each descriptor whose link target is the lock file. Exactly one must exist and carry
  // FD_CLOEXEC, so spawned children do not hold the lock.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) != lockPath) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  EXPECT_EQ(found, 1) << "one lock descriptor is held";
  (*held)();
}

TEST_F(SingletonTest, Takeover) {
  enum class Holder { kStopsOnTerm, kStopsOnKill, kNeverStops, kStopsAtThirdWait };
  // Expected waits of a takeover: 20 steps of 500 ms, plus 3 s after SIGKILL.
  const auto termWaits = repeated(20, 500ms);
  auto plusKillWait = [&] {
    auto v = termWaits;
    v.push_back(3s);
    return v;
  };
  const std::string term =
      "[link] Another bridge is running (PID {}) — sending SIGTERM to replace it";
  const std::string kill = "[link] Old bridge (PID {}) didn't exit after SIGTERM — sending SIGKILL";
  const std::string failed = "[link] Failed to acquire lock after killing old bridge — exiting";
  const std::string replaced = "[link] Replaced old bridge (PID {})";
  auto f = [](const std::string& fmtText, auto pid) {
    // fmt::runtime because these format strings are runtime values.
    return fmt::format(fmt::runtime(fmtText), pid);
  };
  auto everyPid = [](pid_t) { return true; };
  // Only the holder's pid counts as a bridge, so a PID file naming another pid gets no signal.
  auto onlyHolder = [](pid_t p) { return p == 4242; };

  struct Case {
    const char* name;
    std::string pidFile;
    Holder holder;
    std::function<bool(pid_t)> isBridge;
    std::vector<std::pair<pid_t, int>> wantSignals;
    bool wantAcquired;
    std::vector<Clock::Duration> wantSleeps;
    std::vector<std::string> wantLog;  // in this order, among others
  };
  // How many sleeps happen follows from the loop. A holder that stops on SIGTERM frees the lock
  // before the first retry: one sleep. A holder that ignores SIGTERM costs 20 sleeps plus 3 s. An
  // empty, negative, own (5151) or beyond-INT_MAX pid is never signalled, so only the 20 waits
  // happen and SIGKILL is skipped. In the last case isBridge is true only on its first call, so
  // the re-check before SIGKILL fails.
  const Case cases[] = {
      {"holder stops on SIGTERM",
       "4242\n",
       Holder::kStopsOnTerm,
       onlyHolder,
       {{4242, SIGTERM}},
       true,
       {500ms},
       {f(term, 4242), f(replaced, 4242)}},
      {"PID file with trailing blanks",
       "4242\n  \t\n",
       Holder::kStopsOnTerm,
       onlyHolder,
       {{4242, SIGTERM}},
       true,
       {500ms},
       {f(term, 4242), f(replaced, 4242)}},
      {"holder needs SIGKILL",
       "4242\n",
       Holder::kStopsOnKill,
       onlyHolder,
       {{4242, SIGTERM}, {4242, SIGKILL}},
       true,
       plusKillWait(),
       {f(term, 4242), f(kill, 4242), f(replaced, 4242)}},
      {"holder never stops",
       "4242\n",
       Holder::kNeverStops,
       onlyHolder,
       {{4242, SIGTERM}, {4242, SIGKILL}},
       false,
       plusKillWait(),
       {f(term, 4242), f(kill, 4242), failed}},
      {"empty PID file",
       "",
       Holder::kNeverStops,
       everyPid,
       {},
       false,
       termWaits,
       {f(term, 0), failed}},
      {"empty PID file, holder leaves by itself",
       "",
       Holder::kStopsAtThirdWait,
       everyPid,
       {},
       true,
       repeated(3, 500ms),
       {f(term, 0), f(replaced, 0)}},
      {"pid of another program",
       "9999\n",
       Holder::kNeverStops,
       onlyHolder,
       {},
       false,
       termWaits,
       {f(term, 9999), failed}},
      {"our own pid",
       "5151\n",
       Holder::kNeverStops,
       everyPid,
       {},
       false,
       termWaits,
       {f(term, 5151), failed}},
      {"negative pid",
       "-1\n",
       Holder::kNeverStops,
       everyPid,
       {},
       false,
       termWaits,
       {f(term, -1), failed}},
      {"pid beyond pid_t",
       "4294967295\n",
       Holder::kNeverStops,
       everyPid,
       {},
       false,
       termWaits,
       {f(term, 4294967295LL), failed}},
      {"holder's pid reused before SIGKILL",
       "4242\n",
       Holder::kNeverStops,
       [n = 0](pid_t) mutable { return ++n == 1; },
       {{4242, SIGTERM}},
       false,
       termWaits,
       {f(term, 4242), failed}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signals_.clear();
    // A fresh holder as 4242 for each case; its PID file is then overwritten with the case's
    // content.
    std::optional<ReleaseFunc> holder = acquirePIDFile(false, options(4242));
    ASSERT_TRUE(holder.has_value());
    writeFile(pidPath_, c.pidFile);
    log_.clear();

    // The holder gives the lock up when the case says so.
    class HookClock : public FakeClock {
     public:
      std::function<void(int)> onSleep;
      // onSleep gets the number of sleeps recorded so far, after the current one.
      bool sleep(const Context::Ptr& ctx, Duration d) override {
        bool r = FakeClock::sleep(ctx, d);
        if (onSleep) onSleep(static_cast<int>(sleeps().size()));
        return r;
      }
    } clock;
    if (c.holder == Holder::kStopsAtThirdWait) {
      clock.onSleep = [&](int n) {
        // The holder lets go after the third wait, so the taker's third tryLock succeeds.
        if (n == 3) (*holder)();
      };
    }
    SingletonOptions o = options(5151);
    o.clock = &clock;
    o.isBridge = c.isBridge;
    o.signalProcess = [&](pid_t pid, int sig) {
      signals_.emplace_back(pid, sig);
      // Simulates the holder exiting on the signal by releasing its lock at once, before the
      // taker's next tryLock.
      if ((sig == SIGTERM && c.holder == Holder::kStopsOnTerm) ||
          (sig == SIGKILL && c.holder == Holder::kStopsOnKill)) {
        (*holder)();
      }
    };

    std::optional<ReleaseFunc> taker = acquirePIDFile(true, o);
    EXPECT_EQ(taker.has_value(), c.wantAcquired);
    EXPECT_EQ(signals_, c.wantSignals);
    EXPECT_EQ(clock.sleeps(), c.wantSleeps);
    std::vector<std::string> messages = log_.messages();
    std::vector<std::string> want = c.wantLog;
    // The acquisition message comes last, after the takeover messages.
    if (c.wantAcquired) want.push_back("[link] Singleton lock acquired (pid=5151)");
    std::vector<std::string> got;
    for (const std::string& m : messages) {
      // The holder's own release, run inside the callbacks, logs between the taker's messages and
      // is left out of the comparison.
      if (m != "[link] Singleton lock released") got.push_back(m);
    }
    EXPECT_EQ(got, want);

    if (c.wantAcquired) {
      EXPECT_EQ(readFile(pidPath_), "5151\n");
      (*taker)();
    } else {
      // A failed takeover writes no PID file.
      EXPECT_EQ(readFile(pidPath_), c.pidFile) << "a failed takeover leaves the PID file alone";
      // The holder still has the lock, so yet another instance is refused.
      EXPECT_FALSE(acquirePIDFile(false, options(6161)).has_value()) << "the holder keeps it";
    }
    (*holder)();
    ::unlink(pidPath_.c_str());
  }
}

TEST_F(SingletonTest, MissingHomeRunsUnlocked) {
  for (const std::optional<std::string>& home :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv env;
    // Unset and empty HOME both count as no home.
    env.set("HOME", home);
    std::optional<ReleaseFunc> a = acquirePIDFile(false, options(4242));
    // Even with replace, both get the no-op release function: no lock, no log, no signal.
    std::optional<ReleaseFunc> b = acquirePIDFile(true, options(5151));
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    (*a)();
    (*b)();
  }
  EXPECT_TRUE(log_.messages().empty());
  EXPECT_TRUE(signals_.empty());
  // The support folder is not created without a home.
  EXPECT_FALSE(std::filesystem::exists(home_.file("Library")));
}

TEST_F(SingletonTest, LockFileThatCannotBeOpenedRunsUnlocked) {
  std::filesystem::create_directories(home_.file("Library/Application Support"));
  // A regular file where the support folder belongs makes opening the lock file fail, since its
  // path runs through that file.
  writeFile(supportDir(home_.path()), "a file where the folder belongs");
  std::optional<ReleaseFunc> a = acquirePIDFile(false, options(4242));
  std::optional<ReleaseFunc> b = acquirePIDFile(false, options(5151));
  ASSERT_TRUE(a.has_value());
  // Neither call took a lock, so the second is not refused.
  ASSERT_TRUE(b.has_value()) << "nobody holds a lock";
  (*a)();
  std::vector<std::string> messages = log_.messages();
  // One warning from each acquisition; the no-op release logs nothing.
  ASSERT_EQ(messages.size(), 2u);
  for (const std::string& m : messages) {
    EXPECT_THAT(m, ::testing::StartsWith("[link] Warning: could not open lock file: open " +
                                         lockFilePath(home_.path()) + ": "));
  }
}

TEST_F(SingletonTest, PIDFileThatCannotBeWrittenKeepsTheLock) {
  // The atomic write cannot put a file where a directory stands, so the PID file cannot be
  // written.
  std::filesystem::create_directories(pidPath_);  // a folder in its place
  std::optional<ReleaseFunc> held = acquirePIDFile(false, options(4242));
  ASSERT_TRUE(held.has_value());
  std::vector<std::string> messages = log_.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[0], ::testing::StartsWith("[link] Warning: could not write PID file: "));
  EXPECT_EQ(messages[1], "[link] Singleton lock acquired (pid=4242)");
  // The lock is held despite the failed write, so a second instance is refused.
  EXPECT_FALSE(acquirePIDFile(false, options(5151)).has_value());
  (*held)();
  // On release the directory reads as pid 0, which is not 4242, so it is left in place.
  EXPECT_TRUE(std::filesystem::is_directory(pidPath_));
  std::optional<ReleaseFunc> next = acquirePIDFile(false, options(5151));
  ASSERT_TRUE(next.has_value());
  (*next)();
}

}  // namespace
}  // namespace quillor
