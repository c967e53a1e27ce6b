#include "bridge/jobs/ws_client_transport.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/process.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A TLS WebSocket echo server (Node's ws over https) with a fresh
// self-signed certificate for 127.0.0.1.
constexpr char kEchoServer[] = R"(
const fs = require('node:fs');
const https = require('node:https');
const { WebSocketServer } = require(process.argv[2]);
const server = https.createServer({ key: fs.readFileSync(process.argv[3]), cert: fs.readFileSync(process.argv[4]) });
const wss = new WebSocketServer({ server, path: '/mcp/v1/ws' });
wss.on('connection', (ws, req) => {
  ws.send(JSON.stringify({ authorization: req.headers.authorization || null }));
  ws.on('message', (data) => ws.send(data.toString()));
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)";

class WssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string key = dir_.file("key.pem");
    cert_ = dir_.file("cert.pem");
    ProcessSpec gen;
    gen.program = "openssl";
    gen.args = {"req",
                "-x509",
                "-newkey",
                "ec",
                "-pkeyopt",
                "ec_paramgen_curve:prime256v1",
                "-nodes",
                "-keyout",
                key,
                "-out",
                cert_,
                "-days",
                "1",
                "-subj",
                "/CN=127.0.0.1",
                "-addext",
                "subjectAltName=IP:127.0.0.1"};
    gen.env = currentEnvironment();
    auto made = runProcess(Context::withTimeout(Context::background(), 60s), gen);
    ASSERT_TRUE(made && made->success()) << (made ? failureText(*made) : made.error().message());

    const std::string script = dir_.file("echo.js");
    std::ofstream(script) << kEchoServer;
    ProcessSpec spec;
    spec.program = "node";
    spec.args = {script, testing::repoFile("node_modules/ws"), key, cert_};
    spec.env = currentEnvironment();
    auto child = ChildProcess::start(ctx_, spec, ChildOptions{});
    ASSERT_TRUE(child) << child.error().message();
    server_ = std::move(*child);
    auto port = server_->readLine(Context::withTimeout(ctx_, 60s), 100);
    ASSERT_TRUE(port) << port.error().message();
    url_ = "wss://127.0.0.1:" + *port + "/mcp/v1/ws";
  }
  void TearDown() override { ctx_->cancel(); }

  TempDir dir_;
  std::string cert_;
  std::string url_;
  Context::Ptr ctx_ = Context::withCancel(Context::background());
  std::unique_ptr<ChildProcess> server_;
};

TEST_F(WssTest, TalksOverTlsWithATrustedCertificate) {
  WSDialOptions opts;
  opts.caFile = cert_;
  opts.authorization = "QUILLOR-Pair MAC:token";
  auto conn = WSConnection::dial(ctx_, url_, opts);
  ASSERT_TRUE(conn) << conn.error().message();
  auto hello = (*conn)->read(ctx_);
  ASSERT_TRUE(hello) << hello.error().message();
  EXPECT_EQ(*hello, R"({"authorization":"QUILLOR-Pair MAC:token"})");
  ASSERT_TRUE((*conn)->write(R"({"v":1})", 10s));
  auto echo = (*conn)->read(ctx_);
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(*echo, R"({"v":1})");

  // A read ends with its context, and the connection with it.
  auto short_ = Context::withTimeout(ctx_, 50ms);
  auto none = (*conn)->read(short_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kDeadlineExceeded));
  EXPECT_FALSE((*conn)->write("x", 1s));
}

// A large message is read whole into the memory of a spent one the caller
// gave back (a somewhat larger one too), however many small ones come
// between: a small one leaves that memory for the next large one.
TEST_F(WssTest, ReadsALargeMessageIntoTheMemoryOfASpentOne) {
  WSDialOptions opts;
  opts.caFile = cert_;
  auto conn = WSConnection::dial(ctx_, url_, opts);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE((*conn)->read(ctx_));  // the server's hello
  auto echo = [&](const std::string& text) {
    EXPECT_TRUE((*conn)->write(text, 60s));
    Result<std::string> got = (*conn)->read(ctx_);
    EXPECT_TRUE(got) << got.error().message();
    return got ? std::move(*got) : std::string();
  };
  const std::string first = R"(")" + std::string(3 << 20, 'a') + R"(")";
  std::string spent = echo(first);
  ASSERT_EQ(spent, first);
  const char* memory = spent.data();
  (*conn)->reuse(std::move(spent));
  // Kept while the next is read: what it was read into is not free.
  const std::string small = echo(R"({"ping":1})");
  EXPECT_EQ(small, R"({"ping":1})");
  const std::string second = R"(")" + std::string((3 << 20) + 7, 'b') + R"(")";
  const std::string got = echo(second);
  EXPECT_EQ(got, second);
  EXPECT_EQ(got.data(), memory) << "read into fresh memory";
}

TEST_F(WssTest, RefusesAnUntrustedCertificate) {
  auto conn = WSConnection::dial(ctx_, url_, WSDialOptions{});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message().starts_with("tls handshake: ")) << conn.error().message();
}

// A WebSocket server whose every connection stops reading once it is up,
// as a frozen phone does: it answers no ping.
constexpr char kFrozenServer[] = R"(
const http = require('node:http');
const { WebSocketServer } = require(process.argv[2]);
const server = http.createServer();
const wss = new WebSocketServer({ server, path: '/mcp/v1/ws' });
wss.on('connection', (ws) => ws._socket.pause());
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
)";

// A peer that sends nothing, not even the answer to a ping, is given up
// after the idle timeout: the read fails, it does not wait for ever.
TEST(WSConnectionIdle, GivesUpAPeerThatAnswersNothing) {
  TempDir dir;
  const std::string script = dir.file("frozen.js");
  std::ofstream(script) << kFrozenServer;
  Context::Ptr ctx = Context::withCancel(Context::background());
  ProcessSpec spec;
  spec.program = "node";
  spec.args = {script, testing::repoFile("node_modules/ws")};
  spec.env = currentEnvironment();
  auto server = ChildProcess::start(ctx, spec, ChildOptions{});
  ASSERT_TRUE(server) << server.error().message();
  auto port = (*server)->readLine(Context::withTimeout(ctx, 60s), 100);
  ASSERT_TRUE(port) << port.error().message();
  WSDialOptions opts;
  opts.idleTimeout = 1s;
  auto conn = WSConnection::dial(Context::withTimeout(ctx, 60s),
                                 "ws://127.0.0.1:" + *port + "/mcp/v1/ws", opts);
  ASSERT_TRUE(conn) << conn.error().message();
  // Bounded only so that a connection that waits for ever fails the test.
  Result<std::string> read = (*conn)->read(Context::withTimeout(ctx, 60s));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "the phone sent nothing, not even a pong, for too long");
  ctx->cancel();
}

TEST(WSConnectionDial, RefusesOtherSchemes) {
  for (const char* url : {"http://127.0.0.1:1/x", "ftp://h/x", ""}) {
    auto conn = WSConnection::dial(Context::background(), url, WSDialOptions{});
    ASSERT_FALSE(conn) << url;
    EXPECT_EQ(conn.error().message(), "malformed ws or wss URL");
  }
}

}  // namespace
}  // namespace quillor
