/*
 * Tests the plain HTTP path end to end. Most tests send through HttpClient to a RawHttpServer,
 * whose handler returns the exact response bytes for each request, and then check the status,
 * body, truncated, bodyError and the send error text. The count of connections the server saw
 * shows whether a connection went back to the pool and was reused. One test calls
 * PlainHttp::roundTrip directly from twelve threads to check the pool's cap per host, and two
 * tests check when libcurl gets loaded. Most tests build a new server and client for each case, so
 * pooled connections do not carry over between cases.
 */
#include "base/http_plain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/curl_loader.h"
#include "base/http_client.h"
#include "tests/support/http_test_server.h"
#include "tests/support/raw_http_server.h"

namespace quillor {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::RawHttpServer;
using testing::RawReply;
using testing::TestRequest;
using testing::TestResponse;

// Shorthand for the background Context that every request in these tests runs under.
Context::Ptr bg() { return Context::background(); }

// Repeats the alphabet, so n = 28 gives "abc...zab". A dropped or shifted byte in a large body
// then changes the content and not only the length.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// A well-formed keep-alive answer for the request after a scripted one.
RawReply plainOk(std::string body) {
  // Content-Length is the body's byte count, so plainOk("next") sends "Content-Length: 4". The
  // reply is otherwise minimal, so it can follow a scripted reply on the same connection.
  return {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body};
}

// "Get", "Post", ... as failures name the method.
std::string opName(const std::string& method) {
  // Keeps the first character and lowercases the rest, so "DELETE" gives "Delete". This matches
  // the prefix that send errors put before the quoted URL.
  std::string op = method.substr(0, 1);
  for (char ch : method.substr(1)) op += static_cast<char>(std::tolower(ch));
  return op;
}

// The request line of a raw request.
std::string requestLine(const std::string& request) {
  // Returns everything before the first CR, e.g. "GET /next HTTP/1.1". With no CR, find returns
  // npos and the whole request comes back.
  return request.substr(0, request.find('\r'));
}

// Chunk extensions and trailers must be left out of the body, and nothing may remain after the
// zero chunk. The follow-up request shows this by reusing the single connection.
TEST(PlainHttp, ChunkedBodies) {
  struct Case {
    std::string name;
    std::string response;
    std::string want;
  };
  const Case cases[] = {
      {"several chunks, extensions, trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n7 ; x=\"y\"\r\n, world\r\n"
       "0\r\nX-Trailer: t\r\nX-Other: u\r\n\r\n",
       "hello, world"},
      {"hex digits in either case, no trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n0\r\n\r\n",
       "0123456789abcdefghijk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Choosing the reply by request line lets one server answer both the chunked request and the
    // /next request that follows on the same connection.
    RawHttpServer server([&](const std::string& req, int) {
      return requestLine(req).starts_with("GET /next") ? plainOk("next")
                                                       : RawReply{.bytes = c.response};
    });
    HttpClient client(60s);
    auto resp = client.send(bg(), {.url = server.url() + "/chunked"});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_FALSE(resp->truncated);
    EXPECT_FALSE(resp->bodyError.has_value());
    // The whole message was read: the connection carries the next request.
    auto next = client.send(bg(), {.url = server.url() + "/next"});
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "next");
    // One connection for both requests means the pool took it back. That happens only when the
    // whole chunked message, trailers included, was consumed.
    EXPECT_EQ(server.connections(), 1);
  }
}

// maxBodyBytes cuts the body, and truncated is set only when more bytes follow the limit. Limit 4
// stops exactly after "abcd" but is still truncated because "efgh" follows. Limit 8 equals the
// whole body and is not truncated.
TEST(PlainHttp, ChunkedBodyStopsAtTheLimit) {
  RawHttpServer server([](const std::string&, int) {
    return RawReply{.bytes =
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n"};
  });
  HttpClient client(60s);
  struct Case {
    size_t limit;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {{3, "abc", true}, {4, "abcd", true}, {8, "abcdefgh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto resp = client.send(bg(), {.url = server.url() + "/", .maxBodyBytes = c.limit});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(resp->truncated, c.truncated);
  }
}

// These responses have no Content-Length and no chunked coding, so the body runs until the server
// closes. A Transfer-Encoding of gzip alone is not chunked, so it falls into the same case.
TEST(PlainHttp, BodiesThatRunToTheEndOfTheConnection) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\n\r\nuntil the end",
      "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nuntil the end",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nuntil the end",
  };
  for (const auto& response : cases) {
    SCOPED_TRACE(response);
    RawHttpServer server(
        [&](const std::string&, int) { return RawReply{.bytes = response, .close = true}; });
    HttpClient client(60s);
    // Two sends: the second needs a new connection because the first response ended only at EOF.
    for (int i = 0; i < 2; ++i) {
      auto resp = client.send(bg(), {.url = server.url() + "/"});
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->body, "until the end");
      EXPECT_FALSE(resp->bodyError.has_value());
    }
    // Such a connection is never reused.
    EXPECT_EQ(server.connections(), 2);
  }
}

// A Connection: close, an HTTP/1.0 response without keep-alive, and bytes past Content-Length
// (EXTRA) each keep the connection out of the pool. So two sends need two connections.
TEST(PlainHttp, ConnectionCloseAndExcessBytesEndTheConnection) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok",
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
  };
  for (const auto& response : cases) {
    SCOPED_TRACE(response);
    RawHttpServer server([&](const std::string&, int) { return RawReply{.bytes = response}; });
    HttpClient client(60s);
    for (int i = 0; i < 2; ++i) {
      auto resp = client.send(bg(), {.url = server.url() + "/"});
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->body, "ok");
    }
    EXPECT_EQ(server.connections(), 2);
  }
  // HTTP/1.0 with keep-alive asked for is kept.
  RawHttpServer kept([](const std::string&, int) {
    return RawReply{.bytes =
                        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok"};
  });
  HttpClient client(60s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client.send(bg(), {.url = kept.url() + "/"}).has_value());
  // One connection: the HTTP/1.0 response that asked for keep-alive was pooled and reused.
  EXPECT_EQ(kept.connections(), 1);
}

// The 100 and 103 heads are discarded whole, including the 103's Link header. Only the final 200's
// headers reach the response.
TEST(PlainHttp, InterimResponsesAreSkipped) {
  RawHttpServer server([](const std::string&, int) {
    return RawReply{.bytes =
                        "HTTP/1.1 100 Continue\r\n\r\n"
                        "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n"
                        "HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\nok"};
  });
  HttpClient client(60s);
  auto resp = client.send(bg(), {.method = "POST", .url = server.url() + "/", .body = "{}"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  EXPECT_EQ(resp->header("X-Final"), "1");
  EXPECT_EQ(resp->header("Link"), "");
  // Two headers: X-Final and Content-Length, both from the final 200.
  ASSERT_EQ(resp->headers.size(), 2u);
}

// HEAD, 204 and 304 responses carry no body, whatever Content-Length says. Waiting for 100 or 5
// body bytes here would stall on bytes that never come.
TEST(PlainHttp, NoBodyForHeadAnd204And304) {
  RawHttpServer server([](const std::string& req, int) {
    std::string line = requestLine(req);
    if (line.starts_with("HEAD")) {
      return RawReply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"};
    }
    if (line.starts_with("GET /204")) {
      return RawReply{.bytes = "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"};
    }
    if (line.starts_with("GET /304")) return RawReply{.bytes = "HTTP/1.1 304 Not Modified\r\n\r\n"};
    return plainOk("next");
  });
  HttpClient client(60s);
  const std::pair<std::string, std::string> requests[] = {
      {"HEAD", "/head"}, {"GET", "/204"}, {"GET", "/304"}};
  for (const auto& [method, path] : requests) {
    SCOPED_TRACE(path);
    auto resp = client.send(bg(), {.method = method, .url = server.url() + path});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, "");
    EXPECT_FALSE(resp->bodyError.has_value());
    // Nothing was waited for or left behind: the next answer is whole.
    auto next = client.send(bg(), {.url = server.url() + "/next"});
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->body, "next");
  }
  // All six requests shared one connection, so no bodiless response left the connection unfit for
  // reuse.
  EXPECT_EQ(server.connections(), 1);
}

// Connection 1 answers and then closes without sending Connection: close. The pooled connection is
// therefore dead when the second POST is written to it.
TEST(PlainHttp, APooledConnectionTheServerClosedIsReplacedOnce) {
  // The first answer invites keep-alive, then the server closes anyway.
  RawHttpServer server([](const std::string&, int connection) {
    RawReply r = plainOk("from " + std::to_string(connection));
    r.close = connection == 1;
    return r;
  });
  HttpClient client(60s);
  auto first = client.send(bg(), {.method = "POST", .url = server.url() + "/", .body = "1"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->body, "from 1");
  // Waiting for the close makes the second send find the pooled connection already closed instead
  // of racing the server's close.
  ASSERT_TRUE(server.waitClosed(1));

  auto second = client.send(bg(), {.method = "POST", .url = server.url() + "/", .body = "2"});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->body, "from 2");
  // Two connections and two requests seen: the POST written to the dead pooled connection never
  // reached the server. The one resend on a fresh connection is its only delivery, which is
  // allowed for a POST only because none of it got through.
  EXPECT_EQ(server.connections(), 2);
  // The second request reached the server once.
  EXPECT_EQ(server.requests().size(), 2u);
}

// A close on a freshly opened connection with no response bytes is reported, not retried. The
// server reads the POST once and the caller gets the EOF message.
TEST(PlainHttp, AFreshConnectionIsNotRetried) {
  RawHttpServer server([](const std::string&, int) { return RawReply{.close = true}; });
  HttpClient client(60s);
  auto resp = client.send(bg(), {.method = "POST", .url = server.url() + "/x", .body = "1"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(
      resp.error().message(),
      "Post \"" + server.url() + "/x\": EOF (server closed the connection without a response)");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Bytes a server sends beyond the answer it announced never become the
// answer to the next request on the connection, whether they came in the
// same write or late.
TEST(PlainHttp, StrayBytesNeverAnswerTheNextRequest) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const std::string big = pattern(100'000);
  // 'é' is two bytes: a length counted in characters is half the body.
  std::string accented;
  // 50,000 two-byte characters make 100,000 bytes. Content-Length 50000 ends the body halfway, and
  // the other 50,000 bytes are excess past the response.
  for (int i = 0; i < 50'000; ++i) accented += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string method;
    RawReply first;
    std::string body;  // the first answer's body as read
  };
  // Each first reply leaves bytes past its framed end, either in the same write or after a delay.
  // The follow-ups get "second" only if that connection is closed instead of reused.
  const Case cases[] = {
      {"a stray answer after a large body, same write",
       "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big + stray},
       big},
      {"a length counted in characters",
       "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 50000\r\n\r\n" + accented},
       accented.substr(0, 50'000)},
      {"a stray answer 50 ms late",
       "GET",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
        .late = stray,
        .lateAfter = 50ms},
       "first"},
      {"a body after HEAD, late",
       "HEAD",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
        .late = "hello",
        .lateAfter = 50ms},
       ""},
      {"a body after 204, same write",
       "GET",
       {.bytes = "HTTP/1.1 204 No Content\r\n\r\n" + stray},
       ""},
      {"a body after 304, late",
       "GET",
       {.bytes = "HTTP/1.1 304 Not Modified\r\n\r\n", .late = stray, .lateAfter = 50ms},
       ""},
      {"a duplicate write",
       "POST",
       {.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
        .late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst",
        .lateAfter = 20ms},
       "first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer server([&](const std::string& req, int) {
      // Only the request for /first gets the scripted reply; every other request is answered with
      // "second".
      if (requestLine(req).find(" /first ") != std::string::npos) return c.first;
      return plainOk("second");
    });
    HttpClient client(60s);
    auto first = client.send(bg(), {.method = c.method, .url = server.url() + "/first"});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // The sizes are compared before the bodies themselves, so a mismatch in a 100,000-byte body
    // reports two lengths instead of printing the bodies.
    EXPECT_EQ(first->body.size(), c.body.size());
    EXPECT_TRUE(first->body == c.body);
    // The late bytes have arrived before the next request is sent.
    ASSERT_TRUE(server.waitReplied(1));
    // Two follow-ups, so both the connection that replaced the tainted one and a further reuse of
    // it must answer "second".
    for (int i = 0; i < 2; ++i) {
      auto next = client.send(bg(), {.url = server.url() + "/next"});
      ASSERT_TRUE(next.has_value()) << next.error().message();
      EXPECT_EQ(next->body, "second");
    }
  }
}

// A request that reached the server on a reused connection is sent again
// only when repeating it is safe.
TEST(PlainHttp, OnlyIdempotentRequestsAreResentAfterAClose) {
  struct Case {
    std::string method;
    bool resent;
  };
  const Case cases[] = {{"GET", true},  {"HEAD", true},    {"POST", false},
                        {"PUT", false}, {"DELETE", false}, {"PATCH", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    std::mutex mu;
    std::map<int, int> seen;  // requests per connection
    RawHttpServer server([&](const std::string&, int connection) {
      std::lock_guard<std::mutex> g(mu);
      // The second request on the first connection is read, then the
      // connection closes without an answer.
      if (connection == 1 && ++seen[1] == 2) return RawReply{.close = true};
      return plainOk("ok");
    });
    HttpClient client(60s);
    // The /warm GET leaves connection 1 in the pool, so /act goes out on a reused connection, and
    // that connection then closes after reading it.
    auto first = client.send(bg(), {.method = "GET", .url = server.url() + "/warm"});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    auto resp = client.send(bg(), {.method = c.method, .url = server.url() + "/act", .body = "x"});
    int acts = 0;
    // Counts the /act request lines the server read. Two means it was sent again on a new
    // connection after the close; one means the failure went back to the caller.
    for (const auto& r : server.requests())
      acts += requestLine(r).find(" /act ") != std::string::npos;
    if (c.resent) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(acts, 2);
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_EQ(resp.error().message(),
                opName(c.method) + " \"" + server.url() +
                    "/act\": EOF (server closed the connection without a response)");
      EXPECT_EQ(acts, 1);
    }
  }
}

// 200 interim heads are far past the five allowed, so the exchange fails before it reaches the 200
// that follows them.
TEST(PlainHttp, AnEndlessStreamOfInterimResponsesIsRefused) {
  std::string interim;
  for (int i = 0; i < 200; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  RawHttpServer server([&](const std::string&, int) {
    return RawReply{.bytes = interim + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  HttpClient client(60s);
  auto resp = client.send(bg(), {.url = server.url() + "/x"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(),
            "Get \"" + server.url() + "/x\": too many 1xx informational responses");
}

TEST(PlainHttp, MalformedResponses) {
  struct Case {
    std::string response;
    std::string error;  // the send error after `Get "URL": `
  };
  // A status needs three digits, so "20" fails just like "abc". A header name with a space, or a
  // line starting with whitespace, is refused. A sign or a trailing letter makes Content-Length
  // bad. A head cut off before its blank line ends at EOF. LF without CR is refused even though
  // the chunked body is otherwise valid.
  const Case cases[] = {
      {"garbage\r\n\r\n", "malformed HTTP response \"garbage\""},
      {"HTTP/1.1\r\n\r\n", "malformed HTTP response \"HTTP/1.1\""},
      {"HTTP/1.1 abc OK\r\n\r\n", "malformed HTTP status code \"abc\""},
      {"HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP status code \"20\""},
      {"HTTP/2 200\r\n\r\n", "malformed HTTP version \"HTTP/2\""},
      {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n", "malformed MIME header line: No colon here"},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "malformed MIME header line: Bad Name: x"},
      {"HTTP/1.1 200 OK\r\n folded\r\n\r\n", "malformed MIME header line:  folded"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", "bad Content-Length \"1x\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length \"-1\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "conflicting Content-Length headers"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "unexpected EOF"},
      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n2\nok\n0\n\n",
       "malformed HTTP response: bare line feed"},
      // Two framings for one body: refused rather than guessed.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "4\r\nbody\r\n0\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "both Transfer-Encoding and Content-Length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    RawHttpServer server(
        [&](const std::string&, int) { return RawReply{.bytes = c.response, .close = true}; });
    HttpClient client(60s);
    auto resp = client.send(bg(), {.url = server.url() + "/x"});
    // The status is streamed only if the assertion fails, which is exactly when resp holds a value
    // to print.
    ASSERT_FALSE(resp.has_value()) << resp->status;
    EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/x\": " + c.error);
  }
}

// Once the head is parsed, send returns the response with status 200. A failure while reading the
// body goes into bodyError, and the bytes read so far stay in body.
TEST(PlainHttp, BodyCutShortOrMalformedIsABodyError) {
  struct Case {
    std::string response;
    std::string body;
    std::string error;
  };
  // The third case ends after a complete chunk with no zero chunk, so "ok" is kept but the message
  // is unfinished. "zz" is not hex, so no body byte is read. "okX" has a byte where the CRLF
  // ending the 2-byte chunk should be.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "hel", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n", "ok", "unexpected EOF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "malformed chunked encoding"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokX\r\n0\r\n\r\n", "ok",
       "malformed chunked encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response);
    RawHttpServer server(
        [&](const std::string&, int) { return RawReply{.bytes = c.response, .close = true}; });
    HttpClient client(60s);
    auto resp = client.send(bg(), {.url = server.url() + "/x"});
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.body);
    ASSERT_TRUE(resp->bodyError.has_value());
    EXPECT_EQ(resp->bodyError->message(), c.error);
  }
}

TEST(PlainHttp, HeaderSectionIsBounded) {
  // Adds 99-byte X-Pad lines while the head, one more line and the final CRLF stay within `bytes`.
  // For 1000 KiB (1,024,000 bytes) that gives 10,343 lines after the 17-byte status line.
  auto head = [](size_t bytes) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    const std::string line = "X-Pad: " + std::string(90, 'p') + "\r\n";
    while (h.size() + line.size() + 2 <= bytes) h += line;
    return h;
  };
  // 1100 KiB of padding is over the 1 MiB cap, so it must be refused with 1048576 in the message.
  // The 1000 KiB head plus Content-Length stays under the cap.
  const std::string big = head(1100 * 1024) + "\r\n";
  const std::string fits = head(1000 * 1024) + "Content-Length: 2\r\n\r\nok";
  RawHttpServer server([&](const std::string& req, int) {
    return RawReply{.bytes = requestLine(req).starts_with("GET /big") ? big : fits, .close = true};
  });
  HttpClient client(60s);
  auto refused = client.send(bg(), {.url = server.url() + "/big"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Get \"" + server.url() +
                                           "/big\": server response headers exceeded 1048576 "
                                           "bytes; aborted");
  auto accepted = client.send(bg(), {.url = server.url() + "/fits"});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->body, "ok");
  // 10,343 X-Pad lines plus Content-Length: each repeated X-Pad line counts as its own header.
  EXPECT_GT(accepted->headers.size(), 10'000u);
}

// The Host header sent carries the IPv6 literal in brackets with its port. A mixed-case host name
// is resolved and sent in lower case.
TEST(PlainHttp, IPv6LoopbackAndHostNames) {
  HttpTestServer v6(
      [](const TestRequest& r) { return TestResponse{.body = r.header("Host") + " " + r.body}; },
      "::1");
  HttpTestServer v4([](const TestRequest& r) { return TestResponse{.body = r.header("Host")}; });
  HttpClient client(60s);

  auto resp = client.send(bg(), {.method = "POST", .url = v6.url() + "/six", .body = "b"});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "[::1]:" + std::to_string(v6.port()) + " b");

  // A name goes through the resolver.
  const std::string byName = "http://LocalHost:" + std::to_string(v4.port()) + "/name";
  auto named = client.send(bg(), {.url = byName});
  ASSERT_TRUE(named.has_value()) << named.error().message();
  EXPECT_EQ(named->body, "localhost:" + std::to_string(v4.port()));
}

// 5 MiB goes each way: a POST body is echoed back, and a chunked response repeats chunk sizes from
// 1 byte up to 1 MiB, including 4095 and 4096.
TEST(PlainHttp, FiveMegabyteBodies) {
  const std::string big = pattern(5 * 1024 * 1024);
  // Chunks of mixed sizes: some are read straight into the body, some through
  // the connection's buffer.
  std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  size_t sizes[] = {1, 100, 4095, 4096, 70'000, 1 << 20};
  // One round of sizes is 1,126,868 bytes, so 5,242,880 bytes take about 4.65 rounds. The last
  // chunk gets whatever is left.
  for (size_t at = 0, i = 0; at < big.size(); ++i) {
    size_t n = std::min(sizes[i % std::size(sizes)], big.size() - at);
    // The chunk size is written in lower-case hex, e.g. 4095 as "fff" and 1 << 20 as "100000".
    chunked += fmt::format("{:x}\r\n", n) + big.substr(at, n) + "\r\n";
    at += n;
  }
  chunked += "0\r\n\r\n";
  RawHttpServer raw([&](const std::string&, int) { return RawReply{.bytes = chunked}; });
  HttpTestServer echo([](const TestRequest& r) { return TestResponse{.body = r.body}; });
  HttpClient client(60s);

  auto sent = client.send(bg(), {.method = "POST", .url = echo.url() + "/echo", .body = big});
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_TRUE(sent->body == big);
  auto got = client.send(bg(), {.url = raw.url() + "/chunked"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->body.size(), big.size());
  EXPECT_TRUE(got->body == big);
}

TEST(PlainHttp, PoolKeepsAtMostEightIdleConnectionsPerHost) {
  // Every request is held until all twelve have arrived, so that each has a
  // connection of its own.
  HttpTestServer server;
  server.setHandler([&](const TestRequest&) {
    server.waitRequests(12);
    return TestResponse{};
  });
  PlainHttp plain;
  auto url = parseHttpUrl(server.url() + "/");
  ASSERT_TRUE(url.has_value());
  const HttpHeaders none;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&] {
      PlainExchange x{.url = &*url, .method = "GET", .headers = &none, .maxBodyBytes = 100};
      // Each thread counts a success only when roundTrip returns a response. All twelve share one
      // PlainHttp, and so one pool.
      if (plain.roundTrip(bg(), Context::TimePoint::max(), x)) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  EXPECT_EQ(server.connections(), 12);
  // All twelve connections finished reusable, but the pool keeps eight for this host and port, so
  // four were closed.
  EXPECT_EQ(plain.idleConnections(), 8u);
}

TEST(PlainHttp, RedirectToHttpsGoesToLibcurl) {
  // Port 1 of loopback: nothing listens there.
  HttpTestServer server([](const TestRequest&) {
    // The redirect target is https, which is handed to libcurl and loads it. Port 1 refuses the
    // connection, so the error is reported under the original URL.
    return TestResponse{.status = 302, .headers = {{"Location", "https://127.0.0.1:1/secure"}}};
  });
  HttpClient client(60s);
  auto resp = client.send(bg(), {.url = server.url() + "/start"});
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().message(), "Get \"" + server.url() + "/start\": connection refused");
  EXPECT_TRUE(curlLoaded());
}

// libcurl must not be loaded by http traffic. The check runs in a fresh
// process, since other tests of this binary load it.
TEST(PlainHttp, HttpRequestsDoNotLoadLibcurl) {
  // The threadsafe style runs the death test in a fresh execution of the binary. That avoids
  // forking a process that already has server threads, and it starts with libcurl not loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        HttpTestServer target([](const TestRequest& r) { return TestResponse{.body = r.body}; });
        HttpTestServer server([&](const TestRequest& r) {
          if (r.target == "/moved") {
            return TestResponse{.status = 307, .headers = {{"Location", target.url() + "/x"}}};
          }
          return TestResponse{.body = r.body};
        });
        HttpClient client(60s);
        bool ok = true;
        for (const char* path : {"/a", "/moved"}) {
          auto resp =
              client.send(bg(), {.method = "POST", .url = server.url() + path, .body = "b"});
          // A direct POST and a 307 to another http URL, which keeps the method and body, must
          // both echo "b". After that, /proc/self/maps and curlLoaded() must both show no libcurl
          // for exit code 0.
          ok = ok && resp.has_value() && resp->body == "b";
        }
        std::ifstream maps("/proc/self/maps");
        std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
        bool mapped = text.find("libcurl") != std::string::npos;
        std::exit(ok && !mapped && !curlLoaded() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillor
