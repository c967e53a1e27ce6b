/*
 * Runs the child processes behind the optional-tool set-up and the readiness checks, each through
 * runTool, which turns runProcess's result into a ToolRun with its standard error decoded.
 * SetupTools::system wires in the real look-ups, and every other function takes a SetupTools, so
 * its programs, timeouts and free-space query come from the caller. runPlaywrightSetup keeps a
 * fixed order: npx check, disk space, one administrator prompt to repair cache ownership, browser
 * download, then the MCP server fetch. It stops at the first failure and returns that row's error
 * text. checkToolReadiness only asks npx to run packages that are already present.
 */
#include "app/core/optional_tools.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

#include "app/core/config.h"
#include "base/process.h"
#include "common/pinned_packages.h"
#include "common/system_browser.h"

namespace quillor::app {

namespace {

// Playwright's browser build must match the one the MCP server drives: the
// test package is pinned to the server's own Playwright version.
constexpr std::string_view kPlaywrightTestPackage = "@playwright/test@1.66.0-alpha-2026-11-18";

// A binary megabyte; messages divide by it, so byte counts are shown as whole MiB rounded down.
constexpr quint64 kMiB = 1048576;
// The free space the browser download needs: 600 MiB.
constexpr quint64 kPlaywrightNeedBytes = 600 * kMiB;
// Error texts are cut to this many characters before they are quoted in a row's message.
constexpr int kErrorQuoteChars = 200;

// Standard error as text; "" when it is not valid UTF-8.
QString decodeUtf8(const std::string& bytes) {
  QStringDecoder dec(QStringDecoder::Utf8);
  QString s = dec(QByteArray::fromStdString(bytes));
  // The decoder only reports bad input after converting, so the check follows the call; invalid
  // bytes give an empty text rather than a partial one.
  return dec.hasError() ? QString() : s;
}

std::optional<quint64> statvfsFreeBytes(const QString& path) {
  struct statvfs st {};
  // A failing statvfs yields no value, which runPlaywrightSetup treats as unknown free space and
  // does not stop on.
  if (::statvfs(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
  // Blocks free to an unprivileged user times the fragment size; both values are widened to 64
  // bits before the multiplication.
  return static_cast<quint64>(st.f_bavail) * static_cast<quint64>(st.f_frsize);
}

// An empty spec gives an empty string, which every caller reads as no pinned version and then runs
// nothing.
QString npxPackageOrEmpty(std::string_view spec) {
  return QString::fromUtf8(spec.data(), spec.size());
}

}  // namespace

SetupTools SetupTools::system() {
  SetupTools t;
  t.npx = Config::detectNpx;
  t.docker = Config::detectDocker;
  t.dockerMCP = Config::detectDockerMCP;
  t.claudeCLI = Config::detectClaudeCLI;
  t.geminiCLI = Config::detectGeminiCLI;
  t.codexCLI = Config::detectCodexCLI;
  t.bridgePath = Config::bridgeBinaryPath;
  t.freeBytes = statvfsFreeBytes;
#ifndef Q_OS_MACOS
  // Only non-macOS builds set systemBrowser; on macOS it stays an empty function, which is why
  // callers test it before calling.
  t.systemBrowser = []() -> std::optional<QString> {
    if (!quillor::isExecutable(quillor::kSystemChromiumPath)) return std::nullopt;
    return QString::fromLatin1(quillor::kSystemChromiumPath);
  };
#endif
#ifdef Q_OS_MACOS
  t.adminPrompt = QStringLiteral("/usr/bin/osascript");
#else
  t.adminPrompt = QStringLiteral("/usr/bin/pkexec");
#endif
  return t;
}

ToolRun runTool(const Context::Ptr& ctx, const QString& program, const QStringList& args,
                std::chrono::milliseconds timeout) {
  ProcessSpec spec;
  spec.program = program.toStdString();
  for (const QString& a : args) spec.args.push_back(a.toStdString());
  spec.env = currentEnvironment();
  RunOptions options;
  options.timeout = timeout;
  // Each pipe is capped at 1 MiB (1 << 20 bytes).
  options.maxStdoutBytes = 1 << 20;
  options.maxStderrBytes = 1 << 20;

  ToolRun run;
  auto result = runProcess(ctx, spec, options);
  // The process could not be run at all, so started stays false; runPlaywrightSetup reports that
  // as a failed permission fix.
  if (!result) {
    run.error = QString::fromStdString(result.error().message());
    return run;
  }
  run.started = true;
  run.exitCode = result->exitCode;
  // A zero exit status does not count as success when the time limit or the context stopped the
  // child.
  run.success = result->success() && !result->timedOut && !result->canceled;
  run.error = decodeUtf8(result->err);
  // A timeout keeps any stderr the child wrote, placed after the limit in seconds; a cancel
  // replaces stderr with "stopped".
  if (result->timedOut) {
    run.error = QStringLiteral("timed out after %1 s").arg(timeout.count() / 1000) +
                (run.error.isEmpty() ? QString() : QStringLiteral(": ") + run.error);
  } else if (result->canceled) {
    run.error = QStringLiteral("stopped");
  }
  return run;
}

QString playwrightTestPackage() { return npxPackageOrEmpty(kPlaywrightTestPackage); }
QString playwrightMCPPackage() { return npxPackageOrEmpty(kPlaywrightMCPPackage); }
QString macShellMCPPackage() { return npxPackageOrEmpty(kMacShellMCPPackage); }

bool npmCacheNeedsRepair(const Context::Ptr& ctx, const SetupTools& tools, const QString& dir) {
  ProcessSpec spec;
  // find prints the first entry within three levels of dir that the current uid does not own, then
  // quits, so its output is at most one path.
  spec.program = tools.find.toStdString();
  spec.args = {dir.toStdString(), "-not", "-user",  std::to_string(::getuid()),
               "-maxdepth",       "3",    "-print", "-quit"};
  spec.env = currentEnvironment();
  RunOptions options;
  options.timeout = tools.checkTimeout;
  auto result = runProcess(ctx, spec, options);
  // A find that cannot be run counts as no repair needed.
  if (!result) return false;
  return !decodeUtf8(result->out).trimmed().isEmpty();
}

bool hasPlaywrightCache(const QString& home) {
  QDir dir(home + "/Library/Caches/ms-playwright");
  if (!dir.exists()) return false;
  const QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  // Any entry, hidden ones included, whose name contains chromium in any letter case counts as a
  // Chromium build.
  return std::any_of(names.begin(), names.end(), [](const QString& n) {
    return n.contains(QLatin1String("chromium"), Qt::CaseInsensitive);
  });
}

QString appleScriptRepairScript(const QStringList& dirs, uint uid, uint gid) {
  // Backslash-escapes the four characters that are special inside shell double quotes, then wraps
  // the path in double quotes, so each path stays one argument to chown.
  auto shellQuoted = [](QString p) {
    QString out;
    for (QChar c : p) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
      out += c;
    }
    return '"' + out + '"';
  };
  QStringList commands;
  for (const QString& d : dirs) {
    commands << QStringLiteral("chown -R %1:%2 %3").arg(uid).arg(gid).arg(shellQuoted(d));
  }
  QString literal;
  // This is the second layer: the joined shell command goes into an AppleScript string literal,
  // where only quotes and backslashes need escaping. For example, the path a"b becomes "a\"b" for
  // the shell and \"a\\\"b\" inside the literal.
  for (QChar c : commands.join(QStringLiteral(" && "))) {
    if (c == '"' || c == '\\') literal += '\\';
    literal += c;
  }
  return QStringLiteral("do shell script \"%1\" with administrator privileges").arg(literal);
}

std::pair<QString, QStringList> ownershipRepairCommand(const SetupTools& tools,
                                                       const QStringList& dirs) {
  const uint uid = ::getuid();
  const uint gid = ::getgid();
#ifdef Q_OS_MACOS
  // osascript -e runs the script, and its administrator-privileges clause asks once for all the
  // folders together.
  return {tools.adminPrompt, {QStringLiteral("-e"), appleScriptRepairScript(dirs, uid, gid)}};
#else
  // One prompt for all folders; chown gets each path as its own argument.
  QStringList args{tools.chown, QStringLiteral("-R"), QStringLiteral("%1:%2").arg(uid).arg(gid),
                   QStringLiteral("--")};
  // The folders come after --, so a path that starts with a dash is not read as an option.
  args << dirs;
  return {tools.adminPrompt, args};
#endif
}

QString runPlaywrightSetup(const Context::Ptr& ctx, const SetupTools& tools, const QString& home) {
  const std::optional<QString> npx = tools.npx();
  if (!npx) return QStringLiteral("Requires Node.js");
  // A system Chromium means nothing to download; an unset systemBrowser function counts as none.
  const bool browserDownload = !(tools.systemBrowser && tools.systemBrowser());
  if (browserDownload && tools.freeBytes) {
    // Unknown free space lets set-up go on. For example, 500 MiB plus 12345 bytes is below 600 MiB
    // and is reported as 500 MB free.
    if (auto free = tools.freeBytes(home); free && *free < kPlaywrightNeedBytes) {
      return QStringLiteral("Not enough disk space. Need ~600 MB, only %1 MB free.")
          .arg(*free / kMiB);
    }
  }

  QStringList needRepair;
  // Both caches are checked even when no browser is downloaded, and every foreign folder goes into
  // the single prompt.
  for (const QString& dir : {home + "/.npm", home + "/Library/Caches/ms-playwright"}) {
    if (npmCacheNeedsRepair(ctx, tools, dir)) needRepair << dir;
  }
  if (!needRepair.isEmpty()) {
    const auto [program, args] = ownershipRepairCommand(tools, needRepair);
    const ToolRun fix = runTool(ctx, program, args, tools.adminTimeout);
    // Not started means the prompt program could not be run; started but unsuccessful, such as a
    // non-zero exit, is read as the user cancelling.
    if (!fix.started) return QStringLiteral("Failed to fix permissions.");
    if (!fix.success) return QStringLiteral("Permission fix cancelled.");
  }

  if (browserDownload) {
    const ToolRun install = runTool(ctx, *npx,
                                    {QStringLiteral("--yes"), playwrightTestPackage(),
                                     QStringLiteral("install"), QStringLiteral("chromium")},
                                    tools.installTimeout);
    if (!install.success) {
      // The message quotes only the first 200 characters of the install's error text.
      return QStringLiteral("Browser install failed: ") + install.error.left(kErrorQuoteChars);
    }
  }
  // The MCP server is fetched by running it with --help; its result is ignored, so set-up succeeds
  // once the earlier steps have.
  if (const QString mcp = playwrightMCPPackage(); !mcp.isEmpty()) {
    (void)runTool(ctx, *npx, {QStringLiteral("--yes"), mcp, QStringLiteral("--help")},
                  tools.installTimeout);
  }
  return {};
}

QString runMacShellSetup(const Context::Ptr& ctx, const SetupTools& tools) {
  const std::optional<QString> npx = tools.npx();
  if (!npx) return QStringLiteral("Requires Node.js");
  const QString pkg = macShellMCPPackage();
  if (pkg.isEmpty()) {
    return QStringLiteral("Install failed: no vetted version of mac-shell-mcp is configured");
  }
  // --help fetches and runs the package under the long install limit. If that fails, --version
  // gets a second try under the check limit, and only the first run's error text is quoted.
  const ToolRun first = runTool(ctx, *npx, {QStringLiteral("--yes"), pkg, QStringLiteral("--help")},
                                tools.installTimeout);
  if (first.success) return {};
  const ToolRun second = runTool(
      ctx, *npx, {QStringLiteral("--yes"), pkg, QStringLiteral("--version")}, tools.checkTimeout);
  if (second.success) return {};
  return QStringLiteral("Install failed: ") + first.error.left(kErrorQuoteChars);
}

QString runDockerMCPCheck(const Context::Ptr& ctx, const SetupTools& tools, const QString& docker) {
  const ToolRun run =
      runTool(ctx, docker, {QStringLiteral("mcp"), QStringLiteral("version")}, tools.checkTimeout);
  if (run.success) return {};
  return QStringLiteral("Docker MCP plugin check failed: ") + run.error.left(kErrorQuoteChars);
}

ToolReadiness checkToolReadiness(const Context::Ptr& ctx, const SetupTools& tools,
                                 const QString& home) {
  ToolReadiness r;
  // "--no --offline": a package that is not installed yet makes the check
  // fail at once instead of being downloaded and run.
  if (const std::optional<QString> npx = tools.npx()) {
    // An unpinned Mac Shell package is never run, so macShell stays false.
    if (const QString pkg = macShellMCPPackage(); !pkg.isEmpty()) {
      r.macShell = runTool(ctx, *npx,
                           {QStringLiteral("--no"), QStringLiteral("--offline"), pkg,
                            QStringLiteral("--version")},
                           tools.checkTimeout)
                       .success;
    }
    // A browser must be available, from the cache or the system, before the Playwright server is
    // tried at all.
    const bool browser = hasPlaywrightCache(home) || (tools.systemBrowser && tools.systemBrowser());
    if (const QString pkg = playwrightMCPPackage(); !pkg.isEmpty() && browser) {
      r.playwright = runTool(ctx, *npx,
                             {QStringLiteral("--no"), QStringLiteral("--offline"), pkg,
                              QStringLiteral("--help")},
                             tools.checkTimeout)
                         .success;
    }
  }
  // Docker MCP readiness comes from its look-up alone, whether or not npx was found.
  r.dockerMCP = tools.dockerMCP();
  return r;
}

}  // namespace quillor::app
