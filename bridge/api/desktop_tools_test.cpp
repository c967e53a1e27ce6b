/*
 * Tests the screenshot tool at three levels. First, the tool table and lookup. Second, the handler
 * with a fake clock and an in-process capture function, covering delays, file naming, permissions,
 * cleanup and error texts. Third, runScreenCapture against small shell scripts and the real helper
 * program. The last test starts an Xvfb display, paints known colours on its root window and
 * decodes the returned PNG to check pixels. Fixtures point TMPDIR at a fresh directory so tests
 * can assert that nothing is left behind.
 */
#include "bridge/api/desktop_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/process.h"
#include "bridge/platform/screen_capture.h"
#include "common/crypto.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace quillor {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::TempDir;
using testing::Xvfb;

// Used as minimal capture output, and as the prefix the X test requires of the decoded data.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
// Must match the handler's permission text word for word, since failure messages are compared with
// EXPECT_EQ.
constexpr std::string_view kPermissionText =
    "Screen Recording permission required. Grant it in System Settings > Privacy & Security > "
    "Screen Recording for the QUILLOR Redo app or Terminal.";

// Names in dir, in directory_iterator's unspecified order; the tests compare them only against an
// empty list.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// The tool's files currently in /tmp.
std::vector<std::string> toolFilesInTmp() {
  std::vector<std::string> names;
  // Filters by the tool's name prefix because /tmp is shared with other processes; callers compare
  // the list before and after a call.
  for (const auto& e : fs::directory_iterator("/tmp")) {
    std::string name = e.path().filename().string();
    if (name.starts_with("quillor-desktop-")) names.push_back(name);
  }
  return names;
}

// Throws when the text is not a JSON object; the tests pass only object literals.
json::object args(std::string_view text) { return json::parse(text).as_object(); }

// ---------------------------------------------------------------------------
// The table and the look-up

TEST(BridgeTools, TableHoldsTheDesktopScreenshotTool) {
  // Exactly one tool is expected, so adding another tool means updating this test.
  std::vector<BridgeTool> tools = bridgeTools();
  ASSERT_EQ(tools.size(), 1u);
  const BridgeTool& tool = tools[0];
  EXPECT_EQ(tool.name, "desktop_screenshot");
  EXPECT_EQ(tool.description,
            "Take a screenshot of the desktop screen where the bridge is running. Returns a "
            "base64-encoded PNG image.");
  // Compared as parsed JSON, so the layout of this literal does not matter.
  const char* schema = R"json({"type":"object","properties":{"delay_ms":{"type":"integer",
      "description":"Delay in milliseconds before taking the screenshot (0-5000, default 0)"}}})json";
  EXPECT_EQ(tool.inputSchema, json::parse(schema));
  // Without a "required" list, delay_ms stays optional.
  EXPECT_FALSE(tool.inputSchema.as_object().contains("required"));
  // handler is a std::function, and only its being non-empty is checked here.
  EXPECT_TRUE(static_cast<bool>(tool.handler));
}

TEST(BridgeTools, TheScreenshotToolAnswersToBothItsNames) {
  // The dotted name must resolve too, and must return the tool under its underscored name.
  for (std::string name : {"desktop_screenshot", "desktop.screenshot"}) {
    std::optional<BridgeTool> tool = findBridgeTool(name);
    ASSERT_TRUE(tool.has_value()) << name;
    EXPECT_EQ(tool->name, "desktop_screenshot");
  }
}

// ---------------------------------------------------------------------------
// The handler, with the capture replaced

class DesktopScreenshotTest : public ::testing::Test {
 protected:
  // The nanosecond name FakeClock's wall time (2026-01-01 UTC) gives.
  static constexpr int64_t kFakeNanos = 1767225600'000000000;

  // A capture that writes `bytes` and records each path it was given.
  ScreenCaptureFn writing(std::string bytes) {
    // The lambda records into shared fixture members under the mutex, because a call may run on
    // another thread, as in the cancellation test.
    return [this, bytes](const Context::Ptr&, const std::string& path) -> Status {
      std::lock_guard<std::mutex> g(mu_);
      captured_.push_back(path);
      struct stat st;
      // lstat rather than stat, so a symlink at the path would be seen as itself; the file must
      // already exist when the capture runs.
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      // Keeps only the permission bits, which are compared later with 0600.
      modes_.push_back(st.st_mode & 07777);
      testing::writeFile(path, bytes);
      return {};
    };
  }

  // Returns a copy taken under the lock.
  std::vector<std::string> captured() {
    std::lock_guard<std::mutex> g(mu_);
    return captured_;
  }

  // Handler calls through this use the fixture's FakeClock, whose fixed wall time makes the file
  // name predictable.
  DesktopScreenshotDeps deps(ScreenCaptureFn capture) {
    DesktopScreenshotDeps d;
    d.clock = &clock_;
    d.capture = std::move(capture);
    return d;
  }

  // tmp_ is declared before tmpdir_, so the directory exists when TMPDIR is pointed at it and
  // outlives the restoring of TMPDIR.
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> captured_;
  std::vector<unsigned> modes_;
};

TEST_F(DesktopScreenshotTest, ReturnsTheFileAsAnImageBlockAndRemovesIt) {
  const std::string png = std::string(kPngSignature) + std::string("\0\x01\xfe rest", 8);
  LogCapture logs;
  // An empty args object means no delay.
  auto result = handleDesktopScreenshot(Context::background(), {}, deps(writing(png)));
  ASSERT_TRUE(result) << result.error().message();

  // With the fake clock, the first free name is the one built from kFakeNanos.
  const std::string path = tmp_.file("quillor-desktop-" + std::to_string(kFakeNanos) + ".png");
  EXPECT_THAT(captured(), ElementsAre(path));
  // The reserved file was already private before the capture ran.
  EXPECT_THAT(modes_, ElementsAre(0600u));
  const std::string data = base64Encode(png);
  EXPECT_EQ(*result, json::parse(R"({"content":[{"type":"image","data":")" + data +
                                 R"(","mimeType":"image/png"}]})"));
  // Decoding the data gives back the original bytes, so the encoding lost nothing.
  EXPECT_EQ(base64Decode(result->at("content").at(0).at("data").as_string()), png);
  // Empty afterwards because RemoveOnExit deleted the file after it was read.
  EXPECT_THAT(entries(tmp_.path()), ElementsAre());

  std::string text = logs.text();
  EXPECT_THAT(text, HasSubstr("[bridge-tool] Taking desktop screenshot → " + path + "\n"));
  EXPECT_THAT(text, HasSubstr(fmt::format("[bridge-tool] Desktop screenshot captured: {} bytes "
                                          "(base64: {})\n",
                                          png.size(), data.size())));
}

TEST_F(DesktopScreenshotTest, DelayIsCappedCutAndOnlyForPositiveNumbers) {
  struct Case {
    std::string args;
    std::vector<Clock::Duration> sleeps;
  };
  // 0.5 truncates to 0 ms and so causes no sleep, unlike 12.9, which sleeps 12 ms; non-numbers and
  // other keys are ignored.
  const std::vector<Case> cases = {
      {"{}", {}},
      {R"({"delay_ms":0})", {}},
      {R"({"delay_ms":-5})", {}},
      {R"({"delay_ms":"100"})", {}},
      {R"({"delay_ms":null})", {}},
      {R"({"delay_ms":true})", {}},
      {R"({"delay_ms":0.5})", {}},
      {R"({"delay_ms":-0.5})", {}},
      {R"({"delay_ms":250})", {250ms}},
      {R"({"delay_ms":12.9})", {12ms}},
      {R"({"delay_ms":5000})", {5000ms}},
      {R"({"delay_ms":5001})", {5000ms}},
      {R"({"delay_ms":120000})", {5000ms}},
      {R"({"delay_ms":18446744073709551615})", {5000ms}},
      {R"({"delay_ms":1e300})", {5000ms}},
      {R"({"other":1000})", {}},
  };
  // Each case gets a fresh FakeClock, so sleeps() holds only that call's waits; an empty expected
  // list means sleep was never called.
  for (const Case& c : cases) {
    FakeClock clock;
    DesktopScreenshotDeps d = deps(writing(std::string(kPngSignature)));
    d.clock = &clock;
    auto result = handleDesktopScreenshot(Context::background(), args(c.args), d);
    ASSERT_TRUE(result) << c.args << ": " << result.error().message();
    EXPECT_EQ(clock.sleeps(), c.sleeps) << c.args;
  }
  // Every case reached the capture, including those with no delay.
  EXPECT_EQ(captured().size(), cases.size());
  EXPECT_THAT(entries(tmp_.path()), ElementsAre());
}

TEST_F(DesktopScreenshotTest, ContextEndingDuringTheDelayCapturesNothing) {
  // Cancelled while waiting on the clock.
  FakeClock manual(/*autoAdvance=*/false);
  DesktopScreenshotDeps d = deps(writing(std::string(kPngSignature)));
  d.clock = &manual;
  auto ctx = Context::withCancel(Context::background());
  std::optional<Result<json::value>> result;
  // The call runs on its own thread because the non-advancing clock blocks it inside sleep until
  // the context is cancelled.
  std::thread call([&] { result = handleDesktopScreenshot(ctx, args(R"({"delay_ms":3000})"), d); });
  // Polls for up to about five seconds until the call is inside sleep, so the cancel cannot arrive
  // before the wait starts.
  for (int i = 0; i < 5000 && manual.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(manual.sleepers(), 1);
  ctx->cancel();
  call.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  // The error is the context's own, not a capture or file error.
  EXPECT_TRUE(result->error().is(kCanceled));
  EXPECT_EQ(result->error().message(), "context canceled");

  // A deadline passing during a real wait.
  auto deadline = Context::withTimeout(Context::background(), 50ms);
  DesktopScreenshotDeps real = deps(writing(std::string(kPngSignature)));
  real.clock = &Clock::real();
  auto start = std::chrono::steady_clock::now();
  // A 5000 ms delay against a 50 ms deadline; finishing well under four seconds shows the real
  // sleep wakes on the deadline.
  auto late = handleDesktopScreenshot(deadline, args(R"({"delay_ms":5000})"), real);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(kDeadlineExceeded));
  EXPECT_EQ(late.error().message(), "context deadline exceeded");

  // No capture ran and no file was made, because the reservation happens only after the wait.
  EXPECT_THAT(captured(), ElementsAre());
  EXPECT_THAT(entries(tmp_.path()), ElementsAre());
}

TEST_F(DesktopScreenshotTest, FileGoesToSlashTmpWhenTmpdirIsUnsetOrEmpty) {
  // An unset TMPDIR and an empty one must both fall back to /tmp.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    // std::nullopt unsets the variable, while "" sets it to empty.
    ScopedEnv env("TMPDIR", value);
    std::vector<std::string> before = toolFilesInTmp();
    // The real clock, so that the name cannot meet another test's file.
    DesktopScreenshotDeps d = deps(writing(std::string(kPngSignature)));
    d.clock = &Clock::real();
    auto result = handleDesktopScreenshot(Context::background(), {}, d);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_FALSE(captured().empty());
    EXPECT_THAT(captured().back(), MatchesRegex("/tmp/quillor-desktop-[0-9]+\\.png"));
    // symlink_status is used so that even a dangling link left at the path would count; the path
    // must be gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(captured().back())));
    // Since /tmp is shared, leftovers are judged by comparing the tool's files before and after.
    EXPECT_EQ(toolFilesInTmp(), before);
  }
}

TEST_F(DesktopScreenshotTest, TakenNamesAreSkippedAndNeverFollowed) {
  // These are the first two names the fake clock's nanos produce.
  const std::string first = tmp_.file("quillor-desktop-" + std::to_string(kFakeNanos) + ".png");
  const std::string second =
      tmp_.file("quillor-desktop-" + std::to_string(kFakeNanos + 1) + ".png");
  TempDir elsewhere;
  const std::string target = elsewhere.file("victim");
  testing::writeFile(target, "keep");
  testing::writeFile(first, "stale");
  // The second name becomes a symlink to a file in another directory, which following it would
  // overwrite.
  fs::create_symlink(target, second);

  auto result =
      handleDesktopScreenshot(Context::background(), {}, deps(writing(std::string(kPngSignature))));
  ASSERT_TRUE(result) << result.error().message();
  // Both taken names are skipped, since the regular file and the symlink each give EEXIST, so the
  // third name is used.
  EXPECT_THAT(captured(),
              ElementsAre(tmp_.file("quillor-desktop-" + std::to_string(kFakeNanos + 2) + ".png")));
  // Neither the stale file nor the link's target changed, and the link itself stays, because
  // RemoveOnExit unlinks only the path it reserved.
  EXPECT_EQ(testing::readFile(first), "stale");
  EXPECT_EQ(testing::readFile(target), "keep");
  EXPECT_TRUE(fs::is_symlink(second));
}

TEST_F(DesktopScreenshotTest, FailuresNameTheStepAndLeaveNoFile) {
  struct Case {
    std::string name;
    ScreenCaptureFn capture;
    std::string message;  // "<path>" stands for the file's path
  };
  const std::vector<Case> cases = {
      {"capture fails",
       [](const Context::Ptr&, const std::string&) -> Status {
         return fail("boom (exit status 2)");
       },
       "screenshot capture failed: boom (exit status 2)"},
      {"file removed by the capture",
       [](const Context::Ptr&, const std::string& path) -> Status {
         ::unlink(path.c_str());
         return {};
       },
       "read screenshot file: open <path>: no such file or directory"},
      {"nothing written", [](const Context::Ptr&, const std::string&) -> Status { return {}; },
       "read screenshot file: <path> is empty"},
      {"folder in place of the file",
       [](const Context::Ptr&, const std::string& path) -> Status {
         ::unlink(path.c_str());
         fs::create_directory(path);
         return {};
       },
       "read screenshot file: read <path>: is a directory"},
  };
  for (const Case& c : cases) {
    std::string path;
    // The wrapper records the reserved path so that the expected message can name it.
    auto result = handleDesktopScreenshot(Context::background(), {},
                                          deps([&](const Context::Ptr& ctx, const std::string& p) {
                                            path = p;
                                            return c.capture(ctx, p);
                                          }));
    ASSERT_FALSE(result) << c.name;
    std::string want = c.message;
    // Replaces the first "<path>" placeholder, six characters long, with the recorded path.
    if (auto at = want.find("<path>"); at != std::string::npos) want.replace(at, 6, path);
    EXPECT_EQ(result.error().message(), want) << c.name;
    // A directory at the path survives RemoveOnExit because unlink does not remove directories, so
    // only the other cases must leave tmp_ empty.
    if (path.empty() || !fs::is_directory(path)) {
      EXPECT_THAT(entries(tmp_.path()), ElementsAre()) << c.name;
    }
    // Clears that directory before the next case; a path already removed is left as it is.
    fs::remove(path);
  }

  // TMPDIR names a directory that does not exist, so open fails with ENOENT on the first name and
  // the handler stops before any capture.
  ScopedEnv missing("TMPDIR", tmp_.file("no-such-folder"));
  auto result =
      handleDesktopScreenshot(Context::background(), {}, deps(writing(std::string(kPngSignature))));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(),
              MatchesRegex("create screenshot file: open .*/no-such-folder/quillor-desktop-[0-9]+"
                           "\\.png: no such file or directory"));
}

// ---------------------------------------------------------------------------
// Running a capture program

class ScreenCaptureProgramTest : public ::testing::Test {
 protected:
  TempDir bin_;
  TempDir tmp_;
  // A fixed PATH lets the scripts' commands resolve and gives the environment test a known value
  // to look for.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(ScreenCaptureProgramTest, FailureTextsCarryTheOutputAndTheExit) {
  struct Case {
    std::string body;
    std::string message;
  };
  // The marker on stderr or on stdout selects the permission text. Spaces and tabs around the
  // output are trimmed. Stdout and stderr join in that order. A signal with no output leaves an
  // empty message, so the text begins with a space.
  const std::vector<Case> cases = {
      {"echo 'screencapture: could not create image from display' >&2; exit 1",
       std::string(kPermissionText) + " (exit status 1)"},
      {"echo could not create image; exit 3", std::string(kPermissionText) + " (exit status 3)"},
      {"printf '  boom \\n\\n'; exit 2", "boom (exit status 2)"},
      {"echo '\tbad thing' >&2; exit 7", "bad thing (exit status 7)"},
      {"echo first; echo second >&2; exit 1", "first\nsecond (exit status 1)"},
      {"kill -TERM $$", " (signal: terminated)"},
  };
  for (const Case& c : cases) {
    // Each case writes its body to the same script path.
    std::string program = testing::writeScript(bin_, "capture", c.body);
    // These scripts never write shot.png; only the failure text matters.
    Status st = runScreenCapture(Context::background(), program, tmp_.file("shot.png"));
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().message(), c.message) << c.body;
  }
}

TEST_F(ScreenCaptureProgramTest, GetsTheFlagThePathAndOnlyTheDisplayEnvironment) {
  ScopedEnv display("DISPLAY", ":42");
  ScopedEnv secret("QUILLOR_TEST_SECRET", "s3cret");
  // The script writes each argument on its own line, dumps its environment, and writes to its
  // second argument.
  std::string program =
      testing::writeScript(bin_, "capture",
                           "for a in \"$@\"; do echo \"arg=$a\"; done > " + tmp_.file("args") +
                               "\nenv > " + tmp_.file("env") + "\nprintf 'PNG' > \"$2\"");
  // The space in the path checks that it reaches the program as one argument.
  std::string out = tmp_.file("shot with space.png");
  Status st = runScreenCapture(Context::background(), program, out);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(testing::readFile(tmp_.file("args")), "arg=-x\narg=" + out + "\n");
  std::string env = testing::readFile(tmp_.file("env"));
  EXPECT_THAT(env, HasSubstr("DISPLAY=:42\n"));
  EXPECT_THAT(env, HasSubstr("TMPDIR=" + tmp_.path() + "\n"));
  EXPECT_THAT(env, HasSubstr("PATH=/usr/bin:/bin\n"));
  // The unrelated variable set above does not reach the child.
  EXPECT_THAT(env, Not(HasSubstr("QUILLOR_TEST_SECRET")));
  EXPECT_EQ(testing::readFile(out), "PNG");
}

TEST_F(ScreenCaptureProgramTest, ContextEndKillsTheCaptureAndMissingProgramFails) {
  std::string program = testing::writeScript(bin_, "capture", "sleep 30");
  // A 200 ms deadline against a 30 s sleep.
  auto ctx = Context::withTimeout(Context::background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  Status st = runScreenCapture(ctx, program, tmp_.file("shot.png"));
  // Returning within ten seconds shows the process was killed rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  // With no output, the message is only the signal part after a leading space.
  EXPECT_EQ(st.error().message(), " (signal: killed)");

  // A program that does not exist never starts, and the result keeps runProcess's kNotFound
  // instead of an exit status.
  Status missing = runScreenCapture(Context::background(), bin_.file("nope"), tmp_.file("x.png"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kNotFound));
}

TEST_F(ScreenCaptureProgramTest, HandlerReportsTheProgramFailureAndRemovesTheFile) {
  std::string program = testing::writeScript(bin_, "capture", "echo boom; exit 2");
  // No clock is set, so the real one is used; with zero delay it only names the file.
  DesktopScreenshotDeps d;
  d.capture = [&](const Context::Ptr& ctx, const std::string& path) {
    return runScreenCapture(ctx, program, path);
  };
  auto result = handleDesktopScreenshot(Context::background(), {}, d);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "screenshot capture failed: boom (exit status 2)");
  // The file reserved before the failed capture is gone.
  EXPECT_THAT(entries(tmp_.path()), ElementsAre());
}

// ---------------------------------------------------------------------------
// Our capture program

TEST_F(ScreenCaptureProgramTest, HelperIsFoundBesideTheRunningProgram) {
  // canonical resolves symlinks and relative parts, so two spellings of one file compare equal.
  EXPECT_EQ(fs::canonical(screenCaptureProgram()), fs::canonical(QUILLOR_SCREENCAPTURE_PATH));
}

TEST_F(ScreenCaptureProgramTest, HelperExplainsAMissingDisplayAndBadUsage) {
  {
    // Without DISPLAY, the helper fails before creating the output file.
    ScopedEnv display("DISPLAY", std::nullopt);
    std::string out = tmp_.file("shot.png");
    Status st = runScreenCapture(Context::background(), QUILLOR_SCREENCAPTURE_PATH, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "could not open display: DISPLAY is not set (exit status 1)");
    EXPECT_FALSE(fs::exists(out));
  }
  {
    // A display nobody serves.
    ScopedEnv display("DISPLAY", ":64999");
    // A display number no server answers; the helper reports it by name.
    Status st =
        runScreenCapture(Context::background(), QUILLOR_SCREENCAPTURE_PATH, tmp_.file("shot.png"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "could not open display :64999 (exit status 1)");
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Bad usages exit with status 2 and print the usage line, preceded by the reason for an unknown
  // option; an empty FILE counts as missing.
  const std::vector<Case> cases = {
      {{}, "usage: quillor-screencapture [-x] FILE\n"},
      {{"-x"}, "usage: quillor-screencapture [-x] FILE\n"},
      {{"a.png", "b.png"}, "usage: quillor-screencapture [-x] FILE\n"},
      {{"-C", "a.png"}, "unknown option -C\nusage: quillor-screencapture [-x] FILE\n"},
      {{"-x", ""}, "usage: quillor-screencapture [-x] FILE\n"},
  };
  for (const Case& c : cases) {
    ProcessSpec spec;
    spec.program = QUILLOR_SCREENCAPTURE_PATH;
    spec.args = c.args;
    spec.env = {"PATH=/usr/bin:/bin"};
    // tmp_ is the working directory, so a relative file such as a.png would land in tmp_ and fail
    // the final check.
    spec.cwd = tmp_.path();
    auto run = runProcess(Context::background(), spec);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exitCode, 2) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(run->err, c.err);
  }
  EXPECT_THAT(entries(tmp_.path()), ElementsAre());
}

// The defaulted equality lets gtest compare probe results.
struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// gtest calls PrintTo to show an Rgb in failure messages; channels are printed as numbers because
// uint8_t would otherwise stream as a character.
void PrintTo(const Rgb& c, std::ostream* os) {
  *os << "rgb(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

// A signed origin and an unsigned size, the types XFillRectangle takes.
struct Rect {
  int x, y;
  unsigned width, height;
  Rgb color;
};

// Fills `rects` in order on the root window of `display`; "" or what failed.
// Defined at the end of the file, after Xlib's header, whose macros (Status,
// None, Bool) would clash with the code above.
std::string paintRoot(const std::string& display, const std::vector<Rect>& rects);

// Each channel of `got` within `tolerance` of `want`.
bool near(const Rgb& got, const Rgb& want, int tolerance) {
  // The uint8_t channels promote to int before subtracting, so a difference can be negative and
  // std::abs gives its size; e.g. 198 against 200 is 2, within a tolerance of 8.
  return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
         std::abs(got.b - want.b) <= tolerance;
}

TEST(DesktopScreenshotOnX, CapturesTheXDisplayAsAPng) {
  // 24 bits: 32-bit pixels, exact colours. 16 bits: 5-6-5 pixels read one by
  // one and scaled up, so each channel may be off by the lost low bits.
  struct Case {
    std::string depth;
    int tolerance;
  };
  for (const Case& c : {Case{"24", 0}, Case{"16", 8}}) {
    SCOPED_TRACE("depth " + c.depth);
    // A 320x240 virtual screen at the case's depth.
    auto started = Xvfb::start({.screen = "320x240x" + c.depth});
    // The test is skipped only when Xvfb is not installed; any other start failure fails it.
    if (!started && started.error().is(testing::kXvfbNotInstalled)) {
      GTEST_SKIP() << started.error().message();
    }
    ASSERT_TRUE(started) << started.error().message();
    const std::unique_ptr<Xvfb> xvfb = std::move(*started);
    ScopedEnv display("DISPLAY", xvfb->display());
    ScopedEnv xauth("XAUTHORITY", std::nullopt);

    // A background and two rectangles whose channels all differ.
    const Rgb background{10, 20, 30}, first{200, 100, 50}, second{0, 255, 128};
    // Rectangles paint in order, so the two small ones cover the full-screen background; paintRoot
    // returns "" on success.
    ASSERT_EQ(paintRoot(xvfb->display(), {{0, 0, 320, 240, background},
                                          {0, 0, 100, 50, first},
                                          {300, 200, 20, 40, second}}),
              "");

    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path());
    // Goes through the table entry, so the real clock and the real capture program run, writing
    // into tmp.
    auto result = findBridgeTool("desktop_screenshot")->handler(Context::background(), {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_THAT(entries(tmp.path()), ElementsAre());

    const json::object& block = result->at("content").at(0).as_object();
    EXPECT_EQ(block.at("type"), "image");
    EXPECT_EQ(block.at("mimeType"), "image/png");
    auto png = base64Decode(block.at("data").as_string());
    ASSERT_TRUE(png.has_value());
    ASSERT_TRUE(png->starts_with(kPngSignature));

    // With libpng's simplified API, begin reads the header, giving width and height. Setting
    // format to PNG_FORMAT_RGB before finish then asks for three bytes per pixel, whatever the
    // file stores.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_NE(png_image_begin_read_from_memory(&image, png->data(), png->size()), 0)
        << image.message;
    EXPECT_EQ(image.width, 320u);
    EXPECT_EQ(image.height, 240u);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    ASSERT_NE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr), 0) << image.message;
    // Pixel (x, y) starts at byte (y * width + x) * 3; e.g. (300, 200) starts at (200 * 320 + 300)
    // * 3 = 192900.
    auto at = [&](size_t x, size_t y) {
      const uint8_t* p = &rgb[(y * image.width + x) * 3];
      return Rgb{p[0], p[1], p[2]};
    };
    struct Probe {
      size_t x, y;
      Rgb want;
    };
    // Probes sit on rectangle edges. (99, 49) is the first rectangle's last pixel, while (100, 49)
    // and (99, 50) lie just outside it. (319, 239) is the second rectangle's far corner, since 300
    // + 20 and 200 + 40 reach the screen edges.
    const Probe probes[] = {
        {0, 0, first},          {99, 49, first},        {100, 49, background}, {99, 50, background},
        {160, 120, background}, {299, 239, background}, {300, 200, second},    {319, 239, second},
    };
    for (const Probe& p : probes) {
      EXPECT_PRED3(near, at(p.x, p.y), p.want, c.tolerance) << "at " << p.x << "," << p.y;
    }
  }
}

}  // namespace
}  // namespace quillor

#include <X11/Xlib.h>

namespace quillor {
namespace {

std::string paintRoot(const std::string& display, const std::vector<Rect>& rects) {
  Display* dpy = XOpenDisplay(display.c_str());
  // Failure is reported as text so the test can show it when its ASSERT_EQ against "" fails.
  if (dpy == nullptr) return "could not open display " + display;
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // IncludeInferiors makes fills on the root also cover any child windows instead of being clipped
  // by them.
  XSetSubwindowMode(dpy, gc, IncludeInferiors);
  std::string err;
  for (const Rect& r : rects) {
    XColor color{};
    // Scales 8-bit channels to X's 16-bit range: 255 * 257 = 65535, and 0 stays 0.
    color.red = static_cast<unsigned short>(r.color.r * 257);
    color.green = static_cast<unsigned short>(r.color.g * 257);
    color.blue = static_cast<unsigned short>(r.color.b * 257);
    // XAllocColor returns 0 on failure; the loop stops there, and the error is returned after
    // cleanup.
    if (XAllocColor(dpy, DefaultColormap(dpy, screen), &color) == 0) {
      err = "could not allocate a colour";
      break;
    }
    XSetForeground(dpy, gc, color.pixel);
    XFillRectangle(dpy, root, gc, r.x, r.y, r.width, r.height);
  }
  // XSync waits until the server has handled every fill, so the pixels are in place before the
  // capture runs.
  XSync(dpy, False);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
  return err;
}

}  // namespace
}  // namespace quillor
