// External MCP servers: their configuration, the external servers file, the
// namespaces reserved for phone tools, the built-in server definitions and
// the look-up of the programs the built-in servers run.
//
// The external servers file (~/.config/quillor/external_servers.json unless
// QUILLOR_EXTERNAL_SERVERS or TOLVA_EXTERNAL_SERVERS names another) may hold
// API keys in its "env" entries, so it is refused when any group or other
// permission bit is set. Loading validates every entry, disabled ones too;
// the first bad entry rejects the whole file.
//
// Packages that the built-in servers fetch with npx are pinned to an exact
// version, each held in one constant of common/pinned_packages.h (the app
// offers to install the same ones).
//
// Everything here is a pure function of its inputs, the file system and the
// process environment; safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/pinned_packages.h"

namespace quillor {

/// Time-outs that replace a value below 1 ms.
inline constexpr int64_t kDefaultStartupTimeoutMs = 10000;
inline constexpr int64_t kDefaultCallTimeoutMs = 30000;

/// One external MCP server.
struct ExternalServerConfig {
  /// The server's name in logs, summaries and registrations ("id").
  std::string ID;
  /// Prefix of the server's tool names ("namespace").
  std::string Namespace;
  /// The executable; a name without '/' is looked up in the bridge's PATH.
  std::string Command;
  std::vector<std::string> Args;
  /// Extra environment entries for the child; may replace PATH, HOME, TMPDIR.
  std::map<std::string, std::string> Env;
  /// A server whose value is false or missing is not started.
  bool Enabled = false;
  bool RestartOnCrash = false;
  /// One deadline for the handshake and the tool listing together.
  int64_t StartupTimeoutMs = 0;
  /// Deadline of one tool call.
  int64_t CallTimeoutMs = 0;
};

/// The file's root object: {"servers": [...]}; other keys are ignored.
struct ExternalServersFile {
  std::vector<ExternalServerConfig> servers;
};

/// The namespaces of phone tools, which no external server may take.
inline constexpr std::array<std::string_view, 8> reservedNamespaces = {
    "app", "ui", "hardware", "package", "storage", "model", "debug", "control"};
bool isReservedNamespace(std::string_view ns);

/// Path of the external servers file: $QUILLOR_EXTERNAL_SERVERS, else
/// $TOLVA_EXTERNAL_SERVERS, else <home>/.config/quillor/external_servers.json;
/// empty without a home folder.
std::string externalConfigPath();

/// Loads and validates the file at externalConfigPath(): the file, none (no
/// path or no file), or an error.
Result<std::optional<ExternalServersFile>> loadExternalConfig();
/// The same for the file at `path` (empty: none).
Result<std::optional<ExternalServersFile>> loadExternalConfigAt(const std::string& path);
/// Decodes and validates the file's text; `path` is for messages.
Result<ExternalServersFile> parseExternalConfig(std::string_view text, const std::string& path);

// ---- Built-in servers ------------------------------------------------------------

/// The built-in definition of "playwright", "mac-shell" or "docker-mcp", with
/// `command` as the program (what detectNpx / detectDocker found) and `home`
/// for the npm cache folder. `browser`, when not empty, is the browser the
/// Playwright server drives instead of one Playwright downloads. Fails for
/// any other name and for a server whose package has no pinned version.
Result<ExternalServerConfig> builtinServerConfig(std::string_view name, const std::string& command,
                                                 const std::string& home,
                                                 const std::string& browser = {});

// ---- Program look-up -------------------------------------------------------------

/// Where npx is searched, in order: /usr/local/bin, /opt/homebrew/bin, then
/// with a home folder <home>/.nvm/current/bin and every
/// <home>/.nvm/versions/node/<entry>/bin (entries in descending byte order);
/// on Linux also /usr/bin and <home>/.local/bin.
std::vector<std::string> npxCandidates(const std::optional<std::string>& home);
/// Where docker is searched: Docker.app's bin folder, /usr/local/bin,
/// /opt/homebrew/bin; on Linux also /usr/bin and <home>/.local/bin.
std::vector<std::string> dockerCandidates(const std::optional<std::string>& home);
/// The first candidate that exists and is not a folder (symbolic links
/// followed); empty when none does.
std::string findFirstProgram(const std::vector<std::string>& candidates);

/// The browser that the Playwright server drives on this machine: on Linux
/// the distribution's Chromium (/usr/bin/chromium) when it is installed,
/// which the app's set-up then leaves in place of a download; empty
/// elsewhere (Playwright's own browser).
std::string systemBrowser();

/// findFirstProgram over the candidates for the user's home folder; on
/// Linux, when none is there, the program as found along PATH.
std::string detectNpx();
std::string detectDocker();

}  // namespace quillor
