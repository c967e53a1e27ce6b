// The Mac's long-lived device identity: a device id, an Ed25519 signing key
// and an X25519 agreement key, kept in identity.json beside config.json
// (owner-only, mode 0600 from creation). The private keys never reach the log.
//
// A value record; copies share the immutable keys. Thread-safe for const use.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

#include "common/crypto.h"

namespace quillor::app {

struct DeviceIdentity {
  QString deviceId;
  std::shared_ptr<const Curve25519Key> signingKey;    // Ed25519
  std::shared_ptr<const Curve25519Key> agreementKey;  // X25519

  /// Reads identity.json or, when there is none (or it is bad: then it is
  /// deleted), makes a new identity that keeps the configuration's device
  /// id when one is set, and writes it. Never fails.
  static DeviceIdentity loadOrCreate();
  /// <config dir>/identity.json
  static QString filePath();

  /// The 64-byte Ed25519 signature of `message`.
  QByteArray sign(const QByteArray& message) const;
  /// The X25519 agreement with a phone's raw public key; none when the key
  /// is malformed or degenerate.
  std::optional<QByteArray> agree(const QByteArray& peerPublicRaw) const;
  /// Standard base64 of the raw public keys.
  QString publicKeyBase64() const;
  QString x25519PublicKeyBase64() const;

 private:
  static std::optional<DeviceIdentity> loadFromFile();
  void saveToFile() const;
};

}  // namespace quillor::app
