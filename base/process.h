// Child processes: the one runner for every program the bridge starts.
//
// A child gets an argument vector (never a shell string), exactly the
// environment its caller passes (nothing is inherited by accident), and a
// process group of its own, so that a deadline, a cancellation or the end of
// its owner kills it together with whatever it started. Two shapes:
//   - runProcess: run to completion. Stdin text is written while stdout and
//     stderr are drained, all in one poll loop on the calling thread, so no
//     amount of output in any order can deadlock it.
//   - ChildProcess: a long-lived child with streaming pipes (external MCP
//     servers): writes to stdin, lines from stdout, stderr lines delivered to
//     a callback on a drain thread.
//
// Program look-up: a program without '/' is searched in the PATH entry of the
// child's environment (ProcessSpec::env), or, when that has none, in the
// bridge's own PATH. Empty and relative PATH elements are skipped, so the
// working folder is never searched. A program with '/' is used as given
// (relative to ProcessSpec::cwd when that is set).
//
// Environment: entries are "NAME=value"; when a name occurs twice the later
// entry wins. envFromCurrent and currentEnvironment build the usual sets.
//
// Killing: a deadline or a cancelled Context sends SIGKILL (no grace period)
// to the whole process group. When the child itself exits, what is left of
// its group is killed too (RunOptions/ChildOptions::killGroupOnExit). A
// descendant that left the group (setsid) is not reached; it cannot hold a
// call either: after the child has exited, runProcess waits at most
// `pipeGrace` for the pipes to close and then stops reading.
//
// Signals: children start with default signal dispositions and an empty
// signal mask, whatever the bridge ignores or blocks (except glibc's two
// internal real-time signals, which posix_spawn leaves ignored). Writes to a child's
// stdin block SIGPIPE on the writing thread for the write and consume the
// SIGPIPE they caused, so a dead reader gives an EPIPE error ("broken pipe")
// and never the signal, whether or not the process ignores SIGPIPE.
//
// Reaping: the runner reaps every child it starts, exactly once, and signals
// its group only before that, while the pid is still reserved (alive or a
// zombie), so a signal never reaches a recycled pid. Nothing else in the
// program may wait for arbitrary children (waitpid(-1), a reaping SIGCHLD
// handler).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_util.h"

namespace quillor {

/// Signalling a child that has already been reaped.
inline constexpr ErrorKind kProcessDone{"process already finished"};
/// The child's stdout has ended.
inline constexpr ErrorKind kEndOfFile{"EOF"};

/// What to start.
struct ProcessSpec {
  /// Path of the program, or a name looked up in PATH (see above).
  std::string program;
  /// Arguments after argv[0] (argv[0] is `program` as given).
  std::vector<std::string> args;
  /// The child's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  /// Working folder of the child; the bridge's own when unset.
  std::optional<std::string> cwd;
  /// Written to the child's stdin by runProcess, which then closes it.
  std::string stdinText;
};

/// How a child ended.
struct ProcessExit {
  /// Exit status, or -1 when a signal ended the child.
  int exitCode = -1;
  /// The signal that ended the child, or 0.
  int termSignal = 0;
  bool success() const { return exitCode == 0 && termSignal == 0; }
};

/// What a run to completion produced.
struct ProcessResult : ProcessExit {
  std::string out;
  std::string err;
  /// The deadline (RunOptions::timeout or the Context's) killed the child.
  bool timedOut = false;
  /// The Context was cancelled and that killed the child.
  bool canceled = false;
  /// Output beyond the RunOptions limits was read and dropped.
  bool outTruncated = false;
  bool errTruncated = false;
};

/// Limits of runProcess.
struct RunOptions {
  /// Deadline of the run on top of the Context's.
  std::optional<Context::Duration> timeout;
  /// Output kept per stream; the rest is drained and dropped.
  size_t maxStdoutBytes = 64 << 20;
  size_t maxStderrBytes = 8 << 20;
  /// After the child has exited, how long to wait for its pipes to close.
  Context::Duration pipeGrace = std::chrono::seconds(1);
  /// Kill what is left of the child's process group when the child exits.
  bool killGroupOnExit = true;
};

/// Runs `spec` to completion. Fails only when the child cannot be started
/// (missing program: kNotFound; the Context already ended: its error); an
/// unsuccessful end, a timeout or a cancellation is a ProcessResult, which
/// `checkExit` turns into an error.
Result<ProcessResult> runProcess(const Context::Ptr& ctx, const ProcessSpec& spec,
                                 const RunOptions& options = {});

/// How a wait status reads in failure texts: "exit status 2", "signal: killed".
std::string exitText(const ProcessExit& exit);
/// Ok for a successful end within the deadline; otherwise the exit text
/// ("signal: killed" when a deadline or cancellation ended it), and the
/// error then is(kDeadlineExceeded) or is(kCanceled) respectively.
Status checkExit(const ProcessResult& result);
/// The failure text the bridge logs: checkExit's text, followed by
/// " (stderr: <trimmed stderr>)" when stderr is not blank. Empty on success.
std::string failureText(const ProcessResult& result);
/// The conventional lower-case name of a signal: "killed", "terminated",
/// "interrupt"; "signal 42" for one without a name.
std::string signalName(int sig);

/// True when `path` exists, is a regular file (after symlinks) and we may
/// execute it.
bool isExecutable(const std::string& path);
/// Resolves `program` as a child with environment `env` would be started
/// (see the look-up rule above). Not found: kNotFound,
/// "exec: \"foo\": executable file not found in $PATH".
Result<std::string> lookPath(const std::string& program, const std::vector<std::string>& env);
/// "NAME=value" for each name from the bridge's own environment, in order;
/// an unset name still gives "NAME=".
std::vector<std::string> envFromCurrent(std::initializer_list<std::string_view> names);
/// The bridge's whole environment.
std::vector<std::string> currentEnvironment();

/// Options of a long-lived child.
struct ChildOptions {
  /// Receives each stderr line (without its line end) on the drain thread.
  /// A line longer than `maxStderrLineBytes` comes as its first that many
  /// bytes with `truncated` set; the rest of it is dropped. Must not block
  /// for long (the child stalls on a full pipe meanwhile). Without a
  /// callback stderr is read and dropped.
  std::function<void(std::string_view line, bool truncated)> onStderrLine;
  size_t maxStderrLineBytes = 64 * 1024;
  /// Kill what is left of the child's process group when the child exits.
  bool killGroupOnExit = true;
};

/// A running child with pipes to its stdin, stdout and stderr.
///
/// Owns the process: one internal watcher thread waits for it and reaps it,
/// and one drains stderr. The Context given to `start` is bound to the child:
/// when it ends, the child's group is killed (SIGKILL) at once. Destroying a
/// ChildProcess kills what is left of the group, stops the drain after reading
/// what is buffered, and joins both threads.
///
/// Thread-safety: writeStdin/closeStdin are serialised among themselves,
/// readLine among itself; the two sides and kill/wait/exited may be used
/// from different threads at once. Do not destroy while another thread is
/// inside a method.
class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> start(const Context::Ptr& ctx,
                                                     const ProcessSpec& spec,
                                                     ChildOptions options = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  /// Writes all of `data` (one write per call as far as the pipe allows;
  /// calls never interleave). A child that closed its stdin gives
  /// "write stdin: broken pipe". When `ctx` ends first, the write stops
  /// where it is and returns the context's error.
  Status writeStdin(const Context::Ptr& ctx, std::string_view data);
  /// Closes the child's stdin; a writer blocked in writeStdin returns
  /// "write stdin: file already closed".
  void closeStdin();

  /// The next stdout line, without "\n" or "\r\n". A line longer than
  /// `maxLineBytes` fails with kLineTooLong and is skipped up to its newline;
  /// later calls go on with the next line. A last line without a newline is
  /// returned at the end of the stream, then kEndOfFile. When `ctx` ends first
  /// the call returns its error and unread data stays for the next call.
  Result<std::string> readLine(const Context::Ptr& ctx, size_t maxLineBytes);

  /// Sends `sig` to the child's process group. Fails with kProcessDone once
  /// the child has been reaped.
  Status kill(int sig);
  /// Blocks until the child has exited and been reaped.
  ProcessExit wait();
  /// Like wait(), but returns the context's error when `ctx` ends first.
  Result<ProcessExit> wait(const Context::Ptr& ctx);
  bool exited() const;

 private:
  ChildProcess() = default;
  void watch();
  void drainStderr();

  pid_t pid_ = -1;
  ChildOptions options_;
  Context::Ptr ctx_;
  uint64_t ctxCallback_ = 0;

  std::mutex writeMu_;  // serialises writers; guards in_
  UniqueFd in_;
  UniqueFd writeWake_;  // eventfd: ends a blocked write (context end, closeStdin)
  std::atomic<bool> stdinClosing_{false};

  std::mutex readMu_;  // serialises readers; guards the fields below
  UniqueFd out_;
  UniqueFd readWake_;  // eventfd: ends a blocked read (context end)
  std::string readBuf_;
  size_t readPos_ = 0;     // start of unread data in readBuf_
  size_t scanPos_ = 0;     // readBuf_[readPos_, scanPos_) holds no newline
  bool skipping_ = false;  // dropping the rest of a too-long line
  bool eof_ = false;

  UniqueFd err_;        // used by the drain thread only
  UniqueFd drainStop_;  // eventfd: tells the drain thread to finish

  mutable std::mutex mu_;  // guards reaped_ and exit_
  std::condition_variable cv_;
  bool reaped_ = false;
  ProcessExit exit_;

  std::thread watcher_;
  std::thread drainer_;
};

}  // namespace quillor
