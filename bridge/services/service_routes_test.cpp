/*
 * Tests the four Docker-service bridge routes (proxy, list, health and setup) through their
 * handler functions and through the route table. The ServiceRoutesTest fixture holds one
 * DockerServices, and every route reports services as disabled until enable() gives it a registry
 * and a manager. After that, the proxy and health tests talk to local HttpTestServer instances
 * that play the service. DatabaseTest adds a real PgCluster, a FakeDocker that records each docker
 * invocation, and a FakeClock, so setup's migrations, the PostgREST schema publication and its
 * reload notifications are checked against a live database. Helpers unwrap an APIResponse either
 * into its parsed JSON result or into an expected error code and message.
 */
#include "bridge/services/service_routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "bridge/link/bridge.h"
#include "bridge/services/service_manager.h"
#include "bridge/services/service_registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/service_peers.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::FakeDocker;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::PgCluster;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// Evaluated once at static initialisation, before any test runs. The health test binds the fixed
// port 3100 twice and is skipped when this is false.
const bool kOwnNetwork = testing::enterLoopbackNetns();

// Each helper calls a handler with a background context. Limits default to ServiceRouteLimits{},
// so a test passes its own only to shrink the size or time limits.
Result<APIResponse> proxy(const DockerServices& svc, std::string_view params,
                          ServiceRouteLimits limits = {}) {
  return handleServiceProxy(svc, Context::background(), params, limits);
}

Result<APIResponse> health(const DockerServices& svc, ServiceRouteLimits limits = {}) {
  return handleServiceHealth(svc, Context::background(), "", limits);
}

Result<APIResponse> setup(const DockerServices& svc, std::string_view params) {
  return handleServiceSetup(svc, Context::background(), params);
}

// Checks a route-level refusal: the call itself succeeds (the Result holds a response), but the
// response has ok false, the given code and message, and an empty result. The ASSERTs return only
// from this helper, so the calling test goes on after a failure here.
void expectFailure(const Result<APIResponse>& r, const std::string& code,
                   const std::string& message) {
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->ok);
  ASSERT_TRUE(r->error);
  EXPECT_EQ(r->error->code, code);
  EXPECT_EQ(r->error->message, message);
  EXPECT_TRUE(r->result.empty());
}

// Returns the parsed JSON result of a successful response. A transport error, a non-ok response or
// unparsable text records a failure and yields a null JSON value, so the caller's comparison fails
// instead of dereferencing nothing.
boost::json::value resultOf(const Result<APIResponse>& r) {
  EXPECT_TRUE(r);
  if (!r) return nullptr;
  EXPECT_TRUE(r->ok) << (r->error ? r->error->code + ": " + r->error->message : "");
  auto v = parseJson(r->result.text());
  EXPECT_TRUE(v) << r->result.text();
  return v ? *v : boost::json::value();
}

// A default DockerServices has no registry or manager, which the handlers treat as services not
// enabled.
class ServiceRoutesTest : public ::testing::Test {
 protected:
  // Registers "api" at `url` as start-up does.
  void enable(const std::string& url) {
    // Replaces any earlier registry, so a test sees only "api" plus whatever it registers after
    // this call.
    svc->registry = std::make_shared<ServiceRegistry>();
    svc->registry->Register("api", ServiceEntry{"api", url, "postgrest", "running"});
    // The manager shares this registry; the setup tests replace it with one that runs FakeDocker's
    // program.
    svc->manager = std::make_shared<ServiceManager>(svc->registry, "/nonexistent", "docker");
  }

  // Held by shared pointer because serviceRoutes takes it, and the route handlers see later
  // changes made through it, as RouteTable shows.
  std::shared_ptr<DockerServices> svc = std::make_shared<DockerServices>();
};

TEST_F(ServiceRoutesTest, DisabledServices) {
  // With nothing enabled, list and health answer an empty array and an empty object rather than an
  // error, while proxy and setup refuse with not_supported.
  EXPECT_EQ(resultOf(handleServiceList(*svc, Context::background(), "")), boost::json::array());
  EXPECT_EQ(resultOf(health(*svc)), boost::json::object());
  expectFailure(proxy(*svc, R"({"service":"api"})"), "not_supported",
                "Docker services not enabled");
  expectFailure(setup(*svc, R"({"app_id":"com.x.notes","migrations":["SELECT 1"]})"),
                "not_supported", "Docker services not enabled");
}

TEST_F(ServiceRoutesTest, RouteTable) {
  // The table's order is checked, and routes[1] is used below as the list handler.
  auto routes = serviceRoutes(svc);
  ASSERT_EQ(routes.size(), 4u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"services/proxy", "Proxy HTTP request to a Docker service"},
      {"services/list", "List registered Docker services"},
      {"services/health", "Check health of Docker services"},
      {"services/setup", "Run schema migrations for an app"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(routes[i].Pattern, want[i].first);
    EXPECT_EQ(routes[i].Description, want[i].second);
  }
  // Enabled only after the table was built: the handler reads the registry through the shared
  // DockerServices at call time, so it lists the entry registered now. Listing never contacts port
  // 1.
  enable("http://127.0.0.1:1");
  auto list = routes[1].Handler(Context::background(), "");
  EXPECT_EQ(resultOf(list), boost::json::parse(R"([{"name":"api","url":"http://127.0.0.1:1",)"
                                               R"("type":"postgrest","status":"running"}])"));
}

TEST_F(ServiceRoutesTest, ProxyRefusesBadInput) {
  enable("http://127.0.0.1:1");
  // A second entry whose registry status is "stopped". Its case below fails with code internal,
  // not invalid_args.
  svc->registry->Register("db", ServiceEntry{"db", "http://127.0.0.1:1", "postgrest", "stopped"});
  // Each case carries one fault. The method is upper-cased before it is checked, so its message
  // quotes the upper-cased text. Percent-encoded dots in either case count as a ".." segment. The
  // schema name is "app_" plus the app id's last dot-separated part in lower case
  // ("com.example.Notes" becomes "app_notes" below), so "..." leaves nothing after the prefix.
  struct Case {
    std::string params, code, message;
  } cases[] = {
      {"", "invalid_args", "invalid params: unexpected end of JSON input"},
      {R"({"service":7})", "invalid_args",
       "invalid params: json: cannot unmarshal number into field service of type string"},
      {R"({"method":"GET"})", "invalid_args", "service is required"},
      {"null", "invalid_args", "service is required"},
      {R"({"service":"nope"})", "invalid_args", "unknown service \"nope\""},
      {R"({"service":"db"})", "internal", "service \"db\" is stopped"},
      {R"({"service":"api","method":"GET /x HTTP/1.1\r\nHost: evil\r\n"})", "invalid_args",
       R"(invalid method "GET /X HTTP/1.1\r\nHOST: EVIL\r\n")"},
      {R"({"service":"api","path":"x\r\nX-Injected: 1"})", "invalid_args",
       R"(invalid path "x\r\nX-Injected: 1": blanks, control characters and backslashes are not allowed)"},
      {R"({"service":"api","path":"http://evil.example/x"})", "invalid_args",
       R"(invalid path "http://evil.example/x": absolute URLs are not allowed)"},
      {R"({"service":"api","path":"//evil.example/x"})", "invalid_args",
       R"(invalid path "//evil.example/x": absolute URLs are not allowed)"},
      {R"({"service":"api","path":"rest/../../admin"})", "invalid_args",
       R"(invalid path "rest/../../admin": ".." segments are not allowed)"},
      {R"({"service":"api","path":"/rest/%2e%2E/admin?x=1"})", "invalid_args",
       R"(invalid path "/rest/%2e%2E/admin?x=1": ".." segments are not allowed)"},
      {R"({"service":"api","headers":{"X-A":"1\r\nX-Injected: 1"}})", "invalid_args",
       R"(invalid value of header "X-A")"},
      {R"({"service":"api","headers":{"Bad Name":"1"}})", "invalid_args",
       R"(invalid header name "Bad Name")"},
      {R"({"service":"api","headers":{"content-length":"0"}})", "invalid_args",
       R"(header "content-length" cannot be set)"},
      {R"({"service":"api","app_id":"..."})", "invalid_args",
       R"(invalid app_id "...": its schema name "app_" must have 1 to 59 letters, digits or underscores after "app_")"},
  };
  for (const Case& c : cases) {
    // Tags any failure with the params that caused it.
    SCOPED_TRACE(c.params);
    expectFailure(proxy(*svc, c.params), c.code, c.message);
  }
  // The 200 letters exceed the 59 allowed after "app_" (4 + 59 = 63, PostgreSQL's longest
  // identifier); only the error code is checked here.
  auto longId = proxy(*svc, R"({"service":"api","app_id":")" + std::string(200, 'a') + "\"}");
  ASSERT_TRUE(longId && longId->error);
  EXPECT_EQ(longId->error->code, "invalid_args");
}

TEST_F(ServiceRoutesTest, ProxyForwardsToTheServiceWithTheAppSchema) {
  // Routes by target, with each path giving one kind of answer. Any other target gets 201 with a
  // JSON body whose spacing and 20-digit number show whether the proxy passes the text through
  // unchanged.
  HttpTestServer service([](const TestRequest& r) {
    if (r.target == "/text") return TestResponse{200, {}, "plain words"};
    if (r.target == "/conflict")
      return TestResponse{409, {}, R"({"code":"23505", "message":"dup"})"};
    if (r.target == "/broken") return TestResponse{500, {}, "boom"};
    if (r.target == "/big") return TestResponse{200, {}, std::string(100, 'x')};
    if (r.target == "/slow") {
      TestResponse slow{200, {}, "[]"};
      slow.delay = std::chrono::seconds(5);
      return slow;
    }
    return TestResponse{201, {}, R"([{"id":1, "big":12345678901234567890}])"};
  });
  enable(service.url());

  // The lower-case method "post" is sent as POST, "rest/items" gains a leading slash, and the app
  // id yields app_notes for both profile headers.
  auto created = proxy(*svc, R"({"service":"api","method":"post","path":"rest/items",)"
                             R"("app_id":"com.example.Notes","body":{"title":"x", "n":1.50}})");
  ASSERT_TRUE(created && created->ok);
  // The result text equals the service's body byte for byte, so the spacing and the integer above
  // the signed 64-bit range survive; the request body's "1.50" is likewise forwarded as written.
  EXPECT_EQ(created->result.text(), R"([{"id":1, "big":12345678901234567890}])");
  auto reqs = service.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/rest/items");
  EXPECT_EQ(reqs[0].header("Accept-Profile"), "app_notes");
  EXPECT_EQ(reqs[0].header("Content-Profile"), "app_notes");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"title":"x", "n":1.50})");

  // A caller's header replaces the one made from the app id; a query string
  // stays part of the path; without an app id no profile is sent.
  ASSERT_TRUE(
      proxy(*svc, R"({"service":"api","path":"/rest/items?select=id","app_id":"com.example.Notes",)"
                  R"("headers":{"Accept-Profile":"app_other","Prefer":"count=exact"}})"));
  // Without a method the request is a GET, and a null body is sent as an empty body.
  ASSERT_TRUE(proxy(*svc, R"({"service":"api","path":"rest/items","body":null})"));
  reqs = service.requests();
  // Three requests in all: the POST above and the two just made.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/rest/items?select=id");
  EXPECT_EQ(reqs[1].header("Accept-Profile"), "app_other");
  // Only Accept-Profile was overridden by the caller; Content-Profile still comes from the app id.
  EXPECT_EQ(reqs[1].header("Content-Profile"), "app_notes");
  EXPECT_EQ(reqs[1].header("Prefer"), "count=exact");
  EXPECT_FALSE(reqs[2].hasHeader("Accept-Profile"));
  EXPECT_EQ(reqs[2].body, "");

  // A 200 answer that is not JSON comes back as a JSON string.
  EXPECT_EQ(resultOf(proxy(*svc, R"({"service":"api","path":"text"})")),
            boost::json::value("plain words"));
  // Non-2xx answers become errors coded service_error_ plus the status, with the service's body,
  // unparsed, as the message.
  expectFailure(proxy(*svc, R"({"service":"api","path":"conflict"})"), "service_error_409",
                R"({"code":"23505", "message":"dup"})");
  expectFailure(proxy(*svc, R"({"service":"api","path":"broken"})"), "service_error_500", "boom");

  // Limits apply per call. A 100-byte body against a 64-byte cap fails while reading, and a 200 ms
  // timeout against the 5 s delay fails the request itself. Only the message prefix is fixed for
  // the timeout and for the stopped server, because the rest comes from the transport.
  ServiceRouteLimits small;
  small.maxResponseBytes = 64;
  expectFailure(proxy(*svc, R"({"service":"api","path":"big"})", small), "internal",
                "failed to read service response: answer larger than 64 bytes");
  small.proxyTimeout = std::chrono::milliseconds(200);
  auto slow = proxy(*svc, R"({"service":"api","path":"slow"})", small);
  ASSERT_TRUE(slow && slow->error);
  EXPECT_EQ(slow->error->code, "internal");
  EXPECT_EQ(slow->error->message.rfind("service request failed: ", 0), 0u) << slow->error->message;

  // After stop() nothing answers at the server's URL, so the request fails.
  service.stop();
  auto down = proxy(*svc, R"({"service":"api"})");
  ASSERT_TRUE(down && down->error);
  EXPECT_EQ(down->error->code, "internal");
  EXPECT_EQ(down->error->message.rfind("service request failed: ", 0), 0u) << down->error->message;
}

TEST_F(ServiceRoutesTest, HealthMarksTheServiceStoppedUntilItAnswersAgain) {
  if (!kOwnNetwork) GTEST_SKIP() << "needs its own network namespace (run as root)";
  // Any HTTP answer, even 404, counts as healthy, and the probe asks for "/".
  auto notFound = [](const TestRequest&) { return TestResponse{404, {}, "{}"}; };
  // The fixed port lets a new server reappear later at the URL the registry already holds.
  auto service = std::make_unique<HttpTestServer>(notFound, "127.0.0.1", 3100);
  enable("http://127.0.0.1:3100");
  EXPECT_EQ(resultOf(health(*svc)), boost::json::parse(R"j({"api":"ok (HTTP 404)"})j"));
  EXPECT_EQ(service->requests().at(0).target, "/");

  // Destroying the server makes the probe fail. Health then reports "unreachable" and writes
  // "stopped" into the registry entry, which proxy and list go by.
  service.reset();
  EXPECT_EQ(resultOf(health(*svc)), boost::json::parse(R"({"api":"unreachable"})"));
  EXPECT_EQ(svc->registry->Get("api")->status, "stopped");
  expectFailure(proxy(*svc, R"({"service":"api","path":"rest/items"})"), "internal",
                "service \"api\" is stopped");
  EXPECT_EQ(resultOf(handleServiceList(*svc, Context::background(), "")).at(0).at("status"),
            "stopped");

  // A server back on the same port restores the status to running; proxy forwards again and
  // surfaces the 404 as service_error_404.
  service = std::make_unique<HttpTestServer>(notFound, "127.0.0.1", 3100);
  EXPECT_EQ(resultOf(health(*svc)), boost::json::parse(R"j({"api":"ok (HTTP 404)"})j"));
  EXPECT_EQ(svc->registry->Get("api")->status, "running");
  expectFailure(proxy(*svc, R"({"service":"api","path":"rest/items"})"), "service_error_404", "{}");
}

TEST_F(ServiceRoutesTest, SetupRefusesBadInputWithoutRunningAnything) {
  FakeDocker docker;
  enable("http://127.0.0.1:1");
  // Setup needs a manager, so this one runs FakeDocker's program, whose recorded calls must stay
  // empty.
  svc->manager = std::make_shared<ServiceManager>(svc->registry, "", docker.program());
  // Every case fails validation with invalid_args; an empty migrations array counts as missing.
  struct Case {
    std::string params, message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"app_id":1})", "json: cannot unmarshal number into field app_id of type string"},
      {R"({"app_id":"com.x.notes","migrations":[]})", "app_id and migrations required"},
      {R"({"app_id":"com.x.notes"})", "app_id and migrations required"},
      {R"({"migrations":["SELECT 1"]})", "app_id and migrations required"},
      {R"({"app_id":"...","migrations":["SELECT 1"]})",
       R"(invalid app_id "...": its schema name "app_" must have 1 to 59 letters, digits or underscores after "app_")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    expectFailure(setup(*svc, c.params), "invalid_args", c.message);
  }
  // No docker command was run for any refused input.
  EXPECT_TRUE(docker.calls().empty());
}

// ---- With a real database --------------------------------------------------------

class DatabaseTest : public ServiceRoutesTest {
 protected:
  // Stops the test if the cluster did not start. The manager is rebuilt with FakeDocker,
  // constructed with the cluster, and with the fake clock, which records sleeps.
  void SetUp() override {
    ASSERT_TRUE(db.ok()) << db.error();
    enable("http://127.0.0.1:1");
    svc->manager = std::make_shared<ServiceManager>(svc->registry, "", docker.program(), clock);
  }

  // Counts pg_namespace rows with exactly that name; db.query returns its result as text, so an
  // existing schema reads "1".
  bool schemaExists(const std::string& name) {
    return db.query("SELECT count(*) FROM pg_namespace WHERE nspname = '" + name + "'") == "1";
  }

  // Members are built in declaration order, so db exists before docker takes its address.
  PgCluster db;
  FakeDocker docker{&db};
  FakeClock clock;
  TempDir t;
};

// psql listening on the channel PostgREST reloads on.
class Listener {
 public:
  // Runs psql against the cluster's socket: -X skips startup files, and -A and -t print bare
  // values one per line. The constructor returns only after a line with LISTEN comes back, so the
  // subscription exists before setup runs.
  explicit Listener(const PgCluster& db) {
    ProcessSpec spec;
    spec.program = db.psql();
    spec.args = {"-X",   "-A", "-t",      "-h", db.socketDir(), "-p",
                 "5432", "-U", "quillor", "-d", "quillor"};
    // Only PATH is passed on from the current environment.
    spec.env = envFromCurrent({"PATH"});
    auto child = ChildProcess::start(ctx, spec);
    EXPECT_TRUE(child) << child.error().message();
    // If psql failed to start, proc stays null, and send and readUntil then do nothing.
    if (child) proc = std::move(*child);
    send("LISTEN pgrst;");
    readUntil("LISTEN");
  }
  void send(const std::string& line) {
    if (proc) {
      // The newline ends the line, so psql runs it.
      EXPECT_TRUE(proc->writeStdin(ctx, line + "\n"));
    }
  }
  // Lines up to and including the first that holds `needle`.
  std::vector<std::string> readUntil(const std::string& needle) {
    std::vector<std::string> lines;
    while (proc) {
      // Each line is capped at 1 MiB (1 << 20). A read error or the context's 20 s deadline ends
      // the loop, which returns what was read so far.
      auto line = proc->readLine(ctx, 1 << 20);
      if (!line) break;
      lines.push_back(*line);
      if (line->find(needle) != std::string::npos) break;
    }
    return lines;
  }

  // One deadline for the Listener's whole life, counted from construction.
  Context::Ptr ctx = Context::withTimeout(Context::background(), std::chrono::seconds(20));
  std::unique_ptr<ChildProcess> proc;
};

TEST_F(DatabaseTest, SetupRunsTheMigrationsAndPublishesTheAppSchemas) {
  // A schema whose name only starts with "app" is no app schema.
  db.query("CREATE SCHEMA apple");
  // Listening starts before setup so the notifications setup sends reach this session.
  Listener listener(db);
  LogCapture log;

  auto r = setup(*svc, R"({"app_id":"com.example.Notes","migrations":[)"
                       R"("CREATE SCHEMA app_notes;",)"
                       R"("CREATE TABLE app_notes.items (id serial PRIMARY KEY, title text);",)"
                       R"("INSERT INTO app_notes.items (title) VALUES ('it''s here');"]})");
  // statements counts the entries of the migrations array, here 3.
  EXPECT_EQ(
      resultOf(r),
      boost::json::parse(R"({"app_id":"com.example.Notes","schema":"app_notes","statements":3})"));
  EXPECT_EQ(db.query("SELECT title FROM app_notes.items"), "it's here");

  // PostgREST reads the schemas from the role's and the database's setting.
  EXPECT_EQ(db.query("SELECT array_to_string(setconfig, ';') FROM pg_db_role_setting s "
                     "JOIN pg_roles r ON r.oid = s.setrole WHERE r.rolname = 'quillor' "
                     "AND s.setdatabase = 0"),
            "pgrst.db_schemas=public,app_notes");
  EXPECT_EQ(db.query("SELECT array_to_string(setconfig, ';') FROM pg_db_role_setting s "
                     "JOIN pg_database d ON d.oid = s.setdatabase WHERE d.datname = 'quillor' "
                     "AND s.setrole = 0"),
            "pgrst.db_schemas=public,app_notes");
  // The published list is also what SHOW reports through db.query.
  EXPECT_EQ(db.query("SHOW pgrst.db_schemas"), "public,app_notes");

  // psql reports pending notifications only when it handles input, so a trivial query makes it
  // print those received during setup; reading stops at the reload-schema line.
  listener.send("SELECT 'done';");
  std::vector<std::string> lines = listener.readUntil("reload schema");
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  EXPECT_NE(all.find(R"(notification "pgrst" with payload "reload config")"), std::string::npos)
      << all;
  EXPECT_NE(all.find(R"(notification "pgrst" with payload "reload schema")"), std::string::npos)
      << all;

  // The statements reach psql whole, as one -c command.
  auto calls = docker.calls();
  // Setup issued three docker commands. The first is the migration run: the fixed prefix below
  // plus one final argument.
  ASSERT_EQ(calls.size(), 3u);
  // ON_ERROR_STOP=1 makes psql exit non-zero when a statement fails.
  std::vector<std::string> want = {"exec",    "-i", "quillor-postgres", "psql", "-U",
                                   "quillor", "-d", "quillor",          "-v",   "ON_ERROR_STOP=1",
                                   "-c"};
  ASSERT_EQ(calls[0].args.size(), want.size() + 1);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), calls[0].args.begin()));
  // The statements are joined with newlines, with their doubled single quotes kept, into the one
  // -c argument.
  EXPECT_EQ(calls[0].args.back(),
            "CREATE SCHEMA app_notes;\n"
            "CREATE TABLE app_notes.items (id serial PRIMARY KEY, title text);\n"
            "INSERT INTO app_notes.items (title) VALUES ('it''s here');");
  // The second call has -t and -A at indices 8 and 9, where the first has -v ON_ERROR_STOP=1.
  EXPECT_EQ(calls[1].args[8], "-t");
  EXPECT_EQ(calls[1].args[9], "-A");

  // indexOf is negative when a line is missing, so each check requires that step's log line.
  EXPECT_GE(log.indexOf("[services] Running 3 migration statements for com.example.Notes"), 0);
  EXPECT_GE(log.indexOf("[services] Migrations for com.example.Notes completed successfully"), 0);
  EXPECT_GE(log.indexOf("[services] Updating PostgREST schemas: public,app_notes"), 0);
  EXPECT_GE(log.indexOf("[services] Migrations complete for com.example.Notes (3 statements)"), 0);
  // Exactly one 2-second sleep during setup, taken on the fake clock so the test does not wait.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{std::chrono::seconds(2)}));
}

TEST_F(DatabaseTest, AFailingStatementLeavesTheDatabaseUnchanged) {
  // The third statement names a missing table, and the fourth must never apply.
  auto r = setup(*svc, R"({"app_id":"com.x.fail","migrations":[)"
                       R"("CREATE SCHEMA app_fail;",)"
                       R"("CREATE TABLE app_fail.t (id int);",)"
                       R"("INSERT INTO app_fail.nope VALUES (1);",)"
                       R"("CREATE TABLE app_fail.t2 (id int);"]})");
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(r->error->code, "internal");
  // psql's exit status and output are wrapped into the message; only the prefix and PostgreSQL's
  // own error text are checked.
  const std::string prefix = "migration failed: psql exec failed: exit status 1\nOutput: ";
  EXPECT_EQ(r->error->message.substr(0, prefix.size()), prefix) << r->error->message;
  EXPECT_NE(r->error->message.find(R"(relation "app_fail.nope" does not exist)"), std::string::npos)
      << r->error->message;
  // app_fail is absent, so the earlier CREATE SCHEMA was undone too: psql runs a multi-statement
  // -c string as one transaction.
  EXPECT_FALSE(schemaExists("app_fail"));
  // No schema refresh after a failure.
  EXPECT_EQ(docker.calls().size(), 1u);
}

// Puts a psql backslash command first and then in the middle. The JSON string decodes to one
// backslash, so psql receives a "\!" shell command; inside the -c string it goes to the server as
// SQL, which rejects it with a syntax error.
TEST_F(DatabaseTest, PsqlMetaCommandsNeverRun) {
  for (const std::string where : {"first", "middle"}) {
    SCOPED_TRACE(where);
    const std::string marker = t.file("touched-" + where);
    const std::string shell = R"(\\! touch )" + marker;
    const std::string migrations = where == "first"
                                       ? R"([")" + shell + R"(", "CREATE SCHEMA app_meta;"])"
                                       : R"(["CREATE SCHEMA app_meta;", ")" + shell +
                                             R"(", "CREATE TABLE app_meta.t (id int);"])";
    auto r = setup(*svc, R"({"app_id":"com.x.meta","migrations":)" + migrations + "}");
    ASSERT_TRUE(r && r->error);
    EXPECT_EQ(r->error->code, "internal");
    EXPECT_NE(r->error->message.find("syntax error"), std::string::npos) << r->error->message;
    // The marker file must not exist (no shell command ran), and the schema statements around it
    // must not have applied.
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the shell command ran";
    EXPECT_FALSE(schemaExists("app_meta"));
  }
}

TEST_F(DatabaseTest, RefreshWithoutAppSchemasPublishesPublicOnly) {
  // With no app_ schema in the database, the published list is public alone.
  ASSERT_TRUE(svc->manager->refreshPostgRESTSchemas(Context::background()));
  EXPECT_EQ(db.query("SHOW pgrst.db_schemas"), "public");
}

}  // namespace
}  // namespace quillor
