/*
 * Tests OpenAIAgent and LMStudioAgent against a fake phone and a fake chat-completions server,
 * checking the request bodies the agent sends, the tool calls it passes to the phone, the replies
 * and progress it reports back, and its log lines. The fixture builds a bridge to the fake phone
 * on a fake clock, with HOME pointed at a temporary directory. The small `at` helper lets
 * assertions walk nested JSON without throwing. Separate tests cover the 25-call cap, failures
 * that are never retried, parseToolArguments on its own, and the one-shot HandleSync path.
 */
#include "bridge/agents/openai_agent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "tests/support/fake_agent_phone.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_openai.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentPhone;
using testing::FakeOpenAI;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
namespace json = boost::json;

// One tool carries an input_schema and one has none; the second is expected to be sent with
// kFallbackInputSchema as its parameters.
constexpr std::string_view kPhoneTools = R"([
  {"name":"hardware.permissions.request","description":"Ask for a permission",
   "input_schema":{"type":"object","properties":{"kind":{"type":"string"}}}},
  {"name":"device.screenshot","description":"Take a screenshot"}
])";

// Returns the member, or a static null value when `v` is not an object or lacks the key, so
// chained lookups such as at(at(x, "function"), "name") never throw; the reference stays valid
// because it points either into `v` or at the static.
const json::value& at(const json::value& v, std::string_view key) {
  static const json::value kNull;
  const json::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m ? *m : kNull;
}

class OpenAIAgentTest : public ::testing::Test {
 protected:
  // Points HOME at a temporary directory, so anything the code reads or writes under HOME stays
  // inside the test.
  OpenAIAgentTest() { env_.set("HOME", home_.path()); }

  ModelApiHooks hooks(Context::Duration timeout = kModelExchangeTimeout) {
    ModelApiHooks h;
    // These instructions open the system message, followed by a blank line and the phone's summary
    // (checked in the first test).
    h.instructions = "# Guide";
    h.exchangeTimeout = timeout;
    return h;
  }

  std::unique_ptr<OpenAIAgent> openai(FakeOpenAI& model, ModelApiHooks h) {
    // The base URL ends in "/v1//" on purpose: the fake listens only on /v1/chat/completions, so a
    // run with no violations shows the trailing slashes are dropped before /chat/completions is
    // added.
    return std::make_unique<OpenAIAgent>(*b_, "sk-o", "gpt-test", model.url() + "/v1//", h);
  }

  TempDir home_;
  ScopedEnv env_;
  FakeClock clock_;
  FakeAgentPhone phone_;
  std::shared_ptr<bridge> b_ = newBridge(phone_.url(), "", clock_);
  Context::Ptr ctx_ = Context::background();
};

TEST_F(OpenAIAgentTest, RunsAPhoneTaskEndToEnd) {
  LogCapture log;
  phone_.setTools(std::string(kPhoneTools));
  phone_.setSummary("User likes blue.");
  phone_.setResult("hardware.permissions.request", R"({"granted":true})");
  phone_.setResult("device.screenshot", "");  // no result at all
  FakeOpenAI model("/v1/chat/completions", "sk-o");
  // The first reply asks for four tool calls whose arguments are JSON strings holding JSON: c1 a
  // valid object, c2 an unknown tool, c3 an empty string, c4 an array; the second reply ends with
  // finish reason "length".
  model.script({
      FakeOpenAI::message("Working on it",
                          {{"c1", "hardware_permissions_request", R"("{\"kind\":\"camera\"}")"},
                           {"c2", "no_such_tool", R"("{}")"},
                           {"c3", "device_screenshot", R"("")"},
                           {"c4", "device_screenshot", R"("[1]")"}},
                          "tool_calls"),
      FakeOpenAI::message("Done!", {}, "length"),
  });

  ASSERT_TRUE(openai(model, hooks())->HandleMessage(ctx_, "task-1", "Build me an app"));
  EXPECT_EQ(model.violations(), std::vector<std::string>{});

  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(at(bodies[0], "model"), "gpt-test");
  const json::array& msgs0 = at(bodies[0], "messages").get_array();
  ASSERT_EQ(msgs0.size(), 2u);
  // The system message joins the hook instructions and the phone summary with a blank line between
  // them.
  EXPECT_EQ(toJson(msgs0[0]),
            toJson(json::object{{"role", "system"}, {"content", "# Guide\n\nUser likes blue."}}));
  EXPECT_EQ(at(msgs0[1], "content"), json::value(agentTaskPrompt("task-1", "Build me an app")));
  const json::array& tools = at(bodies[0], "tools").get_array();
  ASSERT_EQ(tools.size(), 2u);
  // Dotted phone tool names are sent to the model with underscores in place of the dots.
  EXPECT_EQ(at(at(tools[0], "function"), "name"), "hardware_permissions_request");
  EXPECT_EQ(toJson(at(at(tools[1], "function"), "parameters")), kFallbackInputSchema);

  // One tool message per call, in order, with its id.
  const json::array& msgs1 = at(bodies[1], "messages").get_array();
  // Seven messages: system, user, the assistant turn carrying the tool calls, then the four tool
  // results from index 3 on.
  ASSERT_EQ(msgs1.size(), 7u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"c1", R"({"granted":true})"},
      {"c2", "Error: unknown tool: no_such_tool"},
      {"c3", "(empty result)"},
      {"c4", "Error: parse tool arguments: json: cannot unmarshal array into an object"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(at(msgs1[3 + i], "role"), "tool");
    EXPECT_EQ(at(msgs1[3 + i], "tool_call_id"), json::value(want[i].first));
    EXPECT_EQ(at(msgs1[3 + i], "content"), json::value(want[i].second));
  }

  const auto perm = phone_.calls("hardware.permissions.request");
  ASSERT_EQ(perm.size(), 1u);
  // The double-encoded argument reaches the phone decoded into a plain object.
  EXPECT_EQ(perm[0].args, (json::object{{"kind", "camera"}}));
  // The model asked for a screenshot twice, but c4's array argument fails to parse and never
  // reaches the phone; c3's empty string becomes an empty object.
  ASSERT_EQ(phone_.calls("device.screenshot").size(), 1u);
  EXPECT_TRUE(phone_.calls("device.screenshot")[0].args.empty());
  const auto replies = phone_.calls("control.chat_reply");
  ASSERT_EQ(replies.size(), 1u);  // "Working on it" is not delivered
  // A reply that stops for "length" is still delivered as the final chat reply.
  EXPECT_EQ(replies[0].args.at("text"), "Done!");
  ASSERT_EQ(phone_.calls("control.task_progress").size(), 1u);
  // One progress step per tool round: two model calls make exactly one round.
  EXPECT_EQ(phone_.calls("control.task_progress")[0].args.at("step"), "Completed tool round 1");

  const auto req = model.requests().front();
  EXPECT_EQ(req.header("authorization"), "Bearer sk-o");
  EXPECT_EQ(log.count("[agent:openai] Loaded 2 tools from phone"), 1);
  // The token figures come from the fake's reply; the tool call count is the four calls from the
  // first reply.
  EXPECT_EQ(log.count("[agent:openai] Finish reason: tool_calls, tokens: 12 in / 3 out, "
                      "tool_calls: 4"),
            1);
  // Logged twice although the phone saw one call, so this line is written before the arguments are
  // parsed.
  EXPECT_EQ(log.count("[agent:openai] Calling phone tool: device_screenshot -> device.screenshot"),
            2);
  EXPECT_EQ(log.count("[agent:openai] Tool no_such_tool failed: unknown tool: no_such_tool"), 1);
  // Iterations count model calls: here two.
  EXPECT_EQ(log.count("[agent:openai] Task task-1 completed after 2 iterations"), 1);
}

TEST_F(OpenAIAgentTest, LMStudioWithoutKeyOrTools) {
  LogCapture log;
  // A fake with no expected key, so the agent must run without one.
  FakeOpenAI model("/v1/chat/completions", std::nullopt);
  model.script({FakeOpenAI::message(std::nullopt)});
  // A base URL with a trailing slash still gives exactly one /v1/chat/completions path, as the
  // endpoint check below shows.
  LMStudioAgent agent(*b_, model.url() + "/", "local-model", "", hooks());
  EXPECT_EQ(agent.Name(), "lmstudio");
  EXPECT_EQ(agent.endpoint(), model.url() + "/v1/chat/completions");

  ASSERT_TRUE(agent.HandleMessage(ctx_, "t", "hi"));
  EXPECT_EQ(model.violations(), std::vector<std::string>{});
  const auto bodies = model.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(at(bodies[0], "model"), "local-model");
  // With no phone tools loaded, the body leaves the tools member out entirely instead of sending
  // an empty array.
  EXPECT_FALSE(bodies[0].as_object().contains("tools"));
  // A reply with null content finishes the task after one call without any chat reply.
  EXPECT_TRUE(phone_.calls("control.chat_reply").empty());
  EXPECT_EQ(log.count("[agent:lmstudio] Task t completed after 1 iterations"), 1);

  // With a key it is sent.
  FakeOpenAI keyed("/v1/chat/completions", "lm-key");
  keyed.script({FakeOpenAI::message("hello")});
  // The URL has no trailing slash this time; the same /v1/chat/completions endpoint is expected.
  LMStudioAgent withKey(*b_, keyed.url(), "local-model", "lm-key", hooks());
  ASSERT_TRUE(withKey.HandleMessage(ctx_, "t2", "hi"));
  EXPECT_EQ(keyed.violations(), std::vector<std::string>{});
  EXPECT_EQ(phone_.calls("control.chat_reply").size(), 1u);
}

TEST_F(OpenAIAgentTest, FailedModelCallsAreReportedAndNeverRetried) {
  // A 300-character error body is cut to its first 200 characters followed by "...", as the 503
  // case expects.
  const std::string longBody(300, 'e');
  struct Case {
    FakeOpenAI::Reply reply;
    std::string error;
    bool prefixOnly = false;
  };
  const std::vector<Case> cases = {
      {FakeOpenAI::Reply{429, "slow down"}, "API error 429: slow down"},
      {FakeOpenAI::Reply{503, longBody}, "API error 503: " + std::string(200, 'e') + "..."},
      {FakeOpenAI::Reply{200, R"({"choices":[]})"}, "empty choices in response"},
      // A repeated key: the typed and the raw reading both take the last one.
      {FakeOpenAI::Reply{200, R"({"choices":0,"Choices":[{"message":{"tool_calls":[{}]}}],)"
                              R"("choices":[]})"},
       "empty choices in response"},
      {FakeOpenAI::Reply{200, "<html>"}, "parse API response: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    FakeAgentPhone phone;
    auto b = newBridge(phone.url(), "", clock_);
    // Served at /chat/completions with a bare base URL: the OpenAI agent appends only
    // /chat/completions and no /v1.
    FakeOpenAI model("/chat/completions", "sk-o");
    model.script({c.reply});
    OpenAIAgent agent(*b, "sk-o", "gpt-test", model.url(), hooks());
    auto st = agent.HandleMessage(ctx_, "t", "hi");
    ASSERT_FALSE(st);
    if (c.prefixOnly) {
      EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
    } else {
      EXPECT_EQ(st.error().message(), c.error);
    }
    // Exactly one request per case: a failed call is never retried.
    EXPECT_EQ(model.bodies().size(), 1u);
    const auto updates = phone.calls("control.task_update");
    ASSERT_EQ(updates.size(), 1u);
    // The phone gets a single task_update whose error is the agent's error prefixed with "API call
    // failed: ".
    EXPECT_EQ(updates[0].args.at("error"), json::value("API call failed: " + st.error().message()));
  }
  // No sleeps on the fake clock across all cases, so no backoff was attempted.
  EXPECT_TRUE(clock_.sleeps().empty());

  // The tool list fails: nothing is sent anywhere.
  phone_.setToolsListReply("not json");
  FakeOpenAI model("/chat/completions", "sk-o");
  auto st = openai(model, hooks())->HandleMessage(ctx_, "t", "hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(model.bodies().empty());
  // Not even a task_update reaches the phone when the tool list cannot be read.
  EXPECT_TRUE(phone_.calls().empty());

  // The agent's own time-out bounds an exchange.
  phone_.setTools("[]");
  FakeOpenAI slow("/v1/chat/completions", "sk-o");
  slow.script({FakeOpenAI::Reply{200, "", 0ms, true}});
  // The context would allow 1200s, but the hook's 300ms exchange timeout ends the request, which
  // surfaces as an "HTTP request: " error.
  st = openai(slow, hooks(300ms))->HandleMessage(Context::withTimeout(ctx_, 1200s), "t", "hi");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("HTTP request: ")) << st.error().message();
}

TEST_F(OpenAIAgentTest, StopsAfterTwentyFiveModelCalls) {
  LogCapture log;
  phone_.setTools(std::string(kPhoneTools));
  FakeOpenAI model("/v1/chat/completions", "sk-o");
  // This single scripted reply always asks for another tool call, so only the iteration cap can
  // end the task.
  model.script(
      {FakeOpenAI::message(std::nullopt, {{"c", "device_screenshot", R"("{}")"}}, "tool_calls")});
  ASSERT_TRUE(openai(model, hooks())->HandleMessage(ctx_, "t", "hi"));
  EXPECT_EQ(model.violations(), std::vector<std::string>{});
  EXPECT_EQ(model.bodies().size(), 25u);
  const auto steps = phone_.calls("control.task_progress");
  // Each of the 25 model calls completes a tool round, and hitting the cap sends no chat reply.
  ASSERT_EQ(steps.size(), 25u);
  EXPECT_EQ(steps.back().args.at("step"), "Completed tool round 25");
  EXPECT_TRUE(phone_.calls("control.chat_reply").empty());
  EXPECT_EQ(log.count("[agent:openai] Task t reached max iterations"), 1);
}

// Empty text and "null" give an empty object, as does a JSON string holding nothing; a JSON string
// is decoded a second time. Errors at the outer level say "parse tool input", while errors inside
// a string's contents say "parse tool arguments", so the prefix shows which level failed.
TEST(ParseToolArguments, AcceptsObjectsAndTextsHoldingThem) {
  const json::object kv{{"a", 1}};
  struct Case {
    std::string raw;
    std::optional<json::object> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", json::object{}, ""},
      {"null", json::object{}, ""},
      {R"({"a":1})", kv, ""},
      {R"("{\"a\":1}")", kv, ""},
      {R"("")", json::object{}, ""},
      {R"("[1]")", std::nullopt,
       "parse tool arguments: json: cannot unmarshal array into an object"},
      {R"("{bad")", std::nullopt, "parse tool arguments: "},
      {"[1]", std::nullopt, "parse tool input: json: cannot unmarshal array into an object"},
      {"{bad", std::nullopt, "parse tool input: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    auto got = parseToolArguments(c.raw);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

TEST_F(OpenAIAgentTest, HandleSync) {
  FakeOpenAI model("/v1/chat/completions", "sk-o");
  // One agent serves every case; the script is replaced on each pass and bodies().back() is the
  // request that pass made.
  auto agent = openai(model, hooks());
  struct Case {
    std::string system;
    FakeOpenAI::Reply reply;
    std::string want;
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"", FakeOpenAI::message("Hi there"), "Hi there"},
      {"Be brief.", FakeOpenAI::message(std::nullopt), ""},
      {"", FakeOpenAI::Reply{200, R"({"choices":[]})"}, "empty choices in response", true},
      {"", FakeOpenAI::Reply{500, "boom"}, "API error 500: boom", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    model.script({c.reply});
    auto got = agent->HandleSync(ctx_, "Say hi", c.system);
    if (c.fails) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    const json::value body = model.bodies().back();
    // An empty system prompt is replaced by this default text.
    const std::string system = c.system.empty() ? "You are a helpful assistant." : c.system;
    // A sync request carries only the model and the two messages: no tools member.
    EXPECT_EQ(
        toJson(body),
        toJson(json::object{{"model", "gpt-test"},
                            {"messages", json::array{
                                             json::object{{"role", "system"}, {"content", system}},
                                             json::object{{"role", "user"}, {"content", "Say hi"}},
                                         }}}));
  }
  EXPECT_EQ(model.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillor
