// The run command pairs the phone simulator ahead of time with a script
// (tools/phone-sim/pre-pair.js) instead of the app. What it leaves must be
// what the app stores itself: the app loads its identity, lists the phone
// with the same members a pairing of its own writes, derives the same
// secret, and the real daemon's requests pass the simulator's token check.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <csignal>

#include "app/core/config.h"
#include "app/core/device_identity.h"
#include "app/core/pairing_manager.h"
#include "common/pairing_token.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/pairing_test_support.h"
#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;
using testing::PhoneSimProcess;

// The pre-pairing script beside the simulator; its one line of output.
QJsonObject prePair(const PhoneSimProcess& sim) {
  QProcess p;
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  p.start(QStringLiteral(QUILLOR_NODE_PATH),
          {QFileInfo(QStringLiteral(QUILLOR_PHONE_SIM_PATH)).absolutePath() + "/pre-pair.js",
           "--phone-url", sim.url(), "--config-dir", Config::configDir()});
  EXPECT_TRUE(p.waitForFinished(30000));
  EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
  return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// The one paired_phones entry of the config file.
QJsonObject storedPhone(const AppHome& home) {
  const QJsonArray phones = home.readConfig()["paired_phones"].toArray();
  EXPECT_EQ(phones.size(), 1);
  return phones.first().toObject();
}

TEST(PrePairing, LeavesWhatTheAppStoresAndTheDaemonIsLetIn) {
  PhoneSimProcess sim;

  // The members and types of an entry that the app writes after its own
  // pairing with the same phone.
  QJsonObject ownEntry;
  {
    AppHome home;
    PairingManager manager{DeviceIdentity::loadOrCreate()};
    sim.showPin("135790");
    const auto outcome = testing::pairByPin(manager, sim.port(), "135790");
    ASSERT_TRUE(outcome.has_value()) << outcome.error().errorDescription().toStdString();
    ownEntry = storedPhone(home);
  }

  AppHome home;
  const QJsonObject out = prePair(sim);
  const QString macId = out["macDeviceId"].toString();
  ASSERT_FALSE(macId.isEmpty());
  const QJsonObject entry = storedPhone(home);
  ASSERT_EQ(entry.keys(), ownEntry.keys());
  for (const QString& key : entry.keys()) {
    EXPECT_EQ(entry[key].type(), ownEntry[key].type()) << key.toStdString();
  }
  EXPECT_EQ(home.readConfig()["device_id"].toString(), macId);
  EXPECT_EQ(home.readConfig()["quillor_url"].toString(), sim.url());
  for (const char* file : {"config.json", "identity.json"}) {
    struct stat st {};
    ASSERT_EQ(::stat(qPrintable(Config::configDir() + "/" + file), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // The app takes the identity as it is and lists the phone.
  AppLogCapture log;
  const DeviceIdentity identity = DeviceIdentity::loadOrCreate();
  EXPECT_TRUE(log.contains("[link] Loaded device identity: " + macId));
  PairingManager manager{identity};
  manager.loadPairedPhones();
  ASSERT_EQ(manager.pairedPhones().size(), 1u);
  const PairedPhone& phone = manager.pairedPhones().front();
  EXPECT_EQ(phone.deviceId, "SIM-PHONE-0001");
  EXPECT_EQ(phone.displayName, "Simulated Phone");
  EXPECT_EQ(phone.addresses, QStringList{"127.0.0.1"});
  EXPECT_EQ(phone.port, sim.port());
  EXPECT_TRUE(phone.isActive);
  EXPECT_TRUE(
      QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(phone.pairedAt).hasMatch())
      << phone.pairedAt.toStdString();
  EXPECT_EQ(phone.lastSeen, phone.pairedAt);

  // Its secret is the one the app derives from its own key and the phone's.
  const auto agreement = identity.agree(QByteArray::fromBase64(phone.x25519PublicKey.toLatin1()));
  ASSERT_TRUE(agreement.has_value());
  const std::string derived =
      pairSharedSecret(agreement->toStdString(), macId.toStdString(), phone.deviceId.toStdString());
  EXPECT_EQ(manager.loadSharedSecret(phone.deviceId), QByteArray::fromStdString(derived));
  EXPECT_EQ(sim.control("GET", "pair")
                .json()["pairing"]
                .toObject()["lastPairing"]
                .toObject()["macDeviceId"]
                .toString(),
            macId);

  // The daemon reads the same file and the phone lets it in.
  testing::BridgeDaemon daemon(home, sim.url());
  sim.control("POST", "requests/clear");
  daemon.start();
  ASSERT_TRUE(daemon.waitPhoneConnected()) << daemon.log().toStdString();
  EXPECT_TRUE(sim.requests("authorized=false").isEmpty());
  const QJsonArray accepted = sim.requests("authorized=true");
  ASSERT_FALSE(accepted.isEmpty());
  EXPECT_EQ(accepted.first().toObject()["authScheme"].toString(), "pair");
}

}  // namespace
}  // namespace quillor::app
