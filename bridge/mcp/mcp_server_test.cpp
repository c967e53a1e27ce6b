/*
 * Tests the MCP server by feeding it one JSON-RPC line at a time through a Harness, which joins a
 * bridge to a local HTTP fake phone, a tool table with one screenshot tool, and an in-memory sink
 * for standard output. Each test sets the phone's answers, sends lines with send or one, and then
 * checks the written lines, the envelope bodies the phone recorded and counts of log lines.
 * FakeRouter stands in for external servers: it claims the ext_* tools and extends tool lists. The
 * read-loop tests feed a pipe from a thread and check how runReadLoop ends, and the last test
 * checks that concurrent writers never split each other's lines.
 */
#include "bridge/mcp/mcp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "bridge/mcp/instructions.h"
#include "bridge/mcp/line_reader.h"
#include "bridge/mcp/proxy_router.h"
#include "tests/support/eventually.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using testing::LogCapture;

namespace json = boost::json;
using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

// Status defaults to 200, so cases only spell out statuses other than success.
TestResponse answer(std::string body, int status = 200) {
  TestResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The phone: answers each path with what the test set for it (404 for the
// rest) and records the requests.
class FakePhone {
 public:
  // Members are built in declaration order, so mu_ and routes_ exist before server_ gets a handler
  // that uses them, and they are destroyed after it.
  FakePhone() : server_([this](const TestRequest& r) { return route(r); }) {}

  // Replaces any earlier answer for the path; tests use this to change the phone's reply between
  // cases.
  void on(const std::string& path, TestResponse resp) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = std::move(resp);
  }
  std::string url() const { return server_.url(); }
  std::vector<TestRequest> requests() const { return server_.requests(); }
  /// The bodies sent to `path`, in order.
  std::vector<std::string> bodies(const std::string& path) const {
    // Targets must match exactly, so each path's bodies are kept apart and stay in the order the
    // server recorded them.
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.target == path) out.push_back(r.body);
    }
    return out;
  }
  // After this, requests to the phone fail at the HTTP level; tests use it for the "Phone
  // unreachable" paths.
  void stop() { server_.stop(); }

 private:
  // Returns a copy of the stored response under the lock, so on() from the test thread cannot race
  // with a request being served; unknown paths get a 404.
  TestResponse route(const TestRequest& r) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = routes_.find(r.target);
    return it == routes_.end() ? answer("not found", 404) : it->second;
  }

  std::mutex mu_;
  std::map<std::string, TestResponse> routes_;
  HttpTestServer server_;
};

// An external-server router that owns the tools named "ext_*".
class FakeRouter : public ProxyRouter {
 public:
  // An empty ToolCallRoute leaves the call to the server, which then tries bridge tools and the
  // phone; a route with true claims it. params.text() keeps the client's exact text, including its
  // whitespace, which the router test checks.
  ToolCallRoute RouteToolCall(const Context::Ptr&, std::string_view name,
                              const RawJson& params) override {
    std::lock_guard<std::mutex> g(mu);
    if (!name.starts_with("ext_")) return ToolCallRoute{};
    routedParams.push_back(params.text());
    // A claimed call that fails; the server is expected to turn it into an isError content result
    // rather than a JSON-RPC error.
    if (name == "ext_fail") return ToolCallRoute{true, fail("server down")};
    return ToolCallRoute{true, RawJson(R"({"content":[{"type":"text","text":"from ext"}]})")};
  }
  // Appends ext_ok to the parsed tools array; input that does not parse to an object comes back
  // unchanged.
  RawJson MergeToolsList(const RawJson& tools) override {
    auto v = tools.parse();
    if (!v || !v->is_object()) return tools;
    v->get_object()["tools"].as_array().push_back(json::object{{"name", "ext_ok"}});
    return RawJson::of(*v);
  }
  // This text appears under "Connected External Services" in the initialize instructions.
  std::string ExternalToolsSummary() override { return "- **ext**: one tool\n"; }

  std::mutex mu;
  std::vector<std::string> routedParams;
};

// The exact serialized listing expected for the bridge tool; the server appends it after the
// phone's tools, keeping the key order name, description, inputSchema.
const char kScreenshotListing[] =
    R"({"name":"desktop_screenshot","description":"Capture the desktop","inputSchema":{"type":"object","properties":{"delay_ms":{"type":"integer"}}}})";

// One server with a fake phone, a fake bridge tool table and standard output
// caught in memory.
struct Harness {
  FakePhone phone;
  LogCapture log;
  std::mutex mu;
  std::vector<std::string> out;         // guarded by mu
  std::vector<json::object> shotCalls;  // guarded by mu
  // After what its output sink and tools use, so that it goes before them.
  std::shared_ptr<bridge> b;
  // Declared after b, so its initializer receives the bridge that is already built.
  McpServer server;
  // A background context that is never cancelled, used for every handleLine call.
  Context::Ptr ctx = Context::background();

  // The key "k1" reaches the phone as "Bearer k1". A null router means no external servers; the
  // server gets a callback that returns the tool table.
  explicit Harness(std::shared_ptr<ProxyRouter> router = nullptr)
      : b(newBridge(phone.url(), "k1")),
        server(
            b, [this] { return tools(); }, std::move(router)) {
    // Each written line is stored with its LF; send strips it and checks it is there.
    b->stdoutWriter.setSink([this](std::string_view line) {
      std::lock_guard<std::mutex> g(mu);
      out.emplace_back(line);
    });
  }

  // Builds the table anew on each call. The handler records every argument object, and it fails
  // with "capture failed" when a "fail" key is present, whatever that key's value.
  std::vector<BridgeTool> tools() {
    BridgeTool shot;
    shot.name = "desktop_screenshot";
    shot.description = "Capture the desktop";
    shot.inputSchema =
        *parseJson(R"({"type":"object","properties":{"delay_ms":{"type":"integer"}}})");
    shot.handler = [this](const Context::Ptr&, const json::object& args) -> Result<json::value> {
      std::lock_guard<std::mutex> g(mu);
      shotCalls.push_back(args);
      if (args.contains("fail")) return fail("capture failed");
      return *parseJson(R"({"content":[{"type":"text","text":"shot"}]})");
    };
    return {shot};
  }

  // Handles `line`; returns the lines written meanwhile, without their LF.
  std::vector<std::string> send(std::string_view line) {
    // Records how many lines existed before the call, so only the lines written while this line
    // was handled are returned.
    size_t before;
    {
      std::lock_guard<std::mutex> g(mu);
      before = out.size();
    }
    server.handleLine(ctx, line);
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> got;
    for (size_t i = before; i < out.size(); ++i) {
      EXPECT_TRUE(out[i].ends_with('\n'));
      got.push_back(out[i].substr(0, out[i].size() - 1));
    }
    return got;
  }
  // The one line written for `line`.
  std::string one(std::string_view line) {
    auto got = send(line);
    // If nothing was written this returns an empty string, so the comparison that follows fails
    // instead of reading past the end.
    EXPECT_EQ(got.size(), 1u) << line;
    return got.empty() ? std::string() : got.front();
  }
  // Maps each client-facing tool name to the name the phone or bridge uses, as recorded by the
  // last successful tools/list.
  std::map<std::string, std::string> toolNames() { return server.toolNames().all(); }
};

// paramsJson is inserted raw so cases can send malformed params; doubled braces are fmt's escape
// for literal braces.
std::string call(int id, std::string_view paramsJson) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"tools/call","id":{},"params":{}}})", id,
                     paramsJson);
}

// ---- Dispatch -------------------------------------------------------------------

TEST(McpServer, AnswersEachLineByItsShape) {
  Harness h;
  struct Case {
    std::string line;
    std::vector<std::string> want;
    std::string log;  // a log line part that must appear; empty: none checked
  };
  const std::string parseError =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"},"id":null})";
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"ping"})",
       {R"({"jsonrpc":"2.0","result":{},"id":null})"},
       "[link] → ping (id=)"},
      {R"({"jsonrpc":"2.0","method":"ping","id":7.0})",
       {R"({"jsonrpc":"2.0","result":{},"id":7.0})"},
       "[link] → ping (id=7.0)"},
      {R"({"jsonrpc":"2.0","method":"ping","id": 7e0 })",
       {R"({"jsonrpc":"2.0","result":{},"id":7e0})"},
       ""},
      {R"({"jsonrpc":"2.0","method":"ping","id":"a<b"})",
       {R"({"jsonrpc":"2.0","result":{},"id":"a\u003cb"})"},
       R"((id="a<b"))"},
      {R"({"jsonrpc":"2.0","method":"ping","id":null})",
       {R"({"jsonrpc":"2.0","result":{},"id":null})"},
       "(id=null)"},
      {R"({"method":"ping","id":1})", {R"({"jsonrpc":"2.0","result":{},"id":1})"}, ""},
      // A number beyond a double's range does not cost the line its id.
      {R"({"jsonrpc":"2.0","method":"ping","id":8,"params":{"n":1e400}})",
       {R"({"jsonrpc":"2.0","result":{},"id":8})"},
       ""},
      {R"({"jsonrpc":"2.0","method":"tools/unknown","id":1e400})",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method \"tools/unknown\" not supported"},"id":1e400})"},
       ""},
      {R"({"jsonrpc":"2.0","method":"tools/unknown","id":3})",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method \"tools/unknown\" not supported"},"id":3})"},
       ""},
      {R"({"jsonrpc":"2.0","method":"we\"ird\n","id":4})",
       {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"method \"we\\\"ird\\n\" not supported"},"id":4})"},
       ""},
      {R"({"jsonrpc":"2.0","method":"tools/unknown"})", {}, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}, ""},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","id":9,"params":{"requestId":1}})",
       {},
       ""},
      {R"([{"jsonrpc":"2.0","method":"ping","id":1}])",
       {parseError},
       "[link] Failed to parse JSON-RPC message: json: cannot unmarshal array"},
      {"not json", {parseError}, "[link] Failed to parse JSON-RPC message: invalid character"},
      {R"({"method":5,"id":1})", {parseError}, "cannot unmarshal number into field method"},
      {"   ", {parseError}, ""},
      {"null", {}, "[link] ← unexpected response (id=), ignoring"},
      {R"({"jsonrpc":"2.0","id":"abc","result":{}})", {}, "unexpected response (id=abc), ignoring"},
      {R"({"jsonrpc":"2.0","method":"","id":1})", {}, "unexpected response (id=1), ignoring"},
      {R"({"jsonrpc":2,"method":"ping","id":1})",
       {},
       "[link] Failed to parse JSON-RPC request: json: cannot unmarshal number into field "
       "jsonrpc of type string"},
      {"", {}, ""},
  };
  // Clearing the log per case makes each count of 1 refer to that line alone.
  for (const auto& c : cases) {
    h.log.clear();
    EXPECT_EQ(h.send(c.line), c.want) << c.line;
    if (!c.log.empty()) {
      EXPECT_EQ(h.log.count(c.log), 1) << c.line << " log: " << c.log;
    }
  }
  // None of these lines may reach the phone, not even ping or an unknown method.
  EXPECT_TRUE(h.phone.requests().empty());
}

TEST(McpServer, RequestIdsReachThePhoneAsEnvelopeIds) {
  Harness h;
  h.phone.on("/mcp/v1/tools/list", answer(R"({"ok":true,"result":{"tools":[]}})"));
  struct Case {
    std::string idMember;  // the request's "id" member, or empty for none
    std::string body;      // what the phone receives
    std::string replyId;   // the reply's id
  };
  // The envelope id is always a string: "42" and 42 both become "42", and 7.0 keeps its text. A
  // null or absent id leaves it out, while the reply still answers with the client's own id, or
  // null.
  const std::vector<Case> cases = {
      {R"(,"id":"42")", R"({"method":"tools/list","id":"42"})", R"("42")"},
      {R"(,"id":42)", R"({"method":"tools/list","id":"42"})", "42"},
      {R"(,"id":7.0)", R"({"method":"tools/list","id":"7.0"})", "7.0"},
      {R"(,"id":null)", R"({"method":"tools/list"})", "null"},
      {"", R"({"method":"tools/list"})", "null"},
  };
  for (const auto& c : cases) {
    std::string line = R"({"jsonrpc":"2.0","method":"tools/list")" + c.idMember + "}";
    std::string got = h.one(line);
    // Only the tail is checked, because the result varies and the id is what this case is about.
    EXPECT_TRUE(got.ends_with(R"(,"id":)" + c.replyId + "}")) << got;
    EXPECT_EQ(h.phone.bodies("/mcp/v1/tools/list").back(), c.body) << line;
  }
  // The headers are checked on the last request only.
  const TestRequest req = h.phone.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer k1");

  // The client's params travel as the envelope's params.
  h.one(R"({"jsonrpc":"2.0","method":"tools/list","id":1,"params":{"cursor":"c"}})");
  // The envelope keeps the order method, params, id.
  EXPECT_EQ(h.phone.bodies("/mcp/v1/tools/list").back(),
            R"({"method":"tools/list","params":{"cursor":"c"},"id":"1"})");
}

// ---- tools/list -----------------------------------------------------------------

TEST(McpServer, ToolsListMapsPhoneNamesAndAppendsBridgeTools) {
  // Dots become underscores, so a.b_c and a_b.c both list as a_b_c. input_schema is renamed
  // inputSchema, and when it is missing or null it becomes an empty object schema. 1.50 keeps its
  // text, nextCursor is dropped, and the bridge tool is listed last.
  Harness h;
  h.phone.on("/mcp/v1/tools/list", answer(R"({"ok":true,"result":{"tools":[
      {"name":"a.b_c","description":"first","input_schema":{"type":"object","properties":{"n":{"type":"number","default":1.50}}}},
      {"name":"a_b.c","description":"second"},
      {"name":"x.y.z","input_schema":null}
    ],"nextCursor":"n"}})"));

  std::string got = h.one(R"({"jsonrpc":"2.0","method":"tools/list","id":1})");
  EXPECT_EQ(
      got,
      std::string(R"({"jsonrpc":"2.0","result":{"tools":[)") +
          R"({"name":"a_b_c","description":"first","inputSchema":{"type":"object","properties":{"n":{"type":"number","default":1.50}}}},)"
          R"({"name":"a_b_c","description":"second","inputSchema":{"type":"object","properties":{}}},)"
          R"({"name":"x_y_z","inputSchema":{"type":"object","properties":{}}},)" +
          kScreenshotListing + R"(]},"id":1})");
  // Four means the three phone tools plus the bridge tool, duplicates included.
  EXPECT_EQ(h.log.count("[link] tools/list: mapped 4 tools (dots → underscores + bridge)"), 1);
  // The name map keeps one entry per listed name, and for a_b_c the later phone tool wins.
  EXPECT_EQ(
      h.toolNames(),
      (std::map<std::string, std::string>{
          {"a_b_c", "a_b.c"}, {"x_y_z", "x.y.z"}, {"desktop_screenshot", "desktop_screenshot"}}));

  // A call of a_b_c goes to the tool listed later.
  h.phone.on("/mcp/v1/tools/call", answer(R"({"ok":true,"result":{}})"));
  // Empty or missing arguments add no params member to the envelope.
  h.one(call(2, R"({"name":"a_b_c","arguments":{}})"));
  h.one(call(3, R"({"name":"x_y_z"})"));
  EXPECT_EQ(h.phone.bodies("/mcp/v1/tools/call"),
            (std::vector<std::string>{R"({"method":"a_b.c","id":"2"})",
                                      R"({"method":"x.y.z","id":"3"})"}));
  EXPECT_EQ(h.log.count("[link] tools/call: a_b_c → a_b.c"), 1);
}

// A repeated key in the phone's list: the name and the schema of a tool come
// from the same (last) list.
TEST(McpServer, ToolsListTakesNameAndSchemaFromTheSameRepeatedMember) {
  // Only r survives: the differently cased "Tools" member is not taken, and the later "tools"
  // member replaces the first, for both its name and its schema.
  Harness h;
  h.phone.on("/mcp/v1/tools/list", answer(R"({"ok":true,"result":{)"
                                          R"("tools":[{"name":"p","input_schema":{"a":1}}],)"
                                          R"("Tools":[{"name":"q","input_schema":{"b":2}}],)"
                                          R"("tools":[{"name":"r","input_schema":{"c":3}}]}})"));
  EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","method":"tools/list","id":1})"),
            std::string(R"({"jsonrpc":"2.0","result":{"tools":[)") +
                R"({"name":"r","inputSchema":{"c":3}},)" + kScreenshotListing + R"(]},"id":1})");
}

TEST(McpServer, ToolsListWhenThePhoneFailsOrRefuses) {
  Harness h;
  const std::string bridgeOnly =
      std::string(R"({"jsonrpc":"2.0","result":{"tools":[)") + kScreenshotListing + R"(]},"id":1})";
  const std::string list = R"({"jsonrpc":"2.0","method":"tools/list","id":1})";
  struct Case {
    std::string name;
    TestResponse phone;
    std::string want;
    bool unreachableLog;
  };
  // A body that is no envelope counts as unreachable and yields the bridge tools alone. ok false
  // becomes -32603 with quillor_code in data. A tools value that is not a list is passed through
  // as is, and ok without result gives an empty result.
  const std::vector<Case> cases = {
      {"body that is not an envelope", answer("<html>oops</html>", 502), bridgeOnly, true},
      {"ok false",
       answer(R"({"ok":false,"error":{"code":"permission_denied","message":"no"}})", 403),
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"no","data":{"quillor_code":"permission_denied"}},"id":1})",
       false},
      {"result that is no tool list", answer(R"({"ok":true,"result":{"tools":"many"}})"),
       R"({"jsonrpc":"2.0","result":{"tools":"many"},"id":1})", false},
      {"ok without result", answer(R"({"ok":true})"), R"({"jsonrpc":"2.0","result":{},"id":1})",
       false},
  };
  for (const auto& c : cases) {
    h.log.clear();
    h.phone.on("/mcp/v1/tools/list", c.phone);
    EXPECT_EQ(h.one(list), c.want) << c.name;
    EXPECT_EQ(h.log.count("[link] Phone unreachable — returned bridge + proxy tools only"),
              c.unreachableLog ? 1 : 0)
        << c.name;
  }
  // The log was cleared at the start of the last case, so this count shows that the
  // ok-without-result case logs the parse failure.
  EXPECT_EQ(h.log.count("[link] Failed to parse tools/list result: "), 1);
  // No failed or refused list leaves names behind in the map.
  EXPECT_TRUE(h.toolNames().empty());

  h.phone.stop();
  // With the phone stopped the list still answers with the bridge tool, not with an error.
  EXPECT_EQ(h.one(list), bridgeOnly);
  EXPECT_TRUE(h.toolNames().empty());
}

// ---- tools/call -----------------------------------------------------------------

TEST(McpServer, ToolsCallGoesToBridgeToolsFirstThenThePhone) {
  // A result that is not content becomes one text block holding its serialized JSON, so
  // "{\"v\":1.0}" keeps 1.0.
  Harness h;
  h.phone.on("/mcp/v1/tools/call", answer(R"({"ok":true,"result":{"v":1.0}})"));

  // Before any list the client's name goes to the phone unchanged; the
  // arguments are sent in key order.
  EXPECT_EQ(
      h.one(call(1, R"({"name":"foo_bar","arguments":{"b":1,"a":{"d":1,"c":2}}})")),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"{\"v\":1.0}"}]},"id":1})");
  EXPECT_EQ(h.log.count("[link] tools/call: foo_bar → foo_bar"), 1);
  h.one(call(2, R"({"name":"plain","arguments":null})"));
  h.one(call(3, R"({"name":"plain"})"));
  // The envelope's params are the arguments with keys sorted at every depth; null and missing
  // arguments send no params.
  EXPECT_EQ(h.phone.bodies("/mcp/v1/tools/call"),
            (std::vector<std::string>{
                R"({"method":"foo_bar","params":{"a":{"c":2,"d":1},"b":1},"id":"1"})",
                R"({"method":"plain","id":"2"})", R"({"method":"plain","id":"3"})"}));

  // The bridge's own tool, under either name; arguments that are no object
  // become an empty one.
  const std::string shot =
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"shot"}]},"id":4})";
  // The dotted name finds the bridge tool even though no tools/list has run.
  EXPECT_EQ(h.one(call(4, R"({"name":"desktop.screenshot","arguments":{"delay_ms":5}})")), shot);
  EXPECT_EQ(h.one(call(4, R"({"name":"desktop_screenshot","arguments":[1]})")), shot);
  EXPECT_EQ(h.one(call(4, R"({"name":"desktop_screenshot"})")), shot);
  EXPECT_EQ(
      h.one(call(5, R"({"name":"desktop_screenshot","arguments":{"fail":true}})")),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"capture failed"}],"isError":true},"id":5})");
  {
    std::lock_guard<std::mutex> g(h.mu);
    // Four calls reached the handler: with {"delay_ms":5}, then an empty object for the array and
    // for the missing arguments, then the failing one.
    ASSERT_EQ(h.shotCalls.size(), 4u);
    EXPECT_EQ(json::serialize(h.shotCalls[0]), R"({"delay_ms":5})");
    EXPECT_TRUE(h.shotCalls[1].empty());
    EXPECT_TRUE(h.shotCalls[2].empty());
  }
  // Bridge tools never reach the phone, so only the first three calls were posted.
  EXPECT_EQ(h.phone.bodies("/mcp/v1/tools/call").size(), 3u);
}

TEST(McpServer, ToolsCallWithParamsThatCannotBeSent) {
  Harness h;
  struct Case {
    std::string line;
    std::string message;
  };
  // Missing or null params, arguments that are no object, a number beyond a double's range, a
  // non-string name, and params that are a string all fail. The string fails even though it names
  // a bridge tool.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","method":"tools/call","id":1})",
       "failed to build request: tools/call requires params with name and arguments"},
      {call(1, "null"),
       "failed to build request: tools/call requires params with name and arguments"},
      {call(1, R"({"name":"x","arguments":[1]})"),
       "failed to build request: parse arguments: json: cannot unmarshal array into value of type "
       "object"},
      {call(1, R"({"name":"x","arguments":{"n":1e400}})"),
       "failed to build request: parse tools/call params: json: number out of range of float64"},
      {call(1, R"({"name":5})"),
       "failed to build request: parse tools/call params: json: cannot unmarshal number into "
       "field name of type string"},
      {call(1, R"("desktop_screenshot")"),
       "failed to build request: parse tools/call params: json: cannot unmarshal string into "
       "value of type object"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(h.one(c.line));
    ASSERT_TRUE(v.has_value());
    // Each fails as invalid params (-32602) before any request is sent.
    EXPECT_EQ(v->at("error").at("code").as_int64(), -32602) << c.line;
    EXPECT_EQ(v->at("error").at("message").as_string(), c.message) << c.line;
  }
  EXPECT_TRUE(h.phone.requests().empty());
}

TEST(McpServer, ToolsCallConvertsWhateverStatusThePhoneAnswers) {
  Harness h;
  struct Case {
    TestResponse phone;
    std::string result;
  };
  // The HTTP status is ignored: a 500 with ok false becomes an isError text block, and a 201 is
  // read as success. _image_base64 becomes an image block marked image/png, followed by a text
  // block with the remaining fields.
  const std::vector<Case> cases = {
      {answer(R"({"ok":false,"error":{"code":"internal","message":"boom"}})", 500),
       R"({"content":[{"type":"text","text":"boom"}],"isError":true})"},
      {answer(R"({"ok":true,"result":{"_image_base64":"QUJD","w":2}})", 201),
       R"({"content":[{"type":"image","data":"QUJD","mimeType":"image/png"},{"type":"text","text":"{\"w\":2}"}]})"},
  };
  for (const auto& c : cases) {
    h.phone.on("/mcp/v1/tools/call", c.phone);
    EXPECT_EQ(h.one(call(1, R"({"name":"t"})")),
              R"({"jsonrpc":"2.0","result":)" + c.result + R"(,"id":1})");
  }
  // The log reports the four characters of base64 text, not the decoded size.
  EXPECT_EQ(h.log.count("[link] Returning image content block (4 bytes base64, mime=image/png)"),
            1);
}

// ---- resources ------------------------------------------------------------------

TEST(McpServer, ResourcesAreForwardedAndConverted) {
  Harness h;
  const std::string read =
      R"({"jsonrpc":"2.0","method":"resources/read","id":"r1","params":{"uri":"quillor://x"}})";
  struct Case {
    std::string phone;
    std::string want;
  };
  // Results pass through with only whitespace removed. ok false without error gives "unknown
  // error" and no data. quillor codes choose the JSON-RPC code: lease_required → -32603,
  // invalid_args → -32602, not_supported → -32601. details and remediation are copied into data.
  const std::vector<Case> cases = {
      {R"({"ok":true,"result":{"contents":[{"n": 1.0}]}})",
       R"({"jsonrpc":"2.0","result":{"contents":[{"n":1.0}]},"id":"r1"})"},
      {R"({"ok":false})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"unknown error"},"id":"r1"})"},
      {R"({"ok":false,"error":{"code":"lease_required","message":"lease"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"lease","data":{"quillor_code":"lease_required"}},"id":"r1"})"},
      {R"({"ok":false,"error":{"code":"invalid_args","message":"uri","details":{"f":"uri"},"remediation":"fix"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"uri","data":{"quillor_code":"invalid_args","details":{"f":"uri"},"remediation":"fix"}},"id":"r1"})"},
      {R"({"ok":false,"error":{"code":"not_supported","message":"no"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no","data":{"quillor_code":"not_supported"}},"id":"r1"})"},
  };
  for (const auto& c : cases) {
    h.phone.on("/mcp/v1/resources/read", answer(c.phone));
    EXPECT_EQ(h.one(read), c.want) << c.phone;
  }
  // The string id "r1" and the params travel in the envelope unchanged.
  EXPECT_EQ(h.phone.bodies("/mcp/v1/resources/read").front(),
            R"({"method":"resources/read","params":{"uri":"quillor://x"},"id":"r1"})");

  h.phone.on("/mcp/v1/resources/list", answer(R"({"ok":true,"result":{"resources":[]}})"));
  EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","method":"resources/list","id":2})"),
            R"({"jsonrpc":"2.0","result":{"resources":[]},"id":2})");
  EXPECT_EQ(h.phone.bodies("/mcp/v1/resources/list"),
            std::vector<std::string>{R"({"method":"resources/list","id":"2"})"});
}

// ---- Phone failures -------------------------------------------------------------

std::string errorMessage(const std::string& line) {
  // A reply without an error returns a marker plus the line, so the caller's starts_with fails and
  // shows what came back; a reply with an error must also carry code -32603.
  auto v = parseJson(line);
  if (!v || !v->is_object() || !v->as_object().contains("error")) return "<no error>: " + line;
  EXPECT_EQ(v->at("error").at("code").as_int64(), -32603);
  return std::string(v->at("error").at("message").as_string());
}

TEST(McpServer, UnreachablePhoneGivesInternalErrors) {
  Harness h;
  // The URL is taken first because the expected message names the full POST target, URL plus path.
  const std::string url = h.phone.url();
  h.phone.stop();
  struct Case {
    std::string line, path;
  };
  const std::vector<Case> cases = {
      {call(1, R"({"name":"t"})"), "/mcp/v1/tools/call"},
      {R"({"jsonrpc":"2.0","method":"resources/list","id":1})", "/mcp/v1/resources/list"},
      {R"({"jsonrpc":"2.0","method":"resources/read","id":1})", "/mcp/v1/resources/read"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(
        errorMessage(h.one(c.line))
            .starts_with("Phone unreachable: HTTP request: Post \"" + url + c.path + "\": "))
        << c.line;
  }

  // A scheme other than HTTP fails while the request is built, which gives a different message
  // prefix from a connection failure.
  h.b->setTargetURL("ftp://127.0.0.1:1");
  EXPECT_TRUE(errorMessage(h.one(call(1, R"({"name":"t"})")))
                  .starts_with("Phone unreachable: create request: "));
}

TEST(McpServer, UndecodableReplyShowsTheStartOfTheBody) {
  Harness h;
  // 199 ASCII bytes, then a two-byte character across the 200-byte cut.
  const std::string longBody = std::string(199, 'x') + "\xC3\xA9" + std::string(50, 'y');
  struct Case {
    std::string body;
    std::string shown;
  };
  // At most 200 bytes are shown, cut back so that no character is split: 199 x plus the two-byte é
  // would need 201, so the é is dropped and "..." is added. Short bodies are shown whole, and an
  // empty body shows nothing.
  const std::vector<Case> cases = {
      {longBody, std::string(199, 'x') + "..."},
      {"<html>", "<html>"},
      {"", ""},
  };
  for (const auto& c : cases) {
    h.phone.on("/mcp/v1/tools/call", answer(c.body, 500));
    std::string msg = errorMessage(h.one(call(1, R"({"name":"t"})")));
    EXPECT_TRUE(msg.starts_with("Phone unreachable: decode response: ")) << msg;
    EXPECT_TRUE(msg.ends_with(" (body: " + c.shown + ")")) << msg;
  }
}

// ---- External servers -----------------------------------------------------------

TEST(McpServer, RouterTakesItsToolsAndExtendsLists) {
  auto router = std::make_shared<FakeRouter>();
  Harness h(router);
  // The phone lists p.t, which becomes p_t ahead of the bridge tool and the router's ext_ok.
  h.phone.on("/mcp/v1/tools/list", answer(R"({"ok":true,"result":{"tools":[{"name":"p.t"}]}})"));

  EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","method":"tools/list","id":1})"),
            std::string(R"({"jsonrpc":"2.0","result":{"tools":[)") +
                R"({"name":"p_t","inputSchema":{"type":"object","properties":{}}},)" +
                kScreenshotListing + R"(,{"name":"ext_ok"}]},"id":1})");

  EXPECT_EQ(h.one(call(2, R"({"name":"ext_ok","arguments":{"q": 1.0}})")),
            R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"from ext"}]},"id":2})");
  EXPECT_EQ(
      h.one(call(3, R"({"name":"ext_fail"})")),
      R"({"jsonrpc":"2.0","result":{"content":[{"type":"text","text":"server down"}],"isError":true},"id":3})");
  {
    std::lock_guard<std::mutex> g(router->mu);
    // The router gets the client's params text verbatim, spaces included, for both the successful
    // and the failing call.
    EXPECT_EQ(router->routedParams,
              (std::vector<std::string>{R"({"name":"ext_ok","arguments":{"q": 1.0}})",
                                        R"({"name":"ext_fail"})"}));
  }
  // Calls claimed by the router never reach the phone.
  EXPECT_TRUE(h.phone.bodies("/mcp/v1/tools/call").empty());

  // With the phone down the list still holds the bridge's and the router's
  // tools.
  h.phone.stop();
  EXPECT_EQ(h.one(R"({"jsonrpc":"2.0","method":"tools/list","id":4})"),
            std::string(R"({"jsonrpc":"2.0","result":{"tools":[)") + kScreenshotListing +
                R"(,{"name":"ext_ok"}]},"id":4})");
}

// ---- initialize -----------------------------------------------------------------

TEST(McpServer, InitializeComposesTheInstructions) {
  // The summary is a JSON string inside the resource's text, and its "summary" field becomes the
  // memory section.
  const std::string summaryBody =
      R"({"ok":true,"result":{"contents":[{"text":"{\"summary\":\"## Your Memory\\nlikes tea\"}"}]}})";
  struct Case {
    std::string name;
    bool phoneSummary;
    bool externalServers;
    std::optional<std::string> cliPreference;  // none: no configuration
    bool connected;
    std::string wantTail;  // what follows the guide
  };
  // Sections follow in a fixed order: memory, external services, then the CLI section. An unknown
  // preference such as "vim" adds no CLI section. "both CLIs" sets no phone route, so its summary
  // read gets a 404 and the memory section is left out.
  const std::vector<Case> cases = {
      {"nothing more", false, false, std::nullopt, false, ""},
      {"all sections", true, true, "codex", true,
       "\n\n## Your Memory\nlikes tea\n\n## Connected External Services\n- **ext**: one tool\n" +
           codeCliSection("codex")},
      {"both CLIs", false, false, "both", false, codeCliSection("both")},
      {"unknown preference", true, false, "vim", true, "\n\n## Your Memory\nlikes tea"},
  };
  for (const auto& c : cases) {
    // A new Harness per case keeps the phone's recorded bodies and the bridge's settings from
    // carrying over between cases.
    Harness h(c.externalServers ? std::make_shared<FakeRouter>() : nullptr);
    if (c.phoneSummary) h.phone.on("/mcp/v1/resources/read", answer(summaryBody));
    if (c.cliPreference) {
      PairingConfig cfg;
      cfg.CodeCliPreference = *c.cliPreference;
      // pairingConfig is set only when a preference is given, so the first case runs without any
      // configuration.
      h.b->pairingConfig = cfg;
    }
    h.b->setConnected(c.connected);

    auto v = parseJson(h.one(
        R"({"jsonrpc":"2.0","method":"initialize","id":0,"params":{"protocolVersion":"2024-11-05"}})"));
    ASSERT_TRUE(v.has_value());
    const json::object& r = v->at("result").as_object();
    // Exactly five members; the reply states protocol 2025-06-18 whatever version the client
    // sends.
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r.at("protocolVersion").as_string(), "2025-06-18");
    EXPECT_EQ(json::serialize(r.at("serverInfo")), R"({"name":"quillor","version":"0.1.0"})");
    EXPECT_EQ(json::serialize(r.at("capabilities")), R"({"tools":{},"resources":{}})");
    EXPECT_EQ(r.at("phoneConnected").as_bool(), c.connected) << c.name;
    EXPECT_EQ(std::string(r.at("instructions").as_string()),
              std::string(mcpInstructions()) + c.wantTail)
        << c.name;
    EXPECT_EQ(v->at("id").as_int64(), 0);
    // The summary is asked for at every initialize, with the bare request.
    EXPECT_EQ(h.phone.bodies("/mcp/v1/resources/read"),
              std::vector<std::string>{R"({"uri":"quillor://context"})"});
  }
}

// ---- The read loop --------------------------------------------------------------

// A pipe whose write end a thread feeds with `input` and then closes.
class FedPipe {
 public:
  explicit FedPipe(std::string input) : input_(std::move(input)) {
    ::signal(SIGPIPE, SIG_IGN);  // the loop may stop reading early
    EXPECT_EQ(pipe(fds_), 0);
    // Writes until all input is sent or a write fails, then closes the write end so the reader
    // sees end of input.
    feeder_ = std::thread([this] {
      size_t done = 0;
      while (done < input_.size()) {
        ssize_t n = write(fds_[1], input_.data() + done, input_.size() - done);
        // Once the read end is closed a write fails (SIGPIPE is ignored), which stops the feeder
        // early.
        if (n <= 0) break;
        done += size_t(n);
      }
      close(fds_[1]);
    });
  }
  // Closing the read end first makes a feeder that is blocked in write fail and return, so the
  // join cannot hang.
  ~FedPipe() {
    close(fds_[0]);
    feeder_.join();
  }
  int readFd() const { return fds_[0]; }

 private:
  std::string input_;
  int fds_[2] = {-1, -1};
  std::thread feeder_;
};

TEST(McpServer, ReadLoopServesLinesUntilTheInputEnds) {
  Harness h;
  // A CRLF line, a blank line, a notification with no reply, a broken line, and a last line
  // without LF: only the pings and the broken line produce output, and the last line is still
  // served at end of input.
  FedPipe in(
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\r\n"
      "\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"nope\"}\n"
      "{oops\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":2}");
  ReadLoopEnd end = h.server.runReadLoop(Context::background(), in.readFd());
  // Reaching end of input is a normal end, with no error attached.
  EXPECT_EQ(end.reason, ReadLoopEnd::Reason::kEndOfInput);
  EXPECT_FALSE(end.error.has_value());
  std::lock_guard<std::mutex> g(h.mu);
  EXPECT_EQ(h.out, (std::vector<std::string>{
                       "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n",
                       "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse "
                       "error\"},\"id\":null}\n",
                       "{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":2}\n"}));
}

TEST(McpServer, ReadLoopStopsUnhandledOnceCancelled) {
  Harness h;
  Context::Ptr root = Context::withCancel(Context::background());
  // Cancelled before the loop starts, so no line may be handled even though the input holds a
  // ping.
  root->cancel();
  FedPipe in("{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n{\"method\":\"ping\"}\n");
  ReadLoopEnd end = h.server.runReadLoop(root, in.readFd());
  EXPECT_EQ(end.reason, ReadLoopEnd::Reason::kCancelled);
  EXPECT_EQ(h.log.count("[link] Context cancelled, exiting read loop"), 1);
  EXPECT_EQ(h.log.count("[link] → ping"), 0);
  std::lock_guard<std::mutex> g(h.mu);
  EXPECT_TRUE(h.out.empty());
}

TEST(McpServer, ReadLoopEndsWhenCancelledWhileWaitingForInput) {
  // The client keeps its end of the pipe open and sends nothing after one
  // request: the loop waits for input until the root context ends.
  Harness h;
  Context::Ptr root = Context::withCancel(Context::background());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":1}\n";
  // The write end stays open, so after this ping the loop can only wait for more input.
  ASSERT_EQ(write(fds[1], ping.data(), ping.size()), ssize_t(ping.size()));
  auto loop = std::async(std::launch::async, [&] { return h.server.runReadLoop(root, fds[0]); });
  // The reply shows that the loop is running and has gone back to waiting for input before the
  // cancel.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> g(h.mu);
    return h.out.size() == 1;
  }));

  root->cancel();
  // The 60-second bound turns a loop that ignores the cancel into a failure instead of a hung
  // test.
  const bool ended = loop.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  close(fds[1]);  // ends a loop that missed the cancel, so the test can report it
  ReadLoopEnd end = loop.get();
  // The read end is closed only after the loop has returned, so the loop never reads from a closed
  // descriptor.
  close(fds[0]);
  EXPECT_TRUE(ended) << "the read loop went on waiting for input after the cancel";
  EXPECT_EQ(end.reason, ReadLoopEnd::Reason::kCancelled);
  EXPECT_EQ(h.log.count("[link] Context cancelled, exiting read loop"), 1);
}

TEST(McpServer, ReadLoopServesLargeLinesAndEndsOnTooLongOnes) {
  Harness h;
  const auto pingWithPad = [](int id, size_t pad) {
    return fmt::format(R"({{"jsonrpc":"2.0","method":"ping","id":{},"params":{{"pad":"{}"}}}})", id,
                       std::string(pad, 'p'));
  };
  // The 9 MiB line is served; the second line's padding alone is kMaxLineBytes, so with its JSON
  // around it the line is too long. The third line is never reached.
  FedPipe in(pingWithPad(1, 9 * 1024 * 1024) + "\n" + pingWithPad(2, kMaxLineBytes) + "\n" +
             pingWithPad(3, 1) + "\n");
  ReadLoopEnd end = h.server.runReadLoop(Context::background(), in.readFd());
  // An oversized line ends the loop as a read error tagged kLineTooLong, not as a parse error for
  // that line.
  EXPECT_EQ(end.reason, ReadLoopEnd::Reason::kReadError);
  ASSERT_TRUE(end.error.has_value());
  EXPECT_TRUE(end.error->is(kLineTooLong));
  std::lock_guard<std::mutex> g(h.mu);
  EXPECT_EQ(h.out, std::vector<std::string>{"{\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n"});
}

// ---- Standard output ------------------------------------------------------------

TEST(McpServer, LinesOfConcurrentWritersNeverInterleave) {
  ::signal(SIGPIPE, SIG_IGN);
  // Only the bridge's stdout writer is used here, so the URL and the empty key are never
  // contacted.
  auto b = newBridge("http://127.0.0.1:1", "");
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Output goes to the pipe's write end instead of a sink.
  b->stdoutWriter.setFd(fds[1]);

  constexpr int kLines = 40;
  const size_t kPad = 200 * 1024;  // far more than the pipe holds at once
  std::string received;
  // The reader drains the pipe while the writers run; without it, writes larger than the pipe's
  // buffer would block forever.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  });
  {
    // Both jthreads join at the end of this block, so every line has been written before the write
    // end is closed.
    std::jthread notes([&] {
      for (int i = 0; i < kLines; ++i) {
        b->writeNotification("2.0", "notifications/message",
                             RawJson::of(json::object{{"data", std::string(kPad, 'n')}}));
      }
    });
    std::jthread replies([&] {
      for (int i = 0; i < kLines; ++i) {
        b->writeResponse("2.0", RawJson::of(json::object{{"data", std::string(kPad, 'r')}}),
                         std::nullopt, RawJson(std::to_string(i)));
      }
    });
  }
  // Closing the write end gives the reader end of input and lets it finish.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  int notes = 0, replies = 0;
  size_t pos = 0;
  // Every line must parse as a whole JSON value and hold a payload made of a single letter; a line
  // broken by another writer's bytes fails one of these checks.
  while (pos < received.size()) {
    size_t lf = received.find('\n', pos);
    ASSERT_NE(lf, std::string::npos);
    auto v = parseJson(std::string_view(received).substr(pos, lf - pos));
    ASSERT_TRUE(v.has_value()) << "a line was cut by another";
    const json::object& o = v->as_object();
    // Notifications carry their data under params, and responses under result.
    const json::value& data =
        o.contains("method") ? o.at("params").at("data") : o.at("result").at("data");
    const std::string& expected = std::string(kPad, o.contains("method") ? 'n' : 'r');
    EXPECT_EQ(data.as_string(), expected);
    (o.contains("method") ? notes : replies)++;
    pos = lf + 1;
  }
  // Both counts must equal kLines, so no line was lost or merged into another.
  EXPECT_EQ(notes, kLines);
  EXPECT_EQ(replies, kLines);
}

}  // namespace
}  // namespace quillor
