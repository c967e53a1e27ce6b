// Command-line and AppleScript agents: backends that answer through a
// program on this machine instead of calling a language-model service.
//
//   - CLIAgent ("claude-cli") runs the Claude command-line tool. For a phone
//     task it writes an MCP configuration that makes this very executable,
//     started with --agent-mode, the tool's MCP server, so the tool can use
//     the phone's tools. The file holds the phone key: it is created with
//     mode 0600 under a unique name for each task and removed afterwards.
//   - CodexAgent ("codex") runs the Codex command-line tool, without MCP.
//   - GeminiAgent ("gemini-cli") runs the Gemini command-line tool after
//     merging the same server entry into ~/.gemini/settings.json. Other
//     members of that file are kept; a file that is not a JSON object is
//     copied to "settings.json.bak-<UTC time>" before it is replaced, and one
//     that cannot be read is left alone (the task fails). The file is always
//     rewritten atomically with mode 0600.
//   - AppleScriptAgent ("applescript") puts the task on the clipboard and
//     pastes it into the Claude desktop app, which answers through its own
//     MCP connection to the bridge.
//
// Children get the reduced environment (safeEnv) plus the keys each tool
// needs, and run in a process group of their own that is killed as a whole
// at the deadline. A phone task's child has kCLITaskTimeout; a one-shot call
// of Codex or Gemini kCLISyncTimeout; a one-shot call of Claude runs under
// the caller's deadline, or kCLISyncFallbackTimeout when the caller's
// context has none.
//
// The agents keep no state between calls: every member is set at
// construction and read-only afterwards (set `timeouts` before the first
// call), so any number of calls may run at once. The bridge and the
// DesktopScripting must outlive the agents.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/link/bridge.h"
#include "bridge/platform/scripting.h"

namespace quillor {

/// Deadline of the child of one phone task.
inline constexpr std::chrono::seconds kCLITaskTimeout{600};
/// Deadline of a one-shot call of Codex and Gemini.
inline constexpr std::chrono::seconds kCLISyncTimeout{120};
/// Deadline of a one-shot call of Claude when the caller's context has none.
inline constexpr std::chrono::seconds kCLISyncFallbackTimeout{600};
/// Deadline of both children of the AppleScript agent together.
inline constexpr std::chrono::seconds kAppleScriptTimeout{30};
/// Standard error of a child kept for its failure; the rest is dropped.
inline constexpr size_t kMaxCLIStderrBytes = 16 * 1024;
/// Largest Gemini settings file that is read and merged.
inline constexpr size_t kMaxGeminiSettingsBytes = 4 << 20;

/// The deadlines an agent applies; tests shorten them.
struct CLITimeouts {
  Context::Duration task = kCLITaskTimeout;
  Context::Duration sync = kCLISyncTimeout;
  Context::Duration syncFallback = kCLISyncFallbackTimeout;
  Context::Duration appleScript = kAppleScriptTimeout;
};

/// `text` as task log lines show it: its first 100 bytes followed by "..."
/// when it is longer.
std::string cutForLog(std::string_view text);

/// Runs a one-shot child with the stderr cap and `timeout` on top of the
/// context's deadline, and returns its stdout. Failures: "<name> failed: ..."
/// when it could not start, "<name> failed (stderr: <trimmed stderr>): ..."
/// when it ended unsuccessfully (the exit failure stays the cause).
Result<std::string> runSyncChild(const Context::Ptr& ctx, std::string_view name,
                                 const ProcessSpec& spec, std::optional<Context::Duration> timeout);

/// The absolute path of the running executable.
Result<std::string> executablePath();

/// Creates a new file from `pathTemplate` (ending in "XXXXXX" followed by
/// `suffixLength` more bytes, as mkstemps(3) takes it) with mode 0600 and
/// a name nobody else has, writes `content` and returns its path. Fails
/// with "open <template>: ..." or "write <path>: ..."; a file that could
/// not be written whole is removed.
Result<std::string> writePrivateTempFile(std::string pathTemplate, int suffixLength,
                                         std::string_view content);

/// The MCP server entry that starts `command` with --agent-mode and hands it
/// the phone's address and, when not empty, its key:
/// {"args":["--agent-mode"],"command":..,"env":{"QUILLOR_API_KEY":..,"QUILLOR_URL":..}}.
boost::json::object agentServerEntry(const std::string& command, const std::string& url,
                                     const std::string& apiKey);

/// The Gemini CLI's entry: agentServerEntry with "trust": true (the client
/// offers the tools of an untrusted server to its model not at all, and
/// asks before each call otherwise).
boost::json::object geminiServerEntry(const std::string& command, const std::string& url,
                                      const std::string& apiKey);

/// A settings document as written to disk: members sorted at every level,
/// indented by two spaces, no line feed at the end.
std::string encodeSettings(const boost::json::value& doc);

/// The Gemini settings after setting mcpServers.quillor to `entry`.
struct GeminiSettingsMerge {
  std::string content;
  /// `existing` was not a JSON object and is not part of `content`.
  bool replaced = false;
};

/// Merges `entry` into the settings text `existing` (empty: no file). Every
/// other member and every other server is kept; an `mcpServers` that is not
/// an object becomes one. Text that is not a JSON object (null included) is
/// replaced by a document holding only the entry.
GeminiSettingsMerge mergeGeminiSettings(std::string_view existing,
                                        const boost::json::object& entry);

/// A tool's final output.
struct CLIAnswer {
  std::string text;
  /// The output decoded as a JSON object.
  bool decoded = false;
};

/// Claude's output: decoded as {"type","result"}, the `result`; otherwise
/// the whole output, untrimmed.
CLIAnswer parseClaudeOutput(std::string_view out);
/// Gemini's output: decoded as {"response","result"}, `response`, or
/// `result` when that is empty; otherwise the output trimmed.
CLIAnswer parseGeminiOutput(std::string_view out);

/// Runs the Claude command-line tool.
class CLIAgent final : public AgentBackend {
 public:
  enum class Use { kTask, kSync };

  CLIAgent(bridge& b, std::string cliPath, std::string model, std::string chatModel,
           std::string buildModel);

  /// The model for a phone task (buildModel) or a one-shot call (chatModel),
  /// each falling back to `model`; empty: no --model argument.
  std::string modelFor(Use use) const;

  /// Writes the MCP configuration {"mcpServers":{"quillor":<entry>}} to a
  /// new file ~/.config/quillor/agent_mcp_config-XXXXXX.json, created with
  /// mode 0600, and returns its path. The caller removes it.
  Result<std::string> writeMCPConfig() const;

  /// Tells the phone that task `taskID` failed ("control.task_update"); a
  /// failure of that call is logged.
  void reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                     const std::string& message) const;

  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return "claude-cli"; }

  bridge& b;
  const std::string cliPath;
  const std::string model;
  const std::string chatModel;
  const std::string buildModel;
  CLITimeouts timeouts;
};

/// Runs the Codex command-line tool.
class CodexAgent final : public AgentBackend {
 public:
  CodexAgent(bridge& b, std::string cliPath, std::string openAIKey);

  void reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                     const std::string& message) const;

  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return "codex"; }

  bridge& b;
  const std::string cliPath;
  const std::string openAIKey;
  CLITimeouts timeouts;
};

/// Runs the Gemini command-line tool.
class GeminiAgent final : public AgentBackend {
 public:
  GeminiAgent(bridge& b, std::string cliPath, std::string geminiKey);

  /// Sets mcpServers.quillor in ~/.gemini/settings.json (see the top of this
  /// file) and returns the path of the file.
  Result<std::string> writeMCPConfig() const;

  void reportFailure(const Context::Ptr& ctx, const std::string& taskID,
                     const std::string& message) const;

  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return "gemini-cli"; }

  bridge& b;
  const std::string cliPath;
  const std::string geminiKey;
  CLITimeouts timeouts;
};

/// Pastes phone tasks into the Claude desktop app.
class AppleScriptAgent final : public AgentBackend {
 public:
  AppleScriptAgent(bridge& b, std::shared_ptr<DesktopScripting> scripting);

  /// The one-line prompt pasted for a task.
  static std::string promptFor(const std::string& taskID, const std::string& text);
  /// The script that activates the app and pastes the clipboard into it.
  static std::string pasteScript();

  /// Copies the prompt to the clipboard (replacing what was there) and
  /// pastes it; does not wait for the answer and reports nothing to the
  /// phone.
  Status HandleMessage(const Context::Ptr& ctx, const std::string& taskID,
                       const std::string& text) override;
  /// Always fails: the desktop app gives no answer back.
  Result<std::string> HandleSync(const Context::Ptr& ctx, const std::string& prompt,
                                 const std::string& system) override;
  std::string Name() const override { return "applescript"; }

  bridge& b;
  const std::shared_ptr<DesktopScripting> scripting;
  CLITimeouts timeouts;
};

/// Registers the builders of "claude-cli", "codex", "gemini-cli" and
/// "applescript" with the backend factory. The AppleScript agent uses
/// `scripting`; the default (the system's clipboard and osascript) needs
/// the platform library, so only the program's start-up should rely on it.
void registerCliBackends(std::shared_ptr<DesktopScripting> scripting = systemScripting());

}  // namespace quillor
