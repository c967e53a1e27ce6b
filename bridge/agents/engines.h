// Engines: the work that the outbox dispatch and the job executor hand on
// (chat, web research, image analysis, app builds, the external servers'
// tools), behind interfaces of this layer so that neither depends on the
// layers that implement them.
//
// Start-up builds one Engines value once the agent backend is chosen and
// hands copies to the outbox poller and the job executor; nothing replaces
// an engine afterwards. Any engine may be absent: work that needs it then
// takes the path of a failed engine. Implementations are called from many
// tasks at once and must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/capability.h"
#include "bridge/agents/external_client.h"

namespace quillor {

class TaskRouter;

/// Answers a web search request with a written report.
class WebResearchEngine {
 public:
  WebResearchEngine() = default;
  virtual ~WebResearchEngine() = default;
  WebResearchEngine(const WebResearchEngine&) = delete;
  WebResearchEngine& operator=(const WebResearchEngine&) = delete;

  /// The report for `query` (with the user's `contextText`) of task
  /// `taskID`; empty when there is nothing to report.
  virtual Result<std::string> Research(const Context::Ptr& ctx, const std::string& query,
                                       const std::string& contextText,
                                       const std::string& taskID) = 0;
};

/// Analyses a photo sent from the phone.
class ImageAnalysisEngine {
 public:
  ImageAnalysisEngine() = default;
  virtual ~ImageAnalysisEngine() = default;
  ImageAnalysisEngine(const ImageAnalysisEngine&) = delete;
  ImageAnalysisEngine& operator=(const ImageAnalysisEngine&) = delete;

  /// The analysis of the base64 image `imageBase64` (of `mimeType`) asked
  /// for by `prompt`.
  virtual Result<std::string> AnalyzeImage(const Context::Ptr& ctx, const std::string& taskID,
                                           const std::string& imageBase64,
                                           const std::string& mimeType,
                                           const std::string& prompt) = 0;
};

/// Receives one progress report of an app build: its stage ("planning",
/// "building", "deploying", "complete"), its step ("Writing
/// specification") and a message for the user.
using BuildProgressFunc = std::function<void(const std::string& stage, const std::string& step,
                                             const std::string& message)>;

/// Builds a micro-app from a description.
class AppBuildEngine {
 public:
  AppBuildEngine() = default;
  virtual ~AppBuildEngine() = default;
  AppBuildEngine(const AppBuildEngine&) = delete;
  AppBuildEngine& operator=(const AppBuildEngine&) = delete;

  /// Builds app `name` from `description`, reporting through `progress`;
  /// returns the text that tells the user the result.
  virtual Result<std::string> Build(const Context::Ptr& ctx, const std::string& name,
                                    const std::string& description,
                                    const BuildProgressFunc& progress) = 0;
};

/// The outcome of offering a tool call to the external servers.
struct ToolCallRoute {
  /// True when the tool name belongs to an external server.
  bool handled = false;
  /// When handled: the server's raw MCP tool result, or its failure.
  Result<RawJson> result;
};

/// The external MCP servers' tools as the agents, the task router and the
/// job executor use them; the router of the MCP layer implements it.
class ExternalTools {
 public:
  ExternalTools() = default;
  virtual ~ExternalTools() = default;
  ExternalTools(const ExternalTools&) = delete;
  ExternalTools& operator=(const ExternalTools&) = delete;

  /// Every external server's client by namespace.
  virtual ExternalClientMap Clients() const = 0;
  /// Offers the call of tool `name` with the call's raw `params` ({name,
  /// arguments}) to the external servers; not handled when none has it.
  virtual ToolCallRoute RouteToolCall(const Context::Ptr& ctx, std::string_view name,
                                      const RawJson& params) = 0;
  /// The tools of capability `category`, in the index's order.
  virtual std::vector<CapabilityEntry> ToolsForCapability(std::string_view category) const = 0;
};

/// What the dispatch of phone work hands on; each member may be absent.
struct Engines {
  /// The start-up backend.
  std::shared_ptr<AgentBackend> agent;
  /// Classifies tasks and picks their backend.
  std::shared_ptr<TaskRouter> taskRouter;
  std::shared_ptr<WebResearchEngine> researcher;
  std::shared_ptr<ImageAnalysisEngine> imageAnalyzer;
  std::shared_ptr<AppBuildEngine> appBuilder;
  std::shared_ptr<ExternalTools> externalTools;
};

}  // namespace quillor
