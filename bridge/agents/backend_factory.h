// The backend factory: turns a backend name and the AgentConfig into a
// working AgentBackend, or into the reason why it cannot be built.
//
// The factory checks each backend's preconditions (its command-line tool is
// available, its key is set) and writes the "[agent] Using ..." line of every
// backend it builds. The backends themselves are constructed by builders that
// each backend's code registers in the BackendRegistry under its id; start-up
// registers them before it calls newAgentBackend (explicitly: static
// initialisers in a static library are dropped when nothing refers to them).
// A backend id without a builder is refused as "not available in this
// build".
//
// Every call builds a new backend object. The bridge passed in must outlive
// the backends built with it (they keep a reference to it).
//
// Thread-safe: the registry has its own lock, and the factory functions only
// read their arguments.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/agent_config.h"

namespace quillor {

class bridge;

/// Refusal reason of a backend id for which no builder was registered.
inline constexpr std::string_view kBackendNotInBuild = "not available in this build";

/// Constructs one backend from the configuration. Called only after the
/// factory checked the backend's preconditions. A failure is a refusal with
/// the failure's text as the reason.
using BackendBuilder =
    std::function<Result<std::shared_ptr<AgentBackend>>(bridge& b, const AgentConfig& cfg)>;

/// Backend id -> builder.
class BackendRegistry {
 public:
  BackendRegistry() = default;
  BackendRegistry(const BackendRegistry&) = delete;
  BackendRegistry& operator=(const BackendRegistry&) = delete;

  /// The registry the factory uses.
  static BackendRegistry& global();

  /// Makes `fn` the builder of `id`, replacing an earlier one, which is
  /// returned (empty when there was none). An empty `fn` removes the builder.
  BackendBuilder set(const std::string& id, BackendBuilder fn);
  /// The builder of `id`; empty when none is registered.
  BackendBuilder find(const std::string& id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, BackendBuilder> builders_;  // guarded by mu_
};

/// Registers `fn` in the global registry as the builder of backend `id`.
void registerBackendBuilder(const std::string& id, BackendBuilder fn);

/// Builds the backend `name` (normalised first). The failure's message is the
/// refusal reason: "backend is empty", "ANTHROPIC_API_KEY is missing",
/// "OPENAI_API_KEY is missing", "Claude CLI not found at \"...\"",
/// "Codex CLI not found at \"...\"", "Gemini CLI not found at \"...\"",
/// "unknown backend \"<name as given>\"", kBackendNotInBuild, or a builder's
/// own failure.
Result<std::shared_ptr<AgentBackend>> buildAgentBackend(std::string_view name, bridge& b,
                                                        const AgentConfig& cfg);

/// The start-up backend and its id.
struct ChosenBackend {
  /// Null only when no backend of the list could be built.
  std::shared_ptr<AgentBackend> backend;
  std::string id;
};

/// The first backend that can be built from cfg.BackendPriority, parsed
/// again with cfg.Backend as primary (so a raw list from the file is
/// normalised and completed). Logs each refusal, and the fallback when the
/// chosen backend is not the list's first. With every backend registered it
/// always finds one ("lmstudio" and "applescript" need nothing); otherwise it
/// logs "[agent] No agent backend could be built" and returns none.
ChosenBackend newAgentBackend(bridge& b, const AgentConfig& cfg);

}  // namespace quillor
