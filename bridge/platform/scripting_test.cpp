/*
 * Tests SystemScripting against shell scripts that pose as pbcopy, wl-copy, xclip and osascript.
 * The fixture gives the children a PATH holding only one temporary folder, so no real program is
 * found. Each fake writes its arguments and standard input into a second folder for the
 * assertions. The cases cover which clipboard program is chosen, what reaches it, a background
 * server that must survive the call, osascript output and failures, and a caller's deadline.
 */
#include "bridge/platform/scripting.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A folder of fake desktop programs; the scripting layer sees only it on
// PATH. Each fake records its arguments and standard input next to itself.
class ScriptingTest : public ::testing::Test {
 protected:
  // The script calls cat by its absolute path because PATH holds only the fake folder. Arguments
  // are written one per line, so a multi-line script argument shows up as several lines.
  void fake(const std::string& name, const std::string& body) {
    testing::writeScript(bin_, name,
                         "d='" + rec_.path() +
                             "'\n"
                             "printf '%s\\n' \"$@\" > \"$d/" +
                             name +
                             ".args\"\n"
                             "/usr/bin/cat > \"$d/" +
                             name + ".stdin\"\n" + body);
  }
  // Each call builds a fresh SystemScripting, so fakes added later are seen. Extra entries go
  // after PATH.
  SystemScripting scripting(std::vector<std::string> extra = {}) {
    std::vector<std::string> env = {"PATH=" + bin_.path()};
    env.insert(env.end(), extra.begin(), extra.end());
    return SystemScripting(env);
  }
  std::string recorded(const std::string& file) { return readFile(rec_.file(file)); }

  TempDir bin_;
  TempDir rec_;
};

TEST_F(ScriptingTest, ClipboardProgramChoice) {
  using Cmd = std::vector<std::string>;
  auto none = scripting().clipboardCommand();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoClipboardMessage);

  fake("wl-copy", "");
  // With only wl-copy present it is chosen even without WAYLAND_DISPLAY. The session only decides
  // the order between two programs that both exist.
  EXPECT_EQ(*scripting().clipboardCommand(), Cmd{"wl-copy"});
  fake("xclip", "");
  // X first, unless the session is Wayland's.
  EXPECT_EQ(*scripting().clipboardCommand(), (Cmd{"xclip", "-selection", "clipboard"}));
  EXPECT_EQ(*scripting({"WAYLAND_DISPLAY=wayland-0"}).clipboardCommand(), Cmd{"wl-copy"});
  // An empty WAYLAND_DISPLAY counts the same as an unset one.
  EXPECT_EQ(*scripting({"WAYLAND_DISPLAY="}).clipboardCommand(),
            (Cmd{"xclip", "-selection", "clipboard"}));
  fake("pbcopy", "");
  // pbcopy beats both, whatever the session.
  EXPECT_EQ(*scripting({"WAYLAND_DISPLAY=wayland-0"}).clipboardCommand(), Cmd{"pbcopy"});
}

TEST_F(ScriptingTest, CopyHandsTheTextToTheClipboardProgram) {
  fake("pbcopy", "exit 0");
  auto s = scripting();
  ASSERT_TRUE(s.copyToClipboard(Context::background(), "hello\nworld"));
  EXPECT_EQ(recorded("pbcopy.stdin"), "hello\nworld");

  fake("pbcopy", "echo 'no pasteboard' >&2\nexit 1");
  auto st = s.copyToClipboard(Context::background(), "x");
  ASSERT_FALSE(st);
  // The message joins the exit status with the child's stderr, as exitStatus wraps it.
  EXPECT_EQ(st.error().message(), "exit status 1 (stderr: no pasteboard)");
}

TEST_F(ScriptingTest, AClipboardServerLeftBehindSurvivesAndDoesNotHoldTheCall) {
  // Like xclip: a background process keeps serving the selection, holding
  // the inherited output pipes open.
  fake("xclip", "/usr/bin/sleep 30 &\necho $! > \"$d/server\"");
  auto s = scripting();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(s.copyToClipboard(Context::background(), "copied"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(recorded("xclip.args"), "-selection\nclipboard\n");
  EXPECT_EQ(recorded("xclip.stdin"), "copied");
  const pid_t server = std::stoi(recorded("server"));
  EXPECT_EQ(::kill(server, 0), 0) << "the selection server was killed";
  ::kill(server, SIGKILL);
}

TEST_F(ScriptingTest, AppleScriptRunsOsascriptOrSaysItIsMissing) {
  auto s = scripting();
  std::string output = "stale";
  auto missing = s.runAppleScript(Context::background(), "beep", output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), kNoAppleScriptMessage);
  // output is cleared before osascript is looked up, so a stale value never survives a failure.
  EXPECT_EQ(output, "");

  fake("osascript", "echo out\necho err >&2");
  ASSERT_TRUE(s.runAppleScript(Context::background(), "tell app \"X\"\nbeep", output));
  EXPECT_EQ(recorded("osascript.args"), "-e\ntell app \"X\"\nbeep\n");
  EXPECT_EQ(output, "out\nerr\n");

  fake("osascript", "echo 'execution error' >&2\nexit 1");
  auto failed = s.runAppleScript(Context::background(), "beep", output);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "exit status 1 (stderr: execution error)");
  // On failure output still holds the child's stderr, here the one line the fake wrote.
  EXPECT_EQ(output, "execution error\n");
}

TEST_F(ScriptingTest, TheCallersDeadlineEndsAHungChild) {
  fake("osascript", "/usr/bin/sleep 30");
  auto s = scripting();
  std::string output;
  const auto start = std::chrono::steady_clock::now();
  auto st = s.runAppleScript(Context::withTimeout(Context::background(), 200ms), "x", output);
  ASSERT_FALSE(st);
  // The 200 ms deadline must show as kDeadlineExceeded in the error's cause, not only as a failed
  // exit.
  EXPECT_TRUE(st.error().is(kDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quillor
