// Runs real quillor-bridge processes against one home folder and checks the
// singleton lock between them: takeover by a newer daemon (SIGTERM, and
// SIGKILL for a holder that does not stop), refusal of an instance without a
// port, and the PID file left behind. Each bridge runs in a network namespace
// of its own with only loopback up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/link/singleton.h"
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

// One bridge process, started by the test and always reaped.
struct Bridge {
  pid_t pid = -1;
  std::string errPath;  // its standard error
  int stdinWrite = -1;  // the write end of its input, when the test holds it open
  std::optional<int> status;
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

  // Starts quillor-bridge with `args`. With `holdStdin` its input is a pipe
  // the test keeps open; otherwise the null device.
  Bridge& start(const std::vector<std::string>& args, bool holdStdin = false) {
    Bridge& b = bridges_.emplace_back();
    b.errPath = home_.file(fmt::format("bridge{}.err", bridges_.size()));

    std::vector<std::string> argv = {
        "unshare",          "-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
        QUILLOR_BRIDGE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH")
                                                  : "/usr/sbin:/usr/bin:/sbin:/bin"),
        "HOME=" + home_.path(),
        "QUILLOR_LOG_FILE=" + logPath_,
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int pipeFds[2] = {-1, -1};
    if (holdStdin) {
      EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, b.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int rc = ::posix_spawnp(&b.pid, "unshare", &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << "spawn unshare";
    if (holdStdin) {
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

TEST_F(SingletonProcessTest, HolderThatIgnoresSIGTERMIsKilled) {
  // A stdio server blocked on its input notes SIGTERM but goes on waiting for
  // the next line, so it holds the lock until the newer daemon kills it.
  Bridge& a = start({}, /*holdStdin=*/true);
  ASSERT_TRUE(waitForLog(a, fmt::format("[link] Singleton lock acquired (pid={})", a.pid)));

  auto begin = std::chrono::steady_clock::now();
  Bridge& b = start({"--api-port", "9123"});
  ASSERT_TRUE(waitForLog(a, "[link] Received signal terminated, shutting down"));
  ASSERT_TRUE(waitForLog(
      b,
      fmt::format("[link] Old bridge (PID {}) didn't exit after SIGTERM — sending SIGKILL", a.pid),
      120s));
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

TEST_F(SingletonProcessTest, StdioServerStopsAtEndOfInputOrOnTheNextLineAfterASignal) {
  Bridge& a = start({});
  std::optional<int> st = waitExit(a);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
  const std::string errA = readFile(a.errPath);
  EXPECT_NE(errA.find("[link] stdin closed, exiting"), std::string::npos) << errA;
  EXPECT_NE(errA.find("[link] Singleton lock released"), std::string::npos) << errA;
  EXPECT_FALSE(std::filesystem::exists(pidPath_));

  Bridge& b = start({}, /*holdStdin=*/true);
  ASSERT_TRUE(waitForLog(b, fmt::format("[link] Singleton lock acquired (pid={})", b.pid)));
  ASSERT_EQ(::kill(b.pid, SIGTERM), 0);
  ASSERT_TRUE(waitForLog(b, "[link] Received signal terminated, shutting down"));
  EXPECT_TRUE(running(b)) << "still blocked on its input";
  ASSERT_EQ(::write(b.stdinWrite, "{}\n", 3), 3);
  st = waitExit(b);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << "status " << *st;
  EXPECT_NE(readFile(b.errPath).find("[link] Context cancelled, exiting read loop"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(pidPath_));
}

}  // namespace
}  // namespace quillor
