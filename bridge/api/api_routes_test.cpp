/*
 * Exercises the built-in routes end to end: a fake phone (an HTTP test server) answers the
 * bridge's requests, a bridge points at it, and an APIServer with only the built-in routes is
 * driven through dispatch, never started. Each test posts a body to a route as a loopback caller
 * and checks the HTTP status and the decoded reply, while phoneTools reads back which tool calls
 * reached the phone and in what order. A fake clock, shared by bridge and server, drives uptime
 * and device-information freshness. FakeExternal and FakeAgent are placed into the server's
 * subsystems by the tests that need an external MCP server or an agent.
 */
#include "bridge/api/api_routes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/proxy_router.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// An external MCP server as the router sees it.
class FakeExternal : public ExternalClient {
 public:
  // Readiness is fixed at construction; the tests show that a client that is not ready has no
  // tools listed, and that calls named for it go to the phone instead.
  explicit FakeExternal(bool ready) : ready_(ready) {}
  std::string ID() const override { return "fake"; }
  Status Start(const Context::Ptr&) override { return {}; }
  void Stop() override {}
  bool IsReady() const override { return ready_; }
  // One tool, which the tool list shows as "<namespace>.browser_snapshot" with this schema.
  std::vector<mcpToolDef> Tools() const override {
    return {mcpToolDef{"browser_snapshot", "Snapshot the page", RawJson(R"({"type":"object"})")}};
  }
  Result<RawJson> CallTool(const Context::Ptr&, std::string_view name,
                           std::string_view args) override {
    // Calls are recorded under the mutex because handlers may run on other threads; each is stored
    // as "name args" so a test can see that the namespace was stripped and the args were passed on
    // as raw text.
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(fmt::format("{} {}", name, args));
    return RawJson(R"({"content":[{"type":"text","text":"<page>"}]})");
  }
  void setOnToolsChanged(std::function<void()>) override {}

  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  bool ready_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Gives a string's text, or the JSON of any other value, so a message of the wrong type shows up
// in the failure output instead of throwing.
std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.get_string()) : toJson(v);
}

class FakeAgent : public AgentBackend {
 public:
  Status HandleMessage(const Context::Ptr&, const std::string&, const std::string&) override {
    return {};
  }
  Result<std::string> HandleSync(const Context::Ptr&, const std::string& prompt,
                                 const std::string& system) override {
    // Prompt and system are kept so tests can check exactly what chat sent; the prompt "break"
    // fails, to reach chat's failure path.
    prompts.push_back(prompt);
    systems.push_back(system);
    if (prompt == "break") return fail("model overloaded");
    return "answer to " + prompt;
  }
  std::string Name() const override { return "fake"; }

  std::vector<std::string> prompts, systems;
};

// A fake phone, a bridge on it and a server with the built-in routes.
class RoutesTest : public ::testing::Test {
 protected:
  RoutesTest() {
    // The phone's handler is set before the bridge is made so that no request can reach the fake
    // phone without an answer.
    phone_.setHandler([this](const TestRequest& r) { return answer(r); });
    b_ = newBridge(phone_.url(), "", clock_);
    // start is never called: no socket is bound on this port, and dispatch is called directly;
    // registerBuiltinRoutes gets no service routes.
    server_ = std::make_unique<APIServer>(b_, 8436, APISubsystems{}, clock_);
    server_->registerBuiltinRoutes({});
  }
  // The phone's handler reads the members below it: it stops before they go.
  ~RoutesTest() override { phone_.stop(); }

  TestResponse answer(const TestRequest& r) {
    TestResponse resp;
    resp.headers = {{"Content-Type", "application/json"}};
    if (refusing_) {
      resp.status = 403;
      resp.body = R"({"ok":false,"error":{"code":"permission_denied","message":"not paired"}})";
      return resp;
    }
    if (r.target == "/mcp/v1/todos") {
      resp.body = todos_;
      return resp;
    }
    if (r.target == "/mcp/v1/tools/list") {
      resp.body = toolsList_;
      return resp;
    }
    // Reached only by tool calls in these tests, whose bodies always carry a method.
    auto req = parseJson(r.body);
    std::string method(req->at("method").as_string());
    if (method == "control.server_info") {
      resp.body = R"({"ok":true,"result":{"tool_count":3,"namespaces":["app","ui"]}})";
    } else if (method == "hardware.device.info") {
      resp.body = R"({"ok":true,"result":{"model":"Pixel 8","os":"Android"}})";
    } else {
      resp.body = R"({"ok":true,"result":{"echo":")" + method + R"("}})";
    }
    return resp;
  }

  void setConnected(bool on) { b_->setConnected(on); }

  // Posts `body` to `route` from loopback; returns {status, parsed reply}.
  std::pair<int, json::value> call(std::string_view route, std::string_view body = "") {
    // No Origin or Host header and a loopback address: admit takes the caller as local. Every
    // reply of these routes is JSON; one that is not fails the test and gives a null value.
    APIRequestHead h;
    h.method = "POST";
    h.target = fmt::format("/api/v1/{}", route);
    h.remoteAddr = "127.0.0.1:5000";
    APIHttpReply r = server_->dispatch(Context::background(), h, body);
    auto v = parseJson(r.body);
    EXPECT_TRUE(v) << r.body;
    return {r.status, v ? *v : json::value()};
  }

  std::vector<std::string> phoneTools() {
    std::vector<std::string> names;
    for (const TestRequest& r : phone_.requests()) {
      if (r.target != "/mcp/v1/tools/call") continue;
      names.emplace_back(parseJson(r.body)->at("method").as_string());
    }
    return names;
  }

  // HOME points at a fresh temporary directory, so the replies folder is resolved inside it and
  // starts empty; home_ is declared first so the directory exists before HOME is set.
  TempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.path()};
  FakeClock clock_;
  HttpTestServer phone_;
  std::string todos_ =
      R"({"ok":true,"result":{"todos":[{"id":"a1","title":"Buy <milk>"}],"count":1}})";
  std::string toolsList_ =
      R"({"ok":true,"result":{"tools":[{"name":"control.ping","description":"Ping","input_schema":{"type":"object"}},{"name":"hardware.permissions_status","description":"P","input_schema":null}]}})";
  std::atomic<bool> refusing_{false};  // the phone refuses this Mac
  std::shared_ptr<bridge> b_;
  std::unique_ptr<APIServer> server_;
};

TEST_F(RoutesTest, StatusWhileDisconnectedAsksThePhoneNothing) {
  // start is never called here, so the expected uptime computed below is the fake clock's whole
  // time since its epoch.
  clock_.advance(90s);    // before the server's start: uptime counts from start
  b_->connReady.close();  // the link's bring-up is over
  auto [status, reply] = call("status");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(
      toJson(reply.at("result")),
      fmt::format(R"({{"connected":false,"ws_connected":false,"target_url":"{}",)"
                  R"("connection_path":"disconnected","uptime_seconds":{},"tool_count":0,)"
                  R"("namespaces":[],"device_model":"","device_os":"","phone_auth_failed":false,)"
                  R"("phone_link_starting":false,"job_channel_error":""}})",
                  phone_.url(),
                  std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
                      .count()));
  // While disconnected, status builds its reply without any request to the phone.
  EXPECT_TRUE(phone_.requests().empty());
}

// Until the bring-up's first attempt to reach the phone has missed it (or
// the bring-up is over), a phone that is not connected may be on its way.
TEST_F(RoutesTest, StatusSaysWhileTheLinkIsStarting) {
  const auto starting = [&] {
    return call("status").second.at("result").at("phone_link_starting");
  };
  // Before connReady is closed, an unconnected phone counts as still on its way.
  EXPECT_EQ(starting(), true);
  EXPECT_EQ(call("status").second.at("result").at("connected"), false);
  b_->connReady.close();
  EXPECT_EQ(starting(), false);
}

TEST_F(RoutesTest, StatusWhileConnectedCachesTheDeviceFor60Seconds) {
  setConnected(true);
  // With the job channel's link up, status reports the WebSocket path.
  b_->wsConnected = [] { return true; };
  auto [status, reply] = call("status");
  EXPECT_EQ(status, 200);
  const json::object& r = reply.at("result").as_object();
  EXPECT_EQ(r.at("connection_path"), "websocket");
  EXPECT_EQ(r.at("tool_count"), 3);
  EXPECT_EQ(toJson(r.at("namespaces")), R"(["app","ui"])");
  EXPECT_EQ(r.at("device_model"), "Pixel 8");
  EXPECT_EQ(r.at("device_os"), "Android");

  // Trace: at 0 s status asked for server_info and device.info; at 59 s the model is still within
  // kDeviceInfoTTL, so only server_info is asked again.
  clock_.advance(59s);
  call("status");
  EXPECT_THAT(phoneTools(),
              ElementsAre("control.server_info", "hardware.device.info", "control.server_info"));
  // Now 61 s after the first read: the device information is stale and is asked for afresh.
  clock_.advance(2s);
  call("status");
  EXPECT_EQ(phoneTools().back(), "hardware.device.info");
}

// A job channel that cannot number what it sends is not up, whatever its
// link says, and status tells why; once it can, it is up again.
TEST_F(RoutesTest, StatusSaysWhyTheJobChannelIsDown) {
  setConnected(true);
  std::string problem = "job messages cannot be numbered: event numbers used up";
  b_->wsConnected = [] { return true; };
  // A job-channel problem outranks wsConnected: ws_connected reads false and the path falls back
  // to "http" until the problem text is empty.
  b_->jobChannelProblem = [&problem] { return problem; };
  const json::object down = call("status").second.at("result").as_object();
  EXPECT_EQ(down.at("ws_connected"), false);
  EXPECT_EQ(down.at("connection_path"), "http");
  EXPECT_EQ(down.at("job_channel_error").as_string(), problem);

  problem.clear();
  const json::object up = call("status").second.at("result").as_object();
  EXPECT_EQ(up.at("ws_connected"), true);
  EXPECT_EQ(up.at("connection_path"), "websocket");
  EXPECT_EQ(up.at("job_channel_error"), "");
}

TEST_F(RoutesTest, StatusSaysWhileThePhoneRefusesThisMac) {
  // A refusing phone answers: it is connected, and refuses.
  refusing_ = true;
  // The connection check finds the phone answering, so it counts as connected while refusing.
  b_->checkConnection(Context::background());
  auto [status, reply] = call("status");
  EXPECT_EQ(status, 200);
  const json::object& r = reply.at("result").as_object();
  EXPECT_EQ(r.at("connected"), true);
  EXPECT_EQ(r.at("phone_auth_failed"), true);
  // Nothing is read from a refusing phone: no tools and no device model.
  EXPECT_EQ(r.at("tool_count"), 0);
  EXPECT_EQ(r.at("device_model"), "");

  refusing_ = false;
  b_->checkConnection(Context::background());
  EXPECT_EQ(call("status").second.at("result").at("phone_auth_failed"), false);
}

// A refusing phone that stops answering: the first status after it went
// says so, neither connected nor refusing. Back at its address and still
// refusing, it is both again once the connection check has found it.
TEST_F(RoutesTest, StatusOfARefusingPhoneThatStopsAnswering) {
  refusing_ = true;
  b_->connReady.close();
  b_->checkConnection(Context::background());
  ASSERT_EQ(call("status").second.at("result").at("phone_auth_failed"), true);

  // No connection check runs between the stop and the status below; the status call's own requests
  // find the phone gone.
  phone_.stop();
  const json::object gone = call("status").second.at("result").as_object();
  EXPECT_EQ(gone.at("connected"), false);
  EXPECT_EQ(gone.at("phone_auth_failed"), false);
  EXPECT_EQ(gone.at("connection_path"), "disconnected");
  EXPECT_EQ(gone.at("tool_count"), 0);
  // The failures came back within kStatusPhoneWait, so the reply is not marked stale.
  EXPECT_FALSE(gone.contains("phone_info_stale"));

  // A new server on the same port takes the stopped phone's place; it shares answer(), so it still
  // refuses.
  HttpTestServer back([this](const TestRequest& r) { return answer(r); }, "127.0.0.1",
                      phone_.port());
  b_->checkConnection(Context::background());
  const json::object again = call("status").second.at("result").as_object();
  EXPECT_EQ(again.at("connected"), true);
  EXPECT_EQ(again.at("phone_auth_failed"), true);
}

TEST_F(RoutesTest, TodosComeBackUnchangedOrFailAsInternal) {
  // Not connected: the route fails as internal and sends the phone nothing.
  auto [off, offReply] = call("todos");
  EXPECT_EQ(off, 400);
  EXPECT_EQ(toJson(offReply),
            R"({"ok":false,"error":{"code":"internal","message":"phone not connected"}})");
  EXPECT_TRUE(phone_.requests().empty());

  setConnected(true);
  auto [ok, okReply] = call("todos");
  EXPECT_EQ(ok, 200);
  // The phone's result is passed through unchanged apart from the HTML-safe escaping of "<" and
  // ">".
  EXPECT_EQ(toJson(okReply.at("result")),
            R"({"todos":[{"id":"a1","title":"Buy \u003cmilk\u003e"}],"count":1})");
  EXPECT_EQ(phone_.requests().back().method, "GET");

  struct Row {
    std::string body, message;
  };
  // Rows: the phone's own error message; ok false without an error; ok true without a result; a
  // body that is not JSON.
  for (const Row& r : {Row{R"({"ok":false,"error":{"code":"x","message":"locked"}})", "locked"},
                       Row{R"({"ok":false})", "phone returned error"},
                       Row{R"({"ok":true})", "failed to parse phone todos"},
                       Row{R"(<html>)", "failed to parse phone response"}}) {
    todos_ = r.body;
    auto [st, reply] = call("todos");
    EXPECT_EQ(st, 400) << r.body;
    EXPECT_EQ(str(reply.at("error").at("message")), r.message) << r.body;
  }
}

TEST_F(RoutesTest, ToolCallsGoToTheBridgeAnExternalServerOrThePhone) {
  // One ready external server and one that is not, both in the router.
  auto router = NewProxyRouter();
  auto playwright = std::make_shared<FakeExternal>(true);
  auto sleepy = std::make_shared<FakeExternal>(false);
  ASSERT_TRUE(router->AddClient("playwright", std::shared_ptr<ExternalClient>(playwright)));
  ASSERT_TRUE(router->AddClient("sleepy", std::shared_ptr<ExternalClient>(sleepy)));
  server_->subsystems.router = router;

  auto [st1, ext] =
      call("tools/call", R"({"params":{"tool":"playwright.browser_snapshot","args":{"a":1}}})");
  EXPECT_EQ(st1, 200);
  EXPECT_EQ(toJson(ext.at("result")), R"({"content":[{"type":"text","text":"\u003cpage\u003e"}]})");
  EXPECT_THAT(playwright->calls(), ElementsAre(R"(browser_snapshot {"a":1})"));

  // Not ready: the phone gets the whole dotted name; null args send no params.
  auto [st2, viaPhone] =
      call("tools/call", R"({"params":{"tool":"sleepy.browser_snapshot","args":null}})");
  EXPECT_EQ(st2, 200);
  EXPECT_EQ(toJson(viaPhone.at("result")), R"({"echo":"sleepy.browser_snapshot"})");
  auto last = parseJson(phone_.requests().back().body)->as_object();
  EXPECT_FALSE(last.contains("params"));

  // A name without a ready namespace goes to the phone whole.
  call("tools/call", R"({"params":{"tool":"control.ping"}})");
  EXPECT_THAT(phoneTools(), ElementsAre("sleepy.browser_snapshot", "control.ping"));

  struct Row {
    std::string body, message;
  };
  // Rows: an empty tool name and an empty body (params then count as an empty object) both lack a
  // tool; params that are not an object, and args that are not an object, do not decode.
  for (const Row& r : {Row{R"({"params":{"tool":""}})", "tool name is required"},
                       Row{"", "tool name is required"}, Row{R"({"params":[1]})", "invalid params"},
                       Row{R"({"params":{"tool":"x","args":[1]}})", "invalid params"}}) {
    auto [st, reply] = call("tools/call", r.body);
    EXPECT_EQ(st, 400) << r.body;
    EXPECT_EQ(reply.at("error").at("code"), "invalid_args") << r.body;
    EXPECT_EQ(str(reply.at("error").at("message")), r.message) << r.body;
  }

  // A phone error is the route's internal failure.
  phone_.setHandler([](const TestRequest&) {
    TestResponse resp;
    resp.status = 404;
    resp.body = R"({"ok":false,"error":{"code":"not_supported","message":"no such tool"}})";
    return resp;
  });
  // A phone failure becomes an "internal" reply whose message carries the phone's message after
  // "tool error: ".
  auto [st3, failed] = call("tools/call", R"({"params":{"tool":"control.nope"}})");
  EXPECT_EQ(st3, 400);
  EXPECT_EQ(toJson(failed.at("error")),
            R"({"code":"internal","message":"tool error: no such tool"})");
}

TEST_F(RoutesTest, ToolListPutsThePhoneFirstThenExternalThenBridgeTools) {
  auto router = NewProxyRouter();
  ASSERT_TRUE(router->AddClient(
      "playwright", std::shared_ptr<ExternalClient>(std::make_shared<FakeExternal>(true))));
  ASSERT_TRUE(router->AddClient(
      "sleepy", std::shared_ptr<ExternalClient>(std::make_shared<FakeExternal>(false))));
  server_->subsystems.router = router;
  auto rows = [&] {
    auto [st, reply] = call("tools/list");
    EXPECT_EQ(st, 200);
    std::vector<std::string> out;
    for (const json::value& t : reply.at("result").at("tools").as_array()) {
      const json::object& o = t.as_object();
      out.push_back(fmt::format("{} {} {}", o.at("name").as_string(), o.at("source").as_string(),
                                o.contains("input_schema") ? toJson(o.at("input_schema")) : "-"));
    }
    return out;
  };
  // Phone tools first, in the phone's order, with a null schema kept as null; then the ready
  // external server's tools; "sleepy" is absent; bridge tools last.
  EXPECT_THAT(rows(), ElementsAre("control.ping phone {\"type\":\"object\"}",
                                  "hardware.permissions_status phone null",
                                  "playwright.browser_snapshot playwright {\"type\":\"object\"}",
                                  ::testing::StartsWith("desktop_screenshot bridge {")));
  auto sent = parseJson(phone_.requests().back().body);
  // The tool list is fetched from the phone with this fixed body.
  EXPECT_EQ(toJson(*sent), R"({"method":"tools/list","id":"api-tools"})");

  // A phone that answers with an error only loses its own tools: the route still lists the rest.
  toolsList_ = R"({"ok":false,"error":{"code":"internal","message":"busy"}})";
  EXPECT_THAT(rows(), ElementsAre(::testing::StartsWith("playwright.browser_snapshot"),
                                  ::testing::StartsWith("desktop_screenshot")));

  // A phone result whose "tools" member is not an array fails the whole route.
  toolsList_ = R"({"ok":true,"result":{"tools":"nope"}})";
  auto [st, bad] = call("tools/list");
  EXPECT_EQ(st, 400);
  EXPECT_EQ(bad.at("error").at("message"), "failed to parse phone response");

  // An unreachable phone fails the route too, with the transport error in the message.
  phone_.stop();
  auto [st2, gone] = call("tools/list");
  EXPECT_EQ(st2, 400);
  EXPECT_THAT(std::string(gone.at("error").at("message").as_string()),
              HasSubstr("phone unreachable: Post \""));
}

TEST_F(RoutesTest, ChatNeedsAnAgentAndDescribesARecording) {
  // Without an agent in the subsystems, chat is not supported.
  auto [st0, none] = call("chat", R"({"params":{"prompt":"hi"}})");
  EXPECT_EQ(st0, 400);
  EXPECT_EQ(
      toJson(none.at("error")),
      R"j({"code":"not_supported","message":"no agent backend configured (set QUILLOR_AGENT)"})j");

  auto agent = std::make_shared<FakeAgent>();
  server_->subsystems.agent = agent;
  auto [st1, ok] = call("chat", R"({"params":{"prompt":"hi","system":"be brief"}})");
  EXPECT_EQ(st1, 200);
  EXPECT_EQ(toJson(ok.at("result")), R"({"response":"answer to hi"})");
  EXPECT_EQ(agent->systems.back(), "be brief");

  // "4 bytes" is the length of the base64 text "AAAA" as sent. Audio alone sends only this note;
  // with a prompt, the prompt comes first and a blank line separates the two.
  const std::string note =
      "[Voice recording attached: m4a format, 4 bytes base64. The user recorded this voice "
      "message which may contain speech in one or more languages. Please listen to/process the "
      "audio and follow the instructions in the prompt.]";
  call("chat", R"({"params":{"audio":"AAAA","audio_format":"m4a"}})");
  EXPECT_EQ(agent->prompts.back(), note);
  call("chat", R"({"params":{"prompt":"translate","audio":"AAAA","audio_format":"m4a"}})");
  EXPECT_EQ(agent->prompts.back(), "translate\n\n" + note);

  // Neither prompt nor audio: refused before the agent is asked.
  auto [st2, empty] = call("chat", R"({"params":{}})");
  EXPECT_EQ(empty.at("error").at("message"), "prompt or audio is required");
  // An agent failure becomes an "internal" reply carrying its message.
  auto [st3, broken] = call("chat", R"({"params":{"prompt":"break"}})");
  EXPECT_EQ(st3, 400);
  EXPECT_EQ(toJson(broken.at("error")), R"({"code":"internal","message":"model overloaded"})");
}

TEST_F(RoutesTest, RepliesAreListedNewestFirstAndReadOnlyFromTheirFolder) {
  auto [st0, empty] = call("replies/list");
  EXPECT_EQ(toJson(empty.at("result")), R"({"replies":[]})");

  // The replies folder under the temporary HOME; only *.md regular files are expected in the list,
  // so the .txt file, the directory and the symlink are left out.
  const std::string dir = home_.path() + "/Library/Application Support/QUILLOR/replies";
  testing::writeFile(dir + "/a.md", "# Weather\n\nSunny\n");
  testing::writeFile(dir + "/b.txt", "# Not a reply\n");
  // No "# " title line: the summary falls back to the task id.
  testing::writeFile(dir + "/untitled.md", "no title line\n");
  testing::writeFile(dir + "/passwd.md", "# Inside\n");
  ::mkdir((dir + "/folder.md").c_str(), 0755);
  ::symlink("/etc/hostname", (dir + "/link.md").c_str());
  // Modification times that order the list.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir + "/a.md").c_str(), times, 0);
  // Modification times (access times are left alone by UTIME_OMIT) set the order: untitled, then
  // a, then passwd.
  times[1].tv_sec = 1'700'000'100;
  ::utimensat(AT_FDCWD, (dir + "/untitled.md").c_str(), times, 0);
  times[1].tv_sec = 1'600'000'000;
  ::utimensat(AT_FDCWD, (dir + "/passwd.md").c_str(), times, 0);

  auto [st, list] = call("replies/list");
  EXPECT_EQ(st, 200);
  std::vector<std::string> rows;
  for (const json::value& r : list.at("result").at("replies").as_array()) {
    rows.push_back(fmt::format("{} {} {}", r.at("task_id").as_string(), r.at("summary").as_string(),
                               r.at("size").as_int64()));
  }
  // Sizes are byte counts: "# Weather\n\nSunny\n" is 9+1+1+5+1 = 17.
  EXPECT_THAT(rows, ElementsAre("untitled untitled 14", "a Weather 17", "passwd Inside 9"));
  // created_at is a's modification time in the local zone, so the regex allows either of two days
  // and any whole-hour-and-minute offset.
  EXPECT_THAT(std::string(list.at("result").at("replies").at(1).at("created_at").as_string()),
              ::testing::MatchesRegex(
                  R"(2023-11-1[45]T[0-9][0-9]:[0-9][0-9]:20(Z|[+-][0-9][0-9]:[0-9][0-9]))"));

  // Only the last part of a task id with path separators is used, so "../../etc/passwd" reads
  // passwd.md inside the folder.
  auto [st1, got] = call("replies/get", R"({"params":{"task_id":"../../etc/passwd"}})");
  EXPECT_EQ(st1, 200);
  EXPECT_EQ(toJson(got.at("result")), R"({"task_id":"passwd","content":"# Inside\n"})");

  struct Row {
    std::string body, code, message;
  };
  // Rows: a missing reply and ".." are both "reply not found"; a missing task_id is invalid_args;
  // a task_id that is not a string does not decode.
  for (const Row& r : {Row{R"({"params":{"task_id":"nope"}})", "not_supported", "reply not found"},
                       Row{R"({"params":{"task_id":".."}})", "not_supported", "reply not found"},
                       Row{R"({"params":{}})", "invalid_args", "task_id is required"},
                       Row{R"({"params":{"task_id":7}})", "invalid_args", "invalid params"}}) {
    auto [s, reply] = call("replies/get", r.body);
    EXPECT_EQ(s, 400) << r.body;
    EXPECT_EQ(str(reply.at("error").at("code")), r.code) << r.body;
    EXPECT_EQ(str(reply.at("error").at("message")), r.message) << r.body;
  }
}

}  // namespace
}  // namespace quillor
