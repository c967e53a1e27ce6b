// The desktop app's record of the shared configuration file, config.json,
// which the app owns and the bridge reads (and writes back its phone URL).
//
// Config is a plain value: load() gives a copy, save() writes it. A save never
// undoes another writer's newer change: under the file lock that the bridge's
// write-back also takes, it re-reads the file and replaces only the members
// that this value changed since it was loaded; every other member, including
// those the app does not know, keeps the file's text. A file that exists but
// cannot be read or parsed is never overwritten: load() reports why in
// loadProblem(), and save() leaves such a file alone and returns the problem,
// so that the window that made the change can show it. checkSavable() tells
// beforehand whether a save would be refused or fail for a file or folder
// that cannot be written.
//
// Not thread-safe by itself: a value belongs to the thread that uses it; two
// values may be loaded and saved on different threads (the lock orders the
// saves).
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <expected>
#include <optional>
#include <vector>

namespace quillor::app {

/// One element of "paired_phones".
struct PairedPhoneConfig {
  QString deviceId;
  QString displayName;
  QString publicKey;        // the phone's Ed25519 public key, standard base64
  QString x25519PublicKey;  // the phone's X25519 public key, standard base64
  QStringList addresses;    // the first is the preferred one
  qint64 port = 0;
  QString pairedAt;
  QString lastSeen;
  bool isActive = false;
  QString sharedSecret;  // standard base64 of the 32-byte pairing secret

  bool operator==(const PairedPhoneConfig&) const = default;
};

/// One element of "llm_api_keys".
struct APIKeyEntry {
  QString provider;
  QString apiKey;

  bool operator==(const APIKeyEntry&) const = default;
};

/// One element of "external_mcp_servers": an optional MCP tool.
struct ExternalMcpConfig {
  QString id;
  bool enabled = false;
  QString runtime;
  QString category;

  bool operator==(const ExternalMcpConfig&) const = default;

  /// One entry of the fixed catalogue of optional MCP servers.
  struct Definition {
    QString id;
    QString label;
    QString description;
    std::optional<QString> npmPackage;
    QString defaultRuntime;
    QString category;
    QStringList permissions;
  };

  /// The catalogue, in its fixed order.
  static const std::vector<Definition>& knownServers();
  /// The catalogue as disabled server entries.
  static const std::vector<ExternalMcpConfig>& defaultList();
  /// The first catalogue entry with `id`, or none.
  static std::optional<Definition> definition(const QString& id);
};

/// Why config.json cannot be written: it exists but cannot be read, is not
/// valid JSON or not a JSON object (such a file may hold a phone's secret and
/// is never replaced), or the file or its folder does not let it be replaced
/// or the write itself failed (unwritable).
struct ConfigFileProblem {
  enum class Kind { unreadable, notJson, notObject, unwritable };
  Kind kind = Kind::unreadable;
  QString path;
  QString detail;  // the system's or the parser's words, e.g. "Is a directory"

  /// "<path> is not valid JSON (unterminated object at offset 20)", ...
  QString text() const;

  bool operator==(const ConfigFileProblem&) const = default;
};

/// The outcome of a save: nothing, or why the file was not written.
using ConfigSaveResult = std::expected<void, ConfigFileProblem>;

/// The seven agent backend ids in their default order.
const QStringList& knownAgentBackends();

/// The first of `candidates` that exists (existence alone counts); else,
/// except on macOS, the first executable file named `name` in the folders
/// of `pathVariable` (a PATH value: folders split at ':', empty ones and
/// relative ones skipped), then in /usr/bin and <home>/.local/bin.
std::optional<QString> findProgram(const QString& name, const QStringList& candidates,
                                   const QString& pathVariable, const QString& home);

struct Config {
  qint64 configVersion = 0;
  QString quillorURL;
  QString apiKey;
  QString agentBackend;
  QStringList agentBackendPriority;
  QString claudeCLIPath;
  QString logFilePath;
  qint64 healthCheckIntervalSeconds = 0;
  QString logLevel;
  QString deviceId;
  std::vector<PairedPhoneConfig> pairedPhones;
  std::vector<APIKeyEntry> llmApiKeys;
  bool playwrightEnabled = false;
  bool macShellEnabled = false;
  bool dockerMCPEnabled = false;
  bool dockerServicesEnabled = false;
  QString dockerComposePath;
  std::vector<ExternalMcpConfig> externalMcpServers;
  QString codeCliPreference;
  QString lmstudioModel;
  QString lmstudioChatModel;
  QString lmstudioBaseURL;
  QString openaiModel;
  QString openaiBaseURL;
  qint64 bridgeAPIPort = 0;

  /// The value with every default (what load gives when there is no file).
  static Config defaults();

  /// Migrates a legacy file, creates the folders, reads the file with
  /// defaults and fix-ups and applies the environment. Never fails: a file
  /// that cannot be read or parsed gives the defaults and loadProblem().
  static Config load();

  /// Whether a save would write the file now: the problem of a file that
  /// exists but cannot be read or is not a JSON object, or of a file or
  /// folder that does not let the file be replaced (checkReplaceable: flags
  /// and permissions; nothing is written, free space is not looked at). No
  /// file in a folder that takes one is fine.
  static ConfigSaveResult checkSavable();

  /// Writes this value (normalised) into the file; see the header comment
  /// for the merge. A refusal or a failed write is logged and returned.
  [[nodiscard]] ConfigSaveResult save() const;
  /// The pairing manager's write after an unpairing: an empty phone list is
  /// written as it is instead of keeping the file's phones.
  [[nodiscard]] ConfigSaveResult saveAllowingEmptyPhones() const;

  /// Why the file could not be loaded; none when it was (or did not exist).
  const std::optional<ConfigFileProblem>& loadProblem() const { return loadProblem_; }

  /// The fix-ups that load applies after decoding (defaults for empty or
  /// non-positive values, backend order, catalogue servers).
  void applyFixups();
  /// Appends a disabled entry for each catalogue server that is missing.
  void normalizeExternalMcpServers();
  /// The encoded file object of this value as a save writes it (normalised
  /// copy: version 2, backend order, code-CLI preference, legacy flags).
  QJsonObject encodeForSave() const;
  /// Decodes a file object key by key (no fix-ups, no environment).
  static Config decode(const QJsonObject& root);

  /// The preferred id first, then the listed ids, then the rest of the seven
  /// known ids; trimmed, lower-cased, known ids only, each once.
  static QStringList normalizedBackendPriority(const QStringList& ids, const QString& preferred);

  static QString configDir();
  static QString logDir();
  static QString configPath();
  /// <folder of this executable>/quillor-bridge when it exists, else the bare name.
  static QString bridgeBinaryPath();

  /// The program look-ups: the folders where the tool is installed on macOS
  /// (Homebrew, /usr/local/bin, nvm and the tool's own), and on other
  /// platforms then the folders of PATH, /usr/bin and ~/.local/bin
  /// (findProgram).
  static std::optional<QString> detectClaudeCLI();
  static std::optional<QString> detectGeminiCLI();
  static std::optional<QString> detectCodexCLI();
  static std::optional<QString> detectNpx();
  static std::optional<QString> detectDocker();
  static bool detectDockerMCP();

 private:
  ConfigSaveResult saveImpl(bool allowEmptyPhones) const;

  std::optional<ConfigFileProblem> loadProblem_;
  // The members as this value was read from the file (encoded as a save
  // would write them, before the environment), to tell which ones this
  // writer changed. None when the value did not come from the file.
  // A save moves it to what it wrote.
  mutable std::optional<QJsonObject> baseline_;
};

}  // namespace quillor::app
