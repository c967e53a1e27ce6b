/*
 * Tests the probe against a phone simulator process and against a port with no listener, and
 * checks which address and port combinations phoneURL accepts.
 */
#include "app/core/phone_api.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTcpServer>

#include "tests/support/app/phone_sim_fixture.h"

namespace quillor::app {
namespace {

// Any system proxy is turned off so requests go straight to loopback, and waitFor blocks until the
// probe's callback hands over its answer.
bool probeOnce(const QString& address, int port) {
  QNetworkAccessManager nam;
  nam.setProxy(QNetworkProxy::NoProxy);
  QObject context;
  return testing::waitFor<bool>(
      [&](std::function<void(bool)> done) { phone::probe(nam, address, port, &context, done); });
}

TEST(PhoneApi, ProbeCountsAnyHttpReplyAsReachable) {
  testing::PhoneSimProcess sim;
  EXPECT_TRUE(probeOnce("127.0.0.1", sim.port()));
  // The simulator logs every request it receives, so this confirms that exactly one ping was sent,
  // with empty params and no authorization header.
  const QJsonArray sent = sim.requests("endpoint=tools/call");
  ASSERT_EQ(sent.size(), 1);
  EXPECT_EQ(sent[0]["body"].toObject(),
            (QJsonObject{{"method", "control.ping"}, {"params", QJsonObject{}}}));
  EXPECT_TRUE(sent[0]["authorization"].isNull());

  // A phone that refuses (here: it demands authorisation) still runs.
  sim.control("POST", "auth", {{"required", true}});
  EXPECT_TRUE(probeOnce("127.0.0.1", sim.port()));

  // Listening and then closing at once leaves a local port that nothing serves, so the connection
  // is refused and no HTTP reply arrives.
  QTcpServer closed;
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
  const int port = closed.serverPort();
  closed.close();
  EXPECT_FALSE(probeOnce("127.0.0.1", port));
  // A host containing a space fails phoneURL, so done(false) runs without any request being sent.
  EXPECT_FALSE(probeOnce("not a host", 80));
}

TEST(PhoneApi, UrlsOfThePhone) {
  EXPECT_EQ(phone::phoneURL("192.168.1.20", 8435, "/mcp/v1/pair")->toString(),
            "http://192.168.1.20:8435/mcp/v1/pair");
  EXPECT_FALSE(phone::phoneURL("", 8435, "/x").has_value());
  EXPECT_FALSE(phone::phoneURL("a b", 8435, "/x").has_value());
  // 65536 is one past the highest TCP port.
  EXPECT_FALSE(phone::phoneURL("127.0.0.1", 65536, "/x").has_value());
}

}  // namespace
}  // namespace quillor::app
