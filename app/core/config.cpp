/*
 * Loads and saves the app's JSON configuration and finds the helper programs it runs. load reads
 * the file through readDiskObject and decodes it member by member, with helpers that turn a
 * missing or mistyped member into a default. It then runs applyFixups and records the encoded
 * result as baseline_. A save holds the config file lock, rereads the file and writes back only
 * members that differ from baseline_, plus the format markers and any member the file lacks, so
 * unknown members and other writers' changes survive. A file that exists but cannot be read or
 * parsed is never overwritten: load falls back to defaults and records the problem, and every save
 * refuses.
 */
#include "app/core/config.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <cmath>

#include "app/core/app_log.h"
#include "base/file_util.h"
#include "base/process.h"
#include "common/config_lock.h"
#include "common/paths.h"

namespace quillor::app {

namespace {

// The app's file is a few kilobytes; anything near this is not it.
constexpr size_t kMaxConfigBytes = 16 << 20;
// The file holds the phones' shared secrets: only its owner may read it.
constexpr mode_t kConfigMode = 0600;
// The config and log folders are created owner-only.
constexpr mode_t kDirMode = 0700;

const QString kDefaultURL = QStringLiteral("http://127.0.0.1:8435");
const QString kDefaultLMStudioURL = QStringLiteral("http://localhost:1234");
const QString kDefaultOpenAIURL = QStringLiteral("https://api.openai.com/v1");
constexpr qint64 kDefaultHealthInterval = 10;
constexpr qint64 kDefaultAPIPort = 8436;

// Uses homeDir() when it gives a value, otherwise Qt's home path.
QString home() {
  return QString::fromStdString(homeDir().value_or(QDir::homePath().toStdString()));
}

// ---- per-key decoding: a missing or mistyped member gives none ----

std::optional<QString> str(const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

// Only whole numbers within the bound are accepted. 3 gives 3, while 2.5 or a number beyond the
// bound gives none, so the member falls back to its default.
std::optional<qint64> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (std::trunc(d) != d || std::fabs(d) > 9007199254740992.0) return std::nullopt;
  return v.toInteger();
}

std::optional<bool> boolean(const QJsonValue& v) {
  if (!v.isBool()) return std::nullopt;
  return v.toBool();
}

// One non-string element voids the whole list, so ["a", 1] gives none, not ["a"].
std::optional<QStringList> strings(const QJsonValue& v) {
  if (!v.isArray()) return std::nullopt;
  QStringList out;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isString()) return std::nullopt;
    out.push_back(e.toString());
  }
  return out;
}

// Nine members are required, and one that is missing or mistyped drops the phone. shared_secret is
// optional and becomes empty when absent.
std::optional<PairedPhoneConfig> phone(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject o = v.toObject();
  auto deviceId = str(o["device_id"]);
  auto displayName = str(o["display_name"]);
  auto publicKey = str(o["public_key"]);
  auto x25519 = str(o["x25519_public_key"]);
  auto addresses = strings(o["addresses"]);
  auto port = integer(o["port"]);
  auto pairedAt = str(o["paired_at"]);
  auto lastSeen = str(o["last_seen"]);
  auto isActive = boolean(o["is_active"]);
  if (!deviceId || !displayName || !publicKey || !x25519 || !addresses || !port || !pairedAt ||
      !lastSeen || !isActive) {
    return std::nullopt;
  }
  return PairedPhoneConfig{
      *deviceId, *displayName, *publicKey, *x25519,   *addresses,
      *port,     *pairedAt,    *lastSeen,  *isActive, str(o["shared_secret"]).value_or(QString())};
}

// A member that is missing or is not an array gives an empty list, the same result as an array
// with one bad element.
template <class T, class F>
std::vector<T> list(const QJsonValue& v, F element) {
  if (!v.isArray()) return {};
  std::vector<T> out;
  for (const QJsonValue& e : v.toArray()) {
    auto item = element(e);
    if (!item) return {};  // one bad element voids the whole list
    out.push_back(std::move(*item));
  }
  return out;
}

std::optional<APIKeyEntry> apiKeyEntry(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  auto provider = str(v.toObject()["provider"]);
  auto key = str(v.toObject()["api_key"]);
  if (!provider || !key) return std::nullopt;
  return APIKeyEntry{*provider, *key};
}

// Only id is required. enabled defaults to off, and decode fills an empty runtime or category from
// the catalogue.
std::optional<ExternalMcpConfig> server(const QJsonValue& v) {
  if (!v.isObject()) return std::nullopt;
  const QJsonObject o = v.toObject();
  auto id = str(o["id"]);
  if (!id) return std::nullopt;
  return ExternalMcpConfig{*id, boolean(o["enabled"]).value_or(false),
                           str(o["runtime"]).value_or(QString()),
                           str(o["category"]).value_or(QString())};
}

// ---- encoding ----

QJsonArray toArray(const QStringList& l) { return QJsonArray::fromStringList(l); }

// The keys mirror those phone() reads, so a saved phone decodes back to the same value.
QJsonObject encodePhone(const PairedPhoneConfig& p) {
  return QJsonObject{{"device_id", p.deviceId},           {"display_name", p.displayName},
                     {"public_key", p.publicKey},         {"x25519_public_key", p.x25519PublicKey},
                     {"addresses", toArray(p.addresses)}, {"port", p.port},
                     {"paired_at", p.pairedAt},           {"last_seen", p.lastSeen},
                     {"is_active", p.isActive},           {"shared_secret", p.sharedSecret}};
}

// An empty variable counts as unset, so the second name is then tried. QUILLOR_URL wins over
// TOLVA_URL when both are set.
std::optional<QString> envWithFallback(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const QString v = qEnvironmentVariable(name);
    if (!v.isEmpty()) return v;
  }
  return std::nullopt;
}

// Existence alone counts (a dangling symlink is an entry too).
bool entryExists(const QString& path) {
  const QFileInfo fi(path);
  return fi.exists() || fi.isSymLink();
}

// The first match wins, so candidate order is search order.
std::optional<QString> firstExisting(const QStringList& candidates) {
  for (const QString& c : candidates) {
    if (entryExists(c)) return c;
  }
  return std::nullopt;
}

// home/.nvm/versions/node/<name><suffix> for each version folder, the names
// in plain character order tried from the last to the first.
QStringList nodeVersionCandidates(const QString& suffix) {
  // The Hidden flag lets folders whose names begin with a dot count too. With folders v18.2.0 and
  // v20.1.0, the path under v20.1.0 is tried first.
  const QString base = home() + "/.nvm/versions/node";
  QDir dir(base);
  if (!dir.exists()) return {};
  QStringList names = dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  std::sort(names.begin(), names.end());
  QStringList out;
  for (auto it = names.crbegin(); it != names.crend(); ++it) out << base + "/" + *it + suffix;
  return out;
}

// Copies the first readable legacy file into place when there is no file.
void migrateFromTolva(const QString& path) {
  // Runs only when nothing exists at the path. Tolva's file is tried before Kestrune's, and the
  // first one that reads is copied byte for byte without being parsed. After that copy, whether or
  // not the write succeeds, no further folder is tried.
  if (entryExists(path)) return;
  for (const char* folder : {"Tolva", "Kestrune"}) {
    const QString legacy = home() + "/Library/Application Support/" + folder + "/config.json";
    auto data = readFile(legacy.toStdString(), kMaxConfigBytes);
    if (!data) continue;
    appLog(QStringLiteral("[link] Migrating config from %1").arg(legacy));
    (void)ensureDir(Config::configDir().toStdString(), kDirMode);
    if (auto st = writeFileAtomic(path.toStdString(), *data, kConfigMode); !st) {
      appLog(QStringLiteral("[link] Cannot copy legacy config: %1")
                 .arg(QString::fromStdString(st.error().message())));
    }
    return;
  }
}

// The system's words at the end of an error chain ("Is a directory").
QString innermost(const Error& e) {
  // Follows cause() down to the last error, whose message is the system's own wording.
  const Error* last = &e;
  while (last->cause() != nullptr) last = last->cause();
  return QString::fromStdString(last->message());
}

// What the file holds: its object, none when there is no file, or why it
// cannot be used. `readError` gets the whole read error for the log.
std::expected<std::optional<QJsonObject>, ConfigFileProblem> readDiskObject(
    const QString& path, QString* readError = nullptr) {
  using Kind = ConfigFileProblem::Kind;
  // A missing file is not a problem; it gives none, which load treats as a first run. Any other
  // read error, a parse error or a non-object top level becomes a ConfigFileProblem that carries
  // the path.
  auto data = readFile(path.toStdString(), kMaxConfigBytes);
  if (!data) {
    if (data.error().is(kNotFound)) return std::nullopt;
    if (readError != nullptr) *readError = QString::fromStdString(data.error().message());
    return std::unexpected(ConfigFileProblem{Kind::unreadable, path, innermost(data.error())});
  }
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*data), &err);
  if (err.error != QJsonParseError::NoError) {
    return std::unexpected(ConfigFileProblem{
        Kind::notJson, path,
        QStringLiteral("%1 at offset %2").arg(err.errorString()).arg(err.offset)});
  }
  if (!doc.isObject()) return std::unexpected(ConfigFileProblem{Kind::notObject, path, {}});
  return doc.object();
}

// The members every save writes whatever the file holds: they are the
// app's format markers, and no other writer sets them.
bool alwaysWritten(const QString& key) {
  return key == QLatin1String("config_version") || key == QLatin1String("code_cli_preference");
}

}  // namespace

// unwritable breaks out to the shared final return, which also covers any kind value outside the
// enum.
QString ConfigFileProblem::text() const {
  switch (kind) {
    case Kind::unreadable:
      return QStringLiteral("%1 cannot be read (%2)").arg(path, detail);
    case Kind::notJson:
      return QStringLiteral("%1 is not valid JSON (%2)").arg(path, detail);
    case Kind::notObject:
      return QStringLiteral("%1 is not a JSON object").arg(path);
    case Kind::unwritable:
      break;
  }
  return QStringLiteral("%1 cannot be written (%2)").arg(path, detail);
}

// ---- catalogue ----

const std::vector<ExternalMcpConfig::Definition>& ExternalMcpConfig::knownServers() {
  // Built once. Its order fixes the order of defaultList, and so the order of the servers a new
  // config lists.
  static const std::vector<Definition> servers = {
      {"mac-shell",
       "Terminal (Mac Shell)",
       "Execute shell commands on the Mac",
       QStringLiteral("mac-shell-mcp"),
       "host",
       "automation",
       {"shell", "filesystem"}},
      {"playwright",
       "Web Browser (Playwright)",
       "Browse the web and take screenshots",
       QStringLiteral("@playwright/mcp@latest"),
       "host",
       "research",
       {"network", "browser"}},
      {"docker-mcp",
       "Docker MCP Gateway",
       "Run containerized MCP servers via Docker Desktop",
       std::nullopt,
       "docker",
       "runtime",
       {"containers"}},
  };
  return servers;
}

// Lists every catalogue server switched off, with its catalogue runtime and category.
const std::vector<ExternalMcpConfig>& ExternalMcpConfig::defaultList() {
  static const std::vector<ExternalMcpConfig> list = [] {
    std::vector<ExternalMcpConfig> out;
    for (const Definition& d : knownServers())
      out.push_back({d.id, false, d.defaultRuntime, d.category});
    return out;
  }();
  return list;
}

// Returns a copy of the catalogue entry, or none for an id the catalogue does not know.
std::optional<ExternalMcpConfig::Definition> ExternalMcpConfig::definition(const QString& id) {
  for (const Definition& d : knownServers()) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

// This order is the default backend priority, and it is the order in which
// normalizedBackendPriority appends missing ids.
const QStringList& knownAgentBackends() {
  static const QStringList ids = {"claude-cli", "gemini-cli", "codex",      "openai",
                                  "api",        "lmstudio",   "applescript"};
  return ids;
}

// ---- paths and look-ups ----

QString Config::configDir() { return QString::fromStdString(supportDir(home().toStdString())); }
QString Config::logDir() { return QString::fromStdString(quillor::logDir(home().toStdString())); }
QString Config::configPath() {
  return QString::fromStdString(quillor::configPath(home().toStdString()));
}

// Uses the bridge beside the app's executable when a Qt application exists and that file is
// present; otherwise returns the bare name.
QString Config::bridgeBinaryPath() {
  if (QCoreApplication::instance() != nullptr) {
    const QString dir = QCoreApplication::applicationDirPath();
    if (!dir.isEmpty() && entryExists(dir + "/quillor-bridge")) return dir + "/quillor-bridge";
  }
  return QStringLiteral("quillor-bridge");
}

// Candidates are checked first, in order; on macOS that is the whole search. Elsewhere the name is
// then looked up on the user's PATH followed by /usr/bin and home/.local/bin. For example, PATH
// "/opt/x" and home "/h" give "/opt/x:/usr/bin:/h/.local/bin".
std::optional<QString> findProgram(const QString& name, const QStringList& candidates,
                                   const QString& pathVariable, const QString& home) {
  if (auto found = firstExisting(candidates)) return found;
#ifdef Q_OS_MACOS
  (void)name;
  (void)pathVariable;
  (void)home;
  return std::nullopt;
#else
  // Where packages put programs on this platform (Debian's nodejs puts npx
  // in /usr/bin): the user's PATH first, as a shell would search it.
  const QString dirs =
      pathVariable + QStringLiteral(":/usr/bin:") + home + QStringLiteral("/.local/bin");
  if (auto found = quillor::lookPath(name.toStdString(), {"PATH=" + dirs.toStdString()}))
    return QString::fromStdString(*found);
  return std::nullopt;
#endif
}

namespace {

std::optional<QString> lookUp(const QString& name, const QStringList& candidates) {
  return findProgram(name, candidates, qEnvironmentVariable("PATH"), home());
}

}  // namespace

// QUILLOR_CLAUDE_CLI is used only when it names an existing entry. Otherwise the fixed places are
// tried, then the PATH search.
std::optional<QString> Config::detectClaudeCLI() {
  const QString fromEnv = qEnvironmentVariable("QUILLOR_CLAUDE_CLI");
  if (!fromEnv.isEmpty() && entryExists(fromEnv)) return fromEnv;
  const QString h = home();
  return lookUp(QStringLiteral("claude"), {h + "/.local/bin/claude", h + "/.claude/local/claude",
                                           "/usr/local/bin/claude", "/opt/homebrew/bin/claude"});
}

std::optional<QString> Config::detectGeminiCLI() {
  // nvm's versions come first, the last name in sort order first, then the fixed places.
  return lookUp(QStringLiteral("gemini"),
                nodeVersionCandidates("/bin/gemini") + QStringList{"/usr/local/bin/gemini",
                                                                   "/opt/homebrew/bin/gemini",
                                                                   home() + "/.local/bin/gemini"});
}

std::optional<QString> Config::detectCodexCLI() {
  return lookUp(QStringLiteral("codex"),
                nodeVersionCandidates("/bin/codex") + QStringList{home() + "/.local/bin/codex",
                                                                  "/usr/local/bin/codex",
                                                                  "/opt/homebrew/bin/codex"});
}

std::optional<QString> Config::detectNpx() {
  return lookUp(QStringLiteral("npx"),
                nodeVersionCandidates("/bin/npx") +
                    QStringList{"/usr/local/bin/npx", "/opt/homebrew/bin/npx"});
}

std::optional<QString> Config::detectDocker() {
  return lookUp(QStringLiteral("docker"), {"/Applications/Docker.app/Contents/Resources/bin/docker",
                                           "/usr/local/bin/docker", "/opt/homebrew/bin/docker"});
}

// Requires both the docker program and the plugin file.
bool Config::detectDockerMCP() {
  return detectDocker().has_value() && entryExists(home() + "/.docker/cli-plugins/docker-mcp");
}

// ---- normalisation ----

QStringList Config::normalizedBackendPriority(const QStringList& ids, const QString& preferred) {
  // Each known id is kept once, trimmed and lower-cased: the preferred id first, then the given
  // list, then every remaining known id, with unknown ids dropped. For example, ids {"LMStudio ",
  // "foo", "codex"} with preferred "codex" give codex, lmstudio, claude-cli, gemini-cli, openai,
  // api, applescript. Every known id ends up in the result, so front() on it is always valid.
  QStringList out;
  auto offer = [&](const QString& id) {
    const QString norm = id.trimmed().toLower();
    if (knownAgentBackends().contains(norm) && !out.contains(norm)) out.push_back(norm);
  };
  offer(preferred);
  for (const QString& id : ids) offer(id);
  for (const QString& id : knownAgentBackends()) offer(id);
  return out;
}

// Appends each catalogue server the list lacks, switched off. Existing entries keep their order,
// and unknown ids stay.
void Config::normalizeExternalMcpServers() {
  for (const ExternalMcpConfig& d : ExternalMcpConfig::defaultList()) {
    const bool present = std::any_of(externalMcpServers.begin(), externalMcpServers.end(),
                                     [&](const ExternalMcpConfig& s) { return s.id == d.id; });
    if (!present) externalMcpServers.push_back(d);
  }
}

Config Config::defaults() {
  Config c;
  // Version 2 is also the version encodeForSave writes.
  c.configVersion = 2;
  c.quillorURL = kDefaultURL;
  c.agentBackend = QStringLiteral("claude-cli");
  c.agentBackendPriority = knownAgentBackends();
  c.healthCheckIntervalSeconds = kDefaultHealthInterval;
  c.logLevel = QStringLiteral("info");
  c.externalMcpServers = ExternalMcpConfig::defaultList();
  c.codeCliPreference = QStringLiteral("none");
  c.lmstudioModel = QStringLiteral("default");
  c.lmstudioChatModel = QStringLiteral("default");
  c.lmstudioBaseURL = kDefaultLMStudioURL;
  c.openaiModel = QStringLiteral("gpt-4o");
  c.openaiBaseURL = kDefaultOpenAIURL;
  c.bridgeAPIPort = kDefaultAPIPort;
  return c;
}

// Fills empty or non-positive members with their defaults, then makes agentBackend the front of
// the normalised priority, so an unknown backend name gives way to the first known id.
// lmstudioChatModel falls back only after lmstudioModel has been filled, so it takes the filled
// value.
void Config::applyFixups() {
  if (quillorURL.isEmpty()) quillorURL = kDefaultURL;
  if (healthCheckIntervalSeconds <= 0) healthCheckIntervalSeconds = kDefaultHealthInterval;
  if (logLevel.isEmpty()) logLevel = QStringLiteral("info");
  if (agentBackend.isEmpty()) agentBackend = QStringLiteral("claude-cli");
  agentBackendPriority = normalizedBackendPriority(agentBackendPriority, agentBackend);
  agentBackend = agentBackendPriority.front();
  normalizeExternalMcpServers();
  if (lmstudioModel.isEmpty()) lmstudioModel = QStringLiteral("default");
  if (lmstudioChatModel.isEmpty()) lmstudioChatModel = lmstudioModel;
  if (lmstudioBaseURL.isEmpty()) lmstudioBaseURL = kDefaultLMStudioURL;
  if (openaiModel.isEmpty()) openaiModel = QStringLiteral("gpt-4o");
  if (openaiBaseURL.isEmpty()) openaiBaseURL = kDefaultOpenAIURL;
  if (bridgeAPIPort <= 0) bridgeAPIPort = kDefaultAPIPort;
}

// ---- decoding ----

Config Config::decode(const QJsonObject& root) {
  // Each member that is missing or of the wrong type comes out zero or empty, for applyFixups to
  // fill later. code_cli_preference alone gets its default here, "none".
  Config c;
  c.configVersion = integer(root["config_version"]).value_or(0);
  c.quillorURL = str(root["quillor_url"]).value_or(QString());
  c.apiKey = str(root["api_key"]).value_or(QString());
  c.agentBackend = str(root["agent_backend"]).value_or(QString());
  c.agentBackendPriority = strings(root["agent_backend_priority"]).value_or(QStringList());
  c.claudeCLIPath = str(root["claude_cli_path"]).value_or(QString());
  c.logFilePath = str(root["log_file"]).value_or(QString());
  c.healthCheckIntervalSeconds = integer(root["health_check_interval_seconds"]).value_or(0);
  c.logLevel = str(root["log_level"]).value_or(QString());
  c.deviceId = str(root["device_id"]).value_or(QString());
  c.pairedPhones = list<PairedPhoneConfig>(root["paired_phones"], phone);
  c.llmApiKeys = list<APIKeyEntry>(root["llm_api_keys"], apiKeyEntry);
  c.playwrightEnabled = boolean(root["playwright_enabled"]).value_or(false);
  c.macShellEnabled = boolean(root["mac_shell_enabled"]).value_or(false);
  c.dockerMCPEnabled = boolean(root["docker_mcp_enabled"]).value_or(false);
  c.dockerServicesEnabled = boolean(root["docker_services_enabled"]).value_or(false);
  c.dockerComposePath = str(root["docker_compose_path"]).value_or(QString());
  c.codeCliPreference = str(root["code_cli_preference"]).value_or(QStringLiteral("none"));
  c.lmstudioModel = str(root["lmstudio_model"]).value_or(QString());
  c.lmstudioChatModel = str(root["lmstudio_chat_model"]).value_or(QString());
  c.lmstudioBaseURL = str(root["lmstudio_base_url"]).value_or(QString());
  c.openaiModel = str(root["openai_model"]).value_or(QString());
  c.openaiBaseURL = str(root["openai_base_url"]).value_or(QString());
  c.bridgeAPIPort = integer(root["bridge_api_port"]).value_or(0);

  c.externalMcpServers = list<ExternalMcpConfig>(root["external_mcp_servers"], server);
  // With no valid server list (missing, or with one bad element), the two legacy flags rebuild
  // mac-shell and playwright. normalizeExternalMcpServers adds docker-mcp later.
  if (c.externalMcpServers.empty()) {
    c.externalMcpServers = {{"mac-shell", c.macShellEnabled, "host", "automation"},
                            {"playwright", c.playwrightEnabled, "host", "research"}};
  } else {
    for (ExternalMcpConfig& s : c.externalMcpServers) {
      const auto def = ExternalMcpConfig::definition(s.id);
      // Servers the catalogue does not know get host and automation.
      if (s.runtime.isEmpty()) s.runtime = def ? def->defaultRuntime : QStringLiteral("host");
      if (s.category.isEmpty()) s.category = def ? def->category : QStringLiteral("automation");
    }
  }
  return c;
}

// ---- load ----

Config Config::load() {
  // Migration runs before the read, so a copied legacy file is loaded like the app's own file.
  const QString path = configPath();
  migrateFromTolva(path);
  (void)ensureDir(configDir().toStdString(), kDirMode);
  (void)ensureDir(logDir().toStdString(), kDirMode);

  QString readError;
  auto disk = readDiskObject(path, &readError);
  // With no file, the defaults are saved to create one and become the baseline.
  if (disk && !*disk) {
    Config c = defaults();
    (void)c.save();  // a failure is logged; the defaults hold either way
    c.baseline_ = c.encodeForSave();
    return c;
  }

  Config c = defaults();
  if (!disk) {
    // A file that cannot be used is left alone: it may hold a paired
    // phone's secret.
    const ConfigFileProblem& problem = disk.error();
    if (problem.kind == ConfigFileProblem::Kind::unreadable) {
      appLog(QStringLiteral("[link] Cannot read config: %1").arg(readError));
    } else {
      appLog(QStringLiteral("[link] Cannot parse config, using defaults: %1")
                 .arg(problem.kind == ConfigFileProblem::Kind::notJson
                          ? problem.detail
                          : QStringLiteral("the top level is not a JSON object")));
    }
    // loadProblem_ keeps the problem for the caller. The defaults stay in memory and the file is
    // not touched.
    c.loadProblem_ = problem;
  } else {
    const QJsonObject& root = **disk;
    c = decode(root);
    if (c.quillorURL.isEmpty()) {
      // An empty URL falls back to tolva_url, then kestrune_url, taking the first non-empty value.
      for (const char* legacy : {"tolva_url", "kestrune_url"}) {
        const QString v = str(root[legacy]).value_or(QString());
        if (!v.isEmpty()) {
          c.quillorURL = v;
          break;
        }
      }
    }
    c.applyFixups();
  }
  // What the file held (or, when it could not be read, the defaults): a save
  // writes only the members that differ from this.
  c.baseline_ = c.encodeForSave();
  // Environment values override what the file gave, with the QUILLOR_ names checked before the
  // TOLVA_ ones.
  if (auto url = envWithFallback("QUILLOR_URL", "TOLVA_URL")) c.quillorURL = *url;
  if (auto key = envWithFallback("QUILLOR_API_KEY", "TOLVA_API_KEY")) c.apiKey = *key;
  return c;
}

// Fails with the file's own problem, or as unwritable when the file or its folder would not allow
// a replacement. A missing file passes the first check, and nothing is written.
ConfigSaveResult Config::checkSavable() {
  const QString path = configPath();
  auto disk = readDiskObject(path);
  if (!disk) return std::unexpected(disk.error());
  // A save replaces the file through its folder: both must let it.
  if (auto st = checkReplaceable(path.toStdString()); !st) {
    return std::unexpected(
        ConfigFileProblem{ConfigFileProblem::Kind::unwritable, path, innermost(st.error())});
  }
  return {};
}

// ---- save ----

QJsonObject Config::encodeForSave() const {
  // Works on a copy, so the version, the backend order, code_cli_preference "both" and the three
  // legacy flags are forced only in the output. Each legacy flag mirrors its server's enabled
  // value, or false when that server is absent.
  Config c = *this;
  c.configVersion = 2;
  c.agentBackendPriority = normalizedBackendPriority(c.agentBackendPriority, c.agentBackend);
  c.agentBackend = c.agentBackendPriority.front();
  c.codeCliPreference = QStringLiteral("both");
  auto flag = [&](const char* id) {
    for (const ExternalMcpConfig& s : c.externalMcpServers) {
      if (s.id == QLatin1String(id)) return s.enabled;
    }
    return false;
  };
  c.playwrightEnabled = flag("playwright");
  c.macShellEnabled = flag("mac-shell");
  c.dockerMCPEnabled = flag("docker-mcp");

  QJsonArray phones;
  for (const PairedPhoneConfig& p : c.pairedPhones) phones.append(encodePhone(p));
  QJsonArray keys;
  for (const APIKeyEntry& k : c.llmApiKeys) {
    keys.append(QJsonObject{{"provider", k.provider}, {"api_key", k.apiKey}});
  }
  QJsonArray servers;
  for (const ExternalMcpConfig& s : c.externalMcpServers) {
    servers.append(QJsonObject{
        {"id", s.id}, {"enabled", s.enabled}, {"runtime", s.runtime}, {"category", s.category}});
  }
  // Every member is always present, so the result compares member by member with both the baseline
  // and the file.
  return QJsonObject{
      {"config_version", c.configVersion},
      {"quillor_url", c.quillorURL},
      {"api_key", c.apiKey},
      {"agent_backend", c.agentBackend},
      {"agent_backend_priority", toArray(c.agentBackendPriority)},
      {"claude_cli_path", c.claudeCLIPath},
      {"log_file", c.logFilePath},
      {"health_check_interval_seconds", c.healthCheckIntervalSeconds},
      {"log_level", c.logLevel},
      {"device_id", c.deviceId},
      {"paired_phones", phones},
      {"llm_api_keys", keys},
      {"playwright_enabled", c.playwrightEnabled},
      {"mac_shell_enabled", c.macShellEnabled},
      {"docker_mcp_enabled", c.dockerMCPEnabled},
      {"docker_services_enabled", c.dockerServicesEnabled},
      {"docker_compose_path", c.dockerComposePath},
      {"external_mcp_servers", servers},
      {"code_cli_preference", c.codeCliPreference},
      {"lmstudio_model", c.lmstudioModel},
      {"lmstudio_chat_model", c.lmstudioChatModel},
      {"lmstudio_base_url", c.lmstudioBaseURL},
      {"openai_model", c.openaiModel},
      {"openai_base_url", c.openaiBaseURL},
      {"bridge_api_port", c.bridgeAPIPort},
  };
}

ConfigSaveResult Config::save() const { return saveImpl(false); }

// This is the only save that may clear the phones from the file.
ConfigSaveResult Config::saveAllowingEmptyPhones() const { return saveImpl(true); }

ConfigSaveResult Config::saveImpl(bool allowEmptyPhones) const {
  (void)ensureDir(configDir().toStdString(), kDirMode);
  const QString qpath = configPath();
  const std::string path = qpath.toStdString();
  const std::string h = home().toStdString();
  // A lock that cannot be taken is logged, and the save goes on.
  ConfigFileLock lock(configLockPath(h));
  if (!lock.held()) {
    appLog(QStringLiteral("[link] Saving config without the file lock: %1")
               .arg(QString::fromStdString(lock.error())));
  }

  auto read = readDiskObject(qpath);
  // A file that exists but cannot be used stops the save, so its contents, which may include a
  // phone's secret, are never overwritten.
  if (!read) {
    appLog(
        QStringLiteral("[link] Not saving config: %1; fix or remove it").arg(read.error().text()));
    return std::unexpected(read.error());
  }
  const QJsonObject disk = read->value_or(QJsonObject());

  const QJsonObject mine = encodeForSave();
  QJsonObject out = disk;  // members this value does not know survive
  for (auto it = mine.begin(); it != mine.end(); ++it) {
    // A member is written when there is no baseline, when it differs from the baseline, when it is
    // a format marker, or when the file lacks it. For example, if another writer set log_level to
    // "debug" on disk while this value still holds the baseline's "info", "debug" stays.
    const bool changed = !baseline_ || baseline_->value(it.key()) != it.value();
    if (changed || alwaysWritten(it.key()) || !out.contains(it.key())) {
      out[it.key()] = it.value();
    }
  }
  const Config onDisk = decode(disk);
  // An empty phone list in memory does not erase the file's phones unless saveAllowingEmptyPhones
  // was used; the file's own array is put back unchanged.
  if (pairedPhones.empty() && !allowEmptyPhones && !onDisk.pairedPhones.empty()) {
    out["paired_phones"] = disk["paired_phones"];
  }
  // The device id follows the same rule: an empty one does not erase the file's.
  if (deviceId.isEmpty() && !onDisk.deviceId.isEmpty()) out["device_id"] = disk["device_id"];

  const QByteArray text = QJsonDocument(out).toJson(QJsonDocument::Indented);
  if (auto st = writeFileAtomic(path, std::string_view(text.constData(), text.size()), kConfigMode);
      !st) {
    appLog(QStringLiteral("[link] Cannot write config: %1")
               .arg(QString::fromStdString(st.error().message())));
    return std::unexpected(
        ConfigFileProblem{ConfigFileProblem::Kind::unwritable, qpath, innermost(st.error())});
  }
  // The baseline moves only after a successful write, so after a failed save every change is still
  // pending for the next one.
  baseline_ = mine;
  return {};
}

}  // namespace quillor::app
