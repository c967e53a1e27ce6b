// FakeOpenAI: a strict stand-in for an OpenAI-compatible chat-completions
// service (the OpenAI API, LM Studio) on a loopback port.
//
// Every POST to the configured path is checked as the real services check
// it: the bearer key (or, for a server without a key, no Authorization
// header at all), the required members (model, messages), well-formed tools,
// function arguments given as text, and that the tool calls of an assistant
// message are followed by one "tool" message per call with its
// tool_call_id, in order, each with text content. It also checks that each
// request resends the whole conversation: the previous request's messages,
// the assistant message it was served, then the tool messages. A request
// that breaks a rule gets 400 and the rule is recorded in violations().
//
// Replies are scripted: the n-th request gets the n-th reply, and requests
// after the script get the last one. Thread-safe.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_model_server.h"

namespace quillor::testing {

class FakeOpenAI : public FakeModelServer {
 public:
  using Reply = FakeModelServer::Reply;

  struct Call {
    std::string id;
    std::string name;
    /// The raw JSON of `arguments` (a JSON text holding the object, as the
    /// services send it, unless a test wants something else).
    std::string arguments;
  };

  /// `path` is where requests must go ("/v1/chat/completions"); `apiKey`
  /// none means no Authorization header may be sent.
  FakeOpenAI(std::string path, std::optional<std::string> apiKey);
  ~FakeOpenAI() override;

  /// A reply whose first choice is an assistant message.
  static Reply message(const std::optional<std::string>& content,
                       const std::vector<Call>& calls = {},
                       const std::string& finishReason = "stop");
  static Reply error(int status, const std::string& message);

 private:
  TestResponse handle(const TestRequest& req) override;

  // All guarded by mu_.
  const std::string path_;
  const std::optional<std::string> apiKey_;
  boost::json::array prevMessages_;
  std::optional<boost::json::value> prevReply_;
};

}  // namespace quillor::testing
