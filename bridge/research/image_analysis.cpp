/*
 * Decodes a base64 image, keeps a permanent copy under the support folder's research/images,
 * writes a private temporary copy and asks external command-line agents in turn to describe it.
 * AnalyzeImage drives the whole path. decodeImage checks size and encoding before anything is
 * written, and saveCopy picks a free file name. backends() then lists the configured Codex, Claude
 * and Gemini CLIs, and each one runs in the temporary file's folder with a reduced environment and
 * its own timeout. The first answer of at least kMinImageAnswerBytes wins; otherwise the last
 * error is returned, wrapped. RemoveOnExit deletes the temporary copy on every return after it
 * exists, while the kept copy stays.
 */
#include "bridge/research/image_analysis.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/env.h"
#include "base/file_util.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_format.h"
#include "bridge/agents/cli_agents.h"
#include "common/crypto.h"
#include "common/paths.h"

namespace quillor {
namespace {

// Appends NAME=value when the value is not empty.
void addEnv(std::vector<std::string>& env, std::string_view name, const std::string& value) {
  // Unset or empty values are left out rather than passed to the child as empty variables.
  if (!value.empty()) env.push_back(fmt::format("{}={}", name, value));
}

// The folder of `path` ("." for a bare name).
std::string folderOf(const std::string& path) {
  // Examples: "/tmp/a.png" gives "/tmp", "/a.png" gives "/" and "a.png" gives ".".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The decoded image, refused when empty, larger than kMaxImageBytes or not
// standard base64. Nothing is written before this passes.
Result<std::string> decodeImage(std::string_view base64) {
  if (base64.empty()) return fail("image is empty");
  // Four base64 characters carry three bytes: refuse before decoding what
  // cannot fit.
  const size_t maxText = (kMaxImageBytes + 2) / 3 * 4;
  if (base64.size() > maxText) {
    // The byte count in this message is only an estimate from the text length, three bytes for
    // every four characters.
    return failf("image too large: about {} bytes, the limit is {} bytes", base64.size() / 4 * 3,
                 kMaxImageBytes);
  }
  std::optional<std::string> bytes = base64Decode(base64, Base64::Std);
  if (!bytes) return fail(Error("illegal base64 data").wrap("decode base64 image"));
  if (bytes->empty()) return fail("image is empty");
  // Still needed after the text check, because of the rounding up: with a 4-byte limit, 8
  // characters can decode to 6 bytes.
  if (bytes->size() > kMaxImageBytes) {
    return failf("image too large: {} bytes, the limit is {} bytes", bytes->size(), kMaxImageBytes);
  }
  return std::move(*bytes);
}

// Writes the kept copy as `<dir>/photo_<stamp><ext>` with mode 0644. A name
// already taken (two photos within one second) gets "_2", "_3", ... before
// the extension, so no earlier copy is ever overwritten.
Result<std::string> saveCopy(const std::string& dir, const std::string& stamp,
                             const std::string& ext, std::string_view bytes) {
  FileOps& ops = FileOps::real();
  // Names are tried from photo_<stamp> through _1000; the collision at n = 1000 is returned as an
  // error instead of trying further.
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? fmt::format("{}/photo_{}{}", dir, stamp, ext)
                                    : fmt::format("{}/photo_{}_{}{}", dir, stamp, n, ext);
    auto fd = ops.createExclusive(path, 0644);
    if (!fd) {
      if (fd.error().is(kAlreadyExists) && n < 1000) continue;
      return failWrap(fd.error(), fmt::format("open {}", path));
    }
    Status st = ops.writeAll(*fd, bytes);
    // The file is closed even when the write failed. A close error is reported only when the write
    // itself succeeded.
    Status closed = ops.close(*fd);
    if (st && !closed) st = std::move(closed);
    if (!st) {
      (void)ops.remove(path);
      return failWrap(st.error(), fmt::format("write {}", path));
    }
    return path;
  }
}

// Removes a file when it goes out of scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  // The result of unlink is ignored, so a file that is already gone causes no error.
  ~RemoveOnExit() { ::unlink(path_.c_str()); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::string imageExtension(std::string_view mimeType) {
  if (mimeType == "image/png") return ".png";
  if (mimeType == "image/gif") return ".gif";
  if (mimeType == "image/webp") return ".webp";
  // Any other or empty MIME type falls back to ".jpg".
  return ".jpg";
}

// The user's request is quoted inside the prompt, but the image path is inserted bare.
std::string imageAnalysisPrompt(const std::string& imagePath, const std::string& request) {
  return fmt::format(
      "Read the image file at {} and analyze it. The user's request is: {}\n\nProvide a detailed, "
      "helpful analysis. If the image contains text, transcribe it. If it's a photo, describe "
      "what you see including objects, people, settings, colors, etc. If it's a document or "
      "screenshot, summarize the content.",
      imagePath, quote(request));
}

ImageAnalyzer::ImageAnalyzer(AgentConfig agentCfg, Clock& clock)
    : agentCfg(std::move(agentCfg)), clock(clock) {}

// The list order is the order AnalyzeImage tries them. Claude is listed whenever its path is set,
// while Codex and Gemini must also pass isExecutableAvailable.
std::vector<imageBackend> ImageAnalyzer::backends() const {
  std::vector<imageBackend> list;
  // Each entry binds a member function to this object, so the list must not outlive the analyzer.
  auto route = [this](auto method) {
    return [this, method](const Context::Ptr& ctx, const std::string& prompt,
                          const std::string& imagePath) {
      return (this->*method)(ctx, prompt, imagePath);
    };
  };
  if (isExecutableAvailable(agentCfg.CodexCLIPath)) {
    list.push_back({"codex", route(&ImageAnalyzer::analyzeImageViaCodex)});
  }
  if (!agentCfg.ClaudeCLIPath.empty()) {
    list.push_back({"claude-cli", route(&ImageAnalyzer::analyzeImageViaClaude)});
  }
  if (isExecutableAvailable(agentCfg.GeminiCLIPath)) {
    list.push_back({"gemini-cli", route(&ImageAnalyzer::analyzeImageViaGemini)});
  }
  return list;
}

Result<std::string> ImageAnalyzer::AnalyzeImage(const Context::Ptr& ctx, const std::string& taskID,
                                                const std::string& imageBase64,
                                                const std::string& mimeType,
                                                const std::string& prompt) {
  QLOG("[research] Starting image analysis (task={}, mime={}, prompt={})", taskID, mimeType,
       quote(prompt));
  auto bytes = decodeImage(imageBase64);
  if (!bytes) return fail(bytes.error());

  const std::string ext = imageExtension(mimeType);
  // The stamp is precise to the second, so two photos in one second share it and saveCopy adds a
  // number.
  const std::string stamp = formatLocal(clock.wallNow(), "%Y-%m-%d_%H-%M-%S");

  auto home = homeDir();
  if (!home) return fail(Error("$HOME is not defined").wrap("get home dir").wrap("save image"));
  const std::string imagesDir = supportDir(*home) + "/research/images";
  (void)ensureDir(imagesDir, 0755);  // a failure shows in the write below
  auto saved = saveCopy(imagesDir, stamp, ext, *bytes);
  if (!saved) return failWrap(saved.error(), "save image");
  QLOG("[research] Image saved to {} ({} bytes)", *saved, bytes->size());

  std::string tmpDir = envOrEmpty("TMPDIR");
  if (tmpDir.empty()) tmpDir = "/tmp";
  while (tmpDir.size() > 1 && tmpDir.back() == '/') tmpDir.pop_back();
  // The random XXXXXX part sits before the extension, and the extension length is passed as the
  // suffix length so the extension stays intact.
  auto tmp = writePrivateTempFile(fmt::format("{}/quillor-image-{}-XXXXXX{}", tmpDir, stamp, ext),
                                  static_cast<int>(ext.size()), *bytes);
  if (!tmp) return failWrap(tmp.error(), "save temp image");
  // Declared right after the temporary file exists, so every later return, including the
  // no-backend one, deletes it.
  const RemoveOnExit removeTmp(*tmp);

  const std::string fullPrompt = imageAnalysisPrompt(*tmp, prompt);
  const std::vector<imageBackend> list = backends();
  // This check comes after both copies are written, so the kept copy stays even when no backend
  // exists.
  if (list.empty()) return fail("no image analysis backend available");
  QLOG("[research] Image analysis backends: {} available", list.size());
  for (size_t i = 0; i < list.size(); ++i) QLOG("[research]   {}. {}", i + 1, list[i].name);

  std::optional<Error> last;
  for (const imageBackend& backend : list) {
    QLOG("[research] Trying image analysis via {}", backend.name);
    Result<std::string> answer;
    {
      // Each backend gets its own backendTimeout under the caller's context, and the cancel
      // releases that timeout as soon as the attempt returns.
      const Context::Ptr attempt = Context::withTimeout(ctx, backendTimeout);
      answer = backend.fn(attempt, fullPrompt, *tmp);
      attempt->cancel();
    }
    if (!answer) {
      QLOG("[research] Image analysis via {} failed: {}", backend.name, answer.error());
      last = answer.error().wrap(backend.name);
      continue;
    }
    // An answer shorter than kMinImageAnswerBytes is treated like a failure, and the next backend
    // is tried.
    if (answer->size() >= kMinImageAnswerBytes) {
      QLOG("[research] Image analysis completed via {} ({} chars)", backend.name, answer->size());
      return std::move(*answer);
    }
    QLOG("[research] Image analysis via {} returned too-short result ({} chars)", backend.name,
         answer->size());
    last = Error(fmt::format("{}: too-short result ({} chars)", backend.name, answer->size()));
  }
  // last is always set here: the list is not empty, and every pass through the loop either returns
  // or sets it.
  return fail(last->wrap("all image analysis backends failed"));
}

Result<std::string> ImageAnalyzer::analyzeImageViaCodex(const Context::Ptr& ctx,
                                                        const std::string& prompt,
                                                        const std::string& imagePath) const {
  ProcessSpec spec;
  spec.program = agentCfg.CodexCLIPath;
  // Its read-only sandbox: the tool may look at files, never change them.
  spec.args = {"exec", "--sandbox", "read-only", "--skip-git-repo-check", prompt};
  spec.env = safeEnv();
  // The environment is reduced by safeEnv, so the API key is passed on only when the parent has it
  // set.
  addEnv(spec.env, "OPENAI_API_KEY", envOrEmpty("OPENAI_API_KEY"));
  spec.cwd = folderOf(imagePath);
  QLOG("[research] Spawning Codex CLI for image analysis");
  auto out = runSyncChild(ctx, "codex", spec, std::nullopt);
  if (!out) return fail(out.error());
  return std::string(trimSpace(*out));
}

Result<std::string> ImageAnalyzer::analyzeImageViaClaude(const Context::Ptr& ctx,
                                                         const std::string& prompt,
                                                         const std::string& imagePath) const {
  ProcessSpec spec;
  spec.program = agentCfg.ClaudeCLIPath;
  // Read is the one tool allowed without asking; the explicit default mode
  // keeps a user setting that skips permission checks from applying here.
  spec.args = {
      "-p",     prompt, "--output-format", "json", "--allowedTools", "Read", "--permission-mode",
      "default"};
  spec.env = safeEnv();
  addEnv(spec.env, "ANTHROPIC_API_KEY", envOrEmpty("ANTHROPIC_API_KEY"));
  spec.cwd = folderOf(imagePath);
  QLOG("[research] Spawning Claude CLI for image analysis");
  auto out = runSyncChild(ctx, "claude", spec, std::nullopt);
  if (!out) return fail(out.error());
  // Decoded JSON text is returned as is; only undecoded raw output is trimmed.
  CLIAnswer answer = parseClaudeOutput(*out);
  return answer.decoded ? answer.text : std::string(trimSpace(answer.text));
}

Result<std::string> ImageAnalyzer::analyzeImageViaGemini(const Context::Ptr& ctx,
                                                         const std::string& prompt,
                                                         const std::string& imagePath) const {
  ProcessSpec spec;
  spec.program = agentCfg.GeminiCLIPath;
  spec.args = {"-p", prompt, "--output-format", "json"};
  spec.env = safeEnv();
  // The Gemini key comes from the configuration and the Google key from the parent environment.
  addEnv(spec.env, "GEMINI_API_KEY", agentCfg.GeminiKey);
  addEnv(spec.env, "GOOGLE_API_KEY", envOrEmpty("GOOGLE_API_KEY"));
  spec.cwd = folderOf(imagePath);
  QLOG("[research] Spawning Gemini CLI for image analysis");
  auto out = runSyncChild(ctx, "gemini", spec, std::nullopt);
  if (!out) return fail(out.error());
  return parseGeminiOutput(*out).text;
}

}  // namespace quillor
