/*
 * Tests DeviceIdentity, each test with its own AppHome, and some with an AppLogCapture whose lines
 * they search. A new identity must take the configured id, or a fresh upper-case UUID when none is
 * set. Its file must be owner-only, with its members in a fixed order, and reloading must give the
 * same public keys. Undecodable files must be logged, replaced and given a new id. Signing and key
 * agreement are checked against an independent verifier and a separately generated peer.
 */
#include "app/core/device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include "tests/support/app/app_test_support.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;

// Permission bits of the file, or 0 when stat fails, so a missing file never matches 0600.
mode_t modeOf(const QString& path) {
  struct stat st {};
  return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(DeviceIdentity, NewIdentityKeepsTheConfiguredIdAndIsOwnerOnly) {
  AppHome home;
  AppLogCapture log;
  home.writeConfig(QJsonObject{{"device_id", "MAC-FROM-CONFIG"}});
  const DeviceIdentity id = DeviceIdentity::loadOrCreate();
  EXPECT_EQ(id.deviceId, "MAC-FROM-CONFIG");
  EXPECT_EQ(modeOf(DeviceIdentity::filePath()), 0600u);
  EXPECT_TRUE(log.contains("[link] Created new device identity: MAC-FROM-CONFIG"));

  // The stored form: three members in order, raw keys in padded base64.
  QFile f(DeviceIdentity::filePath());
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray text = f.readAll();
  // The id comes first and is written without spaces, matching the order saveToFile builds by
  // hand.
  EXPECT_TRUE(text.startsWith("{\"deviceId\":\"MAC-FROM-CONFIG\",\"signingKeyRaw\":\""));
  const QJsonObject o = QJsonDocument::fromJson(text).object();
  // A 32-byte raw key in padded base64 is 44 characters long: ceil(32/3) = 11 groups of 4.
  EXPECT_EQ(o["signingKeyRaw"].toString().size(), 44);
  EXPECT_EQ(o["agreementKeyRaw"].toString().size(), 44);
  // Private keys never reach the log.
  for (const QString& line : log.all()) {
    EXPECT_FALSE(line.contains(o["signingKeyRaw"].toString()));
    EXPECT_FALSE(line.contains(o["agreementKeyRaw"].toString()));
  }

  // Loaded again: the same keys.
  const DeviceIdentity again = DeviceIdentity::loadOrCreate();
  // Only the public keys are compared. Equal public keys show that the stored private keys were
  // read back.
  EXPECT_EQ(again.publicKeyBase64(), id.publicKeyBase64());
  EXPECT_EQ(again.x25519PublicKeyBase64(), id.x25519PublicKeyBase64());
  EXPECT_TRUE(log.contains("[link] Loaded device identity: MAC-FROM-CONFIG"));
}

TEST(DeviceIdentity, WithoutAConfiguredIdAFreshUpperCaseUuid) {
  AppHome home;
  const DeviceIdentity id = DeviceIdentity::loadOrCreate();
  EXPECT_TRUE(QRegularExpression("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                  .match(id.deviceId)
                  .hasMatch())
      << id.deviceId.toStdString();
}

// Three undecodable files: a signing key one byte shorter than the 32-byte agreement key, text
// that is not JSON, and an object without keys. Each must be logged and replaced, and its id not
// reused.
TEST(DeviceIdentity, ABadFileIsDeletedAndReplaced) {
  for (const QByteArray& bad :
       {QByteArray(R"({"deviceId":"X","signingKeyRaw":")") + QByteArray(31, 'a').toBase64() +
            R"(","agreementKeyRaw":")" + QByteArray(32, 'b').toBase64() + "\"}",
        QByteArray("not json"), QByteArray(R"({"deviceId":"X"})")}) {
    AppHome home;
    AppLogCapture log;
    (void)Config::load();
    testing::writeFile(DeviceIdentity::filePath().toStdString(), bad.toStdString(), 0600);
    const DeviceIdentity id = DeviceIdentity::loadOrCreate();
    EXPECT_TRUE(log.contains("[link] Failed to decode identity file, will regenerate"));
    EXPECT_NE(id.deviceId, "X");
    EXPECT_NE(testing::readFile(DeviceIdentity::filePath().toStdString()), bad.toStdString());
  }
}

TEST(DeviceIdentity, SignsAndAgrees) {
  AppHome home;
  const DeviceIdentity id = DeviceIdentity::loadOrCreate();
  const QByteArray sig = id.sign("message");
  EXPECT_EQ(sig.size(), 64);
  EXPECT_TRUE(ed25519Verify(QByteArray::fromBase64(id.publicKeyBase64().toLatin1()).toStdString(),
                            "message", sig.toStdString()));
  const auto peer = Curve25519Key::generate(Curve25519Key::Kind::X25519);
  const auto mine = id.agree(QByteArray::fromStdString(peer.rawPublic()));
  ASSERT_TRUE(mine.has_value());
  // Both sides must derive the same secret: ours from the peer's public key, and the peer's from
  // our published one.
  EXPECT_EQ(
      mine->toStdString(),
      peer.agree(QByteArray::fromBase64(id.x25519PublicKeyBase64().toLatin1()).toStdString()));
  EXPECT_FALSE(id.agree(QByteArray(32, '\0')).has_value());
}

}  // namespace
}  // namespace quillor::app
