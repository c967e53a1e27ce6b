/*
 * Tests runProcess, its helpers (exit texts, environment sets, program look-up, isExecutable) and
 * ChildProcess by starting real system programs and small shell scripts written into temporary
 * folders. Each test then checks output, exit status and which processes are still alive.
 * Group-kill tests learn a grandchild's pid either from a file the script writes (readPid) or from
 * a stdout line, then poll /proc until that process has ended (waitGone). Timing checks use the
 * loose kPromptly bound: they catch a call that waited for a 100 s sleep, not a slow one. Tests
 * that change process-wide state (environment variables, the SIGPIPE disposition, the signal mask)
 * restore it after the call under test.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/growing_deadline.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// The only environment a spec gets by default, so a child never sees the test runner's environment
// and tools resolve in the standard system folders.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// cwd stays unset and stdinText empty, so the child runs in the test's own working folder and
// reads an empty stdin.
ProcessSpec specFor(std::string program, std::vector<std::string> args = {}) {
  ProcessSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  s.env = kEnv;
  return s;
}

// Gone means no longer running: absent, or a zombie nobody has reaped yet.
bool processGone(pid_t pid) {
  // 'Z' and 'X' are the kernel's zombie and dead states; a zombie no longer runs even though its
  // parent has not reaped it yet.
  const char state = testing::procState("/proc/" + std::to_string(pid) + "/stat");
  return state == '\0' || state == 'Z' || state == 'X';
}

// Waits until `pid` has ended; false when it still runs after `limit`.
bool waitGone(pid_t pid, std::chrono::milliseconds limit = 60000ms) {
  // Polls every 10 ms. The one-minute default is meant for a loaded machine, so a false result
  // points to a process that survived rather than to slowness.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The pid a script wrote to `path`, waiting for it to appear (-1 when it
// does not within a minute).
pid_t readPid(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::string text = testing::readFile(path);
    // Only text ending in '\n' counts: an echo seen half-written could give a shortened pid, and
    // std::stol throws on text that is not a number.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// Bound of a call that must return promptly rather than wait for a child
// that sleeps 100 s: generous, as a busy machine is slow to start and kill
// processes.
constexpr std::chrono::milliseconds kPromptly = 60s;

// Elapsed whole milliseconds, used for the kPromptly bounds and in failure messages.
std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// ---------------------------------------------------------------------------
// runProcess

TEST(RunProcess, ChildSeesExactlyTheGivenEnvironment) {
  ::setenv("QUILLOR_TEST_LEAK", "secret", 1);
  // The variable was set just before this run; env prints only the spec's entries, so its absence
  // from the output shows nothing was inherited.
  ProcessSpec spec = specFor("/usr/bin/env");
  spec.env = {"A=1", "B=two words", "A=3", "EMPTY="};  // the later A wins
  auto r = runProcess(Context::background(), spec);
  ::unsetenv("QUILLOR_TEST_LEAK");
  // The variable is unset before this assertion, so an early return cannot leave it behind for
  // later tests.
  ASSERT_TRUE(r) << r.error().message();
  // Worked example: of {A=1, B=two words, A=3, EMPTY=} the first A is dropped, and A=3 keeps its
  // own place after B. That gives three lines, and an empty value still prints as "EMPTY=".
  EXPECT_EQ(r->out, "B=two words\nA=3\nEMPTY=\n");
  EXPECT_TRUE(r->success());
}

TEST(RunProcess, EnvironmentHelpersTakeFromTheCurrentEnvironment) {
  ::setenv("QUILLOR_TEST_SET", "v 1", 1);
  ::unsetenv("QUILLOR_TEST_UNSET");
  // An unset name still yields "NAME=", so the result has exactly one entry per name, in the given
  // order.
  EXPECT_EQ(envFromCurrent({"QUILLOR_TEST_SET", "QUILLOR_TEST_UNSET"}),
            (std::vector<std::string>{"QUILLOR_TEST_SET=v 1", "QUILLOR_TEST_UNSET="}));
  EXPECT_THAT(currentEnvironment(), ::testing::Contains("QUILLOR_TEST_SET=v 1"));
  ::unsetenv("QUILLOR_TEST_SET");
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  TempDir dir;
  // The script prints each argument in brackets. An empty argument shows as "[]", and quotes,
  // $HOME, * and ; come back literally, which proves no shell parsed them.
  std::string prog =
      testing::writeScript(dir, "args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  std::vector<std::string> args = {"two words", "'single'", "\"double\"", "$HOME",
                                   "*",         "",         "a;b|c"};
  auto r = runProcess(Context::background(), specFor(prog, args));
  ASSERT_TRUE(r) << r.error().message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(r->out, want);
}

TEST(RunProcess, StdinIsDeliveredWhole) {
  ProcessSpec spec = specFor("/bin/cat");
  // Builds just over 3 MiB of numbered lines, more than a pipe holds, so cat's output must be read
  // while stdin is still being written.
  for (int i = 0; spec.stdinText.size() < (3 << 20); ++i) {
    spec.stdinText += "line " + std::to_string(i) + "\n";
  }
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  // EXPECT_TRUE on == instead of EXPECT_EQ keeps a mismatch from printing megabytes; only the size
  // is shown.
  EXPECT_TRUE(r->out == spec.stdinText) << "got " << r->out.size() << " bytes";
}

TEST(RunProcess, LargeStdoutAndStderrInAnyOrderDoNotDeadlock) {
  TempDir dir;
  // Fills stderr before reading stdin, then floods stdout.
  std::string prog = testing::writeScript(dir, "flood",
                                          "head -c 6000000 /dev/zero | tr '\\0' e >&2\n"
                                          "cat\n"
                                          "head -c 6000000 /dev/zero | tr '\\0' o\n");
  // The script writes 6,000,000 bytes to stderr before it reads any stdin. A runner that wrote all
  // of stdin first, or read only stdout, would block on a full pipe.
  ProcessSpec spec = specFor(prog);
  spec.stdinText = std::string(2 << 20, 'i');
  auto start = std::chrono::steady_clock::now();
  // The 60 s timeout turns a deadlock into a timedOut result rather than a hung test, and the
  // message then reports how long the run took.
  auto r = runProcess(Context::background(), spec, RunOptions{.timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timedOut) << "took " << since(start).count() << " ms";
  EXPECT_TRUE(r->success()) << failureText(*r);
  EXPECT_TRUE(r->err == std::string(6000000, 'e')) << r->err.size();
  EXPECT_TRUE(r->out == spec.stdinText + std::string(6000000, 'o')) << r->out.size();
  EXPECT_FALSE(r->outTruncated || r->errTruncated);
}

TEST(RunProcess, ExitStatusAndSignalBecomeFailureTexts) {
  struct Case {
    std::string body;
    int exitCode;
    int termSignal;
    std::string failure;  // "" for success
  };
  // The third case shows how stderr is trimmed. Its stderr "  boom  \nsecond line\n" loses the
  // leading blanks and the final newline but keeps the inner blanks, giving "boom  \nsecond line".
  // The fourth case has blank-only stderr, so no stderr part is added. In the kill cases the shell
  // signals itself, so exitCode is -1.
  const Case cases[] = {
      {"echo ok", 0, 0, ""},
      {"exit 3", 3, 0, "exit status 3"},
      {"echo '  boom  ' >&2; echo 'second line' >&2; exit 2", 2, 0,
       "exit status 2 (stderr: boom  \nsecond line)"},
      {"echo '   ' >&2; exit 1", 1, 0, "exit status 1"},
      {"kill -TERM $$", -1, SIGTERM, "signal: terminated"},
      {"kill -INT $$", -1, SIGINT, "signal: interrupt"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string prog = testing::writeScript(dir, "exit", c.body);
    auto r = runProcess(Context::background(), specFor(prog));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exitCode, c.exitCode);
    EXPECT_EQ(r->termSignal, c.termSignal);
    EXPECT_EQ(failureText(*r), c.failure);
    // checkExit succeeds exactly in the cases where failureText is empty.
    EXPECT_EQ(checkExit(*r).has_value(), c.failure.empty());
  }
  EXPECT_EQ(signalName(SIGKILL), "killed");
  // 63 has no conventional name here, so the numeric form is used.
  EXPECT_EQ(signalName(63), "signal 63");
}

TEST(RunProcess, ChildStartsWithDefaultSignalsWhateverTheBridgeIgnoresOrBlocks) {
  // SIGPIPE is ignored and SIGUSR1 blocked in the test process. grep, the child itself, then
  // prints its own SigBlk and SigIgn lines, showing the state it started with.
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  auto r = runProcess(Context::background(),
                      specFor("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

  // Mask and disposition are restored before any assertion can return early.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r) << r.error().message();
  // The standard signals (1 to 31); glibc keeps its own two internal
  // real-time signals ignored in every child it spawns.
  unsigned long long blocked = 0, ignored = 0;
  // In /proc/self/status SigBlk comes before SigIgn, and the pattern matches only those two lines,
  // so one sscanf reads both hex masks.
  ASSERT_EQ(std::sscanf(r->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << r->out;
  EXPECT_EQ(blocked, 0u);
  // Bit n-1 stands for signal n, so this mask covers signals 1 to 31. Higher bits are left out
  // because glibc's real-time signals stay ignored.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << r->out;
}

TEST(RunProcess, NoOtherDescriptorsReachTheChild) {
  TempDir dir;
  // ASSERT_GE 3 makes sure the descriptor is not one of the standard streams, whose state the
  // script also reports.
  int leaked = ::open(dir.path().c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  // The script looks each descriptor up under /proc/$$/fd: the three standard ones, plus the
  // leaked number passed as $1.
  std::string prog = testing::writeScript(dir, "fds",
                                          "for fd in 0 1 2 \"$1\"; do\n"
                                          "  if [ -e /proc/$$/fd/$fd ]; then echo \"$fd open\"; "
                                          "else echo \"$fd closed\"; fi\n"
                                          "done");
  auto r = runProcess(Context::background(), specFor(prog, {std::to_string(leaked)}));
  ::close(leaked);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->out, "0 open\n1 open\n2 open\n" + std::to_string(leaked) + " closed\n");
}

TEST(RunProcess, DeadlineKillsTheWholeGroupAndReturnsPromptly) {
  TempDir dir;
  // The grandchild holds stdout and stderr open for 100 s.
  std::string prog =
      testing::writeScript(dir, "group", "sleep 100 &\necho $! > \"$1\"\necho started\nwait");
  // The deadline must come after the script has started the grandchild.
  Result<ProcessResult> r = fail("not run");
  std::chrono::milliseconds took{};
  // The file is removed before each attempt, so a pid from an earlier attempt cannot count. The
  // lambda reports success only once the script wrote the pid, i.e. the deadline fired after the
  // grandchild had started; otherwise the group kill would prove nothing.
  testing::withGrowingDeadline(200ms, 20s, [&](Context::Duration d) {
    std::filesystem::remove(dir.file("pid"));
    auto start = std::chrono::steady_clock::now();
    r = runProcess(Context::background(), specFor(prog, {dir.file("pid")}),
                   RunOptions{.timeout = d});
    took = since(start);
    return !testing::readFile(dir.file("pid")).empty();
  });
  ASSERT_TRUE(r) << r.error().message();
  // The grandchild holds the pipes for 100 s, so a return within kPromptly shows runProcess did
  // not wait for them.
  EXPECT_LT(took, kPromptly) << "waited for the grandchild";
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->canceled);
  EXPECT_EQ(r->termSignal, SIGKILL);
  auto st = checkExit(*r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  // The message is exitText's "signal: killed", and the error kind says the deadline caused it.
  EXPECT_EQ(st.error().message(), "signal: killed");
  pid_t grandchild = readPid(dir.file("pid"));
  ASSERT_GT(grandchild, 0);
  // The grandchild shares the child's process group, so the deadline's group SIGKILL must have
  // ended it too.
  EXPECT_TRUE(waitGone(grandchild));
}

TEST(RunProcess, ContextDeadlineCountsAsTimeout) {
  // Only the Context has a deadline here, and it still sets timedOut rather than canceled.
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto r = runProcess(ctx, specFor("/bin/sleep", {"100"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->timedOut);
  EXPECT_EQ(failureText(*r), "signal: killed");
}

TEST(RunProcess, ReturnsWhenADescendantOutsideTheGroupKeepsThePipes) {
  TempDir dir;
  // The escaped process has a session of its own, so the group kill misses it.
  std::string prog =
      testing::writeScript(dir, "escape",
                           "setsid sh -c 'echo $$ > \"$0\"; exec sleep 60' \"$1\" &\n"
                           "while [ ! -s \"$1\" ]; do sleep 0.01; done\n"
                           "exec sleep 100");
  auto start = std::chrono::steady_clock::now();
  // setsid puts the background sleep outside the child's group, so it survives the kill and keeps
  // the pipes open. Only pipeGrace (300 ms after the child exits) lets the call return.
  auto r = runProcess(Context::background(), specFor(prog, {dir.file("pid")}),
                      RunOptions{.timeout = 1s, .pipeGrace = 300ms});
  auto took = since(start);
  pid_t escaped = readPid(dir.file("pid"));
  // The test kills the escaped sleep itself, before any assertion, because the group kill never
  // reaches it.
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(took, kPromptly);
  EXPECT_TRUE(r->timedOut);
}

TEST(RunProcess, LeftoversOfTheGroupDieWhenTheChildExits) {
  TempDir dir;
  std::string prog = testing::writeScript(dir, "leave", "sleep 100 &\necho $! > \"$1\"\necho done");
  auto start = std::chrono::steady_clock::now();
  // The script exits at once while its background sleep still holds stdout. killGroupOnExit, on by
  // default, kills the sleep, and waitGone below confirms it.
  auto r = runProcess(Context::background(), specFor(prog, {dir.file("pid")}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(since(start), kPromptly);
  EXPECT_TRUE(checkExit(*r)) << failureText(*r);
  // Only the script's own line appears; the background sleep wrote nothing.
  EXPECT_EQ(r->out, "done\n");
  EXPECT_TRUE(waitGone(readPid(dir.file("pid"))));
}

TEST(RunProcess, CancelFromAnotherThreadKillsTheChild) {
  TempDir dir;
  auto ctx = Context::withCancel(Context::background());
  // Cancels once the child has written its line and settled into its sleep.
  std::thread canceller([ctx, pid = dir.file("pid")] {
    readPid(pid);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(ctx, specFor("/bin/sh", {"-c", "echo ready; echo $$ > \"$0\"; exec sleep 100",
                                               dir.file("pid")}));
  canceller.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(since(start), kPromptly);
  EXPECT_TRUE(r->canceled);
  EXPECT_FALSE(r->timedOut);
  // Output read before the cancellation is kept in the result.
  EXPECT_EQ(r->out, "ready\n");
  auto st = checkExit(*r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled));
}

TEST(RunProcess, EndedContextStartsNothing) {
  TempDir dir;
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  // The context was cancelled before the call, so no process may start; the marker file that touch
  // would create must not exist.
  auto r = runProcess(ctx, specFor("/usr/bin/touch", {dir.file("marker")}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.file("marker")));
}

TEST(RunProcess, StartFailuresAreErrors) {
  TempDir dir;
  // Mode 0644: a valid script that may not be executed.
  testing::writeFile(dir.file("plain"), "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string name;
    ProcessSpec spec;
    std::string message;
    bool notFound;
  };
  auto withEnv = [](ProcessSpec s, std::vector<std::string> env) {
    s.env = std::move(env);
    return s;
  };
  auto withCwd = [](ProcessSpec s, std::string cwd) {
    s.cwd = std::move(cwd);
    return s;
  };
  // Only look-up misses, a missing path and a missing working folder are kNotFound. A file without
  // execute permission and a directory give "permission denied" without kNotFound. An empty
  // program and an entry without '=' are rejected before anything starts.
  const Case cases[] = {
      {"name not in PATH", withEnv(specFor("quillor-no-such-tool"), {"PATH=" + dir.path()}),
       "exec: \"quillor-no-such-tool\": executable file not found in $PATH", true},
      {"non-executable file is skipped in PATH", withEnv(specFor("plain"), {"PATH=" + dir.path()}),
       "exec: \"plain\": executable file not found in $PATH", true},
      {"missing path", specFor(dir.file("missing")),
       "fork/exec " + dir.file("missing") + ": no such file or directory", true},
      {"non-executable file", specFor(dir.file("plain")),
       "fork/exec " + dir.file("plain") + ": permission denied", false},
      {"directory", specFor(dir.path()), "fork/exec " + dir.path() + ": permission denied", false},
      {"missing working folder", withCwd(specFor("/bin/true"), dir.file("nowhere")),
       "chdir " + dir.file("nowhere") + ": no such file or directory", true},
      {"empty program", specFor(""), "exec: no command", false},
      {"entry without '='", withEnv(specFor("/bin/true"), {"NOEQUALS"}),
       "exec: environment entry \"NOEQUALS\" is not NAME=value", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runProcess(Context::background(), c.spec);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().is(kNotFound), c.notFound);
  }
}

TEST(RunProcess, ProgramIsLookedUpInTheChildsPathAndRunsInItsFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("bin"));
  testing::writeScript(dir, "bin/hello", "echo hi; pwd");
  ProcessSpec spec = specFor("hello");
  // The PATH holds a missing folder, an empty element and a relative one before the real bin
  // folder. Only bin may be searched.
  spec.env = {"PATH=/nonexistent::relative:" + dir.file("bin")};
  spec.cwd = dir.path();
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  // Compared with the canonical path, so a temp folder reached through a symlink still matches
  // what pwd prints.
  EXPECT_EQ(r->out, "hi\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  auto found = lookPath("hello", spec.env);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.file("bin/hello"));
  // A name with '/' comes back exactly as given, even with an empty environment.
  EXPECT_EQ(*lookPath("./hello", {}), "./hello");
}

TEST(RunProcess, OutputBeyondTheLimitIsDrainedAndDropped) {
  TempDir dir;
  std::string prog = testing::writeScript(dir, "big",
                                          "head -c 1000000 /dev/zero | tr '\\0' o\n"
                                          "head -c 1000000 /dev/zero | tr '\\0' e >&2");
  // The child writes a million bytes to each stream, far past the limits of 1000 and 10. It can
  // exit successfully only if the excess was read and dropped, never left to block it.
  auto r = runProcess(Context::background(), specFor(prog),
                      RunOptions{.timeout = 60s, .maxStdoutBytes = 1000, .maxStderrBytes = 10});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out, std::string(1000, 'o'));
  EXPECT_EQ(r->err, std::string(10, 'e'));
  EXPECT_TRUE(r->outTruncated);
  EXPECT_TRUE(r->errTruncated);
}

TEST(RunProcess, ChildThatIgnoresItsStdinDoesNotFailTheRun) {
  ProcessSpec spec = specFor("/bin/true");
  // /bin/true exits without reading. The 1 MiB write then meets a closed pipe, and that must not
  // turn the run into a failure.
  spec.stdinText = std::string(1 << 20, 'x');
  auto r = runProcess(Context::background(), spec);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(checkExit(*r));
}

TEST(IsExecutable, RequiresAnExecutableRegularFile) {
  TempDir dir;
  testing::writeFile(dir.file("exec"), "#!/bin/sh\n", 0755);
  testing::writeFile(dir.file("plain"), "#!/bin/sh\n", 0644);
  std::filesystem::create_symlink(dir.file("exec"), dir.file("link"));
  std::filesystem::create_symlink(dir.file("missing"), dir.file("dangling"));
  struct Case {
    std::string path;
    bool want;
  };
  // A symlink counts by its target: the link to exec is true, a dangling link is false. A
  // directory, a missing file and the empty path are false.
  const Case cases[] = {
      {dir.file("exec"), true},
      {dir.file("link"), true},
      {dir.file("plain"), false},
      {dir.path(), false},
      {dir.file("missing"), false},
      {dir.file("dangling"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isExecutable(c.path), c.want) << c.path;
}

// ---------------------------------------------------------------------------
// ChildProcess

std::unique_ptr<ChildProcess> startChild(const ProcessSpec& spec, ChildOptions options = {},
                                         Context::Ptr ctx = Context::background()) {
  // A start failure is recorded as a non-fatal test failure and gives nullptr, so each caller
  // stops on its own ASSERT_TRUE.
  auto c = ChildProcess::start(ctx, spec, std::move(options));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

TEST(ChildProcess, ReadsLinesAndSkipsOnesThatAreTooLong) {
  TempDir dir;
  // Limit 1000, traced: "first\r\n" gives "first"; 5000 y's and 300000 x's each give kLineTooLong
  // and are skipped up to their newlines; "mid" and "after" are read normally; "last", with no
  // newline, comes at the end of the stream.
  std::string prog = testing::writeScript(dir, "lines",
                                          "printf 'first\\r\\n'\n"
                                          "head -c 5000 /dev/zero | tr '\\0' y; echo\n"
                                          "echo mid\n"
                                          "head -c 300000 /dev/zero | tr '\\0' x; echo\n"
                                          "echo after\n"
                                          "printf last");
  auto child = startChild(specFor(prog));
  ASSERT_TRUE(child);
  auto ctx = Context::withTimeout(Context::background(), 60s);
  auto next = [&] { return child->readLine(ctx, 1000); };

  EXPECT_EQ(next().value_or("<error>"), "first");
  auto tooLong = next();
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().is(kLineTooLong));
  EXPECT_EQ(tooLong.error().message(), "line longer than 1000 bytes");
  EXPECT_EQ(next().value_or("<error>"), "mid");
  tooLong = next();
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(tooLong.error().is(kLineTooLong));
  EXPECT_EQ(next().value_or("<error>"), "after");
  EXPECT_EQ(next().value_or("<error>"), "last");
  // kEndOfFile repeats on later calls, so end of stream stays reported.
  for (int i = 0; i < 2; ++i) {
    auto end = next();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().is(kEndOfFile));
  }
  EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, ConversesOverStdinAndStdout) {
  auto child = startChild(specFor("/bin/cat"));
  ASSERT_TRUE(child);
  auto ctx = Context::withTimeout(Context::background(), 60s);
  // cat echoes each line, so alternating writes and reads show both pipes stream without waiting
  // for the child to exit.
  ASSERT_TRUE(child->writeStdin(ctx, "hello\n"));
  EXPECT_EQ(child->readLine(ctx, 100).value_or("<error>"), "hello");
  ASSERT_TRUE(child->writeStdin(ctx, "a\nb\n"));
  EXPECT_EQ(child->readLine(ctx, 100).value_or("<error>"), "a");
  EXPECT_EQ(child->readLine(ctx, 100).value_or("<error>"), "b");
  EXPECT_FALSE(child->exited());

  // Once stdin is closed, cat sees end of input and exits, and its stdout then ends.
  child->closeStdin();
  auto end = child->readLine(ctx, 100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kEndOfFile));
  auto exit = child->wait(ctx);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success());
  // A write after closeStdin reports the closed pipe end, not "broken pipe".
  auto late = child->writeStdin(ctx, "more\n");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "write stdin: file already closed");
}

TEST(ChildProcess, StderrLinesGoToTheCallback) {
  TempDir dir;
  std::string prog = testing::writeScript(dir, "stderr",
                                          "printf 'one\\ntwo\\r\\n' >&2\n"
                                          "head -c 250 /dev/zero | tr '\\0' z >&2\n"
                                          "printf '\\nthree\\npartial' >&2");
  // The callback runs on the drain thread, so the collected lines are guarded by mu.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> lines;
  ChildOptions options;
  options.maxStderrLineBytes = 100;
  options.onStderrLine = [&](std::string_view line, bool truncated) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(std::string(line), truncated);
  };
  // maxStderrLineBytes 100, traced: "one" and "two" (its "\r" stripped); 250 z's come as the first
  // 100 with truncated set and the other 150 dropped; "three"; then "partial", delivered without a
  // newline once the stream ends.
  auto child = startChild(specFor(prog), options);
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->wait().success());
  child.reset();  // the drain reads what is left, then stops
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{{"one", false},
                                                              {"two", false},
                                                              {std::string(100, 'z'), true},
                                                              {"three", false},
                                                              {"partial", false}}));
}

TEST(ChildProcess, WritingToAChildThatStoppedReadingFailsWithoutASignal) {
  // With SIGPIPE at its default, a stray signal would end this test program.
  struct sigaction dfl = {}, old = {};
  dfl.sa_handler = SIG_DFL;
  // With SIGPIPE at its default action, a signal raised by a write would end this test program
  // instead of the write returning an error.
  ASSERT_EQ(::sigaction(SIGPIPE, &dfl, &old), 0);
  auto ctx = Context::withTimeout(Context::background(), 60s);

  // /bin/true exits without reading. After wait() no reader remains, so the write must fail with
  // EPIPE.
  auto exited = startChild(specFor("/bin/true"));
  ASSERT_TRUE(exited);
  EXPECT_TRUE(exited->wait().success());
  auto w = exited->writeStdin(ctx, "hello\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write stdin: broken pipe");
  // The child was already reaped by wait(), so signalling its group gives kProcessDone.
  EXPECT_EQ(exited->kill(SIGTERM).error().message(), "process already finished");

  // The reader goes away while the writer waits on a full pipe.
  auto quitter = startChild(specFor("/usr/bin/head", {"-c", "1"}));
  ASSERT_TRUE(quitter);
  w = quitter->writeStdin(ctx, std::string(4 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write stdin: broken pipe");

  sigset_t pending;
  // No SIGPIPE may be left pending: each write must have consumed the signal it caused.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(ChildProcess, BlockedCallsReturnWhenTheirContextEnds) {
  auto child = startChild(specFor("/bin/sleep", {"100"}));
  ASSERT_TRUE(child);

  auto start = std::chrono::steady_clock::now();
  // sleep writes nothing, so only the 100 ms deadline can end this read.
  auto line = child->readLine(Context::withTimeout(Context::background(), 100ms), 100);
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().is(kDeadlineExceeded));
  EXPECT_LT(since(start), kPromptly);

  // sleep never reads, so a large write blocks on the full pipe.
  start = std::chrono::steady_clock::now();
  auto w = child->writeStdin(Context::withTimeout(Context::background(), 100ms),
                             std::string(4 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(kDeadlineExceeded));
  EXPECT_LT(since(start), kPromptly);

  // The child still runs, so the wait returns the deadline's error instead of an exit.
  auto waited = child->wait(Context::withTimeout(Context::background(), 100ms));
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is(kDeadlineExceeded));

  // closeStdin releases a writer blocked on another thread.
  std::thread writer([&] {
    auto s = child->writeStdin(Context::background(), std::string(4 << 20, 'x'));
    EXPECT_FALSE(s);
  });
  std::this_thread::sleep_for(50ms);
  child->closeStdin();
  writer.join();

  // The blocked calls returned without harming the child. SIGTERM to its group then ends it, and
  // wait reports that signal.
  EXPECT_FALSE(child->exited());
  ASSERT_TRUE(child->kill(SIGTERM));
  ProcessExit exit = child->wait();
  EXPECT_EQ(exit.termSignal, SIGTERM);
  EXPECT_EQ(exitText(exit), "signal: terminated");
}

TEST(ChildProcess, EndOfItsContextKillsTheWholeGroup) {
  auto ctx = Context::withCancel(Context::background());
  // The shell prints its background sleep's pid and then waits on it, so both processes sit in the
  // child's group until the cancel.
  auto child = startChild(specFor("/bin/sh", {"-c", "sleep 100 & echo $!; wait"}), {}, ctx);
  ASSERT_TRUE(child);
  auto io = Context::withTimeout(Context::background(), 60s);
  auto pidLine = child->readLine(io, 100);
  ASSERT_TRUE(pidLine) << pidLine.error().message();
  pid_t grandchild = static_cast<pid_t>(std::stol(*pidLine));

  ctx->cancel();
  auto exit = child->wait(io);
  ASSERT_TRUE(exit);
  // The cancel sends SIGKILL to the group at once, so the shell ends by that signal.
  EXPECT_EQ(exit->termSignal, SIGKILL);
  EXPECT_TRUE(waitGone(grandchild));
  // With the whole group dead, nothing holds stdout open and the stream reports its end.
  auto end = child->readLine(io, 100);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(kEndOfFile));
}

TEST(ChildProcess, DestroyingKillsWhatIsLeft) {
  // The shell prints the background sleep's pid, then its own pid, then execs sleep. The second
  // line therefore equals child->pid().
  auto child =
      startChild(specFor("/bin/sh", {"-c", "sleep 100 & echo $!; echo $$; exec sleep 100"}));
  ASSERT_TRUE(child);
  auto io = Context::withTimeout(Context::background(), 60s);
  pid_t grandchild = static_cast<pid_t>(std::stol(child->readLine(io, 100).value_or("-1")));
  EXPECT_EQ(child->readLine(io, 100).value_or(""), std::to_string(child->pid()));
  pid_t pid = child->pid();

  auto start = std::chrono::steady_clock::now();
  // The destructor kills what is left of the group and joins its threads. The pid is checked at
  // once, without waitGone's polling, because the watcher has already reaped the child.
  child.reset();
  EXPECT_LT(since(start), kPromptly);
  EXPECT_TRUE(processGone(pid));
  EXPECT_TRUE(waitGone(grandchild));
}

TEST(ChildProcess, StartFailsForAMissingProgram) {
  // The name has no '/' and is absent from kEnv's PATH, so start fails with kNotFound.
  auto c = ChildProcess::start(Context::background(), specFor("quillor-no-such-tool"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(kNotFound));
}

}  // namespace
}  // namespace quillor
