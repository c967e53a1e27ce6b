// The bridge's start-up singleton: the API port that makes an instance a
// daemon, and the lock that allows one full instance per user.
//
// The lock is an exclusive flock(2) on "bridge.lock" in the support folder,
// held through one open descriptor (close-on-exec, so child processes never
// inherit it) from acquisition until the release function runs or the
// process ends. "bridge.pid" beside it names the holder. A daemon takes the
// lock over from an older holder (SIGTERM, then SIGKILL); an instance without
// a port that finds it held is refused.
//
// acquirePIDFile and the release function are meant for the main thread at
// start and at stop; the release function itself is safe to call more than
// once and from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace quillor {

/// The value of an environment variable, "" when unset.
using EnvLookup = std::function<std::string(const std::string& name)>;

/// The API port from `args` (the arguments after the program name):
/// "--api-port N" or "--api-port=N", the first value above 0 wins; else
/// QUILLOR_API_PORT through `env` when above 0; else 0 (no daemon).
int64_t parseAPIPort(const std::vector<std::string>& args, const EnvLookup& env);
/// The same for main's arguments and the process environment.
int64_t parseAPIPort(int argc, char* const* argv);

/// <home>/Library/Application Support/QUILLOR/bridge.lock and bridge.pid.
std::string lockFilePath(const std::string& home);
std::string pidFilePath(const std::string& home);

/// The pid held in a PID file (white space trimmed); 0 when the file cannot be
/// read or holds no number.
int64_t readPIDFile(const std::string& path);

/// True when `path` (an executable path or argv[0]) has the base name
/// "quillor-bridge", also with the kernel's " (deleted)" suffix.
bool isBridgeProgramPath(std::string_view path);
/// True when process `pid` runs quillor-bridge: judged by <procRoot>/<pid>/exe,
/// or by argv[0] in <procRoot>/<pid>/cmdline when exe cannot be read.
bool isBridgeProcess(pid_t pid, const std::string& procRoot = "/proc");

/// Undoes a successful acquisition; idempotent.
using ReleaseFunc = std::function<void()>;

/// Seams of acquirePIDFile; the defaults are the real ones.
struct SingletonOptions {
  /// Times the waits of a takeover (500 ms steps, 3 s after SIGKILL).
  Clock* clock = &Clock::real();
  /// Sends `sig` to `pid`; empty means kill(2). Failures are ignored.
  std::function<void(pid_t pid, int sig)> signalProcess;
  /// Tells whether `pid` is a quillor-bridge; empty means isBridgeProcess.
  std::function<bool(pid_t pid)> isBridge;
  /// The pid written to and compared with the PID file; 0 means getpid().
  pid_t selfPid = 0;
};

/// Takes the singleton lock. With `replace`, an older holder is asked to stop
/// (SIGTERM, then SIGKILL after 10 s) and the lock taken over; only a process
/// that is a quillor-bridge, and not this one, is ever signalled.
/// Returns the release function when this instance may run as a full instance
/// (a no-op one when no lock could be had at all: no home folder, or a lock
/// file that cannot be opened), or none when another instance keeps the lock.
std::optional<ReleaseFunc> acquirePIDFile(bool replace, const SingletonOptions& opts = {});

}  // namespace quillor
