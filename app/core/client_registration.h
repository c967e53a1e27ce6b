// Registration of the bridge with the desktop AI clients: the server entry
// and payload, the detection of clients that already hold the entry, and the
// set-up of each client.
//
// Claude Desktop and Gemini CLI: their JSON files under HOME are merged: every
// other top-level key and every other server entry stays, the "quillor"
// entry is replaced whole, and the file is replaced atomically (mode 0600,
// other servers' entries may carry keys). A file that exists but does not
// parse is first copied to a backup beside it; a file that exists but cannot
// be read is left alone and the set-up fails. Codex: its command-line tool,
// run without a shell and under a time limit. ChatGPT: the payload text.
//
// The set-ups block (files, children): the settings window runs them off the
// main thread. Stateless; safe from any thread.
#pragma once

#include <QJsonObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/core/config.h"
#include "app/core/optional_tools.h"
#include "base/context.h"

namespace quillor::app {

/// The client ids of the settings window.
inline constexpr const char* kClaudeDesktopClient = "claude-desktop";
inline constexpr const char* kCodexClient = "codex";
inline constexpr const char* kGeminiClient = "gemini-cli-client";
inline constexpr const char* kChatGPTClient = "chatgpt";

/// What a set-up reports in the window's alert; `ok` marks the client
/// configured.
struct SetupOutcome {
  bool ok = false;
  QString title;
  QString message;
};

/// The phone tools Claude Desktop may call without asking, in order.
const QStringList& autoApproveTools();

QString claudeDesktopConfigPath(const QString& home);
QString geminiSettingsPath(const QString& home);
QString codexConfigPath(const QString& home);

/// The "quillor" server entry for `agentId`.
QJsonObject mcpServerEntry(const QString& agentId, const SetupTools& tools);
/// The agent id a target's entry carries.
QString agentIdForTarget(const Config& config, const QString& target);
/// {"quillor": entry, "playwright": ... when that tool is on and npx found}.
QJsonObject mcpServersPayload(const Config& config, const QString& target, const SetupTools& tools);
/// The ChatGPT payload as indented JSON text.
QString chatGPTPayloadText(const Config& config, const SetupTools& tools);

/// The ids of the clients whose files already hold the entry.
QSet<QString> detectConfiguredClients(const QString& home);

SetupOutcome setupClaudeDesktopConfig(const QString& home, const Config& config,
                                      const SetupTools& tools);
SetupOutcome setupGeminiConfig(const QString& home, const Config& config, const SetupTools& tools);
/// Removes and adds the entry with the Codex tool (blocking).
SetupOutcome setupCodexConfig(const Context::Ptr& ctx, const SetupTools& tools);

}  // namespace quillor::app
