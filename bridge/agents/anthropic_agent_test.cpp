/*
 * Drives APIAgent against a fake phone and a fake Messages service, then checks what each fake
 * recorded: request bodies and targets, phone tool calls, log lines and the waits asked of the
 * clock. Each test scripts the model's replies in order, runs one task or HandleSync call, and
 * inspects the fakes afterwards; model_.violations() must stay empty, so a request the fake
 * rejects fails the test. The fixture gives every test a fresh HOME, a fake clock whose sleeps()
 * can be read back, and a bridge built over the fake phone and that clock.
 */
#include "bridge/agents/anthropic_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bridge/agents/backend_factory.h"
#include "tests/support/fake_agent_phone.h"
#include "tests/support/fake_anthropic.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentPhone;
using testing::FakeAnthropic;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
namespace json = boost::json;

// The phone's tool list as tools/list returns it: dotted names that the model must see with
// underscores, and device.screenshot without an input_schema, so the agent has to supply
// kFallbackInputSchema for it.
constexpr std::string_view kPhoneTools = R"([
  {"name":"hardware.permissions.request","description":"Ask for a permission",
   "input_schema":{"type":"object","properties":{"kind":{"type":"string"}}}},
  {"name":"device.screenshot","description":"Take a screenshot"},
  {"name":"control.chat_reply","description":"Reply",
   "input_schema":{"type":"object","properties":{"text":{"type":"string"}}}}
])";

// An external MCP server as the router hands it out.
class FakeExternal : public ExternalClient {
 public:
  // Atomic so tests and the externalClients hook may flip it between calls; IsReady reports it.
  std::atomic<bool> ready{true};
  std::vector<mcpToolDef> tools;
  // Raw JSON returned by every CallTool whatever the tool name; the default is one text block.
  std::string result = R"({"content":[{"type":"text","text":"ok"}]})";
  std::mutex mu;
  // Name and argument text of each call, in arrival order.
  std::vector<std::pair<std::string, std::string>> called;  // guarded by mu

  // Every instance reports "fake"; the namespaces the model sees come from the keys of the
  // ExternalClientMap, as the "docs_search" names below show.
  std::string ID() const override { return "fake"; }
  Status Start(const Context::Ptr&) override { return {}; }
  void Stop() override {}
  bool IsReady() const override { return ready.load(); }
  std::vector<mcpToolDef> Tools() const override { return tools; }
  // Does not look at `ready`, so an unready server's error result in a test can only come from the
  // agent's own check.
  Result<RawJson> CallTool(const Context::Ptr&, std::string_view name,
                           std::string_view args) override {
    std::lock_guard<std::mutex> g(mu);
    called.emplace_back(std::string(name), std::string(args));
    return RawJson(result);
  }
  void setOnToolsChanged(std::function<void()>) override {}
};

// Returns a shared static null when `v` is not an object or lacks `key`, so chained lookups on a
// missing field yield null instead of failing.
const json::value& at(const json::value& v, std::string_view key) {
  static const json::value kNull;
  const json::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m ? *m : kNull;
}

// In a follow-up request the last message holds the tool results of the previous round; assumes
// "messages" is present and non-empty.
const json::value& lastMessage(const json::value& body) {
  return at(body, "messages").get_array().back();
}

class AnthropicAgentTest : public ::testing::Test {
 protected:
  AnthropicAgentTest() {
    env_.set("HOME", home_.path());
    phone_.setTools(std::string(kPhoneTools));
  }

  // The base URL ends in "//", yet requests still go to "/v1/messages" and endpoint() has a single
  // slash, so the agent trims trailing slashes.
  ModelApiHooks hooks() {
    ModelApiHooks h;
    h.instructions = "# Guide";
    // Returns externals_ by value at each call, so a test can fill externals_ after the fixture is
    // built and the agent sees it.
    h.externalClients = [this] { return externals_; };
    h.anthropicBaseURL = model_.url() + "//";
    return h;
  }

  // Each call builds a new agent over the same bridge; "sk-test" matches the key given to the fake
  // service.
  std::unique_ptr<APIAgent> agent(ModelApiHooks h) {
    return std::make_unique<APIAgent>(*b_, "sk-test", "claude-test", std::move(h));
  }
  std::unique_ptr<APIAgent> agent() { return agent(hooks()); }

  // The "step" argument of each control.task_progress call, in order.
  std::vector<std::string> progressSteps() {
    std::vector<std::string> out;
    for (const auto& c : phone_.calls("control.task_progress")) {
      out.emplace_back(c.args.at("step").as_string());
    }
    return out;
  }

  TempDir home_;
  ScopedEnv env_;
  FakeClock clock_;
  FakeAgentPhone phone_;
  FakeAnthropic model_{"sk-test"};
  // Declared after phone_ and clock_, which it uses; members initialise in declaration order, so
  // moving this line above them would read unconstructed objects.
  std::shared_ptr<bridge> b_ = newBridge(phone_.url(), "", clock_);
  // Empty by default, so tasks see only the phone's tools unless a test fills it.
  ExternalClientMap externals_;
  Context::Ptr ctx_ = Context::background();
};

TEST_F(AnthropicAgentTest, RunsAPhoneTaskEndToEnd) {
  LogCapture log;
  phone_.setSummary("User likes blue.");
  phone_.setResult("hardware.permissions.request", R"({"granted":true})");
  phone_.setResult("device.screenshot",
                   R"({"_image_base64":"iVBORw0KGgo=","_image_mime":"image/jpeg","width":10})");
  // Three replies: two tool calls with text, one call to an unknown name, then an end turn with
  // two text blocks.
  model_.script({
      FakeAnthropic::toolUse({{"tu_1", "hardware_permissions_request", R"({"kind":"camera"})"},
                              {"tu_2", "device_screenshot", "{}"}},
                             "Let me look."),
      FakeAnthropic::toolUse({{"tu_3", "no_such_tool", "{}"}}),
      FakeAnthropic::endTurn({"Hello", "world"}),
  });

  // 150 characters, longer than the 100 the log line keeps before "...", checked below.
  const std::string longText(150, 'x');
  ASSERT_TRUE(agent()->HandleMessage(ctx_, "task-1", longText));
  EXPECT_EQ(model_.violations(), std::vector<std::string>{});

  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const json::value& first = bodies[0];
  EXPECT_EQ(at(first, "model"), "claude-test");
  EXPECT_EQ(at(first, "max_tokens"), 16384);
  // The instructions, a blank line, then the summary the phone supplied.
  EXPECT_EQ(at(first, "system"), "# Guide\n\nUser likes blue.");
  // The first user message carries the full task text wrapped by agentTaskPrompt; only the log
  // line is shortened.
  EXPECT_EQ(at(at(first, "messages").get_array()[0], "content"),
            json::value(agentTaskPrompt("task-1", longText)));
  const json::array& tools = at(first, "tools").get_array();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(at(tools[0], "name"), "hardware_permissions_request");
  EXPECT_EQ(at(tools[1], "name"), "device_screenshot");
  EXPECT_EQ(toJson(at(tools[1], "input_schema")), kFallbackInputSchema);
  const auto req = model_.requests().front();
  EXPECT_EQ(req.target, "/v1/messages");

  // Round 1: a plain result and an image result.
  const json::array& round1 = at(lastMessage(bodies[1]), "content").get_array();
  // One result per tool_use block, in the order the model sent them.
  ASSERT_EQ(round1.size(), 2u);
  EXPECT_EQ(at(round1[0], "tool_use_id"), "tu_1");
  EXPECT_EQ(at(round1[0], "content"), R"({"granted":true})");
  // A successful result carries no "is_error" key at all, not false.
  EXPECT_FALSE(round1[0].as_object().contains("is_error"));
  // The image block comes first, then a text block with the remaining fields; the two underscore
  // keys are removed, leaving {"width":10}.
  const json::array& image = at(round1[1], "content").get_array();
  ASSERT_EQ(image.size(), 2u);
  EXPECT_EQ(at(at(image[0], "source"), "media_type"), "image/jpeg");
  EXPECT_EQ(at(at(image[0], "source"), "data"), "iVBORw0KGgo=");
  EXPECT_EQ(at(image[1], "text"), R"({"width":10})");

  // Round 2: the unknown tool becomes an error result.
  const json::value& unknown = at(lastMessage(bodies[2]), "content").get_array()[0];
  // The unknown name is answered with an error result and never reaches the phone.
  EXPECT_EQ(at(unknown, "content"), "Error: unknown tool: no_such_tool");
  EXPECT_EQ(at(unknown, "is_error"), true);

  const auto perm = phone_.calls("hardware.permissions.request");
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(perm[0].args, (json::object{{"kind", "camera"}}));
  // One progress step per tool round; the closing end_turn adds none.
  EXPECT_EQ(progressSteps(),
            (std::vector<std::string>{"Completed tool round 1", "Completed tool round 2"}));
  const auto replies = phone_.calls("control.chat_reply");
  ASSERT_EQ(replies.size(), 1u);
  // Text blocks are joined with no separator: "Hello" and "world" give "Helloworld".
  EXPECT_EQ(replies[0].args.at("text"), "Helloworld");
  EXPECT_EQ(replies[0].args.at("task_id"), "task-1");

  EXPECT_EQ(log.count("[agent:api] Handling task task-1: " + std::string(100, 'x') + "..."), 1);
  EXPECT_EQ(log.count("[agent:api] Loaded 3 tools from phone"), 1);
  EXPECT_EQ(log.count("[agent:api] Calling phone tool: device_screenshot \u2192 device.screenshot"),
            1);
  // 12 is the character length of the base64 string set at 194.
  EXPECT_EQ(log.count("[agent:api] Tool returned image (12 bytes base64)"), 1);
  // Logged for each of the two tool_use replies, whose usage the fake fills in.
  EXPECT_EQ(log.count("[agent:api] Stop reason: tool_use, tokens: 100 in / 20 out"), 2);
  // Three iterations equal the three model requests.
  EXPECT_EQ(log.count("[agent:api] Task task-1 completed after 3 iterations"), 1);
}

TEST_F(AnthropicAgentTest, RetriesOnceAfterRateLimitsAndOverload) {
  const std::string longBody = std::string(300, 'e');
  struct Case {
    std::vector<FakeAnthropic::Reply> replies;
    std::vector<Clock::Duration> waits;
    std::string error;  // empty: success
  };
  // 429 and 529 wait 30 s and 503 waits 10 s before one retry; a second 429 fails after a single
  // wait, and 500 fails at once. Bodies longer than 200 characters are cut: 300 'e's become 200
  // plus "...".
  const std::vector<Case> cases = {
      {{FakeAnthropic::error(429, "rate_limit_error", "slow"), FakeAnthropic::endTurn({"ok"})},
       {30s},
       ""},
      {{FakeAnthropic::error(529, "overloaded_error", "busy"), FakeAnthropic::endTurn({"ok"})},
       {30s},
       ""},
      {{FakeAnthropic::error(503, "api_error", "down"), FakeAnthropic::endTurn({"ok"})}, {10s}, ""},
      {{FakeAnthropic::Reply{429, "first"}, FakeAnthropic::Reply{429, longBody}},
       {30s},
       "retry API error 429: " + std::string(200, 'e') + "..."},
      {{FakeAnthropic::Reply{500, longBody}},
       {},
       "API error 500: " + std::string(200, 'e') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Fresh clock, phone and service per case, so sleeps and calls do not carry over.
    FakeClock clock;
    FakeAgentPhone phone;
    FakeAnthropic model("sk-test");
    auto b = newBridge(phone.url(), "", clock);
    ModelApiHooks h = hooks();
    h.anthropicBaseURL = model.url();
    APIAgent a(*b, "sk-test", "claude-test", h);
    model.script(c.replies);

    auto st = a.HandleMessage(ctx_, "t", "hi");
    EXPECT_EQ(model.violations(), std::vector<std::string>{});
    // Exactly one wait for a retried status, none for 500.
    EXPECT_EQ(clock.sleeps(), c.waits);
    const auto updates = phone.calls("control.task_update");
    if (c.error.empty()) {
      EXPECT_TRUE(st);
      EXPECT_EQ(model.bodies().size(), 2u);
      EXPECT_EQ(phone.calls("control.chat_reply").size(), 1u);
      EXPECT_TRUE(updates.empty());
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // A failed model call is reported once as a failed task_update, its error prefixed "API call
      // failed: ".
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].args.at("status"), "failed");
      EXPECT_EQ(updates[0].args.at("error"), json::value("API call failed: " + c.error));
      EXPECT_TRUE(phone.calls("control.chat_reply").empty());
    }
  }
}

TEST_F(AnthropicAgentTest, EndsWithoutAnswer) {
  struct Case {
    std::vector<FakeAnthropic::Reply> replies;
    size_t modelCalls;
    std::string logLine;
  };
  // Three endings without a chat reply: a max_tokens stop, an end turn with no text, and a model
  // that keeps asking for tools, which the single scripted reply serves for all 25 requests until
  // the iteration cap.
  const std::vector<Case> cases = {
      {{FakeAnthropic::stop("max_tokens", "partial")},
       1,
       "[agent:api] Unexpected stop_reason \"max_tokens\", ending loop"},
      {{FakeAnthropic::endTurn({})}, 1, "[agent:api] Task t completed after 1 iterations"},
      {{FakeAnthropic::toolUse({{"tu", "device_screenshot", "{}"}})},
       25,
       "[agent:api] Task t reached max iterations"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    LogCapture log;
    FakeAgentPhone phone;
    phone.setTools(std::string(kPhoneTools));
    FakeAnthropic model("sk-test");
    auto b = newBridge(phone.url(), "", clock_);
    ModelApiHooks h = hooks();
    h.anthropicBaseURL = model.url();
    APIAgent a(*b, "sk-test", "claude-test", h);
    model.script(c.replies);

    // Each ending still counts as success.
    EXPECT_TRUE(a.HandleMessage(ctx_, "t", "hi"));
    EXPECT_EQ(model.violations(), std::vector<std::string>{});
    EXPECT_EQ(model.bodies().size(), c.modelCalls);
    EXPECT_TRUE(phone.calls("control.chat_reply").empty());
    EXPECT_EQ(log.count(c.logLine), 1);
    // Only the capped loop completes tool rounds, one progress call each.
    EXPECT_EQ(phone.calls("control.task_progress").size(), c.modelCalls == 25 ? 25u : 0u);
  }
}

TEST_F(AnthropicAgentTest, FailuresBeforeAndDuringTheLoop) {
  // The tool list fails: nothing reaches the model or the phone's chat.
  phone_.setToolsListReply(R"({"ok":false,"error":{"code":"x","message":"no"}})");
  // A failed tools/list stops the task before any model request.
  auto st = agent()->HandleMessage(ctx_, "t", "hi");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tools/list failed");
  EXPECT_TRUE(model_.bodies().empty());

  // A reply that does not parse is not reported to the phone.
  phone_.setTools(std::string(kPhoneTools));
  // A status-200 body that is not JSON fails with a parse error and, unlike the transport failure
  // at 373, sends no task_update.
  model_.script({FakeAnthropic::Reply{200, "not json"}});
  st = agent()->HandleMessage(ctx_, "t", "hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("parse API response: ")) << st.error().message();
  EXPECT_TRUE(phone_.calls("control.task_update").empty());

  // An exchange is cut at the agent's own time-out, whatever the caller allows.
  model_.script({FakeAnthropic::Reply{200, "", 0ms, true}});
  ModelApiHooks h = hooks();
  h.exchangeTimeout = 300ms;
  // With a 300 ms exchange time-out and a 1200 s caller deadline the exchange fails as an HTTP
  // time-out, so the shorter agent limit governs.
  st = agent(h)->HandleMessage(Context::withTimeout(ctx_, 1200s), "t", "hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("HTTP request: ")) << st.error().message();
  EXPECT_TRUE(st.error().is(kHttpTimeout));
  EXPECT_EQ(phone_.calls("control.task_update").size(), 1u);
}

TEST_F(AnthropicAgentTest, CancelDuringRetryWaitEndsTheTask) {
  // A clock whose sleepers block and can be counted, so the test can catch the task inside its
  // retry wait.
  FakeClock manual(false);
  auto b = newBridge(phone_.url(), "", manual);
  APIAgent a(*b, "sk-test", "claude-test", hooks());
  model_.script({FakeAnthropic::error(429, "rate_limit_error", "slow")});
  auto ctx = Context::withCancel(ctx_);
  // Optional so the test can tell the task thread set a status before join.
  std::optional<Status> st;
  std::thread t([&] { st = a.HandleMessage(ctx, "t", "hi"); });
  // Polls for up to 12000 × 5 ms = 60 s until the task is waiting.
  for (int i = 0; i < 12000 && manual.sleepers() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(manual.sleepers(), 1);
  ctx->cancel();
  t.join();
  ASSERT_TRUE(st && !*st);
  EXPECT_TRUE(st->error().is(kCanceled));
  // Only the first request was sent; cancelling during the wait skips the retry.
  EXPECT_EQ(model_.bodies().size(), 1u);
}

TEST_F(AnthropicAgentTest, EmptyToolResultsAreSentAsPlaceholderText) {
  // The phone answers ok with no result; the agent must still send non-empty content.
  phone_.setResult("device.screenshot", "");  // ok:true without a result
  phone_.setResult("control.chat_reply", R"("")");
  // The service may send an empty text block beside a tool call; it refuses
  // one in a conversation, so the block is not sent back.
  const std::string emptyText =
      R"({"content":[{"type":"text","text":""},{"type":"tool_use","id":"tu_1",)"
      R"("name":"device_screenshot","input":{}}],"stop_reason":"tool_use",)"
      R"("usage":{"input_tokens":1,"output_tokens":1}})";
  // A model reply with an empty text block; the follow-up request passes the fake's checks only if
  // that block is not echoed back.
  model_.script({FakeAnthropic::Reply{200, emptyText}, FakeAnthropic::endTurn({"done"})});
  ASSERT_TRUE(agent()->HandleMessage(ctx_, "t", "hi"));
  EXPECT_EQ(model_.violations(), std::vector<std::string>{});
  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The empty phone result becomes this placeholder text.
  EXPECT_EQ(at(at(lastMessage(bodies[1]), "content").get_array()[0], "content"), "(empty result)");
}

TEST_F(AnthropicAgentTest, ExternalToolsAreOfferedAndRouted) {
  LogCapture log;
  auto docs = std::make_shared<FakeExternal>();
  docs->tools = {{"search", "Find pages", RawJson(R"({"type":"object","properties":{"q":{}}})")}};
  // 2000 base64 characters for an image block and 5000 for a blob, above kBase64NoteThreshold of
  // 1024.
  const std::string png(2000, 'A');
  const std::string blob(5000, 'Q');
  docs->result = R"({"content":[{"type":"image","data":")" + png +
                 R"(","mimeType":"image/png"},{"type":"text","text":"found"},)" +
                 R"({"type":"resource","resource":{"uri":"x","blob":")" + blob + R"("}}]})";
  // "device_screenshot" is already the phone's: the external one is left out.
  auto device = std::make_shared<FakeExternal>();
  device->tools = {{"screenshot", "Clash", RawJson()}};
  auto down = std::make_shared<FakeExternal>();
  down->ready = false;
  down->tools = {{"gone", "Never shown", RawJson()}};
  // "docs" offers one tool, "down" is unready and left out of the list, "device" clashes with a
  // phone tool name.
  externals_ = {{"docs", docs}, {"down", down}, {"device", device}};

  model_.script({FakeAnthropic::toolUse({{"tu_1", "docs_search", R"({"q":"cats"})"}}),
                 FakeAnthropic::toolUse({{"tu_2", "docs_search", "{}"}}),
                 FakeAnthropic::endTurn({"done"})});
  ASSERT_TRUE(agent()->HandleMessage(ctx_, "t", "hi"));
  EXPECT_EQ(model_.violations(), std::vector<std::string>{});

  const auto bodies = model_.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const json::array& tools = at(bodies[0], "tools").get_array();
  // Three phone tools plus docs_search; the description gains a "[docs] " prefix and the schema
  // passes through unchanged.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(at(tools[3], "name"), "docs_search");
  EXPECT_EQ(at(tools[3], "description"), "[docs] Find pages");
  EXPECT_EQ(toJson(at(tools[3], "input_schema")), R"({"type":"object","properties":{"q":{}}})");
  // The count in this log line includes external tools.
  EXPECT_EQ(log.count("[agent:api] Loaded 4 tools from phone"), 1);
  EXPECT_EQ(log.count("[agent:api] Skipping tool device_screenshot: the name is already taken"), 1);
  ASSERT_EQ(docs->called.size(), 2u);
  // The server gets its own unprefixed tool name and the argument text the model sent.
  EXPECT_EQ(docs->called[0], (std::pair<std::string, std::string>{"search", R"({"q":"cats"})"}));

  // The image goes as an image block, the blob as a note; neither as text.
  const json::value& result = at(lastMessage(bodies[1]), "content").get_array()[0];
  const json::array& blocks = at(result, "content").get_array();
  // An image block, then one text block holding "found" and a note with the blob's byte count,
  // with neither base64 string copied into the text.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(at(blocks[0], "type"), "image");
  EXPECT_EQ(at(at(blocks[0], "source"), "data"), json::value(png));
  const std::string text(at(blocks[1], "text").as_string());
  EXPECT_NE(text.find("found"), std::string::npos);
  EXPECT_NE(text.find("[base64 data omitted: 5000 bytes]"), std::string::npos);
  EXPECT_EQ(text.find(blob), std::string::npos);
  EXPECT_EQ(text.find(png), std::string::npos);
  // Logged once per call, and docs_search was called twice.
  EXPECT_EQ(log.count("[agent:api] Routing external tool docs_search \u2192 docs:search"), 2);

  // Plain external results pass through as text; an unready server fails.
  docs->result = R"({"content":[{"type":"text","text":"plain"}]})";
  docs->ready = true;
  model_.script({FakeAnthropic::toolUse({{"tu_1", "docs_search", "{}"}}),
                 FakeAnthropic::toolUse({{"tu_2", "docs_search", "{}"}}),
                 FakeAnthropic::endTurn({"done"})});
  ModelApiHooks h = hooks();
  int listed = 0;
  // The hook runs when the tool list is built and again for each external call, so the third and
  // later runs mark docs unready.
  h.externalClients = [&] {
    // Ready while the list is built and for the first call, gone after.
    if (++listed > 2) docs->ready = false;
    return externals_;
  };
  ASSERT_TRUE(agent(h)->HandleMessage(ctx_, "t2", "hi"));
  const auto bodies2 = model_.bodies();
  // The fake keeps bodies from the earlier agent: 3 + 3 = 6, so indexes 4 and 5 are this task's
  // follow-ups.
  ASSERT_EQ(bodies2.size(), 6u);
  // A result without image or base64 content is forwarded as its raw JSON text.
  EXPECT_EQ(at(at(lastMessage(bodies2[4]), "content").get_array()[0], "content"),
            R"({"content":[{"type":"text","text":"plain"}]})");
  const json::value& gone = at(lastMessage(bodies2[5]), "content").get_array()[0];
  // FakeExternal ignores `ready`, so this error comes from the agent's readiness check at call
  // time.
  EXPECT_EQ(at(gone, "content"), "Error: external service docs unavailable");
  EXPECT_EQ(at(gone, "is_error"), true);
  EXPECT_EQ(model_.violations(), std::vector<std::string>{});
}

TEST_F(AnthropicAgentTest, HandleSync) {
  struct Case {
    std::string system;
    FakeAnthropic::Reply reply;
    std::string want;  // the text, or the error when `fails`
    bool fails = false;
  };
  // An empty content array fails, while content with only a tool_use block succeeds with empty
  // text; a 429 fails without a retry.
  const std::vector<Case> cases = {
      {"", FakeAnthropic::endTurn({"Hello", "world"}), "Helloworld"},
      {"Be brief.", FakeAnthropic::endTurn({"ok"}), "ok"},
      {"", FakeAnthropic::Reply{200, R"({"content":[]})"}, "empty content in response", true},
      {"", FakeAnthropic::Reply{200, R"({"content":[{"type":"tool_use","id":"x"}]})"}, ""},
      {"", FakeAnthropic::Reply{429, "slow"}, "API error 429: slow", true},
  };
  // One agent serves every case, so bodies accumulate and `before` marks where each case starts.
  auto a = agent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    model_.script({c.reply});
    const size_t before = model_.bodies().size();
    auto got = a->HandleSync(ctx_, "Say hi", c.system);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    const auto bodies = model_.bodies();
    ASSERT_EQ(bodies.size(), before + 1);  // never retried
    const json::value& body = bodies.back();
    // An empty system prompt is replaced by a default; requests carry no tools and only the prompt
    // message.
    EXPECT_EQ(at(body, "system"),
              json::value(c.system.empty() ? "You are a helpful assistant." : c.system));
    EXPECT_EQ(at(body, "max_tokens"), 16384);
    EXPECT_FALSE(body.as_object().contains("tools"));
    EXPECT_EQ(toJson(at(body, "messages")), R"([{"role":"user","content":"Say hi"}])");
  }
  EXPECT_EQ(model_.violations(), std::vector<std::string>{});
  // HandleSync never waits, even on 429.
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(AnthropicAgentTest, RegisteredBuildersMakeTheThreeAgents) {
  ModelApiHooks h = hooks();
  registerModelApiBackends(h);
  AgentConfig cfg;
  cfg.AnthropicKey = "sk-a";
  cfg.Model = "claude-x";
  cfg.OpenAIKey = "sk-o";
  cfg.OpenAIModel = "gpt-x";
  cfg.OpenAIBaseURL = "https://example.invalid/v1/";
  cfg.LMStudioBaseURL = "http://127.0.0.1:1234";
  cfg.LMStudioChatModel = "local";
  // "anthropic" builds the same backend as "api", so its name normalises to "api".
  for (std::string_view id : {"api", "anthropic", "openai", "lmstudio"}) {
    auto built = buildAgentBackend(id, *b_, cfg);
    ASSERT_TRUE(built) << id << ": " << built.error().message();
    EXPECT_EQ((*built)->Name(), normalizeBackendName(id));
  }
  auto api = buildAgentBackend("api", *b_, cfg);
  // The "api" agent's endpoint is built from the hooks' base URL, trailing slashes dropped.
  EXPECT_EQ(dynamic_cast<APIAgent&>(**api).endpoint(), model_.url() + "/v1/messages");
  // Resets the global registry's entries, since the registered builders hold hooks whose
  // externalClients lambda captures this fixture.
  for (std::string_view id : {"api", "openai", "lmstudio"}) {
    BackendRegistry::global().set(std::string(id), {});
  }
}

}  // namespace
}  // namespace quillor
