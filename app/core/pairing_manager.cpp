/*
 * Implements pairing: pair() signs and posts the request, and finishPairing() checks the phone's
 * reply, derives the shared secret, updates the phone list and secret cache, and saves both
 * through writeConfiguration(). pairedPhones_ and sharedSecrets_ are the shared state. Each change
 * that reaches the file emits pairedPhonesChanged and returns saved(), which asks the owner's hook
 * once. A change whose save is refused puts the list and cache back from a snapshot taken before
 * it. A QR pairing needs generateQRPayload() first, and its nonce stays until a QR pairing
 * succeeds.
 */
#include "app/core/pairing_manager.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSysInfo>
#include <QUuid>

#include "app/core/app_log.h"
#include "app/core/canonical_json.h"
#include "app/core/config.h"
#include "app/core/display_text.h"
#include "app/core/phone_api.h"
#include "common/pairing_token.h"

namespace quillor::app {

namespace {

QString newNonce() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(); }

QString base64(const QByteArray& b) { return QString::fromLatin1(b.toBase64()); }

// Strict standard base64: any invalid character yields none rather than a partly decoded value.
std::optional<QByteArray> decodeStdBase64(const QString& text) {
  auto r = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
  // An empty text also yields none, so a phone stored with an empty secret gets no cache entry and
  // no secret.
  if (!r || text.isEmpty()) return std::nullopt;
  return *r;
}

// "["a", "b"]", the bracketed list form of the log lines.
QString listText(const QStringList& l) {
  QStringList quoted;
  for (const QString& s : l) quoted << '"' + s + '"';
  return '[' + quoted.join(QStringLiteral(", ")) + ']';
}

}  // namespace

// ---- PairedPhone ----

QJsonObject PairedPhone::toJson() const {
  return {{"deviceId", deviceId},
          {"displayName", displayName},
          {"publicKey", publicKey},
          {"x25519PublicKey", x25519PublicKey},
          {"addresses", QJsonArray::fromStringList(addresses)},
          {"port", port},
          {"pairedAt", pairedAt},
          {"lastSeen", lastSeen},
          {"isActive", isActive}};
}

// The whole object is rejected if any of the nine members is missing or has the wrong JSON type;
// nothing is defaulted.
std::optional<PairedPhone> PairedPhone::fromJson(const QJsonObject& o) {
  for (const char* k :
       {"deviceId", "displayName", "publicKey", "x25519PublicKey", "pairedAt", "lastSeen"}) {
    if (!o[k].isString()) return std::nullopt;
  }
  if (!o["addresses"].isArray() || !o["port"].isDouble() || !o["isActive"].isBool()) {
    return std::nullopt;
  }
  PairedPhone p{o["deviceId"].toString(),
                o["displayName"].toString(),
                o["publicKey"].toString(),
                o["x25519PublicKey"].toString(),
                {},
                o["port"].toInteger(),
                o["pairedAt"].toString(),
                o["lastSeen"].toString(),
                o["isActive"].toBool()};
  // One non-string address rejects the phone rather than being skipped.
  for (const QJsonValue& a : o["addresses"].toArray()) {
    if (!a.isString()) return std::nullopt;
    p.addresses << a.toString();
  }
  return p;
}

// ---- PairingError ----

QString PairingError::errorDescription() const {
  // The message may be whatever answered at the typed address said.
  switch (kind) {
    // Text from elsewhere goes through readableExcerpt(), which cuts long text to
    // kReadableMessageChars plus an ellipsis.
    case Kind::networkError:
      return QStringLiteral("Network error: ") + readableExcerpt(message);
    case Kind::serverError:
      return QStringLiteral("Phone rejected pairing: ") + readableExcerpt(message);
    case Kind::cryptoError:
      return QStringLiteral("Crypto error: ") + readableExcerpt(message);
    case Kind::invalidURL:
      return QStringLiteral("Invalid phone address");
    case Kind::invalidResponse:
      return QStringLiteral("Invalid response from phone");
    // The config message names the file and the reason, is shown whole, and says what to do.
    case Kind::configError:
      return QStringLiteral(
                 "Cannot pair: %1, so the pairing cannot be saved. Fix or remove the file, "
                 "then pair again.")
          .arg(message);
  }
  return {};
}

// ---- PairingManager ----

PairingManager::PairingManager(DeviceIdentity identity, QObject* parent)
    : QObject(parent), identity_(std::move(identity)) {
  // Phones are dialled directly on the local network.
  nam_.setProxy(QNetworkProxy::NoProxy);
}

QString PairingManager::macName() {
  const QString name = QHostInfo::localHostName();
  return name.isEmpty() ? QSysInfo::machineHostName() : name;
}

// Example: [B, C*] gives C; [P1, P2] with neither active gives P1; an empty list gives none.
std::optional<PairedPhone> PairingManager::activePhone() const {
  for (const PairedPhone& p : pairedPhones_) {
    if (p.isActive) return p;
  }
  if (pairedPhones_.empty()) return std::nullopt;
  return pairedPhones_.front();
}

void PairingManager::loadPairedPhones() {
  const Config config = Config::load();
  std::vector<PairedPhone> phones;
  for (const PairedPhoneConfig& c : config.pairedPhones) {
    // A secret that does not decode, including an empty one, is left out of the cache, but the
    // phone is still listed. Cache entries of phones no longer in the file are not cleared here.
    if (auto secret = decodeStdBase64(c.sharedSecret)) sharedSecrets_[c.deviceId] = *secret;
    phones.push_back({c.deviceId, c.displayName, c.publicKey, c.x25519PublicKey, c.addresses,
                      c.port, c.pairedAt, c.lastSeen, c.isActive});
  }
  pairedPhones_ = std::move(phones);
  emit pairedPhonesChanged();
}

std::optional<QByteArray> PairingManager::loadSharedSecret(const QString& deviceId) {
  // The cache is tried first; on a miss the file is read again, and only the first entry with the
  // id counts.
  if (auto it = sharedSecrets_.find(deviceId); it != sharedSecrets_.end()) return it->second;
  const Config config = Config::load();
  for (const PairedPhoneConfig& c : config.pairedPhones) {
    if (c.deviceId != deviceId) continue;
    auto secret = decodeStdBase64(c.sharedSecret);
    // An undecodable secret is not cached, so the next call reads the file again.
    if (!secret) return std::nullopt;
    sharedSecrets_[deviceId] = *secret;
    return secret;
  }
  return std::nullopt;
}

// The file is loaded first so the other settings are written back as loaded; then the whole phone
// list is replaced from pairedPhones_.
ConfigSaveResult PairingManager::writeConfiguration(bool allowEmptyPhones) {
  Config config = Config::load();
  config.deviceId = identity_.deviceId;
  config.pairedPhones.clear();
  for (const PairedPhone& p : pairedPhones_) {
    // Secrets come from the cache, so finishPairing() must cache a new secret before calling this.
    // A phone without a secret is written with an empty one.
    const auto secret = loadSharedSecret(p.deviceId);
    config.pairedPhones.push_back({p.deviceId, p.displayName, p.publicKey, p.x25519PublicKey,
                                   p.addresses, p.port, p.pairedAt, p.lastSeen, p.isActive,
                                   secret ? base64(*secret) : QString()});
  }
  // unpair() passes true so that removing the last phone can save an empty list; a pairing passes
  // false, because its list always holds the new phone.
  return allowEmptyPhones ? config.saveAllowingEmptyPhones() : config.save();
}

SavedChange PairingManager::saved() const {
  return SavedChange{savedHook_ ? std::optional(savedHook_()) : std::nullopt};
}

std::expected<SavedChange, ConfigFileProblem> PairingManager::unpair(const QString& deviceId) {
  const std::vector<PairedPhone> before = pairedPhones_;
  std::erase_if(pairedPhones_, [&](const PairedPhone& p) { return p.deviceId == deviceId; });
  // This keeps one phone active. Example: [B, C, A*] minus A gives [B*, C]. An unknown id removes
  // nothing, still rewrites the file, and may make the first phone active.
  if (!pairedPhones_.empty() && std::none_of(pairedPhones_.begin(), pairedPhones_.end(),
                                             [](const PairedPhone& p) { return p.isActive; })) {
    pairedPhones_.front().isActive = true;
  }
  // The secret stays cached until the file no longer names the phone.
  if (auto written = writeConfiguration(/*allowEmptyPhones=*/true); !written) {
    pairedPhones_ = before;
    return std::unexpected(written.error());
  }
  // The secret is erased only after the write succeeds, so a restored phone still finds it.
  sharedSecrets_.erase(deviceId);
  emit pairedPhonesChanged();
  appLog(QStringLiteral("[link] Unpaired device: %1").arg(deviceId));
  return saved();
}

QString PairingManager::generateQRPayload() {
  // Each call replaces the nonce, so a payload shown earlier can no longer finish a QR pairing.
  currentQRNonce_ = newNonce();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  // Only these five members are signed, over their canonical JSON. The name and version go into
  // the payload unsigned, and the signature travels as "s".
  const CanonicalMap signedPart = {{"d", identity_.deviceId},
                                   {"k", identity_.publicKeyBase64()},
                                   {"n", *currentQRNonce_},
                                   {"t", now},
                                   {"x", identity_.x25519PublicKeyBase64()}};
  const QByteArray signature = identity_.sign(canonicalJSON(signedPart));
  const QJsonObject payload{{"d", identity_.deviceId},
                            {"k", identity_.publicKeyBase64()},
                            {"n", *currentQRNonce_},
                            {"t", now},
                            {"x", identity_.x25519PublicKeyBase64()},
                            {"s", base64(signature)},
                            {"name", macName()},
                            {"v", 1}};
  return QString::fromUtf8(compactJSONWithEscapedSlashes(payload));
}

void PairingManager::pairWithPhone(const QString& address, int port, const QString& pin,
                                   Done done) {
  pair(address, port, pin, std::nullopt, std::move(done));
}

void PairingManager::pairWithPhoneViaQR(const QString& address, int port, Done done) {
  if (!currentQRNonce_) {
    done(std::unexpected(
        PairingError::crypto(QStringLiteral("No QR nonce \u2014 generate a QR payload first"))));
    return;
  }
  // "__qr__" takes the PIN's place. The nonce is cleared only after a successful QR pairing, so a
  // failed attempt can be retried.
  pair(address, port, QStringLiteral("__qr__"), currentQRNonce_, std::move(done));
}

void PairingManager::pair(const QString& address, int port, const QString& pin,
                          const std::optional<QString>& qrNonce, Done done) {
  // Every request carries a fresh nonce and the current time.
  CanonicalMap signedPart = {{"deviceId", identity_.deviceId},
                             {"nonce", newNonce()},
                             {"pin", pin},
                             {"publicKey", identity_.publicKeyBase64()},
                             {"timestamp", QDateTime::currentMSecsSinceEpoch()},
                             {"x25519PublicKey", identity_.x25519PublicKeyBase64()}};
  // This is added before signing so the signature covers the QR nonce.
  if (qrNonce) signedPart["qrNonce"] = *qrNonce;
  const QByteArray signature = identity_.sign(canonicalJSON(signedPart));

  QJsonObject body;
  // Each signed member is copied into the body with its own JSON type: text as strings, the
  // timestamp as a number.
  for (const auto& [key, value] : signedPart) {
    if (const auto* s = std::get_if<QString>(&value)) {
      body[key] = *s;
    } else {
      body[key] = std::get<qint64>(value);
    }
  }
  body["displayName"] = macName();
  body["signature"] = base64(signature);

  // A rejected address or port (the tests use "not a host" and 70000) fails before the config
  // check and before anything is sent.
  const auto url = phone::phoneURL(address, port, QStringLiteral("/mcp/v1/pair"));
  if (!url) {
    done(std::unexpected(PairingError::invalidURL()));
    return;
  }
  // A pairing that cannot be saved is not started: the phone would keep a
  // secret that this Mac loses.
  if (auto savable = Config::checkSavable(); !savable) {
    // This check runs before postPair(), so with an unusable file the phone never gets a request.
    appLog(QStringLiteral("[link] Not pairing: %1").arg(savable.error().text()));
    done(std::unexpected(PairingError::config(savable.error())));
    return;
  }
  QNetworkReply* reply =
      phone::postPair(nam_, *url, QJsonDocument(body).toJson(QJsonDocument::Compact));
  const bool viaQR = qrNonce.has_value();
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, address, port, viaQR, done = std::move(done)] {
            reply->deleteLater();
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // No HTTP status means no HTTP reply at all, as with a refused connection. Any status,
            // error codes included, goes on to finishPairing().
            if (!status.isValid()) {
              const QString why = reply->error() == QNetworkReply::OperationCanceledError
                                      ? QStringLiteral("The request timed out.")
                                      : reply->errorString();
              done(std::unexpected(PairingError::network(why)));
              return;
            }
            done(finishPairing(address, port, viaQR, status.toInt(), reply->readAll()));
          });
}

// Each check returns before any state changes, in this order: JSON object, status 200 with ok
// true, a result with three strings, a 32-byte X25519 key, key agreement, derived secret.
PairingManager::Outcome PairingManager::finishPairing(const QString& address, int port, bool viaQR,
                                                      int status, const QByteArray& body) {
  auto fail = [](PairingError e) { return std::unexpected(std::move(e)); };
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  // A body that is not a JSON object is an invalid response whatever the status; a 500 with body
  // "oops" reports that, not the status.
  if (err.error != QJsonParseError::NoError || !doc.isObject()) {
    return fail(PairingError::invalidResponse());
  }
  const QJsonObject reply = doc.object();
  const QJsonValue ok = reply["ok"];
  // Example: status 200 with {"ok": false} and no error message reports "HTTP 200"; an empty
  // object does the same.
  if (status != 200 || reply.isEmpty() || !ok.isBool() || !ok.toBool()) {
    const QJsonValue message = reply["error"].toObject()["message"];
    if (reply["error"].isObject() && message.isString()) {
      return fail(PairingError::server(message.toString()));
    }
    return fail(PairingError::server(QStringLiteral("HTTP %1").arg(status)));
  }
  const QJsonValue resultValue = reply["result"];
  const QJsonObject result = resultValue.toObject();
  if (!resultValue.isObject() || !result["deviceId"].isString() ||
      !result["publicKey"].isString() || !result["x25519PublicKey"].isString()) {
    return fail(PairingError::invalidResponse());
  }
  const QString phoneId = result["deviceId"].toString();
  const auto phoneKey = decodeStdBase64(result["x25519PublicKey"].toString());
  if (!phoneKey || phoneKey->size() != 32) {
    return fail(PairingError::crypto(QStringLiteral("Invalid phone X25519 public key")));
  }
  const auto agreement = identity_.agree(*phoneKey);
  if (!agreement) {
    return fail(PairingError::crypto(QStringLiteral("Key agreement with the phone failed")));
  }
  // The secret is derived from the raw agreement with the phone id and this device's id; the phone
  // must use the same inputs for the pair tokens to match.
  const std::string secret =
      pairSharedSecret(std::string_view(agreement->constData(), size_t(agreement->size())),
                       phoneId.toStdString(), identity_.deviceId.toStdString());
  if (secret.size() != 32) {
    return fail(PairingError::crypto(QStringLiteral("Key derivation failed")));
  }
  // What a refused save puts back.
  const std::vector<PairedPhone> phonesBefore = pairedPhones_;
  // The phone's earlier secret is kept so that a failed save can restore it.
  const auto secretBefore = sharedSecrets_.find(phoneId) != sharedSecrets_.end()
                                ? std::optional(sharedSecrets_[phoneId])
                                : std::nullopt;
  // It is cached before writeConfiguration(), which reads each phone's secret from the cache.
  sharedSecrets_[phoneId] = QByteArray(secret.data(), qsizetype(secret.size()));

  PairedPhone phone;
  phone.deviceId = phoneId;
  phone.displayName =
      result["displayName"].isString() ? result["displayName"].toString() : unnamedPhoneName();
  phone.publicKey = result["publicKey"].toString();
  phone.x25519PublicKey = result["x25519PublicKey"].toString();
  // The phone's addresses are taken only as an array of strings; a single non-string drops them
  // all.
  bool allText = result["addresses"].isArray();
  for (const QJsonValue& a : result["addresses"].toArray()) allText = allText && a.isString();
  if (allText) {
    for (const QJsonValue& a : result["addresses"].toArray()) phone.addresses << a.toString();
  }
  if (!phone.addresses.contains(address)) phone.addresses.prepend(address);
  phone.port = port;
  phone.pairedAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
  phone.lastSeen = phone.pairedAt;
  phone.isActive = true;

  // Re-pairing a known phone replaces its entry and moves it to the end: pairing B, C and then A
  // again gives B, C, A*.
  for (PairedPhone& p : pairedPhones_) p.isActive = false;
  std::erase_if(pairedPhones_, [&](const PairedPhone& p) { return p.deviceId == phoneId; });
  pairedPhones_.push_back(phone);
  if (auto written = writeConfiguration(/*allowEmptyPhones=*/false); !written) {
    // The file changed under us since the check: the pairing is not kept,
    // and the window says so instead of "Paired".
    pairedPhones_ = phonesBefore;
    // The cache goes back to the old secret, or loses the entry if the phone was new.
    if (secretBefore) {
      sharedSecrets_[phoneId] = *secretBefore;
    } else {
      sharedSecrets_.erase(phoneId);
    }
    return fail(PairingError::config(written.error()));
  }
  emit pairedPhonesChanged();

  appLog(QString::fromLatin1(viaQR ? "[link] QR-paired with phone: %1 (%2) addresses=%3"
                                   : "[link] Paired with phone: %1 (%2) addresses=%3")
             .arg(phone.deviceId, phone.displayName, listText(phone.addresses)));
  // The nonce is cleared only after the save, so a refused QR pairing can be retried with the same
  // code.
  if (viaQR) currentQRNonce_.reset();
  return saved();
}

}  // namespace quillor::app
