/*
 * Tests the app builder's helpers and whole builds against a scripted agent backend and a fake
 * phone. ScriptedBackend returns its answers in order, records each call's prompt, system text and
 * deadline, and advances a shared FakeClock by a fixed amount per call, so the elapsed times in
 * summaries are exact. runBuild creates a fresh clock, bridge, backend and AppBuilder for each run
 * and collects the result, progress reports, backend calls and the phone's deploy calls. The
 * helper tests pin exact failure texts and encodings; the build tests pin prompts, retries,
 * progress order and deadlines.
 */
#include "bridge/apps/app_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "tests/support/fake_agent_phone.h"
#include "tests/support/fake_clock.h"
#include "tests/support/log_capture.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgentPhone;
using testing::LogCapture;

namespace json = boost::json;

// ---- Documents ---------------------------------------------------------------------

constexpr std::string_view kSpec = R"({
  "manifest": {"specId": "habit_tracker", "title": "Habit Tracker", "version": "1.0.0",
               "estimatedComplexity": "low", "tags": ["health"], "unknownMember": 7},
  "agent": {"objective": "Track daily habits", "constraints": ["one file"],
            "phases": [{"id": 1, "name": "Core", "deliverables": ["list"], "contracts": []},
                       {"id": 2, "name": "Stats"}]},
  "qa": {"stack": "html", "defaults": {"theme": "bright"}},
  "security": {"toolAllowlist": ["storageGet"]},
  "backend": {"nativeBridges": [{"name": "storagePut"}], "externalApis": "none"},
  "screens": [{"id": "home", "purpose": "main", "layout": "column"}],
  "dataModel": {"stateKeys": [{"key": "habits"}]}
})";

// A stage-2 document; `appId` is deliberately not the spec id.
json::object deployDoc() {
  // The initial screen "home" is the second entry, so the check must search past the first screen.
  // The html holds "<" and "&" to show how escaping affects the compact encoding. "policy" shows
  // that members beyond the required ones are kept.
  return json::object{
      {"specVersion", "1"},
      {"appId", "FROM_SPEC_MANIFEST"},
      {"initialScreen", "home"},
      {"meta", json::object{{"name", "Habit Tracker"}, {"description", "d"}, {"version", "1.0.0"}}},
      {"screens", json::array{json::object{{"id", "settings"}},
                              json::object{{"id", "home"},
                                           {"root", json::object{{"type", "webview"},
                                                                 {"html", "<p>a & b</p>"}}}}}},
      {"policy", json::object{{"dataPolicy", "local-only"}}}};
}

// Encodes an object with toJson's default options. This is the usual way a test turns a document
// into the text a backend would answer.
std::string text(const json::object& o) { return toJson(json::value(o)); }

// ---- A backend answering from a script ---------------------------------------------

class ScriptedBackend : public AgentBackend {
 public:
  // One recorded backend call. The deadline is the one seen on the context the builder passed in,
  // which lets tests check the per-stage timeout against the caller's deadline.
  struct Call {
    std::string prompt;
    std::string system;
    std::optional<Context::TimePoint> deadline;
  };

  // Answers are consumed in call order, one per call. A failed Result in the list plays a backend
  // error.
  ScriptedBackend(FakeClock& clock, std::vector<Result<std::string>> answers)
      : clock_(clock), answers_(std::move(answers)) {}

  // Builds only use HandleSync, so this fails in case anything calls it.
  Status HandleMessage(const Context::Ptr&, const std::string&, const std::string&) override {
    return fail("not used");
  }
  // Records the call, then advances the fake clock by perCall, so each call costs a fixed time.
  // For example, two calls at 34s each make a build report 68s, which the summary writes as
  // "1m8s".
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back({prompt, system, ctx->deadline()});
    clock_.advance(perCall);
    // calls_ already includes this call, so once the calls outnumber the scripted answers, every
    // further call fails with "no more answers". A build that makes an unplanned extra call
    // therefore fails visibly instead of reusing an answer.
    if (calls_.size() > answers_.size()) return fail("no more answers");
    return answers_[calls_.size() - 1];
  }
  std::string Name() const override { return "scripted"; }

  // Returns a copy taken under the lock, so a test can read it while nothing else holds a
  // reference into calls_.
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

  /// How long each call takes on the fake clock.
  Clock::Duration perCall = 34s;

 private:
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<Result<std::string>> answers_;
  std::vector<Call> calls_;
};

// The defaulted equality lets whole vectors of reports be compared in one EXPECT_EQ, which checks
// order as well as content.
struct Progress {
  std::string stage, step, detail;
  bool operator==(const Progress&) const = default;
};

// result starts as an empty successful string and is always overwritten by Build's result.
struct BuildRun {
  Result<std::string> result = std::string();
  std::vector<Progress> progress;
  std::vector<ScriptedBackend::Call> calls;
  std::vector<FakeAgentPhone::ToolCall> deployed;
};

// Each run gets its own FakeClock, so elapsed times start from zero. The bridge is pointed at the
// fake phone, and the phone's "ui.set_active_spec" calls are read back after Build returns.
BuildRun runBuild(std::vector<Result<std::string>> answers, FakeAgentPhone& phone,
                  Context::Ptr ctx = Context::background()) {
  FakeClock clock;
  auto b = newBridge(phone.url(), "", clock);
  auto agent = std::make_shared<ScriptedBackend>(clock, std::move(answers));
  AppBuilder builder(*b, agent);
  BuildRun run;
  run.result = builder.Build(
      ctx, "Habits", "track my habits",
      [&](const std::string& stage, const std::string& step, const std::string& detail) {
        run.progress.push_back({stage, step, detail});
      });
  run.calls = agent->calls();
  run.deployed = phone.calls("ui.set_active_spec");
  return run;
}

// ---- extractJSON ---------------------------------------------------------------------

TEST(ExtractJSON, FindsTheObjectInsideTheAnswer) {
  // Cases in order: a trimmed answer starting with "{" is returned whole, trailing prose included.
  // Next come a json fence, a bare fence with trimmed padding, and the span from the first "{" to
  // the last "}". With two fenced blocks, the result runs from the first "{" to the last "}"
  // across both blocks. Text with no braces, or with "}" before "{", comes back trimmed only.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  {\"a\":1} trailing\n", "{\"a\":1} trailing"},
      {"Here it is:\n```json\n{\"a\":{\"b\":2}}\n```\nEnjoy!", "{\"a\":{\"b\":2}}"},
      {"```\n  {\"a\":1}  \n```", "{\"a\":1}"},
      {"Sure! The spec is {\"a\":[1,2]} and that is all.", "{\"a\":[1,2]}"},
      {"```json {\"x\":1}``` and ```json {\"y\":2}```", "{\"x\":1}``` and ```json {\"y\":2}"},
      {"no braces here  ", "no braces here"},
      {"} backwards {", "} backwards {"},
  };
  for (const Case& c : cases) EXPECT_EQ(extractJSON(c.in), c.out) << c.in;
}

// ---- validateQuillorSpec -------------------------------------------------------------

TEST(ValidateQuillorSpec, DecodesAndPrefixesTheSpecId) {
  // kSpec lacks the "custom." prefix and has an undeclared member, a second phase with no
  // deliverables, and externalApis as a text. All of these decode. The text survives untouched
  // because the backend members are kept as raw JSON.
  auto spec = validateQuillorSpec(kSpec);
  ASSERT_TRUE(spec) << spec.error().message();
  EXPECT_EQ(spec->Manifest.SpecID, "custom.habit_tracker");
  EXPECT_EQ(spec->Manifest.Title, "Habit Tracker");
  EXPECT_EQ(spec->Manifest.Complexity, "low");
  ASSERT_EQ(spec->Agent.Phases.size(), 2u);
  EXPECT_EQ(spec->Agent.Phases[1].ID, 2);
  EXPECT_EQ(spec->Screens.size(), 1u);
  EXPECT_EQ(spec->Backend.ExternalAPIs, json::value("none"));

  // The prefix test is case-sensitive: "Custom.habits" does not start with "custom.", so a second
  // prefix is added.
  auto prefixed = validateQuillorSpec(
      R"({"manifest":{"specId":"Custom.habits","title":"T"},"agent":{"objective":"o",
          "phases":[{"id":1}]},"screens":[{"id":"s"}]})");
  ASSERT_TRUE(prefixed) << prefixed.error().message();
  EXPECT_EQ(prefixed->Manifest.SpecID, "custom.Custom.habits");
}

TEST(ValidateQuillorSpec, RefusesWhatCannotBeBuilt) {
  // A valid agent and screens tail, so each case below changes only the manifest.
  const std::string ok = R"("agent":{"objective":"o","phases":[{"id":1}]},"screens":[{"id":"s"}])";
  struct Case {
    std::string json;
    std::string error;  // exact, or the prefix when it ends with "..."
  } cases[] = {
      {"{not json", "invalid JSON: ..."},
      {"[1,2]", "invalid JSON: ..."},
      {R"({"manifest":{"specId":"a","title":"T"},"agent":{"objective":"o","phases":[{"id":"1"}]},
           "screens":[{"id":"s"}]})",
       "invalid JSON: ..."},
      {R"({"manifest":{"specId":"a","title":"T","tags":"x"},)" + ok + "}", "invalid JSON: ..."},
      {R"({"manifest":{"specId":"a"},)" + ok + "}", "missing manifest.title"},
      {R"({"manifest":{"title":"T"},)" + ok + "}", "missing manifest.specId"},
      {R"({"manifest":{"specId":"a","title":"T"},"agent":{"phases":[{"id":1}]},"screens":[{}]})",
       "missing agent.objective"},
      {R"({"manifest":{"specId":"a","title":"T"},"agent":{"objective":"o"},"screens":[{}]})",
       "missing agent.phases"},
      {R"({"manifest":{"specId":"a","title":"T"},"agent":{"objective":"o","phases":[{"id":1}]},
           "screens":[]})",
       "missing screens"},
      {"null", "missing manifest.title"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto spec = validateQuillorSpec(c.json);
    ASSERT_FALSE(spec);
    // A trailing "..." marks a prefix match, because the decoder's own message follows "invalid
    // JSON: ".
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(spec.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << spec.error().message();
    } else {
      EXPECT_EQ(spec.error().message(), c.error);
    }
  }
}

// ---- validateDeploySpec --------------------------------------------------------------

TEST(ValidateDeploySpec, SetsTheAppIdAndSortsMembers) {
  auto doc = validateDeploySpec(text(deployDoc()), "custom.habit_tracker");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->at("appId"), json::value("custom.habit_tracker"));
  EXPECT_EQ(compactSpecJSON(*doc),
            R"({"appId":"custom.habit_tracker","initialScreen":"home","meta":{"description":"d",)"
            R"("name":"Habit Tracker","version":"1.0.0"},"policy":{"dataPolicy":"local-only"},)"
            R"("screens":[{"id":"settings"},{"id":"home","root":{"html":"\u003cp\u003ea \u0026 )"
            R"(b\u003c/p\u003e","type":"webview"}}],"specVersion":"1"})");
}

TEST(ValidateDeploySpec, ChecksTheRequiredMembers) {
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string error;  // empty: passes
  };
  // Rules shown by these cases: a null member counts as present; meta is checked before screens;
  // meta.version may be a number but not an empty text; screens must be an array. When
  // initialScreen is not a text, the screens are not searched. Entries that are not objects are
  // skipped in the search. An appId of any type is overwritten.
  const std::vector<Case> cases = {
      {"a null member is present", [](json::object& d) { d["specVersion"] = nullptr; }, ""},
      {"missing specVersion", [](json::object& d) { d.erase("specVersion"); },
       "missing required field: specVersion"},
      {"missing screens and meta: meta first",
       [](json::object& d) {
         d.erase("screens");
         d.erase("meta");
       },
       "missing required field: meta"},
      {"meta not an object", [](json::object& d) { d["meta"] = json::array{}; },
       "meta must be an object"},
      {"meta.version a number passes",
       [](json::object& d) { d["meta"].as_object()["version"] = 1; }, ""},
      {"meta.version empty", [](json::object& d) { d["meta"].as_object()["version"] = ""; },
       "missing meta.version"},
      {"meta.name missing", [](json::object& d) { d["meta"].as_object().erase("name"); },
       "missing meta.name"},
      {"screens empty", [](json::object& d) { d["screens"] = json::array{}; },
       "screens must be a non-empty array"},
      {"screens an object",
       [](json::object& d) {
         d["screens"] = json::object{{"id", "home"}};
       },
       "screens must be a non-empty array"},
      {"initial screen not listed", [](json::object& d) { d["initialScreen"] = "main"; },
       "initialScreen \"main\" not found in screens array"},
      {"initial screen not a text",
       [](json::object& d) {
         d["initialScreen"] = 5;
         d["screens"] = json::array{1, json::object{{"id", 7}}};
       },
       ""},
      {"screens that are not objects are skipped",
       [](json::object& d) {
         d["screens"] = json::array{"home", nullptr};
       },
       "initialScreen \"home\" not found in screens array"},
      {"an appId of another type is replaced", [](json::object& d) { d["appId"] = 3; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object d = deployDoc();
    c.change(d);
    auto doc = validateDeploySpec(text(d), "custom.x");
    if (c.error.empty()) {
      ASSERT_TRUE(doc) << doc.error().message();
      EXPECT_EQ(doc->at("appId"), json::value("custom.x"));
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
    }
  }
  // Input that is not an object fails as invalid JSON, except "null". "null" is read as an empty
  // document and fails on the first required member, specVersion.
  for (std::string bad : {"[1]", "\"text\"", "{", "null"}) {
    auto doc = validateDeploySpec(bad, "custom.x");
    ASSERT_FALSE(doc) << bad;
    const std::string want =
        bad == "null" ? "missing required field: specVersion" : "invalid JSON: ";
    EXPECT_TRUE(doc.error().message().starts_with(want)) << doc.error().message();
  }
}

// base is the compact size with an empty pad, so a pad of kMaxDeploySpecBytes - base characters
// lands exactly on the limit. The input is encoded with other options here, yet only its compact
// re-encoding is measured.
TEST(ValidateDeploySpec, MeasuresTheCompactEscapedEncoding) {
  json::object d = deployDoc();
  d["appId"] = "custom.x";
  d["pad"] = "";
  const size_t base = compactSpecJSON(*validateDeploySpec(text(d), "custom.x")).size();
  d["pad"] = std::string(kMaxDeploySpecBytes - base, 'a');
  // A size equal to the limit passes; only sizes above it fail.
  auto exact = validateDeploySpec(toJson(json::value(d), {false, false, "  "}), "custom.x");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(compactSpecJSON(*exact).size(), kMaxDeploySpecBytes);

  // One more pad byte makes the compact size 2097152 + 1 = 2097153, which the message reports.
  d["pad"] = std::string(kMaxDeploySpecBytes - base + 1, 'a');
  auto over = validateDeploySpec(text(d), "custom.x");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "spec size 2097153 bytes exceeds limit of 2097152 bytes — simplify the implementation");

  // "<" travels as six bytes: a sixth of the limit in them is too much.
  d["pad"] = std::string(kMaxDeploySpecBytes / 6, '<');
  auto escaped = validateDeploySpec(text(d), "custom.x");
  ASSERT_FALSE(escaped);
  EXPECT_TRUE(escaped.error().message().starts_with("spec size ")) << escaped.error().message();
}

// ---- Build ---------------------------------------------------------------------------

TEST(AppBuilderBuild, BuildsDeploysAndReportsEveryStage) {
  FakeAgentPhone phone;
  phone.setResult("ui.set_active_spec", R"({"deployed":true})");
  LogCapture log;
  // Stage 1 is wrapped in prose and a json fence, and stage 2 in leading and trailing prose, so
  // both answers reach their validators only through extractJSON.
  const std::string stage1 =
      std::string("Here is the spec:\n```json\n") + std::string(kSpec) + "\n```\nLet me know!";
  BuildRun run = runBuild({stage1, "Sure:\n" + text(deployDoc()) + "\nDone."}, phone);

  ASSERT_TRUE(run.result) << run.result.error().message();
  // 1m8s is the two backend calls at 34s each; the deploy call takes no fake time.
  EXPECT_EQ(*run.result,
            "Built and deployed \"Habit Tracker\" (custom.habit_tracker) in 1m8s. 2 phase(s), 1 "
            "screen(s).");
  EXPECT_EQ(
      run.progress,
      (std::vector<Progress>{
          {"planning", "Writing specification", "Creating QUILLOR specification for your app..."},
          {"planning", "Spec complete",
           "QUILLOR spec for \"Habit Tracker\" ready (2 phase(s), 1 screen(s)). Now "
           "building..."},
          {"building", "Generating code",
           "Implementing specification — writing HTML, CSS, and JavaScript..."},
          {"deploying", "Deploying", "Sending app to your phone..."},
          {"complete", "Done", "Habit Tracker deployed successfully in 1m8s!"}}));

  ASSERT_EQ(run.calls.size(), 2u);
  EXPECT_EQ(run.calls[0].prompt,
            "Write a QUILLOR specification for this app:\n\nApp name: Habits\nUser request: track "
            "my habits");
  EXPECT_EQ(run.calls[0].system, specArchitectSystemPrompt());
  // Stage 2 gets the specification as stage 1 wrote it, without the prefix.
  EXPECT_EQ(run.calls[1].prompt,
            "Implement this QUILLOR specification. Generate a complete, deployable spec.json:\n\n" +
                std::string(kSpec));
  EXPECT_EQ(run.calls[1].system, codeGeneratorSystemPrompt());
  for (const auto& c : run.calls) EXPECT_TRUE(c.deadline.has_value());

  ASSERT_EQ(run.deployed.size(), 1u);
  EXPECT_EQ(run.deployed[0].args.at("app_id"), json::value("custom.habit_tracker"));
  const json::object& spec = run.deployed[0].args.at("spec").as_object();
  EXPECT_EQ(spec.at("appId"), json::value("custom.habit_tracker"));
  EXPECT_EQ(spec.at("screens").as_array()[1].at("root").at("html"), json::value("<p>a & b</p>"));

  EXPECT_EQ(log.count("[app-builder] Stage 1 complete: specId=custom.habit_tracker phases=2 "
                      "complexity=low"),
            1);
  EXPECT_EQ(log.count("[app-builder] Stage 2 complete, spec size: "), 1);
}

TEST(AppBuilderBuild, TheSummaryShowsTheElapsedTime) {
  FakeAgentPhone phone;
  FakeClock clock;
  auto b = newBridge(phone.url(), "", clock);
  auto agent = std::make_shared<ScriptedBackend>(
      clock, std::vector<Result<std::string>>{std::string(kSpec), text(deployDoc())});
  // Two calls at 51s each make 102s, which the done report writes as "1m42s".
  agent->perCall = 51s;
  AppBuilder builder(*b, agent);
  std::string done;
  auto result = builder.Build(
      Context::background(), "H", "r",
      [&](const std::string&, const std::string&, const std::string& d) { done = d; });
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(done, "Habit Tracker deployed successfully in 1m42s!");
}

TEST(AppBuilderBuild, StageTwoRetriesCarryThePreviousFailure) {
  const std::string valid = text(deployDoc());
  json::object big = deployDoc();
  // The pad alone is already kMaxDeploySpecBytes, so this answer always exceeds the limit.
  big["pad"] = std::string(kMaxDeploySpecBytes, 'x');
  const std::string tooLarge = text(big);
  json::object noMeta = deployDoc();
  noMeta.erase("meta");

  struct Case {
    std::string name;
    std::vector<Result<std::string>> stage2;
    std::string error;                 // empty: the build succeeds
    std::vector<std::string> carried;  // what each retry's prompt carries
  };
  // The final error depends on the last attempt's failure. A backend error gives "failed after 3
  // attempts", while an answer that fails a check gives "failed validation". The third failure is
  // never carried, because no fourth attempt follows.
  const std::vector<Case> cases = {
      {"two backend errors, then a valid answer",
       {fail("backend down 1"), fail("backend down 2"), valid},
       "",
       {"LLM call failed: backend down 1", "LLM call failed: backend down 2"}},
      {"too large, then valid", {tooLarge, valid}, "", {"spec size "}},
      {"invalid JSON, wrong type, then a missing member",
       {"{\"specVersion\": ", "[1,2]", text(noMeta)},
       "code generation failed validation: missing required field: meta",
       {"invalid JSON: ", "invalid JSON: "}},
      {"three backend errors",
       {fail("e1"), fail("e2"), fail("e3")},
       "code generation failed after 3 attempts: LLM call failed: e3",
       {"LLM call failed: e1", "LLM call failed: e2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentPhone phone;
    std::vector<Result<std::string>> answers = {std::string(kSpec)};
    answers.insert(answers.end(), c.stage2.begin(), c.stage2.end());
    LogCapture log;
    BuildRun run = runBuild(answers, phone);

    if (c.error.empty()) {
      ASSERT_TRUE(run.result) << run.result.error().message();
      EXPECT_EQ(run.deployed.size(), 1u);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().message(), c.error);
      EXPECT_EQ(run.deployed.size(), 0u);
    }
    // One stage-1 call, plus one stage-2 call per scripted answer, capped at kAppBuildAttempts
    // (3).
    ASSERT_EQ(run.calls.size(), 1 + std::min<size_t>(c.stage2.size(), 3));
    const std::string head =
        "Implement this QUILLOR specification. Generate a complete, deployable spec.json:\n\n" +
        std::string(kSpec);
    EXPECT_EQ(run.calls[1].prompt, head);
    // Each retry prompt is the first stage-2 prompt, then the "IMPORTANT" block with the previous
    // failure, then the closing instruction. Only the head of the carried error is compared.
    for (size_t i = 0; i < c.carried.size(); ++i) {
      const std::string& p = run.calls[2 + i].prompt;
      const std::string lead =
          head + "\n\nIMPORTANT: The previous attempt failed with this error:\n";
      ASSERT_TRUE(p.starts_with(lead + c.carried[i])) << p.substr(head.size(), 300);
      EXPECT_TRUE(
          p.ends_with("\n\nFix this issue in your output. Make sure the JSON is valid and "
                      "all required fields are present."));
    }
    // One "Retrying" report per retry, naming the attempt before it.
    std::vector<std::string> retries;
    for (const Progress& p : run.progress) {
      if (p.step == "Retrying") retries.push_back(p.detail);
    }
    std::vector<std::string> want;
    const size_t attempts = run.calls.size() - 1;
    // For example, three attempts give two reports, naming attempts 1 and 2.
    for (size_t n = 1; n < attempts; ++n) {
      want.push_back(fmt::format("Fixing issues from attempt {} and retrying...", n));
    }
    EXPECT_EQ(retries, want);
  }
}

TEST(AppBuilderBuild, FailuresBeforeAndAfterStageTwo) {
  struct Case {
    std::string name;
    std::vector<Result<std::string>> answers;
    std::optional<std::string> phoneError;
    std::string error;  // exact, or the prefix when it ends with "..."
    size_t progressReports;
  };
  const std::string valid = text(deployDoc());
  // Each stage-1 failure leaves exactly one report, "Writing specification". A refused deploy
  // leaves four: both planning reports, building and deploying, with no "complete".
  const std::vector<Case> cases = {
      {"stage 1 fails",
       {fail("rate limited")},
       std::nullopt,
       "specification stage failed: rate limited",
       1},
      {"stage 1 answers prose",
       {std::string("I cannot do that.")},
       std::nullopt,
       "specification stage produced invalid output: invalid JSON: ...",
       1},
      {"stage 1 phase id as text",
       {std::string(R"({"manifest":{"specId":"a","title":"T"},"agent":{"objective":"o",)"
                    R"("phases":[{"id":"1"}]},"screens":[{"id":"s"}]})")},
       std::nullopt,
       "specification stage produced invalid output: invalid JSON: ...",
       1},
      {"stage 1 without screens",
       {std::string(R"({"manifest":{"specId":"a","title":"T"},"agent":{"objective":"o",)"
                    R"("phases":[{"id":1}]},"screens":[]})")},
       std::nullopt,
       "specification stage produced invalid output: missing screens",
       1},
      {"the phone refuses the app",
       {std::string(kSpec), valid},
       std::string("no room"),
       "deployment failed: tool error: no room",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgentPhone phone;
    if (c.phoneError) phone.setError("ui.set_active_spec", *c.phoneError);
    LogCapture log;
    BuildRun run = runBuild(c.answers, phone);
    ASSERT_FALSE(run.result);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(run.result.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << run.result.error().message();
    } else {
      EXPECT_EQ(run.result.error().message(), c.error);
    }
    EXPECT_EQ(run.progress.size(), c.progressReports);
    // When the stage-1 answer cannot be decoded, the raw answer is logged.
    if (c.name == "stage 1 answers prose") {
      EXPECT_EQ(log.count("Raw output: I cannot do that."), 1);
    }
  }
  // The deployment went through the retrying call: three attempts.
  FakeAgentPhone phone;
  phone.setError("ui.set_active_spec", "busy");
  BuildRun run = runBuild({std::string(kSpec), valid}, phone);
  EXPECT_EQ(run.deployed.size(), 3u);
}

TEST(AppBuilderBuild, TheCallersDeadlineBoundsEveryStage) {
  FakeAgentPhone phone;
  // The caller allows 10 minutes, less than the 1200s stage timeout, so each stage's derived
  // deadline must not pass the caller's.
  auto ctx = Context::withTimeout(Context::background(), 10min);
  BuildRun run = runBuild({std::string(kSpec), text(deployDoc())}, phone, ctx);
  ASSERT_TRUE(run.result) << run.result.error().message();
  for (const auto& c : run.calls) {
    ASSERT_TRUE(c.deadline);
    EXPECT_LE(*c.deadline, *ctx->deadline());
  }
  // Without a backend the build stops in stage 1.
  FakeClock clock;
  auto b = newBridge(phone.url(), "", clock);
  // With a null backend, the build fails in stage 1 before any call. A null progress function is
  // passed as well.
  AppBuilder builder(*b, nullptr);
  auto result = builder.Build(Context::background(), "a", "b", nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "specification stage failed: no agent backend");
}

}  // namespace
}  // namespace quillor
