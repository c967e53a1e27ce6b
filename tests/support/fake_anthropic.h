// FakeAnthropic: a strict stand-in for the Anthropic Messages service on a
// loopback port, for tests of the agents that talk to it.
//
// Every request to POST /v1/messages is checked the way the real service
// checks it: the "x-api-key" and "anthropic-version" headers, the required
// members (model, max_tokens, messages), the alternation of roles, non-empty
// text blocks, well-formed tools and image blocks, and that every tool_use
// of an assistant turn is answered by exactly one tool_result with its id in
// the next user turn. Beyond that it checks that each request resends the
// whole conversation: the previous request's messages, then the assistant
// turn it was served, then the new turn. A request that breaks a rule is
// answered 400 with an invalid_request_error, and the rule is recorded in
// violations().
//
// Replies are scripted: the n-th request gets the n-th reply, and requests
// after the script get the last one. Thread-safe.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace quillor::testing {

class FakeAnthropic : public FakeModelServer {
 public:
  using Reply = FakeModelServer::Reply;

  /// A tool_use block of a scripted reply.
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input = "{}";  // raw JSON
  };

  explicit FakeAnthropic(std::string apiKey);
  ~FakeAnthropic() override;

  /// Reply bodies as the service writes them.
  static Reply endTurn(const std::vector<std::string>& texts, int64_t in = 10, int64_t out = 5);
  static Reply toolUse(const std::vector<ToolUse>& uses, const std::string& text = "");
  static Reply stop(const std::string& reason, const std::string& text = "");
  static Reply error(int status, const std::string& type, const std::string& message);

 private:
  TestResponse handle(const TestRequest& req) override;

  // All guarded by mu_.
  const std::string apiKey_;
  boost::json::array prevMessages_;
  std::optional<boost::json::value> prevReply_;  // the last 200 body served
  bool prevFailed_ = false;
};

}  // namespace quillor::testing
