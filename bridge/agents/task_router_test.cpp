/*
 * Tests TaskRouter with a scripted phone model and an in-memory capability index, so no phone or
 * external router is involved. FakePhoneModel records each phone call's tool name, arguments and
 * deadline and returns one scripted reply. Each router is built with a given lookup and
 * configuration, because both are fixed when the router is built. The classification tests check
 * type, tools, reason, capabilities and one expected log line per case. SelectBackendTest
 * registers a fake builder under every id in kBackendIds before each test and clears them
 * afterwards, so backend choice depends only on the priority list and the CLI paths in the
 * configuration.
 */
#include "bridge/agents/task_router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/link/bridge.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using testing::LogCapture;
using testing::TempDir;
using Strings = std::vector<std::string>;

/// Plays the phone's "model.small.generate": records each call and answers
/// with the scripted result.
struct FakePhoneModel {
  // Deadline holds what the context reported at call time, so the timeout test can compare it with
  // the caller's own deadline.
  struct Call {
    std::string tool;
    boost::json::object args;
    std::optional<Context::TimePoint> deadline;
  };
  // The default reply is a valid "chat" answer, so tests that never set a reply still get a
  // successful phone classification.
  Result<RawJson> reply = RawJson(R"({"text":"chat"})");
  std::vector<Call> calls;

  PhoneToolCaller caller() {
    return [this](const Context::Ptr& ctx, const std::string& tool,
                  const boost::json::object& args) -> Result<RawJson> {
      // The call is recorded before the reply is returned, so failing replies are counted too.
      calls.push_back({tool, args, ctx->deadline()});
      return reply;
    };
  }
  std::string prompt() const {
    // Reads the prompt of the most recent call only; at() throws if that call carried no "prompt"
    // argument.
    return calls.empty() ? "" : std::string(calls.back().args.at("prompt").as_string());
  }
};

/// The external router's capability index, as the lookup sees it.
CapabilityLookup index(std::vector<CapabilityEntry> entries) {
  // Filters by exact category and keeps the entries' order, so a category with no entries yields
  // an empty vector, which the router treats as not offered.
  return [entries = std::move(entries)](const CapabilityCategory& cat) {
    std::vector<CapabilityEntry> out;
    for (const CapabilityEntry& e : entries) {
      if (e.Category == cat) out.push_back(e);
    }
    return out;
  };
}

// Two categories are defined so tests can check that only entries of the requested category reach
// a classification.
const std::vector<CapabilityEntry> kKnowledgeTools = {
    {"notebooklm", "notebooklm_ask", "Ask a notebook", "knowledge"},
    {"notebooklm", "notebooklm_list", "List notebooks", "knowledge"},
};
const std::vector<CapabilityEntry> kImageTools = {
    {"vision", "vision_describe", "Describe an image", "image"},
    {"vision", "vision_ocr", "Read text", "image"},
};

// Takes the first vector by value and appends to that copy, leaving both constants untouched.
std::vector<CapabilityEntry> concat(std::vector<CapabilityEntry> a,
                                    const std::vector<CapabilityEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TaskRouterTest : public ::testing::Test {
 protected:
  // An empty lookup offers no category. The fake caller is passed explicitly, because
  // NewTaskRouter would put callPhoneTool in place of an empty one.
  std::shared_ptr<TaskRouter> router(CapabilityLookup caps = {}, AgentConfig cfg = {}) {
    return NewTaskRouter(*bridge_, std::move(cfg), std::move(caps), phone_.caller());
  }

  FakePhoneModel phone_;
  // The router only holds a reference to the bridge. Classification in these tests goes through
  // the fake caller instead of this bridge.
  std::shared_ptr<bridge> bridge_ = newBridge("http://127.0.0.1:9", "");
  Context::Ptr ctx_ = Context::background();
};

// Only the listed punctuation is stripped, so single quotes and a hyphen make the answer
// unreadable. Trimming happens before the quotes are stripped, so a space inside quotes survives
// and the answer fails.
TEST(NormalizeTaskType, ReadsTheModelsAnswer) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Research.\n", "research"}, {"  CHAT ", "chat"},        {"\"code\"", "code"},
      {"build!?", "build"},        {":image;", "image"},       {",System,", "system"},
      {"notes", "knowledge"},      {"Notebook.", "knowledge"}, {"knowledge", "knowledge"},
      {"weather", std::nullopt},   {"", std::nullopt},         {"...", std::nullopt},
      {"'chat'", std::nullopt},    {"chat-", std::nullopt},    {"re search", std::nullopt},
      {"\" chat\"", std::nullopt},  // the quotes go, the space inside stays
  };
  for (const auto& [answer, want] : cases) {
    // quote() makes line breaks and spaces visible in the failure message.
    EXPECT_EQ(normalizeTaskType(answer), want) << quote(answer);
  }
}

TEST_F(TaskRouterTest, ClassifiesWithThePhoneModelElseTheRules) {
  struct Case {
    std::string name;
    std::string text;
    Result<RawJson> reply;
    std::vector<CapabilityEntry> caps;
    TaskClassification want;
    std::string logLine;
  };
  // The expected tools per type are: research gets WebSearch and WebFetch, image gets Read
  // followed by the image entries' tool names in index order, system gets mac-shell, and build
  // gets none. Research lists the knowledge capability only when the lookup offers knowledge
  // entries. Extra fields in the reply are ignored. A missing text is read as an empty answer.
  const std::vector<Case> cases = {
      {"model answer with punctuation and a line break",
       "hello",
       RawJson(R"({"text":"Research.\n"})"),
       {},
       {"research", {"WebSearch", "WebFetch"}, "on-device model", {}},
       "[router] Phone model classified as \"research\": on-device model"},
      {"research offers knowledge when the router has it",
       "hello",
       RawJson(R"({"text":"research"})"),
       kKnowledgeTools,
       {"research", {"WebSearch", "WebFetch"}, "on-device model", {"knowledge"}},
       ""},
      {"notes without knowledge tools falls back to research",
       "hello",
       RawJson(R"({"text":"notes"})"),
       kImageTools,
       {"research",
        {"WebSearch", "WebFetch"},
        "on-device model (no knowledge tools, falling back to research)",
        {}},
       "[router] Phone model classified as \"research\": on-device model (no knowledge tools, "
       "falling back to research)"},
      {"notes with knowledge tools",
       "hello",
       RawJson(R"({"text":"notes"})"),
       kKnowledgeTools,
       {"knowledge", {"notebooklm_ask", "notebooklm_list"}, "on-device model", {}},
       ""},
      {"image lists Read first, then the router's image tools",
       "hello",
       RawJson(R"({"text":" \"Image\"! "})"),
       concat(kKnowledgeTools, kImageTools),
       {"image", {"Read", "vision_describe", "vision_ocr"}, "on-device model", {}},
       ""},
      {"image without image tools",
       "hello",
       RawJson(R"({"text":"image"})"),
       {},
       {"image", {"Read"}, "on-device model", {}},
       ""},
      {"system",
       "hello",
       RawJson(R"({"text":"SYSTEM"})"),
       {},
       {"system", {"mac-shell"}, "on-device model", {}},
       ""},
      {"build",
       "hello",
       RawJson(R"({"text":"build","extra":1})"),
       {},
       {"build", {}, "on-device model", {}},
       ""},
      {"unrecognised answer goes to the rules",
       "Please debug my script",
       RawJson(R"({"text":"weather"})"),
       {},
       {"code", {"mac-shell"}, "rule: code keywords", {}},
       "[router] Model returned unrecognized type: \"weather\" — using rules"},
      {"unreachable phone goes to the rules",
       "Please debug my script",
       std::unexpected(Error("HTTP request: connection refused")),
       {},
       {"code", {"mac-shell"}, "rule: code keywords", {}},
       "[router] Phone model classification failed: HTTP request: connection refused — using "
       "rules"},
      {"empty result goes to the rules",
       "what is new",
       RawJson(),
       {},
       {"research", {"WebSearch", "WebFetch"}, "rule: research keywords", {}},
       "[router] Failed to parse model response: "},
      {"text of the wrong type goes to the rules",
       "what is new",
       RawJson(R"({"text":5})"),
       {},
       {"research", {"WebSearch", "WebFetch"}, "rule: research keywords", {}},
       "[router] Failed to parse model response: "},
      {"a result that is not an object goes to the rules",
       "hi there",
       RawJson(R"("chat")"),
       {},
       {"chat", {}, "default (no rule matched)", {}},
       "[router] Failed to parse model response: "},
      {"a missing text is an unrecognised answer",
       "hi there",
       RawJson("{}"),
       {},
       {"chat", {}, "default (no rule matched)", {}},
       "[router] Model returned unrecognized type: \"\" — using rules"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    phone_.reply = tc.reply;
    phone_.calls.clear();
    LogCapture log;
    // A new router per case is needed because each case has its own capability index.
    TaskClassification got = router(index(tc.caps))->Classify(ctx_, tc.text);
    EXPECT_EQ(got.Type, tc.want.Type);
    EXPECT_EQ(got.Tools, tc.want.Tools);
    EXPECT_EQ(got.Reason, tc.want.Reason);
    EXPECT_EQ(got.Capabilities, tc.want.Capabilities);
    // Exactly one phone call in every case: a failed or unreadable answer is not retried, and the
    // rule fallback never calls the phone.
    ASSERT_EQ(phone_.calls.size(), 1u);
    EXPECT_EQ(phone_.calls[0].tool, "model.small.generate");
    // The phone model is asked for at most 20 tokens, since a single category name is expected.
    EXPECT_EQ(phone_.calls[0].args.at("max_tokens"), 20);
    // An empty logLine means the case does not check logs. Otherwise the line must appear exactly
    // once.
    if (!tc.logLine.empty()) {
      EXPECT_EQ(log.count(tc.logLine), 1) << log.text();
    }
  }
}

TEST_F(TaskRouterTest, ThePhoneModelGetsThirtySecondsAtMost) {
  const auto before = Context::SteadyClock::now();
  router()->Classify(ctx_, "hello");
  ASSERT_EQ(phone_.calls.size(), 1u);
  // ctx_ has no deadline, so the deadline seen by the phone must have been added by Classify.
  ASSERT_TRUE(phone_.calls[0].deadline.has_value());
  EXPECT_GT(*phone_.calls[0].deadline, before);
  // The upper bound is taken after the call returns, so the check holds however long Classify
  // took.
  EXPECT_LE(*phone_.calls[0].deadline, Context::SteadyClock::now() + std::chrono::seconds(30));

  // A caller's earlier deadline stays.
  auto shortCtx = Context::withTimeout(ctx_, std::chrono::seconds(2));
  // With a 2 s caller deadline, the phone sees that same deadline rather than one extended to 30
  // s.
  router()->Classify(shortCtx, "hello");
  EXPECT_EQ(phone_.calls.back().deadline, shortCtx->deadline());
}

TEST_F(TaskRouterTest, PromptNamesTheCategoriesAndCarriesAtMost300Bytes) {
  // The request text goes between quotes without escaping, so its own quotes appear unchanged.
  router()->Classify(ctx_, "Plan my \"day\"");
  EXPECT_EQ(phone_.prompt(),
            "Classify this user request into exactly one category.\n"
            "Categories: research, code, chat, image, build, system\n"
            "Reply with ONLY the category name, nothing else.\n\n"
            "Request: \"Plan my \"day\"\"");

  // Once the lookup offers knowledge entries, "knowledge" joins the category list after research,
  // and a line describing it follows the instructions.
  router(index(kKnowledgeTools))->Classify(ctx_, "x");
  EXPECT_EQ(phone_.prompt(),
            "Classify this user request into exactly one category.\n"
            "Categories: research, knowledge, code, chat, image, build, system\n"
            "Reply with ONLY the category name, nothing else.\n"
            "- knowledge: user wants to query documents, notes, notebooks, or stored knowledge"
            "\n\nRequest: \"x\"");

  std::string longText;
  // 100 copies of 10 ASCII bytes give 1000 bytes; exactly the first 300 must reach the prompt.
  for (int i = 0; i < 100; ++i) longText += "abcdefghij";
  router()->Classify(ctx_, longText);
  const std::string p = phone_.prompt();
  const std::string head = "Request: \"";
  const std::string inside = p.substr(p.find(head) + head.size());
  EXPECT_EQ(inside, longText.substr(0, 300) + "\"");

  // A cut that would split a character keeps the whole characters only.
  const std::string multi = std::string(299, 'a') + "\xC3\xA9" + "tail";  // 'é' at 299..300
  router()->Classify(ctx_, multi);
  const std::string q = phone_.prompt();
  EXPECT_EQ(q.substr(q.find(head) + head.size()), std::string(299, 'a') + "\"");
  // isValidUtf8 checks that the whole prompt stays valid UTF-8 after the cut.
  EXPECT_TRUE(isValidUtf8(q));
}

TEST_F(TaskRouterTest, KeywordRules) {
  // The phone always fails here, so every case is decided by the keyword rules.
  phone_.reply = std::unexpected(Error("offline"));
  struct Case {
    std::string text;
    std::string type;
    std::string reason;
  };
  // Several spaces between "make a" and "app" still match, but "createapp" does not. "summarize"
  // is a knowledge keyword that turns into research when no knowledge tools exist. Invalid UTF-8
  // in the text does not stop the research rule from matching "news".
  const std::vector<Case> cases = {
      {"Create an app for my shopping list", "build", "rule: build keywords"},
      {"make a   app please", "build", "rule: build keywords"},
      {"createapp", "chat", "default (no rule matched)"},
      {"What's the weather", "research", "rule: research keywords"},
      {"WHAT IS a monad", "research", "rule: research keywords"},
      {"search for the bug", "research", "rule: research keywords"},  // earlier rule wins
      {"Please debug my script", "code", "rule: code keywords"},
      {"I am testing things", "chat", "default (no rule matched)"},  // whole words only
      {"take a PHOTO", "image", "rule: image keywords"},
      {"what do you see", "image", "rule: image keywords"},
      {"design a logo", "build", "rule: build keywords"},
      {"kill that process", "system", "rule: system keywords"},
      {"list my folders", "system", "rule: system keywords"},
      {"summarize my week", "research",
       "rule: knowledge keywords (no knowledge tools, falling back to research)"},
      {"hello there, how are you?", "chat", "default (no rule matched)"},
      {"", "chat", "default (no rule matched)"},
      {"caf\xC3\xA9 \xFF\xFE news", "research", "rule: research keywords"},  // invalid UTF-8
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    TaskClassification got = router()->Classify(ctx_, tc.text);
    EXPECT_EQ(got.Type, tc.type);
    EXPECT_EQ(got.Reason, tc.reason);
  }

  LogCapture log;
  // classifyRuleBased logs the matched rule's own type (knowledge) before the fallback turns it
  // into research.
  EXPECT_EQ(router()->classifyRuleBased("from my notes").Type, "research");
  EXPECT_EQ(log.count("[router] Rule-based classification: knowledge (knowledge keywords)"), 1)
      << log.text();
  // With knowledge entries offered, the knowledge type stays, and its tools are the entries' tool
  // names in index order.
  TaskClassification k = router(index(kKnowledgeTools))->classifyRuleBased("from my notes");
  EXPECT_EQ(k.Type, "knowledge");
  EXPECT_EQ(k.Tools, (Strings{"notebooklm_ask", "notebooklm_list"}));
  EXPECT_EQ(k.Reason, "rule: knowledge keywords");
  router()->classifyRuleBased("nothing to see");
  EXPECT_EQ(log.count("[router] Defaulting to chat classification"), 1) << log.text();
}

TEST_F(TaskRouterTest, NoPhoneCallerMeansRulesOnly) {
  // The constructor is used directly because NewTaskRouter would substitute callPhoneTool for the
  // empty caller. The empty caller counts as a failed phone call, which is logged, and then the
  // rules decide.
  TaskRouter r(*bridge_, AgentConfig{}, {}, {});
  LogCapture log;
  EXPECT_EQ(r.Classify(ctx_, "debug it").Type, "code");
  EXPECT_EQ(log.count("[router] Phone model classification failed: "), 1) << log.text();
}

// Does nothing when handling messages. Name returns the id it was built under, so a test can tell
// which builder produced it.
class FakeBackend : public AgentBackend {
 public:
  explicit FakeBackend(std::string name) : name_(std::move(name)) {}
  Status HandleMessage(const Context::Ptr&, const std::string&, const std::string&) override {
    return {};
  }
  Result<std::string> HandleSync(const Context::Ptr&, const std::string&,
                                 const std::string&) override {
    return std::string();
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class SelectBackendTest : public TaskRouterTest {
 protected:
  // Replaces the builder of every known id with one returning a FakeBackend. The "[agent]" and
  // "not found" lines in the test come from outside these builders.
  void SetUp() override {
    for (std::string_view id : kBackendIds) {
      registerBackendBuilder(
          std::string(id),
          [id](bridge&, const AgentConfig&) -> Result<std::shared_ptr<AgentBackend>> {
            return std::make_shared<FakeBackend>(std::string(id));
          });
    }
  }
  void TearDown() override {
    // Sets an empty builder under each id, so later tests in the same process do not receive these
    // fakes.
    for (std::string_view id : kBackendIds) BackendRegistry::global().set(std::string(id), {});
  }

  AgentConfig config(Strings priority) {
    AgentConfig c;
    c.BackendPriority = std::move(priority);
    // The Claude CLI path names a file in the temporary directory that is never created, so
    // claude-cli is always skipped here.
    c.ClaudeCLIPath = dir_.file("claude");
    return c;
  }
  std::string exe(const std::string& name) {
    const std::string p = dir_.file(name);
    testing::writeFile(p, "#!/bin/sh\n", 0755);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  TempDir dir_;
};

TEST_F(SelectBackendTest, WalksTheStoredListInOrder) {
  const TaskClassification chat{"chat", {}, "x", {}};
  {
    LogCapture log;
    // When no entry can be built, the result is null and only the skip lines are logged.
    EXPECT_EQ(router({}, config({"claude-cli"}))->SelectBackend(chat), nullptr);
    EXPECT_EQ(log.messages(),
              (Strings{"[router] Skipping \"claude-cli\": Claude CLI not found at \"" +
                       dir_.file("claude") + "\""}));
  }
  {
    LogCapture log;
    AgentConfig cfg = config({"Codex", "bogus"});
    EXPECT_EQ(router({}, cfg)->SelectBackend(chat), nullptr);
    // Skips are logged in list order, with each name exactly as stored, including its capitals.
    EXPECT_EQ(log.messages(), (Strings{"[router] Skipping \"Codex\": Codex CLI not found at \"\"",
                                       "[router] Skipping \"bogus\": unknown backend \"bogus\""}));
  }
  {
    LogCapture log;
    AgentConfig cfg = config({"Codex", "bogus"});
    // Only an executable file at the Codex path lets the "Codex" entry build. The selection log
    // then names the stored "Codex", while the backend itself reports "codex".
    cfg.CodexCLIPath = exe("codex");
    auto backend = router({}, cfg)->SelectBackend({"code", {"mac-shell"}, "x", {}});
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->Name(), "codex");
    EXPECT_EQ(log.messages(),
              (Strings{"[agent] Using Codex CLI backend (path=" + cfg.CodexCLIPath + ")",
                       "[router] Selected backend \"Codex\" for code task (user priority)"}));
  }
  {
    // Tools and capabilities do not influence the choice.
    AgentConfig cfg = config(parseBackendPriority("", ""));
    auto r = router(index(kKnowledgeTools), cfg);
    auto a = r->SelectBackend({"research", {"WebSearch"}, "x", {"knowledge"}});
    auto b = r->SelectBackend(chat);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Name(), "lmstudio");
    EXPECT_EQ(b->Name(), "lmstudio");
    EXPECT_NE(a.get(), b.get());  // a fresh backend per call
  }
}

}  // namespace
}  // namespace quillor
