// The settings window's background work: the child processes that set up and
// check the optional MCP tools (Playwright, Mac Shell, the Docker MCP
// gateway), and the look-ups they depend on.
//
// Every program runs as an argument vector (never a shell string) with the
// app's environment, both pipes drained, under a time limit, through the
// bridge's child-process runner. The functions here block: callers run them
// off the main thread and pass a Context that ends the children when the
// caller goes away.
//
// Packages fetched with npx are pinned to the exact versions held in
// bridge/mcp/ext_config.h; a package without a pinned version is never run.
// The readiness checks never download: they ask npx not to install.
//
// SetupTools is the seam for tests: it names the programs, the look-ups and
// the free-space query, each defaulting to the real thing.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

#include "base/context.h"

namespace quillor::app {

/// The outside world of the optional tools and the client set-ups.
struct SetupTools {
  std::function<std::optional<QString>()> npx;
  std::function<std::optional<QString>()> docker;
  std::function<bool()> dockerMCP;
  std::function<std::optional<QString>()> claudeCLI;
  std::function<std::optional<QString>()> geminiCLI;
  std::function<std::optional<QString>()> codexCLI;
  /// The bridge program the clients start.
  std::function<QString()> bridgePath;
  /// Free bytes of the volume holding `path`; none when unknown.
  std::function<std::optional<quint64>(const QString& path)> freeBytes;
  /// The system's own Chromium, which serves Playwright instead of a
  /// browser download (Debian's /usr/bin/chromium; none on macOS).
  std::function<std::optional<QString>()> systemBrowser;
  QString find = QStringLiteral("/usr/bin/find");
  /// The desktop's administrator prompt (pkexec on Linux, osascript on macOS).
  QString adminPrompt;
  /// The program the administrator step runs (Linux).
  QString chown = QStringLiteral("/usr/bin/chown");

  std::chrono::milliseconds checkTimeout = std::chrono::minutes(2);
  std::chrono::milliseconds installTimeout = std::chrono::minutes(20);
  std::chrono::milliseconds adminTimeout = std::chrono::minutes(5);

  /// The real look-ups of Config and the platform's programs.
  static SetupTools system();
};

/// The outcome of one child: success is exit status 0 within the time limit;
/// `error` is its standard error, or why it could not start or was stopped.
struct ToolRun {
  bool success = false;
  bool started = false;
  int exitCode = -1;
  QString error;
};

/// Runs `program` with `args` (each one argument) and the app's environment.
ToolRun runTool(const Context::Ptr& ctx, const QString& program, const QStringList& args,
                std::chrono::milliseconds timeout);

/// The exact npx package specs; empty when no version is pinned.
QString playwrightTestPackage();
QString playwrightMCPPackage();
QString macShellMCPPackage();

/// Whether `dir`, or an entry at most three levels below it, belongs to
/// another user (false when the test cannot run).
bool npmCacheNeedsRepair(const Context::Ptr& ctx, const SetupTools& tools, const QString& dir);
/// Whether the Playwright browser cache under `home` holds a Chromium build.
bool hasPlaywrightCache(const QString& home);

/// The administrator step that gives the current user back `dirs`: the
/// program and its arguments.
std::pair<QString, QStringList> ownershipRepairCommand(const SetupTools& tools,
                                                       const QStringList& dirs);
/// The AppleScript text of that step on macOS: "do shell script ... with
/// administrator privileges", every path quoted as one argument.
QString appleScriptRepairScript(const QStringList& dirs, uint uid, uint gid);

/// The Playwright set-up (disk space, cache ownership, browser download,
/// server fetch); with a system Chromium there is no browser to download,
/// and so no disk space to check. Returns "" on success, else the row's
/// error text.
QString runPlaywrightSetup(const Context::Ptr& ctx, const SetupTools& tools, const QString& home);
/// The Mac Shell set-up. Returns "" on success, else the row's error text.
QString runMacShellSetup(const Context::Ptr& ctx, const SetupTools& tools);
/// The Docker MCP plug-in check with the found docker. "" on success.
QString runDockerMCPCheck(const Context::Ptr& ctx, const SetupTools& tools, const QString& docker);

/// Which tools are usable now, from what is installed only.
struct ToolReadiness {
  bool macShell = false;
  bool playwright = false;
  bool dockerMCP = false;
};
ToolReadiness checkToolReadiness(const Context::Ptr& ctx, const SetupTools& tools,
                                 const QString& home);

}  // namespace quillor::app
