// Agent configuration: which AI agent answers the phone, and with what.
//
// loadAgentConfig assembles an AgentConfig once at start-up from the shared
// configuration file, then the environment (the QUILLOR_* names, with the
// older TOLVA_* names where they exist), then the command line. The record is
// a plain value: start-up sets Backend to the backend it chose and hands
// copies to the web researcher and the task router.
//
// Also here: the backend ids and their aliases, the priority-list parser, and
// the small process helpers that every command-line agent and research tool
// shares (the executable check, the look-ups of the Claude, Codex and Gemini
// command-line tools, and the reduced child environment).
//
// The loaders read the process environment and the file system; call them
// while nobody changes the environment (start-up). The other functions are
// pure or only read, and are thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/link/pairing_config.h"

namespace quillor {

/// The backend ids in the default priority order.
inline constexpr std::array<std::string_view, 7> kBackendIds = {
    "claude-cli", "gemini-cli", "codex", "openai", "api", "lmstudio", "applescript"};

inline constexpr std::string_view kDefaultClaudeModel = "claude-sonnet-4-5-20250929";
inline constexpr std::string_view kDefaultLMStudioBaseURL = "http://127.0.0.1:1234";
inline constexpr std::string_view kDefaultLMStudioModel = "default";
inline constexpr std::string_view kDefaultOpenAIModel = "gpt-4o";
inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";

/// Which agent answers the phone, and the settings of every agent.
struct AgentConfig {
  /// Preferred backend id ("" when none); the file's value is kept as
  /// written, the environment's is normalised.
  std::string Backend;
  /// Backend names in the user's order: the file's raw list when it had one
  /// and the environment gave none, else the parsed seven-id list.
  std::vector<std::string> BackendPriority;
  std::string AnthropicKey;
  std::string Model;
  /// Claude command-line agent: model for one-shot prompts and for tasks.
  std::string ChatModel;
  std::string BuildModel;
  std::string ClaudeCLIPath;
  /// Found once at start-up; "" when there is none.
  std::string CodexCLIPath;
  std::string GeminiCLIPath;
  std::string GeminiKey;
  /// Without trailing "/" and without a trailing "/v1".
  std::string LMStudioBaseURL;
  /// LM Studio model for research completions, and for the LM Studio agent.
  std::string LMStudioModel;
  std::string LMStudioChatModel;
  std::string LMStudioKey;
  std::string OpenAIKey;
  std::string OpenAIModel;
  std::string OpenAIBaseURL;
  /// "--agent-mode" was given: no outbox polling.
  bool AgentMode = false;

  bool operator==(const AgentConfig&) const = default;
};

/// Where the command-line tools are looked for. The defaults are the Mac's
/// locations plus the usual Linux ones; tests point them at a temporary
/// folder.
struct ToolLocations {
  /// The user's home folder; none when it cannot be determined.
  std::optional<std::string> home;
  /// System folders searched in the Mac's order.
  std::vector<std::string> systemDirs = {"/usr/local/bin", "/opt/homebrew/bin"};
  /// Searched after everything else (Linux package locations; the defaults
  /// put the PATH's folders before them there).
  std::vector<std::string> lastDirs = {"/usr/bin"};
};

/// The default locations with home from $HOME.
ToolLocations defaultToolLocations();

/// The shared configuration file as the bridge reads it. A missing home
/// folder or an unreadable file gives an empty record silently; a file that
/// does not decode is logged and gives an empty record too.
configJSON loadSharedConfig();

/// The configuration from the file, the environment and `args` (the
/// command-line arguments after the program name).
AgentConfig loadAgentConfig(const std::vector<std::string>& args,
                            const ToolLocations& tools = defaultToolLocations());

/// Lower-cased and trimmed, with "chatgpt" -> "openai", "anthropic" -> "api"
/// and "ollama" -> "lmstudio". Other names are only lower-cased and trimmed.
std::string normalizeBackendName(std::string_view name);

/// True for one of the seven backend ids (exactly, not normalised).
bool isBackendId(std::string_view id);

/// All seven ids exactly once: the normalised `primary` when it is an id,
/// then the ids of the comma-separated `list` in their order, then the rest
/// in default order. Unknown and repeated names are dropped.
std::vector<std::string> parseBackendPriority(std::string_view list, std::string_view primary);

/// "" stays; otherwise every trailing "/" and then one trailing "/v1" go.
std::string cleanLMStudioBaseURL(std::string url);

/// Whether `pathOrName` can be run: a path with "/" must name an executable
/// regular file; a bare name must be found as one along PATH.
bool isExecutableAvailable(const std::string& pathOrName);

/// The first available Codex command-line tool: <home>/.local/bin/codex, then
/// each system folder, then each last folder. "" when none is, or without a
/// home folder.
std::string detectCodexCLI(const ToolLocations& tools = defaultToolLocations());

/// The first available Gemini command-line tool: the bin folders of the
/// node versions under <home>/.nvm/versions/node (newest version first),
/// then each system folder, then <home>/.local/bin, then each last folder.
/// "" when none is, or without a home folder.
std::string detectGeminiCLI(const ToolLocations& tools = defaultToolLocations());

/// The Claude command-line tool when the configuration names none:
/// <home>/.local/bin/claude when it is available, else the first available
/// of the node versions' bin folders, the system folders and the last
/// folders, else <home>/.local/bin/claude all the same; "claude" without a
/// home folder.
std::string defaultClaudeCLIPath(const ToolLocations& tools = defaultToolLocations());

/// The entries of <home>/.nvm/versions/node, newest version first: names
/// read as versions ("v22.1.0" after "v9.11.2" in age, so before it here),
/// component by component as numbers; names that are not versions come last,
/// in descending byte order.
std::vector<std::string> sortNodeVersionsNewestFirst(std::vector<std::string> names);

/// The environment of command-line children: "PATH=", "HOME=", "TMPDIR=",
/// "USER=" and "LANG=" with the bridge's values ("" when unset), in this order.
std::vector<std::string> safeEnv();

}  // namespace quillor
