/*
 * Exercises StdioMCPClient against two child servers run under node: the reference MCP server, and
 * the scripted kFakeServer, which is written into a per-test temp dir and whose mode argument and
 * environment produce chosen misbehaviour. Each test builds a config, starts a client with a
 * background or cancellable context, drives CallTool, and then checks results, error messages and
 * the log lines held by LogCapture. The restart tests inject a FakeClock, which records each
 * back-off sleep. Depending on its setting, a sleep either returns at once or blocks. The fake
 * server keeps a generation counter in GEN_FILE, so each restart lists a differently named first
 * tool, which proves that the tools were listed again.
 */
#include "bridge/mcp/stdio_client.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// Collects the global logger's lines for one test (and keeps them off the
// terminal). Declare it before any client so that it outlives their threads.
class LogCapture {
 public:
  // While the capture lives, its sink replaces the global logger's stderr output. Each line is
  // appended under mu_, and every waitFor is woken to rescan.
  LogCapture() {
    Logger::global().setStderrSink([this](std::string_view line) {
      std::lock_guard g(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // Clears the sink, so later lines are no longer routed into this object.
  ~LogCapture() { Logger::global().setStderrSink({}); }

  /// True once a line containing `needle` has been logged.
  bool waitFor(std::string_view needle, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lk(mu_);
    size_t scanned = 0;  // each line is looked at once, however many arrive
    // wait_for re-runs the predicate on each notify and once more at timeout. It returns the
    // predicate's final value, so false means no matching line arrived within the timeout.
    return cv_.wait_for(lk, timeout, [&] {
      for (; scanned < lines_.size(); ++scanned) {
        if (lines_[scanned].find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }
  // Counts matching lines, not occurrences: a line that holds the needle twice adds one.
  size_t count(std::string_view needle) {
    std::lock_guard g(mu_);
    return countLocked(needle);
  }
  bool has(std::string_view needle) { return count(needle) > 0; }
  std::string all() {
    std::lock_guard g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  size_t countLocked(std::string_view needle) const {
    size_t n = 0;
    // The comparison yields a bool, which adds 0 or 1.
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Counts tools-changed callbacks and lets the test wait for them.
struct ChangeCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // The lambda holds a raw this. Each callback bumps n under mu and wakes every waitFor.
  StdioMCPClient::ToolsChangedFn fn() {
    return [this] {
      std::lock_guard g(mu);
      ++n;
      cv.notify_all();
    };
  }
  // Waits for at least `want` callbacks, so extra callbacks still pass. It returns false on
  // timeout.
  bool waitFor(int want, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, timeout, [&] { return n >= want; });
  }
};

// Sets an environment variable for one scope. On destruction it restores the earlier value, or
// unsets the variable if there was none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into saved_ before setenv, because setenv may invalidate the pointer
    // that getenv returned.
    const char* old = std::getenv(name);
    if (old) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Looks node up through the test process's own environment. If the lookup fails, the bare name is
// passed on, and the client's own lookup decides.
std::string nodePath() {
  auto p = lookPath("node", currentEnvironment());
  return p ? *p : std::string("node");
}

// The reference MCP server from the pinned test peers.
ExternalServerConfig everythingConfig() {
  // ID and Namespace both become "everything". That name is what appears in the "[ext:everything]"
  // log prefix and in the unavailable-service message checked below.
  ExternalServerConfig c;
  c.ID = "everything";
  c.Namespace = "everything";
  c.Command = nodePath();
  c.Args = {testing::repoFile("node_modules/@modelcontextprotocol/server-everything/dist/index.js"),
            "stdio"};
  c.Enabled = true;
  c.StartupTimeoutMs = 60000;
  c.CallTimeoutMs = 60000;
  return c;
}

// A scripted server for misbehaviour that real servers do not show. The
// first argument picks the mode; tools/call runs the named tool below.
constexpr const char* kFakeServer = R"JS(
const fs = require('fs');
const mode = process.argv[2] || 'plain';
const env = process.env;
let gen = 1;
if (env.GEN_FILE) {
  try { gen = parseInt(fs.readFileSync(env.GEN_FILE, 'utf8'), 10) + 1; } catch (e) { gen = 1; }
  fs.writeFileSync(env.GEN_FILE, String(gen));
}
if (env.FAIL_GEN && gen === parseInt(env.FAIL_GEN, 10)) process.exit(7);
if (mode === 'ignore-int') process.on('SIGINT', () => {});

function send(obj) { process.stdout.write(JSON.stringify(obj) + '\n'); }
function reply(id, result) { send({jsonrpc: '2.0', id, result}); }
let calls = 0;
const pending = new Map();  // our own requests to the client, by JSON id
let buf = '';
process.stdin.setEncoding('utf8');
process.stdin.on('data', chunk => {
  buf += chunk;
  let i;
  while ((i = buf.indexOf('\n')) >= 0) {
    const line = buf.slice(0, i);
    buf = buf.slice(i + 1);
    if (line.trim() !== '') handle(JSON.parse(line));
  }
});
process.stdin.on('end', () => process.exit(0));

function handle(msg) {
  if (msg.method === undefined) {
    const k = JSON.stringify(msg.id);
    const cb = pending.get(k);
    if (cb) { pending.delete(k); cb(msg); }
    return;
  }
  if (msg.id === undefined) return;
  if (msg.method === 'initialize') {
    if (mode === 'silent') return;
    if (mode === 'noise') {
      process.stdout.write('starting up...\n');
      process.stdout.write('x'.repeat(150) + '\n');
    }
    if (mode === 'stderr-flood') {
      const line = 'e'.repeat(99) + '\n';
      process.stderr.write(line.repeat(30000));
      process.stderr.write('L'.repeat(100000) + '\n');
      process.stderr.write('after-long-line\n');
    }
    reply(msg.id, {protocolVersion: '2025-06-18', capabilities: {tools: {}},
                   serverInfo: {name: 'fake', version: '1'}});
    return;
  }
  if (msg.method === 'tools/list') {
    reply(msg.id, {tools: [
      {name: 'gen' + gen, description: 'generation ' + gen,
       inputSchema: {type: 'object', properties: {n: {type: 'integer'}}}},
      {name: 'echo-params', description: 'returns its params'},
    ]});
    return;
  }
  if (msg.method !== 'tools/call') {
    send({jsonrpc: '2.0', id: msg.id, error: {code: -32601, message: 'no ' + msg.method}});
    return;
  }
  calls++;
  const name = msg.params.name;
  const args = msg.params.arguments || {};
  process.stderr.write('call ' + name + '\n');
  switch (name) {
    case 'crash': process.exit(3);
    case 'count': return reply(msg.id, {calls});
    case 'fail':
      return send({jsonrpc: '2.0', id: msg.id, error: {code: -32000, message: 'tool exploded'}});
    case 'slow': return setTimeout(() => reply(msg.id, {slow: true}), Number(args.ms));
    case 'big':
      return reply(msg.id, {data: 'x'.repeat(Number(args.bytes))});
    case 'noisy':
      process.stdout.write('log: working on it\n');
      send({jsonrpc: '2.0', id: String(msg.id), result: {wrong: 'string id'}});
      send({jsonrpc: '2.0', id: null, error: {code: -32700, message: 'parse error'}});
      send({jsonrpc: '2.0', method: 'notifications/progress', params: {progress: 1}});
      process.stdout.write('\n');
      return reply(msg.id, {right: true});
    case 'same-id': {
      // A request of our own that reuses the client's id, then a ping.
      const id = msg.id;
      pending.set(JSON.stringify(id), first => {
        pending.set(JSON.stringify('p-' + id), second => reply(id, {first, second}));
        send({jsonrpc: '2.0', id: 'p-' + id, method: 'ping'});
      });
      send({jsonrpc: '2.0', id, method: 'sampling/createMessage', params: {messages: []}});
      send({jsonrpc: '2.0', method: 'notifications/message', params: {level: 'info'}});
      return;
    }
    default: return reply(msg.id, {params: msg.params});
  }
}
)JS";

// Each test gets its own temp dir holding the fake server script, which node reads as its first
// argument. On each start the script reads GEN_FILE, adds one and writes the result back, and it
// exits with status 7 when that generation equals FAIL_GEN. It lists "gen<N>" and "echo-params",
// answers unknown methods with error -32601, and matches replies to its own requests by the JSON
// text of their id.
class StdioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = dir_.file("fake_server.js");
    writeFile(script_, kFakeServer, 0600);
  }

  // ns sets both ID and Namespace, so it names the log prefix "[ext:<ns>]". Args put the mode at
  // process.argv[2] in the script.
  ExternalServerConfig fakeConfig(const std::string& mode, const std::string& ns = "fake") {
    ExternalServerConfig c;
    c.ID = ns;
    c.Namespace = ns;
    c.Command = nodePath();
    c.Args = {script_, mode};
    c.Enabled = true;
    c.StartupTimeoutMs = 60000;
    c.CallTimeoutMs = 60000;
    return c;
  }

  // The "text" of the first content item of an MCP tool result.
  static std::string contentText(const RawJson& result) {
    // Returns "" when the result does not parse, or when it lacks a content array or that array is
    // empty. The first item must carry a string "text" member.
    auto v = result.parse();
    if (!v) return "";
    const auto* content = v->as_object().if_contains("content");
    if (!content || content->as_array().empty()) return "";
    return std::string(content->as_array()[0].as_object().at("text").as_string());
  }

  LogCapture logs_;  // first member: destroyed after every client of a test
  TempDir dir_;
  std::string script_;
};

// ---- The reference server ------------------------------------------------------

TEST_F(StdioClientTest, ReferenceServerListsAndCallsTools) {
  // Before Start the client is not ready, and ID and Namespace are read straight from the config.
  StdioMCPClient client(everythingConfig());
  EXPECT_FALSE(client.IsReady());
  EXPECT_EQ(client.ID(), "everything");
  EXPECT_EQ(client.Namespace(), "everything");

  ASSERT_TRUE(client.Start(Context::background()));
  EXPECT_TRUE(client.IsReady());
  EXPECT_TRUE(logs_.has("[ext:everything] Spawned PID "));
  EXPECT_TRUE(
      logs_.has(fmt::format("[ext:everything] Started with {} tools", client.Tools().size())));

  const auto tools = client.Tools();
  const mcpToolDef* echo = nullptr;
  for (const auto& t : tools) {
    if (t.Name == "echo") echo = &t;
  }
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->Description, "Echoes back the input string");
  // InputSchema is held as raw JSON text, so the test checks both its content and that it parses.
  EXPECT_NE(echo->InputSchema.text().find(R"("message")"), std::string::npos);
  EXPECT_TRUE(echo->InputSchema.parse());

  auto r = client.CallTool(Context::background(), "echo", R"({"message":"hi <there>"})");
  ASSERT_TRUE(r) << r.error().message();
  // The angle brackets come back as the same characters inside the echoed text.
  EXPECT_EQ(contentText(*r), "Echo: hi <there>");

  // An image comes back as the server's raw result.
  auto img = client.CallTool(Context::background(), "get-tiny-image", "{}");
  // A non-text result is returned as the server's raw JSON. The test walks its content items to
  // find the image.
  ASSERT_TRUE(img) << img.error().message();
  auto v = img->parse();
  ASSERT_TRUE(v);
  bool sawImage = false;
  for (const auto& item : v->as_object().at("content").as_array()) {
    const auto& o = item.as_object();
    if (o.at("type").as_string() == "image") {
      sawImage = true;
      EXPECT_EQ(o.at("mimeType").as_string(), "image/png");
      EXPECT_GT(o.at("data").as_string().size(), 100u);
    }
  }
  EXPECT_TRUE(sawImage) << img->text();

  // A tool error reported inside the result is the caller's business.
  auto bad = client.CallTool(Context::background(), "no-such-tool", "{}");
  // An unknown tool may come back either as a failed exchange or as a result carrying isError.
  // Only the second form is checked, so either outcome passes.
  if (bad) {
    EXPECT_NE(bad->text().find(R"("isError":true)"), std::string::npos) << bad->text();
  }

  client.Stop();
  EXPECT_FALSE(client.IsReady());
  // The graceful-exit log line shows that the reference server exited on SIGINT within the grace
  // period. After Stop, CallTool fails with the unavailable message.
  EXPECT_TRUE(logs_.has("[ext:everything] Process exited gracefully"));
  auto after = client.CallTool(Context::background(), "echo", R"({"message":"x"})");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), R"(external service "everything" is unavailable)");
}

TEST_F(StdioClientTest, ServerGetsOnlyTheReducedEnvironment) {
  // This variable exists in the test process's environment. The name check below requires that it
  // never reach the server.
  ScopedEnv leak("QUILLOR_TEST_SECRET_TOKEN", "do-not-pass");

  // For each config, starts a fresh client and calls the reference server's get-env tool, whose
  // text content is a JSON object of the server's environment. Returns that object as a map, or an
  // empty map after a failure that an EXPECT has already recorded.
  auto envOf = [&](ExternalServerConfig c) -> std::map<std::string, std::string> {
    StdioMCPClient client(std::move(c));
    auto st = client.Start(Context::background());
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    auto r = client.CallTool(Context::background(), "get-env", "{}");
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    std::map<std::string, std::string> env;
    if (!r) return env;
    auto v = parseJson(contentText(*r));
    EXPECT_TRUE(v);
    if (!v) return env;
    for (const auto& [k, val] : v->as_object()) env[k] = std::string(val.as_string());
    return env;
  };

  auto c = everythingConfig();
  c.Env = {{"EXTRA_ONE", "v1"}};
  auto env = envOf(c);
  std::set<std::string> names;
  for (const auto& [k, _] : env) names.insert(k);
  // Exactly four names: PATH, HOME and TMPDIR inherited from the bridge, plus the configured
  // EXTRA_ONE.
  EXPECT_EQ(names, (std::set<std::string>{"EXTRA_ONE", "HOME", "PATH", "TMPDIR"}));
  EXPECT_EQ(env["PATH"], std::getenv("PATH"));
  EXPECT_EQ(env["EXTRA_ONE"], "v1");

  // A configured entry replaces an inherited one; the command is still
  // found through the bridge's own PATH.
  auto d = everythingConfig();
  // Although the server's PATH becomes "/x", the bare command "node" still resolves, because it is
  // looked up through the bridge's PATH.
  d.Command = "node";
  d.Env = {{"PATH", "/x"}, {"HOME", "/nowhere"}};
  auto env2 = envOf(d);
  EXPECT_EQ(env2["PATH"], "/x");
  EXPECT_EQ(env2["HOME"], "/nowhere");
}

TEST_F(StdioClientTest, TimedOutCallLeavesItsLateReplyToBeSkipped) {
  StdioMCPClient client(everythingConfig());
  ASSERT_TRUE(client.Start(Context::background()));

  // ids: 1 initialize, 2 tools/list, 3 the call that gives up, 4 the next.
  auto quick = Context::withTimeout(Context::background(), 300ms);
  // The operation runs for 1 second, longer than the 300 ms deadline. The call therefore fails
  // while the server still owes a reply with id 3.
  auto late =
      client.CallTool(quick, "trigger-long-running-operation", R"({"duration":1,"steps":1})");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().is(kDeadlineExceeded));

  // A 2-second call with id 4 is still waiting when the late reply 3 arrives, about 1 second after
  // call 3 began. That reply is read, logged as skipped, and passed over.
  auto next = client.CallTool(Context::background(), "trigger-long-running-operation",
                              R"({"duration":2,"steps":1})");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_NE(contentText(*next).find("Duration: 2 seconds"), std::string::npos) << next->text();
  EXPECT_TRUE(logs_.has("[ext:everything] Skipping response with unexpected id=3 (expected 4)"));
  // A skipped reply does not take the client down.
  EXPECT_TRUE(client.IsReady());
}

TEST_F(StdioClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  StdioMCPClient client(everythingConfig());
  ASSERT_TRUE(client.Start(Context::background()));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // 6 threads × 5 calls = 30 calls, each with a unique message. good counts only echoes that match
  // their own call, so 30 means no reply went to the wrong caller.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string msg = fmt::format("t{}-{}", t, i);
        auto r = client.CallTool(Context::background(), "echo",
                                 fmt::format(R"({{"message":"{}"}})", msg));
        if (r && contentText(*r) == "Echo: " + msg) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 30);
}

// ---- Scripted servers ------------------------------------------------------------

TEST_F(StdioClientTest, ArgumentsAreSentAsGivenAndErrorsAreTheMessage) {
  StdioMCPClient client(fakeConfig("plain"));
  ASSERT_TRUE(client.Start(Context::background()));
  const auto tools = client.Tools();
  // Tools keep the server's order. echo-params sends no inputSchema, so its InputSchema is empty.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "gen1");
  EXPECT_EQ(tools[0].Description, "generation 1");
  EXPECT_EQ(tools[0].InputSchema.text(),
            R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  EXPECT_TRUE(tools[1].InputSchema.empty());

  struct Case {
    const char* args;
    const char* sent;
  };
  // The expected text is what the server's JSON.stringify makes from the params it parsed.
  // Whitespace removal and 1.50 becoming 1.5 therefore come from that re-serialisation. Empty args
  // and "null" both arrive as null.
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {" [1, 2] ", "[1,2]"},
      {R"({"a": 1, "b": [true], "c": 1.50})", R"({"a":1,"b":[true],"c":1.5})"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = client.CallTool(Context::background(), "echo-params", c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text(),
              fmt::format(R"({{"params":{{"name":"echo-params","arguments":{}}}}})", c.sent));
  }

  // "{broken" is not JSON, so the exchange fails with a "write request: " prefix. rfind(..., 0) ==
  // 0 checks that prefix.
  auto broken = client.CallTool(Context::background(), "echo-params", "{broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("write request: ", 0), 0u) << broken.error().message();

  auto failed = client.CallTool(Context::background(), "fail", "{}");
  ASSERT_FALSE(failed);
  // A JSON-RPC error reply becomes a failure whose message is the error's message alone.
  EXPECT_EQ(failed.error().message(), "tool exploded");

  // The broken call never reached the server.
  auto count = client.CallTool(Context::background(), "count", "{}");
  ASSERT_TRUE(count);
  // The server counts tools/call requests it handled: five cases, plus fail, plus count = 7. The
  // broken call would have made it 8.
  EXPECT_EQ(count->text(), R"({"calls":7})");
}

TEST_F(StdioClientTest, NoiseOnStdoutIsLoggedAndSkipped) {
  // Noise mode writes two non-JSON lines before the initialize reply. The second one, 150
  // characters long, is logged as its first 100 characters followed by "...".
  StdioMCPClient client(fakeConfig("noise"));
  ASSERT_TRUE(client.Start(Context::background()));
  EXPECT_TRUE(logs_.has("[ext:fake] Non-JSON line: starting up...\n"));
  EXPECT_TRUE(logs_.has("[ext:fake] Non-JSON line: " + std::string(100, 'x') + "...\n"));

  // ids: 1 initialize, 2 tools/list, 3 this call.
  auto r = client.CallTool(Context::background(), "noisy", "{}");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text(), R"({"right":true})");
  EXPECT_TRUE(logs_.has("[ext:fake] Non-JSON line: log: working on it"));
  EXPECT_TRUE(logs_.has(R"([ext:fake] Skipping response with unexpected id="3" (expected 3))"));
  // The null-id error and the notification must not show up in the log in these forms.
  EXPECT_EQ(logs_.count("unexpected id=null"), 0u);
  EXPECT_EQ(logs_.count("notifications/progress"), 0u);
}

TEST_F(StdioClientTest, ServerRequestWithOurIdIsAnsweredNotTakenForTheReply) {
  StdioMCPClient client(fakeConfig("plain"));
  ASSERT_TRUE(client.Start(Context::background()));
  // Before replying, the server sends a sampling/createMessage request that reuses the client's id
  // 3, and then a ping with id "p-3". Because both carry a method, the client answers them rather
  // than treating them as the reply. The final result echoes both answers as the server received
  // them.
  auto r = client.CallTool(Context::background(), "same-id", "{}");
  ASSERT_TRUE(r) << r.error().message();
  auto v = r->parse();
  ASSERT_TRUE(v);
  const auto& first = v->as_object().at("first").as_object();
  EXPECT_EQ(first.at("id").as_int64(), 3);
  // The first answer shows the refused request got a -32601 error under the server's own id.
  EXPECT_EQ(first.at("error").as_object().at("code").as_int64(), -32601);
  const auto& second = v->as_object().at("second").as_object();
  EXPECT_EQ(second.at("id").as_string(), "p-3");
  // The ping is answered with an empty result.
  EXPECT_TRUE(second.at("result").as_object().empty());
  EXPECT_TRUE(logs_.has(R"(Refused server request "sampling/createMessage" (id=3))"));
  EXPECT_TRUE(client.IsReady());
}

TEST_F(StdioClientTest, OversizedLineFailsThatCallOnly) {
  StdioClientOptions opts;
  // The limit is 64 KiB, so the 300000-byte reply line is too long.
  opts.maxLineBytes = 64 * 1024;
  StdioMCPClient client(fakeConfig("plain"), opts);
  ASSERT_TRUE(client.Start(Context::background()));

  auto big = client.CallTool(Context::background(), "big", R"({"bytes":300000})");
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(kLineTooLong));
  EXPECT_EQ(big.error().message(), "read stdout: reply line longer than 65536 bytes was skipped");
  EXPECT_TRUE(logs_.has("[ext:fake] Skipped a stdout line longer than 65536 bytes"));
  EXPECT_TRUE(client.IsReady());

  for (int i = 0; i < 2; ++i) {
    // Two calls in a row show that replies after the skipped line are still matched. {"data":""}
    // is 11 bytes, so 1000 x's give 1011.
    auto ok = client.CallTool(Context::background(), "big", R"({"bytes":1000})");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->text().size(), 1000u + 11u);
  }
}

TEST_F(StdioClientTest, CallWhoseTimeRunsOutWhileQueuedIsNeverSent) {
  StdioMCPClient client(fakeConfig("plain"));
  ASSERT_TRUE(client.Start(Context::background()));

  // The slow call holds the exchange slot for 5 seconds. Waiting for its stderr line ensures the
  // server has begun it before the queued call starts.
  auto slow = std::async(std::launch::async, [&] {
    return client.CallTool(Context::background(), "slow", R"({"ms":5000})");
  });
  ASSERT_TRUE(logs_.waitFor("[ext:fake:stderr] call slow"));

  // This call's 100 ms deadline runs out while it waits for the slot, so nothing is written for
  // it.
  auto queued =
      client.CallTool(Context::withTimeout(Context::background(), 100ms), "echo-params", "{}");
  ASSERT_FALSE(queued);
  EXPECT_TRUE(queued.error().is(kDeadlineExceeded));
  // The slow call is still running when the queued call has already returned.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);  // it gave up while waiting

  auto slowResult = slow.get();
  ASSERT_TRUE(slowResult) << slowResult.error().message();
  auto count = client.CallTool(Context::background(), "count", "{}");
  ASSERT_TRUE(count);
  // The server counts only slow and count. The stderr log has no "call echo-params", so the queued
  // call never reached the server.
  EXPECT_EQ(count->text(), R"({"calls":2})");
  EXPECT_EQ(logs_.count("call echo-params"), 0u);
}

TEST_F(StdioClientTest, StderrFloodNeitherBlocksNorEndsLogging) {
  // Before its initialize reply, the flood mode writes 30000 short stderr lines, one
  // 100000-character line and then "after-long-line".
  StdioMCPClient client(fakeConfig("stderr-flood", "flood"));
  ASSERT_TRUE(client.Start(Context::background()));
  ASSERT_TRUE(logs_.waitFor("[ext:flood:stderr] after-long-line"));
  EXPECT_EQ(logs_.count("[ext:flood:stderr] " + std::string(99, 'e') + "\n"), 30000u);
  // The long stderr line is expected once, cut to 64 KiB, and logging goes on after it.
  EXPECT_EQ(logs_.count("[ext:flood:stderr] " + std::string(64 * 1024, 'L') + "\n"), 1u);
  // A call after the flood still works, so reading stderr did not stall the server.
  auto r = client.CallTool(Context::background(), "count", "{}");
  ASSERT_TRUE(r) << r.error().message();
}

TEST_F(StdioClientTest, StartFailures) {
  {
    // Silent mode never answers initialize, so the 300 ms start-up deadline ends the handshake.
    // The error is prefixed with that step.
    auto c = fakeConfig("silent");
    c.StartupTimeoutMs = 300;
    StdioMCPClient client(c);
    auto st = client.Start(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "initialize handshake: context deadline exceeded");
    EXPECT_TRUE(st.error().is(kDeadlineExceeded));
    EXPECT_FALSE(client.IsReady());
    const int pid = client.pid();
    ASSERT_GT(pid, 0);
    // kill(pid, 0) failing with ESRCH means no such process remains: the failed start killed and
    // reaped it.
    EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
    auto call = client.CallTool(Context::background(), "count", "{}");
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error().message(), R"(external service "fake" is unavailable)");
    // No supervision thread was started, so Stop logs that it killed the process without a
    // monitor. A second Start is refused.
    client.Stop();
    EXPECT_TRUE(logs_.has("[ext:fake] Process killed (no monitor)"));
    EXPECT_FALSE(client.Start(Context::background()));  // never started again
  }
  {
    auto c = fakeConfig("plain");
    // The command cannot be found in PATH, so spawning fails before any handshake.
    c.Command = "no-such-program-quillor";
    StdioMCPClient client(c);
    auto st = client.Start(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "start no-such-program-quillor: exec: \"no-such-program-quillor\": executable file "
              "not found in $PATH");
  }
  {
    // The server exits before it answers.
    auto c = fakeConfig("plain");
    // GEN_FILE does not exist yet, so the script takes generation 1. That equals FAIL_GEN, so it
    // exits with status 7 before answering, and the handshake sees stdout close.
    c.Env = {{"FAIL_GEN", "1"}, {"GEN_FILE", dir_.file("gen-fail")}};
    StdioMCPClient client(c);
    auto st = client.Start(Context::background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "initialize handshake: subprocess stdout closed");
  }
  {
    // Stop before Start, and Stop twice, return at once.
    StdioMCPClient client(fakeConfig("plain"));
    // Stop before Start marks the client stopped, so the later Start fails.
    client.Stop();
    client.Stop();
    EXPECT_FALSE(client.Start(Context::background()));
  }
}

TEST_F(StdioClientTest, StopKillsAServerThatIgnoresInterrupt) {
  StdioClientOptions opts;
  // The ignore-int mode installs an empty SIGINT handler. The server therefore outlives the 300 ms
  // grace and has to be killed.
  opts.stopGrace = 300ms;
  StdioMCPClient client(fakeConfig("ignore-int"), opts);
  ASSERT_TRUE(client.Start(Context::background()));
  const int pid = client.pid();
  client.Stop();
  EXPECT_TRUE(logs_.has("[ext:fake] Process killed after timeout"));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(StdioClientTest, EndOfTheRunContextKillsTheServerWithoutRestart) {
  FakeClock clock;
  StdioClientOptions opts;
  opts.clock = &clock;
  auto c = fakeConfig("plain");
  c.RestartOnCrash = true;
  // RestartOnCrash is on, so the checks below show that the end of the run context alone does not
  // lead to a restart.
  StdioMCPClient client(c, opts);
  auto root = Context::withCancel(Context::background());
  ASSERT_TRUE(client.Start(root));
  const int pid = client.pid();
  // Cancelling root ends the client's run context, which kills the server. Stop then returns with
  // the process reaped.
  root->cancel();
  client.Stop();
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_EQ(logs_.count("Restarting in"), 0u);
}

// ---- Crashes and restarts ------------------------------------------------------------

TEST_F(StdioClientTest, RestartBackoffGrowsAndResetsAfterAStableRun) {
  FakeClock clock;  // sleeps return at once and move the clock
  StdioClientOptions opts;
  opts.clock = &clock;
  auto c = fakeConfig("plain");
  c.RestartOnCrash = true;
  c.Env = {{"GEN_FILE", dir_.file("gen")}};
  StdioMCPClient client(c, opts);
  ChangeCounter changes;
  client.setOnToolsChanged(changes.fn());
  ASSERT_TRUE(client.Start(Context::background()));
  // GEN_FILE does not exist yet, so the first run is generation 1.
  ASSERT_EQ(client.Tools()[0].Name, "gen1");

  // The crash tool exits the server with status 3 before replying, so the waiting call sees stdout
  // close.
  auto crash = [&] {
    auto r = client.CallTool(Context::background(), "crash", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "subprocess stdout closed");
  };

  crash();
  ASSERT_TRUE(changes.waitFor(1));
  EXPECT_TRUE(client.IsReady());
  EXPECT_EQ(client.Tools()[0].Name, "gen2");  // listed again after the restart
  EXPECT_TRUE(logs_.has("[ext:fake] Process exited unexpectedly: exit status 3"));
  EXPECT_TRUE(logs_.has("[ext:fake] Restarting in 5s (attempt 1/3)"));
  EXPECT_TRUE(logs_.has("[ext:fake] Restarted successfully with 2 tools"));
  auto works = client.CallTool(Context::background(), "echo-params", "{}");
  ASSERT_TRUE(works) << works.error().message();

  // The previous restart's uptime on the clock is below stableRun, so the crash count becomes 2
  // and the delay doubles to 10s.
  crash();  // right after a restart: the series goes on
  ASSERT_TRUE(changes.waitFor(2));
  EXPECT_TRUE(logs_.has("[ext:fake] Restarting in 10s (attempt 2/3)"));

  clock.advance(60s);  // a run that stayed up ends the series
  // After the 60s advance, this crash starts a new series: the delays are 5s, then 10s, then 20s.
  // Generations 4, 5 and 6 come up in turn.
  crash();
  ASSERT_TRUE(changes.waitFor(3));
  crash();
  ASSERT_TRUE(changes.waitFor(4));
  crash();
  ASSERT_TRUE(changes.waitFor(5));
  EXPECT_EQ(client.Tools()[0].Name, "gen6");

  // This is the fourth consecutive crash, over maxRestartAttempts of 3. It gives up without
  // sleeping.
  crash();
  ASSERT_TRUE(logs_.waitFor("[ext:fake] Too many consecutive crashes (4), giving up"));
  EXPECT_FALSE(client.IsReady());
  auto down = client.CallTool(Context::background(), "echo-params", "{}");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), R"(external service "fake" is unavailable)");
  // The delays follow 5s doubled per consecutive crash: 5s, 10s, then 5s, 10s, 20s after the
  // reset.
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{5s, 10s, 5s, 10s, 20s}));
  EXPECT_EQ(changes.n, 5);
}

TEST_F(StdioClientTest, FailedRestartIsRetriedWithTheNextDelay) {
  FakeClock clock;
  StdioClientOptions opts;
  opts.clock = &clock;
  auto c = fakeConfig("plain");
  c.RestartOnCrash = true;
  // FAIL_GEN=2 makes the first restart exit before the handshake. That failure counts as a crash,
  // so the next attempt waits 10s and brings up generation 3. Only that successful restart fires
  // the callback.
  c.Env = {{"GEN_FILE", dir_.file("gen")}, {"FAIL_GEN", "2"}};
  StdioMCPClient client(c, opts);
  ChangeCounter changes;
  client.setOnToolsChanged(changes.fn());
  ASSERT_TRUE(client.Start(Context::background()));

  ASSERT_FALSE(client.CallTool(Context::background(), "crash", "{}"));
  ASSERT_TRUE(changes.waitFor(1));
  EXPECT_EQ(client.Tools()[0].Name, "gen3");
  EXPECT_TRUE(logs_.has("[ext:fake] Restart initialize failed: subprocess stdout closed"));
  EXPECT_EQ(clock.sleeps(), (std::vector<Clock::Duration>{5s, 10s}));
}

TEST_F(StdioClientTest, CrashWithoutRestartLeavesTheServerDown) {
  // RestartOnCrash is left unset, and the log line requires that the client does not restart.
  StdioMCPClient client(fakeConfig("plain"));
  ASSERT_TRUE(client.Start(Context::background()));
  ASSERT_FALSE(client.CallTool(Context::background(), "crash", "{}"));
  ASSERT_TRUE(logs_.waitFor("[ext:fake] restart_on_crash disabled, not restarting"));
  EXPECT_FALSE(client.IsReady());
}

TEST_F(StdioClientTest, StopDuringTheBackoffRestartsNothing) {
  // With auto-advance off, a sleep blocks until something ends it, so the supervision thread stays
  // inside the 5s back-off.
  FakeClock clock(/*autoAdvance=*/false);
  StdioClientOptions opts;
  opts.clock = &clock;
  auto c = fakeConfig("plain");
  c.RestartOnCrash = true;
  c.Env = {{"GEN_FILE", dir_.file("gen")}};
  StdioMCPClient client(c, opts);
  ASSERT_TRUE(client.Start(Context::background()));
  ASSERT_FALSE(client.CallTool(Context::background(), "crash", "{}"));
  ASSERT_TRUE(logs_.waitFor("Restarting in 5s (attempt 1/3)"));
  // Polls for up to 60 seconds (12000 × 5 ms) until the supervision thread is blocked in its
  // sleep.
  for (int i = 0; i < 12000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(clock.sleepers(), 1);
  // Stop ends the pending sleep. Only the first spawn is logged, and GEN_FILE still holds 1, so no
  // restart ran.
  client.Stop();
  EXPECT_EQ(clock.sleepers(), 0);
  EXPECT_EQ(logs_.count("Spawned PID"), 1u);
  EXPECT_EQ(testing::readFile(dir_.file("gen")), "1");
}

}  // namespace
}  // namespace quillor
