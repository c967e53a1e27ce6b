#include "bridge/research/image_analysis.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/text_format.h"
#include "bridge/agents/agent_config.h"
#include "common/crypto.h"
#include "tests/support/fake_clock.h"
#include "tests/support/growing_deadline.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::readFile;
using testing::ScopedEnv;
using testing::splitNul;
using testing::TempDir;
using testing::writeFile;

namespace fs = std::filesystem;

// Bytes of a small picture, with the bytes that trip text handling.
const std::string kImage = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\x00\x7f", 20);

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

int modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// What one fake tool does when it runs.
struct ToolScript {
  ToolScript(std::string out, std::string err = "", int exit = 0)
      : out(std::move(out)), err(std::move(err)), exit(exit) {}
  static ToolScript hanging() {
    ToolScript s("");
    s.hang = true;
    return s;
  }
  std::string out;
  std::string err;
  int exit = 0;
  bool hang = false;
};

// Each test gets a home folder, a TMPDIR and a folder on PATH holding fake
// "codex", "claude" and "gemini" tools. A fake tool records its arguments and
// environment (NUL-separated), its working folder and what it found of the
// temporary image (path, mode, bytes), appends its name to a shared order
// file, then prints its script's output.
class ImageAnalysisTest : public ::testing::Test {
 protected:
  ImageAnalysisTest() {
    env_.set("HOME", home_.path());
    env_.set("TMPDIR", tmp_.path());
    env_.set("PATH", bin_.path() + ":/usr/bin:/bin");
    env_.set("USER", "tester");
    env_.set("LANG", "C.UTF-8");
    env_.set("OPENAI_API_KEY", "sk-openai-own");
    env_.set("ANTHROPIC_API_KEY", "sk-ant-own");
    env_.set("GOOGLE_API_KEY", "google-own");
    env_.set("QUILLOR_DECOY_SECRET", "must-not-reach-the-tool");
    cfg_.CodexCLIPath = "codex";
    cfg_.ClaudeCLIPath = "claude";
    cfg_.GeminiCLIPath = "gemini";
    cfg_.GeminiKey = "gemini-configured";
    clock_.setWall(std::chrono::system_clock::from_time_t(1767225600));  // 2026-01-01
  }

  void tool(const std::string& name, const ToolScript& s) {
    const std::string d = rec_.file(name);
    fs::create_directories(d);
    writeFile(d + "/out", s.out);
    writeFile(d + "/err", s.err);
    testing::writeScript(
        bin_, name,
        "d='" + d +
            "'\n"
            "printf '%s\\0' \"$@\" > \"$d/argv\"\n"
            "cat /proc/$$/environ > \"$d/env\"\n"
            "pwd > \"$d/cwd\"\n"
            "echo " +
            name + " >> '" + rec_.file("order") +
            "'\n"
            "for f in \"$TMPDIR\"/quillor-image-*; do\n"
            "  [ -e \"$f\" ] || continue\n"
            "  printf '%s' \"$f\" > \"$d/path\"; stat -c '%a' \"$f\" > \"$d/mode\"; cp "
            "\"$f\" \"$d/seen\"\n"
            "done\n" +
            (s.hang ? std::string("exec sleep 30\n") : std::string()) +
            "cat \"$d/out\"\ncat \"$d/err\" >&2\nexit " + std::to_string(s.exit));
  }

  std::vector<std::string> argv(const std::string& name) const {
    return splitNul(readFile(rec_.file(name + "/argv")));
  }
  std::vector<std::string> childEnv(const std::string& name) const {
    return splitNul(readFile(rec_.file(name + "/env")));
  }
  std::string recorded(const std::string& name, const std::string& what) const {
    return readFile(rec_.file(name + "/" + what));
  }
  std::vector<std::string> order() const {
    return testing::splitLines(readFile(rec_.file("order")));
  }
  std::string imagesDir() const {
    return home_.path() + "/Library/Application Support/QUILLOR/research/images";
  }
  std::string stamp() { return formatLocal(clock_.wallNow(), "%Y-%m-%d_%H-%M-%S"); }

  Result<std::string> analyze(const std::string& base64 = base64Encode(kImage),
                              const std::string& mime = "image/png",
                              Context::Duration timeout = 60s) {
    ImageAnalyzer analyzer(cfg_, clock_);
    analyzer.backendTimeout = timeout;
    return analyzer.AnalyzeImage(Context::background(), "task-9", base64, mime,
                                 "What is \"this\"?");
  }

  TempDir home_;
  TempDir tmp_;
  TempDir bin_;
  TempDir rec_;
  ScopedEnv env_;
  AgentConfig cfg_;
  FakeClock clock_;
};

TEST(ImageExtension, FollowsTheMimeTypeExactly) {
  EXPECT_EQ(imageExtension("image/png"), ".png");
  EXPECT_EQ(imageExtension("image/gif"), ".gif");
  EXPECT_EQ(imageExtension("image/webp"), ".webp");
  for (const char* other : {"image/jpeg", "image/jpg", "IMAGE/PNG", "image/png; q=1", ""}) {
    EXPECT_EQ(imageExtension(other), ".jpg") << other;
  }
}

TEST_F(ImageAnalysisTest, CodexReadsAPrivateCopyInReadOnlyModeAndTheCopyGoes) {
  tool("codex", {"  A red square on a white background.\n", "", 0});
  tool("claude", {"never asked", "", 0});
  LogCapture log;

  auto answer = analyze(base64Encode(kImage), "image/webp");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "A red square on a white background.");
  EXPECT_EQ(order(), std::vector<std::string>{"codex"});

  // The temporary copy: unique name, mode 0600, the decoded bytes, gone now.
  const std::string tmpPath = recorded("codex", "path");
  EXPECT_TRUE(tmpPath.starts_with(tmp_.path() + "/quillor-image-" + stamp() + "-")) << tmpPath;
  EXPECT_TRUE(tmpPath.ends_with(".webp")) << tmpPath;
  EXPECT_EQ(recorded("codex", "mode"), "600\n");
  EXPECT_EQ(recorded("codex", "seen"), kImage);
  EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});

  // The kept copy.
  const std::string kept = "photo_" + stamp() + ".webp";
  EXPECT_EQ(filesIn(imagesDir()), std::vector<std::string>{kept});
  EXPECT_EQ(readFile(imagesDir() + "/" + kept), kImage);
  EXPECT_EQ(modeOf(imagesDir() + "/" + kept), 0644);
  EXPECT_EQ(modeOf(imagesDir()), 0755);

  // Arguments, working folder and environment.
  const std::string prompt = imageAnalysisPrompt(tmpPath, "What is \"this\"?");
  EXPECT_TRUE(prompt.starts_with("Read the image file at " + tmpPath +
                                 " and analyze it. The user's request is: \"What is \\\"this\\\"?\""
                                 "\n\nProvide a detailed, helpful analysis."))
      << prompt;
  EXPECT_EQ(argv("codex"), (std::vector<std::string>{"exec", "--sandbox", "read-only",
                                                     "--skip-git-repo-check", prompt}));
  EXPECT_EQ(recorded("codex", "cwd"), tmp_.path() + "\n");
  std::vector<std::string> expected = safeEnv();
  expected.push_back("OPENAI_API_KEY=sk-openai-own");
  EXPECT_EQ(childEnv("codex"), expected);

  EXPECT_EQ(log.count("[research] Starting image analysis (task=task-9, mime=image/webp, "
                      "prompt=\"What is \\\"this\\\"?\")"),
            1);
  EXPECT_EQ(log.count("[research] Image saved to " + imagesDir() + "/" + kept + " (20 bytes)"), 1);
  EXPECT_EQ(log.count("[research] Image analysis backends: 2 available"), 1);
  EXPECT_EQ(log.count("[research]   2. claude-cli"), 1);
  EXPECT_EQ(log.count("[research] Spawning Codex CLI for image analysis"), 1);
  EXPECT_EQ(log.count("[research] Image analysis completed via codex (35 chars)"), 1);
}

TEST_F(ImageAnalysisTest, ClaudeAndGeminiGetTheirArgumentsAndKeys) {
  cfg_.CodexCLIPath = "";
  tool("claude", {R"({"type":"result","result":""})", "", 0});
  tool("gemini", {R"({"response":"","result":"A cat asleep on a sofa."})", "", 0});

  auto answer = analyze();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "A cat asleep on a sofa.");
  EXPECT_EQ(order(), (std::vector<std::string>{"claude", "gemini"}));

  const std::string prompt = imageAnalysisPrompt(recorded("claude", "path"), "What is \"this\"?");
  EXPECT_EQ(argv("claude"),
            (std::vector<std::string>{"-p", prompt, "--output-format", "json", "--allowedTools",
                                      "Read", "--permission-mode", "default"}));
  EXPECT_EQ(argv("gemini"), (std::vector<std::string>{"-p", prompt, "--output-format", "json"}));
  std::vector<std::string> claudeEnv = safeEnv();
  claudeEnv.push_back("ANTHROPIC_API_KEY=sk-ant-own");
  EXPECT_EQ(childEnv("claude"), claudeEnv);
  std::vector<std::string> geminiEnv = safeEnv();
  geminiEnv.push_back("GEMINI_API_KEY=gemini-configured");
  geminiEnv.push_back("GOOGLE_API_KEY=google-own");
  EXPECT_EQ(childEnv("gemini"), geminiEnv);
  EXPECT_EQ(recorded("gemini", "cwd"), tmp_.path() + "\n");
  EXPECT_EQ(recorded("gemini", "mode"), "600\n");
  EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});
}

TEST_F(ImageAnalysisTest, KeysTheDaemonLacksAreLeftOut) {
  env_.unset("OPENAI_API_KEY");
  env_.unset("ANTHROPIC_API_KEY");
  env_.unset("GOOGLE_API_KEY");
  cfg_.GeminiKey = "";
  tool("codex", {"tiny", "", 0});
  tool("claude", {"no json, just a long enough answer  \n", "", 0});
  tool("gemini", {"unused", "", 0});

  auto answer = analyze();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "no json, just a long enough answer");
  EXPECT_EQ(childEnv("codex"), safeEnv());
  EXPECT_EQ(childEnv("claude"), safeEnv());
}

// The order of the routes, short answers and failures, over one table.
TEST_F(ImageAnalysisTest, RoutesInOrderUntilOneAnswersLongEnough) {
  struct Case {
    std::string name;
    std::optional<ToolScript> codex, claude, gemini;  // none: not usable
    std::vector<std::string> ran;
    std::string answer;  // empty: fails with `error`
    std::string error;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"a two-letter codex answer is too short; claude is next",
       ToolScript{"ok\n"},
       ToolScript{R"({"type":"result","result":"A bicycle by a wall."})"},
       ToolScript{"unused"},
       {"codex", "claude"},
       "A bicycle by a wall.",
       "",
       {"[research] Image analysis via codex returned too-short result (2 chars)",
        "[research] Image analysis completed via claude-cli (20 chars)"}},
      {"an answer of exactly ten bytes is taken",
       ToolScript{"0123456789"},
       std::nullopt,
       std::nullopt,
       {"codex"},
       "0123456789",
       "",
       {}},
      {"a failing codex moves on to claude",
       ToolScript{"", "quota exceeded\n", 2},
       ToolScript{"a plain text answer of some length"},
       std::nullopt,
       {"codex", "claude"},
       "a plain text answer of some length",
       "",
       {"[research] Image analysis via codex failed: codex failed (stderr: quota exceeded): exit "
        "status 2"}},
      {"only gemini usable, and failing",
       std::nullopt,
       std::nullopt,
       ToolScript{"", "boom", 3},
       {"gemini"},
       "",
       "all image analysis backends failed: gemini-cli: gemini failed (stderr: boom): exit status "
       "3",
       {}},
      {"the last failure is the one reported",
       ToolScript{"", "first", 1},
       ToolScript{R"({"type":"result","result":"short"})"},
       std::nullopt,
       {"codex", "claude"},
       "",
       "all image analysis backends failed: claude-cli: too-short result (5 chars)",
       {}},
      {"no usable tool",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       "",
       "no image analysis backend available",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rec_.path());
    fs::create_directories(rec_.path());
    for (const auto& e : fs::directory_iterator(bin_.path())) fs::remove(e.path());
    cfg_.CodexCLIPath = c.codex ? "codex" : "";
    cfg_.ClaudeCLIPath = c.claude ? "claude" : "";
    cfg_.GeminiCLIPath = c.gemini ? "gemini" : "missing-gemini";
    if (c.codex) tool("codex", *c.codex);
    if (c.claude) tool("claude", *c.claude);
    if (c.gemini) tool("gemini", *c.gemini);
    LogCapture log;

    auto answer = analyze();
    if (c.answer.empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, c.answer);
    }
    EXPECT_EQ(order(), c.ran);
    for (const std::string& line : c.logs) EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});
  }
  // Every call kept its photo; calls within one second do not overwrite
  // each other's.
  std::vector<std::string> kept = filesIn(imagesDir());
  EXPECT_EQ(kept.size(), cases.size());
  for (const std::string& f : kept) EXPECT_EQ(readFile(imagesDir() + "/" + f), kImage) << f;
  EXPECT_NE(std::find(kept.begin(), kept.end(), "photo_" + stamp() + "_2.png"), kept.end());
}

TEST_F(ImageAnalysisTest, ARouteThatOutlivesItsDeadlineIsKilledAndTheNextTried) {
  tool("codex", ToolScript::hanging());
  tool("claude", {R"({"type":"result","result":"Answer after the hang."})"});

  // The deadline must also leave the second tool time to answer.
  Result<std::string> answer = fail("not run");
  LogCapture log;
  testing::withGrowingDeadline(300ms, 20s, [&](Context::Duration d) {
    std::filesystem::remove(rec_.file("order"));
    log.clear();
    answer = analyze(base64Encode(kImage), "image/png", d);
    return answer.has_value();
  });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "Answer after the hang.");
  EXPECT_EQ(log.count("[research] Image analysis via codex failed: codex failed (stderr: ): "
                      "signal: killed"),
            1)
      << log.text();
  EXPECT_EQ(order(), (std::vector<std::string>{"codex", "claude"}));
  EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});
}

TEST_F(ImageAnalysisTest, BadImagesAreRefusedBeforeAnythingIsWritten) {
  tool("codex", {"would answer at length"});
  const std::string tooLarge(((kMaxImageBytes + 2) / 3 + 1) * 4, 'A');
  const std::string justOver = base64Encode(std::string(kMaxImageBytes + 1, 'x'));
  struct Case {
    std::string base64;
    std::string error;
  } cases[] = {
      {"", "image is empty"},
      {"not base64!", "decode base64 image: illegal base64 data"},
      {"aGVsbG8", "decode base64 image: illegal base64 data"},  // missing "=" padding
      {"aGVs\nbG8=", "decode base64 image: illegal base64 data"},
      {tooLarge, "image too large: about 20971524 bytes, the limit is 20971520 bytes"},
      {justOver, "image too large: 20971521 bytes, the limit is 20971520 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto answer = analyze(c.base64);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), c.error);
  }
  EXPECT_FALSE(fs::exists(imagesDir()));
  EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});
  EXPECT_EQ(order(), std::vector<std::string>{});
}

TEST_F(ImageAnalysisTest, FailuresToSaveAreReported) {
  tool("codex", {"would answer at length"});
  {
    // The temporary folder is missing: the kept copy stays, nothing runs.
    ScopedEnv missing("TMPDIR", tmp_.file("gone"));
    auto answer = analyze();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with("save temp image: open " + tmp_.file("gone") +
                                                     "/quillor-image-"))
        << answer.error().message();
    EXPECT_EQ(filesIn(imagesDir()).size(), 1u);
  }
  {
    // The images folder cannot be made.
    fs::remove_all(home_.path() + "/Library");
    writeFile(home_.path() + "/Library", "a file in the way");
    auto answer = analyze();
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with("save image: open " + imagesDir() + "/photo_"))
        << answer.error().message();
  }
  EXPECT_EQ(order(), std::vector<std::string>{});
  EXPECT_EQ(filesIn(tmp_.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace quillor
