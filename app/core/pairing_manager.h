// Pairs the Mac with phones and keeps the list of paired phones.
//
// A pairing is one signed POST to the phone's pairing endpoint, by PIN or by
// the nonce of a QR code the phone scanned. From the phone's X25519 key the
// manager derives the per-phone shared secret (X25519 + HKDF-SHA256) and
// records the phone, its addresses and the secret in config.json, where the
// bridge derives its request tokens from it.
//
// A pairing first makes sure that config.json can be written: with a file
// that cannot be used, nothing is sent to the phone (the phone would hold a
// secret that the Mac then loses). After every saved pairing or removal the
// owner's hook says what becomes of the running daemon, which reads the file
// only at its start; the result carries that to the window that made the
// change.
//
// Threading: a PairingManager lives on one thread with an event loop (the
// app's main thread). Every method is called there; the HTTP exchange runs
// asynchronously through Qt's network stack and its completion, the parsing,
// the key derivation and the list change also run there, so the phone list,
// the secret cache and the QR nonce need no lock.
#pragma once

#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QStringList>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/core/config.h"
#include "app/core/device_identity.h"

namespace quillor::app {

/// A paired phone as the app holds it (the config entry without its secret).
struct PairedPhone {
  QString deviceId;
  QString displayName;
  QString publicKey;        // as received, never checked
  QString x25519PublicKey;  // as received
  QStringList addresses;
  qint64 port = 0;
  QString pairedAt;  // ISO 8601, UTC, seconds, "Z"
  QString lastSeen;
  bool isActive = false;

  bool operator==(const PairedPhone&) const = default;

  /// The camelCase JSON form; all nine members required when read.
  QJsonObject toJson() const;
  static std::optional<PairedPhone> fromJson(const QJsonObject& o);
};

/// Why a pairing failed.
struct PairingError {
  enum class Kind {
    networkError,
    serverError,
    cryptoError,
    invalidURL,
    invalidResponse,
    configError,  // config.json cannot be written; message: the file and why
  };
  Kind kind;
  QString message;  // empty for invalidURL and invalidResponse

  /// What the pairing window shows: "Phone rejected pairing: expired", ...
  QString errorDescription() const;

  static PairingError network(QString m) { return {Kind::networkError, std::move(m)}; }
  static PairingError server(QString m) { return {Kind::serverError, std::move(m)}; }
  static PairingError crypto(QString m) { return {Kind::cryptoError, std::move(m)}; }
  static PairingError invalidURL() { return {Kind::invalidURL, {}}; }
  static PairingError invalidResponse() { return {Kind::invalidResponse, {}}; }
  static PairingError config(const ConfigFileProblem& p) { return {Kind::configError, p.text()}; }
};

/// What a saved change of the paired phones means for the running daemon,
/// which reads config.json only when it starts.
enum class DaemonFollowUp {
  restarting,     // the app's own daemon is restarted (or started) with it
  runsElsewhere,  // a daemon the app did not start runs: it takes effect when that one restarts
  notRunning,     // no daemon runs and none can be started: it takes effect when one starts
};

/// A change of the paired phones that reached config.json.
struct SavedChange {
  /// None when nobody looks after a daemon (no hook is set).
  std::optional<DaemonFollowUp> daemon;
};

class PairingManager : public QObject {
  Q_OBJECT

 public:
  /// The result of a pairing.
  using Outcome = std::expected<SavedChange, PairingError>;
  using Done = std::function<void(Outcome)>;
  /// Runs after each saved pairing or removal, before its result is handed
  /// on; says what becomes of the running daemon.
  using SavedHook = std::function<DaemonFollowUp()>;

  explicit PairingManager(DeviceIdentity identity, QObject* parent = nullptr);

  const DeviceIdentity& identity() const { return identity_; }
  const std::vector<PairedPhone>& pairedPhones() const { return pairedPhones_; }
  /// The first active phone, else the first phone, else none.
  std::optional<PairedPhone> activePhone() const;
  const std::optional<QString>& currentQRNonce() const { return currentQRNonce_; }

  /// Fills the list and the secret cache from config.json.
  void loadPairedPhones();
  void setSavedHook(SavedHook hook) { savedHook_ = std::move(hook); }

  /// Removes the phone with `deviceId` and writes the configuration. When
  /// the file cannot be written nothing changes and the problem is returned.
  std::expected<SavedChange, ConfigFileProblem> unpair(const QString& deviceId);
  /// A new signed QR payload (compact JSON); replaces the QR nonce.
  QString generateQRPayload();

  /// Pairs by the PIN the phone shows. `done` runs on this object's thread;
  /// a configuration that cannot be written fails it before anything is sent.
  void pairWithPhone(const QString& address, int port, const QString& pin, Done done);
  /// Pairs by the QR code on screen; fails at once without a QR payload.
  void pairWithPhoneViaQR(const QString& address, int port, Done done);

  /// The 32-byte shared secret of a phone (cache, else config.json).
  std::optional<QByteArray> loadSharedSecret(const QString& deviceId);

  /// The Mac's name as shown to the phone.
  static QString macName();

 signals:
  void pairedPhonesChanged();

 private:
  void pair(const QString& address, int port, const QString& pin,
            const std::optional<QString>& qrNonce, Done done);
  Outcome finishPairing(const QString& address, int port, bool viaQR, int status,
                        const QByteArray& body);
  ConfigSaveResult writeConfiguration(bool allowEmptyPhones);
  SavedChange saved() const;

  DeviceIdentity identity_;
  std::vector<PairedPhone> pairedPhones_;
  std::map<QString, QByteArray> sharedSecrets_;
  std::optional<QString> currentQRNonce_;
  SavedHook savedHook_;
  QNetworkAccessManager nam_;
};

}  // namespace quillor::app
