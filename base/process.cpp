/*
 * Runs child programs through posix_spawn. Each child gets its own process group and three pipes
 * for stdin, stdout and stderr, and every other descriptor is closed. runProcess drives one child
 * to the end in a single poll loop over the pipes, a pidfd or a 20 ms poll for the exit, and an
 * eventfd that the context signals when it ends. ChildProcess keeps a child running: a watcher
 * thread reaps it, a drainer thread hands stderr over line by line, and readLine and writeStdin
 * block on poll with their own cancel eventfds. The group is signalled only while mu_ shows the
 * child not yet reaped, since the zombie keeps the group id reserved.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/text_format.h"

extern char** environ;

namespace quillor {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Size of each pipe read and stdin write, and the point at which readLine compacts its buffer.
constexpr size_t kChunk = 64 * 1024;

std::unexpected<Error> sysFail(std::string_view what, int err) {
  return failf("{}: {}", what, errnoText(err));
}

// Failure is ignored by the caller; a descriptor left blocking would only make a read or write
// wait.
bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A close-on-exec pipe whose ends are both >= 3, so that moving them onto the
// child's 0, 1 and 2 can never clobber one another.
Status makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysFail("pipe", errno);
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  // Descriptors 0 to 2 can come back from pipe2 when this process has closed its own standard
  // streams. F_DUPFD_CLOEXEC with 3 takes the lowest free number at or above 3, and reset closes
  // the low one.
  for (UniqueFd* f : {&readEnd, &writeEnd}) {
    if (f->get() < 3) {
      int moved = ::fcntl(f->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return sysFail("pipe", errno);
      f->reset(moved);
    }
  }
  return {};
}

// Non-blocking, so drainEventFd returns at once on a counter that is already zero.
Result<UniqueFd> makeEventFd() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return sysFail("eventfd", errno);
  return fd;
}

void signalEventFd(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;  // EAGAIN only when the counter is about to overflow: already signalled.
}

// One read resets the counter to zero, however many signals were added; EAGAIN on an empty counter
// is harmless.
void drainEventFd(int fd) {
  uint64_t v;
  ssize_t n = ::read(fd, &v, sizeof v);
  (void)n;
}

// Signals an eventfd when the context ends, for as long as it lives; then
// clears it, so the next user starts from a quiet descriptor.
class WakeOnCancel {
 public:
  // The callback captures the descriptor number only, so it does not touch this object.
  WakeOnCancel(const Context::Ptr& ctx, int fd) : ctx_(ctx), fd_(fd) {
    id_ = ctx_->onCancel([fd] { signalEventFd(fd); });
  }
  ~WakeOnCancel() {
    // The callback is removed before the drain, so no late signal can leave the descriptor
    // readable for the next user.
    ctx_->removeCallback(id_);
    drainEventFd(fd_);
  }
  WakeOnCancel(const WakeOnCancel&) = delete;
  WakeOnCancel& operator=(const WakeOnCancel&) = delete;

 private:
  Context::Ptr ctx_;
  int fd_;
  uint64_t id_ = 0;
};

// write(2) that reports a closed reader as EPIPE without raising SIGPIPE:
// SIGPIPE is blocked on this thread for the write, and the one the write
// raised is consumed before the mask is restored. A SIGPIPE that was already
// pending stays pending.
ssize_t writeNoSigpipe(int fd, const void* data, size_t size) {
  sigset_t pipeSet, oldMask, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  // Pending state is sampled before blocking, so a SIGPIPE that was already pending is not
  // swallowed by the sigtimedwait below.
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  ssize_t n = ::write(fd, data, size);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    // A zero timeout makes sigtimedwait return at once; it is retried only when interrupted.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // errno is restored because the mask and wait calls can overwrite the write's error.
  errno = err;
  return n;
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Checks the entries and drops all but the last of each name, keeping the
// survivors in their order.
Result<std::vector<std::string>> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  // Walks from the end, so the first time a name is seen is its last entry; the reverse restores
  // the order. Example: [A=1, B=2, A=3] keeps A=3 and B=2, then reverses to [B=2, A=3]. The set
  // holds views into env, which outlives it.
  for (size_t i = env.size(); i-- > 0;) {
    const std::string& kv = env[i];
    size_t eq = kv.find('=');
    // eq == 0 rejects entries such as "=x" that have no name.
    if (eq == std::string::npos || eq == 0) {
      return failf("exec: environment entry {:?} is not NAME=value", kv);
    }
    if (hasNul(kv)) return failf("exec: environment entry {:?} contains a NUL byte", kv);
    if (seen.insert(std::string_view(kv).substr(0, eq)).second) out.push_back(kv);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Takes the last match, like dedupEnv. The '=' must follow the name directly, so "PATHX=..." does
// not match PATH, while "PATH=" gives an empty value.
std::optional<std::string_view> envValue(const std::vector<std::string>& env,
                                         std::string_view name) {
  for (size_t i = env.size(); i-- > 0;) {
    std::string_view kv = env[i];
    if (kv.size() > name.size() && kv.substr(0, name.size()) == name && kv[name.size()] == '=') {
      return kv.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

ProcessExit decodeStatus(int status) {
  ProcessExit e;
  // A status that is neither an exit nor a signal leaves e default-constructed.
  if (WIFEXITED(status)) {
    e.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    e.termSignal = WTERMSIG(status);
  }
  return e;
}

void reap(pid_t pid, ProcessExit& exit) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  // If waitpid fails other than by EINTR, exit keeps what it held.
  if (r == pid) exit = decodeStatus(status);
}

// Holds the parent's ends of the child's three pipes.
struct Spawned {
  pid_t pid = -1;
  UniqueFd in;   // write end of the child's stdin
  UniqueFd out;  // read end of its stdout
  UniqueFd err;  // read end of its stderr
};

// Owns the spawn attribute objects, so every early return in spawnChild destroys them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Checks all input before creating anything. A NUL would cut a string short at c_str. Duplicate
// environment names are resolved, and the program is looked up with the child's own PATH. The
// working directory is checked here so the error can name it and mark ENOENT as not found.
Result<Spawned> spawnChild(const ProcessSpec& spec) {
  if (spec.program.empty()) return fail("exec: no command");
  if (hasNul(spec.program))
    return failf("exec: {:?}: program name contains a NUL byte", spec.program);
  for (const auto& a : spec.args) {
    if (hasNul(a)) return failf("exec {:?}: argument contains a NUL byte", spec.program);
  }
  auto env = dedupEnv(spec.env);
  if (!env) return fail(env.error());
  auto path = lookPath(spec.program, *env);
  if (!path) return fail(path.error());
  if (spec.cwd) {
    struct stat st;
    if (hasNul(*spec.cwd)) return failf("chdir {:?}: contains a NUL byte", *spec.cwd);
    if (::stat(spec.cwd->c_str(), &st) != 0) {
      int err = errno;
      return std::unexpected(Error(fmt::format("chdir {}: {}", *spec.cwd, errnoText(err)),
                                   err == ENOENT ? &kNotFound : nullptr));
    }
    if (!S_ISDIR(st.st_mode)) return failf("chdir {}: {}", *spec.cwd, errnoText(ENOTDIR));
  }

  Spawned s;
  UniqueFd childIn, childOut, childErr;
  // The child reads from childIn, and the parent keeps the write end in s.in; the other two pipes
  // run the opposite way. Each end is close-on-exec, and the dup2 onto 0 to 2 gives the child
  // copies without that flag.
  if (auto st = makePipe(childIn, s.in); !st) return fail(st.error());
  if (auto st = makePipe(s.out, childOut); !st) return fail(st.error());
  if (auto st = makePipe(s.err, childErr); !st) return fail(st.error());

  SpawnSetup setup;
  // The child's 0, 1 and 2 are the pipes; every other descriptor is closed,
  // also ones opened elsewhere without close-on-exec.
  posix_spawn_file_actions_adddup2(&setup.actions, childIn.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, childOut.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, childErr.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (spec.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd->c_str());

  // A process group of its own; default dispositions for every signal (the
  // bridge ignores SIGPIPE, and ignored signals survive exec); no blocked ones.
  sigset_t all, none;
  // SIGKILL and SIGSTOP are left out because their dispositions cannot be changed.
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child's pid its group id, which is why kill(-pid) reaches it and the
  // descendants that stay in the group.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);

  // argv[0] is the program as the caller spelled it, not the resolved path. The two extra slots
  // are argv[0] and the null terminator.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (const auto& kv : *env) envp.push_back(const_cast<char*>(kv.c_str()));
  envp.push_back(nullptr);

  // posix_spawn returns its error number rather than setting errno.
  int rc =
      ::posix_spawn(&s.pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    return std::unexpected(Error(fmt::format("fork/exec {}: {}", *path, errnoText(rc)),
                                 rc == ENOENT ? &kNotFound : nullptr));
  }
  // The parent's ends are made non-blocking so the poll loops never stall on a read or write.
  for (UniqueFd* f : {&s.in, &s.out, &s.err}) setNonBlocking(f->get());
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Helpers

bool isExecutable(const std::string& path) {
  // Directories and other non-regular files are excluded even when they have execute bits.
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> lookPath(const std::string& program, const std::vector<std::string>& env) {
  // A name containing a slash is returned unchecked; a missing file then surfaces as ENOENT from
  // posix_spawn.
  if (program.find('/') != std::string::npos) return program;
  std::string pathVar;
  if (auto v = envValue(env, "PATH")) {
    pathVar = std::string(*v);
  } else if (const char* own = std::getenv("PATH")) {
    pathVar = own;
  }
  if (!program.empty()) {
    size_t start = 0;
    // Walks the colon-separated list, including a trailing empty segment, and skips empty and
    // relative entries. Example: "/usr/bin::bin" tries only /usr/bin. start ends at size + 1,
    // which stops the loop.
    while (start <= pathVar.size()) {
      size_t end = pathVar.find(':', start);
      if (end == std::string::npos) end = pathVar.size();
      std::string_view dir = std::string_view(pathVar).substr(start, end - start);
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = fmt::format("{}/{}", dir, program);
        if (isExecutable(candidate)) return candidate;
      }
      start = end + 1;
    }
  }
  return std::unexpected(
      Error(fmt::format("exec: \"{}\": executable file not found in $PATH", program), &kNotFound));
}

std::vector<std::string> envFromCurrent(std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (std::string_view name : names) {
    std::string n(name);
    const char* v = std::getenv(n.c_str());
    // An unset variable becomes "NAME=" instead of being left out.
    out.push_back(fmt::format("{}={}", n, v ? v : ""));
  }
  return out;
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    case SIGSTKFLT:
      return "stack fault";
    case SIGCHLD:
      return "child exited";
    case SIGCONT:
      return "continued";
    case SIGSTOP:
      return "stopped (signal)";
    case SIGTSTP:
      return "stopped";
    case SIGTTIN:
      return "stopped (tty input)";
    case SIGTTOU:
      return "stopped (tty output)";
    case SIGURG:
      return "urgent I/O condition";
    case SIGXCPU:
      return "CPU time limit exceeded";
    case SIGXFSZ:
      return "file size limit exceeded";
    case SIGVTALRM:
      return "virtual timer expired";
    case SIGPROF:
      return "profiling timer expired";
    case SIGWINCH:
      return "window changed";
    case SIGIO:
      return "I/O possible";
    case SIGPWR:
      return "power failure";
    case SIGSYS:
      return "bad system call";
    // Any signal not listed above, including real-time ones, is shown by number.
    default:
      return fmt::format("signal {}", sig);
  }
}

std::string exitText(const ProcessExit& exit) {
  // A terminating signal takes precedence over the exit code.
  if (exit.termSignal != 0) return "signal: " + signalName(exit.termSignal);
  return fmt::format("exit status {}", exit.exitCode);
}

Status checkExit(const ProcessResult& result) {
  if (result.success() && !result.timedOut && !result.canceled) return {};
  // A timeout takes precedence over a cancel. Example: a child killed at its deadline gets
  // kDeadlineExceeded with the text "signal: killed".
  const ErrorKind* kind = result.timedOut   ? &kDeadlineExceeded
                          : result.canceled ? &kCanceled
                                            : nullptr;
  // A child that exited cleanly just as it was being killed still ran out of time.
  std::string text = result.success() && kind ? std::string(kind->name) : exitText(result);
  return std::unexpected(Error(std::move(text), kind));
}

// Returns an empty string when the run counts as a success. Otherwise it gives the exit text, with
// the trimmed stderr appended when there is any.
std::string failureText(const ProcessResult& result) {
  auto st = checkExit(result);
  if (st) return {};
  std::string err(trimSpace(result.err));
  if (err.empty()) return st.error().message();
  return fmt::format("{} (stderr: {})", st.error().message(), err);
}

// ---------------------------------------------------------------------------
// Run to completion

Result<ProcessResult> runProcess(const Context::Ptr& ctx, const ProcessSpec& spec,
                                 const RunOptions& options) {
  // Checks the context before spawning, so a context that has already ended starts no child.
  Context::Ptr run = options.timeout ? Context::withTimeout(ctx, *options.timeout) : ctx;
  if (auto e = run->err()) return fail(*e);
  auto wake = makeEventFd();
  if (!wake) return fail(wake.error());
  auto spawned = spawnChild(spec);
  if (!spawned) return fail(spawned.error());
  Spawned& sp = *spawned;
  const pid_t pid = sp.pid;
  // Readable once the child has exited; without pidfds (old kernels) the
  // loop polls for the exit instead.
  UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Lives until the function returns, after the reap, so a cancel at any point wakes the poll
  // below.
  WakeOnCancel wakeGuard(run, wake->get());

  ProcessResult res;
  const std::string& input = spec.stdinText;
  size_t inputOff = 0;
  // With no input, stdin is closed at once so the child sees end-of-file immediately.
  if (input.empty()) sp.in.reset();
  bool exited = false;
  // Set once the context's end has been acted on. The wake descriptor is then left out of poll,
  // because it stays readable and would make poll return at once forever.
  bool ctxHandled = false;
  // Start of the pipeGrace window, during which output still held open by descendants is
  // collected.
  SteadyClock::time_point exitedAt;
  std::vector<char> buf(kChunk);
  // The group may be signalled until the child is reaped below: the zombie
  // keeps its pid (the group id) reserved.
  auto killGroup = [pid] { ::kill(-pid, SIGKILL); };

  // Bytes beyond cap are thrown away but still read, so the child never blocks on a full pipe.
  // Example: cap 10, dst 8, n 5 gives room 2, keeps 2 and sets truncated. On end-of-file or a hard
  // error the descriptor is closed.
  auto drain = [&](UniqueFd& fd, std::string& dst, size_t cap, bool& truncated) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) {
      size_t room = cap > dst.size() ? cap - dst.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(n));
      dst.append(buf.data(), keep);
      if (keep < static_cast<size_t>(n)) truncated = true;
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      fd.reset();
    }
  };

  std::optional<Error> loopError;
  for (;;) {
    if (exited && !sp.out && !sp.err) break;
    int timeoutMs = -1;
    if (exited) {
      auto left = exitedAt + options.pipeGrace - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) break;
      // Rounded up, so 0.3 ms left becomes 1 ms instead of a zero timeout that would spin.
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    } else if (!pidFd) {
      // Without a pidfd nothing signals the exit, so the loop wakes every 20 ms to check with
      // waitid.
      timeoutMs = 20;
    }

    pollfd fds[5];
    int nfds = 0;
    int iWake = -1, iPid = -1, iIn = -1, iOut = -1, iErr = -1;
    auto add = [&](int fd, short events) {
      fds[nfds] = pollfd{fd, events, 0};
      return nfds++;
    };
    if (!ctxHandled) iWake = add(wake->get(), POLLIN);
    if (!exited && pidFd) iPid = add(pidFd.get(), POLLIN);
    if (sp.in) iIn = add(sp.in.get(), POLLOUT);
    if (sp.out) iOut = add(sp.out.get(), POLLIN);
    if (sp.err) iErr = add(sp.err.get(), POLLIN);
    int r = ::poll(fds, static_cast<nfds_t>(nfds), timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      loopError = Error(fmt::format("poll: {}", errnoText(errno)));
      break;
    }
    (void)iWake;

    // Reads the context itself rather than the wake revents, so the check also holds after a
    // wakeup caused by something else. A context that ends after the exit still kills the group
    // but sets no flag.
    if (!ctxHandled && run->done()) {
      ctxHandled = true;
      killGroup();
      if (!exited) {
        auto e = run->err();
        if (e && e->is(kDeadlineExceeded)) {
          res.timedOut = true;
        } else {
          res.canceled = true;
        }
      }
    }
    if (iIn >= 0 && fds[iIn].revents != 0) {
      // At most kChunk bytes per write, from where the previous write stopped.
      size_t len = std::min(kChunk, input.size() - inputOff);
      ssize_t n = writeNoSigpipe(sp.in.get(), input.data() + inputOff, len);
      if (n > 0) {
        inputOff += static_cast<size_t>(n);
        if (inputOff == input.size()) sp.in.reset();
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The child closed its stdin (EPIPE): it has taken what it wanted.
        sp.in.reset();
      }
    }
    if (iOut >= 0 && fds[iOut].revents != 0) {
      drain(sp.out, res.out, options.maxStdoutBytes, res.outTruncated);
    }
    if (iErr >= 0 && fds[iErr].revents != 0) {
      drain(sp.err, res.err, options.maxStderrBytes, res.errTruncated);
    }
    if (!exited) {
      bool gone = false;
      if (iPid >= 0) {
        gone = fds[iPid].revents != 0;
      } else if (!pidFd) {
        siginfo_t si;
        std::memset(&si, 0, sizeof si);
        // WNOWAIT leaves the child waitable, so its pid stays reserved for killGroup. si_pid is
        // compared because WNOHANG returns 0 with si_pid left at zero while the child still runs.
        gone = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               si.si_pid == pid;
      }
      if (gone) {
        exited = true;
        exitedAt = SteadyClock::now();
        // Kills descendants left in the group; the pipes they hold open would otherwise last for
        // the whole grace period.
        if (options.killGroupOnExit) killGroup();
        // Nobody reads stdin any more once the child has gone.
        sp.in.reset();
      }
    }
  }

  // Only a poll error ends the loop before the exit is seen. The kill makes the blocking reap
  // below return.
  if (!exited) killGroup();
  sp.in.reset();
  sp.out.reset();
  sp.err.reset();
  reap(pid, res);
  // The poll error is reported only after the reap, so no zombie is left behind.
  if (loopError) return fail(*loopError);
  return res;
}

// ---------------------------------------------------------------------------
// Long-lived children

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const Context::Ptr& ctx,
                                                          const ProcessSpec& spec,
                                                          ChildOptions options) {
  // The eventfds are made before the spawn, so a failure there leaves no child running.
  if (auto e = ctx->err()) return fail(*e);
  std::unique_ptr<ChildProcess> c(new ChildProcess());
  c->options_ = std::move(options);
  for (UniqueFd* f : {&c->writeWake_, &c->readWake_, &c->drainStop_}) {
    auto fd = makeEventFd();
    if (!fd) return fail(fd.error());
    *f = std::move(*fd);
  }
  auto spawned = spawnChild(spec);
  if (!spawned) return fail(spawned.error());
  c->pid_ = spawned->pid;
  c->in_ = std::move(spawned->in);
  c->out_ = std::move(spawned->out);
  c->err_ = std::move(spawned->err);
  // Both threads hold a raw pointer; the destructor joins them before the object goes away.
  c->watcher_ = std::thread([p = c.get()] { p->watch(); });
  c->drainer_ = std::thread([p = c.get()] { p->drainStderr(); });
  c->ctx_ = ctx;
  // A cancel kills the group. After the reap, kill returns kProcessDone, which is ignored here.
  c->ctxCallback_ = ctx->onCancel([p = c.get()] { (void)p->kill(SIGKILL); });
  return c;
}

// Order matters. The callback is removed first so it cannot fire into a dying object. The group is
// killed under mu_ only while not reaped, and stdin is closed. The watcher is joined; it reaps, or
// the reap is done here. The drainer is stopped last, so stderr written before the exit is still
// read.
ChildProcess::~ChildProcess() {
  if (ctx_) ctx_->removeCallback(ctxCallback_);
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!reaped_ && pid_ > 0) ::kill(-pid_, SIGKILL);
  }
  closeStdin();
  if (watcher_.joinable()) {
    watcher_.join();
  } else if (pid_ > 0) {
    std::lock_guard<std::mutex> g(mu_);
    if (!reaped_) reap(pid_, exit_);
    reaped_ = true;
  }
  if (drainer_.joinable()) {
    // Puts the drainer into its stopping mode: it reads what is buffered, then ends.
    signalEventFd(drainStop_.get());
    drainer_.join();
  }
}

// Runs on its own thread. It sets reaped_ and wakes waiters once the child has gone.
void ChildProcess::watch() {
  // Wait without reaping, so that the group can still be signalled safely.
  siginfo_t si;
  int r;
  do {
    std::memset(&si, 0, sizeof si);
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  std::lock_guard<std::mutex> g(mu_);
  // The kill and the reap both happen under mu_, so kill() can never signal a group whose id has
  // already been freed.
  if (r == 0 && options_.killGroupOnExit) ::kill(-pid_, SIGKILL);
  reap(pid_, exit_);
  reaped_ = true;
  cv_.notify_all();
}

void ChildProcess::drainStderr() {
  // A limit of 0 is raised to 1, so that a line can always make some progress.
  const size_t maxLine = std::max<size_t>(options_.maxStderrLineBytes, 1);
  std::string line;
  bool skipping = false;
  auto deliver = [&](std::string_view l, bool truncated) {
    if (!options_.onStderrLine) return;
    try {
      options_.onStderrLine(l, truncated);
    } catch (...) {
      // A failing receiver must not end the drain: the child would stall.
    }
  };
  // Splits the bytes into lines of at most maxLine bytes. A longer line is delivered once,
  // truncated to its first maxLine bytes, and the rest up to the newline is skipped. Example: with
  // maxLine 4, "abcdefg\nhi\n" delivers "abcd" marked truncated, skips "efg", then delivers "hi".
  auto consume = [&](const char* p, size_t n) {
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      size_t take = nl ? static_cast<size_t>(nl - p) : n;
      if (!skipping) {
        size_t room = maxLine - line.size();
        if (take > room) {
          line.append(p, room);
          deliver(line, true);
          line.clear();
          skipping = true;
        } else {
          line.append(p, take);
        }
      }
      if (nl) {
        if (!skipping) {
          // A trailing '\r' is stripped only from complete lines, not from truncated ones.
          if (!line.empty() && line.back() == '\r') line.pop_back();
          deliver(line, false);
        }
        line.clear();
        skipping = false;
        p = nl + 1;
        n -= take + 1;
      } else {
        p += take;
        n -= take;
      }
    }
  };

  std::vector<char> buf(kChunk);
  bool stopping = false;
  size_t readWhileStopping = 0;
  for (;;) {
    pollfd fds[2] = {{err_.get(), POLLIN, 0}, {drainStop_.get(), POLLIN, 0}};
    // When stopping, only stderr is polled, with a zero timeout, so the loop ends as soon as
    // nothing more is ready.
    int r = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!stopping && fds[1].revents != 0) stopping = true;
    if (fds[0].revents == 0) {
      if (stopping && r == 0) break;  // what was buffered has been read
      continue;
    }
    ssize_t n = ::read(err_.get(), buf.data(), buf.size());
    if (n > 0) {
      consume(buf.data(), static_cast<size_t>(n));
      // A descendant outside the group may write forever; stop eventually.
      if (stopping && (readWhileStopping += static_cast<size_t>(n)) > (4u << 20)) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    break;  // end of stream or a read error
  }
  // A final line without a newline is still delivered, unless it was already delivered truncated.
  if (!line.empty() && !skipping) deliver(line, false);
}

// writeMu_ serialises writers against each other and against the reset in closeStdin.
// stdinClosing_ is checked again after every poll, so a close wakes and ends a blocked write.
Status ChildProcess::writeStdin(const Context::Ptr& ctx, std::string_view data) {
  std::lock_guard<std::mutex> g(writeMu_);
  if (!in_ || stdinClosing_) return fail("write stdin: file already closed");
  if (auto e = ctx->err()) return fail(*e);
  WakeOnCancel wake(ctx, writeWake_.get());
  while (!data.empty()) {
    ssize_t n = writeNoSigpipe(in_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return sysFail("write stdin", errno);
    pollfd fds[2] = {{in_.get(), POLLOUT, 0}, {writeWake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return sysFail("write stdin", errno);
    if (stdinClosing_) return fail("write stdin: file already closed");
    if (auto e = ctx->err()) return fail(*e);
  }
  return {};
}

// The flag is set and the wake signalled before writeMu_ is taken. A writer blocked in poll then
// returns and releases the lock; otherwise this would wait for the write to finish.
void ChildProcess::closeStdin() {
  stdinClosing_ = true;
  if (writeWake_) signalEventFd(writeWake_.get());
  std::lock_guard<std::mutex> g(writeMu_);
  in_.reset();
}

// readBuf_ holds unread bytes from readPos_ on. scanPos_ marks how far a newline has been searched
// for, so bytes are not rescanned. skipping_ carries over between calls: after an overlong partial
// line, the bytes up to the next newline are dropped.
Result<std::string> ChildProcess::readLine(const Context::Ptr& ctx, size_t maxLineBytes) {
  std::lock_guard<std::mutex> g(readMu_);
  auto tooLong = [maxLineBytes] {
    return std::unexpected(
        Error(fmt::format("line longer than {} bytes", maxLineBytes), &kLineTooLong));
  };
  // The buffer is compacted once it is fully consumed or readPos_ reaches kChunk, so consumed
  // bytes do not pile up.
  auto consumeTo = [this](size_t pos) {
    readPos_ = scanPos_ = pos;
    if (readPos_ == readBuf_.size() || readPos_ >= kChunk) {
      readBuf_.erase(0, readPos_);
      readPos_ = scanPos_ = 0;
    }
  };
  auto dropAll = [this] {
    readBuf_.clear();
    readPos_ = scanPos_ = 0;
  };

  WakeOnCancel wake(ctx, readWake_.get());
  for (;;) {
    if (skipping_) {
      size_t nl = readBuf_.find('\n', readPos_);
      if (nl == std::string::npos) {
        dropAll();
      } else {
        consumeTo(nl + 1);
        skipping_ = false;
      }
    }
    if (!skipping_) {
      size_t nl = readBuf_.find('\n', scanPos_);
      if (nl != std::string::npos) {
        size_t len = nl - readPos_;
        // A line of exactly maxLineBytes is accepted. A longer complete line is consumed and
        // reported as too long.
        if (len > maxLineBytes) {
          consumeTo(nl + 1);
          return tooLong();
        }
        std::string line = readBuf_.substr(readPos_, len);
        consumeTo(nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      scanPos_ = readBuf_.size();
      // Example: with a limit of 5, the bytes "abcdefgh" and no newline are dropped and reported
      // as too long. The next call then discards up to the next newline.
      if (scanPos_ - readPos_ > maxLineBytes) {
        dropAll();
        skipping_ = true;
        return tooLong();
      }
      // After end-of-file, any remaining bytes form the last line; the following call returns
      // kEndOfFile.
      if (eof_) {
        if (readPos_ == readBuf_.size()) return std::unexpected(Error::of(kEndOfFile));
        std::string line = readBuf_.substr(readPos_);
        dropAll();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
    } else if (eof_) {
      return std::unexpected(Error::of(kEndOfFile));
    }
    // The context is checked before each blocking poll, including after a wakeup from readWake_.
    if (auto e = ctx->err()) return fail(*e);

    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {readWake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return sysFail("read stdout", errno);
    }
    if (fds[0].revents == 0) continue;  // woken: the loop looks at the context
    size_t old = readBuf_.size();
    // The buffer grows by kChunk for the read, then shrinks to the bytes actually read.
    readBuf_.resize(old + kChunk);
    ssize_t n = ::read(out_.get(), readBuf_.data() + old, kChunk);
    int err = errno;
    readBuf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n == 0) eof_ = true;
    if (n < 0 && err != EAGAIN && err != EINTR) return sysFail("read stdout", err);
  }
}

Status ChildProcess::kill(int sig) {
  std::lock_guard<std::mutex> g(mu_);
  // Refused after the reap, since the pid and group id may by then belong to another process.
  if (reaped_) return std::unexpected(Error::of(kProcessDone));
  if (::kill(-pid_, sig) != 0) return sysFail("kill", errno);
  return {};
}

ProcessExit ChildProcess::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  // Blocks until the watcher thread has reaped the child.
  cv_.wait(lk, [this] { return reaped_; });
  return exit_;
}

Result<ProcessExit> ChildProcess::wait(const Context::Ptr& ctx) {
  // When waitCondition returns false, the context's error is returned.
  if (!waitCondition(ctx, mu_, cv_, [this] { return reaped_; })) return fail(*ctx->err());
  std::lock_guard<std::mutex> g(mu_);
  return exit_;
}

// Reports true only once the child has been reaped, not merely when it has exited.
bool ChildProcess::exited() const {
  std::lock_guard<std::mutex> g(mu_);
  return reaped_;
}

}  // namespace quillor
