// Runs real quillor-bridge processes against one home folder and checks the
// singleton lock between them: takeover by a newer daemon (SIGTERM, and
// SIGKILL for a holder that does not stop), refusal of an instance without a
// port, the PID file left behind, and the stop on SIGTERM of every mode
// while its input stays open. Also the command line: what the program
// answers without starting, and the forms it starts with. Each bridge runs
// in a network namespace of its own with only loopback up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/link/singleton.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

std::string pidLine(pid_t pid) { return std::to_string(pid) + "\n"; }

// The paths below `dir`, one per line.
std::string entries(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out += e.path().string() + "\n";
  }
  return out;
}

// One bridge process, started by the test and always reaped.
struct Bridge {
  pid_t pid = -1;
  std::string outPath;  // its standard output
  std::string errPath;  // its standard error
  int stdinWrite = -1;  // the write end of its input, when the test holds it open
  std::optional<int> status;
};

// How SingletonProcessTest::start runs a bridge.
struct StartOptions {
  // Its input is a pipe the test keeps open; otherwise the null device.
  bool holdStdin = false;
  // Replaces the shared home folder; then no log file is named either
  // (the bridge picks its own in that home).
  std::string home = {};
  // NAME=value entries added to its environment.
  std::vector<std::string> extraEnv = {};
  // A process group of its own, for a bridge the test stops. CTest runs
  // every test, and the test every bridge, in the process group CTest was
  // started in. The kernel sends SIGHUP and SIGCONT to all of a group that
  // becomes orphaned while one of its members is stopped (its last member
  // with a parent outside it, such as the shell that started the run, ends
  // while the run goes on): a stopped bridge would go on and obey the
  // SIGTERM it keeps pending. In a group of its own, whose one link to the
  // session is this test process, it goes on only when this process ends,
  // so a test that dies without its tear-down leaves no stopped bridge
  // behind. A bridge that runs stays in the shared group, where an
  // interrupt from the terminal reaches it with the test.
  bool ownProcessGroup = false;
};

class SingletonProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The bridge only ever runs inside a network namespace of its own.
    unshareWorks_ = std::system("unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1") == 0;
  }

  void SetUp() override {
    if (!unshareWorks_) {
      GTEST_SKIP() << "cannot create a network namespace (unshare -n with ip link set lo up "
                      "failed); quillor-bridge is only run inside one";
    }
    pidPath_ = pidFilePath(home_.path());
    logPath_ = home_.file("bridge.log");
  }

  void TearDown() override {
    for (Bridge& b : bridges_) {
      if (b.stdinWrite >= 0) ::close(b.stdinWrite);
      if (!b.status) {
        ::kill(b.pid, SIGKILL);
        ::waitpid(b.pid, nullptr, 0);
      }
    }
  }

  // Starts quillor-bridge with `args`.
  Bridge& start(const std::vector<std::string>& args, const StartOptions& opts = {}) {
    Bridge& b = bridges_.emplace_back();
    b.outPath = home_.file(fmt::format("bridge{}.out", bridges_.size()));
    b.errPath = home_.file(fmt::format("bridge{}.err", bridges_.size()));

    std::vector<std::string> argv = {
        "unshare",          "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
        QUILLOR_BRIDGE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH")
                                                  : "/usr/sbin:/usr/bin:/sbin:/bin"),
        "HOME=" + (opts.home.empty() ? home_.path() : opts.home),
    };
    if (opts.home.empty()) env.push_back("QUILLOR_LOG_FILE=" + logPath_);
    env.insert(env.end(), opts.extraEnv.begin(), opts.extraEnv.end());
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFds[2] = {-1, -1};
    if (opts.holdStdin) {
      EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, b.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, b.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (opts.ownProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int rc = ::posix_spawnp(&b.pid, "unshare", &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << "spawn unshare";
    if (opts.holdStdin) {
      ::close(pipeFds[0]);
      b.stdinWrite = pipeFds[1];
    }
    return b;
  }

  // Waits until `b`'s standard error contains `text`.
  bool waitForLog(const Bridge& b, const std::string& text,
                  std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (readFile(b.errPath).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in the log of pid " << b.pid << ":\n"
                  << readFile(b.errPath);
    return false;
  }

  // Waits until `b` has ended; its wait status, or none after `timeout`.
  std::optional<int> waitExit(Bridge& b, std::chrono::milliseconds timeout = 60s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!b.status && std::chrono::steady_clock::now() < until) {
      int st = 0;
      pid_t r = ::waitpid(b.pid, &st, WNOHANG);
      if (r == b.pid) {
        b.status = st;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    return b.status;
  }

  bool running(Bridge& b) {
    int st = 0;
    if (b.status) return false;
    if (::waitpid(b.pid, &st, WNOHANG) == b.pid) {
      b.status = st;
      return false;
    }
    return true;
  }

  // Sends `sig` and expects an orderly stop with status 0 that gives up the lock.
  void stop(Bridge& b, int sig, const std::string& signalName) {
    ASSERT_EQ(::kill(b.pid, sig), 0);
    std::optional<int> st = waitExit(b);
    ASSERT_TRUE(st.has_value()) << "pid " << b.pid << " did not stop";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
    const std::string err = readFile(b.errPath);
    EXPECT_NE(err.find("[link] Received signal " + signalName + ", shutting down"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[link] Singleton lock released"), std::string::npos) << err;
  }

  static bool unshareWorks_;
  TempDir home_;
  std::string pidPath_;
  std::string logPath_;
  std::deque<Bridge> bridges_;  // references stay valid as bridges are added
};

bool SingletonProcessTest::unshareWorks_ = false;

TEST_F(SingletonProcessTest, NewerDaemonReplacesOlderOne) {
  Bridge& a = start({"--api-port", "9123"});
  ASSERT_TRUE(waitForLog(a, fmt::format("[link] Singleton lock acquired (pid={})", a.pid)));
  EXPECT_EQ(readFile(pidPath_), pidLine(a.pid));

  Bridge& b = start({"--api-port=9124"});
  ASSERT_TRUE(waitForLog(b, fmt::format("[link] Singleton lock acquired (pid={})", b.pid)));
  std::optional<int> st = waitExit(a);
  ASSERT_TRUE(st.has_value()) << "the old daemon is still running";
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;

  const std::string errA = readFile(a.errPath);
  const std::string errB = readFile(b.errPath);
  EXPECT_NE(errA.find("[link] Received signal terminated, shutting down"), std::string::npos);
  EXPECT_NE(errA.find("[link] Singleton lock released"), std::string::npos) << errA;
  EXPECT_NE(
      errB.find(fmt::format(
          "[link] Another bridge is running (PID {}) — sending SIGTERM to replace it", a.pid)),
      std::string::npos)
      << errB;
  EXPECT_NE(errB.find(fmt::format("[link] Replaced old bridge (PID {})", a.pid)),
            std::string::npos);
  EXPECT_EQ(errB.find("SIGKILL"), std::string::npos) << errB;
  // The replaced daemon's release left the newer daemon's PID file in place.
  EXPECT_EQ(readFile(pidPath_), pidLine(b.pid));
  EXPECT_NE(readFile(logPath_).find(fmt::format("[link] Replaced old bridge (PID {})", a.pid)),
            std::string::npos)
      << "both instances append to the one log file";

  stop(b, SIGTERM, "terminated");
  EXPECT_FALSE(std::filesystem::exists(pidPath_)) << "the last holder removes the PID file";
}

TEST_F(SingletonProcessTest, HolderThatDoesNotStopIsKilled) {
  // A holder that is stopped (as one hung would be) leaves SIGTERM pending
  // and keeps the lock until the newer daemon kills it.
  Bridge& a = start({}, {.holdStdin = true, .ownProcessGroup = true});
  ASSERT_TRUE(waitForLog(a, fmt::format("[link] Singleton lock acquired (pid={})", a.pid)));
  ASSERT_EQ(testing::stopProcess(a.pid), "");

  auto begin = std::chrono::steady_clock::now();
  Bridge& b = start({"--api-port", "9123"});
  const bool killed = waitForLog(
      b,
      fmt::format("[link] Old bridge (PID {}) didn't exit after SIGTERM — sending SIGKILL", a.pid),
      120s);
  if (!killed) {
    // How the holder went, if it went.
    std::optional<int> gone = waitExit(a, 1s);
    FAIL() << "the holder " << (gone ? fmt::format("ended with status {:#x}", *gone) : "runs")
           << "; its output:\n"
           << readFile(a.errPath);
  }
  std::optional<int> st = waitExit(a);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGKILL) << "status " << *st;
  ASSERT_TRUE(waitForLog(b, fmt::format("[link] Replaced old bridge (PID {})", a.pid)));
  ASSERT_TRUE(waitForLog(b, fmt::format("[link] Singleton lock acquired (pid={})", b.pid)));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 9s) << "SIGKILL only after the 10 s wait";
  EXPECT_EQ(readFile(pidPath_), pidLine(b.pid)) << "the killed holder's PID file is overwritten";
  EXPECT_EQ(readFile(a.errPath).find("Singleton lock released"), std::string::npos);

  stop(b, SIGTERM, "terminated");
}

TEST_F(SingletonProcessTest, InstanceWithoutPortBecomesAProxyWhileADaemonRuns) {
  Bridge& a = start({"--api-port", "9123"});
  ASSERT_TRUE(waitForLog(a, fmt::format("[link] Singleton lock acquired (pid={})", a.pid)));

  // Its input is the null device: the proxy ends at once, with status 0.
  Bridge& c = start({"--agent-mode"});
  std::optional<int> st = waitExit(c);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
  const std::string errC = readFile(c.errPath);
  EXPECT_NE(errC.find(fmt::format(
                "[link] Another bridge is already running (PID {}) — entering proxy mode", a.pid)),
            std::string::npos)
      << errC;
  EXPECT_NE(errC.find("[link] Entering stdio proxy mode (daemon on port 8436)"), std::string::npos)
      << errC;
  EXPECT_NE(errC.find("[proxy] Stdin closed, exiting proxy"), std::string::npos) << errC;

  EXPECT_TRUE(running(a)) << "the daemon is left alone";
  EXPECT_EQ(readFile(pidPath_), pidLine(a.pid));
  EXPECT_EQ(readFile(a.errPath).find("Received signal"), std::string::npos);

  stop(a, SIGINT, "interrupt");
  EXPECT_FALSE(std::filesystem::exists(pidPath_));
}

TEST_F(SingletonProcessTest, StdioServerStopsAtEndOfInput) {
  Bridge& a = start({});
  std::optional<int> st = waitExit(a);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
  const std::string errA = readFile(a.errPath);
  EXPECT_NE(errA.find("[link] stdin closed, exiting"), std::string::npos) << errA;
  EXPECT_NE(errA.find("[link] Singleton lock released"), std::string::npos) << errA;
  EXPECT_FALSE(std::filesystem::exists(pidPath_));
}

TEST_F(SingletonProcessTest, EveryModeStopsOnSIGTERMWhileItsInputStaysOpen) {
  // An AI client, a terminal or a supervisor may keep the input open and
  // send nothing: the signal alone stops the instance, in an orderly way
  // where it holds the lock.
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  for (const Case& c :
       std::vector<Case>{{"stdio server", {}}, {"daemon", {"--api-port", "9123"}}}) {
    SCOPED_TRACE(c.name);
    Bridge& b = start(c.args, {.holdStdin = true});
    ASSERT_TRUE(waitForLog(b, "[link] Ready, reading from stdin"));
    stop(b, SIGTERM, "terminated");
    EXPECT_NE(readFile(b.errPath).find("[link] Context cancelled, exiting read loop"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(pidPath_));
  }

  // A proxy (a daemon holds the lock) ends on the signal itself.
  Bridge& daemon = start({"--api-port", "9123"});
  ASSERT_TRUE(waitForLog(daemon, "[link] Ready, reading from stdin"));
  Bridge& proxy = start({}, {.holdStdin = true});
  ASSERT_TRUE(waitForLog(proxy, "[link] Entering stdio proxy mode (daemon on port 8436)"));
  ASSERT_EQ(::kill(proxy.pid, SIGTERM), 0);
  std::optional<int> st = waitExit(proxy);
  ASSERT_TRUE(st.has_value()) << "the proxy did not stop";
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM) << "status " << *st;
  EXPECT_TRUE(running(daemon)) << "the daemon is left alone";
  stop(daemon, SIGTERM, "terminated");
}

// The command line is understood before anything starts: help, the version
// and an unknown option end the program at once, its home folder untouched;
// the forms AI clients and the app use start it as before.
class BridgeCommandLineTest : public SingletonProcessTest {};

TEST_F(BridgeCommandLineTest, AnswersOrStartsByItsArguments) {
  enum class Then { kEnds, kServesUntilItsInputEnds, kRunsUntilSIGTERM };
  struct Case {
    std::vector<std::string> args;
    Then then;
    int status;       // exit status
    std::string out;  // what standard output begins with
    std::string err;  // what standard error begins with
  };
  const std::string usage = "Usage: quillor-bridge [--api-port PORT] [--agent-mode]\n";
  const std::vector<Case> cases = {
      {{"--help"}, Then::kEnds, 0, usage, ""},
      {{"-h"}, Then::kEnds, 0, usage, ""},
      {{"--api-port", "9123", "--help"}, Then::kEnds, 0, usage, ""},
      {{"--version"}, Then::kEnds, 0, "quillor-bridge 0.1.0\n", ""},
      {{"--verbose"}, Then::kEnds, 2, "", "quillor-bridge: unknown option --verbose\n\n" + usage},
      {{"--agent-mode", "-x"}, Then::kEnds, 2, "", "quillor-bridge: unknown option -x\n\n" + usage},
      {{"--api-port", "9123"}, Then::kRunsUntilSIGTERM, 0, "", ""},
      {{"--api-port=9123", "--agent-mode"}, Then::kRunsUntilSIGTERM, 0, "", ""},
      {{"--agent-mode"}, Then::kServesUntilItsInputEnds, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string line = "quillor-bridge";
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    TempDir home;
    // The phone's address is given, so that an instance that starts does not
    // look for the phone; one that answers must not even get that far.
    Bridge& b =
        start(c.args, {.home = home.path(), .extraEnv = {"QUILLOR_URL=http://127.0.0.1:9"}});
    if (c.then == Then::kRunsUntilSIGTERM) {
      ASSERT_TRUE(waitForLog(b, "[link] stdin closed, running in daemon mode (api-port=9123)"));
      ASSERT_EQ(::kill(b.pid, SIGTERM), 0);
    }
    std::optional<int> st = waitExit(b);
    ASSERT_TRUE(st.has_value()) << "it did not end";
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == c.status) << "status " << *st;

    const std::string out = readFile(b.outPath);
    const std::string err = readFile(b.errPath);
    if (c.then == Then::kEnds) {
      EXPECT_TRUE(out.starts_with(c.out)) << out;
      EXPECT_TRUE(err.starts_with(c.err)) << err;
      EXPECT_EQ(c.out.empty(), out.empty()) << out;
      EXPECT_EQ(c.err.empty(), err.empty()) << err;
      EXPECT_EQ(entries(home.path()), "") << "it started: its home folder was used";
    } else {
      EXPECT_TRUE(out.empty()) << out;
      EXPECT_NE(entries(home.path()), "") << "its home folder was not used";
      EXPECT_NE(err.find(fmt::format("[link] Singleton lock acquired (pid={})", b.pid)),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find("[link] Starting in --agent-mode") != std::string::npos,
                std::find(c.args.begin(), c.args.end(), "--agent-mode") != c.args.end())
          << err;
      EXPECT_NE(err.find("[link] Singleton lock released"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace quillor
