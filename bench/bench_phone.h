// The minimal phone of the benchmark programs: canned replies to the
// requests a bridge makes of an idle phone, served by the loopback test
// server.
#pragma once

#include <string>

#include "tests/support/http_test_server.h"

namespace quillor::bench {

// The phone's replies, built once. The responder answers the probe and
// health check (initialize), the context summary (resources/read), the
// outbox poll (empty, as an idle phone's) and two tools: bench_echo with a
// small result, bench_image with the image result.
struct PhoneReplies {
  std::string initialize = R"({"ok":true,"result":{"protocolVersion":"2025-06-18"}})";
  std::string context =
      R"({"ok":true,"result":{"contents":[{"uri":"quillor://context","mimeType":"application/json",)"
      R"("text":"{\"summary\":\"Benchmark phone: no apps yet.\"}"}]}})";
  std::string outbox = R"({"ok":true,"result":{"messages":[],"count":0}})";
  std::string echo = R"({"ok":true,"result":{"echo":"pong","n":1}})";
  std::string image;
};

/// The reply to `req`: the echo or, for a call of bench_image, the image
/// result; 404 for any other path.
inline testing::TestResponse answerPhone(const PhoneReplies& replies,
                                         const testing::TestRequest& req) {
  testing::TestResponse r;
  r.headers.emplace_back("Content-Type", "application/json");
  if (req.target == "/mcp/v1/tools/call") {
    r.body = req.body.find("\"bench_image\"") != std::string::npos ? replies.image : replies.echo;
  } else if (req.target == "/mcp/v1/initialize") {
    r.body = replies.initialize;
  } else if (req.target == "/mcp/v1/resources/read") {
    r.body = replies.context;
  } else if (req.target.starts_with("/mcp/v1/outbox")) {
    r.body = replies.outbox;
  } else {
    r.status = 404;
    r.body = R"({"ok":false,"error":{"code":"not_supported","message":"not here"}})";
  }
  return r;
}

}  // namespace quillor::bench
