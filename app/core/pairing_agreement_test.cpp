// The app, the bridge and the phone agree: after the app pairs with the phone
// simulator, the real quillor-bridge reads the file the app wrote, its phone
// requests pass the simulator's own token check, and the app reads the
// address the bridge writes back.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QThread>
#include <csignal>

#include "app/core/config.h"
#include "app/core/pairing_manager.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/pairing_test_support.h"
#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::PhoneSimProcess;

TEST(PairingAgreement, BridgeUsesTheAppsPairingAndTheAppReadsItsWriteBack) {
  AppHome home;
  PhoneSimProcess sim;
  PairingManager manager{DeviceIdentity::loadOrCreate()};
  sim.showPin("246810");
  const auto outcome = testing::pairByPin(manager, sim.port(), "246810");
  ASSERT_TRUE(outcome.has_value()) << outcome.error().errorDescription().toStdString();
  // The file names a phone URL where nothing answers (as an old address
  // would), so the bridge has to find the phone and write its URL back.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const QString staleURL = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
  closed.close();
  Config stale = Config::load();
  stale.quillorURL = staleURL;
  ASSERT_TRUE(stale.save());

  QProcess bridge;
  QProcessEnvironment env;
  env.insert("HOME", QString::fromStdString(home.path()));
  env.insert("PATH", qEnvironmentVariable("PATH"));
  bridge.setProcessEnvironment(env);
  bridge.setProcessChannelMode(QProcess::MergedChannels);
  bridge.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
  bridge.start(QStringLiteral(QUILLOR_BRIDGE_PATH), {});
  ASSERT_TRUE(bridge.waitForStarted(quillor::testing::kPeerWaitMs));

  // The bridge's probe of the paired phone carries the token the phone checks.
  QJsonArray accepted;
  QElapsedTimer t;
  t.start();
  while (accepted.isEmpty() && t.elapsed() < quillor::testing::kPeerWaitMs) {
    accepted = sim.requests("endpoint=initialize&authorized=true");
    if (accepted.isEmpty()) QThread::msleep(50);
  }
  ASSERT_FALSE(accepted.isEmpty()) << bridge.readAll().toStdString();
  EXPECT_EQ(accepted.at(0)["authScheme"].toString(), "pair");
  EXPECT_TRUE(accepted.at(0)["authorization"].toString().startsWith(
      "QUILLOR-Pair " + manager.identity().deviceId + ":"));
  EXPECT_EQ(sim.requests("authorized=false").size(), 0);

  // The bridge writes the phone's URL back; the app reads it.
  const QString phoneURL = QStringLiteral("http://127.0.0.1:%1").arg(sim.port());
  Config c = Config::load();
  while (c.quillorURL != phoneURL && t.elapsed() < quillor::testing::kPeerWaitMs) {
    QThread::msleep(50);
    c = Config::load();
  }
  EXPECT_EQ(c.quillorURL, phoneURL);
  ASSERT_EQ(c.pairedPhones.size(), 1u);
  EXPECT_EQ(c.pairedPhones[0].addresses, QStringList{"127.0.0.1"});
  EXPECT_EQ(c.deviceId, manager.identity().deviceId);

  bridge.closeWriteChannel();
  if (!bridge.waitForFinished(quillor::testing::kPeerWaitMs)) {
    bridge.kill();
    bridge.waitForFinished(5000);
  }
}

}  // namespace
}  // namespace quillor::app
