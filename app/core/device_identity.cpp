/*
 * Keeps the device's identity in a JSON file under the configuration directory: an id, an Ed25519
 * signing key and an X25519 agreement key. loadOrCreate first tries loadFromFile, which decodes
 * the base64 private keys and deletes any file it cannot decode. Failing that, it builds a new
 * identity that reuses the configured device id when one is set, and stores it with saveToFile.
 * Copies of an identity share the same const keys, and sign, agree and the public-key getters all
 * read through them.
 */
#include "app/core/device_identity.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include "app/core/app_log.h"
#include "app/core/config.h"
#include "base/file_util.h"

namespace quillor::app {

namespace {

constexpr size_t kMaxIdentityBytes = 64 * 1024;

QByteArray bytes(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }
std::string_view view(const QByteArray& b) { return {b.constData(), size_t(b.size())}; }

// Yields none when the value is not a string, is not standard base64, or fromRaw rejects the
// decoded bytes for this kind.
std::optional<Curve25519Key> keyFromBase64(Curve25519Key::Kind kind, const QJsonValue& v) {
  if (!v.isString()) return std::nullopt;
  const auto raw = base64Decode(v.toString().toStdString(), Base64::Std);
  if (!raw) return std::nullopt;
  return Curve25519Key::fromRaw(kind, *raw);
}

// A random UUID without braces in upper case, in the 8-4-4-4-12 hex-digit form.
QString newDeviceId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

}  // namespace

QString DeviceIdentity::filePath() { return Config::configDir() + "/identity.json"; }

std::optional<DeviceIdentity> DeviceIdentity::loadFromFile() {
  const QString path = filePath();
  auto data = readFile(path.toStdString(), kMaxIdentityBytes);
  if (!data) return std::nullopt;
  // Text that is not JSON gives a null document whose object() is empty, so the key decoding below
  // fails and the regenerate branch runs.
  const QJsonDocument doc = QJsonDocument::fromJson(bytes(*data));
  const QJsonObject o = doc.object();
  auto signing = keyFromBase64(Curve25519Key::Kind::Ed25519, o["signingKeyRaw"]);
  auto agreement = keyFromBase64(Curve25519Key::Kind::X25519, o["agreementKeyRaw"]);
  // Any failed check removes the file, so loadOrCreate makes a fresh identity and writes it in its
  // place.
  if (!doc.isObject() || !o["deviceId"].isString() || !signing || !agreement) {
    appLog(QStringLiteral("[link] Failed to decode identity file, will regenerate"));
    QFile::remove(path);
    return std::nullopt;
  }
  DeviceIdentity id;
  id.deviceId = o["deviceId"].toString();
  id.signingKey = std::make_shared<const Curve25519Key>(std::move(*signing));
  id.agreementKey = std::make_shared<const Curve25519Key>(std::move(*agreement));
  appLog(QStringLiteral("[link] Loaded device identity: %1").arg(id.deviceId));
  return id;
}

void DeviceIdentity::saveToFile() const {
  // Members in the order deviceId, signingKeyRaw, agreementKeyRaw; the id
  // escaped by the JSON writer.
  QByteArray idText = QJsonDocument(QJsonArray{deviceId}).toJson(QJsonDocument::Compact);
  // Strips the array brackets and leaves the JSON-escaped quoted string, so ["MAC-1"] becomes
  // "MAC-1".
  idText = idText.mid(1, idText.size() - 2);
  const std::string text = "{\"deviceId\":" + idText.toStdString() + ",\"signingKeyRaw\":\"" +
                           base64Encode(signingKey->rawPrivate()) + "\",\"agreementKeyRaw\":\"" +
                           base64Encode(agreementKey->rawPrivate()) + "\"}";
  (void)ensureDir(Config::configDir().toStdString(), 0700);
  // The directory is made with mode 0700 and the file written with 0600. A failed write is only
  // logged, and the in-memory identity is still used.
  if (auto st = writeFileAtomic(filePath().toStdString(), text, 0600); !st) {
    appLog(QStringLiteral("[link] Cannot write identity file: %1")
               .arg(QString::fromStdString(st.error().message())));
  }
}

DeviceIdentity DeviceIdentity::loadOrCreate() {
  // An identity on disk takes precedence over the configured device id.
  if (auto loaded = loadFromFile()) return *loaded;
  const Config config = Config::load();
  DeviceIdentity id;
  id.deviceId = config.deviceId.isEmpty() ? newDeviceId() : config.deviceId;
  id.signingKey =
      std::make_shared<const Curve25519Key>(Curve25519Key::generate(Curve25519Key::Kind::Ed25519));
  id.agreementKey =
      std::make_shared<const Curve25519Key>(Curve25519Key::generate(Curve25519Key::Kind::X25519));
  // Saved before returning, so that the next call loads these keys instead of generating new ones.
  id.saveToFile();
  appLog(QStringLiteral("[link] Created new device identity: %1").arg(id.deviceId));
  return id;
}

QByteArray DeviceIdentity::sign(const QByteArray& message) const {
  return bytes(signingKey->sign(view(message)));
}

std::optional<QByteArray> DeviceIdentity::agree(const QByteArray& peerPublicRaw) const {
  auto shared = agreementKey->agree(view(peerPublicRaw));
  if (!shared) return std::nullopt;
  return bytes(*shared);
}

QString DeviceIdentity::publicKeyBase64() const {
  return QString::fromStdString(base64Encode(signingKey->rawPublic()));
}

QString DeviceIdentity::x25519PublicKeyBase64() const {
  return QString::fromStdString(base64Encode(agreementKey->rawPublic()));
}

}  // namespace quillor::app
