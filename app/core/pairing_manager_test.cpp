/*
 * Tests PairingManager against a phone simulator process in a temporary home, with the app log
 * captured. They cover PIN and QR pairing, the error texts, stored addresses and the active phone,
 * loading and removal, refusal when config.json cannot be written, and the saved hook's answer.
 * pairByPin and pairByQR run one pairing and return its outcome. describe() turns the outcome into
 * a string so cases compare as text. Simulator rules with "times" 1 change only the next matching
 * request.
 */
#include "app/core/pairing_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QProcess>
#include <QTcpServer>

#include "app/core/canonical_json.h"
#include "app/core/config.h"
#include "app/core/display_text.h"
#include "common/pairing_token.h"
#include "tests/support/app/app_test_support.h"
#include "tests/support/app/bridge_daemon_fixture.h"
#include "tests/support/app/pairing_test_support.h"
#include "tests/support/app/phone_sim_fixture.h"
#include "tests/support/file_flags.h"

namespace quillor::app {
namespace {

using testing::AppHome;
using testing::AppLogCapture;
using testing::PhoneSimProcess;

using Outcome = PairingManager::Outcome;

using testing::pairByPin;
using testing::pairByQR;

QString describe(const Outcome& o) {
  return o ? QStringLiteral("ok") : o.error().errorDescription();
}

// Members are built in declaration order, so the home, log capture and simulator exist before the
// manager loads or creates its identity.
class PairingTest : public ::testing::Test {
 protected:
  AppHome home_;
  AppLogCapture log_;
  PhoneSimProcess sim_;
  PairingManager manager_{DeviceIdentity::loadOrCreate()};

  // The phone accepts a request with the Mac's token derived from the
  // secret the app stored: both sides hold the same secret.
  int phoneStatusWithStoredSecret() {
    const Config c = Config::load();
    EXPECT_EQ(c.pairedPhones.size(), 1u);
    // Returns 0 when no phone is stored; the size expectation above has then already failed.
    if (c.pairedPhones.empty()) return 0;
    // The token is built from the stored base64 secret, the app's id and the phone's id. A 200
    // from the simulator means both sides hold the same secret.
    const auto token =
        derivePairToken(c.pairedPhones[0].sharedSecret.toStdString(), c.deviceId.toStdString(),
                        c.pairedPhones[0].deviceId.toStdString());
    EXPECT_TRUE(token.has_value());
    const std::string header = pairAuthHeader(c.deviceId.toStdString(), token.value_or(""));
    return testing::httpRequest("POST", QUrl(sim_.url() + "/mcp/v1/tools/list"),
                                R"({"method":"tools/list","id":"t"})",
                                {{"Authorization", QByteArray::fromStdString(header)}})
        .status;
  }
};

TEST_F(PairingTest, PinPairingStoresThePhoneAndTheSameSecretAsThePhone) {
  sim_.showPin("482913");
  ASSERT_EQ(describe(pairByPin(manager_, sim_.port(), "482913")), "ok");

  ASSERT_EQ(manager_.pairedPhones().size(), 1u);
  const PairedPhone& p = manager_.pairedPhones()[0];
  EXPECT_EQ(p.deviceId, "SIM-PHONE-0001");
  EXPECT_EQ(p.displayName, "Simulated Phone");
  EXPECT_EQ(p.addresses, QStringList{"127.0.0.1"});
  EXPECT_EQ(p.port, sim_.port());
  EXPECT_TRUE(p.isActive);
  // The form YYYY-MM-DDThh:mm:ssZ is 20 characters.
  EXPECT_TRUE(p.pairedAt.endsWith('Z'));
  EXPECT_EQ(p.pairedAt.size(), 20);
  EXPECT_EQ(manager_.activePhone(), p);

  const Config c = Config::load();
  EXPECT_EQ(c.deviceId, manager_.identity().deviceId);
  ASSERT_EQ(c.pairedPhones.size(), 1u);
  // 32 secret bytes encode to ceil(32 / 3) * 4 = 44 base64 characters.
  EXPECT_EQ(c.pairedPhones[0].sharedSecret.size(), 44);
  EXPECT_EQ(phoneStatusWithStoredSecret(), 200);

  EXPECT_TRUE(log_.contains(
      R"([link] Paired with phone: SIM-PHONE-0001 (Simulated Phone) addresses=["127.0.0.1"])"));
  for (const QString& line : log_.all()) {
    EXPECT_FALSE(line.contains(c.pairedPhones[0].sharedSecret)) << line.toStdString();
  }
  // The request carried no authorisation.
  const QJsonArray sent = sim_.requests("endpoint=pair");
  // Only later requests carry a pair token; the pair request itself carries none.
  ASSERT_EQ(sent.size(), 1);
  EXPECT_TRUE(sent[0]["authorization"].isNull());
}

TEST_F(PairingTest, QrPairingWaitsForTheScanAndClearsTheNonce) {
  // No payload yet: refused before anything is sent.
  EXPECT_EQ(describe(pairByQR(manager_, sim_.port())),
            QStringLiteral("Crypto error: No QR nonce \u2014 generate a QR payload first"));
  EXPECT_EQ(sim_.requests("endpoint=pair").size(), 0);

  const QString payload = manager_.generateQRPayload();
  // Before the scan, the simulator refuses with a pre-authorization message, and the nonce
  // survives.
  const auto waiting = pairByQR(manager_, sim_.port());
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().kind, PairingError::Kind::serverError);
  EXPECT_TRUE(waiting.error().message.contains("pre-authorization"))
      << waiting.error().message.toStdString();
  EXPECT_TRUE(manager_.currentQRNonce().has_value()) << "a failed QR pairing keeps the nonce";

  // The scan control feeds the payload to the simulator; the retry then succeeds with the same
  // nonce.
  ASSERT_EQ(sim_.control("POST", "pair/scan", {{"payload", payload}}).status, 200);
  ASSERT_EQ(describe(pairByQR(manager_, sim_.port())), "ok");
  EXPECT_FALSE(manager_.currentQRNonce().has_value());
  EXPECT_TRUE(log_.contains("[link] QR-paired with phone: SIM-PHONE-0001"));
  EXPECT_EQ(phoneStatusWithStoredSecret(), 200);
}

TEST_F(PairingTest, QrPayloadIsSignedOverItsCanonicalForm) {
  const QString text = manager_.generateQRPayload();
  const QJsonObject p = QJsonDocument::fromJson(text.toUtf8()).object();
  // keys() is sorted, so this pins exactly the eight members.
  EXPECT_EQ(p.keys(), (QStringList{"d", "k", "n", "name", "s", "t", "v", "x"}));
  EXPECT_EQ(p["v"].toInt(), 1);
  EXPECT_EQ(p["d"].toString(), manager_.identity().deviceId);
  EXPECT_EQ(p["n"].toString(), *manager_.currentQRNonce());
  EXPECT_EQ(p["n"].toString(), p["n"].toString().toUpper());
  // The five signed members are rebuilt from the payload; name, s and v lie outside the signature.
  const QByteArray signedBytes = canonicalJSON({{"d", p["d"].toString()},
                                                {"k", p["k"].toString()},
                                                {"n", p["n"].toString()},
                                                {"t", p["t"].toInteger()},
                                                {"x", p["x"].toString()}});
  const auto sig = QByteArray::fromBase64(p["s"].toString().toLatin1());
  const auto key = QByteArray::fromBase64(p["k"].toString().toLatin1());
  EXPECT_TRUE(ed25519Verify(key.toStdString(), signedBytes.toStdString(), sig.toStdString()));
  EXPECT_FALSE(text.contains(' '));
  // The writer escapes "/" the standard way; base64 texts often hold one.
  if (p["s"].toString().contains('/') || p["k"].toString().contains('/')) {
    EXPECT_TRUE(text.contains("\\/"));
  }
  // A new nonce makes each payload differ.
  EXPECT_NE(manager_.generateQRPayload(), text);
}

TEST_F(PairingTest, EachFailureIsReportedAndChangesNothing) {
  struct Case {
    const char* name;
    QJsonObject rule;  // empty: the simulator's own check answers
    const char* description;
  };
  // With an empty rule, the simulator's own PIN check refuses 222222 against the shown 111111.
  const Case cases[] = {
      {"wrong PIN", {}, "Phone rejected pairing: invalid PIN"},
      {"refusal text",
       {{"status", 403},
        {"error", QJsonObject{{"code", "permission_denied"}, {"message", "expired"}}}},
       "Phone rejected pairing: expired"},
      {"not JSON", {{"status", 500}, {"body", "oops"}}, "Invalid response from phone"},
      {"JSON not an object",
       {{"status", 200}, {"body", "[1]"}, {"contentType", "application/json"}},
       "Invalid response from phone"},
      {"ok false without message",
       {{"status", 200}, {"body", QJsonObject{{"ok", false}}}},
       "Phone rejected pairing: HTTP 200"},
      {"empty object",
       {{"status", 200}, {"body", QJsonObject{}}},
       "Phone rejected pairing: HTTP 200"},
      {"no result",
       {{"status", 200}, {"body", QJsonObject{{"ok", true}}}},
       "Invalid response from phone"},
      {"result without key",
       {{"result", QJsonObject{{"deviceId", "P"}, {"publicKey", "cGs="}}}},
       "Invalid response from phone"},
      {"bad X25519 key",
       {{"result",
         QJsonObject{{"deviceId", "P"}, {"publicKey", "cGs="}, {"x25519PublicKey", "cGs="}}}},
       "Crypto error: Invalid phone X25519 public key"},
      {"degenerate X25519 key",
       {{"result", QJsonObject{{"deviceId", "P"},
                               {"publicKey", "cGs="},
                               {"x25519PublicKey", QString(QByteArray(32, '\0').toBase64())}}}},
       "Crypto error: Key agreement with the phone failed"},
  };
  sim_.showPin("111111");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rule.isEmpty()) {
      QJsonObject rule = c.rule;
      rule["endpoint"] = "pair";
      rule["times"] = 1;
      sim_.addRule(rule);
    }
    EXPECT_EQ(describe(pairByPin(manager_, sim_.port(), "222222")), c.description);
  }

  // Transport failure: nothing listens on the port.
  QTcpServer probe;
  // Listening and then closing leaves a local port where nothing answers, so the result is a
  // network error rather than an HTTP status.
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
  const int closedPort = probe.serverPort();
  probe.close();
  const Outcome refused = pairByPin(manager_, closedPort, "111111");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, PairingError::Kind::networkError);
  EXPECT_TRUE(refused.error().errorDescription().startsWith("Network error: "));

  // Both are refused before any request: "not a host" is no host, and 70000 is above the 65535
  // port limit.
  EXPECT_EQ(describe(pairByPin(manager_, sim_.port(), "1", "not a host")), "Invalid phone address");
  EXPECT_EQ(describe(pairByPin(manager_, 70000, "1")), "Invalid phone address");

  // None of the failures left a phone in memory or in the file.
  EXPECT_TRUE(manager_.pairedPhones().empty());
  EXPECT_TRUE(Config::load().pairedPhones.empty());
}

TEST_F(PairingTest, RecordsAddressesNamesAndTheActivePhone) {
  // Each scripted reply gets a newly generated X25519 key so agreement succeeds; addresses and
  // name are added only when defined.
  auto scripted = [&](const QString& id, const QJsonValue& addresses, const QJsonValue& name) {
    QJsonObject result{{"deviceId", id},
                       {"publicKey", "cGs="},
                       {"x25519PublicKey",
                        QString::fromStdString(base64Encode(
                            Curve25519Key::generate(Curve25519Key::Kind::X25519).rawPublic()))}};
    if (!addresses.isUndefined()) result["addresses"] = addresses;
    if (!name.isUndefined()) result["displayName"] = name;
    sim_.addRule({{"endpoint", "pair"}, {"times", 1}, {"result", result}});
    return describe(pairByPin(manager_, sim_.port(), "1"));
  };
  struct Case {
    QJsonValue addresses;
    QStringList stored;
  };
  const Case cases[] = {
      {QJsonArray{"10.0.0.5"}, {"127.0.0.1", "10.0.0.5"}},
      {QJsonArray{"10.0.0.5", "127.0.0.1"}, {"10.0.0.5", "127.0.0.1"}},
      {QJsonValue(QJsonValue::Undefined), {"127.0.0.1"}},
      {QJsonArray{"10.0.0.5", 7}, {"127.0.0.1"}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(scripted("A", c.addresses, QJsonValue(QJsonValue::Undefined)), "ok");
    ASSERT_EQ(manager_.pairedPhones().size(), 1u);
    EXPECT_EQ(manager_.pairedPhones()[0].addresses, c.stored);
    // A reply without a name stores the fallback "Phone".
    EXPECT_EQ(manager_.pairedPhones()[0].displayName, "Phone");
  }
  ASSERT_EQ(scripted("B", QJsonValue(QJsonValue::Undefined), "Bee"), "ok");
  ASSERT_EQ(scripted("C", QJsonValue(QJsonValue::Undefined), "Cee"), "ok");
  // Pairing A again moves it to the end as the only active phone.
  ASSERT_EQ(scripted("A", QJsonValue(QJsonValue::Undefined), "Ay"), "ok");
  auto ids = [&] {
    QStringList out;
    for (const PairedPhone& p : manager_.pairedPhones())
      out << p.deviceId + (p.isActive ? "*" : "");
    return out;
  };
  EXPECT_EQ(ids(), (QStringList{"B", "C", "A*"}));

  // Unpairing the active phone makes the first remaining one active.
  manager_.unpair("A");
  EXPECT_EQ(ids(), (QStringList{"B*", "C"}));
  manager_.unpair("C");
  EXPECT_EQ(ids(), (QStringList{"B*"}));
  // After removal the secret is in neither the cache nor the file.
  EXPECT_FALSE(manager_.loadSharedSecret("C").has_value());
  EXPECT_EQ(manager_.loadSharedSecret("B")->size(), 32);
  manager_.unpair("B");
  EXPECT_TRUE(log_.contains("[link] Unpaired device: B"));
  // Removing the last phone still saves, as an empty list.
  EXPECT_EQ(home_.readConfig()["paired_phones"].toArray().size(), 0);

  // The phone does not come back at the next start.
  PairingManager restarted{DeviceIdentity::loadOrCreate()};
  // A second manager reading the same file finds no phones and the same device id.
  restarted.loadPairedPhones();
  EXPECT_TRUE(restarted.pairedPhones().empty());
  EXPECT_EQ(restarted.identity().deviceId, manager_.identity().deviceId);
}

TEST_F(PairingTest, StoredPhonesAreLoadedAndAnEmptySecretStaysEmpty) {
  QJsonObject file = home_.readConfig();
  // The file uses snake_case. Both phones are inactive; P1's secret is empty, and P2's is base64
  // of 32 bytes.
  QJsonObject phone{{"device_id", "P1"},
                    {"display_name", "One"},
                    {"public_key", "cGs="},
                    {"x25519_public_key", "eGs="},
                    {"addresses", QJsonArray{"127.0.0.1"}},
                    {"port", 1},
                    {"paired_at", "2026-01-01T00:00:00Z"},
                    {"last_seen", "2026-01-01T00:00:00Z"},
                    {"is_active", false},
                    {"shared_secret", ""}};
  QJsonObject phone2 = phone;
  phone2["device_id"] = "P2";
  phone2["shared_secret"] = QString(QByteArray(32, 'k').toBase64());
  file["paired_phones"] = QJsonArray{phone, phone2};
  home_.writeConfig(file);

  manager_.loadPairedPhones();
  ASSERT_EQ(manager_.pairedPhones().size(), 2u);
  EXPECT_EQ(manager_.activePhone()->deviceId, "P1") << "no active phone: the first";
  EXPECT_EQ(manager_.loadSharedSecret("P2"), QByteArray(32, 'k'));
  // An unknown id removes nothing but still rewrites the file.
  manager_.unpair("nobody");
  const QJsonArray stored = home_.readConfig()["paired_phones"].toArray();
  ASSERT_EQ(stored.size(), 2);
  // An empty secret is written back empty.
  EXPECT_EQ(stored[0]["shared_secret"].toString(), "");
  EXPECT_TRUE(stored[0]["is_active"].toBool()) << "none was active: the first became it";
}

// With a config file that cannot be used or written, a pairing would leave
// the phone with a secret that this Mac loses: it fails before anything is
// sent, by PIN and by QR, and a removal changes nothing; both name the file
// and why.
TEST_F(PairingTest, UnusableConfigFileSendsNothingAndChangesNothing) {
  // One real pairing first, so that unpair() has a phone to fail on.
  sim_.showPin("135790");
  ASSERT_EQ(describe(pairByPin(manager_, sim_.port(), "135790")), "ok");
  const std::vector<PairedPhone> paired = manager_.pairedPhones();
  int hookCalls = 0;
  // The hook counts its calls, and a refused change must never reach it.
  manager_.setSavedHook([&] {
    ++hookCalls;
    return DaemonFollowUp::restarting;
  });
  const QString path = QString::fromStdString(home_.configPath());
  const QString fix = ", so the pairing cannot be saved. Fix or remove the file, then pair again.";
  // For one unusable state: checkSavable() names the file, both pairings fail with configError and
  // send nothing, and unpair() returns the same problem while list, secret and file stay
  // unchanged.
  const auto expectRefused = [&](const std::function<bool()>& unchanged) {
    const ConfigSaveResult check = Config::checkSavable();
    ASSERT_FALSE(check.has_value()) << "the file counts as writable";
    const ConfigFileProblem problem = check.error();
    EXPECT_EQ(problem.path, path);
    const qsizetype before = sim_.requests("endpoint=pair").size();

    sim_.showPin("246810");
    const Outcome byPin = pairByPin(manager_, sim_.port(), "246810");
    ASSERT_FALSE(byPin.has_value());
    EXPECT_EQ(byPin.error().kind, PairingError::Kind::configError);
    EXPECT_EQ(byPin.error().errorDescription(), "Cannot pair: " + problem.text() + fix);
    manager_.generateQRPayload();
    EXPECT_EQ(describe(pairByQR(manager_, sim_.port())), "Cannot pair: " + problem.text() + fix);
    EXPECT_EQ(sim_.requests("endpoint=pair").size(), before) << "nothing reached the phone";

    const auto removed = manager_.unpair(paired[0].deviceId);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), problem);
    EXPECT_EQ(manager_.pairedPhones(), paired);
    EXPECT_TRUE(manager_.loadSharedSecret(paired[0].deviceId).has_value());
    EXPECT_TRUE(unchanged());
  };
  // A file that reads well but cannot be replaced (immutable, or in an
  // immutable folder; root too is held by that).
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "immutable folder" : "immutable file");
    const std::string before = testing::readFile(home_.configPath());
    testing::ScopedFileFlag flag;
    ASSERT_EQ(flag.set(folder ? Config::configDir().toStdString() : home_.configPath(),
                       testing::ScopedFileFlag::Flag::immutable),
              "");
    expectRefused([&] { return testing::readFile(home_.configPath()) == before; });
  }
  // Each broken variant is written in turn and must be left exactly as written.
  for (const testing::BrokenConfig& broken : testing::brokenConfigs()) {
    SCOPED_TRACE(broken.name);
    home_.writeConfig(broken);
    expectRefused([&] { return home_.configIs(broken); });
  }
  // No refused change reached the hook.
  EXPECT_EQ(hookCalls, 0);
  EXPECT_TRUE(log_.contains("[link] Not pairing: " + path));
}

// The file breaks while the phone answers: the phone has accepted, but the
// pairing cannot be kept, and that is what the result says.
TEST_F(PairingTest, PairingRefusedAtTheSaveIsNotReportedDone) {
  sim_.showPin("112233");
  // The 300 ms delay leaves time to break the file after the request has passed pair()'s check but
  // before the reply is handled.
  sim_.addRule({{"endpoint", "pair"}, {"delayMs", 300}, {"times", 1}});
  std::optional<Outcome> outcome;
  manager_.pairWithPhone("127.0.0.1", sim_.port(), "112233",
                         [&](Outcome o) { outcome = std::move(o); });
  ASSERT_TRUE(testing::spinUntil([&] { return sim_.requests("endpoint=pair").size() == 1; }));
  home_.writeConfig(testing::brokenConfigs()[0]);
  ASSERT_TRUE(testing::spinUntil([&] { return outcome.has_value(); }));
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().kind, PairingError::Kind::configError);
  // Neither the list nor the cache keeps the phone, and the broken file is left as it was.
  EXPECT_TRUE(manager_.pairedPhones().empty());
  EXPECT_FALSE(manager_.loadSharedSecret("SIM-PHONE-0001").has_value());
  EXPECT_TRUE(home_.configIs(testing::brokenConfigs()[0]));
}

// Each saved pairing and removal asks the owner's hook once, and its answer
// comes back with the result.
TEST_F(PairingTest, SavedChangesCarryTheHooksAnswer) {
  std::vector<DaemonFollowUp> answers = {DaemonFollowUp::runsElsewhere, DaemonFollowUp::notRunning};
  int calls = 0;
  sim_.showPin("445566");
  const Outcome unhooked = pairByPin(manager_, sim_.port(), "445566");
  ASSERT_TRUE(unhooked.has_value());
  // Without a hook, the daemon follow-up is none.
  EXPECT_FALSE(unhooked->daemon.has_value());
  // The hook returns its answers in order, one per saved change.
  manager_.setSavedHook([&] { return answers.at(calls++); });
  sim_.showPin("778899");
  const Outcome paired = pairByPin(manager_, sim_.port(), "778899");
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ(paired->daemon, DaemonFollowUp::runsElsewhere);
  const auto removed = manager_.unpair("SIM-PHONE-0001");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->daemon, DaemonFollowUp::notRunning);
  EXPECT_EQ(calls, 2);
}

TEST(PairingError, DescriptionsOfTheFiveCases) {
  EXPECT_EQ(PairingError::network("timed out").errorDescription(), "Network error: timed out");
  EXPECT_EQ(PairingError::server("expired").errorDescription(), "Phone rejected pairing: expired");
  EXPECT_EQ(PairingError::crypto("bad").errorDescription(), "Crypto error: bad");
  EXPECT_EQ(PairingError::invalidURL().errorDescription(), "Invalid phone address");
  EXPECT_EQ(PairingError::invalidResponse().errorDescription(), "Invalid response from phone");
  // Whatever answered at the typed address says is cut to a readable length.
  const QString shown = PairingError::server(QString(3000, 'x')).errorDescription();
  // 3000 characters are cut to kReadableMessageChars followed by U+2026.
  EXPECT_EQ(shown,
            "Phone rejected pairing: " + QString(kReadableMessageChars, 'x') + QChar(0x2026));
}

TEST(PairedPhone, JsonFormNeedsAllNineMembers) {
  const PairedPhone p{"P", "Name", "pk", "xk", {"127.0.0.1"}, 8435, "t1", "t2", true};
  // A round trip keeps all nine members; dropping one makes fromJson() fail.
  EXPECT_EQ(PairedPhone::fromJson(p.toJson()), p);
  QJsonObject missing = p.toJson();
  missing.remove("lastSeen");
  EXPECT_FALSE(PairedPhone::fromJson(missing).has_value());
}

}  // namespace
}  // namespace quillor::app
