// Image analysis: a photo sent from the phone, described by one of the AI
// command-line tools on this machine.
//
// AnalyzeImage decodes the photo (standard base64 with "=" padding), keeps a
// copy under ~/Library/Application Support/QUILLOR/research/images (mode
// 0644, never removed), writes a private temporary copy for the tools to read
// and asks the Codex, Claude and Gemini command-line tools in this order,
// each with its own deadline, until one answers with at least
// kMinImageAnswerBytes. The temporary copy has a unique name and mode 0600
// and is removed on every way out once written.
//
// The tools only read: Codex runs in its read-only sandbox, Claude may use
// its Read tool and nothing else (its permission checks stay on), Gemini
// runs without any approval override. Each child starts in the folder of the
// temporary copy, so the image lies inside the tool's workspace; it gets the
// reduced environment (safeEnv) plus its key.
//
// Callers: the outbox dispatch (through the ImageAnalysisEngine interface)
// and the job executor (through a function that start-up binds to
// ImageAnalyzer::AnalyzeImage). Nothing is sent to the phone here.
//
// Thread-safety: an ImageAnalyzer holds only settings fixed at construction;
// any number of analyses may run at once. The Clock must outlive it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/engines.h"

namespace quillor {

/// Deadline of one tool's attempt, derived from the caller's context.
inline constexpr std::chrono::seconds kImageBackendTimeout{180};
/// Shortest answer that counts as an analysis.
inline constexpr size_t kMinImageAnswerBytes = 10;
/// Largest decoded image that is analysed (20 MiB).
inline constexpr size_t kMaxImageBytes = 20u << 20;

/// One analysis route: the tool's name ("codex", "claude-cli",
/// "gemini-cli") and the call that asks it about the image.
struct imageBackend {
  std::string name;
  std::function<Result<std::string>(const Context::Ptr& ctx, const std::string& prompt,
                                    const std::string& imagePath)>
      fn;
};

/// The extension of a saved image for `mimeType`, compared exactly:
/// ".png", ".gif", ".webp", and ".jpg" for everything else.
std::string imageExtension(std::string_view mimeType);

/// The prompt that names the image file at `imagePath` and carries the
/// user's `request`.
std::string imageAnalysisPrompt(const std::string& imagePath, const std::string& request);

class ImageAnalyzer final : public ImageAnalysisEngine {
 public:
  /// `agentCfg` names the tools (CodexCLIPath, ClaudeCLIPath, GeminiCLIPath)
  /// and the Gemini key; `clock` gives the time in the file names.
  explicit ImageAnalyzer(AgentConfig agentCfg, Clock& clock = Clock::real());

  /// The analysis of the base64 image `imageBase64` of `mimeType`, asked for
  /// by `prompt`; `taskID` only appears in the log. Fails with "image is
  /// empty", "image too large: ...", "decode base64 image: ...", "save
  /// image: ...", "save temp image: ...", "no image analysis backend
  /// available" or "all image analysis backends failed: <name>: <why>".
  Result<std::string> AnalyzeImage(const Context::Ptr& ctx, const std::string& taskID,
                                   const std::string& imageBase64, const std::string& mimeType,
                                   const std::string& prompt) override;

  /// The usable routes of this configuration, in the order they are tried:
  /// codex when its path can be run, claude-cli when its path is set,
  /// gemini-cli when its path can be run.
  std::vector<imageBackend> backends() const;

  /// The routes. They read the image through the path named in `prompt`;
  /// `imagePath` only sets the folder they start in.
  Result<std::string> analyzeImageViaCodex(const Context::Ptr& ctx, const std::string& prompt,
                                           const std::string& imagePath) const;
  Result<std::string> analyzeImageViaClaude(const Context::Ptr& ctx, const std::string& prompt,
                                            const std::string& imagePath) const;
  Result<std::string> analyzeImageViaGemini(const Context::Ptr& ctx, const std::string& prompt,
                                            const std::string& imagePath) const;

  const AgentConfig agentCfg;
  Clock& clock;
  /// Deadline of each route; tests shorten it.
  Context::Duration backendTimeout = kImageBackendTimeout;
};

}  // namespace quillor
