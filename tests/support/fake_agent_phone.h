// FakeAgentPhone: the phone as the model-API agents see it, on a loopback
// port: its tool list (/mcp/v1/tools/list), its tools (/mcp/v1/tools/call)
// and its context memory (/mcp/v1/resources/read).
//
// Tool calls are recorded in order with their arguments; each tool answers
// with the result the test set for it (an ok reply with that raw result, or
// an error reply), and "{}" when none was set. Thread-safe.
#pragma once

#include <boost/json.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/http_test_server.h"

namespace quillor::testing {

class FakeAgentPhone {
 public:
  struct ToolCall {
    std::string tool;  ///< the dotted name
    boost::json::object args;
  };

  FakeAgentPhone();
  ~FakeAgentPhone();
  FakeAgentPhone(const FakeAgentPhone&) = delete;
  FakeAgentPhone& operator=(const FakeAgentPhone&) = delete;

  /// The whole body of the tools/list reply.
  void setToolsListReply(std::string body);
  /// A tools/list reply listing `toolsJson` (a raw JSON array).
  void setTools(const std::string& toolsJson);
  /// The raw `result` of tool `tool`.
  void setResult(const std::string& tool, std::string rawResult);
  /// Tool `tool` answers ok:false with this message.
  void setError(const std::string& tool, std::string message);
  /// The context summary; none answers ok:false.
  void setSummary(std::optional<std::string> summary);

  std::string url() const;
  std::vector<ToolCall> calls() const;
  /// The calls of tool `tool`.
  std::vector<ToolCall> calls(const std::string& tool) const;
  std::vector<TestRequest> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  HttpTestServer server_;
};

}  // namespace quillor::testing
