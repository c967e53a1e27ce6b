/*
 * Backs the settings window: it holds a private copy of the configuration, edits it in answer to
 * calls from the view, saves after each edit and publishes rows for the view to draw. The Models
 * part keeps the backend priority list, whose first entry is also the active backend, and the API
 * keys and model fields behind it. The tools part tracks a status for each optional tool in
 * mcpStatus_ and syncs it with the server list in the configuration. Slow checks and setups go
 * through runInBackground, and their results are applied on the main thread before `changed`
 * fires.
 */
#include "app/ui/settings/settings_view_model.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QUrl>

#include "app/core/app_log.h"
#include "app/core/client_registration.h"
#include "app/core/display_text.h"

namespace quillor::app {

namespace {

// Ids of the optional tools; they key mcpStatus_ and are matched against the ids of the external
// server entries.
const QString kPlaywright = QStringLiteral("playwright");
const QString kMacShell = QStringLiteral("mac-shell");
const QString kDockerMCP = QStringLiteral("docker-mcp");

// Backends that run as local command-line programs; backendRows uses this set for the row's isCli
// flag.
const QSet<QString>& cliBackendIds() {
  static const QSet<QString> ids = {"claude-cli", "gemini-cli", "codex"};
  return ids;
}

// Linear search of the static table. The pointer it returns stays valid for the whole program, and
// it is null for an id the table lacks.
const BackendOption* findOption(const QString& id) {
  for (const BackendOption& o : backendOptions()) {
    if (o.id == id) return &o;
  }
  return nullptr;
}

// An explicit HOME wins, so setting that variable moves where client configurations are looked for
// and written; Qt's own lookup is the fallback when it is empty.
QString homePath() {
  const QString h = qEnvironmentVariable("HOME");
  return h.isEmpty() ? QDir::homePath() : h;
}

}  // namespace

// The fields run in this order: id, label, requiresKey, providerID, hasModel, hasBaseURL. For
// example, codex needs the "openai" key but has no model or base-URL fields, while lmstudio needs
// no key but has both fields.
const std::vector<BackendOption>& backendOptions() {
  static const std::vector<BackendOption> options = {
      {"claude-cli", "Claude CLI", false, std::nullopt, false, false},
      {"gemini-cli", "Gemini CLI", false, std::nullopt, false, false},
      {"codex", "Codex CLI", true, QStringLiteral("openai"), false, false},
      {"openai", "OpenAI API", true, QStringLiteral("openai"), true, true},
      {"api", "Anthropic API", true, QStringLiteral("anthropic"), false, false},
      {"lmstudio", "LM Studio", false, std::nullopt, true, true},
      {"applescript", "AppleScript", false, std::nullopt, false, false},
  };
  return options;
}

SettingsViewModel::SettingsViewModel(Config config, SetupTools tools, QObject* parent,
                                     std::function<void(const QString&)> openFile)
    : QObject(parent),
      config_(std::move(config)),
      tools_(std::move(tools)),
      openFile_(std::move(openFile)),
      home_(homePath()),
      ctx_(Context::withCancel(Context::background())) {
  // An empty function given by the caller is replaced, so openLog can call openFile_ without a
  // check.
  if (!openFile_) {
    openFile_ = [](const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  }
  // A later element with the same id replaces an earlier one.
  for (const ExternalMcpConfig& s : config_.externalMcpServers) {
    // A server starts out shown as ready exactly when it is enabled in the configuration, with no
    // install in progress and no error.
    mcpStatus_[s.id] = MCPStatus{false, QString(), s.enabled};
  }
  // At most four background tasks run at once; any more wait in the pool's queue.
  pool_.setMaxThreadCount(4);
}

SettingsViewModel::~SettingsViewModel() {
  // The context is cancelled first, so waitForDone does not block on long-running child processes.
  ctx_->cancel();  // kills the children still running
  pool_.waitForDone();
}

template <class Work, class Done>
void SettingsViewModel::runInBackground(Work work, Done done) {
  // The counter is raised here and lowered in the queued call, so both changes happen on the main
  // thread and pendingTasks() can read it there without locking.
  ++pending_;
  pool_.start([this, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    // The completion runs through the event loop of the thread that owns this object, not on the
    // pool thread. That is why `done` may touch members and emit signals.
    QMetaObject::invokeMethod(
        this,
        [this, done = std::move(done), result = std::move(result)]() mutable {
          --pending_;
          done(std::move(result));
          emit taskFinished();
        },
        Qt::QueuedConnection);
  });
}

void SettingsViewModel::save() {
  const ConfigSaveResult saved = config_.save();
  QString error = saved ? QString()
                        : QStringLiteral(
                              "Not saved: %1. Fix or remove the file; until then "
                              "changes are not saved.")
                              .arg(readableExcerpt(saved.error().text()));
  // `changed` fires only when the error text changes. Two failures with the same excerpt emit
  // once, and a success after a failure clears the text and emits.
  if (error == saveError_) return;
  saveError_ = std::move(error);
  emit changed();
}

// ---- each time the view is shown ----

void SettingsViewModel::appear() {
  // The priority list is normalized and saved before the rows are built. Tool readiness is only
  // started here and reports later through its own `changed`, while client detection finishes
  // before the emit below.
  ensureBackendPriority();
  config_.normalizeExternalMcpServers();
  refreshSetupStatus();
  refreshClientStatus();
  emit changed();
}

void SettingsViewModel::ensureBackendPriority() {
  config_.agentBackendPriority =
      Config::normalizedBackendPriority(config_.agentBackendPriority, config_.agentBackend);
  // An empty priority list falls back to claude-cli as the active backend.
  config_.agentBackend = config_.agentBackendPriority.isEmpty()
                             ? QStringLiteral("claude-cli")
                             : config_.agentBackendPriority.front();
  save();
}

// ---- Models ----

void SettingsViewModel::moveBackend(const QString& id, int delta) {
  QStringList& list = config_.agentBackendPriority;
  const qsizetype i = list.indexOf(id);
  const qsizetype j = i + delta;
  // The call is ignored when the id is absent (i is -1) or the move would leave the list. Example:
  // with [a, b, c], moving "c" by -1 gives i=2, j=1 and the list [a, c, b]. Moving "a" by -1 gives
  // j=-1 and returns.
  if (i < 0 || j < 0 || j >= list.size()) return;
  list.swapItemsAt(i, j);
  // After the swap the new front is passed as the primary, and the active backend follows it.
  list = Config::normalizedBackendPriority(list, list.front());
  config_.agentBackend = list.isEmpty() ? QStringLiteral("claude-cli") : list.front();
  save();
  emit changed();
}

void SettingsViewModel::toggleExpanded(const QString& id) {
  const BackendOption* option = findOption(id);
  // Only backends with a key, model or base-URL field can expand. claude-cli, gemini-cli and
  // applescript have none of these, so they are ignored.
  if (option == nullptr || !(option->requiresKey || option->hasModel || option->hasBaseURL)) return;
  // Toggling the open row collapses it, and toggling another row opens that one instead.
  expandedBackend_ = expandedBackend_ == id ? std::nullopt : std::optional<QString>(id);
  // The key field is reloaded from the stored key for the provider, or cleared when the backend
  // has no provider.
  setEditingKey(option->providerID ? existingKey(*option->providerID) : QString());
  emit changed();
}

void SettingsViewModel::setEditingKey(const QString& key) {
  if (editingKey_ == key) return;
  editingKey_ = key;
  emit editingKeyChanged();
}

void SettingsViewModel::saveBackendSettings(const QString& id) {
  const BackendOption* option = findOption(id);
  // An empty key field leaves the stored key as it is. Clearing a key is removeKey's job.
  if (option != nullptr && option->providerID && option->requiresKey && !editingKey_.isEmpty()) {
    const QString provider = *option->providerID;
    // Every entry for the provider is dropped before the new one is added, so at most one key per
    // provider is left.
    std::erase_if(config_.llmApiKeys, [&](const APIKeyEntry& e) { return e.provider == provider; });
    config_.llmApiKeys.push_back({provider, editingKey_});  // stored as typed
  }
  // The key field is always cleared, the change saved and the row collapsed, even when no key was
  // stored.
  setEditingKey(QString());
  save();
  expandedBackend_.reset();
  emit changed();
}

void SettingsViewModel::removeKey(const QString& id) {
  const BackendOption* option = findOption(id);
  // The key is removed whatever requiresKey says. Backends without a provider, such as lmstudio,
  // are ignored.
  if (option == nullptr || !option->providerID) return;
  const QString provider = *option->providerID;
  std::erase_if(config_.llmApiKeys, [&](const APIKeyEntry& e) { return e.provider == provider; });
  setEditingKey(QString());
  save();
  emit changed();
}

// The text fields keep their own text while typing: these setters save
// without republishing the rows (which would rebuild the fields).
void SettingsViewModel::setModelField(const QString& id, const QString& text) {
  if (id == QLatin1String("openai")) {
    config_.openaiModel = text;
  } else if (id == QLatin1String("lmstudio")) {
    config_.lmstudioModel = text;
  } else {
    // Ids other than openai and lmstudio have no such field; they change nothing and are not
    // saved.
    return;
  }
  save();
}

void SettingsViewModel::setBaseURLField(const QString& id, const QString& text) {
  if (id == QLatin1String("openai")) {
    config_.openaiBaseURL = text;
  } else if (id == QLatin1String("lmstudio")) {
    config_.lmstudioBaseURL = text;
  } else {
    return;
  }
  save();
}

void SettingsViewModel::setChatModel(const QString& text) {
  config_.lmstudioChatModel = text;
  save();
}

QString SettingsViewModel::existingKey(const QString& provider) const {
  // The first entry for the provider wins, and an empty string means there is no key.
  for (const APIKeyEntry& e : config_.llmApiKeys) {
    if (e.provider == provider) return e.apiKey;
  }
  return {};
}

bool SettingsViewModel::hasProviderKey(const QString& provider) const {
  return !existingKey(provider).isEmpty();
}

bool SettingsViewModel::cliDetected(const QString& id) const {
  if (id == QLatin1String("claude-cli")) return tools_.claudeCLI().has_value();
  if (id == QLatin1String("gemini-cli")) return tools_.geminiCLI().has_value();
  if (id == QLatin1String("codex")) return tools_.codexCLI().has_value();
  return false;
}

QString SettingsViewModel::backendStatusText(const QString& id) const {
  auto keyText = [&](const char* provider) {
    return hasProviderKey(provider) ? QStringLiteral("Key configured")
                                    : QStringLiteral("Key needed");
  };
  // A tool's path as found on disk: isolated from the words beside it, each
  // of its names from the others.
  if (id == QLatin1String("claude-cli")) {
    // A path that is found is shown through readablePath, and a missing tool shows "Not found".
    const auto path = tools_.claudeCLI();
    return path ? readablePath(*path) : QStringLiteral("Not found");
  }
  if (id == QLatin1String("gemini-cli")) {
    const auto path = tools_.geminiCLI();
    return path ? readablePath(*path)
                : QStringLiteral("Not found -- install: npm i -g @google/gemini-cli");
  }
  if (id == QLatin1String("codex")) {
    const auto path = tools_.codexCLI();
    if (!path) return QStringLiteral("Not found");
    // Codex needs both its program and an OpenAI key. Example: the program is found but no
    // "openai" key is stored, so the path is followed by " (OpenAI key needed)".
    return hasProviderKey("openai") ? readablePath(*path)
                                    : readablePath(*path) + QStringLiteral(" (OpenAI key needed)");
  }
  if (id == QLatin1String("openai")) return keyText("openai");
  if (id == QLatin1String("api")) return keyText("anthropic");
  if (id == QLatin1String("lmstudio")) return QStringLiteral("No key needed");
  if (id == QLatin1String("applescript")) return QStringLiteral("Built-in");
  return {};
}

bool SettingsViewModel::backendIsAvailable(const QString& id) const {
  if (id == QLatin1String("claude-cli") || id == QLatin1String("gemini-cli")) {
    return cliDetected(id);
  }
  if (id == QLatin1String("codex")) return cliDetected(id) && hasProviderKey("openai");
  if (id == QLatin1String("openai")) return hasProviderKey("openai");
  if (id == QLatin1String("api")) return hasProviderKey("anthropic");
  // lmstudio and applescript are always available. Any id not handled above is not.
  return id == QLatin1String("lmstudio") || id == QLatin1String("applescript");
}

QVariantList SettingsViewModel::backendRows() const {
  QVariantList rows;
  const QStringList& ids = config_.agentBackendPriority;
  // Rows follow the priority order, so index 0 is the primary. An id missing from the table still
  // gets a row, labelled with its id and not expandable.
  for (qsizetype i = 0; i < ids.size(); ++i) {
    const QString& id = ids[i];
    const BackendOption* o = findOption(id);
    const bool isCli = cliBackendIds().contains(id);
    const bool expanded = expandedBackend_ == id;
    QVariantMap row{
        {"id", id},
        {"label", o ? o->label : id},
        {"primary", i == 0},
        {"isCli", isCli},
        {"cliDetected", isCli && cliDetected(id)},
        {"statusText", backendStatusText(id)},
        {"available", backendIsAvailable(id)},
        {"canMoveUp", i > 0},
        {"canMoveDown", i < ids.size() - 1},
        {"expandable", o && (o->requiresKey || o->hasModel || o->hasBaseURL)},
        {"expanded", expanded},
        {"requiresKey", o && o->requiresKey},
        {"hasModel", o && o->hasModel},
        {"hasBaseURL", o && o->hasBaseURL},
        {"isLMStudio", id == QLatin1String("lmstudio")},
        {"modelPlaceholder", id == QLatin1String("lmstudio") ? QStringLiteral("Research Model")
                                                             : QStringLiteral("Model")},
        {"showRemoveKey", o && o->requiresKey && o->providerID && hasProviderKey(*o->providerID)},
    };
    // Only these two backends have stored model and base-URL text, and only lmstudio has a chat
    // model.
    if (id == QLatin1String("openai")) {
      row["modelText"] = config_.openaiModel;
      row["baseURLText"] = config_.openaiBaseURL;
    } else if (id == QLatin1String("lmstudio")) {
      row["modelText"] = config_.lmstudioModel;
      row["baseURLText"] = config_.lmstudioBaseURL;
      row["chatModelText"] = config_.lmstudioChatModel;
    }
    rows.push_back(row);
  }
  return rows;
}

// ---- the alert ----

void SettingsViewModel::showInfo(const QString& title, const QString& message) {
  alertTitle_ = title;
  // Outcomes may quote a tool's output or a file's error.
  alertMessage_ = readableExcerpt(message);
  showAlert_ = true;
  emit alertChanged();
}

void SettingsViewModel::dismissAlert() {
  if (!showAlert_) return;
  showAlert_ = false;
  emit alertChanged();
}

// ---- AI clients ----

void SettingsViewModel::refreshClientStatus() {
  // The set is only ever added to. A client once marked configured stays marked for the life of
  // this object, even if its configuration later disappears.
  clientConfigured_.unite(detectConfiguredClients(home_));
}

QVariantList SettingsViewModel::clientRows() const {
  struct Row {
    const char* id;
    const char* name;
    const char* symbol;
    bool detected;
    const char* guidance;
  };
  const Row rows[] = {
      {kClaudeDesktopClient, "Claude Desktop", "wand.and.stars", true, ""},
      {kCodexClient, "Codex", "terminal", tools_.codexCLI().has_value(),
       "Install: npm i -g @openai/codex"},
      {kGeminiClient, "Gemini CLI", "sparkle", tools_.geminiCLI().has_value(),
       "Install: npm i -g @google/gemini-cli"},
  };
  QVariantList out;
  for (const Row& r : rows) {
    const bool configured = clientConfigured_.contains(r.id);
    out.push_back(QVariantMap{{"id", r.id},
                              {"name", r.name},
                              {"symbol", r.symbol},
                              {"detected", r.detected},
                              {"guidance", r.guidance},
                              {"configured", configured},
                              {"clipboard", false},
                              {"buttonText", configured ? "Re-configure" : "Set Up"}});
  }
  // ChatGPT is added after the loop because it is set up by copying to the clipboard rather than
  // by a button that runs a setup.
  out.push_back(QVariantMap{{"id", kChatGPTClient},
                            {"name", "ChatGPT"},
                            {"symbol", "doc.on.clipboard"},
                            {"detected", true},
                            {"guidance", ""},
                            {"configured", clientConfigured_.contains(kChatGPTClient)},
                            {"clipboard", true},
                            {"buttonText", "Copy Config"}});
  return out;
}

void SettingsViewModel::setupClient(const QString& id) {
  // An outcome is always shown, but the client is marked configured only when the outcome reports
  // success.
  auto finish = [this, id](const SetupOutcome& outcome) {
    showInfo(outcome.title, outcome.message);
    if (outcome.ok) clientConfigured_.insert(id);
    emit changed();
  };
  if (id == QLatin1String(kClaudeDesktopClient)) {
    // The Claude Desktop and Gemini setups run right here on the main thread. The Codex setup goes
    // to the pool with the shared context, so destruction can cancel it. An unknown id does
    // nothing.
    finish(setupClaudeDesktopConfig(home_, config_, tools_));
  } else if (id == QLatin1String(kGeminiClient)) {
    finish(setupGeminiConfig(home_, config_, tools_));
  } else if (id == QLatin1String(kCodexClient)) {
    runInBackground([ctx = ctx_, tools = tools_] { return setupCodexConfig(ctx, tools); }, finish);
  } else if (id == QLatin1String(kChatGPTClient)) {
    copyChatGPTConfig();
  }
}

void SettingsViewModel::copyChatGPTConfig() {
  // Without a clipboard nothing is copied, yet the message below still appears and ChatGPT is
  // still marked configured.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(chatGPTPayloadText(config_, tools_));
  }
  showInfo(QStringLiteral("ChatGPT Setup"),
           QStringLiteral("Config copied. In ChatGPT Desktop → Settings → Connectors, paste the "
                          "MCP JSON."));
  clientConfigured_.insert(kChatGPTClient);
  emit changed();
}

// ---- optional tools ----

MCPStatus SettingsViewModel::mcpStatus(const QString& id) const {
  auto it = mcpStatus_.find(id);
  // An unknown id reads as the default status without inserting an entry, unlike the operator[]
  // uses elsewhere.
  return it == mcpStatus_.end() ? MCPStatus{} : it->second;
}

bool SettingsViewModel::toolEnabled(const QString& id) const {
  for (const ExternalMcpConfig& s : config_.externalMcpServers) {
    if (s.id == id) return s.enabled;
  }
  return false;
}

void SettingsViewModel::setServerEnabled(const QString& id, bool enabled) {
  // This changes only the copy in memory, so callers save afterwards. An id with no server entry
  // is ignored.
  for (ExternalMcpConfig& s : config_.externalMcpServers) {
    if (s.id == id) {
      s.enabled = enabled;
      return;
    }
  }
}

void SettingsViewModel::finishSetupSuccess(const QString& id, const QString& logLine) {
  // operator[] creates the status if it is missing. The Docker check never sets `installing`, so
  // that flag is left alone for it.
  MCPStatus& st = mcpStatus_[id];
  if (id != kDockerMCP) st.installing = false;
  st.error.clear();
  st.ready = true;
  setServerEnabled(id, true);
  save();
  appLog(logLine);
}

void SettingsViewModel::setupTool(const QString& id) {
  if (id == kPlaywright || id == kMacShell) {
    // Without npx the call returns silently. extensionRows reports the same condition through
    // setupEnabled.
    if (!tools_.npx()) return;
    MCPStatus& st = mcpStatus_[id];
    st.installing = true;
    st.error.clear();
    emit changed();
    runInBackground(
        [ctx = ctx_, tools = tools_, home = home_, id] {
          return id == kPlaywright ? runPlaywrightSetup(ctx, tools, home)
                                   : runMacShellSetup(ctx, tools);
        },
        [this, id](const QString& error) {
          // An empty string from the setup means success. Any other text is the error shown in the
          // row.
          if (error.isEmpty()) {
            finishSetupSuccess(id, id == kPlaywright
                                       ? QStringLiteral("[link] Playwright setup complete")
                                       : QStringLiteral("[link] Mac Shell MCP setup complete"));
          } else {
            MCPStatus& st = mcpStatus_[id];
            st.installing = false;
            st.error = error;
          }
          emit changed();
        });
    return;
  }
  if (id == kDockerMCP) {
    MCPStatus& st = mcpStatus_[id];
    // Both Docker preconditions are checked here on the main thread. A missing one sets the error
    // at once, and no background task starts.
    if (!tools_.dockerMCP()) {
      st.error = QStringLiteral("Docker Desktop with MCP plugin not found");
      emit changed();
      return;
    }
    const std::optional<QString> docker = tools_.docker();
    if (!docker) {
      st.error = QStringLiteral("Docker CLI not found");
      emit changed();
      return;
    }
    st.error.clear();
    emit changed();
    // The found Docker path is copied into the task, so the check uses the same program that was
    // tested above.
    runInBackground([ctx = ctx_, tools = tools_,
                     docker = *docker] { return runDockerMCPCheck(ctx, tools, docker); },
                    [this](const QString& error) {
                      if (error.isEmpty()) {
                        finishSetupSuccess(kDockerMCP,
                                           QStringLiteral("[link] Docker MCP setup complete"));
                      } else {
                        mcpStatus_[kDockerMCP].error = error;
                      }
                      emit changed();
                    });
  }
}

void SettingsViewModel::disableMcpServer(const QString& id) {
  auto it = std::find_if(config_.externalMcpServers.begin(), config_.externalMcpServers.end(),
                         [&](const ExternalMcpConfig& s) { return s.id == id; });
  // An unknown id is ignored. The row stays listed but loses its ready state.
  if (it == config_.externalMcpServers.end()) return;
  it->enabled = false;
  mcpStatus_[id].ready = false;
  save();
  emit changed();
}

void SettingsViewModel::refreshSetupStatus() {
  runInBackground(
      [ctx = ctx_, tools = tools_, home = home_] { return checkToolReadiness(ctx, tools, home); },
      [this](const ToolReadiness& usable) {
        // A tool counts as on when its configuration flag is set or the check found it usable. So
        // a tool that is set up but not enabled becomes enabled, and a flag that is already set
        // stays on.
        const std::pair<QString, bool> states[] = {
            {kMacShell, config_.macShellEnabled || usable.macShell},
            {kPlaywright, config_.playwrightEnabled || usable.playwright},
            {kDockerMCP, config_.dockerMCPEnabled || usable.dockerMCP},
        };
        for (const auto& [id, state] : states) mcpStatus_[id].ready = state;
        const bool same = states[0].second == config_.macShellEnabled &&
                          states[1].second == config_.playwrightEnabled &&
                          states[2].second == config_.dockerMCPEnabled;
        // The server list is rewritten and saved only when some state differs from the
        // configuration flags. Every check still refreshes the rows.
        if (!same) {
          for (const auto& [id, state] : states) setServerEnabled(id, state);
          save();
        }
        emit changed();
      });
}

QVariantList SettingsViewModel::extensionRows() const {
  const bool npxFound = tools_.npx().has_value();
  QVariantList rows;
  for (const QString& id : {kPlaywright, kMacShell}) {
    const auto def = ExternalMcpConfig::definition(id);
    const MCPStatus st = mcpStatus(id);
    const bool enabled = toolEnabled(id);
    rows.push_back(QVariantMap{
        {"id", id},
        {"title", def ? def->label : id},
        {"description", def ? def->description : QString()},
        {"error", readableExcerpt(st.error)},
        {"nodeHint", !st.ready && !enabled && !npxFound},
        {"installing", st.installing},
        {"readyAndEnabled", st.ready && enabled},
        {"setupEnabled", npxFound},
    });
  }
  return rows;
}

QVariantMap SettingsViewModel::dockerRuntime() const {
  const MCPStatus st = mcpStatus(kDockerMCP);
  return {
      {"ready", st.ready}, {"detected", tools_.dockerMCP()}, {"error", readableExcerpt(st.error)}};
}

QVariantMap SettingsViewModel::dockerServices() const {
  return {{"enabled", config_.dockerServicesEnabled}, {"dockerFound", tools_.docker().has_value()}};
}

void SettingsViewModel::setDockerServicesEnabled(bool enabled) {
  config_.dockerServicesEnabled = enabled;
  save();
  emit changed();
}

// ---- Advanced ----

QString SettingsViewModel::logPath() const {
  // An empty log setting falls back to redo.log in Config::logDir().
  return config_.logFilePath.isEmpty() ? Config::logDir() + "/redo.log" : config_.logFilePath;
}

QString SettingsViewModel::shownLogPath() const { return readablePath(logPath()); }

// The log opens through the injected function, which defaults to QDesktopServices as set up in the
// constructor.
void SettingsViewModel::openLog() { openFile_(logPath()); }

}  // namespace quillor::app
