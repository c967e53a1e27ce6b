// AgentBackend: an AI agent that answers the phone's requests.
//
// Every backend (Anthropic Messages API, OpenAI-compatible servers, the
// command-line tools, AppleScript) implements this interface. A backend holds
// a non-owning reference to the bridge, which must outlive it.
//
// Thread-safety: the start-up backend is shared by every task, so
// implementations must allow any number of concurrent calls.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace quillor {

class AgentBackend {
 public:
  AgentBackend() = default;
  virtual ~AgentBackend() = default;
  AgentBackend(const AgentBackend&) = delete;
  AgentBackend& operator=(const AgentBackend&) = delete;

  /// Works phone task `taskID` with request `text` to its end and delivers
  /// the answer itself (to the phone's chat, or through the AI client it
  /// drives). A failure means the task was not run to its end; the caller
  /// then falls back.
  virtual Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                               const std::string& text) = 0;

  /// One prompt, one answer, which the caller delivers. `system` is empty
  /// when no system text is wanted.
  virtual Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                         const std::string& system) = 0;

  /// The backend id ("claude-cli", "api", ...).
  virtual std::string Name() const = 0;
};

}  // namespace quillor
