// Pairs the Mac with phones and keeps the list of paired phones.
//
// A pairing is one signed POST to the phone's pairing endpoint, by PIN or by
// the nonce of a QR code the phone scanned. From the phone's X25519 key the
// manager derives the per-phone shared secret (X25519 + HKDF-SHA256) and
// records the phone, its addresses and the secret in config.json, where the
// bridge derives its request tokens from it.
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
#include <functional>
#include <map>
#include <optional>
#include <vector>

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
  enum class Kind { networkError, serverError, cryptoError, invalidURL, invalidResponse };
  Kind kind;
  QString message;  // empty for invalidURL and invalidResponse

  /// What the pairing window shows: "Phone rejected pairing: expired", ...
  QString errorDescription() const;

  static PairingError network(QString m) { return {Kind::networkError, std::move(m)}; }
  static PairingError server(QString m) { return {Kind::serverError, std::move(m)}; }
  static PairingError crypto(QString m) { return {Kind::cryptoError, std::move(m)}; }
  static PairingError invalidURL() { return {Kind::invalidURL, {}}; }
  static PairingError invalidResponse() { return {Kind::invalidResponse, {}}; }
};

class PairingManager : public QObject {
  Q_OBJECT

 public:
  /// The result of a pairing: none on success.
  using Done = std::function<void(std::optional<PairingError>)>;

  explicit PairingManager(DeviceIdentity identity, QObject* parent = nullptr);

  const DeviceIdentity& identity() const { return identity_; }
  const std::vector<PairedPhone>& pairedPhones() const { return pairedPhones_; }
  /// The first active phone, else the first phone, else none.
  std::optional<PairedPhone> activePhone() const;
  const std::optional<QString>& currentQRNonce() const { return currentQRNonce_; }

  /// Fills the list and the secret cache from config.json.
  void loadPairedPhones();
  /// Removes the phone with `deviceId` and writes the configuration.
  void unpair(const QString& deviceId);
  /// A new signed QR payload (compact JSON); replaces the QR nonce.
  QString generateQRPayload();

  /// Pairs by the PIN the phone shows. `done` runs on this object's thread.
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
  std::optional<PairingError> finishPairing(const QString& address, int port, bool viaQR,
                                            int status, const QByteArray& body);
  void writeConfiguration(bool allowEmptyPhones);

  DeviceIdentity identity_;
  std::vector<PairedPhone> pairedPhones_;
  std::map<QString, QByteArray> sharedSecrets_;
  std::optional<QString> currentQRNonce_;
  QNetworkAccessManager nam_;
};

}  // namespace quillor::app
