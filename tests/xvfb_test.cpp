// The tests' Xvfb launcher: many servers started at the same moment, in one
// network namespace and in namespaces of their own, each come up and answer
// a real X client; a server ends with the thread that started it; a missing
// or failing Xvfb is an error that says why.
#include "tests/support/xvfb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// xwininfo's first root line through `display`; what failed otherwise.
std::string rootWindow(const std::string& display) {
  ProcessSpec spec;
  spec.program = "xwininfo";
  spec.args = {"-root"};
  spec.env = envFromCurrent({"PATH"});
  spec.env.push_back("DISPLAY=" + display);
  RunOptions options;
  options.timeout = 60s;
  auto run = runProcess(Context::background(), spec, options);
  if (!run) return run.error().message();
  if (!run->success()) return failureText(*run);
  const size_t at = run->out.find("Window id:");
  return at == std::string::npos ? run->out : run->out.substr(at, run->out.find('\n', at) - at);
}

TEST(XvfbLauncher, ConcurrentStartsInOneAndInSeparateNetworkNamespaces) {
  if (!lookPath("xwininfo", envFromCurrent({"PATH"}))) {
    GTEST_SKIP() << "xwininfo is not installed (apt-get install x11-utils)";
  }
  // Eight threads in this namespace and four that each move into a network
  // namespace of their own (where every server tends to get display :0, so
  // they race for the keymap file of that number) start at the same moment.
  // A server is used and stopped by the thread that started it.
  constexpr int kShared = 8, kOwn = 4;
  struct Outcome {
    std::string error, display, root;
    bool ownNamespace = false;
  };
  std::vector<Outcome> outcomes(kShared + kOwn);
  std::barrier started(kShared + kOwn), checked(kShared + kOwn);
  std::vector<std::thread> threads;
  for (int i = 0; i < kShared + kOwn; ++i) {
    threads.emplace_back([&, i] {
      Outcome& o = outcomes[i];
      if (i >= kShared) {
        o.ownNamespace = true;
        if (::unshare(CLONE_NEWNET) != 0) o.error = "unshare(CLONE_NEWNET) failed";
      }
      started.arrive_and_wait();
      auto xvfb = o.error.empty() ? Xvfb::start({.screen = "320x240x24"})
                                  : Result<std::unique_ptr<Xvfb>>(nullptr);
      if (!xvfb) o.error = xvfb.error().message();
      if (xvfb && *xvfb) {
        o.display = (*xvfb)->display();
        o.root = rootWindow(o.display);
      }
      // All servers stay up until every thread has its answer.
      checked.arrive_and_wait();
    });
  }
  for (std::thread& t : threads) t.join();

  std::set<std::string> sharedDisplays;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.ownNamespace ? "own namespace" : "shared namespace");
    ASSERT_EQ(o.error, "");
    EXPECT_THAT(o.root, StartsWith("Window id:")) << o.display;
    EXPECT_THAT(o.root, HasSubstr("(the root window)"));
    if (!o.ownNamespace) sharedDisplays.insert(o.display);
  }
  EXPECT_EQ(sharedDisplays.size(), size_t(kShared));
}

TEST(XvfbLauncher, ServerEndsWithTheThreadThatStartedIt) {
  std::unique_ptr<Xvfb> xvfb;
  std::thread([&] {
    auto started = Xvfb::start({.screen = "320x240x24"});
    ASSERT_TRUE(started) << started.error().message();
    xvfb = std::move(*started);
  }).join();
  ASSERT_NE(xvfb, nullptr);
  auto exit = xvfb->wait(Context::withTimeout(Context::background(), 120s));
  ASSERT_TRUE(exit) << exit.error().message();
  // Xvfb handles SIGTERM and exits cleanly.
  EXPECT_TRUE(exit->success()) << exitText(*exit);
}

TEST(XvfbLauncher, MissingOrFailingXvfbSaysWhy) {
  TempDir bin;
  // A PATH with nothing, then one with Xvfb but without setpriv.
  {
    ScopedEnv path("PATH", bin.path());
    auto xvfb = Xvfb::start();
    ASSERT_FALSE(xvfb);
    EXPECT_EQ(xvfb.error().message(), "Xvfb is not installed (apt-get install xvfb)");
    EXPECT_TRUE(xvfb.error().is(kXvfbNotInstalled));
  }
  auto real = lookPath("Xvfb", envFromCurrent({"PATH"}));
  ASSERT_TRUE(real) << real.error().message();
  ASSERT_EQ(::symlink(real->c_str(), bin.file("Xvfb").c_str()), 0);
  {
    ScopedEnv path("PATH", bin.path());
    auto xvfb = Xvfb::start();
    ASSERT_FALSE(xvfb);
    EXPECT_EQ(xvfb.error().message(), "setpriv is not installed (apt-get install util-linux)");
    EXPECT_TRUE(xvfb.error().is(kXvfbNotInstalled));
  }
  // A server that never reports a display meets the safety limit.
  {
    TempDir fake;
    auto setpriv = lookPath("setpriv", envFromCurrent({"PATH"}));
    ASSERT_TRUE(setpriv) << setpriv.error().message();
    ASSERT_EQ(::symlink(setpriv->c_str(), fake.file("setpriv").c_str()), 0);
    writeFile(fake.file("Xvfb"), "#!/bin/sh\nexec sleep 3600\n", 0755);
    ScopedEnv path("PATH", fake.path() + ":/usr/bin:/bin");
    auto xvfb = Xvfb::start({.startLimit = 1s});
    ASSERT_FALSE(xvfb);
    EXPECT_THAT(xvfb.error().message(), StartsWith("Xvfb reported no display within 1 s: "));
  }
  // A screen Xvfb refuses: every attempt ends with its own words.
  auto xvfb = Xvfb::start({.screen = "320x240x5"});
  ASSERT_FALSE(xvfb);
  EXPECT_THAT(xvfb.error().message(), StartsWith("Xvfb did not start: attempt 1: exit status 1: "));
  EXPECT_THAT(xvfb.error().message(), HasSubstr("attempt 5: exit status 1: "));
  EXPECT_THAT(xvfb.error().message(), HasSubstr("Couldn't add screen 0"));
  EXPECT_FALSE(xvfb.error().is(kXvfbNotInstalled));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "(unset)";
}

TEST(XvfbLauncher, ProgramDisplayOnlyWhenTestsRun) {
  ScopedEnv display("DISPLAY", ":4711");
  ScopedEnv xauth("XAUTHORITY", "/nonexistent");
  const char* listArgs[] = {"test", "--gtest_list_tests"};
  auto listing = startProgramDisplay(2, const_cast<char**>(listArgs));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(*listing, nullptr);
  EXPECT_EQ(env("DISPLAY"), ":4711");

  const char* runArgs[] = {"test", "--gtest_filter=*"};
  auto running = startProgramDisplay(2, const_cast<char**>(runArgs), {.screen = "320x240x24"});
  ASSERT_TRUE(running) << running.error().message();
  ASSERT_NE(*running, nullptr);
  EXPECT_EQ(env("DISPLAY"), (*running)->display());
  EXPECT_EQ(env("XAUTHORITY"), "(unset)");
  EXPECT_THAT(rootWindow((*running)->display()), StartsWith("Window id:"));
}

}  // namespace
}  // namespace quillor::testing
