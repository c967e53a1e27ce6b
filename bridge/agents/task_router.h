// TaskRouter: gives each free-text request from the phone a task type, the
// tools that suit it and a reason, and picks the backend that runs it.
//
// Classification asks the phone's small on-device model first (the phone
// tool "model.small.generate", awaited for up to 30 s) and falls back to six
// keyword rules; the caller never sees a failure. The backend is chosen by
// the user's priority list alone, building a fresh backend per call.
//
// The router reaches the phone and the external tool router through two
// seams: a phone tool call (callPhoneTool unless a test gives its own) and a
// capability lookup (the external router's ToolsForCapability, which start-up
// wraps, so this library does not depend on the router's). A category counts
// as offered when the lookup returns at least one entry.
//
// Start-up builds exactly one router (NewTaskRouter) after the start-up
// backend was chosen; it is never replaced. The router has no mutable state:
// Classify and SelectBackend may run on any number of tasks at once. The
// bridge must outlive the router.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_line_writer.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/capability.h"

namespace quillor {

class bridge;

/// One of "chat", "research", "knowledge", "code", "image", "build", "system".
using TaskType = std::string;

inline constexpr std::string_view kTaskChat = "chat";
inline constexpr std::string_view kTaskResearch = "research";
inline constexpr std::string_view kTaskKnowledge = "knowledge";
inline constexpr std::string_view kTaskCode = "code";
inline constexpr std::string_view kTaskImage = "image";
inline constexpr std::string_view kTaskBuild = "build";
inline constexpr std::string_view kTaskSystem = "system";

/// How a request is to be handled.
struct TaskClassification {
  TaskType Type;
  /// Tool names suited to the task.
  std::vector<std::string> Tools;
  /// Why this type was chosen; written in log lines.
  std::string Reason;
  /// External capabilities the task may use.
  std::vector<CapabilityCategory> Capabilities;

  bool operator==(const TaskClassification&) const = default;
};

/// Calls a phone tool with its dotted name and parameter object; the raw
/// "result" of the phone's reply (possibly empty) or the failure.
using PhoneToolCaller = std::function<Result<RawJson>(
    const Context::Ptr& ctx, const std::string& dottedName, const boost::json::object& args)>;

/// The external tools of one category, in the index's order; empty when the
/// external router offers none (or there is no external router).
using CapabilityLookup =
    std::function<std::vector<CapabilityEntry>(const CapabilityCategory& category)>;

/// How long the phone's model may take to classify.
inline constexpr std::chrono::seconds kPhoneClassifyTimeout{30};
/// Bytes of the request text that go into the classification prompt.
inline constexpr size_t kClassifyPromptTextBytes = 300;

/// The type named by a model's answer: white space trimmed, lower-cased, the
/// characters . " , ; : ! ? stripped from both ends; "notes", "notebook" and
/// "knowledge" mean knowledge. None when the answer names no type.
std::optional<TaskType> normalizeTaskType(std::string_view answer);

class TaskRouter {
 public:
  /// Use NewTaskRouter. An empty `callTool` makes every phone
  /// classification fail (rules only); an empty `capabilities` offers none.
  TaskRouter(bridge& b, AgentConfig cfg, PhoneToolCaller callTool, CapabilityLookup capabilities);
  TaskRouter(const TaskRouter&) = delete;
  TaskRouter& operator=(const TaskRouter&) = delete;

  /// The phone model's classification, else the keyword rules'.
  TaskClassification Classify(const Context::Ptr& ctx, const std::string& text) const;

  /// The first backend of the configuration's priority list (in its stored
  /// order) that can be built; none when no name yields one.
  std::shared_ptr<AgentBackend> SelectBackend(const TaskClassification& classification) const;

  // ---- Steps of Classify (public for tests) ------------------------------------

  /// The prompt sent to the phone's model for `text`.
  std::string classificationPrompt(const std::string& text) const;
  /// The phone model's classification; none when the call fails or the
  /// answer cannot be read or names no type.
  std::optional<TaskClassification> classifyViaPhone(const Context::Ptr& ctx,
                                                     const std::string& text) const;
  /// The first keyword rule that matches, else "chat".
  TaskClassification classifyRuleBased(const std::string& text) const;
  /// `type` and `reason` expanded with the tools and capabilities of the
  /// type; "knowledge" without knowledge tools becomes "research".
  TaskClassification buildClassification(const TaskType& type, std::string reason) const;

  const AgentConfig& config() const { return cfg_; }

 private:
  bool hasCapability(std::string_view category) const;
  std::vector<CapabilityEntry> toolsFor(std::string_view category) const;

  bridge& b_;
  const AgentConfig cfg_;
  const PhoneToolCaller callTool_;
  const CapabilityLookup capabilities_;
};

/// The router of start-up: `cfg` is the configuration after Backend was set
/// to the start-up backend's id. An empty `callTool` calls the phone through
/// callPhoneTool on `b`.
std::shared_ptr<TaskRouter> NewTaskRouter(bridge& b, AgentConfig cfg, CapabilityLookup capabilities,
                                          PhoneToolCaller callTool = {});

}  // namespace quillor
