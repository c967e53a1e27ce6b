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
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace quillor::testing {

class FakeAnthropic {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
    bool hang = false;
  };

  /// A tool_use block of a scripted reply.
  struct ToolUse {
    std::string id;
    std::string name;
    std::string input = "{}";  // raw JSON
  };

  explicit FakeAnthropic(std::string apiKey);
  ~FakeAnthropic();
  FakeAnthropic(const FakeAnthropic&) = delete;
  FakeAnthropic& operator=(const FakeAnthropic&) = delete;

  void script(std::vector<Reply> replies);
  /// "http://127.0.0.1:<port>"
  std::string url() const;

  /// The rules broken so far, one line each.
  std::vector<std::string> violations() const;
  /// The parsed bodies of every request, in order.
  std::vector<boost::json::value> bodies() const;
  std::vector<TestRequest> requests() const;

  /// Reply bodies as the service writes them.
  static Reply endTurn(const std::vector<std::string>& texts, int64_t in = 10, int64_t out = 5);
  static Reply toolUse(const std::vector<ToolUse>& uses, const std::string& text = "");
  static Reply stop(const std::string& reason, const std::string& text = "");
  static Reply error(int status, const std::string& type, const std::string& message);

 private:
  struct State;
  TestResponse handle(const TestRequest& req);

  std::shared_ptr<State> state_;
  HttpTestServer server_;
};

}  // namespace quillor::testing
