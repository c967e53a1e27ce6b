/*
 * Registers the bridge as an MCP server with desktop AI clients. The Claude Desktop and Gemini CLI
 * set-ups build a "quillor" entry and pass it to mergeServerEntries. That function reads the
 * client's JSON file, backs up a file it cannot use, replaces the listed entries and writes the
 * file back atomically. Codex is set up by running its own command-line tool. mcpServersPayload
 * and agentIdForTarget choose the agent id and the optional Playwright entry shared by Claude and
 * ChatGPT, and detectConfiguredClients reads the same files to report which clients already hold
 * the entry.
 */
#include "app/core/client_registration.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <chrono>

#include "base/file_util.h"

namespace quillor::app {

namespace {

constexpr size_t kMaxClientFileBytes = 16 << 20;
// Other servers' entries may carry API keys in their environment.
constexpr mode_t kClientFileMode = 0600;
// The limit applies to each codex run, the removal and the add alike.
constexpr auto kCodexTimeout = std::chrono::seconds(60);

// Sets each member of `entries` in the "mcpServers" object of the JSON file
// at `path`, keeping everything else. Returns the failure's description.
std::optional<QString> mergeServerEntries(const QString& path, const QJsonObject& entries) {
  (void)QDir().mkpath(QFileInfo(path).absolutePath());
  // mkpath's result is ignored. If the folder cannot be made, the write below fails and reports
  // it.
  const std::string p = path.toStdString();

  QJsonObject root;
  bool backUp = false;
  // A missing file counts as empty: root stays empty and only the new entries are written.
  auto data = readFile(p, kMaxClientFileBytes);
  if (!data && !data.error().is(kNotFound)) {
    // Unreadable is not the same as broken: never replace what we cannot see.
    return QString::fromStdString(data.error().message());
  }
  if (data) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data), &err);
    // A parsed object is kept. If its "mcpServers" member is not an object, that member is about
    // to be replaced, so the file is backed up first, just like a file that does not parse or
    // whose top level is not an object.
    if (err.error == QJsonParseError::NoError && doc.isObject()) {
      root = doc.object();
      if (root.contains("mcpServers") && !root.value("mcpServers").isObject()) backUp = true;
    } else {
      backUp = true;
    }
  }
  if (backUp) {
    // The stamp is in UTC to the millisecond, so separate set-ups on a broken file leave separate
    // backups beside it.
    const QString backup =
        path + ".bak-" + QDateTime::currentDateTimeUtc().toString("yyyyMMdd'T'HHmmsszzz'Z'");
    // backUp is only set when data holds bytes, so *data is valid here. The copy keeps the
    // original bytes exactly and also gets mode 0600.
    if (auto st = writeFileAtomic(backup.toStdString(), *data, kClientFileMode); !st) {
      return QStringLiteral("cannot back up the unreadable file: %1")
          .arg(QString::fromStdString(st.error().message()));
    }
  }

  // toObject() of a missing or non-object member gives an empty object, so the broken cases start
  // with no servers.
  QJsonObject servers = root.value("mcpServers").toObject();
  // Each listed entry replaces any old one of the same name whole, so stale members do not
  // survive. Servers not listed are kept.
  for (auto it = entries.begin(); it != entries.end(); ++it) servers[it.key()] = it.value();
  root["mcpServers"] = servers;
  // Qt writes each object's keys in sorted order, so the user's key order and formatting are not
  // kept.
  const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Indented);
  if (auto st =
          writeFileAtomic(p, std::string_view(text.constData(), text.size()), kClientFileMode);
      !st) {
    return QString::fromStdString(st.error().message());
  }
  return std::nullopt;
}

// Any read or parse failure counts as absent. Only the key is checked, so "quillor": null counts
// as configured.
bool fileHoldsEntry(const QString& path) {
  auto data = readFile(path.toStdString(), kMaxClientFileBytes);
  if (!data) return false;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data));
  if (!doc.isObject()) return false;
  const QJsonValue servers = doc.object().value("mcpServers");
  return servers.isObject() && servers.toObject().contains("quillor");
}

}  // namespace

const QStringList& autoApproveTools() {
  // The list is built once on the first call. Its order is the order written into autoApprove.
  static const QStringList tools = {
      "hardware_camera_take_photo",
      "hardware_camera_pick_image",
      "hardware_camera_pick_multiple",
      "hardware_camera_send_to_desktop",
      "hardware_clipboard_read",
      "hardware_clipboard_write",
      "hardware_network_http_request",
      "hardware_device_info",
      "hardware_notifications_send",
      "hardware_notifications_schedule",
      "hardware_notifications_cancel",
      "hardware_notifications_list",
      "hardware_location_get_current",
      "hardware_permissions_check",
      "hardware_permissions_request",
      "hardware_permissions_open_settings",
      "storage_kv_get",
      "storage_kv_put",
      "storage_kv_get_all",
      "storage_kv_delete",
      "storage_kv_list_namespaces",
      "ui_spec_deploy",
      "ui_spec_get",
      "ui_toast_show",
      "ui_dialog_alert",
      "ui_dialog_confirm",
      "ui_dialog_prompt",
      "ui_screen_get_current",
      "ui_screen_navigate",
      "ui_webview_eval",
      "ui_tools_list_tools",
      "app_build_request",
      "app_list",
      "app_get_spec",
      "control_chat_reply",
      "control_status",
      "control_ping",
      "control_task_list",
      "control_task_status",
      "debug_logs",
      "debug_screenshot",
      "model_small_chat",
      "package_install",
      "package_list",
  };
  return tools;
}

QString claudeDesktopConfigPath(const QString& home) {
  return home + "/Library/Application Support/Claude/claude_desktop_config.json";
}
QString geminiSettingsPath(const QString& home) { return home + "/.gemini/settings.json"; }
QString codexConfigPath(const QString& home) { return home + "/.codex/config.toml"; }

// Only the claude-cli agent gets QUILLOR_CLAUDE_CLI, and only when a claude program was found. The
// args list is always empty.
QJsonObject mcpServerEntry(const QString& agentId, const SetupTools& tools) {
  QJsonObject env{{"QUILLOR_AGENT", agentId}};
  if (agentId == QLatin1String("claude-cli")) {
    if (auto claude = tools.claudeCLI()) env["QUILLOR_CLAUDE_CLI"] = *claude;
  }
  return QJsonObject{{"command", tools.bridgePath()}, {"args", QJsonArray()}, {"env", env}};
}

// Any target other than codex and chatgpt, including "claude", gets claude-cli. For chatgpt the
// first priority entry wins, so {lmstudio, claude-cli} gives lmstudio; agentBackend is used only
// when the list is empty.
QString agentIdForTarget(const Config& config, const QString& target) {
  if (target == QLatin1String("codex")) return QStringLiteral("codex");
  if (target == QLatin1String("chatgpt")) {
    return config.agentBackendPriority.isEmpty() ? config.agentBackend
                                                 : config.agentBackendPriority.front();
  }
  return QStringLiteral("claude-cli");
}

QJsonObject mcpServersPayload(const Config& config, const QString& target,
                              const SetupTools& tools) {
  QJsonObject payload{{"quillor", mcpServerEntry(agentIdForTarget(config, target), tools)}};
  // The Playwright entry is added only when all three hold: the config lists an enabled playwright
  // server, the package name is non-empty, and npx is found. Otherwise the payload holds just
  // "quillor".
  const auto pw = std::find_if(config.externalMcpServers.begin(), config.externalMcpServers.end(),
                               [](const ExternalMcpConfig& s) { return s.id == "playwright"; });
  const QString pkg = playwrightMCPPackage();
  if (pw != config.externalMcpServers.end() && pw->enabled && !pkg.isEmpty()) {
    if (auto npx = tools.npx()) {
      payload["playwright"] = QJsonObject{{"command", *npx}, {"args", QJsonArray{pkg}}};
    }
  }
  return payload;
}

QString chatGPTPayloadText(const Config& config, const SetupTools& tools) {
  return QString::fromUtf8(QJsonDocument(mcpServersPayload(config, kChatGPTClient, tools))
                               .toJson(QJsonDocument::Indented));
}

QSet<QString> detectConfiguredClients(const QString& home) {
  QSet<QString> found;
  if (fileHoldsEntry(claudeDesktopConfigPath(home))) found.insert(kClaudeDesktopClient);
  // Codex's file is TOML, so it is searched as plain text for the table header instead of being
  // parsed. Any read failure counts as absent.
  if (auto toml = readFile(codexConfigPath(home).toStdString(), kMaxClientFileBytes)) {
    if (QString::fromUtf8(QByteArray::fromStdString(*toml)).contains("[mcp_servers.quillor]")) {
      found.insert(kCodexClient);
    }
  }
  if (fileHoldsEntry(geminiSettingsPath(home))) found.insert(kGeminiClient);
  return found;
}

SetupOutcome setupClaudeDesktopConfig(const QString& home, const Config& config,
                                      const SetupTools& tools) {
  // The target "claude" maps to the claude-cli agent.
  const QJsonObject payload = mcpServersPayload(config, QStringLiteral("claude"), tools);
  QJsonObject entry = payload.value("quillor").toObject();
  // Only the Claude entry gets the auto-approve list; the ChatGPT payload carries none.
  entry["autoApprove"] = QJsonArray::fromStringList(autoApproveTools());
  QJsonObject entries{{"quillor", entry}};
  // Playwright is merged only when the payload has it. With it switched off, an existing
  // "playwright" entry of the user's is left untouched.
  if (payload.contains("playwright")) entries["playwright"] = payload.value("playwright");
  if (auto err = mergeServerEntries(claudeDesktopConfigPath(home), entries)) {
    return {false, QStringLiteral("Setup Failed"),
            QStringLiteral("Could not write Claude config: ") + *err};
  }
  return {true, QStringLiteral("Claude Desktop Updated"),
          QStringLiteral("Config updated with auto-approve. Restart Claude Desktop to apply.")};
}

SetupOutcome setupGeminiConfig(const QString& home, const Config& config, const SetupTools& tools) {
  // Gemini's entry is built here rather than by mcpServerEntry. It runs the bridge with
  // --agent-mode, carries the configured URL and never includes Playwright.
  const QJsonObject entry{
      {"command", tools.bridgePath()},
      {"args", QJsonArray{"--agent-mode"}},
      {"env", QJsonObject{{"QUILLOR_AGENT", "gemini-cli"}, {"QUILLOR_URL", config.quillorURL}}}};
  if (auto err = mergeServerEntries(geminiSettingsPath(home), {{"quillor", entry}})) {
    return {false, QStringLiteral("Setup Failed"),
            QStringLiteral("Could not write Gemini settings: ") + *err};
  }
  return {true, QStringLiteral("Gemini CLI Updated"),
          QStringLiteral("QUILLOR MCP server configured in ~/.gemini/settings.json. Gemini CLI "
                         "will use it automatically.")};
}

SetupOutcome setupCodexConfig(const Context::Ptr& ctx, const SetupTools& tools) {
  const std::optional<QString> codex = tools.codexCLI();
  if (!codex) {
    return {false, QStringLiteral("Codex Not Found"),
            QStringLiteral(
                "Codex CLI was not detected. Install it with: npm install -g @openai/codex")};
  }
  // The entry may not exist yet: how the removal ends does not matter.
  (void)runTool(ctx, *codex, {"mcp", "remove", "quillor"}, kCodexTimeout);
  // Arguments go to the tool as a list, so a bridge path containing spaces arrives as one
  // argument.
  const ToolRun add =
      runTool(ctx, *codex,
              {"mcp", "add", "quillor", "--env", "QUILLOR_AGENT=codex", "--", tools.bridgePath()},
              kCodexTimeout);
  // started being false means the program never ran, for example because nothing exists at its
  // path.
  if (!add.started) {
    return {false, QStringLiteral("Setup Failed"),
            QStringLiteral("Could not run codex: ") + add.error};
  }
  if (!add.success) {
    // A negative exit code with no success is reported as a run that did not finish, using
    // runTool's error text. Otherwise the tool's own exit code is shown.
    if (add.exitCode < 0) {
      return {false, QStringLiteral("Setup Failed"),
              QStringLiteral("codex mcp add did not finish: ") + add.error};
    }
    return {false, QStringLiteral("Setup Failed"),
            QStringLiteral("codex mcp add returned exit code %1").arg(add.exitCode)};
  }
  return {true, QStringLiteral("Codex Updated"),
          QStringLiteral("QUILLOR MCP server configured for Codex CLI & Desktop.")};
}

}  // namespace quillor::app
