/*
 * Serves the fake phone from an HttpTestServer whose handler forwards every request to a shared
 * State. The test's setters and the server thread meet only in State, under its mutex. A tool call
 * is parsed from the JSON body and recorded before its reply is chosen. An error set for a tool
 * takes precedence over a result set for it.
 */
#include "tests/support/fake_agent_phone.h"

#include <map>
#include <utility>

#include "base/json.h"

namespace quillor::testing {

namespace json = boost::json;

// Held through shared_ptr so the server's handler keeps its own reference to it.
struct FakeAgentPhone::State {
  mutable std::mutex mu;
  // Lists no tools until the test sets a list.
  std::string toolsList = R"({"ok":true,"result":{"tools":[]},"id":"agent-tools"})";
  std::map<std::string, std::string> results;
  std::map<std::string, std::string> errors;
  std::optional<std::string> summary;
  std::vector<ToolCall> calls;

  // Dispatches on the exact target only; the HTTP method is never checked. Every reply, including
  // the 404, is labelled JSON.
  TestResponse handle(const TestRequest& req) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    std::lock_guard<std::mutex> g(mu);
    if (req.target == "/mcp/v1/tools/list") {
      r.body = toolsList;
    } else if (req.target == "/mcp/v1/resources/read") {
      if (summary) {
        // The summary is serialized to JSON and nested as the text of the single content item, so
        // a reader decodes JSON twice.
        json::object inner{{"summary", *summary}};
        json::object body{
            {"ok", true},
            {"result",
             json::object{{"contents", json::array{json::object{{"uri", "quillor://context"},
                                                                {"text", toJson(inner)}}}}}}};
        r.body = toJson(body);
      } else {
        r.body = R"({"ok":false,"error":{"code":"not_found","message":"none"}})";
      }
    } else if (req.target == "/mcp/v1/tools/call") {
      // A body that is not JSON, or lacks method or params, is still recorded as a call with an
      // empty tool name or empty args.
      auto v = parseJson(req.body);
      ToolCall call;
      if (v && v->is_object()) {
        if (auto* m = v->get_object().if_contains("method"); m && m->is_string()) {
          call.tool = std::string(m->get_string());
        }
        if (auto* p = v->get_object().if_contains("params"); p && p->is_object()) {
          call.args = p->get_object();
        }
      }
      calls.push_back(call);
      if (auto e = errors.find(call.tool); e != errors.end()) {
        json::object body{{"ok", false},
                          {"error", json::object{{"code", "failed"}, {"message", e->second}}}};
        r.body = toJson(body);
      } else {
        auto it = results.find(call.tool);
        // The raw result is spliced in without parsing, so the reply is valid JSON only if the
        // result string is.
        r.body = R"({"ok":true,"result":)" +
                 (it == results.end() ? std::string("{}") : it->second) + "}";
        // An empty result string gives an ok reply with no result member at all. A result that was
        // never set gives result {}.
        if (it != results.end() && it->second.empty()) r.body = R"({"ok":true})";
      }
    } else {
      r.status = 404;
      r.body = R"({"ok":false})";
    }
    return r;
  }
};

FakeAgentPhone::FakeAgentPhone()
    : state_(std::make_shared<State>()),
      server_([s = state_](const TestRequest& r) { return s->handle(r); }) {}

// The server is stopped explicitly before any member is destroyed.
FakeAgentPhone::~FakeAgentPhone() { server_.stop(); }

void FakeAgentPhone::setToolsListReply(std::string body) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->toolsList = std::move(body);
}

void FakeAgentPhone::setTools(const std::string& toolsJson) {
  setToolsListReply(R"({"ok":true,"result":{"tools":)" + toolsJson + R"(},"id":"agent-tools"})");
}

void FakeAgentPhone::setResult(const std::string& tool, std::string rawResult) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->results[tool] = std::move(rawResult);
}

void FakeAgentPhone::setError(const std::string& tool, std::string message) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->errors[tool] = std::move(message);
}

void FakeAgentPhone::setSummary(std::optional<std::string> summary) {
  std::lock_guard<std::mutex> g(state_->mu);
  state_->summary = std::move(summary);
}

std::string FakeAgentPhone::url() const { return server_.url(); }

std::vector<FakeAgentPhone::ToolCall> FakeAgentPhone::calls() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->calls;
}

std::vector<FakeAgentPhone::ToolCall> FakeAgentPhone::calls(const std::string& tool) const {
  std::vector<ToolCall> out;
  // Filters a copy taken under the lock in a single step, so the result reflects one moment.
  for (ToolCall& c : calls()) {
    if (c.tool == tool) out.push_back(std::move(c));
  }
  return out;
}

std::vector<TestRequest> FakeAgentPhone::requests() const { return server_.requests(); }

}  // namespace quillor::testing
