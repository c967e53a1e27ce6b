// Runs the real quillor-bridge daemon with the Docker services switched on in
// its shared configuration and drives the service routes through its local
// API: a fake docker (found where the bridge looks for docker) brings the
// "stack" up, a stand-in plays PostgREST on 127.0.0.1:3100, and psql runs
// against a real PostgreSQL cluster. The test process moves into a network
// and mount namespace of its own, so port 3100 and the docker look-up are
// its alone.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/process.h"
#include "tests/support/daemon_process.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

#ifndef QUILLOR_BRIDGE_PATH
#error "QUILLOR_BRIDGE_PATH must name the built quillor-bridge"
#endif

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeDocker;
using testing::HttpTestServer;
using testing::PgCluster;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// Evaluated once during static initialization, before gtest runs any test, so every test and every
// daemon it starts share the one namespace; when it is false, SetUp skips each test instead of
// failing.
const bool kIsolated = testing::enterLoopbackNetnsWithMounts();
constexpr int kApiPort = 8436;

// The answer of one API call: HTTP status and the decoded envelope.
struct Reply {
  int status = 0;
  boost::json::value body;
  // Returns "" when the body is not an object or has no "error" key, which is also the case after
  // a transport failure or a non-JSON reply; an "error" without a string "code" makes boost::json
  // throw.
  std::string code() const {
    if (!body.is_object() || !body.as_object().contains("error")) return "";
    return std::string(body.at("error").at("code").as_string());
  }
  std::string message() const {
    if (!body.is_object() || !body.as_object().contains("error")) return "";
    return std::string(body.at("error").at("message").as_string());
  }
  // Gives a JSON null when there is no "result", so an expectation against an array or object
  // fails with a readable diff instead of throwing.
  boost::json::value result() const {
    if (!body.is_object() || !body.as_object().contains("result")) return nullptr;
    return body.at("result");
  }
};

class ServicesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kIsolated) GTEST_SKIP() << "needs network and mount namespaces of its own (run as root)";
    // Wherever the bridge looks for docker, it finds the fake one.
    const std::string home = home_.path();
    std::filesystem::create_directories(home + "/.local/bin");
    // The home folder is a fresh TempDir, so the destination does not exist yet and copy_file does
    // not fail.
    std::filesystem::copy_file(docker_.program(), home + "/.local/bin/docker");
    for (const char* path :
         {"/usr/local/bin/docker", "/opt/homebrew/bin/docker", "/usr/bin/docker"}) {
      // Only paths that already exist are bound over, because a bind mount needs an existing
      // target; inside the test's own mount namespace the host's docker stays untouched.
      if (::access(path, F_OK) == 0) {
        ASSERT_TRUE(testing::bindOver(docker_.program(), path)) << path;
      }
    }
    // The compose file only has to exist and be named in the config; it declares no services.
    composeFile_ = home_.file("stack/docker-compose.yml");
    std::filesystem::create_directories(home_.file("stack"));
    testing::writeFile(composeFile_, "services: {}\n");
  }

  // Ends the daemon before the next test starts one on the same API port.
  void TearDown() override { bridge_.reset(); }

  void writeConfig(const std::string& json) {
    // The daemon is started with home_.path() as its home, so this is the config it reads; the
    // loop in StartUpWithoutWorkingServices rewrites it before each restart.
    const std::string dir = home_.path() + "/Library/Application Support/QUILLOR";
    std::filesystem::create_directories(dir);
    testing::writeFile(dir + "/config.json", json, 0600);
  }

  // Starts the daemon and waits until its API answers.
  void startBridge() {
    // May be called again after bridge_.reset(), as in StartUpWithoutWorkingServices; each start
    // reads the config anew.
    auto daemon = testing::DaemonProcess::start(
        testing::daemonSpec(QUILLOR_BRIDGE_PATH, kApiPort, home_.path(), "http://127.0.0.1:1"));
    ASSERT_TRUE(daemon) << daemon.error().message();
    bridge_ = std::move(*daemon);
    // Polls the status route until it answers 200; call() yields status 0 while the port is still
    // closed, so early attempts just retry.
    ASSERT_TRUE(
        eventually([&] { return call("status", "{}").status == 200; }, testing::kDaemonStartLimit))
        << "the API did not come up:\n"
        << log();
  }

  Reply call(const std::string& route, const std::string& params) {
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/api/v1/{}", kApiPort, route);
    req.headers = {{"Content-Type", "application/json"}};
    // An empty params string sends an empty body, which the failure table uses to get "unexpected
    // end of JSON input"; otherwise "{}" becomes {"params":{}}.
    req.body = params.empty() ? "" : R"({"params":)" + params + "}";
    req.timeout = 60s;
    Reply r;
    auto resp = client_.send(Context::background(), req);
    // A transport failure leaves status 0 and a null body.
    if (!resp) return r;
    r.status = resp->status;
    if (auto v = parseJson(resp->body)) r.body = *v;
    return r;
  }

  // Both helpers are safe before startBridge and after bridge_ is reset, where they report
  // nothing.
  std::string log() { return bridge_ ? bridge_->log() : ""; }
  bool logged(const std::string& needle) { return bridge_ && bridge_->logged(needle); }
  // Lines the daemon may write after its API is up.
  bool waitLogged(const std::string& needle) { return bridge_ && bridge_->waitLogged(needle); }

  // Order matters: db_ must be built before docker_, which is given its address, and bridge_ is
  // declared last so it is destroyed first.
  TempDir home_;
  PgCluster db_;
  FakeDocker docker_{&db_};
  std::string composeFile_;
  HttpClient client_;
  std::unique_ptr<testing::DaemonProcess> bridge_;
};

TEST_F(ServicesProcessTest, ServiceRoutesThroughTheApi) {
  ASSERT_TRUE(db_.ok()) << db_.error();
  // Answers POST /rest/items with a 409 carrying a duplicate-key body, any other /rest/items
  // request with one row, and every other target with a swagger document; it is listening before
  // the daemon starts.
  HttpTestServer postgrest(
      [](const TestRequest& r) {
        if (r.target == "/rest/items" && r.method == "POST") {
          return TestResponse{409, {}, R"({"code":"23505","message":"duplicate key"})"};
        }
        if (r.target == "/rest/items") return TestResponse{200, {}, R"([{"id":1,"title":"a"}])"};
        return TestResponse{200, {}, R"({"swagger":"2.0"})"};
      },
      "127.0.0.1", 3100);
  writeConfig(R"({"docker_services_enabled": true, "docker_compose_path": ")" + composeFile_ +
              R"("})");
  startBridge();

  // These lines come after the API is up, so they are waited for rather than checked once.
  EXPECT_TRUE(waitLogged("[services] Starting Docker Compose stack from " + composeFile_)) << log();
  EXPECT_TRUE(waitLogged("[services] Service ready at http://127.0.0.1:3100/")) << log();
  EXPECT_TRUE(waitLogged("[link] Docker services ready (PostgreSQL + PostgREST)")) << log();
  auto calls = docker_.calls();
  ASSERT_GE(calls.size(), 1u);
  // The first docker invocation must be the compose up with -d --wait on the configured file.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"compose", "-f", composeFile_, "up", "-d", "--wait"}));

  Reply list = call("services/list", "{}");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.result(), boost::json::parse(R"([{"name":"api","url":"http://127.0.0.1:3100",)"
                                              R"("type":"postgrest","status":"running"}])"));
  Reply health = call("services/health", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.result(), boost::json::parse(R"j({"api":"ok (HTTP 200)"})j"));

  // The path is given without a leading slash here and with one in the POST below; both must reach
  // /rest/items.
  Reply items = call("services/proxy",
                     R"({"service":"api","path":"rest/items","app_id":"com.example.Notes"})");
  EXPECT_EQ(items.status, 200);
  EXPECT_EQ(items.result(), boost::json::parse(R"([{"id":1,"title":"a"}])"));
  Reply dup = call("services/proxy", R"({"service":"api","method":"post","path":"/rest/items",)"
                                     R"("app_id":"com.example.Notes","body":{"title":"a"}})");
  // An upstream 409 comes back as API status 400 with code service_error_409 and the upstream
  // body, unchanged, as the message.
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.code(), "service_error_409");
  EXPECT_EQ(dup.message(), R"({"code":"23505","message":"duplicate key"})");
  auto seen = postgrest.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  // The app id com.example.Notes is sent to PostgREST as the schema profile app_notes.
  EXPECT_EQ(seen.back().header("Content-Profile"), "app_notes");
  EXPECT_EQ(seen.back().body, R"({"title":"a"})");

  // Through the gateway too, as a micro-app calls it.
  HttpRequest gw;
  gw.method = "POST";
  gw.url = fmt::format("http://127.0.0.1:{}/api/v1/gateway", kApiPort);
  gw.body = R"({"route":"services/proxy","params":{"service":"nope"}})";
  auto gwResp = client_.send(Context::background(), gw);
  ASSERT_TRUE(gwResp);
  EXPECT_EQ(gwResp->status, 400);
  // The quotes around nope are escaped because the message sits inside a JSON string.
  EXPECT_NE(gwResp->body.find(R"(unknown service \"nope\")"), std::string::npos) << gwResp->body;

  // Each case must fail with status 400 and invalid_args; an empty migrations array counts as
  // missing.
  struct Case {
    std::string route, params;
    int status;
    std::string code, message;
  } failures[] = {
      {"services/proxy", "", 400, "invalid_args", "invalid params: unexpected end of JSON input"},
      {"services/proxy", R"({"method":"GET"})", 400, "invalid_args", "service is required"},
      {"services/proxy", R"({"service":"db"})", 400, "invalid_args", "unknown service \"db\""},
      {"services/proxy", R"({"service":"api","path":"../x"})", 400, "invalid_args",
       R"(invalid path "../x": ".." segments are not allowed)"},
      {"services/setup", R"({"app_id":"com.x.notes","migrations":[]})", 400, "invalid_args",
       "app_id and migrations required"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.route + " " + c.params);
    Reply r = call(c.route, c.params);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.message(), c.message);
  }

  // Two statements, so the result reports statements 2, and the schema name follows the same app
  // id mapping as the proxy's profile.
  Reply setup = call("services/setup",
                     R"({"app_id":"com.example.Notes","migrations":["CREATE SCHEMA app_notes;",)"
                     R"("CREATE TABLE app_notes.items (id int PRIMARY KEY, title text);"]})");
  EXPECT_EQ(setup.status, 200) << log();
  EXPECT_EQ(setup.result(), boost::json::parse(R"({"app_id":"com.example.Notes",)"
                                               R"("schema":"app_notes","statements":2})"));
  // Setup adds the new schema after public in PostgREST's schema list, read back from the real
  // cluster.
  EXPECT_EQ(db_.query("SHOW pgrst.db_schemas"), "public,app_notes");
  EXPECT_TRUE(waitLogged("[services] Migrations complete for com.example.Notes (2 statements)"));

  Reply failed = call("services/setup",
                      R"({"app_id":"com.example.Other","migrations":["CREATE SCHEMA app_other;",)"
                      R"("SELECT * FROM missing_table;"]})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.code(), "internal");
  // rfind at position 0 is a prefix test; the psql output after "Output: " is not fixed.
  EXPECT_EQ(
      failed.message().rfind("migration failed: psql exec failed: exit status 1\nOutput: ", 0), 0u)
      << failed.message();
  // The first statement created app_other before the second failed; the count of 0 shows that no
  // part of a failed migration is kept.
  EXPECT_EQ(db_.query("SELECT count(*) FROM pg_namespace WHERE nspname = 'app_other'"), "0");

  // PostgREST goes away: health sees it, and the proxy refuses until it is back.
  postgrest.stop();
  EXPECT_EQ(call("services/health", "").result(), boost::json::parse(R"({"api":"unreachable"})"));
  Reply stopped = call("services/proxy", R"({"service":"api"})");
  EXPECT_EQ(stopped.status, 400);
  EXPECT_EQ(stopped.code(), "internal");
  EXPECT_EQ(stopped.message(), "service \"api\" is stopped");
}

TEST_F(ServicesProcessTest, StartUpWithoutWorkingServices) {
  struct Case {
    std::string name, config;
    bool composeFails;
    std::string logLine;  // empty: nothing about the services is logged
  } cases[] = {
      {"disabled",
       R"({"docker_services_enabled": false, "docker_compose_path": ")" + composeFile_ + R"("})",
       false, ""},
      {"missing compose file",
       R"({"docker_services_enabled": true, "docker_compose_path": ")" + home_.file("nope.yml") +
           R"("})",
       false,
       "[link] Docker services startup failed (non-fatal): compose file not found: " +
           home_.file("nope.yml")},
      {"compose fails",
       R"({"docker_services_enabled": true, "docker_compose_path": ")" + composeFile_ + R"("})",
       true,
       "[link] Docker services startup failed (non-fatal): docker compose up failed: exit status "
       "1"},
      {"no compose file anywhere", R"({"docker_services_enabled": true})", false,
       "[link] Docker services enabled but docker-compose.yml not found"},
  };
  // The cases share one fixture: only docker's failure mode and the config change, and the daemon
  // is restarted for each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    docker_.failCompose(c.composeFails);
    writeConfig(c.config);
    startBridge();
    if (c.logLine.empty()) {
      // Checked once rather than waited for: startBridge has already waited for the API, so any
      // startup message about the services would be in the log by now.
      EXPECT_EQ(log().find("Docker services"), std::string::npos) << log();
    } else {
      EXPECT_TRUE(waitLogged(c.logLine)) << log();
    }
    // Checks only what is logged so far; no case may report the services as ready.
    EXPECT_FALSE(logged("[link] Docker services ready")) << log();

    Reply list = call("services/list", "");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.result(), boost::json::array());
    Reply health = call("services/health", "{}");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.result(), boost::json::object());
    // One params object serves both routes (service for proxy, app_id and migrations for setup),
    // so each route is rejected for being disabled, not for bad arguments.
    for (const std::string route : {"services/proxy", "services/setup"}) {
      Reply r = call(route, R"({"service":"api","app_id":"com.x.a","migrations":["SELECT 1"]})");
      EXPECT_EQ(r.status, 400) << route;
      EXPECT_EQ(r.code(), "not_supported") << route;
      EXPECT_EQ(r.message(), "Docker services not enabled") << route;
    }
    // The daemon must end before the next case starts another on the same port and home.
    bridge_.reset();
  }
}

}  // namespace
}  // namespace quillor
