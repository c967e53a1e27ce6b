// The Bonjour browser against a real avahi-daemon: the daemon runs in a
// network and mount namespace of the test's own (one veth link with a
// documentation address, nothing reaches out), on a D-Bus system bus of its
// own; phones are announced and withdrawn with avahi-publish.
#include "app/core/bonjour_browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <memory>

#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"

namespace quillor::app {

// gtest finds this overload in DiscoveredPhone's namespace and uses it to print phones in failed
// expectations.
void PrintTo(const DiscoveredPhone& p, std::ostream* os) {
  *os << "{" << p.deviceId.toStdString() << ", " << p.displayName.toStdString() << ", "
      << p.address.toStdString() << ":" << p.port << ", pairing " << p.pairingRequired << "}";
}

namespace {

// Children of the test die with it, also when it crashes.
void diesWithTest(QProcess& p) {
  // Runs in the child before exec; PR_SET_PDEATHSIG makes the kernel send SIGKILL to the child
  // when its parent dies.
  p.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

using quillor::testing::AppLogCapture;

// The address given to qveth0 inside the namespace; phones whose address comes from the responder
// are expected at it.
constexpr char kAvahiAddress[] = "192.0.2.1";

bool pumpUntil(const std::function<bool()>& done) { return quillor::testing::spinUntil(done); }

void stopProcess(QProcess& p) {
  if (p.state() == QProcess::NotRunning) return;
  // SIGTERM first, then SIGKILL if the process has not ended within kPeerWaitMs.
  p.terminate();
  if (!p.waitForFinished(quillor::testing::kPeerWaitMs)) {
    p.kill();
    p.waitForFinished();
  }
}

class BonjourBrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // missing_ gathers every reason to skip; setup stops early when anything is missing, and SetUp
    // then skips each test.
    if (::geteuid() != 0) missing_ = "root (for the namespaces)";
    for (const char* tool : {"avahi-daemon", "avahi-publish", "dbus-daemon"}) {
      if (QStandardPaths::findExecutable(tool).isEmpty()) missing_ += QString(" ") + tool;
    }
    if (!missing_.isEmpty()) return;
    dir_ = new quillor::testing::TempDir();
    const std::string bus = dir_->file("bus");
    // A system bus of the test's own whose policy lets any user own names and send messages, so
    // the daemon and the browser can use it instead of the host's bus.
    quillor::testing::writeFile(dir_->file("bus.conf"), R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + bus + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)");
    // Only qveth0 and IPv4, without wide-area, hinfo or workstation records; with this host name
    // the services' host is quillor-test.local.
    quillor::testing::writeFile(dir_->file("avahi.conf"), R"([server]
host-name=quillor-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=qveth0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
)");
    // Exported so that avahi-daemon, started as a child, and the test's own dns_sd client both
    // reach this bus.
    busAddress_ = "unix:path=" + bus;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1);

    dbus_ = new QProcess();
    diesWithTest(*dbus_);
    dbus_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    dbus_->start("dbus-daemon", {"--config-file=" + QString::fromStdString(dir_->file("bus.conf")),
                                 "--nofork", "--print-address"});
    // --print-address makes dbus-daemon write its address once it listens, so readable output
    // means the bus is up.
    if (!dbus_->waitForReadyRead(quillor::testing::kPeerWaitMs)) {
      setupError_ = "dbus-daemon did not print its address";
      return;
    }

    // avahi-daemon keeps its PID file under /run: a private /run of its own.
    const QString setup =
        QStringLiteral(
            "mount -t tmpfs tmpfs /run && mkdir -p /run/avahi-daemon && ip link set lo up && "
            "ip link add qveth0 type veth peer name qveth1 && ip link set qveth1 up && "
            "ip link set qveth0 up && ip addr add %1/24 dev qveth0 && "
            "exec avahi-daemon -f %2 --no-drop-root --no-chroot --no-rlimits --no-proc-title")
            .arg(kAvahiAddress, QString::fromStdString(dir_->file("avahi.conf")));
    avahi_ = new QProcess();
    diesWithTest(*avahi_);
    avahi_->setProcessChannelMode(QProcess::MergedChannels);
    // unshare -m -n runs the script in fresh mount and network namespaces; lo and a veth pair give
    // avahi a link, and exec makes avahi-daemon itself the process that stopProcess signals.
    avahi_->start("unshare", {"-m", "-n", "bash", "-c", setup});
    QByteArray out;
    QDeadlineTimer deadline(quillor::testing::kPeerWaitMs);
    // Polls in 200 ms steps until avahi reports startup, the deadline passes or the process exits;
    // the output collected is shown on failure.
    while (!out.contains("Server startup complete") && !deadline.hasExpired() &&
           avahi_->state() != QProcess::NotRunning) {
      avahi_->waitForReadyRead(200);
      out += avahi_->readAll();
    }
    if (!out.contains("Server startup complete")) {
      setupError_ = "avahi-daemon did not start:\n" + QString::fromUtf8(out);
    }
  }

  static void TearDownTestSuite() {
    // avahi-daemon is stopped before the bus it is connected to, and each pointer is reset after
    // deletion.
    for (QProcess** p : {&avahi_, &dbus_}) {
      if (*p != nullptr) stopProcess(**p);
      delete *p;
      *p = nullptr;
    }
    delete dir_;
    dir_ = nullptr;
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

  void SetUp() override {
    // Something missing is for the developer to install; a daemon that is
    // there but does not come up is a failure.
    if (!missing_.isEmpty()) GTEST_SKIP() << "needs " << missing_.trimmed().toStdString();
    ASSERT_TRUE(setupError_.isEmpty()) << setupError_.toStdString();
  }

  void TearDown() override {
    // Withdraws every service this test still announces; the QProcess objects go with the fixture.
    for (auto& p : publishers_) stopProcess(*p);
  }

  /// Announces a service until withdraw() or the end of the test.
  QProcess* publish(const QStringList& args) {
    auto p = std::make_unique<QProcess>();
    diesWithTest(*p);
    p->setProcessChannelMode(QProcess::MergedChannels);
    // avahi-publish -s takes the name, type and port, then TXT entries as key=value, and announces
    // until stopped.
    p->start("avahi-publish", QStringList{"-s"} + args);
    EXPECT_TRUE(p->waitForStarted());
    publishers_.push_back(std::move(p));
    return publishers_.back().get();
  }

  // Finds a phone by displayName; the pointer is into the live list and holds only until the list
  // changes.
  static const DiscoveredPhone* find(const BonjourBrowser& b, const QString& displayName) {
    for (const DiscoveredPhone& p : b.discoveredPhones()) {
      if (p.displayName == displayName) return &p;
    }
    return nullptr;
  }

  static inline quillor::testing::TempDir* dir_ = nullptr;
  static inline QProcess* dbus_ = nullptr;
  static inline QProcess* avahi_ = nullptr;
  static inline std::string busAddress_;
  static inline QString missing_;
  static inline QString setupError_;
  std::vector<std::unique_ptr<QProcess>> publishers_;
};

// Found with the TXT keys and the responder's IPv4 address; withdrawn phones
// go when the service name holds the start of their device id.
TEST_F(BonjourBrowserTest, FindsPhonesWithTxtKeysAndAddressAndDropsWithdrawnOnes) {
  AppLogCapture log;
  BonjourBrowser browser;
  browser.start();
  EXPECT_TRUE(browser.isBrowsing());

  // The name holds ABCDEF12, the first 8 characters of the device id, so withdrawing this service
  // removes the phone.
  QProcess* pixel = publish({"Pixel ABCDEF12", "_quillor._tcp", "8440", "deviceId=ABCDEF12-3456",
                             "displayName=Test Phone", "pairingRequired=false"});
  // pairingRequired=TRUE is not exactly "true", so pairing is expected off; with no displayName
  // the phone is listed under its service name.
  publish(
      {"Tablet 99887766", "_quillor._tcp", "8441", "deviceId=99887766-aa", "pairingRequired=TRUE"});
  // No TXT keys: an empty device id, the service name as display name, and pairing on.
  QProcess* bare = publish({"Bare phone", "_quillor._tcp", "8442"});
  // Port 0 is listed as kDefaultPort.
  publish({"Zero port", "_quillor._tcp", "0", "deviceId=Z0000000", "pairingRequired=true"});
  // A different service type is never browsed, so it must not appear.
  publish({"Other kind", "_other._tcp", "8444", "displayName=Other kind"});

  ASSERT_TRUE(pumpUntil([&] {
    return find(browser, "Test Phone") && find(browser, "Tablet 99887766") &&
           find(browser, "Bare phone") && find(browser, "Zero port");
  })) << log.all().join("\n").toStdString();

  const QString ip = QString::fromLatin1(kAvahiAddress);
  struct Expected {
    QString displayName;
    DiscoveredPhone phone;
  };
  for (const Expected& e : {
           // Every address is kAvahiAddress, taken from the responder's A record rather than from
           // a host-name look-up.
           Expected{"Test Phone", {"ABCDEF12-3456", "Test Phone", ip, 8440, false}},
           Expected{"Tablet 99887766", {"99887766-aa", "Tablet 99887766", ip, 8441, false}},
           Expected{"Bare phone", {"", "Bare phone", ip, 8442, true}},
           Expected{"Zero port", {"Z0000000", "Zero port", ip, BonjourBrowser::kDefaultPort, true}},
       }) {
    const DiscoveredPhone* found = find(browser, e.displayName);
    ASSERT_NE(found, nullptr) << e.displayName.toStdString();
    EXPECT_EQ(*found, e.phone);
  }
  EXPECT_EQ(find(browser, "Other kind"), nullptr);
  EXPECT_TRUE(log.contains("[link] Bonjour TXT: deviceId=ABCDEF12-3456 displayName=Test Phone"));
  EXPECT_TRUE(log.contains("[link] Bonjour IPv4: " + ip));
  EXPECT_TRUE(log.contains("[link] Bonjour discovered: Test Phone at " + ip + ":8440"));

  // Withdrawn: the phone whose id starts inside the name goes; a phone
  // without an id stays.
  stopProcess(*pixel);
  // Stopping the publisher makes avahi announce the removal, which reaches serviceRemoved.
  ASSERT_TRUE(pumpUntil([&] { return find(browser, "Test Phone") == nullptr; }));
  EXPECT_TRUE(log.contains("[link] Bonjour service removed: Pixel ABCDEF12"));
  // Bare phone has no device id, so its removal is logged but removeMatching keeps it listed.
  stopProcess(*bare);
  ASSERT_TRUE(
      pumpUntil([&] { return log.contains("[link] Bonjour service removed: Bare phone"); }));
  EXPECT_NE(find(browser, "Bare phone"), nullptr);
  // The tablet's id prefix 99887766 occurs in neither withdrawn name.
  EXPECT_NE(find(browser, "Tablet 99887766"), nullptr);

  // stop() keeps the list.
  const QList<DiscoveredPhone> before = browser.discoveredPhones();
  // stop clears the pending services but leaves the list as it was.
  browser.stop();
  EXPECT_FALSE(browser.isBrowsing());
  EXPECT_EQ(browser.pendingServiceCount(), 0);
  EXPECT_EQ(browser.discoveredPhones(), before);
}

// Without the responder's address the host name is looked up, off the main
// thread; a name that does not resolve leaves the phone out.
TEST_F(BonjourBrowserTest, HostNameIsLookedUpOffTheMainThread) {
  publish({"Named AAAA1111", "_quillor._tcp", "8450", "deviceId=AAAA1111"});
  // One announcement serves both rounds; each round makes a new browser, which finds the service
  // again.
  for (bool resolves : {true, false}) {
    AppLogCapture log;
    BonjourBrowserOptions options;
    // Skips the responder's address query, so every resolved service goes straight to hostLookup.
    options.addressTimeoutMs = 0;
    // Atomic because the look-up runs on a worker thread while the main thread reads the flag.
    std::atomic<bool> onMainThread{false};
    QThread* mainThread = QThread::currentThread();
    options.hostLookup = [&](const QString& host) -> std::optional<QString> {
      if (QThread::currentThread() == mainThread) onMainThread = true;
      if (resolves && host.startsWith("quillor-test.local")) return QStringLiteral("127.0.0.5");
      return std::nullopt;
    };
    BonjourBrowser browser(options);
    browser.start();
    if (resolves) {
      ASSERT_TRUE(pumpUntil([&] { return find(browser, "Named AAAA1111") != nullptr; }))
          << log.all().join("\n").toStdString();
      EXPECT_EQ(*find(browser, "Named AAAA1111"),
                (DiscoveredPhone{"AAAA1111", "Named AAAA1111", "127.0.0.5", 8450, true}));
    } else {
      ASSERT_TRUE(pumpUntil([&] {
        return log.contains("[link] Bonjour: could not resolve IP for Named AAAA1111");
      })) << log.all().join("\n").toStdString();
      // A failed look-up yields an empty address, which finish logs and does not list.
      EXPECT_EQ(find(browser, "Named AAAA1111"), nullptr);
    }
    EXPECT_FALSE(onMainThread);
  }
}

TEST(BonjourListTest, ReplaceInPlaceAndRemoveByIdPrefix) {
  BonjourBrowser browser;
  // upsert replaces by device id in place and appends otherwise; all empty ids count as one id.
  browser.upsert({"AAAAAAAA-1", "A", "127.0.0.1", 1, true});
  browser.upsert({"", "no id 1", "127.0.0.2", 2, true});
  browser.upsert({"BBBBBBBB-2", "B", "127.0.0.3", 3, true});
  // Same id as the first phone: replaces index 0 and keeps its position.
  browser.upsert({"AAAAAAAA-1", "A again", "127.0.0.9", 9, false});
  // The empty id matches "no id 1", which is replaced at index 1, leaving three phones.
  browser.upsert({"", "no id 2", "127.0.0.4", 4, true});
  ASSERT_EQ(browser.discoveredPhones().size(), 3);
  EXPECT_EQ(browser.discoveredPhones()[0].displayName, "A again");
  EXPECT_EQ(browser.discoveredPhones()[0].address, "127.0.0.9");
  EXPECT_EQ(browser.discoveredPhones()[1].displayName, "no id 2");

  // Both 8-character prefixes occur in the name, so A and B go, and the phone without an id stays.
  browser.removeMatching("phone AAAAAAAA and BBBBBBBB");
  ASSERT_EQ(browser.discoveredPhones().size(), 1);
  EXPECT_EQ(browser.discoveredPhones()[0].displayName, "no id 2");
  // An empty name contains no non-empty prefix and empty ids are skipped, so nothing changes.
  browser.removeMatching("");
  EXPECT_EQ(browser.discoveredPhones().size(), 1);
}

}  // namespace
}  // namespace quillor::app
