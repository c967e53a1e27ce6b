/*
 * Tests the command-line and AppleScript agents against a fake phone (an HTTP server that answers
 * every request with {"ok":true}) and a fake tool, a shell script that records its arguments,
 * environment and standard input in a recording folder. The fixture gives each test its own home
 * folder and a fixed environment, so argv, stdin, the child's environment, configuration files and
 * their modes, the phone's "control.chat_reply" and "control.task_update" calls and the log lines
 * can all be compared exactly. Table-driven cases cover the pure helpers, and loops over the
 * agents check the shared failure and deadline behaviour. The registration test saves the global
 * builders and puts them back afterwards.
 */
#include "bridge/agents/cli_agents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/backend_factory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/growing_deadline.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/stopped_process.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedEnv;
using testing::splitNul;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;
using testing::writeFile;

namespace fs = std::filesystem;
namespace json = boost::json;

// A response with only a body; the other fields keep TestResponse's defaults.
TestResponse answer(std::string body) {
  TestResponse r;
  r.body = std::move(body);
  return r;
}

// Uses lstat, so a symlink reports its own mode rather than its target's. Returns the permission
// bits together with setuid, setgid and sticky (07777), so 0600 means exactly owner read and
// write. Returns -1 when the path does not exist.
int modeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// True once `pid` has ended (gone, or a zombie nobody reaps yet); false when
// it still runs after a minute.
bool processEnds(pid_t pid) {
  // Polls every 10 ms for up to 60 s. A zombie counts as ended because it no longer runs; only
  // whoever reaps it decides when it disappears.
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until;) {
    // Reads the state letter from the stat file. The check below treats '\0' as a process whose
    // stat file is gone.
    const char state = testing::procState(fmt::format("/proc/{}/stat", pid));
    if (state == '\0' || state == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The phone's requests for `method`, as their decoded "params".
std::vector<json::object> callsOf(const HttpTestServer& phone, std::string_view method) {
  // Bodies that are not JSON objects are skipped. The order of recording is kept, so back() is the
  // latest call. "params" must be an object for a matching method.
  std::vector<json::object> out;
  for (const TestRequest& r : phone.requests()) {
    auto v = parseJson(r.body);
    if (!v || !v->is_object()) continue;
    const json::object& o = v->get_object();
    if (o.contains("method") && o.at("method") == json::value(method)) {
      out.push_back(o.at("params").get_object());
    }
  }
  return out;
}

// Returns "<absent>" for a missing or non-string member, so a failed EXPECT_EQ prints a readable
// difference instead of stopping the test.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string())
                                                  : std::string("<absent>");
}

// Runs each test with a home folder of its own, the environment the reduced
// set is made of, a fake phone and a fake command-line tool.
//
// The fake tool is a shell script that records its arguments and environment
// (NUL-separated) and its standard input in the recording folder, then runs
// the test's own lines.
class CliAgentsTest : public ::testing::Test {
 protected:
  // The phone accepts every call. HOME points at a private folder, so every configuration file
  // lands inside the test. Both provider keys are unset so each test adds only the keys it expects
  // to see. The decoy variable must never show up in childEnv(), because reduced() lists only
  // safeEnv() and the named extras. The bridge carries the key "phone-key".
  CliAgentsTest() : phone_([](const TestRequest&) { return answer(R"({"ok":true})"); }) {
    env_.set("HOME", home_.path());
    env_.set("TMPDIR", "/tmp/agents-test");
    env_.set("USER", "tester");
    env_.set("LANG", "C.UTF-8");
    env_.unset("ANTHROPIC_API_KEY");
    env_.unset("GOOGLE_API_KEY");
    env_.set("QUILLOR_DECOY_SECRET", "must-not-reach-the-tool");
    b_ = newBridge(phone_.url(), "phone-key", clock_);
  }

  // Writes the fake tool running `body` and returns its path.
  std::string cli(const std::string& body) {
    // $d is the recording folder. printf writes each argument followed by NUL, and the environment
    // comes from /proc in the order the child got it. The last cat reads stdin until end of file,
    // so an agent that never closed the child's stdin would hang here. The test's own lines run
    // after the recording and can use $d.
    return testing::writeScript(rec_, "cli",
                                "d='" + rec_.path() +
                                    "'\n"
                                    "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
                                    "/usr/bin/cat /proc/$$/environ > \"$d/env\"\n"
                                    "/usr/bin/cat > \"$d/stdin\"\n" +
                                    body);
  }
  // A fake tool that prints the content of the recording folder's "out".
  std::string cliPrinting(const std::string& out) {
    // The output file is written before the script exists, and the script prints it only after
    // recording everything else.
    writeFile(rec_.file("out"), out);
    return cli("/usr/bin/cat \"$d/out\"");
  }

  // True once the tool got as far as writing its arguments.
  bool ran() const { return fs::exists(rec_.file("argv")); }
  std::vector<std::string> argv() const { return splitNul(readFile(rec_.file("argv"))); }
  std::string input() const { return readFile(rec_.file("stdin")); }
  // The environment the tool was started with, in its order.
  std::vector<std::string> childEnv() const { return splitNul(readFile(rec_.file("env"))); }
  // The reduced environment followed by `extra`.
  static std::vector<std::string> reduced(const std::vector<std::string>& extra) {
    // safeEnv() is evaluated under the fixture's environment. Comparing whole vectors also checks
    // that the extras come after the reduced set, in this order.
    std::vector<std::string> env = safeEnv();
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  std::string url() const { return phone_.url(); }
  std::string quillorDir() const { return home_.path() + "/.config/quillor"; }
  // The error_code overload makes a missing folder give an empty list instead of throwing. Sorting
  // makes the comparison independent of directory order.
  std::vector<std::string> filesIn(const std::string& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order sets the lifetimes: the bridge is destroyed first, then the phone, then
  // ScopedEnv restores the environment, and the temporary folders go last.
  TempDir home_;
  TempDir rec_;
  ScopedEnv env_;
  FakeClock clock_;
  HttpTestServer phone_;
  std::shared_ptr<bridge> b_;
};

// The running test binary, which is what the MCP entry names as its command.
std::string exePath() { return fs::read_symlink("/proc/self/exe").string(); }

// The configuration document with the phone key, as written to disk; the
// Gemini entry also trusts the server.
std::string expectedConfig(const std::string& url, const std::string& key, bool trust = false) {
  // Reproduces encodeSettings exactly. Members are sorted (args, command, env, trust) and indented
  // by two spaces, with no line feed at the end. The QUILLOR_API_KEY line is left out for an empty
  // key, so env then holds only QUILLOR_URL. "trust" comes after env because it sorts last.
  std::string env = key.empty() ? "" : "        \"QUILLOR_API_KEY\": \"" + key + "\",\n";
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"quillor\": {\n"
         "      \"args\": [\n"
         "        \"--agent-mode\"\n"
         "      ],\n"
         "      \"command\": \"" +
         exePath() +
         "\",\n"
         "      \"env\": {\n" +
         env + "        \"QUILLOR_URL\": \"" + url +
         "\"\n"
         "      }" +
         (trust ? ",\n      \"trust\": true\n" : "\n") +
         "    }\n"
         "  }\n"
         "}";
}

// ---------------------------------------------------------------------------
// Pure helpers

TEST(CutForLog, CutsAfterOneHundredBytes) {
  // The boundary case: 100 bytes pass unchanged, while 101 bytes become the first 100 plus "...".
  // Empty text stays empty.
  EXPECT_EQ(cutForLog(std::string(100, 'a')), std::string(100, 'a'));
  EXPECT_EQ(cutForLog(std::string(101, 'a')), std::string(100, 'a') + "...");
  EXPECT_EQ(cutForLog(""), "");
}

TEST(ParseOutput, ClaudeAndGeminiAnswers) {
  struct Case {
    std::string out;
    CLIAnswer claude;
    CLIAnswer gemini;
  };
  // Each row gives the output together with Claude's and Gemini's expected answers.
  // {"response":"R","result":"X"} shows where they differ: Claude takes result and Gemini takes
  // response. A non-string result such as 5 makes both fall back to the raw output. "null" counts
  // as decoded with empty text. For plain text Claude keeps the surrounding line feeds and Gemini
  // trims them.
  const std::vector<Case> cases = {
      {R"({"type":"result","result":"Done"})", {"Done", true}, {"Done", true}},
      {R"({"type":"result","result":""})", {"", true}, {"", true}},
      {R"({"response":"","result":"From result"})", {"From result", true}, {"From result", true}},
      {R"({"response":"R","result":"X"})", {"X", true}, {"R", true}},
      // Member names match ignoring case, as the tools' own decoders do.
      {R"({"Result":"cased"})", {"cased", true}, {"cased", true}},
      {"null", {"", true}, {"", true}},
      // Not an object of texts: the output itself (Claude's untrimmed).
      {"\n\nPlain answer\n\n", {"\n\nPlain answer\n\n", false}, {"Plain answer", false}},
      {R"({"result":5})", {R"({"result":5})", false}, {R"({"result":5})", false}},
      {"[1,2]", {"[1,2]", false}, {"[1,2]", false}},
      {"{broken", {"{broken", false}, {"{broken", false}},
      {"", {"", false}, {"", false}},
  };
  for (const auto& c : cases) {
    CLIAnswer claude = parseClaudeOutput(c.out);
    EXPECT_EQ(claude.text, c.claude.text) << c.out;
    EXPECT_EQ(claude.decoded, c.claude.decoded) << c.out;
    CLIAnswer gemini = parseGeminiOutput(c.out);
    EXPECT_EQ(gemini.text, c.gemini.text) << c.out;
    EXPECT_EQ(gemini.decoded, c.gemini.decoded) << c.out;
  }
}

// The bridge's address is never contacted, because modelFor only reads members. A task tries build
// and then base, and a one-shot call tries chat and then base. The last row shows that a chat
// model is not used for tasks.
TEST(ModelFor, FallsBackToTheBaseModel) {
  FakeClock clock;
  auto b = newBridge("http://127.0.0.1:9", "", clock);
  struct Case {
    std::string model, chat, build, task, sync;
  };
  const std::vector<Case> cases = {
      {"base", "chat", "build", "build", "chat"},
      {"base", "", "", "base", "base"},
      {"", "", "", "", ""},
      {"", "chat", "", "", "chat"},
  };
  for (const auto& c : cases) {
    CLIAgent agent(*b, "claude", c.model, c.chat, c.build);
    EXPECT_EQ(agent.modelFor(CLIAgent::Use::kTask), c.task);
    EXPECT_EQ(agent.modelFor(CLIAgent::Use::kSync), c.sync);
  }
}

TEST(MergeGeminiSettings, KeepsEverythingElse) {
  // An empty key, so the entry's env holds only QUILLOR_URL.
  const json::object entry = agentServerEntry("/bin/bridge", "http://127.0.0.1:1", "");
  const std::string fresh = encodeSettings(json::object{{"mcpServers", {{"quillor", entry}}}});
  const std::string merged = encodeSettings(
      json::object{{"mcpServers", {{"other", {{"command", "x"}}}, {"quillor", entry}}},
                   {"theme", "dark"},
                   {"zeta", {1, 2.5, nullptr}}});
  struct Case {
    std::string existing;
    std::string want;
    bool replaced;
  };
  // Empty and whitespace-only text both count as no file, with nothing replaced. An old quillor
  // entry ({"old":true}) is overwritten whole, not merged. An array mcpServers becomes an object
  // while "n" survives. null, an array and text with a comment all set replaced, which tells the
  // caller to keep a backup.
  const std::vector<Case> cases = {
      {"", fresh, false},
      {" \n", fresh, false},
      {R"({"zeta":[1,2.5,null],"mcpServers":{"quillor":{"old":true},"other":{"command":"x"}},)"
       R"("theme":"dark"})",
       merged, false},
      {R"({"mcpServers":["a"],"n":1})",
       encodeSettings(json::object{{"mcpServers", {{"quillor", entry}}}, {"n", 1}}), false},
      {"{}", fresh, false},
      {"null", fresh, true},
      {"[1]", fresh, true},
      {"{ // the user's comment\n}", fresh, true},
  };
  for (const auto& c : cases) {
    GeminiSettingsMerge m = mergeGeminiSettings(c.existing, entry);
    EXPECT_EQ(m.content, c.want) << c.existing;
    EXPECT_EQ(m.replaced, c.replaced) << c.existing;
  }
  // Sorted, indented by two spaces, no line feed at the end.
  EXPECT_EQ(merged.substr(0, 20), "{\n  \"mcpServers\": {\n");
  EXPECT_NE(merged.back(), '\n');
}

// ---------------------------------------------------------------------------
// Claude phone tasks

TEST_F(CliAgentsTest, ClaudeTaskRunsTheToolWithItsConfigAndDeliversTheAnswer) {
  LogCapture log;
  env_.set("ANTHROPIC_API_KEY", "anthropic-key");
  // $3 is the configuration path, coming after "-p --mcp-config". The script copies the file and
  // records its mode before the agent deletes it, then prints a decoded answer.
  const std::string path =
      cli("/usr/bin/cp \"$3\" \"$d/config\"\n"
          "/usr/bin/stat -c %a \"$3\" > \"$d/config_mode\"\n"
          "printf '%s' '{\"type\":\"result\",\"result\":\"All done\"}'");
  CLIAgent agent(*b_, path, "base", "chat", "build");
  // 17 bytes of words plus 133, which is long enough to exercise the 100-byte cut in the log line.
  const std::string text = "Build me an app. " + std::string(133, 'z');
  ASSERT_EQ(text.size(), 150u);

  ASSERT_TRUE(agent.HandleMessage(Context::background(), "t1", text));

  const std::vector<std::string> args = argv();
  // Nine arguments: -p, the config pair, the output format pair, the allowed-tools pair and
  // "--model build", since a task uses buildModel.
  ASSERT_EQ(args.size(), 9u);
  const std::string config = args[2];
  EXPECT_EQ(args,
            (std::vector<std::string>{"-p", "--mcp-config", config, "--output-format", "json",
                                      "--allowedTools", "mcp__quillor__*", "--model", "build"}));
  // An rfind at position 0 is a prefix check: the file sits in ~/.config/quillor under the
  // unique-name pattern.
  EXPECT_EQ(config.rfind(quillorDir() + "/agent_mcp_config-", 0), 0u) << config;
  EXPECT_EQ(config.substr(config.size() - 5), ".json");
  EXPECT_EQ(readFile(rec_.file("config")), expectedConfig(url(), "phone-key"));
  // stat's %a prints the octal mode followed by a line feed.
  EXPECT_EQ(readFile(rec_.file("config_mode")), "600\n");
  // The file is removed once the task ends, even after a success.
  EXPECT_FALSE(fs::exists(config)) << "the configuration outlived its task";
  EXPECT_EQ(modeOf(quillorDir()), 0755);

  // The task prompt reaches Claude on stdin, not as an argument. The task id appears twice, so the
  // tool can address its reply.
  EXPECT_EQ(input(),
            "The phone user just sent this request (task_id=t1):\n\n" + text +
                "\n\nPlease handle this request using the available QUILLOR tools. Start by "
                "acknowledging what they want, then use tools to build/deploy it. Send progress "
                "updates via control_task_progress and your final response via "
                "control_chat_reply with task_id=t1.");
  // The phone's address and key come first, then the Anthropic key copied from this process. The
  // decoy secret is absent.
  EXPECT_EQ(childEnv(), reduced({"QUILLOR_URL=" + url(), "QUILLOR_API_KEY=phone-key",
                                 "ANTHROPIC_API_KEY=anthropic-key"}));

  // The decoded result is delivered through exactly one chat reply for task t1.
  auto replies = callsOf(phone_, "control.chat_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(str(replies[0], "task_id"), "t1");
  EXPECT_EQ(str(replies[0], "text"), "All done");

  // The log shows only the first 100 bytes plus "...". The Spawning line lists -p, the config and
  // the model, but not the output format or the allowed tools.
  EXPECT_EQ(log.count("[agent:cli] Handling task t1: " + text.substr(0, 100) + "..."), 1)
      << log.text();
  EXPECT_EQ(log.count("[agent:cli] Wrote MCP config to " + config), 1);
  EXPECT_EQ(
      log.count("[agent:cli] Spawning: " + path + " -p --mcp-config " + config + " --model build"),
      1);
  EXPECT_EQ(log.count("[agent:cli] Task t1 completed"), 1);
  // The answer was decoded, so no plain-text note is logged.
  EXPECT_EQ(log.count("plain text response"), 0);
}

TEST_F(CliAgentsTest, ClaudeTaskWithoutKeyOrModelAndItsAnswers) {
  // A bridge without a key: neither the configuration nor the child's environment may carry
  // QUILLOR_API_KEY.
  auto keyless = newBridge(phone_.url(), "", clock_);
  struct Case {
    std::string out;
    std::optional<std::string> sent;
    bool plain;
  };
  // Each row gives the output, the reply expected (none when empty) and whether the completion log
  // notes plain text. An empty answer, decoded or not, sends no reply. Plain and broken output is
  // forwarded untrimmed.
  const std::vector<Case> cases = {
      {"", std::nullopt, true},
      {R"({"type":"result","result":""})", std::nullopt, false},
      {"\n\nPlain answer\n\n", "\n\nPlain answer\n\n", true},
      {"not json {", "not json {", true},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The phone keeps requests across iterations, so replies are counted relative to this number.
    const size_t before = callsOf(phone_, "control.chat_reply").size();
    const std::string path =
        cli("/usr/bin/cp \"$3\" \"$d/config\"\n"
            "/usr/bin/cat \"$d/out\"");
    writeFile(rec_.file("out"), c.out);
    // Only a chat model is given, so a task has no model and gets seven arguments.
    CLIAgent agent(*keyless, path, "", "chat-only", "");

    ASSERT_TRUE(agent.HandleMessage(Context::background(), "t2", "hi")) << c.out;

    const std::vector<std::string> args = argv();
    ASSERT_EQ(args.size(), 7u) << "no --model without a build or base model";
    EXPECT_EQ(readFile(rec_.file("config")), expectedConfig(url(), ""));
    EXPECT_EQ(childEnv(), reduced({"QUILLOR_URL=" + url()}));
    // args[2] is this iteration's config path; the Spawning line ends with it, with no model after
    // it.
    EXPECT_EQ(log.count("[agent:cli] Spawning: " + path + " -p --mcp-config " + args[2]), 1);
    EXPECT_EQ(log.count("--model"), 0);

    auto replies = callsOf(phone_, "control.chat_reply");
    if (c.sent) {
      ASSERT_EQ(replies.size(), before + 1) << c.out;
      EXPECT_EQ(str(replies.back(), "text"), *c.sent);
    } else {
      EXPECT_EQ(replies.size(), before) << c.out;
    }
    const std::string done = "[agent:cli] Task t2 completed";
    EXPECT_EQ(log.count(done + " (plain text response)"), c.plain ? 1 : 0) << c.out;
    // Every case logs completion exactly once, with or without the plain-text suffix.
    EXPECT_EQ(log.count(done), 1) << c.out;
  }
}

TEST_F(CliAgentsTest, ClaudeConfigFilesAreUniquePrivateAndNeedAHome) {
  CLIAgent agent(*b_, "claude", "", "", "");
  // Two calls in a row must produce distinct names, each with mode 0600 and the full key.
  auto first = agent.writeMCPConfig();
  auto second = agent.writeMCPConfig();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& p : {*first, *second}) {
    EXPECT_EQ(modeOf(p), 0600) << p;
    EXPECT_EQ(readFile(p), expectedConfig(url(), "phone-key"));
  }

  // The folder's name is taken by a file.
  fs::remove_all(quillorDir());
  // A regular file with the folder's name makes creating the folder fail, and the error is
  // prefixed "create config dir: ".
  writeFile(quillorDir(), "x");
  auto blocked = agent.writeMCPConfig();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message().rfind("create config dir: ", 0), 0u)
      << blocked.error().message();

  // Without HOME the exact error text is checked.
  env_.unset("HOME");
  auto homeless = agent.writeMCPConfig();
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().message(), "get home dir: $HOME is not defined");
}

// ---------------------------------------------------------------------------
// Failures of phone tasks, for the three command-line agents

struct TaskAgentCase {
  // tag is the agent's log prefix, and failureName starts the error text sent to the phone.
  std::string name;
  std::string tag;
  std::string failureName;
  std::function<std::unique_ptr<AgentBackend>(bridge&, const std::string& path)> make;
  std::function<void(AgentBackend&, Context::Duration)> setTaskTimeout;
};

// AgentBackend has no timeouts, so each case casts to its concrete type to shorten the task
// deadline.
std::vector<TaskAgentCase> taskAgents() {
  return {
      {"claude", "[agent:cli]", "Claude CLI",
       [](bridge& b, const std::string& p) {
         return std::make_unique<CLIAgent>(b, p, "m", "", "");
       },
       [](AgentBackend& a, Context::Duration d) { static_cast<CLIAgent&>(a).timeouts.task = d; }},
      {"codex", "[agent:codex]", "Codex CLI",
       [](bridge& b, const std::string& p) { return std::make_unique<CodexAgent>(b, p, "k"); },
       [](AgentBackend& a, Context::Duration d) { static_cast<CodexAgent&>(a).timeouts.task = d; }},
      {"gemini", "[agent:gemini]", "Gemini CLI",
       [](bridge& b, const std::string& p) { return std::make_unique<GeminiAgent>(b, p, "k"); },
       [](AgentBackend& a, Context::Duration d) {
         static_cast<GeminiAgent&>(a).timeouts.task = d;
       }},
  };
}

// A tool that writes "boom" to stderr and exits 3.
TEST_F(CliAgentsTest, AFailingToolIsReportedToThePhone) {
  for (const auto& c : taskAgents()) {
    LogCapture log;
    const size_t before = callsOf(phone_, "control.task_update").size();
    auto agent = c.make(*b_, cli("echo boom >&2\nexit 3"));

    auto st = agent->HandleMessage(Context::background(), "t9", "do it");

    ASSERT_FALSE(st) << c.name;
    // The returned status carries the bare exit text, while the phone gets it after "<failureName>
    // failed: ". The stderr line and the failure line are each logged once.
    EXPECT_EQ(st.error().message(), "exit status 3") << c.name;
    auto updates = callsOf(phone_, "control.task_update");
    ASSERT_EQ(updates.size(), before + 1) << c.name;
    EXPECT_EQ(str(updates.back(), "task_id"), "t9");
    EXPECT_EQ(str(updates.back(), "status"), "failed");
    EXPECT_EQ(str(updates.back(), "error"), c.failureName + " failed: exit status 3");
    EXPECT_EQ(log.count(c.tag + " CLI stderr: boom"), 1) << log.text();
    EXPECT_EQ(log.count(c.tag + " CLI failed: exit status 3"), 1) << log.text();
    // No agent sends a chat reply on failure, so the count stays zero over all iterations.
    EXPECT_EQ(callsOf(phone_, "control.chat_reply").size(), 0u);
  }
}

TEST_F(CliAgentsTest, AToolThatCannotStartIsReportedWithoutStderr) {
  for (const auto& c : taskAgents()) {
    LogCapture log;
    // A path in the recording folder that nothing creates, so starting the child fails.
    const std::string missing = rec_.file("no-such-tool");
    auto agent = c.make(*b_, missing);

    auto st = agent->HandleMessage(Context::background(), "t3", "x");

    ASSERT_FALSE(st) << c.name;
    // The same start-failure text goes to the caller and to the phone. No stderr line is logged
    // because nothing ran.
    const std::string want = "fork/exec " + missing + ": no such file or directory";
    EXPECT_EQ(st.error().message(), want);
    auto updates = callsOf(phone_, "control.task_update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(str(updates.back(), "error"), c.failureName + " failed: " + want);
    EXPECT_EQ(log.count("CLI stderr"), 0) << c.name;
  }
}

TEST_F(CliAgentsTest, AHungToolIsKilledWithItsChildrenAtTheTaskDeadline) {
  for (const auto& c : taskAgents()) {
    // The deadline must come after the tool has started its own child.
    Status st;
    Context::Duration took{};
    const Context::Duration deadline =
        testing::withGrowingDeadline(300ms, 20s, [&](Context::Duration d) {
          fs::remove(rec_.file("grandchild"));
          // The background sleep inherits the tool's stdout. An agent that waited for the output
          // to close would block for 60 s unless the whole process group is killed.
          auto agent = c.make(*b_, cli("/usr/bin/sleep 60 &\necho $! > \"$d/grandchild\"\nwait"));
          c.setTaskTimeout(*agent, d);
          const auto start = std::chrono::steady_clock::now();
          st = agent->HandleMessage(Context::background(), "t4", "x");
          took = std::chrono::steady_clock::now() - start;
          return !readFile(rec_.file("grandchild")).empty();
        });

    ASSERT_FALSE(st) << c.name;
    // The cause is kDeadlineExceeded, while the text is the child's own "signal: killed".
    EXPECT_TRUE(st.error().is(kDeadlineExceeded)) << st.error().message();
    EXPECT_EQ(st.error().message(), "signal: killed");
    // A 50 ms tolerance below the deadline. The 60 s bound shows the agent did not wait for the
    // sleep to finish.
    EXPECT_GE(took, deadline - 50ms) << c.name;
    EXPECT_LT(took, 60s) << c.name << ": waited for the tool's child";
    const std::string grandchild = readFile(rec_.file("grandchild"));
    ASSERT_FALSE(grandchild.empty()) << c.name;
    // The grandchild must also stop, which shows the kill reached the whole group and not just the
    // tool.
    EXPECT_TRUE(processEnds(std::stoi(grandchild))) << "the tool's child survived";
    auto updates = callsOf(phone_, "control.task_update");
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(str(updates.back(), "error"), c.failureName + " failed: signal: killed");
  }
  // Even killed Claude tasks remove their configuration, and the other two agents write none in
  // this folder.
  EXPECT_EQ(filesIn(quillorDir()), std::vector<std::string>{}) << "a config file was left";
}

TEST_F(CliAgentsTest, AFailedFailureReportIsLogged) {
  // The phone now refuses every call, so the failure report itself fails.
  phone_.setHandler([](const TestRequest&) {
    return answer(R"({"ok":false,"error":{"code":"x","message":"phone says no"}})");
  });
  for (const auto& c : taskAgents()) {
    LogCapture log;
    auto agent = c.make(*b_, cli("exit 1"));
    EXPECT_FALSE(agent->HandleMessage(Context::background(), "t5", "x"));
    // The agent still returns its own failure; the refused report only adds this log line.
    EXPECT_EQ(log.count(c.tag + " Failed to report failure: tool error: phone says no"), 1)
        << log.text();
  }
}

// ---------------------------------------------------------------------------
// Codex and Gemini phone tasks

TEST_F(CliAgentsTest, CodexTaskPassesThePromptAsTheLastArgument) {
  LogCapture log;
  // Output surrounded by spaces and line feeds; the reply must arrive trimmed.
  const std::string path = cliPrinting("\n  The answer.  \n");
  CodexAgent agent(*b_, path, "openai-key");

  ASSERT_TRUE(agent.HandleMessage(Context::background(), "c1", "Summarise\nthis"));

  const std::string prompt =
      "The user sent this request (task_id=c1):\n\nSummarise\nthis\n\nHandle this request. "
      "Provide a clear, complete response.";
  // Codex takes the prompt as its last argument and runs in a workspace-write sandbox.
  EXPECT_EQ(argv(), (std::vector<std::string>{"exec", "--sandbox", "workspace-write",
                                              "--skip-git-repo-check", prompt}));
  // Nothing is written to its stdin, and its environment carries only the OpenAI key, with no
  // phone address since there is no MCP.
  EXPECT_EQ(input(), "");
  EXPECT_EQ(childEnv(), reduced({"OPENAI_API_KEY=openai-key"}));
  auto replies = callsOf(phone_, "control.chat_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(str(replies[0], "text"), "The answer.");
  // The prompt is replaced by "..." in the Spawning log.
  EXPECT_EQ(log.count("[agent:codex] Spawning: " + path +
                      " exec --sandbox workspace-write --skip-git-repo-check ..."),
            1);
  EXPECT_EQ(log.count("[agent:codex] Task c1 completed"), 1);
  EXPECT_FALSE(fs::exists(quillorDir())) << "codex gets no MCP configuration";
}

TEST_F(CliAgentsTest, GeminiTaskWritesItsSettingsAndSendsTheResponse) {
  LogCapture log;
  // GOOGLE_API_KEY is set here to show it is passed on next to the configured Gemini key.
  env_.set("GOOGLE_API_KEY", "google-key");
  const std::string path = cliPrinting(R"({"response":"","result":"From result"})");
  GeminiAgent agent(*b_, path, "gemini-key");

  ASSERT_TRUE(agent.HandleMessage(Context::background(), "g1", "Make a page"));

  const std::string prompt =
      "The phone user just sent this request (task_id=g1):\n\nMake a page\n\nPlease handle this "
      "request using the available QUILLOR tools. Start by acknowledging what they want, then "
      "use tools to accomplish it. Send progress updates via control_task_progress and your "
      "final response via control_chat_reply with task_id=g1.";
  // The prompt follows -p. --yolo appears for a task, together with --skip-trust.
  EXPECT_EQ(argv(), (std::vector<std::string>{"-p", prompt, "--output-format", "json", "--yolo",
                                              "--skip-trust"}));
  // The phone's address and key go in the environment as well as in the settings file.
  EXPECT_EQ(childEnv(), reduced({"QUILLOR_URL=" + url(), "QUILLOR_API_KEY=phone-key",
                                 "GEMINI_API_KEY=gemini-key", "GOOGLE_API_KEY=google-key"}));
  const std::string settings = home_.path() + "/.gemini/settings.json";
  // The settings hold the trusted entry, with mode 0600 for the file and 0755 for the folder.
  EXPECT_EQ(readFile(settings), expectedConfig(url(), "phone-key", /*trust=*/true));
  EXPECT_EQ(modeOf(settings), 0600);
  EXPECT_EQ(modeOf(home_.path() + "/.gemini"), 0755);
  auto replies = callsOf(phone_, "control.chat_reply");
  ASSERT_EQ(replies.size(), 1u);
  // response is empty, so the reply falls back to result.
  EXPECT_EQ(str(replies[0], "text"), "From result");
  EXPECT_EQ(log.count("[agent:gemini] Wrote MCP settings to " + settings), 1);
  EXPECT_EQ(log.count("[agent:gemini] Spawning: " + path +
                      " -p ... --output-format json --yolo --skip-trust (mcp=" + settings + ")"),
            1);
  EXPECT_EQ(log.count("[agent:gemini] Task g1 completed"), 1);
  EXPECT_EQ(log.count("plain text"), 0);
}

TEST_F(CliAgentsTest, GeminiSettingsFileCases) {
  const std::string dir = home_.path() + "/.gemini";
  const std::string settings = dir + "/settings.json";
  const std::string backup = settings + ".bak-20260101T000000Z";
  // The entry as the agent builds it, with trust and the phone key, for the expected merge.
  const json::object entry = geminiServerEntry(exePath(), url(), "phone-key");
  const std::string fresh = expectedConfig(url(), "phone-key", /*trust=*/true);
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    int mode;
    std::string want;
    std::optional<std::string> backedUp;
  };
  // Each row gives the prior file (none for "absent", where mode is unused), its mode, the
  // expected content and the expected backup. A 0644 file ends up 0600. Text with a comment and a
  // trailing comma is not plain JSON, so it is backed up and replaced, and so is null.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, 0, fresh, std::nullopt},
      {"other members, readable by all",
       R"({"theme":"dark","mcpServers":{"other":{"command":"o"},"quillor":{"command":"old"}}})",
       0644,
       encodeSettings(json::object{
           {"mcpServers", {{"other", {{"command", "o"}}}, {"quillor", entry}}}, {"theme", "dark"}}),
       std::nullopt},
      {"not plain JSON", "{\n  // my servers\n  \"theme\": \"dark\",\n}", 0644, fresh,
       "{\n  // my servers\n  \"theme\": \"dark\",\n}"},
      {"null", "null", 0600, fresh, "null"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // Only this row's file exists; the absent row also removes the folder, which writeMCPConfig
    // must then create.
    fs::remove_all(dir);
    if (c.existing) {
      fs::create_directories(dir);
      writeFile(settings, *c.existing, c.mode);
    }
    GeminiAgent agent(*b_, "gemini", "");

    auto written = agent.writeMCPConfig();

    ASSERT_TRUE(written) << c.name << ": " << written.error().message();
    EXPECT_EQ(*written, settings);
    EXPECT_EQ(readFile(settings), c.want) << c.name;
    EXPECT_EQ(modeOf(settings), 0600) << c.name;
    if (c.backedUp) {
      // The backup keeps the old text byte for byte, with mode 0600, and the log names it. The
      // clock is fake, so every row expects the same backup name.
      EXPECT_EQ(readFile(backup), *c.backedUp) << c.name;
      EXPECT_EQ(modeOf(backup), 0600) << c.name;
      EXPECT_EQ(log.count("kept a copy at " + backup), 1) << log.text();
    } else {
      EXPECT_FALSE(fs::exists(backup)) << c.name;
    }
  }

  // A second broken file in the same second gets a backup of its own.
  writeFile(settings, "{oops", 0600);
  GeminiAgent agent(*b_, "gemini", "");
  ASSERT_TRUE(agent.writeMCPConfig());
  EXPECT_EQ(readFile(backup + "-1"), "{oops");
  EXPECT_EQ(readFile(backup), "null");
}

TEST_F(CliAgentsTest, GeminiSettingsThatCannotBeReadAreLeftAlone) {
  LogCapture log;
  const std::string settings = home_.path() + "/.gemini/settings.json";
  // A folder where the file should be makes reading fail.
  fs::create_directories(settings);  // a folder where the file should be
  GeminiAgent agent(*b_, cli("exit 0"), "");

  auto st = agent.HandleMessage(Context::background(), "g2", "x");

  // The error is prefixed "read settings: ". The folder stays, the tool never starts and the phone
  // gets no call at all, not even a task update.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("read settings: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(fs::is_directory(settings));
  EXPECT_FALSE(ran()) << "the tool ran without its settings";
  EXPECT_TRUE(phone_.requests().empty()) << "nothing goes to the phone";
  EXPECT_EQ(log.count("[agent:gemini] Failed to write MCP config: read settings: "), 1)
      << log.text();
}

// The settings path is a symlink into another folder.
TEST_F(CliAgentsTest, GeminiSettingsBehindASymlinkStayThere) {
  const std::string dotfiles = home_.path() + "/dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(home_.path() + "/.gemini");
  writeFile(dotfiles + "/gemini.json", R"({"theme":"light"})", 0644);
  const std::string settings = home_.path() + "/.gemini/settings.json";
  fs::create_symlink(dotfiles + "/gemini.json", settings);
  GeminiAgent agent(*b_, "gemini", "");

  ASSERT_TRUE(agent.writeMCPConfig());

  // The link is kept. The merge is written to its target, which keeps its own members, gains the
  // key and ends up 0600.
  EXPECT_TRUE(fs::is_symlink(settings));
  const std::string content = readFile(dotfiles + "/gemini.json");
  EXPECT_NE(content.find("\"theme\": \"light\""), std::string::npos) << content;
  EXPECT_NE(content.find("\"QUILLOR_API_KEY\": \"phone-key\""), std::string::npos);
  EXPECT_EQ(modeOf(dotfiles + "/gemini.json"), 0600);
}

// ---------------------------------------------------------------------------
// One-shot calls

struct SyncCase {
  // failName is the name in "<name> failed" for one-shot errors.
  std::string name;
  std::function<std::unique_ptr<AgentBackend>(bridge&, const std::string& path)> make;
  std::string out;
  std::vector<std::string> args;
  std::string input;
  std::vector<std::string> extraEnv;
  std::string want;
  std::string failName;
};

TEST_F(CliAgentsTest, SyncCallsRunTheToolWithoutPhoneOrConfig) {
  env_.set("ANTHROPIC_API_KEY", "anthropic-key");
  env_.set("GOOGLE_API_KEY", "google-key");
  // Claude gets the system text and prompt joined by a blank line on stdin, with no config, and
  // uses base because chatModel is empty (build is for tasks). Its result stays untrimmed. Codex
  // gets no sandbox flag and a trimmed answer. Gemini gets no --yolo and takes response over
  // result.
  const std::vector<SyncCase> cases = {
      {"claude",
       [](bridge& b, const std::string& p) {
         return std::make_unique<CLIAgent>(b, p, "base", "", "build");
       },
       R"({"type":"result","result":"  R  "})",
       {"-p", "--output-format", "json", "--model", "base"},
       "sys\n\nprompt",
       {"ANTHROPIC_API_KEY=anthropic-key"},
       "  R  ",
       "CLI"},
      {"codex",
       [](bridge& b, const std::string& p) { return std::make_unique<CodexAgent>(b, p, "ok"); },
       "\n R \n",
       {"exec", "--skip-git-repo-check", "sys\n\nprompt"},
       "",
       {"OPENAI_API_KEY=ok"},
       "R",
       "codex"},
      {"gemini",
       [](bridge& b, const std::string& p) { return std::make_unique<GeminiAgent>(b, p, "gk"); },
       R"({"response":"R","result":"X"})",
       {"-p", "sys\n\nprompt", "--output-format", "json", "--skip-trust"},
       "",
       {"GEMINI_API_KEY=gk", "GOOGLE_API_KEY=google-key"},
       "R",
       "gemini"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto agent = c.make(*b_, cliPrinting(c.out));

    auto got = agent->HandleSync(Context::background(), "prompt", "sys");

    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(argv(), c.args) << c.name;
    EXPECT_EQ(input(), c.input) << c.name;
    // One-shot children get only the provider keys, with no phone address or key.
    EXPECT_EQ(childEnv(), reduced(c.extraEnv)) << c.name;
    // A successful one-shot call logs nothing.
    EXPECT_EQ(log.size(), 0u) << log.text();

    // Without a system text the prompt goes alone; an unsuccessful end and
    // a tool that cannot start carry their own texts.
    agent = c.make(*b_, cli("echo boom >&2\nexit 2"));
    auto failed = agent->HandleSync(Context::background(), "p", "");
    ASSERT_FALSE(failed);
    // The trimmed stderr is put in the text, with the exit failure as its cause.
    EXPECT_EQ(failed.error().message(), c.failName + " failed (stderr: boom): exit status 2");
    // With an empty system text the prompt goes alone: on Claude's stdin, as Codex's third
    // argument or as Gemini's second.
    EXPECT_EQ(c.name == "claude" ? input() : argv()[c.name == "codex" ? 2 : 1], "p");

    agent = c.make(*b_, rec_.file("missing"));
    auto missing = agent->HandleSync(Context::background(), "p", "");
    ASSERT_FALSE(missing);
    // A tool that cannot start gets no stderr part in the error.
    EXPECT_EQ(missing.error().message(), c.failName + " failed: fork/exec " + rec_.file("missing") +
                                             ": no such file or directory");
  }
  // One-shot calls contact no phone and write no MCP configuration or Gemini settings.
  EXPECT_TRUE(phone_.requests().empty());
  EXPECT_FALSE(fs::exists(quillorDir()));
  EXPECT_FALSE(fs::exists(home_.path() + "/.gemini"));
}

TEST_F(CliAgentsTest, ClaudeSyncFallsBackToTheModelAndAcceptsAnEmptyResult) {
  // With a chat model set, the one-shot call uses it. An empty decoded result is a valid answer
  // here, whereas a task sends no reply for it.
  CLIAgent agent(*b_, cliPrinting(R"({"type":"result","result":""})"), "base", "chat", "build");
  auto got = agent.HandleSync(Context::background(), "q", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");
  EXPECT_EQ(argv(), (std::vector<std::string>{"-p", "--output-format", "json", "--model", "chat"}));

  // Undecoded output is trimmed by the one-shot call ("plain"), although parseClaudeOutput keeps
  // it untrimmed. Without any model there is no --model argument.
  CLIAgent plain(*b_, cliPrinting("\n plain \n"), "", "", "");
  got = plain.HandleSync(Context::background(), "q", "");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "plain");
  EXPECT_EQ(argv(), (std::vector<std::string>{"-p", "--output-format", "json"}));
}

TEST_F(CliAgentsTest, ALeadingDashCannotTurnAPromptIntoAnOption) {
  // Prompts that start with a dash reach the tool with a space in front, so "--version" and "-y"
  // stay text and are not read as options. Claude is left out because its prompt goes on stdin.
  CodexAgent codex(*b_, cliPrinting("ok"), "");
  ASSERT_TRUE(codex.HandleSync(Context::background(), "--version", ""));
  EXPECT_EQ(argv().back(), " --version");
  GeminiAgent gemini(*b_, cliPrinting("ok"), "");
  ASSERT_TRUE(gemini.HandleSync(Context::background(), "-y", ""));
  EXPECT_EQ(argv()[1], " -y");
}

TEST_F(CliAgentsTest, AHungSyncCallEndsAtItsDeadline) {
  struct Case {
    std::string name;
    // The agent and the caller's context for a deadline of `d`.
    std::function<std::unique_ptr<AgentBackend>(bridge&, const std::string&, Context::Duration d)>
        make;
    std::function<Context::Ptr(Context::Duration d)> ctx;
    std::string failName;
  };
  const auto noDeadline = [](Context::Duration) { return Context::background(); };
  // Claude without a caller deadline must stop at syncFallback. With a caller deadline, the
  // fallback is raised to an hour, so only the caller's d can end it. Codex and Gemini use their
  // sync timeout.
  const std::vector<Case> cases = {
      // A caller without a deadline gets the fallback one.
      {"claude, no caller deadline",
       [](bridge& b, const std::string& p, Context::Duration d) {
         auto a = std::make_unique<CLIAgent>(b, p, "", "", "");
         a->timeouts.syncFallback = d;
         return a;
       },
       noDeadline, "CLI"},
      // A caller's deadline is kept.
      {"claude, caller deadline",
       [](bridge& b, const std::string& p, Context::Duration) {
         auto a = std::make_unique<CLIAgent>(b, p, "", "", "");
         a->timeouts.syncFallback = std::chrono::hours(1);
         return a;
       },
       [](Context::Duration d) { return Context::withTimeout(Context::background(), d); }, "CLI"},
      {"codex",
       [](bridge& b, const std::string& p, Context::Duration d) {
         auto a = std::make_unique<CodexAgent>(b, p, "");
         a->timeouts.sync = d;
         return a;
       },
       noDeadline, "codex"},
      {"gemini",
       [](bridge& b, const std::string& p, Context::Duration d) {
         auto a = std::make_unique<GeminiAgent>(b, p, "");
         a->timeouts.sync = d;
         return a;
       },
       noDeadline, "gemini"},
  };
  for (const auto& c : cases) {
    // The deadline must come after the tool has started its own child.
    Result<std::string> got = fail("not run");
    Context::Duration took{};
    const Context::Duration deadline =
        testing::withGrowingDeadline(300ms, 20s, [&](Context::Duration d) {
          fs::remove(rec_.file("grandchild"));
          auto agent =
              c.make(*b_, cli("/usr/bin/sleep 60 &\necho $! > \"$d/grandchild\"\nwait"), d);
          const auto start = std::chrono::steady_clock::now();
          got = agent->HandleSync(c.ctx(d), "p", "");
          took = std::chrono::steady_clock::now() - start;
          return !readFile(rec_.file("grandchild")).empty();
        });

    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(kDeadlineExceeded)) << c.name;
    // An empty stderr still shows as "(stderr: )", and the cause stays kDeadlineExceeded.
    EXPECT_EQ(got.error().message(), c.failName + " failed (stderr: ): signal: killed");
    EXPECT_GE(took, deadline - 50ms) << c.name;
    EXPECT_LT(took, 60s) << c.name << ": waited for the tool's child";
    const std::string grandchild = readFile(rec_.file("grandchild"));
    ASSERT_FALSE(grandchild.empty()) << c.name;
    EXPECT_TRUE(processEnds(std::stoi(grandchild))) << c.name;
  }
}

// ---------------------------------------------------------------------------
// AppleScript

class FakeScripting : public DesktopScripting {
 public:
  // Records each copied text and the deadline of its context. It fails when clipboardError is set,
  // after recording.
  Status copyToClipboard(const Context::Ptr& ctx, const std::string& text) override {
    clipboard.push_back(text);
    deadline = ctx->deadline();
    if (clipboardError) return fail(*clipboardError);
    return {};
  }
  // Sets the output even when failing, so the agent can put it in its log.
  Status runAppleScript(const Context::Ptr& ctx, const std::string& script,
                        std::string& output) override {
    scripts.push_back(script);
    scriptDeadline = ctx->deadline();
    output = scriptOutput;
    if (scriptError) return fail(*scriptError);
    return {};
  }

  std::optional<std::string> clipboardError;
  std::optional<std::string> scriptError;
  std::string scriptOutput;
  std::vector<std::string> clipboard;
  std::vector<std::string> scripts;
  std::optional<Context::TimePoint> deadline;
  std::optional<Context::TimePoint> scriptDeadline;
};

TEST_F(CliAgentsTest, AppleScriptPastesAOneLinePrompt) {
  LogCapture log;
  auto fake = std::make_shared<FakeScripting>();
  AppleScriptAgent agent(*b_, fake);
  const auto before = std::chrono::steady_clock::now();

  // "line two\r\n\tend" turns each of \r, \n and \t into a space, giving three spaces before
  // "end". The whole prompt fits on one line.
  ASSERT_TRUE(agent.HandleMessage(Context::background(), "a1", "line one\nline two\r\n\tend"));

  ASSERT_EQ(fake->clipboard.size(), 1u);
  EXPECT_EQ(fake->clipboard[0],
            "The phone user sent this request (task_id=a1): line one line two   end -- Handle "
            "it using QUILLOR tools. Reply via control_chat_reply with task_id=a1.");
  ASSERT_EQ(fake->scripts.size(), 1u);
  EXPECT_EQ(fake->scripts[0], AppleScriptAgent::pasteScript());
  // One deadline of 30 s covers both children.
  ASSERT_TRUE(fake->deadline && fake->scriptDeadline);
  // Both children see the same deadline, and it lies between before+30s and now+30s, so one
  // 30-second context covers both calls.
  EXPECT_EQ(*fake->deadline, *fake->scriptDeadline);
  EXPECT_LE(*fake->deadline, std::chrono::steady_clock::now() + 30s);
  EXPECT_GE(*fake->deadline, before + 30s);
  EXPECT_EQ(log.count("[agent:applescript] Handling task a1: line one"), 1);
  EXPECT_EQ(log.count("[agent:applescript] Sent prompt to Claude Desktop for task a1"), 1);
  // Nothing goes to the phone; the desktop app answers through its own connection.
  EXPECT_TRUE(phone_.requests().empty());
  EXPECT_EQ(agent.Name(), "applescript");

  // One-shot calls always fail with a fixed text.
  auto sync = agent.HandleSync(Context::background(), "p", "s");
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().message(), "sync calls not supported for AppleScript backend");
}

TEST(AppleScriptAgent, ThePasteScriptActivatesWaitsAndPastes) {
  const std::string s = AppleScriptAgent::pasteScript();
  // Each step is searched from where the previous one was found, so the steps must appear in this
  // order.
  size_t at = 0;
  for (const char* step :
       {"tell application \"Claude\" to activate", "delay 1", "tell application \"System Events\"",
        "tell process \"Claude\"", "set frontmost to true", "keystroke \"v\" using command down",
        "delay 0.3", "keystroke return"}) {
    size_t found = s.find(step, at);
    ASSERT_NE(found, std::string::npos) << step;
    at = found;
  }
}

TEST_F(CliAgentsTest, AppleScriptFailures) {
  {
    LogCapture log;
    auto fake = std::make_shared<FakeScripting>();
    // The clipboard copy fails; its text is returned after "pbcopy failed: " and the script never
    // runs.
    fake->clipboardError = std::string(kNoClipboardMessage);
    AppleScriptAgent agent(*b_, fake);
    auto st = agent.HandleMessage(Context::background(), "a2", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "pbcopy failed: " + std::string(kNoClipboardMessage));
    EXPECT_TRUE(fake->scripts.empty()) << "osascript ran after pbcopy failed";
    // This failure is returned without a "Failed" log line.
    EXPECT_EQ(log.count("Failed"), 0);
  }
  {
    LogCapture log;
    auto fake = std::make_shared<FakeScripting>();
    // The script fails. The status carries only its error, while the log line adds the script's
    // output.
    fake->scriptError = "exit status 1";
    fake->scriptOutput = "execution error: not allowed";
    AppleScriptAgent agent(*b_, fake);
    auto st = agent.HandleMessage(Context::background(), "a3", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "AppleScript failed: exit status 1");
    EXPECT_EQ(log.count("[agent:applescript] Failed: exit status 1 (output: execution error: not "
                        "allowed)"),
              1)
        << log.text();
    // No success line is logged after a failed paste.
    EXPECT_EQ(log.count("Sent prompt"), 0);
  }
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(CliAgentsTest, RegisteredBuildersMakeTheFourAgents) {
  const std::vector<std::string> ids = {"claude-cli", "codex", "gemini-cli", "applescript"};
  std::vector<BackendBuilder> saved;
  // Saves the builders already in the global registry, so other tests find them unchanged
  // afterwards.
  for (const auto& id : ids) saved.push_back(BackendRegistry::global().find(id));
  auto fake = std::make_shared<FakeScripting>();
  // The fake scripting is registered, so the AppleScript builder never needs the platform library.
  registerCliBackends(fake);

  const std::string tool = cli("exit 0");
  AgentConfig cfg;
  cfg.ClaudeCLIPath = tool;
  cfg.CodexCLIPath = tool;
  cfg.GeminiCLIPath = tool;
  cfg.Model = "m";
  cfg.ChatModel = "c";
  cfg.BuildModel = "b";
  cfg.OpenAIKey = "ok";
  cfg.GeminiKey = "gk";
  for (const auto& id : ids) {
    LogCapture log;
    auto built = buildAgentBackend(id, *b_, cfg);
    ASSERT_TRUE(built) << id << ": " << built.error().message();
    // Each builder returns an agent whose name matches its id.
    EXPECT_EQ((*built)->Name(), id);
  }
  auto claude = std::dynamic_pointer_cast<CLIAgent>(*buildAgentBackend("claude-cli", *b_, cfg));
  ASSERT_TRUE(claude);
  // The configuration's fields reach the agents' members, and the agent refers to the bridge it
  // was built with.
  EXPECT_EQ(claude->cliPath, tool);
  EXPECT_EQ(claude->model, "m");
  EXPECT_EQ(claude->chatModel, "c");
  EXPECT_EQ(claude->buildModel, "b");
  EXPECT_EQ(&claude->b, b_.get());
  auto codex = std::dynamic_pointer_cast<CodexAgent>(*buildAgentBackend("codex", *b_, cfg));
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->openAIKey, "ok");
  auto gemini = std::dynamic_pointer_cast<GeminiAgent>(*buildAgentBackend("gemini-cli", *b_, cfg));
  ASSERT_TRUE(gemini);
  EXPECT_EQ(gemini->geminiKey, "gk");
  auto apple =
      std::dynamic_pointer_cast<AppleScriptAgent>(*buildAgentBackend("applescript", *b_, cfg));
  ASSERT_TRUE(apple);
  // The AppleScript agent holds the very scripting object that was registered.
  EXPECT_EQ(apple->scripting, fake);

  // Puts the saved builders back.
  for (size_t i = 0; i < ids.size(); ++i) BackendRegistry::global().set(ids[i], saved[i]);
}

}  // namespace
}  // namespace quillor
