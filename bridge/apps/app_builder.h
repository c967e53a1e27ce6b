// AppBuilder: turns a phone user's description of an app into a micro-app
// running on the phone.
//
// A build asks the agent backend twice. Stage 1 writes a QUILLOR
// specification of the app (a JSON document checked by validateQuillorSpec);
// stage 2 turns it into the deployable micro-app document spec.json (checked
// by validateDeploySpec), in up to kAppBuildAttempts attempts, each after the
// first carrying the previous failure in its prompt. The document is then
// installed on the phone with the phone tool "ui.set_active_spec". Each stage
// call has kAppBuildStageTimeout, derived from the caller's context, whose
// own deadline bounds the whole build.
//
// Progress goes to the caller's callback, synchronously on the build's own
// thread, as (stage, step, detail); the stages are "planning", "building",
// "deploying" and "complete".
//
// Callers: the outbox dispatch (an app-build request) and the job executor
// (an "app_build" job), both through the AppBuildEngine interface and the
// one builder that start-up makes. It keeps no state between builds, so
// builds may run at the same time. The bridge and the backend must outlive
// the builder.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/engines.h"
#include "bridge/link/bridge.h"

namespace quillor {

/// Deadline of each call of the agent backend.
inline constexpr std::chrono::seconds kAppBuildStageTimeout{1200};
/// Attempts of stage 2.
inline constexpr int kAppBuildAttempts = 3;
/// Largest compact encoding of a micro-app document.
inline constexpr size_t kMaxDeploySpecBytes = 2'097'152;

// ---- The stage-1 specification ------------------------------------------------
// Members the records do not declare are ignored; a declared member of the
// wrong JSON type makes decoding fail. Members kept undecoded may hold any
// JSON value.

struct specManifest {
  std::string SpecID;                // specId
  std::string Title;                 // title
  std::string Version;               // version
  std::string ArtifactTy;            // artifactType
  std::string Desc;                  // description
  std::string Author;                // author
  std::vector<std::string> Tags;     // tags
  std::vector<std::string> ReqCaps;  // requiredCapabilities
  std::vector<std::string> OptCaps;  // optionalCapabilities
  std::string Compat;                // compatibilityProfile
  std::string Complexity;            // estimatedComplexity
};

struct specPhase {
  int64_t ID = 0;                         // id
  std::string Name;                       // name
  std::vector<std::string> Deliverables;  // deliverables
  std::vector<std::string> Contracts;     // contracts
};

struct specAgent {
  std::string Objective;          // objective
  std::vector<specPhase> Phases;  // phases
};

struct specQA {
  std::string Stack;                         // stack
  std::vector<std::string> Algorithms;       // algorithms
  std::vector<std::string> SuccessCriteria;  // successCriteria
};

struct specSecurity {
  std::string Sandbox;                     // sandbox
  std::string DataPolicy;                  // dataPolicy
  std::string NetworkAccess;               // networkAccess
  std::vector<std::string> ToolAllowlist;  // toolAllowlist
};

struct specBackend {
  boost::json::value NativeBridges;  // nativeBridges
  boost::json::value ExternalAPIs;   // externalApis
  boost::json::value GatewayRoutes;  // gatewayRoutes
};

struct specScreen {
  std::string ID;       // id
  std::string Purpose;  // purpose
};

struct specDataModel {
  boost::json::value StateKeys;  // stateKeys
};

/// The stage-1 specification as the builder reads it.
struct quillorSpec {
  specManifest Manifest;            // manifest
  specAgent Agent;                  // agent
  specQA QA;                        // qa
  std::vector<std::string> Checks;  // checks
  specSecurity Security;            // security
  specBackend Backend;              // backend
  std::vector<specScreen> Screens;  // screens
  specDataModel Data;               // dataModel
};

// ---- Checks and prompts ----------------------------------------------------------

/// Decodes and checks a stage-1 answer: a title, a spec id (given the prefix
/// "custom." when it lacks it), an objective, phases and screens. Failures:
/// "invalid JSON: ...", "missing manifest.title", "missing manifest.specId",
/// "missing agent.objective", "missing agent.phases", "missing screens".
Result<quillorSpec> validateQuillorSpec(std::string_view jsonText);

/// Decodes and checks a stage-2 answer: "specVersion", "appId",
/// "initialScreen", "meta" (with name, description, version) and a non-empty
/// "screens" array holding the initial screen; "appId" is set to `specID`.
/// Returns the document with the members of every object in ascending key
/// order. Fails with "invalid JSON: ...", "missing required field: <name>",
/// "meta must be an object", "missing meta.<name>", "screens must be a
/// non-empty array", "initialScreen \"<id>\" not found in screens array" or,
/// when the compact encoding exceeds kMaxDeploySpecBytes, "spec size <n>
/// bytes exceeds limit of 2097152 bytes — simplify the implementation".
Result<boost::json::object> validateDeploySpec(std::string_view jsonText,
                                               const std::string& specID);

/// The JSON object inside a model's answer: the trimmed answer when it
/// starts with "{", else the braced text of the first fenced block, else
/// the text from the first "{" to the last "}", else the trimmed answer.
std::string extractJSON(std::string_view text);

/// The stage-2 user prompt for the stage-1 JSON text; `previous` (when not
/// null) is the failure of the attempt before.
std::string buildStage2Prompt(const std::string& stage1JSON, const Error* previous);

/// The compact encoding of a micro-app document as it is measured and sent.
/// Numbers keep their value but not always their form: a double that holds
/// an integer is written as that integer (1.0 as 1).
std::string compactSpecJSON(const boost::json::object& doc);

/// The system texts of the two stages.
std::string_view specArchitectSystemPrompt();
std::string_view codeGeneratorSystemPrompt();

// ---- The builder -------------------------------------------------------------------

class AppBuilder final : public AppBuildEngine {
 public:
  /// `agent` is the backend both stages ask (the callers pass the daemon's
  /// current one); a build without one fails in stage 1.
  AppBuilder(bridge& b, std::shared_ptr<AgentBackend> agent);

  /// Builds app `name` from the user's `request` and installs it on the
  /// phone; returns the summary for the user ("Built and deployed ...").
  /// Failures: "specification stage failed: ...", "specification stage
  /// produced invalid output: ...", "code generation failed after 3
  /// attempts: LLM call failed: ...", "code generation failed validation:
  /// ...", "deployment failed: ...". Progress already reported stays.
  Result<std::string> Build(const Context::Ptr& ctx, const std::string& name,
                            const std::string& request, const BuildProgressFunc& progress) override;

  bridge& b;
  const std::shared_ptr<AgentBackend> agent;
  /// Deadline of each backend call; tests shorten it.
  Context::Duration stageTimeout = kAppBuildStageTimeout;
};

}  // namespace quillor
