/*
 * Tests the optional-tool set-up and readiness checks against fake programs. As the expected
 * strings show, each recorded run reads as its arguments joined by '|' with a trailing '|'. The
 * PlaywrightSetup fixture installs the fakes freshly on each run() call. Tests check the order of
 * find, prompt and npx calls, where each sequence stops, the error texts, and that readiness
 * checks only pass --no --offline to npx.
 */
#include "app/core/optional_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/setup_tools_test_support.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::FakePrograms;
using testing::FakeTools;

// The same mebibyte the code under test uses, so the sizes below map onto the whole-MB figures in
// its messages.
const quint64 kMiB = 1048576;

// A find that reports a foreign entry for the folders listed in $FOREIGN.
std::string fakeFind() { return R"(case " $FOREIGN " in *" $1 "*) echo "$1/x";; esac)"; }

class PlaywrightSetup : public ::testing::Test {
 protected:
  // The default of ten thousand MiB keeps every test except the disk-space one clear of the 600
  // MiB need; npx succeeds unless a test sets npxScript.
  PlaywrightSetup() : h(QString::fromStdString(home.path())) {
    fake.freeBytes = 10000 * kMiB;
    npxScript = "exit 0";
  }
  // The fakes are registered at call time, so a test can change npxScript, adminScript or the fake
  // fields before calling run.
  QString run() {
    fake.npx = programs.add("npx", npxScript);
    const QString find = programs.add("find", fakeFind());
    const QString admin = programs.add("pkexec", adminScript);
    return runPlaywrightSetup(Context::background(), fake.tools(find, admin), h);
  }
  AppHome home;
  QString h;
  FakePrograms programs;
  FakeTools fake;
  std::string npxScript;
  std::string adminScript = "exit 0";
};

TEST_F(PlaywrightSetup, LowDiskSpaceStopsBeforeAnyCommand) {
  // 500 MiB plus 12345 bytes is below the 600 MiB need, and the message's integer division rounds
  // it down to 500.
  fake.freeBytes = 500 * kMiB + 12345;
  EXPECT_EQ(run(), "Not enough disk space. Need ~600 MB, only 500 MB free.");
  EXPECT_TRUE(programs.runs("npx").isEmpty());
  EXPECT_TRUE(programs.runs("find").isEmpty());
}

TEST_F(PlaywrightSetup, OwnCachesNeedNoPromptAndTheDownloadIsPinned) {
  EXPECT_EQ(run(), "");
  // Both caches are probed with the same find arguments, the .npm folder first.
  EXPECT_EQ(programs.runs("find"),
            (QStringList{h + "/.npm|-not|-user|" + QString::number(::getuid()) +
                             "|-maxdepth|3|-print|-quit|",
                         h + "/Library/Caches/ms-playwright|-not|-user|" +
                             QString::number(::getuid()) + "|-maxdepth|3|-print|-quit|"}));
  EXPECT_TRUE(programs.runs("pkexec").isEmpty());
  const QStringList npx = programs.runs("npx");
  ASSERT_EQ(npx.size(), 2);
  EXPECT_EQ(npx[0], "--yes|" + playwrightTestPackage() + "|install|chromium|");
  EXPECT_EQ(npx[1], "--yes|" + playwrightMCPPackage() + "|--help|");
  // A spec with an '@' after its first character carries a version even when the name is scoped,
  // and @latest is ruled out.
  for (const QString& pkg : {playwrightTestPackage(), playwrightMCPPackage()}) {
    EXPECT_FALSE(pkg.endsWith("@latest"));
    EXPECT_TRUE(pkg.lastIndexOf('@') > 0) << pkg.toStdString();
  }
}

TEST_F(PlaywrightSetup, ForeignCacheGoesThroughOneAdminPromptWithoutAShell) {
  // Both folders are foreign, so they go into one pkexec call as separate arguments after --.
  home.env().set("FOREIGN", (h + "/.npm " + h + "/Library/Caches/ms-playwright").toStdString());
  EXPECT_EQ(run(), "");
  const QString owner = QString::number(::getuid()) + ":" + QString::number(::getgid());
  EXPECT_EQ(programs.runs("pkexec"), QStringList{"/usr/bin/chown|-R|" + owner + "|--|" + h +
                                                 "/.npm|" + h + "/Library/Caches/ms-playwright|"});
  EXPECT_EQ(programs.runs("npx").size(), 2);
}

TEST_F(PlaywrightSetup, CancelledPromptStopsBeforeTheDownload) {
  home.env().set("FOREIGN", (h + "/.npm").toStdString());
  // Exit 126 means the prompt started but failed, which counts as a cancel. A prompt path that
  // does not exist never starts, which gives the other message below.
  adminScript = "exit 126";
  EXPECT_EQ(run(), "Permission fix cancelled.");
  EXPECT_TRUE(programs.runs("npx").isEmpty());

  fake.npx = programs.add("npx", "exit 0");
  const QString find = programs.add("find", fakeFind());
  EXPECT_EQ(runPlaywrightSetup(Context::background(),
                               fake.tools(find, programs.path("no-such-prompt").c_str()), h),
            "Failed to fix permissions.");
}

TEST_F(PlaywrightSetup, FailedDownloadQuotesTheFirst200CharactersOfStderr) {
  // printf pads 7 to 500 digits, 499 zeros then the 7, so the first 200 characters are all zeros.
  // The failed download also skips the MCP fetch, leaving a single npx run.
  npxScript = "printf '%0500d' 7 >&2; exit 1";
  const QString error = run();
  EXPECT_EQ(error, "Browser install failed: " + QString(199, '0') + "0");
  EXPECT_EQ(programs.runs("npx").size(), 1);
}

// With the system's Chromium nothing is downloaded: no browser, and so no
// disk space to ask for; the MCP server is fetched and checked as before.
TEST_F(PlaywrightSetup, SystemChromiumNeedsNoBrowserDownload) {
  fake.browser = QStringLiteral("/usr/bin/chromium");
  // 100 MiB would fail the disk check, yet set-up succeeds because nothing is downloaded; find
  // still runs for both caches.
  fake.freeBytes = 100 * kMiB;
  EXPECT_EQ(run(), "");
  EXPECT_EQ(programs.runs("npx"), QStringList{"--yes|" + playwrightMCPPackage() + "|--help|"});
  EXPECT_EQ(programs.runs("find").size(), 2);
}

TEST(OptionalTools, MacShellWithoutAPinnedVersionRunsNothing) {
  FakePrograms programs;
  FakeTools fake;
  fake.npx = programs.add("npx", "exit 0");
  // The check only means something while no Mac Shell version is pinned.
  if (!macShellMCPPackage().isEmpty()) GTEST_SKIP() << "a version is pinned";
  EXPECT_TRUE(runMacShellSetup(Context::background(), fake.tools()).startsWith("Install failed: "));
  EXPECT_TRUE(programs.runs("npx").isEmpty());
}

TEST(OptionalTools, DockerCheckQuotesStderr) {
  FakePrograms programs;
  const QString ok = programs.add("docker", "exit 0");
  const QString bad = programs.add("docker-bad", "echo 'unknown command: mcp' >&2; exit 1");
  EXPECT_EQ(runDockerMCPCheck(Context::background(), FakeTools().tools(), ok), "");
  EXPECT_EQ(programs.runs("docker"), QStringList{"mcp|version|"});
  // The quoted stderr keeps its trailing newline, because error texts are never trimmed.
  EXPECT_EQ(runDockerMCPCheck(Context::background(), FakeTools().tools(), bad),
            "Docker MCP plugin check failed: unknown command: mcp\n");
}

// Readiness from what is installed only: npx is asked never to download.
TEST(OptionalTools, ReadinessTruthTable) {
  struct Case {
    bool npx;
    bool cache;
    bool serverRuns;
    bool dockerMCP;
    bool playwright;
    bool systemBrowser = false;
  };
  // The fields are npx, cache, serverRuns, dockerMCP, expected playwright, then systemBrowser. For
  // example, {true, true, false, true, false} has a failing server, so playwright is false while
  // dockerMCP is true.
  const Case cases[] = {
      {false, true, true, false, false},
      {true, false, true, false, false},
      {true, true, false, true, false},
      {true, true, true, false, true},
      {true, true, true, true, true},
      // The system's Chromium stands in for the browser cache.
      {true, false, true, false, true, true},
      {true, false, false, false, false, true},
      {false, false, true, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.npx << c.cache << c.serverRuns << c.dockerMCP << c.systemBrowser);
    AppHome home;
    const QString h = QString::fromStdString(home.path());
    if (c.cache) QDir().mkpath(h + "/Library/Caches/ms-playwright/Chromium-1200");
    FakePrograms programs;
    FakeTools fake;
    // serverRuns picks the fake npx's exit status; without npx the look-up stays unset.
    if (c.npx) fake.npx = programs.add("npx", c.serverRuns ? "exit 0" : "exit 1");
    fake.dockerMCP = c.dockerMCP;
    if (c.systemBrowser) fake.browser = QStringLiteral("/usr/bin/chromium");
    const ToolReadiness r = checkToolReadiness(Context::background(), fake.tools(), h);
    EXPECT_EQ(r.playwright, c.playwright);
    EXPECT_EQ(r.dockerMCP, c.dockerMCP);
    EXPECT_FALSE(r.macShell);  // no pinned version: never run
    for (const QString& run : programs.runs("npx")) {
      EXPECT_TRUE(run.startsWith("--no|--offline|")) << run.toStdString();
    }
    // npx runs exactly once when it exists and a browser source is present, and the unpinned Mac
    // Shell check adds no run.
    EXPECT_EQ(programs.runs("npx").size(), c.npx && (c.cache || c.systemBrowser) ? 1 : 0);
  }
}

TEST(OptionalTools, RunToolStopsAChildPastItsTimeLimit) {
  FakePrograms programs;
  const QString slow = programs.add("slow", "echo started >&2; exec sleep 30");
  // A 300 ms limit against a 30 s sleep: the child starts, is stopped, and the error begins with
  // the timeout text.
  const ToolRun run = runTool(Context::background(), slow, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.success);
  EXPECT_TRUE(run.error.startsWith("timed out")) << run.error.toStdString();
}

TEST(OptionalTools, AppleScriptKeepsEachPathOneArgument) {
  // The first path holds every character the shell escape handles. Each gets a backslash for the
  // shell, then every backslash and quote is escaped again for the AppleScript literal.
  EXPECT_EQ(appleScriptRepairScript({"/Users/a \"b\"/$x`y`\\z", "/p"}, 501, 20),
            R"(do shell script "chown -R 501:20 \"/Users/a \\\"b\\\"/\\$x\\`y\\`\\\\z\" && )"
            R"(chown -R 501:20 \"/p\"" with administrator privileges)");
}

TEST(OptionalTools, PlaywrightCacheNeedsAChromiumEntry) {
  AppHome home;
  const QString h = QString::fromStdString(home.path());
  EXPECT_FALSE(hasPlaywrightCache(h));
  // An entry without "chromium" does not count; the upper-case name below does, because the match
  // ignores case.
  QDir().mkpath(h + "/Library/Caches/ms-playwright/ffmpeg-1011");
  EXPECT_FALSE(hasPlaywrightCache(h));
  QDir().mkpath(h + "/Library/Caches/ms-playwright/CHROMIUM_headless_shell-1");
  EXPECT_TRUE(hasPlaywrightCache(h));
}

}  // namespace
}  // namespace quillor::app
