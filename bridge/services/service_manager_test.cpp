/*
 * Tests the free helpers behind the service manager (schema naming, schema checks, literal
 * quoting, compose file look-up) with fixed tables, and EnsureRunning against a fake docker
 * program. The start-up tests need PostgREST's fixed loopback port, so they skip unless the
 * process could enter a network namespace of its own. A fake clock records each pause, so the 30 s
 * wait for PostgREST is checked without waiting. Each fixture gets a fresh temp folder holding a
 * one-line compose file, a fresh registry and a PATH that finds the fake docker first.
 */
#include "bridge/services/service_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::FakeDocker;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// PostgREST's port is fixed, so every test process gets a network of its own.
const bool kOwnNetwork = testing::enterLoopbackNetns();

// A macro rather than a function, because GTEST_SKIP must return from the test body itself.
#define REQUIRE_OWN_NETWORK() \
  if (!kOwnNetwork) GTEST_SKIP() << "needs its own network namespace (run as root)"

// Worked cases: "com.example.MyApp-2" keeps only "MyApp-2", lower-cases it and turns "-" into "_",
// giving "app_myapp_2"; "a.b." ends in a dot, so its last part is empty and only the prefix "app_"
// is left.
TEST(AppIDToSchema, MapsTheLastPartOfTheId) {
  struct Case {
    std::string id, schema;
  } cases[] = {
      {"com.example.Notes", "app_notes"},
      {"com.example.MyApp-2", "app_myapp_2"},
      {"MyApp", "app_myapp"},
      {"", "app_"},
      {"a.b.", "app_"},
      {"com.example.caf\xc3\xa9", "app_caf_"},       // one "_" for the letter é
      {"com.x.\xe6\x97\xa5\xe6\x9c\xac", "app___"},  // two characters, six bytes
      {"com.x.it's a \"test\"", "app_it_s_a__test_"},
      {"com.x.bad\xff", "app_bad_"},
      {"com.x.UPPER_under_09", "app_upper_under_09"},
  };
  for (const Case& c : cases) EXPECT_EQ(appIDToSchema(c.id), c.schema) << c.id;
}

// "com.x." plus 59 letters gives "app_" plus 59, exactly 63 bytes, the longest accepted; 60
// letters without a dot give 64 bytes and are refused, as is "..." whose last part is empty.
TEST(AppIDToSchema, OnlyPlainIdentifiersOfUsableLengthAreAccepted) {
  EXPECT_EQ(schemaProblem("com.example.Notes"), std::nullopt);
  EXPECT_EQ(schemaProblem("com.x.it's a \"test\""), std::nullopt);
  EXPECT_EQ(schemaProblem("com.x." + std::string(59, 'a')), std::nullopt);
  for (const std::string& bad : {std::string("..."), std::string("com.example."), std::string(""),
                                 std::string(60, 'a'), std::string(200, 'x')}) {
    auto why = schemaProblem(bad);
    ASSERT_TRUE(why.has_value()) << bad;
    // Every refusal, whatever its cause, must carry the text "invalid app_id".
    EXPECT_NE(why->find("invalid app_id"), std::string::npos) << *why;
  }
  EXPECT_EQ(quoteLiteral("public,app_a"), "'public,app_a'");
  EXPECT_EQ(quoteLiteral("x'; DROP TABLE t; --"), "'x''; DROP TABLE t; --'");
}

// The candidate list has a fixed order (beside the executable, then two folders under home), and
// the table checks that the earliest entry present wins.
TEST(DefaultComposePath, FirstExistingCandidateInOrder) {
  TempDir t;
  const std::string exe = t.file("exe"), home = t.file("home");
  const std::string besideExe = exe + "/docker/docker-compose.yml";
  const std::string config = home + "/.config/quillor/docker/docker-compose.yml";
  const std::string studio = home + "/QUILLOR-STUDIO/server/docker/docker-compose.yml";
  EXPECT_EQ(composePathCandidates(exe, home),
            (std::vector<std::string>{besideExe, config, studio}));
  EXPECT_EQ(composePathCandidates("", home), (std::vector<std::string>{config, studio}));
  EXPECT_EQ(composePathCandidates(exe, std::nullopt), (std::vector<std::string>{besideExe}));

  // Creates either the path itself as a folder, or its parent folders and a small file at the
  // path.
  auto make = [](const std::string& path, bool dir) {
    std::filesystem::create_directories(dir ? path : path.substr(0, path.rfind('/')));
    if (!dir) testing::writeFile(path, "services: {}\n");
  };
  struct Case {
    std::vector<std::string> files;  // created before the look-up
    bool asFolder;
    std::string want;
  } cases[] = {
      {{}, false, ""},
      {{studio}, false, studio},
      {{config, studio}, false, config},
      {{besideExe, config, studio}, false, besideExe},
      // Any kind of entry counts.
      {{config}, true, config},
  };
  for (const Case& c : cases) {
    // Both roots are removed before each case, so entries made for the previous case cannot be
    // found.
    std::filesystem::remove_all(exe);
    std::filesystem::remove_all(home);
    for (const std::string& f : c.files) make(f, c.asFolder);
    EXPECT_EQ(firstExistingPath(composePathCandidates(exe, home)), c.want);
  }
}

class EnsureRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    composeDir = t.file("stack");
    std::filesystem::create_directories(composeDir);
    composeFile = composeDir + "/docker-compose.yml";
    testing::writeFile(composeFile, "services: {}\n");
    // The fake docker is found through PATH, as the plain name "docker".
    const char* path = std::getenv("PATH");
    // The fake's folder goes first so the plain name "docker" resolves to it; an unset PATH falls
    // back to the usual system folders.
    env.set("PATH", docker.binDir() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  TempDir t;
  FakeDocker docker;
  ScopedEnv env;
  std::string composeDir, composeFile;
  std::shared_ptr<ServiceRegistry> registry = std::make_shared<ServiceRegistry>();
};

TEST_F(EnsureRunningTest, StartsTheStackRegistersTheApiAndWaitsForPostgREST) {
  REQUIRE_OWN_NETWORK();
  HttpTestServer postgrest(
      [](const TestRequest&) {
        return TestResponse{200, {}, "{}"};
      },
      "127.0.0.1", 3100);
  LogCapture log;
  ServiceManager m(registry, composeFile, "docker");
  ASSERT_TRUE(m.EnsureRunning(Context::background()));

  auto calls = docker.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"compose", "-f", composeFile, "up", "-d", "--wait"}));
  EXPECT_EQ(calls[0].cwd, composeDir);
  auto api = registry->Get("api");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->url, "http://127.0.0.1:3100");
  EXPECT_EQ(api->type, "postgrest");
  EXPECT_EQ(api->status, "running");
  ASSERT_GE(postgrest.requests().size(), 1u);
  EXPECT_EQ(postgrest.requests()[0].target, "/");

  // The comparisons that follow require each log line to appear after the one before it.
  int starting = log.indexOf("[services] Starting Docker Compose stack from " + composeFile);
  int running = log.indexOf("[services] Docker Compose stack is running");
  int ready = log.indexOf("[services] Service ready at http://127.0.0.1:3100/");
  EXPECT_GE(starting, 0);
  EXPECT_GT(running, starting);
  EXPECT_GT(ready, running);

  // Once running, nothing is started again.
  ASSERT_TRUE(m.EnsureRunning(Context::background()));
  // The second call returns at once, so the fake still saw only one compose call.
  EXPECT_EQ(docker.calls().size(), 1u);
  EXPECT_TRUE(m.isRunning());
}

// Nothing listens on port 3100 in this namespace, so every probe fails; with one 2 s pause per
// attempt, the 30 s limit is reached after 15 pauses, which only logs a warning while the stack
// still counts as running and "api" stays registered.
TEST_F(EnsureRunningTest, PostgRESTNeverReadyOnlyWarns) {
  REQUIRE_OWN_NETWORK();
  FakeClock clock;
  LogCapture log;
  // docker.program() passes the fake by path instead of through PATH.
  ServiceManager m(registry, composeFile, docker.program(), clock);
  ASSERT_TRUE(m.EnsureRunning(Context::background()));
  EXPECT_TRUE(m.isRunning());
  EXPECT_TRUE(registry->Get("api"));
  EXPECT_EQ(log.count("[services] Warning: PostgREST may not be ready: service at "
                      "http://127.0.0.1:3100/ not ready after 30s"),
            1);
  auto sleeps = clock.sleeps();
  EXPECT_EQ(sleeps.size(), 15u);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::seconds(2));
}

// The cases are a missing compose path, a compose file that does not exist, compose exiting with
// status 1, and a docker program that cannot be run. The registry is shared by all cases, so an
// entry left by any of them would fail the later emptiness checks.
TEST_F(EnsureRunningTest, FailuresLeaveNothingRegistered) {
  struct Case {
    std::string composePath, dockerPath;
    bool composeFails;
    std::string want;  // the error's start
  } cases[] = {
      {"", "docker", false, "no docker-compose.yml path configured"},
      {t.file("nope/docker-compose.yml"), "docker", false,
       "compose file not found: " + t.file("nope/docker-compose.yml")},
      {composeFile, "docker", true, "docker compose up failed: exit status 1"},
      {composeFile, t.file("no-such-docker"), false, "docker compose up failed: "},
  };
  for (const Case& c : cases) {
    docker.failCompose(c.composeFails);
    ServiceManager m(registry, c.composePath, c.dockerPath);
    Status st = m.EnsureRunning(Context::background());
    ASSERT_FALSE(st) << c.want;
    // Only the start of the message is compared, since what follows depends on how the run failed.
    EXPECT_EQ(st.error().message().substr(0, c.want.size()), c.want);
    EXPECT_FALSE(m.isRunning());
    EXPECT_TRUE(registry->All().empty());
  }
}

// A context cancelled before the call must make the start fail with kCanceled, not with a compose
// error, and the manager must not count as running.
TEST_F(EnsureRunningTest, ACancelledContextStopsTheStart) {
  auto ctx = Context::withCancel(Context::background());
  ctx->cancel();
  ServiceManager m(registry, composeFile, "docker");
  Status st = m.EnsureRunning(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kCanceled)) << st.error().message();
  EXPECT_FALSE(m.isRunning());
}

}  // namespace
}  // namespace quillor
