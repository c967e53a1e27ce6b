#include "bridge/link/singleton.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <mutex>

#include "base/env.h"
#include "base/error.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/text_format.h"
#include "common/paths.h"

namespace quillor {
namespace {

// The PID file is written atomically but not flushed to disk: the lock is
// what guards the singleton, the file only names its holder, and a flush
// costs milliseconds of every start.
FileOps& pidFileOps() {
  struct NoSync : FileOps {
    Status sync(int) override { return {}; }
    Status syncDir(const std::string&) override { return {}; }
  };
  static NoSync ops;
  return ops;
}

using namespace std::chrono_literals;

constexpr std::string_view kProgramName = "quillor-bridge";
constexpr int kTermAttempts = 20;
constexpr auto kTermAttemptInterval = 500ms;
constexpr auto kKillWait = 3s;

// Reads at most `limit` bytes of a file such as /proc/<pid>/cmdline, whose
// size the kernel does not report; none when it cannot be opened or read.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[512];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool tryLock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

// What a taken lock's release function works on.
struct HeldLock {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once released
  std::string pidPath;
  pid_t self = 0;
};

}  // namespace

int64_t parseAPIPort(const std::vector<std::string>& args, const EnvLookup& env) {
  constexpr std::string_view kFlag = "--api-port";
  constexpr std::string_view kFlagEq = "--api-port=";
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    std::optional<int64_t> v;
    if (a == kFlag && i + 1 < args.size()) {
      v = parseLeadingInt(args[i + 1]);
    } else if (a.starts_with(kFlagEq)) {
      v = parseLeadingInt(a.substr(kFlagEq.size()));
    }
    if (v && *v > 0) return *v;
  }
  std::optional<int64_t> v = parseLeadingInt(env("QUILLOR_API_PORT"));
  return v && *v > 0 ? *v : 0;
}

int64_t parseAPIPort(int argc, char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parseAPIPort(args, envOrEmpty);
}

std::string lockFilePath(const std::string& home) { return supportDir(home) + "/bridge.lock"; }
std::string pidFilePath(const std::string& home) { return supportDir(home) + "/bridge.pid"; }

int64_t readPIDFile(const std::string& path) {
  Result<std::string> text = readFile(path, 4096);
  if (!text) return 0;
  std::string_view s = *text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return parseLeadingInt(s).value_or(0);
}

bool isBridgeProgramPath(std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (size_t slash = path.find_last_of('/'); slash != std::string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  return path == kProgramName;
}

bool isBridgeProcess(pid_t pid, const std::string& procRoot) {
  if (pid <= 0) return false;
  std::string dir = fmt::format("{}/{}", procRoot, pid);
  char buf[PATH_MAX + 16];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n >= 0) return isBridgeProgramPath(std::string_view(buf, static_cast<size_t>(n)));
  std::optional<std::string> cmdline = readSmallFile(dir + "/cmdline", 4096);
  if (!cmdline) return false;
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  return !argv0.empty() && isBridgeProgramPath(argv0);
}

std::optional<ReleaseFunc> acquirePIDFile(bool replace, const SingletonOptions& opts) {
  Clock& clock = *opts.clock;
  const pid_t self = opts.selfPid > 0 ? opts.selfPid : ::getpid();
  auto sendSignal = [&](pid_t pid, int sig) {
    if (opts.signalProcess) {
      opts.signalProcess(pid, sig);
    } else {
      ::kill(pid, sig);
    }
  };
  // Only a live quillor-bridge other than this process is ever signalled: the
  // PID file may be stale and its pid reused by an unrelated process.
  auto signalTarget = [&](int64_t pid) -> pid_t {
    if (pid <= 0 || pid > INT_MAX || pid == self) return 0;
    auto p = static_cast<pid_t>(pid);
    bool bridge = opts.isBridge ? opts.isBridge(p) : isBridgeProcess(p);
    return bridge ? p : 0;
  };
  ReleaseFunc unlocked = [] {};

  std::optional<std::string> home = homeDir();
  if (!home) return unlocked;
  (void)ensureDir(supportDir(*home), 0755);
  const std::string lockPath = lockFilePath(*home);
  const std::string pidPath = pidFilePath(*home);
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    QLOG("[link] Warning: could not open lock file: open {}: {}", lockPath, errnoText(err));
    return unlocked;
  }

  if (!tryLock(fd)) {
    const int64_t pid = readPIDFile(pidPath);
    if (!replace) {
      QLOG("[link] Another bridge is already running (PID {}) — entering proxy mode", pid);
      ::close(fd);
      return std::nullopt;
    }
    QLOG("[link] Another bridge is running (PID {}) — sending SIGTERM to replace it", pid);
    pid_t target = signalTarget(pid);
    if (target > 0) sendSignal(target, SIGTERM);
    auto ctx = Context::background();
    bool locked = false;
    for (int i = 0; i < kTermAttempts && !locked; ++i) {
      clock.sleep(ctx, kTermAttemptInterval);
      locked = tryLock(fd);
    }
    // Checked again: in 10 s the holder may have gone and its pid been reused.
    if (!locked && target > 0 && signalTarget(target) == target) {
      QLOG("[link] Old bridge (PID {}) didn't exit after SIGTERM — sending SIGKILL", pid);
      sendSignal(target, SIGKILL);
      clock.sleep(ctx, kKillWait);
      locked = tryLock(fd);
    }
    if (!locked) {
      QLOG("[link] Failed to acquire lock after killing old bridge — exiting");
      ::close(fd);
      return std::nullopt;
    }
    QLOG("[link] Replaced old bridge (PID {})", pid);
  }

  // Written whole (temporary file, then rename), so a reader never sees a
  // half-written file.
  if (auto s = writeFileAtomic(pidPath, fmt::format("{}\n", self), 0644, pidFileOps()); !s) {
    QLOG("[link] Warning: could not write PID file: {}", s.error());
  }
  QLOG("[link] Singleton lock acquired (pid={})", self);

  auto held = std::make_shared<HeldLock>();
  held->fd = fd;
  held->pidPath = pidPath;
  held->self = self;
  return ReleaseFunc([held] {
    std::lock_guard<std::mutex> g(held->mu);
    if (held->fd < 0) return;
    // The PID file is checked and removed while the lock is still ours, so a
    // newer holder's file can never be removed by mistake.
    if (readPIDFile(held->pidPath) == held->self) ::unlink(held->pidPath.c_str());
    ::flock(held->fd, LOCK_UN);
    ::close(held->fd);
    held->fd = -1;
    QLOG("[link] Singleton lock released");
  });
}

}  // namespace quillor
