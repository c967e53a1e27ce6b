/*
 * Tests ProxyRouter with FakeClient, an in-process ExternalClient that keeps its state behind its
 * own mutex and counts starts, stops and calls. Fixture builds a router and registers fakes
 * without starting them, so each test calls StartAll itself. The tests cover refused namespaces,
 * start and stop, prefix routing and name collisions, argument passthrough, failure messages,
 * rebuilds after a restart, and the formatting of merged lists, summaries and status rows. They
 * also post registrations to an HttpTestServer that plays the phone. The last test runs a real
 * Playwright browser server behind McpServer and is skipped when playwrightTestBlocker gives a
 * reason.
 */
#include "bridge/mcp/proxy_router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/mcp_server.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/playwright_server.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::HttpTestServer;
using testing::LogCapture;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;
namespace fs = std::filesystem;

// An external server played by the test.
class FakeClient : public ExternalClient {
 public:
  // `ready` is the state Start will set. Before Start the fake is not ready.
  explicit FakeClient(std::string id, std::vector<mcpToolDef> tools = {}, bool ready = true)
      : id_(std::move(id)), tools_(std::move(tools)), startReady_(ready) {}

  std::string ID() const override { return id_; }
  // Start is counted even when it fails, and a failure leaves ready_ unchanged.
  Status Start(const Context::Ptr&) override {
    std::lock_guard<std::mutex> g(mu_);
    ++starts;
    if (startError) return fail(*startError);
    ready_ = startReady_;
    return {};
  }
  // Stop clears ready_, as a stopped server would.
  void Stop() override {
    std::lock_guard<std::mutex> g(mu_);
    ++stops;
    ready_ = false;
  }
  bool IsReady() const override {
    std::lock_guard<std::mutex> g(mu_);
    return ready_;
  }
  std::vector<mcpToolDef> Tools() const override {
    std::lock_guard<std::mutex> g(mu_);
    return tools_;
  }
  // Every call is recorded before callError is checked, so failing calls are counted too. The
  // reply "from <id>" shows which fake answered.
  Result<RawJson> CallTool(const Context::Ptr&, std::string_view name,
                           std::string_view args) override {
    std::lock_guard<std::mutex> g(mu_);
    calls.emplace_back(std::string(name), std::string(args));
    if (callError) return fail(*callError);
    return RawJson(R"({"content":[{"type":"text","text":"from )" + id_ + "\"}]}");
  }
  void setOnToolsChanged(std::function<void()> fn) override {
    std::lock_guard<std::mutex> g(mu_);
    hook_ = std::move(fn);
  }

  void setReady(bool r) {
    std::lock_guard<std::mutex> g(mu_);
    ready_ = r;
  }
  // A restart that came back with `tools`: the hook runs without the lock.
  void restartWith(std::vector<mcpToolDef> tools) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> g(mu_);
      tools_ = std::move(tools);
      ready_ = true;
      hook = hook_;
    }
    if (hook) hook();
  }

  // Public counters read directly by the tests.
  int starts = 0;
  int stops = 0;
  std::optional<std::string> startError;
  std::optional<std::string> callError;
  std::vector<std::pair<std::string, std::string>> calls;

 private:
  mutable std::mutex mu_;
  std::string id_;
  std::vector<mcpToolDef> tools_;
  bool startReady_;
  bool ready_ = false;
  std::function<void()> hook_;
};

// An empty schema makes MergeToolsList list the tool with a null inputSchema.
mcpToolDef tool(std::string name, std::string desc = "", std::string schema = "") {
  return mcpToolDef{std::move(name), std::move(desc), RawJson(std::move(schema))};
}

// A router with the clients added (not started).
struct Fixture {
  std::shared_ptr<ProxyRouter> router = NewProxyRouter();
  std::map<std::string, std::shared_ptr<FakeClient>> clients;
  Context::Ptr ctx = Context::background();

  std::shared_ptr<FakeClient> add(const std::string& ns, std::vector<mcpToolDef> tools,
                                  bool ready = true, std::string id = "") {
    // The default id is the namespace plus "-id", so "web" becomes "web-id" and its replies read
    // "from web-id".
    auto c = std::make_shared<FakeClient>(id.empty() ? ns + "-id" : id, std::move(tools), ready);
    // EXPECT rather than ASSERT, so the client is still recorded and returned when the add fails.
    EXPECT_TRUE(router->AddClient(ns, c).has_value()) << ns;
    clients[ns] = c;
    return c;
  }
};

// ---- Filling ----------------------------------------------------------------------

TEST(ProxyRouter, AddClientRefusesReservedAndTakenNamespaces) {
  Fixture f;
  EXPECT_FALSE(f.router->HasClients());
  f.add("web", {});
  EXPECT_TRUE(f.router->HasClients());

  struct Case {
    std::string ns;
    std::string want;
  };
  // "web" is refused as taken because of the add above, and the empty namespace gets its own
  // message.
  const std::vector<Case> cases = {
      {"control", R"(namespace "control" is reserved for phone tools)"},
      {"ui", R"(namespace "ui" is reserved for phone tools)"},
      {"web", R"(namespace "web" already registered)"},
      {"", "namespace is required"},
  };
  for (const Case& c : cases) {
    Status st = f.router->AddClient(c.ns, std::make_shared<FakeClient>("x"));
    ASSERT_FALSE(st.has_value()) << c.ns;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // A null client is refused too.
  EXPECT_FALSE(f.router->AddClient("other", std::shared_ptr<ExternalClient>()).has_value());
  // Only the first add was stored.
  EXPECT_EQ(f.router->Clients().size(), 1u);
  EXPECT_EQ(f.router->Client("web"), f.clients["web"]);
  EXPECT_EQ(f.router->Client("nope"), nullptr);
}

TEST(ProxyRouter, StartAllStartsEveryClientAndRoutesThoseThatStarted) {
  LogCapture log;
  Fixture f;
  auto web = f.add("web", {tool("search", "Search the web"), tool("fetch")});
  auto bad = f.add("bad", {tool("thing")});
  // "bad" is registered, but its Start fails.
  bad->startError = "boom";

  f.router->StartAll(f.ctx);
  EXPECT_EQ(web->starts, 1);
  EXPECT_EQ(bad->starts, 1);
  EXPECT_EQ(log.count("[proxy] Failed to start bad: boom"), 1);
  EXPECT_EQ(log.count(R"([proxy] Capability index for "web": research:2)"), 1);
  EXPECT_EQ(log.count(R"([proxy] Registered 2 tools for namespace "web")"), 1);
  // No rebuild log mentions "bad", so no routes or capability entries were built for it.
  EXPECT_EQ(log.count(R"(namespace "bad")"), 0);

  EXPECT_TRUE(f.router->RouteToolCall(f.ctx, "web_search", RawJson("{}")).handled);
  // The failed server's tool is not routed at all.
  EXPECT_FALSE(f.router->RouteToolCall(f.ctx, "bad_thing", RawJson("{}")).handled);
  EXPECT_TRUE(f.router->HasCapability("research"));
}

TEST(ProxyRouter, StopAllStopsEveryClientAndKeepsTheTables) {
  LogCapture log;
  Fixture f;
  auto a = f.add("a", {tool("x")});
  auto b = f.add("b", {tool("y")});
  f.router->StartAll(f.ctx);
  f.router->StopAll();
  EXPECT_EQ(a->stops, 1);
  EXPECT_EQ(b->stops, 1);
  EXPECT_EQ(log.count("[proxy] Stopping a"), 1);
  EXPECT_EQ(log.count("[proxy] Stopping b"), 1);
  EXPECT_EQ(f.router->Clients().size(), 2u);
  // The routes stay; the stopped server is now unavailable.
  auto r = f.router->RouteToolCall(f.ctx, "a_x", RawJson("{}"));
  EXPECT_TRUE(r.handled);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), R"(external service "a" is unavailable)");
}

// ---- Routing ----------------------------------------------------------------------

TEST(ProxyRouter, RoutesPrefixedNamesToTheServersOwnToolNames) {
  LogCapture log;
  Fixture f;
  // Namespaces may contain hyphens and underscores, and routing still splits them correctly.
  auto shell = f.add("mac-shell", {tool("execute_command"), tool("list_dir")});
  auto mine = f.add("my_ns", {tool("do_it")});
  f.router->StartAll(f.ctx);

  struct Case {
    std::string name;
    bool handled;
    std::string ns;    // the client expected to get the call
    std::string tool;  // under this name
  };
  const std::vector<Case> cases = {
      {"mac-shell_execute_command", true, "mac-shell", "execute_command"},
      {"mac-shell_list_dir", true, "mac-shell", "list_dir"},
      {"my_ns_do_it", true, "my_ns", "do_it"},
      {"ui_render", false, "", ""},
      {"my_ns", false, "", ""},
      {"my_ns_", false, "", ""},
      {"mac-shell_unknown", false, "", ""},
      {"execute_command", false, "", ""},
      {"MAC-SHELL_execute_command", false, "", ""},
  };
  for (const Case& c : cases) {
    // Only handled cases read the client map, since indexing it with an empty namespace would
    // insert an empty pointer.
    const size_t before = c.handled ? f.clients[c.ns]->calls.size() : 0;
    ToolCallRoute r = f.router->RouteToolCall(
        f.ctx, c.name, RawJson(R"({"name":")" + c.name + R"(","arguments":{"q":1}})"));
    EXPECT_EQ(r.handled, c.handled) << c.name;
    if (!c.handled) continue;
    ASSERT_TRUE(r.result.has_value()) << c.name;
    EXPECT_EQ(r.result->text(),
              R"({"content":[{"type":"text","text":"from )" + c.ns + R"(-id"}]})");
    ASSERT_EQ(f.clients[c.ns]->calls.size(), before + 1);
    // The server was called with its own tool name.
    EXPECT_EQ(f.clients[c.ns]->calls.back().first, c.tool);
  }
  EXPECT_EQ(log.count("[proxy] Routing my_ns_do_it → my_ns:do_it"), 1);
}

TEST(ProxyRouter, ASharedPrefixedNameGoesToTheLaterRebuild) {
  LogCapture log;
  Fixture f;
  auto a = f.add("a", {tool("b_c")});
  auto ab = f.add("a_b", {tool("c")});
  // StartAll follows the map's namespace order, so "a" rebuilds before "a_b" and "a_b" ends up
  // owning "a_b_c".
  f.router->StartAll(f.ctx);  // "a" first, then "a_b"
  EXPECT_EQ(log.count(R"([proxy] Tool a_b_c of namespace "a_b" replaces the one of namespace "a")"),
            1);
  ASSERT_TRUE(f.router->RouteToolCall(f.ctx, "a_b_c", RawJson("{}")).handled);
  EXPECT_EQ(ab->calls.size(), 1u);
  EXPECT_TRUE(a->calls.empty());

  // Rebuilding "a" takes the shared name back.
  f.router->rebuildRoutes("a");
  ASSERT_TRUE(f.router->RouteToolCall(f.ctx, "a_b_c", RawJson("{}")).handled);
  ASSERT_EQ(a->calls.size(), 1u);
  EXPECT_EQ(a->calls[0].first, "b_c");
}

TEST(ProxyRouter, PassesTheArgumentsTextUnchanged) {
  Fixture f;
  auto web = f.add("web", {tool("search")});
  f.router->StartAll(f.ctx);
  struct Case {
    std::string params;
    std::string args;
  };
  // The arguments text arrives byte for byte. A missing arguments member reaches the server as
  // empty text, and null or an array arrives as written.
  const std::vector<Case> cases = {
      {R"({"name":"web_search","arguments":{"q":"a b","n":2.50,"big":12345678901234567890}})",
       R"({"q":"a b","n":2.50,"big":12345678901234567890})"},
      {R"({"name":"web_search"})", ""},
      {R"({"name":"web_search","arguments":null})", "null"},
      {R"({"name":"web_search","arguments":[1,2]})", "[1,2]"},
  };
  for (const Case& c : cases) {
    auto r = f.router->RouteToolCall(f.ctx, "web_search", RawJson(c.params));
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.result.has_value()) << c.params;
    EXPECT_EQ(web->calls.back().second, c.args) << c.params;
  }
}

TEST(ProxyRouter, RouteFailuresAreHandledErrors) {
  Fixture f;
  auto web = f.add("web", {tool("search")});
  f.router->StartAll(f.ctx);

  // Unreadable params.
  for (const std::string params : {"[1]", "nope", R"({"arguments":)"}) {
    auto r = f.router->RouteToolCall(f.ctx, "web_search", RawJson(params));
    EXPECT_TRUE(r.handled);
    ASSERT_FALSE(r.result.has_value());
    EXPECT_TRUE(r.result.error().message().starts_with("parse tool call params: "))
        << r.result.error().message();
  }

  // The server's own failure comes back unchanged.
  web->callError = "context deadline exceeded";
  auto r = f.router->RouteToolCall(f.ctx, "web_search", RawJson("{}"));
  EXPECT_TRUE(r.handled);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), "context deadline exceeded");

  // A crashed server: routed but refused, and nothing reaches it.
  web->setReady(false);
  const size_t calls = web->calls.size();
  r = f.router->RouteToolCall(f.ctx, "web_search", RawJson("{}"));
  EXPECT_TRUE(r.handled);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().message(), R"(external service "web" is unavailable)");
  EXPECT_EQ(web->calls.size(), calls);
}

TEST(ProxyRouter, RebuildAfterARestartDropsStaleRoutesAndEntries) {
  Fixture f;
  auto web = f.add("web", {tool("search", "Search"), tool("old_fetch")});
  auto other = f.add("other", {tool("search_notes")});
  f.router->StartAll(f.ctx);
  ASSERT_TRUE(f.router->RouteToolCall(f.ctx, "web_old_fetch", RawJson("{}")).handled);
  ASSERT_EQ(f.router->ToolsForCapability("research").size(), 3u);

  // The restarted server lists different tools; the client reports it.
  web->restartWith({tool("search", "Search"), tool("screenshot", "Take a picture")});
  EXPECT_FALSE(f.router->RouteToolCall(f.ctx, "web_old_fetch", RawJson("{}")).handled);
  EXPECT_TRUE(f.router->RouteToolCall(f.ctx, "web_screenshot", RawJson("{}")).handled);
  EXPECT_TRUE(f.router->RouteToolCall(f.ctx, "web_search", RawJson("{}")).handled);
  EXPECT_TRUE(f.router->RouteToolCall(f.ctx, "other_search_notes", RawJson("{}")).handled);

  EXPECT_EQ(f.router->ToolsForCapability("research"),
            (std::vector<CapabilityEntry>{{"other", "other_search_notes", "", "research"},
                                          {"web", "web_search", "Search", "research"}}));
  EXPECT_EQ(f.router->ToolsForCapability("image"),
            (std::vector<CapabilityEntry>{{"web", "web_screenshot", "Take a picture", "image"}}));

  // An explicit rebuild (start-up's, after a client's own Start) is the same.
  web->restartWith({});
  f.router->rebuildRoutes("web");
  EXPECT_FALSE(f.router->RouteToolCall(f.ctx, "web_search", RawJson("{}")).handled);
  EXPECT_FALSE(f.router->HasCapability("image"));
  f.router->rebuildRoutes("unknown");  // nothing to do
}

TEST(ProxyRouter, ACallbackAfterTheRouterIsGoneDoesNothing) {
  auto web = std::make_shared<FakeClient>("web", std::vector<mcpToolDef>{tool("a")});
  {
    auto router = NewProxyRouter();
    ASSERT_TRUE(router->AddClient("web", web).has_value());
    // The router is destroyed at the closing brace, while the test still holds the client.
    router->StartAll(Context::background());
  }
  // The hook's weak pointer has expired, so the rebuild is skipped.
  web->restartWith({tool("b")});  // must not touch the destroyed router
  SUCCEED();
}

// ---- Tool lists, summary, status ----------------------------------------------------

TEST(ProxyRouter, MergeToolsListAppendsTheReadyServersTools) {
  Fixture f;
  // "broken" has a non-JSON schema and is dropped. "<all>" comes out escaped, and the schema's
  // spaces are removed.
  f.add("web", {tool("search", "Search <all>", R"({ "type" : "object" })"), tool("plain", "P"),
                tool("broken", "", "{not json")});
  // "down" never becomes ready, so its tool is not listed.
  f.add("down", {tool("x")}, /*ready=*/false);
  f.router->StartAll(f.ctx);

  const RawJson merged = f.router->MergeToolsList(
      RawJson(R"({"tools":[{"name":"ui_render", "inputSchema":{"n":1.50}}],"nextCursor":"c2"})"));
  EXPECT_EQ(
      merged.text(),
      R"({"tools":[{"name":"ui_render","inputSchema":{"n":1.50}},)"
      R"({"name":"web_search","description":"[web] Search \u003call\u003e","inputSchema":{"type":"object"}},)"
      R"({"name":"web_plain","description":"[web] P","inputSchema":null}]})");

  // No tools member, or null: the external tools alone.
  for (const std::string in : {"{}", R"({"tools":null})", "null"}) {
    auto v = parseJson(f.router->MergeToolsList(RawJson(in)).text());
    ASSERT_TRUE(v.has_value()) << in;
    EXPECT_EQ(v->at("tools").as_array().size(), 2u) << in;
  }
}

TEST(ProxyRouter, MergeToolsListLeavesUnreadableInputAlone) {
  LogCapture log;
  Fixture f;
  f.add("web", {tool("search")});
  f.router->StartAll(f.ctx);
  // Each of the five inputs is returned unchanged and logs one parse failure.
  for (const std::string in : {"not json", "[1,2]", R"({"tools":"x"})", R"({"tools":[1,)", ""}) {
    EXPECT_EQ(f.router->MergeToolsList(RawJson(in)).text(), in);
  }
  EXPECT_EQ(log.count("[proxy] Failed to parse phone tools for merge: "), 5);

  // With nothing to add, the phone's answer stays exactly as it came.
  const std::string phone = R"({"tools":[{"name":"a"}], "nextCursor":"c"})";
  // A router with no clients has nothing to add.
  EXPECT_EQ(NewProxyRouter()->MergeToolsList(RawJson(phone)).text(), phone);
  // With every server down there is nothing to add either, so the input comes back exactly.
  f.clients["web"]->setReady(false);
  EXPECT_EQ(f.router->MergeToolsList(RawJson(phone)).text(), phone);
}

TEST(ProxyRouter, SummaryAndStatusRowsDescribeEveryServer) {
  Fixture f;
  EXPECT_EQ(f.router->ExternalToolsSummary(), "");
  EXPECT_TRUE(f.router->ConnectedServers().empty());
  EXPECT_FALSE(f.router->HasCapability("research"));

  f.add("spotify", {tool("search"), tool("play")}, true, "Spotify");
  // "notes" is listed first because the rows follow namespace order, not the order of adding.
  f.add("notes", {tool("find")}, /*ready=*/false, "Notes Server");
  f.router->StartAll(f.ctx);

  EXPECT_EQ(f.router->ExternalToolsSummary(),
            "- **Notes Server** (unavailable, 0 tools) — namespace prefix: `notes_`\n"
            "- **Spotify** (connected, 2 tools) — namespace prefix: `spotify_`\n"
            "\n"
            "External tools use namespace prefixes (e.g. `spotify_search`). Call them the same "
            "way as phone tools.");

  const std::vector<ExternalServerInfo> rows = f.router->ConnectedServers();
  EXPECT_EQ(rows, (std::vector<ExternalServerInfo>{
                      {"notes", "Notes Server", "unavailable", 0, {}},
                      {"spotify", "Spotify", "connected", 2, {"spotify_search", "spotify_play"}}}));
  // Each row is serialised with its keys in insertion order and its tool names in list order.
  EXPECT_EQ(toJson(boost::json::value(toJson(rows[1]))),
            R"({"namespace":"spotify","id":"Spotify","status":"connected","tool_count":2,)"
            R"("tools":["spotify_search","spotify_play"]})");
  EXPECT_EQ(toJson(boost::json::value(toJson(rows[0]))),
            R"({"namespace":"notes","id":"Notes Server","status":"unavailable","tool_count":0,)"
            R"("tools":[]})");
}

// ---- Registration with the phone ------------------------------------------------------

struct RegistrationFixture : Fixture {
  HttpTestServer phone;
  // Key "k1" is expected to reach the phone as "Authorization: Bearer k1".
  std::shared_ptr<bridge> b = newBridge(phone.url(), "k1");

  RegistrationFixture() {
    // Only "web" qualifies for registration: "down" is unavailable and "empty" has no tools.
    add("web", {tool("search"), tool("fetch")}, true, "Web Search");
    add("down", {tool("x")}, /*ready=*/false);
    add("empty", {});
    router->StartAll(ctx);
  }
};

TEST(ProxyRouter, RegistersConnectedServersOnceTheLatchOpens) {
  LogCapture log;
  RegistrationFixture f;
  f.phone.setHandler([](const TestRequest&) {
    TestResponse r;
    // A 500 still counts as registered, because only transport failures are checked.
    r.status = 500;  // neither the status nor the body is looked at
    r.body = R"({"ok":false})";
    return r;
  });

  std::thread task([&] { registerExternalServers(f.b, f.ctx, f.router); });
  // Nothing is sent while the latch is shut.
  EXPECT_FALSE(f.phone.waitRequests(1, std::chrono::milliseconds(200)));
  // Closing the latch releases the waiting task.
  f.b->connReady.close();
  task.join();

  const std::vector<TestRequest> reqs = f.phone.requests();
  // One request, for "web" alone.
  ASSERT_EQ(reqs.size(), 1u);
  const TestRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/mcp/v1/tools/call");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer k1");
  EXPECT_EQ(r.body, R"({"method":"control.register_capabilities","params":{)"
                    R"("capabilities":["web_search","web_fetch"],)"
                    R"("metadata":{"namespace":"web","server_id":"Web Search","tool_count":2,)"
                    R"("type":"external_mcp_server"},"system_name":"external_web"},)"
                    R"("id":"reg-ext-web"})");
  EXPECT_EQ(log.count("[link] Registered external server web on phone (2 tools)"), 1);
}

TEST(ProxyRouter, RegistrationEndsWithItsContextAndLogsTransportFailures) {
  LogCapture log;
  {
    RegistrationFixture f;
    // Cancelling before the latch opens ends the wait, so nothing is sent.
    auto ctx = Context::withCancel(f.ctx);
    std::thread task([&] { registerExternalServers(f.b, ctx, f.router); });
    ctx->cancel();
    task.join();
    EXPECT_TRUE(f.phone.requests().empty());
  }
  {
    RegistrationFixture f;
    // With the phone stopped, the send fails in transport and is logged as a failure.
    f.phone.stop();  // the phone is gone
    f.b->connReady.close();
    registerExternalServers(f.b, f.ctx, f.router);
    EXPECT_EQ(log.count("[link] Failed to register external server web on phone: "), 1);
    EXPECT_EQ(log.count("[link] Registered external server"), 0);
  }
}

// ---- End to end: a real browser server behind the MCP server ----------------------------

// The text parts of an MCP tool result, joined.
std::string resultText(const boost::json::value& result) {
  // Text parts are concatenated in order, and parts without text are skipped.
  std::string text;
  if (const auto* content = result.as_object().if_contains("content")) {
    for (const auto& part : content->as_array()) {
      if (const auto* t = part.as_object().if_contains("text")) text += t->as_string().c_str();
    }
  }
  return text;
}

TEST(ProxyRouterBrowser, RoutesAClientsCallsToPlaywrightDrivingChromium) {
  const std::string cli = testing::playwrightCli();
  // Skipped when the Playwright CLI cannot run here.
  if (std::string why = testing::playwrightTestBlocker(cli); !why.empty()) GTEST_SKIP() << why;

  // The page, on loopback.
  HttpTestServer site([](const TestRequest& req) {
    TestResponse r;
    if (req.target != "/page.html") {
      r.status = 404;
      return r;
    }
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body =
        "<!doctype html><html><head><title>Router test page</title></head><body>"
        "<h1>Served on loopback</h1><p>quillor external tool marker 7f3a</p></body></html>";
    return r;
  });

  // The browser server.
  TempDir tmp;
  ExternalServerConfig cfg = testing::playwrightServerConfig(cli, tmp.path());

  auto router = NewProxyRouter();
  // The stdio overload wraps the real client in the adapter.
  ASSERT_TRUE(router->AddClient("playwright", std::make_shared<StdioMCPClient>(cfg)).has_value());
  auto ctx = Context::withCancel(Context::background());
  router->StartAll(ctx);
  ASSERT_TRUE(router->Client("playwright")->IsReady());
  // The browser server's tools give the router a research capability.
  EXPECT_TRUE(router->HasCapability("research"));

  // The bridge's MCP server, with no phone (nothing listens on port 1).
  auto b = newBridge("http://127.0.0.1:1", "");
  std::mutex mu;
  std::vector<std::string> out;
  // The sink captures each line the MCP server writes, under `mu`.
  b->stdoutWriter.setSink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    out.emplace_back(line);
  });
  // The server has no bridge tools, so every listed or called tool must come through the router.
  McpServer server(
      b, [] { return std::vector<BridgeTool>{}; }, router);
  // Clears earlier output, handles one request line and expects exactly one reply line, parsed as
  // an object.
  auto ask = [&](std::string_view line) -> boost::json::object {
    {
      std::lock_guard<std::mutex> g(mu);
      out.clear();
    }
    server.handleLine(ctx, line);
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(out.size(), 1u) << line;
    if (out.empty()) return {};
    auto v = parseJson(out.back());
    EXPECT_TRUE(v.has_value() && v->is_object()) << out.back();
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  };

  boost::json::object listed = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_TRUE(listed.contains("result")) << boost::json::serialize(listed);
  bool navigateListed = false;
  for (const auto& t : listed["result"].as_object()["tools"].as_array()) {
    // Tools are listed with the namespace prefix, and their descriptions start with "[playwright]
    // ".
    if (t.as_object().at("name") == "playwright_browser_navigate") {
      navigateListed = true;
      EXPECT_TRUE(
          std::string(t.as_object().at("description").as_string()).starts_with("[playwright] "));
    }
  }
  EXPECT_TRUE(navigateListed);

  const std::string pageURL = site.url() + "/page.html";
  // The prefixed navigate call reaches the browser, whose result names the page title.
  boost::json::object nav = ask(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"playwright_browser_navigate","arguments":{"url":")" +
      pageURL + R"("}}})");
  ASSERT_TRUE(nav.contains("result")) << boost::json::serialize(nav);
  EXPECT_FALSE(nav["result"].as_object().contains("isError")) << boost::json::serialize(nav);
  EXPECT_NE(resultText(nav["result"]).find("Router test page"), std::string::npos)
      << resultText(nav["result"]);

  // The snapshot must contain the page's body text.
  boost::json::object snap = ask(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"playwright_browser_snapshot","arguments":{}}})");
  ASSERT_TRUE(snap.contains("result")) << boost::json::serialize(snap);
  const std::string text = resultText(snap["result"]);
  EXPECT_NE(text.find("quillor external tool marker 7f3a"), std::string::npos) << text;
  EXPECT_NE(text.find("Served on loopback"), std::string::npos) << text;

  bool pageServed = false;
  // The loopback site must have been asked for the page, showing the real browser fetched it.
  for (const TestRequest& r : site.requests()) pageServed |= r.target == "/page.html";
  EXPECT_TRUE(pageServed);

  // After StopAll the client is no longer ready.
  router->StopAll();
  EXPECT_FALSE(router->Client("playwright")->IsReady());
  ctx->cancel();
}

}  // namespace
}  // namespace quillor
