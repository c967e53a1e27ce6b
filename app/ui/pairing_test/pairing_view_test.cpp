// The pairing sheet against the phone simulator: PIN pairing and its
// failures, the QR scan wait end to end, the countdown on an injected clock,
// the search for the phone (Bonjour list, UDP, probe), closing during a
// pairing, a config file that cannot be saved, and the real window under Xvfb
// with its screenshots, keys and the QR code read back by zbarimg, and under a
// window manager that frames it on a screen with little room.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QJsonArray>
#include <QProcess>
#include <QQuickItem>
#include <QScopeGuard>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/core/device_identity.h"
#include "app/core/display_text.h"
#include "app/ui/pairing_view_model.h"
#include "app/ui/pairing_window.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/phone_sim_fixture.h"
#include "tests/support/app/window_test_support.h"

namespace quillor::app {
namespace {

using quillor::testing::AppHome;
using quillor::testing::PhoneSimProcess;

template <typename F>
bool pumpUntil(F done, int ms = quillor::testing::kPeerWaitMs) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(2);
  }
  return true;
}

void pumpFor(int ms) {
  pumpUntil([] { return false; }, ms);
}

// "lo": a network namespace of the test's own with loopback only; "veth":
// also 192.0.2.1/24 on a veth link. Empty outside such a namespace.
std::string ownNetns() {
  const char* v = std::getenv("QUILLOR_PAIRING_NETNS");
  return v ? v : "";
}

QJsonObject storedPhone(const QStringList& addresses, int port, const QString& name) {
  return {{"device_id", "PHONE-1"},
          {"display_name", name},
          {"public_key", ""},
          {"x25519_public_key", ""},
          {"addresses", QJsonArray::fromStringList(addresses)},
          {"port", port},
          {"paired_at", "2026-01-01T00:00:00Z"},
          {"last_seen", "2026-01-01T00:00:00Z"},
          {"is_active", true},
          {"shared_secret", ""}};
}

class PairingSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<PairingManager>(DeviceIdentity::loadOrCreate());
    manager_->loadPairedPhones();
  }

  // A view-model with fast waits, no Bonjour browsing and no datagram that
  // leaves loopback unless a test asks for it.
  PairingViewOptions fastOptions() {
    PairingViewOptions o;
    o.nowMs = [this] { return now_; };
    o.scanPollPauseMs = 5;
    o.dismissDelayMs = 30;
    o.bonjourWaitMs = 1;
    o.browseBonjour = false;
    o.discovery.interfaces = [] { return std::vector<quillor::NetInterface>{}; };
    o.discovery.globalBroadcast = false;
    o.discovery.udpPort = 9;  // nobody answers
    o.discovery.udpWaitMs = 50;
    return o;
  }

  std::unique_ptr<PairingViewModel> makeModel(PairingViewOptions o) {
    auto vm = std::make_unique<PairingViewModel>(
        *manager_,
        [this](const QString& a, qint64 p, const SavedChange&) {
          paired_.push_back({a, p});
        },
        std::move(o));
    QObject::connect(vm.get(), &PairingViewModel::dismissRequested, [this] { ++dismissed_; });
    return vm;
  }

  AppHome home_;
  std::unique_ptr<PairingManager> manager_;
  qint64 now_ = 1'800'000'000'000;
  std::vector<std::pair<QString, qint64>> paired_;
  int dismissed_ = 0;
};

TEST(PairingSheetRules, PortPinAndTimeTexts) {
  struct PortCase {
    QString text;
    std::optional<qint64> port;
  };
  for (const PortCase& c : std::vector<PortCase>{{"8435", 8435},
                                                 {"+8435", 8435},
                                                 {"08435", 8435},
                                                 {"99999", 99999},
                                                 {"", std::nullopt},
                                                 {"abc", std::nullopt},
                                                 {" 8435", std::nullopt},
                                                 {"84 35", std::nullopt},
                                                 {"0", std::nullopt},
                                                 {"-5", std::nullopt},
                                                 {"+", std::nullopt},
                                                 {"99999999999999999999", std::nullopt}}) {
    EXPECT_EQ(parsePortText(c.text), c.port) << c.text.toStdString();
  }
  EXPECT_EQ(filterPin("12a34b567"), "123456");
  EXPECT_EQ(filterPin("12345678"), "123456");
  // Numbers of other scripts count as well.
  EXPECT_EQ(filterPin(QString::fromUtf8("\u0661\u0662x3")), QString::fromUtf8("\u0661\u06623"));
  EXPECT_EQ(qrTimeString(300), "5:00");
  EXPECT_EQ(qrTimeString(75), "1:15");
  EXPECT_EQ(qrTimeString(5), "0:05");
  EXPECT_EQ(qrTimeString(0), "0:00");
}

TEST_F(PairingSheet, PinPairingFailuresThenSuccess) {
  PhoneSimProcess sim;
  auto vm = makeModel(fastOptions());
  vm->setSelectedTabIndex(1);
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));

  struct Case {
    const char* name;
    std::function<void()> setup;
    QString pin;
    QString portText;
    QString error;  // exact, or a prefix ending in ": "
  };
  const std::vector<Case> cases = {
      {"no PIN shown", [] {}, "123456", "",
       "Phone rejected pairing: no pairing PIN is shown on the phone"},
      {"wrong PIN", [&] { sim.showPin("123456"); }, "654321", "",
       "Phone rejected pairing: invalid PIN"},
      {"expired PIN",
       [&] {
         sim.control("POST", "pair/pin", {{"pin", "123456"}, {"ttlMs", 1}});
         QThread::msleep(20);
       },
       "123456", "", "Phone rejected pairing: PIN expired"},
      {"answer not JSON",
       [&] {
         sim.addRule({{"endpoint", "pair"}, {"status", 500}, {"body", "down"}, {"times", 1}});
       },
       "123456", "", "Invalid response from phone"},
      {"refusal without message",
       [&] {
         sim.addRule({{"endpoint", "pair"},
                      {"status", 503},
                      {"body", QJsonObject{{"ok", false}}},
                      {"times", 1}});
       },
       "123456", "", "Phone rejected pairing: HTTP 503"},
      {"nobody listening", [] {}, "123456", "1", "Network error: "},
      {"port above 65535", [] {}, "123456", "70000", "Invalid phone address"},
      {"bad port", [] {}, "123456", "80a", "Invalid port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    vm->setPortText(c.portText.isEmpty() ? QString::number(sim.port()) : c.portText);
    vm->setPin(c.pin);
    ASSERT_TRUE(vm->canPairPin());
    vm->startPinPairing();
    ASSERT_TRUE(pumpUntil([&] { return !vm->isPairing(); }));
    ASSERT_TRUE(vm->errorMessage().has_value());
    if (c.error.endsWith(": ")) {
      EXPECT_TRUE(vm->errorMessage()->startsWith(c.error)) << vm->errorText().toStdString();
    } else {
      EXPECT_EQ(*vm->errorMessage(), c.error);
    }
    EXPECT_FALSE(vm->pairingSuccess());
  }
  EXPECT_TRUE(paired_.empty());

  // Five digits cannot be sent; six typed with letters can.
  vm->setPortText(QString::number(sim.port()));
  vm->setPin("12a34");
  EXPECT_FALSE(vm->canPairPin());
  sim.showPin("246810");
  vm->setPin("24x6810");
  ASSERT_EQ(vm->pin(), "246810");
  vm->startPinPairing();
  EXPECT_TRUE(vm->isPairing());
  EXPECT_FALSE(vm->canPairPin());
  ASSERT_TRUE(pumpUntil([&] { return vm->pairingSuccess(); }));
  EXPECT_FALSE(vm->hasError());
  EXPECT_EQ(vm->pairedName(), "Simulated Phone");
  ASSERT_EQ(paired_.size(), 1u);
  EXPECT_EQ(paired_[0], std::make_pair(QString("127.0.0.1"), qint64(sim.port())));
  EXPECT_EQ(dismissed_, 0);
  ASSERT_TRUE(pumpUntil([&] { return dismissed_ == 1; }));
  EXPECT_EQ(manager_->pairedPhones().size(), 1u);
}

TEST_F(PairingSheet, QRWaitRefusedUntilScannedThenPaired) {
  PhoneSimProcess sim;
  auto vm = makeModel(fastOptions());
  vm->appear();
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  ASSERT_TRUE(vm->qrPayload().has_value());
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));
  // One attempt by the button: refused, the phone has not scanned yet.
  vm->startQRPairing();
  ASSERT_TRUE(pumpUntil([&] { return !vm->isPairing(); }));
  EXPECT_EQ(
      vm->errorText(),
      "Phone rejected pairing: QR code not scanned yet: no pre-authorization for this QR nonce");

  vm->startQRPolling();
  EXPECT_TRUE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(vm->hasError());
  ASSERT_TRUE(pumpUntil([&] { return vm->scanRequestCount() >= 4; }));
  EXPECT_TRUE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(vm->hasError());
  // Renewal during the wait: the wait goes on with the new code.
  vm->regenerateQR();
  const QJsonObject scan =
      sim.control("POST", "pair/scan", {{"payload", vm->qrPayloadText()}}).json();
  ASSERT_TRUE(scan["ok"].toBool()) << QJsonDocument(scan).toJson().toStdString();
  ASSERT_TRUE(pumpUntil([&] { return vm->pairingSuccess(); }));
  EXPECT_FALSE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(vm->hasError());
  ASSERT_EQ(paired_.size(), 1u);
  EXPECT_EQ(
      sim.control("GET", "pair").json()["pairing"].toObject()["lastPairing"].toObject()["viaQr"],
      QJsonValue(true));
  ASSERT_TRUE(pumpUntil([&] { return dismissed_ == 1; }));
}

TEST_F(PairingSheet, QRWaitEndings) {
  PhoneSimProcess sim;
  auto vm = makeModel(fastOptions());
  vm->regenerateQR();
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));

  // A refusal that is not about the scan ends the wait with its text.
  sim.addRule({{"endpoint", "pair"},
               {"times", 2},
               {"error", QJsonObject{{"code", "permission_denied"}, {"message", "expired"}}}});
  vm->startQRPolling();
  ASSERT_TRUE(pumpUntil([&] { return !vm->isWaitingForPhoneScan(); }));
  EXPECT_EQ(vm->errorText(), "Phone rejected pairing: expired");
  EXPECT_EQ(vm->scanRequestCount(), 1);
  sim.control("POST", "rules/clear");

  // "QR" in any letter case keeps it waiting; a hundred requests end it.
  sim.addRule(
      {{"endpoint", "pair"},
       {"error", QJsonObject{{"code", "permission_denied"}, {"message", "Scan the Qr first"}}}});
  vm->startQRPolling();
  ASSERT_TRUE(pumpUntil([&] { return !vm->isWaitingForPhoneScan(); }));
  EXPECT_EQ(vm->scanRequestCount(), 100);
  EXPECT_EQ(sim.requests("endpoint=pair").size(), 101);
  EXPECT_EQ(vm->errorText(),
            "Timed out waiting for phone to scan QR code. Try regenerating the QR.");
  sim.control("POST", "rules/clear");

  // Stop Waiting: no message; an unusable port starts nothing.
  vm->startQRPolling();
  ASSERT_TRUE(pumpUntil([&] { return vm->scanRequestCount() >= 2; }));
  vm->stopQRPolling();
  EXPECT_FALSE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(vm->hasError());
  pumpFor(100);
  EXPECT_FALSE(vm->hasError());
  vm->setPortText("84x");
  vm->startQRPolling();
  EXPECT_FALSE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(vm->hasError());

  // The phone goes away during the wait: the network error ends it.
  vm->setPortText(QString::number(sim.port()));
  vm->startQRPolling();
  ASSERT_TRUE(pumpUntil([&] { return vm->scanRequestCount() >= 2; }));
  vm->setAddress("127.0.0.1");
  vm->setPortText("1");  // the port of the wait stays the one read at its start
  ASSERT_TRUE(pumpUntil([&] { return vm->scanRequestCount() >= 3; }));
  EXPECT_TRUE(vm->isWaitingForPhoneScan());
  sim.addRule({{"endpoint", "pair"}, {"drop", true}});
  ASSERT_TRUE(pumpUntil([&] { return !vm->isWaitingForPhoneScan(); }));
  EXPECT_TRUE(vm->errorText().startsWith("Network error: ")) << vm->errorText().toStdString();
}

TEST_F(PairingSheet, CountdownFollowsTheWallClockAndRenews) {
  auto vm = makeModel(fastOptions());
  vm->appear();
  EXPECT_TRUE(vm->isCountdownRunning());
  EXPECT_EQ(vm->qrTimeText(), "5:00");
  const QString first = vm->qrPayloadText();
  now_ += 240'000;
  vm->countdownTick();
  EXPECT_EQ(vm->qrTimeText(), "1:00");
  now_ += 1'000;
  vm->countdownTick();
  EXPECT_EQ(vm->qrSecondsRemaining(), 59);
  // A late tick shows the clock's value, not one less than before.
  now_ += 10'900;
  vm->countdownTick();
  EXPECT_EQ(vm->qrTimeText(), "0:49");
  vm->setPortText("x");
  vm->startPinPairing();
  ASSERT_EQ(vm->errorText(), "Invalid port number");
  now_ += 49'000;
  vm->countdownTick();
  EXPECT_EQ(vm->qrTimeText(), "5:00");
  EXPECT_NE(vm->qrPayloadText(), first);
  EXPECT_EQ(*vm->qrGeneratedAtMs(), now_);
  EXPECT_FALSE(vm->hasError());
  EXPECT_EQ(vm->qrPayloadText(), vm->qrPayloadText());
  vm->disappear();
  EXPECT_FALSE(vm->isCountdownRunning());
}

TEST_F(PairingSheet, ClosingDuringPairingMakesLateAnswersChangeNothing) {
  PhoneSimProcess sim;
  sim.showPin("135790");
  sim.addRule({{"endpoint", "pair"}, {"delayMs", 300}, {"times", 1}});
  auto vm = makeModel(fastOptions());
  vm->setSelectedTabIndex(1);
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));
  vm->setPin("135790");
  vm->startPinPairing();
  vm->disappear();
  EXPECT_FALSE(vm->isPairing());
  pumpUntil([&] { return sim.requests("endpoint=pair").size() == 1; });
  pumpFor(600);
  EXPECT_FALSE(vm->pairingSuccess());
  EXPECT_FALSE(vm->hasError());
  EXPECT_TRUE(paired_.empty());
  EXPECT_EQ(dismissed_, 0);

  // A sheet destroyed while its pairing and its scan wait run: the answers
  // reach nobody.
  sim.addRule({{"endpoint", "pair"}, {"delayMs", 200}});
  auto gone = makeModel(fastOptions());
  gone->regenerateQR();
  gone->setAddress("127.0.0.1");
  gone->setPortText(QString::number(sim.port()));
  gone->startQRPolling();
  gone->setPin("135790");
  gone->startPinPairing();
  pumpFor(50);
  gone.reset();
  pumpFor(600);
  EXPECT_TRUE(paired_.empty());
}

TEST_F(PairingSheet, BonjourListingTakenOverOnlyWhenItFits) {
  auto vm = makeModel(fastOptions());
  vm->regenerateQR();
  vm->setSelectedTabIndex(1);  // no scan wait on the PIN tab
  DiscoveredPhone phone{"ABCDEF12", "Kitchen Phone", "127.0.0.5", 9123, true};

  vm->setAddress("127.0.0.9");
  vm->bonjourBrowser().upsert(phone);
  EXPECT_EQ(vm->portText(), "8435");
  EXPECT_FALSE(vm->hasDiscoveredName());

  vm->setAddress("127.0.0.5");
  vm->bonjourBrowser().upsert(phone);
  EXPECT_EQ(vm->portText(), "9123");
  EXPECT_EQ(vm->discoveredNameText(), "Kitchen Phone");
  EXPECT_TRUE(vm->discoveredViaBonjour());
  EXPECT_FALSE(vm->isWaitingForPhoneScan());

  // While a pairing runs nothing is taken over.
  vm->setAddress("");
  vm->setPin("111111");
  vm->setAddress("127.0.0.5");
  vm->setPortText("1");
  vm->startPinPairing();
  ASSERT_TRUE(vm->isPairing());
  vm->bonjourBrowser().upsert({"ABCDEF12", "Renamed", "127.0.0.5", 9200, true});
  EXPECT_EQ(vm->portText(), "1");
  pumpUntil([&] { return !vm->isPairing(); });

  // Nor after the sheet closed.
  vm->disappear();
  vm->bonjourBrowser().upsert({"ABCDEF12", "Renamed", "127.0.0.5", 9300, true});
  EXPECT_EQ(vm->portText(), "1");
}

TEST_F(PairingSheet, SearchTakesBonjourFirstThenUdpThenTheProbe) {
  PhoneSimProcess sim({"--host", "127.0.0.1", "--discovery-port", "0"});
  {
    // A phone listed by the browser: taken from there, no datagram sent.
    auto vm = makeModel(fastOptions());
    vm->bonjourBrowser().upsert({"ID", "Listed Phone", "127.0.0.1", 8435, true});
    vm->appear();
    ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
    EXPECT_EQ(vm->address(), "127.0.0.1");
    EXPECT_TRUE(vm->discoveredViaBonjour());
    EXPECT_EQ(sim.requests("endpoint=discovery").size(), 0);
    vm->disappear();
  }
  // UDP: the datagram goes to the stored address; the answer's sender and
  // port fill the fields, and the QR tab starts waiting for the scan.
  home_.writeConfig(
      QJsonObject{{"paired_phones", QJsonArray{storedPhone({"127.0.0.1"}, 1, "Old")}}});
  {
    auto o = fastOptions();
    o.discovery.udpPort = quint16(sim.discoveryPort());
    auto vm = makeModel(o);
    vm->appear();
    ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
    EXPECT_EQ(vm->address(), "127.0.0.1");
    EXPECT_EQ(vm->portText(), QString::number(sim.port()));
    EXPECT_FALSE(vm->hasDiscoveredName());
    EXPECT_FALSE(vm->discoveredViaBonjour());
    EXPECT_TRUE(vm->isWaitingForPhoneScan());
    vm->disappear();
  }
  // No UDP answer: the probe walks the stored addresses; a public one is
  // never dialled, the loopback one answers (any status counts). The stored
  // public address gets the discovery datagram, so only where nothing leaves.
  if (ownNetns().empty()) GTEST_SKIP() << "needs a network namespace of its own";
  sim.addRule({{"endpoint", "tools/call"}, {"status", 401}, {"body", "no"}});
  home_.writeConfig(QJsonObject{
      {"paired_phones",
       QJsonArray{storedPhone({"203.0.113.9", "127.0.0.1"}, sim.port(), "Stored Phone")}}});
  {
    auto vm = makeModel(fastOptions());
    vm->setSelectedTabIndex(1);
    vm->appear();
    ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
    EXPECT_EQ(vm->address(), "127.0.0.1");
    EXPECT_EQ(vm->portText(), QString::number(sim.port()));
    EXPECT_EQ(vm->discoveredNameText(), "Stored Phone");
    EXPECT_FALSE(vm->isWaitingForPhoneScan());
    EXPECT_EQ(sim.requests("endpoint=tools/call").size(), 1);
  }
  // A typed address: no search at all.
  {
    auto vm = makeModel(fastOptions());
    vm->setAddress("127.0.0.7");
    vm->appear();
    EXPECT_FALSE(vm->isDiscovering());
  }
}

TEST(PhoneProbe, OnlyPrivateSharedAndLoopbackAddresses) {
  for (const char* a :
       {"10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.100", "100.64.0.1", "127.0.0.1"}) {
    EXPECT_TRUE(isProbeableAddress(a)) << a;
  }
  for (const char* a : {"8.8.8.8", "172.32.0.1", "192.169.0.1", "phone.local", "", "::1"}) {
    EXPECT_FALSE(isProbeableAddress(a)) << a;
  }
}

TEST(PhoneUdpDiscovery, TargetsAndReplies) {
  Config config = Config::defaults();
  config.pairedPhones.push_back({});
  config.pairedPhones[0].addresses = {"192.168.1.20", "10.0.0.5"};
  const std::vector<quillor::NetInterface> interfaces = {
      {"lo", true, true, {{"127.0.0.1", "255.0.0.0"}}},
      {"en0", true, false, {{"192.168.1.9", "255.255.255.0"}, {"fe80::1", "ffff:ffff::"}}},
      {"en1", false, false, {{"10.1.2.3", "255.255.0.0"}}}};
  EXPECT_EQ(udpDiscoveryTargets(config, interfaces),
            QStringList(
                {"192.168.1.20", "10.0.0.5", "192.168.1.255", "10.1.255.255", "255.255.255.255"}));

  struct Case {
    QByteArray datagram;
    std::optional<DiscoveryResult> result;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"service":"quillor","port":8435})", DiscoveryResult{"192.0.2.7", 8435, {}}},
           {R"({"service":"quillor","port":1,"displayName":"Pad"})",
            DiscoveryResult{"192.0.2.7", 1, "Pad"}},
           {R"({"service":"quillor","port":65535})", DiscoveryResult{"192.0.2.7", 65535, {}}},
           {R"({"service":"quillor","port":0,"displayName":"Pad"})", std::nullopt},
           {R"({"service":"quillor","port":-8435})", std::nullopt},
           {R"({"service":"quillor","port":65536})", std::nullopt},
           {R"({"service":"quillor","port":4294975731})", std::nullopt},
           {R"({"service":"quillor","port":1e300})", std::nullopt},
           {R"({"service":"quillor","port":8435,"displayName":7})",
            DiscoveryResult{"192.0.2.7", 8435, {}}},
           {R"({"service":"tolva","port":8435})", std::nullopt},
           {R"({"service":"quillor"})", std::nullopt},
           {R"({"service":"quillor","port":"8435"})", std::nullopt},
           {R"({"service":"quillor","port":84.5})", std::nullopt},
           {"quillor", std::nullopt},
           {"[]", std::nullopt}}) {
    EXPECT_EQ(parseDiscoveryReply(c.datagram, "192.0.2.7"), c.result) << c.datagram.toStdString();
  }
}

// In the test's own network namespace: the datagram reaches the phone by the
// dummy link's broadcast address, and the sender's address comes back.
TEST_F(PairingSheet, UdpBroadcastInOwnNamespace) {
  if (ownNetns() != "veth") GTEST_SKIP() << "needs a network namespace of its own with a veth link";
  PhoneSimProcess sim({"--host", "0.0.0.0", "--allow-any-host", "--discovery-port", "8434"});
  ASSERT_EQ(sim.discoveryPort(), 8434);
  auto o = fastOptions();
  o.discovery = {};  // the system's interfaces, port 8434, 255.255.255.255 too
  auto vm = makeModel(o);
  vm->appear();
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  EXPECT_EQ(vm->address(), "192.0.2.1");
  EXPECT_EQ(vm->portText(), QString::number(sim.port()));
  const QJsonArray udp = sim.requests("endpoint=discovery");
  ASSERT_GE(udp.size(), 1);
  EXPECT_EQ(udp[0].toObject()["rawBody"].toString(), "quillor-discover");
}

// ---- the window ----

QString zbar(const QString& png) {
  QProcess p;
  p.start("zbarimg", {"--quiet", "--raw", "-Sdisable", "-Sqrcode.enable", png});
  p.waitForFinished(quillor::testing::kPeerWaitMs);
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The texts that `root` shows: those of its visible items.
QStringList visibleTexts(QQuickItem* root) {
  QStringList texts;
  const std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    if (item->inherits("QQuickText")) texts << item->property("text").toString();
    for (QQuickItem* child : item->childItems()) walk(child);
  };
  walk(root);
  return texts;
}

void typeText(QWindow& window, const char* text) {
  for (const char* c = text; *c; ++c) QTest::keyClick(&window, *c);
}

class PairingWindowTest : public PairingSheet {
 protected:
  QString shoot(PairingWindow& w, const QString& name) {
    return testing::saveShot(w, QStringLiteral(QUILLOR_ARTEFACT_DIR), name);
  }
  // Shows the sheet and waits until it is the active window.
  static void showActive(PairingWindow& w) {
    w.show();
    w.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w, quillor::testing::kPeerWaitMs));
  }
  // The visible busy indicator named `name` turns.
  void expectTurning(PairingWindow& w, const char* name) {
    const QList<QQuickItem*> found = testing::findItems(w.rootObject(), QLatin1String(name));
    ASSERT_EQ(found.size(), 1) << name;
    EXPECT_TRUE(testing::movesWithin(w, *found[0])) << name;
  }

  // The sheet's middle, which scrolls between its title and its buttons.
  struct Middle {
    QQuickItem* view = nullptr;  // its flickable
    qreal contentY() const { return view->property("contentY").toReal(); }
    // Scrolled to its end.
    qreal bottom() const {
      return std::max(0.0, view->property("contentHeight").toReal() - view->height());
    }
    void scrollTo(qreal y) const { view->setProperty("contentY", y); }
    // Whether `item` shows whole in it.
    bool shows(const QQuickItem* item) const {
      const QRectF r = item->mapRectToItem(view, {0, 0, item->width(), item->height()});
      return item->isVisible() && item->height() > 0 && r.top() >= -0.5 &&
             r.bottom() <= view->height() + 0.5;
    }
    // Whether `item` comes into view, placed by the layout below the part
    // that showed before the view moved.
    ::testing::AssertionResult comesIntoView(const QQuickItem* item) const {
      if (pumpUntil([&] { return item->y() > view->height() && shows(item); })) {
        return ::testing::AssertionSuccess();
      }
      return ::testing::AssertionFailure()
             << item->objectName().toStdString() << " at " << item->y() << " in the content, "
             << view->height() << " of it shown, scrolled by " << contentY();
    }
  };
  static Middle middleOf(PairingWindow& w) {
    auto* scroll = w.rootObject()->findChild<QQuickItem*>("sheetScroll");
    EXPECT_NE(scroll, nullptr);
    return {scroll != nullptr ? scroll->property("contentItem").value<QQuickItem*>() : nullptr};
  }
  // The title and both buttons lie inside the sheet.
  static void expectTitleAndButtonsInView(PairingWindow& w) {
    for (const char* name : {"sheetTitle", "cancelButton", "primaryButton"}) {
      auto* item = w.rootObject()->findChild<QQuickItem*>(name);
      ASSERT_NE(item, nullptr);
      const QRectF r = item->mapRectToScene({0, 0, item->width(), item->height()});
      EXPECT_TRUE(r.top() >= 0 && r.bottom() <= w.height()) << name;
    }
  }
};

// Each state whose spinner the test looks at lasts until the spinner has
// been seen to turn, however busy the machine: the search while the Bonjour
// list stays empty, the scan wait between its requests, the PIN pairing
// while the phone is frozen.
TEST_F(PairingWindowTest, EveryStateOnScreenWithKeysAndTheCodeReadBack) {
  PhoneSimProcess sim;
  {
    // A sheet whose search looks at the Bonjour list for as long as a peer
    // may take.
    auto o = fastOptions();
    o.bonjourWaitMs = quillor::testing::kPeerWaitMs;
    auto searching = makeModel(o);
    PairingWindow window(*searching);
    ASSERT_NO_FATAL_FAILURE(showActive(window));
    EXPECT_TRUE(searching->isDiscovering());
    expectTurning(window, "searchingSpinner");
    shoot(window, "01-qr-searching");
    window.hide();
    EXPECT_FALSE(searching->isDiscovering());
  }

  auto o = fastOptions();
  o.dismissDelayMs = 400;
  o.bonjourWaitMs = 200;
  // The scan wait's requests, a peer's wait apart: it outlasts the check.
  o.scanPollPauseMs = quillor::testing::kPeerWaitMs / PairingViewModel::kMaxScanRequests;
  auto vm = makeModel(o);
  PairingWindow window(*vm);
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  // The code on screen is the payload, and its signature holds for the phone.
  const QString decoded = zbar(shoot(window, "02-qr-not-found"));
  ASSERT_EQ(decoded, vm->qrPayloadText());

  // Return with an empty address does nothing.
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_FALSE(vm->isPairing());

  vm->bonjourBrowser().upsert({"SIM", "Simulated Phone", "127.0.0.1", sim.port(), true});
  ASSERT_TRUE(vm->isWaitingForPhoneScan());
  now_ += 241'000;
  vm->countdownTick();
  expectTurning(window, "waitingSpinner");
  shoot(window, "03-qr-found-waiting-red-countdown");

  vm->stopQRPolling();
  sim.addRule({{"endpoint", "pair"},
               {"times", 1},
               {"error", QJsonObject{{"code", "permission_denied"}, {"message", "expired"}}}});
  QTest::keyClick(&window, Qt::Key_Return);  // "Pair via QR"
  ASSERT_TRUE(pumpUntil([&] { return vm->hasError(); }));
  shoot(window, "04-qr-error");

  vm->setSelectedTabIndex(1);
  // Typed into the field: letters are dropped as they come.
  auto* pinField = window.rootObject()->findChild<QQuickItem*>("pinField");
  ASSERT_NE(pinField, nullptr);
  pinField->forceActiveFocus();
  typeText(window, "12a34");
  EXPECT_EQ(vm->pin(), "1234");
  EXPECT_EQ(pinField->property("text").toString(), "1234");
  QTest::keyClick(&window, Qt::Key_5);
  QTest::keyClick(&window, Qt::Key_Return);
  EXPECT_FALSE(vm->isPairing());
  shoot(window, "05-pin-five-digits");
  sim.showPin("123456");
  typeText(window, "6b78");
  EXPECT_EQ(pinField->property("text").toString(), "123456");
  ASSERT_EQ(vm->pin(), "123456");
  {
    // The phone holds its answer until the spinner has been seen.
    sim.freeze();
    const auto thaw = qScopeGuard([&] { sim.thaw(); });
    QTest::keyClick(&window, Qt::Key_Return);
    ASSERT_TRUE(vm->isPairing());
    expectTurning(window, "pairingSpinner");
    shoot(window, "06-pin-pairing");
  }
  ASSERT_TRUE(pumpUntil([&] { return vm->pairingSuccess(); }));
  shoot(window, "07-pin-paired");
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  EXPECT_EQ(paired_.size(), 1u);
  EXPECT_FALSE(vm->isCountdownRunning());

  // Escape closes a sheet shown again, and stops its wait.
  window.show();
  window.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window, quillor::testing::kPeerWaitMs));
  EXPECT_TRUE(vm->isCountdownRunning());
  vm->setSelectedTabIndex(0);
  shoot(window, "08-shown-again");
  QTest::keyClick(&window, Qt::Key_Escape);
  ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
  EXPECT_FALSE(vm->isCountdownRunning());
  EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
}

// With a config file that cannot be saved, a pairing fails before anything
// reaches the phone, by the button and by the scan wait, and the window says
// which file and why.
TEST_F(PairingWindowTest, UnusableConfigFileRefusesThePairingBeforeAnythingIsSent) {
  PhoneSimProcess sim;
  sim.showPin("123456");
  auto vm = makeModel(fastOptions());
  PairingWindow window(*vm);
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));
  vm->setPin("123456");
  auto* errorLabel = window.rootObject()->findChild<QQuickItem*>("errorLabel");
  ASSERT_NE(errorLabel, nullptr);

  for (const testing::BrokenConfig& broken : testing::brokenConfigs()) {
    SCOPED_TRACE(broken.name);
    home_.writeConfig(broken);
    const QString expected = "Cannot pair: " + Config::checkSavable().error().text() +
                             ", so the pairing cannot be saved. Fix or remove the file, then "
                             "pair again.";
    EXPECT_TRUE(expected.contains(QString::fromStdString(home_.configPath())));

    vm->setSelectedTabIndex(1);
    ASSERT_TRUE(vm->canPairPin());
    QTest::keyClick(&window, Qt::Key_Return);  // "Pair"
    ASSERT_TRUE(pumpUntil([&] { return !vm->isPairing(); }));
    EXPECT_EQ(vm->errorText(), expected);
    EXPECT_FALSE(vm->pairingSuccess());
    pumpFor(100);
    EXPECT_TRUE(errorLabel->isVisible());
    EXPECT_EQ(errorLabel->property("text").toString(), expected);
    shoot(window, QStringLiteral("refused-") + QString::fromLatin1(broken.name).replace(' ', '-'));

    // The scan wait ends at its first request, with the same words. (The
    // phone listed by Bonjour starts the first one, and its "Found" line
    // stays.)
    vm->setSelectedTabIndex(0);
    if (vm->hasDiscoveredName()) {
      vm->startQRPolling();
    } else {
      vm->bonjourBrowser().upsert({"SIM", "Simulated Phone", "127.0.0.1", sim.port(), true});
    }
    ASSERT_TRUE(pumpUntil([&] { return !vm->isWaitingForPhoneScan(); }));
    EXPECT_EQ(vm->scanRequestCount(), 1);
    EXPECT_EQ(vm->errorText(), expected);
    // On the QR tab, the tallest, the message of several lines still leaves
    // the 24-point margin under the buttons: the sheet grows for it. The
    // window's resize and the layout come in later passes of the loop.
    const auto marginUnder = [&](const char* name) {
      auto* button = window.rootObject()->findChild<QQuickItem*>(name);
      return button == nullptr ? -1.0
                               : window.height() - button->mapToScene({0, button->height()}).y();
    };
    pumpUntil([&] {
      return std::abs(marginUnder("cancelButton") - 24) <= 1 &&
             std::abs(marginUnder("primaryButton") - 24) <= 1;
    });
    EXPECT_GE(errorLabel->property("lineCount").toInt(), 3);
    for (const char* name : {"cancelButton", "primaryButton"}) {
      ASSERT_NE(window.rootObject()->findChild<QQuickItem*>(name), nullptr);
      EXPECT_NEAR(marginUnder(name), 24, 1) << name;
    }
    const QQuickItem* tabPicker = window.rootObject()->findChild<QQuickItem*>("methodPicker");
    EXPECT_GE(errorLabel->mapToScene({0, 0}).y(), tabPicker->mapToScene({0, 0}).y());
    EXPECT_EQ(window.width(), 500);
    EXPECT_GE(window.height(), 600);
    shoot(window,
          QStringLiteral("refused-qr-") + QString::fromLatin1(broken.name).replace(' ', '-'));

    EXPECT_EQ(sim.requests("endpoint=pair").size(), 0) << "nothing reached the phone";
    EXPECT_TRUE(home_.configIs(broken));
  }
  EXPECT_TRUE(paired_.empty());
  EXPECT_EQ(dismissed_, 0);
  EXPECT_TRUE(manager_->pairedPhones().empty());
  EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
}

// Openbox, as the run command has it, on the test's display: windows get a
// frame with a title bar, and its margins keep the bottom `reservedBelow`
// pixels of the screen out of the free area that windows are placed in, as
// a panel or a dock would.
class WindowManager {
 public:
  explicit WindowManager(int reservedBelow) {
    const QString rc = dir_.filePath("rc.xml");
    QFile f(rc);
    if (f.open(QIODevice::WriteOnly)) {
      f.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                             "  <margins><top>0</top><bottom>%1</bottom>"
                             "<left>0</left><right>0</right></margins>\n"
                             "</openbox_config>\n")
                  .arg(reservedBelow)
                  .toUtf8());
    }
    proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    proc_.start("openbox", {"--sm-disable", "--config-file", rc});
  }
  // Also takes away what it left on the root window (the mark of a window
  // manager and the free area), so that the next one is not taken to manage
  // the display before it does, and waits until Qt sees the whole screen
  // free again.
  ~WindowManager() {
    proc_.terminate();
    if (!proc_.waitForFinished(30000)) proc_.kill();
    proc_.waitForFinished();
    for (const char* property : {"_NET_SUPPORTING_WM_CHECK", "_NET_WORKAREA"}) {
      QProcess::execute("xprop", {"-root", "-remove", property});
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    pumpUntil([&] { return screen->availableGeometry() == screen->geometry(); });
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  /// Whether it manages the display, and Qt sees the free area it leaves.
  bool waitManaging(int freeHeight) {
    return pumpUntil([&] {
             if (proc_.state() == QProcess::NotRunning) return true;
             QProcess p;
             p.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
             p.waitForFinished(quillor::testing::kPeerWaitMs);
             return p.readAllStandardOutput().contains("window id") &&
                    QGuiApplication::primaryScreen()->availableGeometry().height() == freeHeight;
           }) &&
           proc_.state() == QProcess::Running;
  }

 private:
  QTemporaryDir dir_;
  QProcess proc_;
};

// Whatever answers at the typed address may refuse with a message of any
// length. Here some 3,000 characters, on the QR tab (the tallest) of a
// sheet framed by a window manager on a screen whose free area is shorter
// than the sheet: the message is cut to a readable length, the sheet fits
// the free area with its frame, its title and both buttons stay in view,
// and its middle scrolls, with its scroll bar showing, down to the end of
// the message.
TEST_F(PairingWindowTest, APeersLongRefusalLeavesTheSheetOnTheScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const int freeHeight = 450;
  WindowManager wm(screen.height() - freeHeight);
  ASSERT_TRUE(wm.waitManaging(freeHeight));
  PhoneSimProcess sim;
  const QString refusal =
      QString("This phone does not take pairing requests from here. ").repeated(60).trimmed();
  ASSERT_GT(refusal.size(), 3000);
  sim.addRule({{"endpoint", "pair"},
               {"status", 403},
               {"error", QJsonObject{{"code", "permission_denied"}, {"message", refusal}}}});
  auto vm = makeModel(fastOptions());
  PairingWindow window(*vm);
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));
  QTest::keyClick(&window, Qt::Key_Return);  // "Pair via QR"
  ASSERT_TRUE(pumpUntil([&] { return vm->hasError(); }));

  const QString shown = vm->errorText();
  EXPECT_EQ(shown, "Phone rejected pairing: " + readableExcerpt(refusal));
  EXPECT_LE(shown.size(), 30 + kReadableMessageChars);
  EXPECT_TRUE(shown.endsWith(QChar(0x2026)));
  QQuickItem* root = window.rootObject();
  auto* errorLabel = root->findChild<QQuickItem*>("errorLabel");
  ASSERT_NE(errorLabel, nullptr);
  EXPECT_EQ(errorLabel->property("text").toString(), shown);
  auto* scroll = root->findChild<QQuickItem*>("sheetScroll");
  ASSERT_NE(scroll, nullptr);
  auto* flickable = scroll->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(flickable, nullptr);
  auto* scrolled = flickable->property("contentItem").value<QQuickItem*>();
  // The view takes the message in a later pass of the loop.
  ASSERT_TRUE(pumpUntil([&] {
    const QRectF r = errorLabel->mapRectToItem(scrolled, {0, 0, errorLabel->width(), 1});
    return errorLabel->isVisible() && errorLabel->height() > 20 &&
           flickable->property("contentHeight").toReal() >= r.top() + errorLabel->height();
  }));
  pumpFor(150);

  // The sheet wants more height than the free area has: it takes the free
  // area, frame and all, and no more.
  const QRect room = window.screen()->availableGeometry();
  ASSERT_EQ(room.height(), freeHeight);
  ASSERT_TRUE(pumpUntil([&] { return room.contains(window.frameGeometry()); }, 5000))
      << "frame " << window.frameGeometry().y() << "+" << window.frameGeometry().height();
  EXPECT_GT(window.frameMargins().top(), 0) << "a title bar";
  EXPECT_GT(root->implicitHeight(), window.height());
  const auto inView = [&](const char* name) {
    auto* item = root->findChild<QQuickItem*>(name);
    if (item == nullptr || !item->isVisible()) return false;
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    return r.top() >= 0 && r.bottom() <= window.height() && r.left() >= 0 &&
           r.right() <= window.width();
  };
  for (const char* name : {"sheetTitle", "methodPicker", "cancelButton", "primaryButton"}) {
    EXPECT_TRUE(inView(name)) << name;
  }

  // The middle scrolls, and says so; at its end the whole message shows.
  const qreal contentHeight = flickable->property("contentHeight").toReal();
  EXPECT_GT(contentHeight, flickable->height());
  QQuickItem* bar = testing::findItem(scroll, "verticalScrollBar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isVisible());
  auto* handle = bar->property("contentItem").value<QQuickItem*>();
  ASSERT_NE(handle, nullptr);
  EXPECT_GT(handle->opacity(), 0.5) << "shown before any scrolling";
  const QImage screenBefore = window.screen()->grabWindow(0).toImage();
  ASSERT_FALSE(screenBefore.isNull());
  QDir().mkpath(QStringLiteral(QUILLOR_ARTEFACT_DIR));
  EXPECT_TRUE(screenBefore.save(QStringLiteral(QUILLOR_ARTEFACT_DIR) +
                                "/long-refusal-screen-with-little-room.png"));
  flickable->setProperty("contentY", contentHeight - flickable->height());
  pumpFor(150);
  const QRectF label =
      errorLabel->mapRectToItem(scroll, QRectF(0, 0, errorLabel->width(), errorLabel->height()));
  EXPECT_GE(label.top(), 0);
  EXPECT_LE(label.bottom(), scroll->height());
  EXPECT_TRUE(inView("cancelButton"));
  shoot(window, "long-refusal-scrolled-to-its-end");
  EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
}

// A refusal lands below the part of the sheet that a small screen shows (a
// free area of 420 pixels, the QR tab): the middle scrolls to it as it
// comes, by the button and at the end of a scan wait, and stays where the
// reader then scrolls it.
TEST_F(PairingWindowTest, ANewMessageComesIntoViewOnASmallScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const int freeHeight = 420;
  WindowManager wm(screen.height() - freeHeight);
  ASSERT_TRUE(wm.waitManaging(freeHeight));
  PhoneSimProcess sim;
  auto vm = makeModel(fastOptions());
  PairingWindow window(*vm);
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  vm->setAddress("127.0.0.1");
  vm->setPortText(QString::number(sim.port()));
  auto* errorLabel = window.rootObject()->findChild<QQuickItem*>("errorLabel");
  ASSERT_NE(errorLabel, nullptr);
  const Middle middle = middleOf(window);
  ASSERT_NE(middle.view, nullptr);

  const struct {
    const char* name;
    std::function<void()> refuse;
    QString message;
  } cases[] = {
      {"pair-via-qr-before-the-scan", [&] { QTest::keyClick(&window, Qt::Key_Return); },
       "Phone rejected pairing: QR code not scanned yet: no pre-authorization for this QR "
       "nonce"},
      {"scan-wait-refused",
       [&] {
         sim.addRule(
             {{"endpoint", "pair"},
              {"times", 1},
              {"error", QJsonObject{{"code", "permission_denied"}, {"message", "expired"}}}});
         vm->startQRPolling();
       },
       "Phone rejected pairing: expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    middle.scrollTo(0);
    pumpFor(100);
    c.refuse();
    ASSERT_TRUE(pumpUntil([&] { return vm->errorText() == c.message; }))
        << vm->errorText().toStdString();
    ASSERT_TRUE(middle.comesIntoView(errorLabel));
    EXPECT_GT(middle.contentY(), 0);
    EXPECT_LE(window.frameGeometry().height(), freeHeight);
    expectTitleAndButtonsInView(window);
    shoot(window, QStringLiteral("small-screen-%1").arg(QLatin1String(c.name)));
  }

  // The reader scrolls back to the code: the view stays there.
  middle.scrollTo(0);
  pumpFor(300);
  EXPECT_EQ(middle.contentY(), 0);
  EXPECT_FALSE(middle.shows(errorLabel));
  EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
}

// The wait for the phone's scan on a screen with little room: the sheet as
// high as a free area of 420 pixels (its middle shorter than the QR code
// with a line under it) and of 560. When the wait begins (the phone found on
// the network), wherever the reader had scrolled, the QR code shows whole,
// and the waiting line with it, beside the code or under it; the code read
// back from the screen is the payload. The title and the buttons stay in
// view. The line belongs to the QR tab: the PIN tab does not show it. The
// view then stays where the reader scrolls it while the wait goes on.
TEST_F(PairingWindowTest, TheScanWaitKeepsTheCodeWholeInViewOnASmallScreen) {
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  for (const int freeHeight : {420, 560}) {
    SCOPED_TRACE(::testing::Message() << "free height " << freeHeight);
    WindowManager wm(screen.height() - freeHeight);
    ASSERT_TRUE(wm.waitManaging(freeHeight));
    PhoneSimProcess sim;
    auto o = fastOptions();
    o.scanPollPauseMs = 3000;  // the wait outlasts every check below
    auto vm = makeModel(o);
    PairingWindow window(*vm);
    ASSERT_NO_FATAL_FAILURE(showActive(window));
    ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
    QQuickItem* root = window.rootObject();
    auto* waitingRow = root->findChild<QQuickItem*>("waitingRow");
    auto* code = root->findChild<QQuickItem*>("qrCodeBox");
    auto* addressField = testing::findItems(root, "addressField").value(0);
    ASSERT_TRUE(waitingRow && code && addressField);
    const Middle middle = middleOf(window);
    ASSERT_NE(middle.view, nullptr);
    EXPECT_FALSE(vm->isWaitingForPhoneScan());
    // The reader has scrolled down to the address fields.
    middle.scrollTo(middle.bottom());
    ASSERT_TRUE(pumpUntil([&] { return middle.shows(addressField); }));

    vm->bonjourBrowser().upsert({"SIM", "Simulated Phone", "127.0.0.1", sim.port(), true});
    ASSERT_TRUE(vm->isWaitingForPhoneScan());
    EXPECT_TRUE(pumpUntil([&] { return middle.shows(code) && middle.shows(waitingRow); }))
        << "code from " << code->mapToItem(middle.view, {0, 0}).y() << ", waiting line from "
        << waitingRow->mapToItem(middle.view, {0, 0}).y() << ", " << middle.view->height()
        << " shown";
    pumpFor(300);  // and stay so
    EXPECT_TRUE(middle.shows(code) && middle.shows(waitingRow));
    const QRectF c = code->mapRectToScene({0, 0, code->width(), code->height()});
    const QRectF w = waitingRow->mapRectToScene({0, 0, waitingRow->width(), waitingRow->height()});
    EXPECT_TRUE(w.left() >= c.right() || w.top() >= c.bottom()) << "the waiting line over the code";
    EXPECT_LE(window.frameGeometry().height(), freeHeight);
    expectTitleAndButtonsInView(window);
    const QString shot = shoot(window, QStringLiteral("small-screen-%1-scan-wait").arg(freeHeight));
    EXPECT_EQ(zbar(shot), vm->qrPayloadText());

    // The PIN tab: no word of a scan, while the wait goes on.
    vm->setSelectedTabIndex(int(PairingTab::pin));
    pumpFor(150);
    EXPECT_TRUE(vm->isWaitingForPhoneScan());
    EXPECT_FALSE(waitingRow->isVisible());
    for (const QString& text : visibleTexts(root)) {
      EXPECT_FALSE(text.contains("scan", Qt::CaseInsensitive)) << text.toStdString();
    }
    shoot(window, QStringLiteral("small-screen-%1-scan-wait-pin-tab").arg(freeHeight));
    vm->setSelectedTabIndex(int(PairingTab::qr));
    pumpFor(150);
    EXPECT_TRUE(waitingRow->isVisible());

    // The reader scrolls down: the view stays there while the wait goes on.
    middle.scrollTo(middle.bottom());
    pumpFor(300);
    EXPECT_TRUE(vm->isWaitingForPhoneScan());
    EXPECT_TRUE(middle.shows(addressField));
    EXPECT_FALSE(middle.shows(code));
    EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
  }
}

// A PIN pairing while the scan wait runs: once paired, the sheet shows only
// that, "Paired with ...", for the moment before it closes; the wait ends
// with it and sends no more requests (one may be under way).
TEST_F(PairingWindowTest, APinPairingDuringTheScanWaitShowsOnlyThePairing) {
  PhoneSimProcess sim;
  auto o = fastOptions();
  o.scanPollPauseMs = 50;
  o.dismissDelayMs = 1500;
  auto vm = makeModel(o);
  PairingWindow window(*vm);
  ASSERT_NO_FATAL_FAILURE(showActive(window));
  ASSERT_TRUE(pumpUntil([&] { return !vm->isDiscovering(); }));
  vm->bonjourBrowser().upsert({"SIM", "Simulated Phone", "127.0.0.1", sim.port(), true});
  ASSERT_TRUE(vm->isWaitingForPhoneScan());
  ASSERT_TRUE(pumpUntil([&] { return vm->scanRequestCount() >= 2; }));
  // Both states at once, as the view-model publishes them.
  bool waitingWhilePaired = false;
  QObject::connect(vm.get(), &PairingViewModel::changed, [&] {
    waitingWhilePaired |= vm->pairingSuccess() && vm->isWaitingForPhoneScan();
  });

  vm->setSelectedTabIndex(1);
  sim.showPin("112358");
  auto* pinField = window.rootObject()->findChild<QQuickItem*>("pinField");
  ASSERT_NE(pinField, nullptr);
  pinField->forceActiveFocus();
  typeText(window, "112358");
  QTest::keyClick(&window, Qt::Key_Return);  // "Pair"
  ASSERT_TRUE(pumpUntil([&] { return vm->pairingSuccess(); }));
  EXPECT_FALSE(vm->isWaitingForPhoneScan());
  EXPECT_FALSE(waitingWhilePaired);
  const qsizetype requests = sim.requests("endpoint=pair").size();
  pumpFor(200);
  ASSERT_FALSE(dismissed_) << "the sheet is still open";
  QQuickItem* root = window.rootObject();
  for (const auto& [name, shown] : {std::pair{"waitingRow", false}, std::pair{"successRow", true},
                                    std::pair{"errorLabel", false}}) {
    auto* item = root->findChild<QQuickItem*>(name);
    ASSERT_NE(item, nullptr) << name;
    EXPECT_EQ(item->isVisible(), shown) << name;
  }
  shoot(window, "pin-paired-during-the-scan-wait");
  ASSERT_TRUE(pumpUntil([&] { return dismissed_ == 1; }));
  EXPECT_LE(sim.requests("endpoint=pair").size(), requests + 1) << "a request after the pairing";
  EXPECT_EQ(paired_.size(), 1u);
  EXPECT_EQ(
      sim.control("GET", "pair").json()["pairing"].toObject()["lastPairing"].toObject()["viaQr"],
      QJsonValue(false));
  EXPECT_TRUE(window.warnings().isEmpty()) << window.warnings().join("\n").toStdString();
}

}  // namespace
}  // namespace quillor::app
