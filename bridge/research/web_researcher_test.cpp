/*
 * Tests the research cascade end to end by replacing its collaborators with fakes. FakeBackend
 * answers one-shot prompts through a function and records every call. FakeBackends registers such
 * backends in the global builder registry for one test and puts the old builders back afterwards.
 * FakeClaude puts a shell script named claude first on PATH, and each run of it records its
 * arguments, environment and input. ResearchTest gives every test its own HOME, a known service
 * key, a variable that must not reach the tool, and a bridge. The tests then check log lines,
 * recorded calls and the files written under that HOME.
 */
#include "bridge/research/web_researcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/outbox_poller.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/proxy_router.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// One call a fake backend received.
struct SyncCall {
  std::string prompt;
  std::string system;
};

// A backend whose one-shot answers come from a function of the prompt and
// the system text; records every call.
class FakeBackend final : public AgentBackend {
 public:
  using Answer =
      std::function<Result<std::string>(const std::string& prompt, const std::string& system)>;
  FakeBackend(std::string name, Answer answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}

  // The research paths tested here go through HandleSync; this path is not expected to be reached,
  // and any call to it fails.
  Status HandleMessage(const Context::Ptr&, const std::string&, const std::string&) override {
    return fail("not used");
  }
  Result<std::string> HandleSync(const Context::Ptr&, const std::string& prompt,
                                 const std::string& system) override {
    {
      // The lock is needed because deep research can call one backend from several sub-query tasks
      // at once. The answer function runs after the lock is released, so concurrent calls to the
      // same backend can still block inside it together.
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back({prompt, system});
    }
    return answer_(prompt, system);
  }
  std::string Name() const override { return name_; }

  // Returns a copy taken under the lock, so it can be read while tasks are still appending.
  std::vector<SyncCall> calls() {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }

 private:
  const std::string name_;
  const Answer answer_;
  std::mutex mu_;
  std::vector<SyncCall> calls_;
};

// The fakes tell the researcher's prompts apart only by marker phrases in the system text. If
// those phrases change, a fake answers a decomposition or consolidation prompt as if it were a
// sub-query.
bool isDecomposition(const std::string& system) {
  return system.find("decomposition") != std::string::npos;
}
bool isConsolidation(const std::string& system) {
  return system.find("senior research analyst") != std::string::npos;
}
// The question of a research prompt ("## Question\n<q>\n").
std::string questionOf(const std::string& prompt) {
  // Example: for "## Question\nbeta?\n## Context…", the search starts after the heading and stops
  // at the next newline, giving "beta?". With no newline after the question, find returns npos, so
  // substr takes the rest of the prompt.
  const std::string head = "## Question\n";
  size_t at = prompt.find(head);
  if (at == std::string::npos) return {};
  at += head.size();
  return prompt.substr(at, prompt.find('\n', at) - at);
}

// Repeats the seed, joined by single blanks, until the text has at least n bytes, so answers clear
// kMinAnswerBytes. Example: seed "ab" with n 6 grows "ab" → "ab ab" (5 bytes) → "ab ab ab" (8
// bytes).
std::string longText(const std::string& seed, size_t n = 120) {
  std::string s = seed;
  while (s.size() < n) s += " " + seed;
  return s;
}

// Puts fake backends in the factory's registry for one test and takes them
// out again.
class FakeBackends {
 public:
  // set returns the builder that was registered under id before, and it is kept so the destructor
  // can restore it. If the same id is added twice, emplace keeps the first saved builder, which is
  // the original. The builder returns the same shared instance on every build, so the test can
  // read that instance's calls.
  void add(const std::string& id, std::shared_ptr<FakeBackend> backend) {
    saved_.emplace(
        id,
        BackendRegistry::global().set(
            id, [backend](bridge&, const AgentConfig&) -> Result<std::shared_ptr<AgentBackend>> {
              return backend;
            }));
  }
  // Runs even when an ASSERT ends the test early, so later tests see the real builders.
  ~FakeBackends() {
    for (auto& [id, old] : saved_) BackendRegistry::global().set(id, old);
  }

 private:
  std::map<std::string, BackendBuilder> saved_;
};

// A fake Claude command-line tool on PATH. Each run appends its arguments
// and environment to files in the folder and answers by what it was asked.
class FakeClaude {
 public:
  // ResearchTest puts this folder first on PATH, so a ClaudeCLIPath of "claude" finds this script.
  explicit FakeClaude(const TempDir& dir) : dir_(dir.path() + "/bin") {
    fs::create_directories(dir_);
    path_ = dir_ + "/claude";
  }
  // `script` decides the answer; it sees the prompt in $in.
  void install(const std::string& script) {
    // n counts the earlier args.* files, so run k (from 0) writes args.k, env.k and stdin.k. The
    // prompt is read from stdin once, into stdin.k, and then loaded into $in for the script's own
    // test.
    testing::writeScript(path_, "n=$(ls " + dir_ +
                                    " | grep -c '^args\\.')\n"
                                    "printf '%s\\n' \"$@\" > " +
                                    dir_ +
                                    "/args.$n\n"
                                    "env | sort > " +
                                    dir_ +
                                    "/env.$n\n"
                                    "cat > " +
                                    dir_ +
                                    "/stdin.$n\n"
                                    "in=$(cat " +
                                    dir_ + "/stdin.$n)\n" + script);
  }
  const std::string& dir() const { return dir_; }
  // One args file is written per run, so this is the number of runs.
  int runs() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_))
      n += e.path().filename().string().starts_with("args.");
    return n;
  }
  // kind is "args", "env" or "stdin"; n counts runs from 0.
  std::string file(const std::string& kind, int n) const {
    return testing::readFile(dir_ + "/" + kind + "." + std::to_string(n));
  }

 private:
  std::string dir_;
  std::string path_;
};

// The shell text that prints a Claude JSON reply with `result`.
std::string cliReply(const std::string& result) {
  // Builds the {"type":"result","result":…} object that extractCLIResult reads, then quotes it for
  // sh in single quotes. Each inner ' becomes '\'' (close, escaped quote, reopen); for example,
  // it's becomes 'it'\''s'. printf '%s' prints it without a trailing newline.
  json::object o;
  o["type"] = "result";
  o["result"] = result;
  std::string text = toJson(o);
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s' " + quoted + "'\n";
}

class ResearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reports land under this temporary HOME; the assertions read them back from there.
    env_.set("HOME", home_.path());
    env_.set("ANTHROPIC_API_KEY", "sk-test-key");
    // SingleShot checks that this variable does not reach the tool, while ANTHROPIC_API_KEY does.
    env_.set("QUILLOR_SECRET_NOT_PASSED", "leak");
    // The fake tool's folder comes first; only the system folders follow it.
    env_.set("PATH", claude_.dir() + ":/usr/bin:/bin");
    // The bridge points at loopback port 1. The outbox test builds its own bridge against a test
    // server instead.
    b_ = newBridge("http://127.0.0.1:1", "");
  }

  // Both keys are non-empty. The priority list sets the order of getAvailableBackends: its first
  // entry leads, and sub-queries are dealt in this order.
  AgentConfig config(std::vector<std::string> priority) {
    AgentConfig cfg;
    cfg.BackendPriority = std::move(priority);
    cfg.AnthropicKey = "key";
    cfg.OpenAIKey = "key";
    return cfg;
  }

  std::string researchDir() const {
    return home_.path() + "/Library/Application Support/QUILLOR/research";
  }
  // Only files directly in the research folder count, so step files under sessions/ are left out.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    if (!fs::exists(researchDir())) return out;
    for (const auto& e : fs::directory_iterator(researchDir())) {
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  // Members are built in declaration order: claude_ needs tools_ already built. env_ is destroyed
  // before the temporary folders, so the old environment is restored first.
  TempDir home_;
  TempDir tools_;
  FakeClaude claude_{tools_};
  ScopedEnv env_;
  std::shared_ptr<bridge> b_;
  Context::Ptr ctx_ = Context::withCancel(Context::background());
};

TEST_F(ResearchTest, DeepResearchDealsSubQueriesRoundRobinAndConsolidatesTheAnswered) {
  // Three backends; the sub-queries only finish once all three have started,
  // which shows they run at the same time.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  // Each call counts itself and waits up to 10 seconds for three callers in total. Sub-queries run
  // one after another would each time out, return false, and turn into failures.
  auto meet = [&] {
    std::unique_lock<std::mutex> lk(mu);
    ++started;
    cv.notify_all();
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return started >= 3; });
  };
  auto lead = std::make_shared<FakeBackend>(
      "api", [&](const std::string& p, const std::string& s) -> Result<std::string> {
        if (isDecomposition(s)) {
          // The array is fenced and preceded by prose, so the parser must find it inside free
          // text.
          return "Sure:\n```json\n[\"first sub-query?\", \"second sub-query?\", \"third "
                 "sub-query?\"]\n```";
        }
        if (isConsolidation(s)) return longText("Consolidated report on solar power.", 300);
        if (!meet()) return fail("sub-queries did not run concurrently");
        return longText("Answer via api to " + questionOf(p));
      });
  // It joins the meeting before failing so the count can reach three. Its failure drops sub-query
  // 2 from the consolidation.
  auto failing = std::make_shared<FakeBackend>(
      "openai", [&](const std::string&, const std::string&) -> Result<std::string> {
        meet();
        return fail("rate limited");
      });
  auto third = std::make_shared<FakeBackend>(
      "lmstudio", [&](const std::string& p, const std::string&) -> Result<std::string> {
        if (!meet()) return fail("sub-queries did not run concurrently");
        return longText("Answer via lmstudio to " + questionOf(p));
      });
  FakeBackends fakes;
  fakes.add("api", lead);
  fakes.add("openai", failing);
  fakes.add("lmstudio", third);

  LogCapture log;
  // getAvailableBackends leaves out applescript, so three backends remain. Sub-queries go to api,
  // openai and lmstudio in that order.
  WebResearcher r(*b_, nullptr, config({"api", "applescript", "openai", "lmstudio"}));
  auto report = r.Research(ctx_, "How do solar panels work?", "for a school talk", "task-7");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->starts_with("Consolidated report on solar power."));

  EXPECT_EQ(
      log.count("[research] Starting research for \"How do solar panels work?\" (task=task-7)"), 1);
  EXPECT_EQ(log.count("[research] Available backends: 3"), 1);
  // This test sets no tool path. The tool decomposition fails with an empty error, which the log
  // prints as <nil>.
  EXPECT_EQ(log.count("[research] CLI decomposition failed (<nil>), using backend decomposition"),
            1);
  EXPECT_EQ(log.count("[research] Decomposed into 3 sub-queries, distributing across 3 backends"),
            1);
  EXPECT_EQ(log.count("[research]   Sub-query 1 → api: first sub-query?"), 1);
  EXPECT_EQ(log.count("[research]   Sub-query 2 → openai: second sub-query?"), 1);
  EXPECT_EQ(log.count("[research]   Sub-query 3 → lmstudio: third sub-query?"), 1);
  // The elapsed time is logged in whole seconds, so a fast failure shows 0s.
  EXPECT_EQ(log.count("[research] Sub-query 2/3 via openai FAILED after 0s: backend openai failed: "
                      "rate limited"),
            1);

  // Each backend got its own sub-query, with the caller's context.
  EXPECT_EQ(questionOf(failing->calls().at(0).prompt), "second sub-query?");
  EXPECT_NE(failing->calls().at(0).prompt.find("## Context\nfor a school talk"), std::string::npos);
  ASSERT_EQ(third->calls().size(), 1u);
  EXPECT_EQ(questionOf(third->calls()[0].prompt), "third sub-query?");

  // The lead consolidates the two answered sub-queries, in sub-query order.
  const std::vector<SyncCall> calls = lead->calls();
  // The consolidation is the lead's last call, made after all sub-query tasks have ended.
  ASSERT_TRUE(isConsolidation(calls.back().system));
  const std::string& prompt = calls.back().prompt;
  // Layout: original query, context, a separator, then the sub-reports. They are numbered by
  // position among the answered results, so the third sub-query appears as Sub-Report 2.
  EXPECT_TRUE(
      prompt.starts_with("## Original Query\nHow do solar panels work?\n\n## Context\n"
                         "for a school talk\n\n---\n\n## Sub-Report 1 (via api): first "
                         "sub-query?\n\nAnswer via api to first sub-query?"))
      << prompt;
  EXPECT_NE(prompt.find("## Sub-Report 2 (via lmstudio): third sub-query?"), std::string::npos);
  EXPECT_EQ(prompt.find("second sub-query?"), std::string::npos);

  // The report and the two step files.
  std::vector<std::string> files = reports();
  ASSERT_EQ(files.size(), 1u);
  // The "?" is dropped by sanitizeFilename. The test does not pin the part of the name before the
  // last underscore.
  EXPECT_TRUE(files[0].ends_with("_How_do_solar_panels_work.md")) << files[0];
  const std::string saved = testing::readFile(files[0]);
  EXPECT_TRUE(saved.starts_with("# Research: How do solar panels work?\n\n**Date:** ")) << saved;
  // The header lines end in two blanks, which are Markdown hard line breaks.
  EXPECT_NE(saved.find("  \n**Method:** deep-research  \n\n---\n\nConsolidated report"),
            std::string::npos);
  int steps = 0;
  for (const auto& e : fs::recursive_directory_iterator(researchDir() + "/sessions")) {
    if (!e.is_regular_file()) continue;
    ++steps;
    const std::string name = e.path().filename().string();
    // Steps are named by 1-based index and count. step_2 is missing because sub-query 2 failed and
    // no step file was written for it.
    EXPECT_TRUE(name == "step_1_of_3.md" || name == "step_3_of_3.md") << name;
    EXPECT_TRUE(e.path().parent_path().filename().string().ends_with("_How_do_solar_panels_work"));
    struct stat st;
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  EXPECT_EQ(steps, 2);
}

// Four sub-queries are cut to three and dealt over two backends, so api gets the 1st and 3rd. A
// 99-byte consolidation is still rejected as too short, so the consolidation has a higher bar than
// kMinAnswerBytes.
TEST_F(ResearchTest, TwoBackendsServeThreeSubQueriesAndAShortConsolidationIsStitched) {
  auto first = std::make_shared<FakeBackend>(
      "api", [](const std::string& p, const std::string& s) -> Result<std::string> {
        if (isDecomposition(s)) return R"(["alpha?", "beta?", "gamma?", "delta?"])";
        if (isConsolidation(s)) return std::string(99, 'x');
        return longText("api answer to " + questionOf(p));
      });
  auto second = std::make_shared<FakeBackend>(
      "lmstudio", [](const std::string& p, const std::string&) -> Result<std::string> {
        return longText("lmstudio answer to " + questionOf(p));
      });
  FakeBackends fakes;
  fakes.add("api", first);
  fakes.add("lmstudio", second);

  LogCapture log;
  WebResearcher r(*b_, nullptr, config({"api", "lmstudio"}));
  auto report = r.deepResearch(ctx_, "Greek letters", "", r.getAvailableBackends());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(log.count("[research]   Sub-query 1 → api: alpha?"), 1);
  EXPECT_EQ(log.count("[research]   Sub-query 2 → lmstudio: beta?"), 1);
  EXPECT_EQ(log.count("[research]   Sub-query 3 → api: gamma?"), 1);
  EXPECT_EQ(log.count("delta?"), 0);  // four sub-queries: three are kept
  EXPECT_EQ(log.count("[research] Consolidation failed: consolidation too short: "), 1);
  // Stitching writes a title line, then each part as "## Part i: query", its answer and a
  // separator. The separator also follows the last part.
  EXPECT_EQ(*report,
            "# Research: Greek letters\n\n"
            "## Part 1: alpha?\n\n" +
                longText("api answer to alpha?") +
                "\n\n---\n\n"
                "## Part 2: beta?\n\n" +
                longText("lmstudio answer to beta?") +
                "\n\n---\n\n"
                "## Part 3: gamma?\n\n" +
                longText("api answer to gamma?") + "\n\n---\n\n");
}

TEST_F(ResearchTest, CascadeFallsFromDeepResearchToTheCommandLineToolAndLogsEachFailure) {
  // The lead's decomposition has no array and its own answer is exactly 50
  // bytes: enough for the backend, too short for the cascade.
  auto lead = std::make_shared<FakeBackend>(
      "lmstudio", [](const std::string&, const std::string& s) -> Result<std::string> {
        if (isDecomposition(s)) return "I cannot split this.";
        return std::string(50, 'a');
      });
  FakeBackends fakes;
  fakes.add("lmstudio", lead);
  // The tool fails to decompose and then fails the single-shot research.
  claude_.install("echo 'quota exceeded' >&2\nexit 3\n");

  LogCapture log;
  AgentConfig cfg = config({"lmstudio"});
  // A bare name, resolved through the PATH set in SetUp.
  cfg.ClaudeCLIPath = "claude";
  WebResearcher r(*b_, nullptr, cfg);
  auto report = r.Research(ctx_, "q", "", "t1");
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "all research methods failed for query: q");

  const char* expected[] = {
      "[research] Using deep research with 1 backends",
      "[research] CLI decomposition failed (decompose failed: CLI failed (stderr: quota "
      "exceeded): exit status 3), using backend decomposition",
      "[research] All decomposition failed (no JSON array in response from lmstudio), using "
      "single-shot",
      "[research] Deep research failed: <nil> — trying fallbacks",
      "[research] Trying single-shot CLI research",
      "[research] Single-shot CLI failed: CLI failed (stderr: quota exceeded): exit status 3",
  };
  // Each expected line must be found later in the log than the one before it, so the test checks
  // their order as well as their presence.
  int last = -1;
  for (const char* line : expected) {
    int at = log.indexOf(line);
    EXPECT_GT(at, last) << line << "\n" << log.text();
    last = at;
  }
  EXPECT_EQ(log.count("Playwright"), 0);  // no browser server
  // No method produced an accepted answer, so no report is written.
  EXPECT_TRUE(reports().empty());
}

TEST_F(ResearchTest, SingleShotThroughTheCommandLineToolWithReducedEnvironment) {
  const std::string answer = longText("Single-shot findings with sources [1].", 200);
  claude_.install(cliReply(answer));
  LogCapture log;
  // With applescript as the only entry, no backend is available and deep research is skipped
  // entirely.
  AgentConfig cfg = config({"applescript"});
  cfg.ClaudeCLIPath = "claude";
  WebResearcher r(*b_, nullptr, cfg);
  auto report = r.Research(ctx_, "Research: Tides & moons?", "coastal town", "t2");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(*report, answer);
  EXPECT_EQ(log.count("[research] Available backends: 0"), 1);
  EXPECT_EQ(log.count("deep research"), 0);

  ASSERT_EQ(claude_.runs(), 1);
  // One run: print mode, JSON output, and only the web-search and web-fetch tools allowed.
  EXPECT_EQ(claude_.file("args", 0),
            "-p\n--output-format\njson\n--allowedTools\nWebSearch,WebFetch\n");
  const std::string input = claude_.file("stdin", 0);
  // The prompt keeps the "Research: " prefix; only the file name strips it.
  EXPECT_NE(input.find("## Query\nResearch: Tides & moons?\n\n## Additional Context\ncoastal town"),
            std::string::npos)
      << input;
  // The logged size equals the bytes the tool read on stdin.
  EXPECT_EQ(log.count(fmt::format(
                "[research] Spawning Claude CLI for single-shot research ({} chars prompt)",
                input.size())),
            1);
  // Only the reduced environment and the service key reach the tool.
  const std::string env = claude_.file("env", 0);
  EXPECT_NE(env.find("ANTHROPIC_API_KEY=sk-test-key\n"), std::string::npos);
  EXPECT_NE(env.find("HOME=" + home_.path() + "\n"), std::string::npos);
  EXPECT_EQ(env.find("QUILLOR_SECRET_NOT_PASSED"), std::string::npos) << env;

  std::vector<std::string> files = reports();
  ASSERT_EQ(files.size(), 1u);
  // "Research: " is stripped and the blanks become "_"; "&" and "?" are dropped. The two blanks
  // around "&" give "Tides__moons".
  EXPECT_TRUE(files[0].ends_with("_Tides__moons.md")) << files[0];
  EXPECT_NE(testing::readFile(files[0]).find("**Method:** single-shot-cli  \n"), std::string::npos);
}

TEST_F(ResearchTest, CommandLineToolDecomposesAndAnswersItsSubQueries) {
  // The tool tells the decomposition prompt apart by its "Break the following" wording. Every
  // other prompt gets a long answer.
  claude_.install(
      "case \"$in\" in\n"
      "  *'Break the following'*) " +
      cliReply("[\"tool part one\", \"tool part two\"]") +
      "    ;;\n"
      "  *) " +
      cliReply(longText("Tool answer with https://example.org/source")) +
      "    ;;\n"
      "esac\n");
  auto api = std::make_shared<FakeBackend>(
      "api", [](const std::string& p, const std::string& s) -> Result<std::string> {
        if (isConsolidation(s)) return longText("Merged report", 150);
        return longText("api answer to " + questionOf(p));
      });
  // This backend shares its id with the tool. The tool itself answers the sub-query dealt to it,
  // and the backend is only asked to consolidate.
  auto cli = std::make_shared<FakeBackend>(
      "claude-cli", [](const std::string&, const std::string& s) -> Result<std::string> {
        if (isConsolidation(s)) return longText("Merged by the tool's backend", 150);
        return fail("the tool's backend is not asked for sub-queries");
      });
  FakeBackends fakes;
  fakes.add("claude-cli", cli);
  fakes.add("api", api);

  LogCapture log;
  AgentConfig cfg = config({"claude-cli", "api"});
  cfg.ClaudeCLIPath = "claude";
  WebResearcher r(*b_, nullptr, cfg);
  auto report = r.Research(ctx_, "Moon phases", "", "t3");
  ASSERT_TRUE(report.has_value()) << report.error().message() << log.text();
  EXPECT_TRUE(report->starts_with("Merged by the tool's backend"));
  EXPECT_EQ(log.count("[research] Decomposed into 2 sub-queries, distributing across 2 backends"),
            1);

  // Run 0 decomposed; the sub-query of the tool's backend went to the tool
  // itself with its web tools; the other one to the API backend.
  ASSERT_EQ(claude_.runs(), 2);
  // Decomposition runs without web tools; the later sub-query run has them.
  EXPECT_EQ(claude_.file("args", 0), "-p\n--output-format\njson\n");
  EXPECT_NE(claude_.file("stdin", 0).find("\n\nQuery: Moon phases"), std::string::npos);
  EXPECT_EQ(claude_.file("args", 1),
            "-p\n--output-format\njson\n--allowedTools\nWebSearch,WebFetch\n");
  EXPECT_NE(claude_.file("stdin", 1).find("## Question\ntool part one\n"), std::string::npos);
  ASSERT_EQ(api->calls().size(), 1u);
  EXPECT_EQ(questionOf(api->calls()[0].prompt), "tool part two");
  // The first backend in priority order consolidates, and the sub-report dealt to the tool is
  // credited to claude-cli.
  EXPECT_NE(cli->calls().back().prompt.find("## Sub-Report 1 (via claude-cli): tool part one"),
            std::string::npos);
}

TEST_F(ResearchTest, DecompositionReplies) {
  struct Case {
    std::string reply;
    std::string want;  // the sub-queries joined by "|", or the failure
  } cases[] = {
      {"```json\n[\"a\", \"b\", \"c\"]\n```", "a|b|c"},
      {"Here you go: [\"a\", \"b\"] hope it helps", "a|b"},
      {R"(["a","b","c","d"])", "a|b|c"},
      {R"(["only one"])", "too few sub-queries: 1"},
      {"no array at all", "no JSON array in response from api"},
      {"] backwards [", "no JSON array in response from api"},
      {R"([1, 2])", "parse sub-queries from api: "},
  };
  // Worked cases: an array is found inside prose or fences; four items are cut to three; one item
  // fails. A "]" before "[" counts as having no array. Non-string elements fail to parse.
  for (const Case& c : cases) {
    FakeBackend backend("api", [&](const std::string&, const std::string&) -> Result<std::string> {
      return c.reply;
    });
    // The priority list can be empty because the backend is passed in directly.
    WebResearcher r(*b_, nullptr, config({}));
    auto list = r.decomposeWithBackend(ctx_, backend, "q", "ctx");
    std::string got;
    if (list) {
      for (const std::string& s : *list) got += (got.empty() ? "" : "|") + s;
      EXPECT_EQ(got, c.want) << c.reply;
    } else {
      EXPECT_TRUE(list.error().message().starts_with(c.want))
          << c.reply << " -> " << list.error().message();
    }
    // The decomposition prompt always ends with the query line and then the context line.
    EXPECT_TRUE(backend.calls().at(0).prompt.ends_with("\n\nQuery: q\nContext: ctx"));
  }
}

TEST_F(ResearchTest, FileNamesStayInsideTheResearchFolder) {
  struct Case {
    std::string query;
    std::string name;
  } cases[] = {
      {"Research: What is RAG?", "What_is_RAG"},
      {"research solar", "solar"},
      {"../../../etc/passwd", "etcpasswd"},
      {"..", ""},
      {"Ελληνικά", ""},
      {"a/b\\c", "abc"},
  };
  // Dots, slashes, backslashes and non-ASCII letters are all dropped, so ".." and "Ελληνικά" both
  // give "".
  for (const Case& c : cases) EXPECT_EQ(sanitizeFilename(c.query), c.name) << c.query;

  WebResearcher r(*b_, nullptr, config({}));
  // Reports are named with the sanitized query followed by ".md", so ".." ends in "_.md".
  r.saveResearchResult("../../../../tmp/escape", "answer", "playwright");
  r.saveResearchResult("..", "answer", "playwright");
  // A non-empty path means the step file was written; it lies under sessions/, so reports() does
  // not count it.
  EXPECT_FALSE(r.saveSubResult("../../x", "/etc/passwd", "answer", 1, 2).empty());
  std::vector<std::string> files = reports();
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    EXPECT_EQ(fs::path(f).parent_path(), fs::path(researchDir()));
    EXPECT_TRUE(f.ends_with("_tmpescape.md") || f.ends_with("_.md")) << f;
  }
  // Walks the whole HOME. Every entry must lie inside the research folder or be one of its parent
  // folders.
  for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
    EXPECT_TRUE(e.path().string().starts_with(researchDir()) ||
                researchDir().starts_with(e.path().string()))
        << e.path();
  }
}

TEST_F(ResearchTest, OutboxSearchRequestIsAnsweredByTheBridgesResearcher) {
  // The phone lists one search request and takes every tool call.
  HttpTestServer phone([](const TestRequest& r) {
    TestResponse resp;
    if (r.target == "/mcp/v1/outbox?peek=true") {
      resp.body =
          R"({"ok":true,"result":{"count":1,"messages":[{"seq":1,"type":"web_search_request",)"
          R"("payload":{"task_id":"s-9","query":"tides","context":"harbour"},"timestamp":"t1"}]}})";
    } else {
      resp.body = R"({"ok":true,"result":{}})";
    }
    return resp;
  });
  const std::string report = longText("Tides follow the moon [1].", 120);
  claude_.install(cliReply(report));
  auto b = newBridge(phone.url(), "");
  AgentConfig cfg = config({"applescript"});
  cfg.ClaudeCLIPath = "claude";
  Engines engines;
  // With no router there is no browser, and applescript leaves no backend, so the answer comes
  // from single-shot research.
  engines.researcher = std::make_shared<WebResearcher>(*b, nullptr, cfg);

  OutboxPoller poller(b, engines);
  poller.fetchOutbox(ctx_);
  // The poller dispatches the request on its own; waitIdle blocks until that work is finished or
  // 20 seconds pass.
  ASSERT_TRUE(poller.waitIdle(std::chrono::seconds(20)));

  std::vector<std::string> replies;
  bool notified = false;
  for (const TestRequest& r : phone.requests()) {
    if (r.target != "/mcp/v1/tools/call") continue;
    auto v = parseJson(r.body);
    ASSERT_TRUE(v.has_value());
    const json::object& o = v->as_object();
    // The answer comes back as a control.chat_reply tagged with the request's task_id.
    if (o.at("method") == "control.chat_reply") {
      EXPECT_EQ(o.at("params").at("task_id"), "s-9");
      replies.emplace_back(o.at("params").at("text").as_string());
    }
    notified |= r.body.find("Research Complete") != std::string::npos;
  }
  EXPECT_EQ(replies, std::vector<std::string>{report});
  EXPECT_TRUE(notified);
  // The payload's query and context become the prompt's query and additional context.
  EXPECT_NE(claude_.file("stdin", 0).find("## Query\ntides\n\n## Additional Context\nharbour"),
            std::string::npos);
}

TEST(ExtractCLIResult, Forms) {
  EXPECT_EQ(extractCLIResult(R"({"type":"result","result":"the answer"})"), "the answer");
  // An empty result is not returned as ""; the whole trimmed output comes back instead.
  EXPECT_EQ(extractCLIResult("  {\"type\":\"result\",\"result\":\"\"}\n"),
            R"({"type":"result","result":""})");
  EXPECT_EQ(extractCLIResult("  plain text\n"), "plain text");
}

// ---- Knowledge tools --------------------------------------------------------------------

// An external server with knowledge tools whose answers the test scripts.
class FakeKnowledgeServer final : public ExternalClient {
 public:
  std::map<std::string, Result<RawJson>> answers;
  std::vector<std::string> called;

  std::string ID() const override { return "notes"; }
  Status Start(const Context::Ptr&) override { return {}; }
  void Stop() override {}
  bool IsReady() const override { return true; }
  std::vector<mcpToolDef> Tools() const override {
    return {{"notebook_lookup", "Look up the user's notebook", RawJson()},
            {"wiki_pages", "Read the team wiki", RawJson()}};
  }
  Result<RawJson> CallTool(const Context::Ptr&, std::string_view name,
                           std::string_view args) override {
    called.push_back(std::string(name) + " " + std::string(args));
    auto it = answers.find(std::string(name));
    // An unscripted tool name fails with "unscripted"; every call is recorded as name, a blank,
    // then the raw arguments.
    return it == answers.end() ? fail("unscripted") : it->second;
  }
  void setOnToolsChanged(std::function<void()>) override {}
};

// ---- Completion ---------------------------------------------------------------------------

class CompletionTest : public ResearchTest {
 protected:
  void SetUp() override {
    ResearchTest::SetUp();
    // The handler reads status_ and reply_ on each request, so a test can change them between
    // calls.
    server_.setHandler([this](const TestRequest&) {
      TestResponse r;
      r.status = status_;
      r.body = reply_;
      return r;
    });
  }
  // The handler reads the members below the server: it stops before they go.
  ~CompletionTest() override { server_.stop(); }
  // A body that is not JSON gives a null value.
  json::value lastBody() {
    auto v = parseJson(server_.requests().back().body);
    return v ? *v : json::value();
  }

  HttpTestServer server_;
  int status_ = 200;
  std::string reply_;
};

TEST_F(CompletionTest, OpenAICompatibleEndpoints) {
  reply_ = R"({"choices":[{"message":{"role":"assistant","content":"synthesised"}}]})";
  AgentConfig cfg = config({});
  cfg.Backend = "OpenAI";
  // The trailing slashes are dropped before "/chat/completions" is added, giving
  // "/v1/chat/completions".
  cfg.OpenAIBaseURL = server_.url() + "/v1//";
  cfg.OpenAIModel = "gpt-test";
  cfg.OpenAIKey = "sk-o";
  WebResearcher openai(*b_, nullptr, cfg);
  auto out = openai.completeLLM(ctx_, "sys", "prompt <b>");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "synthesised");
  TestRequest req = server_.requests().back();
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-o");
  EXPECT_EQ(req.body,
            R"({"messages":[{"content":"sys","role":"system"},{"content":"prompt \u003cb\u003e",)"
            R"("role":"user"}],"model":"gpt-test"})");

  cfg.Backend = "lmstudio";
  cfg.LMStudioBaseURL = server_.url() + "/";
  cfg.LMStudioModel = "";
  cfg.LMStudioKey = "";
  WebResearcher lmstudio(*b_, nullptr, cfg);
  ASSERT_TRUE(lmstudio.completeLLM(ctx_, "s", "p").has_value());
  req = server_.requests().back();
  // The LM Studio base keeps its trailing slash, and "/v1/chat/completions" is appended after it.
  EXPECT_EQ(req.target, "//v1/chat/completions");
  // An empty key sends no Authorization header; an empty model is still sent, as "".
  EXPECT_FALSE(req.hasHeader("Authorization"));
  EXPECT_EQ(lastBody().as_object().at("model"), "");

  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {500, std::string(300, 'e'), "API error 500: " + std::string(200, 'e') + "..."},
      {200, R"({"choices":[]})", "empty choices in response"},
      {200, "not json", "parse response: "},
      {404, "gone", "API error 404: gone"},
  };
  for (const Case& c : cases) {
    status_ = c.status;
    reply_ = c.body;
    auto r = lmstudio.completeLLM(ctx_, "s", "p");
    ASSERT_FALSE(r.has_value()) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST_F(CompletionTest, AnthropicCommandLineAndUnsupportedBackends) {
  reply_ = R"({"content":[{"type":"text","text":"from claude"}]})";
  // Only the researcher built with researchSettingsFromEnv picks this address up. The ones built
  // later use the default settings.
  ScopedEnv anthropic(kAnthropicBaseURLEnv, server_.url());
  AgentConfig cfg = config({});
  cfg.Backend = "api";
  cfg.AnthropicKey = "sk-a";
  cfg.Model = "claude-test";
  WebResearcher api(*b_, nullptr, cfg, researchSettingsFromEnv());
  auto out = api.completeLLM(ctx_, "system text", "the prompt");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "from claude");
  TestRequest req = server_.requests().back();
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-a");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  // max_tokens is 4096, and the system text is a top-level field, not a message.
  EXPECT_EQ(req.body, R"({"max_tokens":4096,"messages":[{"content":"the prompt","role":"user"}],)"
                      R"("model":"claude-test","system":"system text"})");

  cfg.AnthropicKey = "";
  WebResearcher noKey(*b_, nullptr, cfg);
  // The missing key is reported before any request is made.
  EXPECT_EQ(noKey.completeLLM(ctx_, "s", "p").error().message(), "ANTHROPIC_API_KEY not set");

  cfg.Backend = "codex";
  WebResearcher codex(*b_, nullptr, cfg);
  // An unsupported backend is reported with its configured id.
  EXPECT_EQ(codex.completeLLM(ctx_, "s", "p").error().message(),
            "no LLM backend configured (QUILLOR_AGENT=\"codex\")");

  // The command-line tool: the system text and the prompt on stdin; an
  // empty result is returned as it is.
  claude_.install(cliReply(""));
  cfg.Backend = "claude-cli";
  cfg.ClaudeCLIPath = "claude";
  WebResearcher cli(*b_, nullptr, cfg);
  LogCapture log;
  out = cli.completeLLM(ctx_, "SYS", "PROMPT");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "");
  // The system text and the prompt are joined by a blank line on stdin.
  EXPECT_EQ(claude_.file("stdin", 0), "SYS\n\nPROMPT");
  EXPECT_EQ(claude_.file("args", 0), "-p\n--output-format\njson\n");
  // 11 is the length of "SYS\n\nPROMPT": 3 + 2 + 6 bytes.
  EXPECT_EQ(log.count("[research] Spawning Claude CLI for synthesis (11 chars prompt)"), 1);

  cfg.ClaudeCLIPath = "";
  WebResearcher noPath(*b_, nullptr, cfg);
  EXPECT_EQ(noPath.completeLLM(ctx_, "s", "p").error().message(), "claude CLI path not configured");
}

TEST_F(ResearchTest, SettingsFromTheEnvironment) {
  ScopedEnv env;
  env.set(kBingBaseURLEnv, "http://127.0.0.2:9/");
  env.set(kGoogleBaseURLEnv, "file:///etc");
  ResearchSettings s = researchSettingsFromEnv();
  // The trailing slash is trimmed. The file: address is not http or https, so the default Google
  // address is kept.
  EXPECT_EQ(s.bingBaseURL, "http://127.0.0.2:9");
  EXPECT_EQ(s.googleBaseURL, kDefaultGoogleBaseURL);
  WebResearcher r(*b_, nullptr, config({}), s);
  // The query is form-encoded: the blank becomes "+" and "&" becomes "%26".
  EXPECT_EQ(r.searchPageURL(WebResearcher::SearchEngine::kBing, "a b&c"),
            "http://127.0.0.2:9/search?q=a+b%26c");
  EXPECT_EQ(r.searchPageURL(WebResearcher::SearchEngine::kGoogle, "x"),
            "https://www.google.com/search?q=x");
  // No router was given, so no "playwright" client can be ready.
  EXPECT_FALSE(r.isPlaywrightAvailable());
}

}  // namespace
}  // namespace quillor
