/*
 * Checks each chat-completions request first against the wire rules, then against the conversation
 * seen so far. It answers either a 400 naming the first broken rule or the next scripted reply.
 * checkRequest walks the messages in order and collects every broken rule rather than stopping at
 * the first, and handle adds the path, key and content-type checks before it. After a well-formed
 * request, prevMessages_ keeps its messages and prevReply_ keeps the parsed body of the 200 it was
 * served.
 */
#include "tests/support/fake_openai.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quillor::testing {

namespace json = boost::json;

namespace {

using fake_json::isString;
using fake_json::member;

void checkRequest(const json::value& body, std::vector<std::string>& errs) {
  if (!body.is_object()) {
    errs.push_back("body is not an object");
    return;
  }
  if (!isString(member(body, "model")) || member(body, "model")->get_string().empty()) {
    errs.push_back("you must provide a model parameter");
  }
  if (const json::value* tools = member(body, "tools")) {
    if (!tools->is_array() || tools->get_array().empty()) {
      errs.push_back("tools: expected a non-empty array");
    } else {
      for (const json::value& t : tools->get_array()) {
        const json::value* type = member(t, "type");
        const json::value* fn = member(t, "function");
        // Each tool must be of type function with a string name; parameters may be absent, but
        // when present they must be an object.
        if (!isString(type) || type->get_string() != "function" || !fn ||
            !isString(member(*fn, "name")) ||
            (member(*fn, "parameters") && !member(*fn, "parameters")->is_object())) {
          errs.push_back("tools: invalid function tool " + toJson(t));
        }
      }
    }
  }
  const json::value* messages = member(body, "messages");
  // Without a usable messages array nothing further can be checked, so the walk below is skipped.
  if (!messages || !messages->is_array() || messages->get_array().empty()) {
    errs.push_back("messages: expected a non-empty array");
    return;
  }
  const json::array& msgs = messages->get_array();
  // Ids are answered front first. After calls a and b, the next messages must be tool a, then tool
  // b; a tool b sent first is rejected and erases nothing.
  std::vector<std::string> pending;  // tool_call ids still to be answered, in order
  for (size_t i = 0; i < msgs.size(); ++i) {
    const std::string where = fmt::format("messages[{}]", i);
    const json::value* role = member(msgs[i], "role");
    if (!isString(role)) {
      errs.push_back(where + ": missing role");
      continue;
    }
    const std::string_view r = role->get_string();
    const json::value* content = member(msgs[i], "content");
    if (r == "tool") {
      const json::value* id = member(msgs[i], "tool_call_id");
      if (pending.empty() || !isString(id) || id->get_string() != pending.front()) {
        errs.push_back(where +
                       ": messages with role 'tool' must be a response to a preceding message "
                       "with 'tool_calls'");
      } else {
        pending.erase(pending.begin());
      }
      if (!isString(content)) errs.push_back(where + ": content: expected a string");
      continue;
    }
    // Any other role reached while calls are unanswered counts as one violation. The pending list
    // is then dropped, so those ids are not reported again at the end.
    if (!pending.empty()) {
      errs.push_back(where +
                     ": an assistant message with 'tool_calls' must be followed by tool "
                     "messages responding to each 'tool_call_id'");
      pending.clear();
    }
    if (r == "system" || r == "user") {
      if (!isString(content)) errs.push_back(where + ": content: expected a string");
    } else if (r == "assistant") {
      const json::value* calls = member(msgs[i], "tool_calls");
      // An assistant message may carry null content or no content at all; only a non-string value
      // is rejected here.
      if (content && !content->is_string() && !content->is_null()) {
        errs.push_back(where + ": content: expected a string");
      }
      if (calls) {
        if (!calls->is_array()) {
          errs.push_back(where + ": tool_calls: expected an array");
          // A malformed tool_calls list adds no pending ids, so any later tool message meant for
          // it is rejected too.
          continue;
        }
        for (const json::value& c : calls->get_array()) {
          const json::value* fn = member(c, "function");
          if (!isString(member(c, "id")) || !isString(member(c, "type")) || !fn ||
              !isString(member(*fn, "name")) || !isString(member(*fn, "arguments"))) {
            errs.push_back(where + ": invalid tool call " + toJson(c));
            continue;
          }
          pending.emplace_back(member(c, "id")->get_string());
        }
      } else if (!isString(content)) {
        errs.push_back(where + ": an assistant message needs content or tool_calls");
      }
    } else {
      errs.push_back(where + ": unknown role");
    }
  }
  if (!pending.empty()) errs.push_back("tool calls without responses at the end");
}

// The message as the comparison sees it: role, content ("" for none) and
// tool calls.
json::value normalised(const json::value& m) {
  json::object o;
  o["role"] = member(m, "role") ? *member(m, "role") : json::value();
  const json::value* c = member(m, "content");
  o["content"] = isString(c) ? *c : json::value("");
  const json::value* calls = member(m, "tool_calls");
  o["tool_calls"] = calls && calls->is_array() ? *calls : json::value(json::array());
  return o;
}

}  // namespace

FakeOpenAI::FakeOpenAI(std::string path, std::optional<std::string> apiKey)
    : path_(std::move(path)), apiKey_(std::move(apiKey)) {}

FakeOpenAI::~FakeOpenAI() { stopServing(); }

TestResponse FakeOpenAI::handle(const TestRequest& req) {
  std::vector<std::string> errs;
  if (req.method != "POST" || req.target != path_) {
    errs.push_back("unexpected " + req.method + " " + req.target);
  }
  if (apiKey_) {
    // The header must equal "Bearer " followed by the key, exactly.
    if (req.header("authorization") != "Bearer " + *apiKey_) {
      errs.push_back("Incorrect API key provided");
    }
  } else if (req.hasHeader("authorization")) {
    errs.push_back("an Authorization header was sent to a server without a key");
  }
  if (req.header("content-type") != "application/json") errs.push_back("content-type wrong");

  const std::optional<json::value> body = recordBody(req.body, errs);
  if (body) checkRequest(*body, errs);

  if (errs.empty()) {
    // errs is empty only when checkRequest has found messages to be a non-empty array, so this
    // member exists.
    const json::array& msgs = member(*body, "messages")->get_array();
    // Two or fewer messages, such as [system, user], are taken as a new conversation and are not
    // compared with the previous one.
    if (msgs.size() > 2) {
      const json::array& prev = prevMessages_;
      const json::value* served = prevReply_ ? member(*prevReply_, "choices") : nullptr;
      // Example: after [system, user] was served an assistant message, the next request must start
      // with those two unchanged, hold the assistant message at index 2, and add at least one
      // more, so it has four messages or more.
      if (!served || !served->is_array() || served->get_array().empty() ||
          msgs.size() <= prev.size() + 1 || !std::equal(prev.begin(), prev.end(), msgs.begin())) {
        errs.push_back("the conversation was not resent whole");
      } else if (normalised(msgs[prev.size()]) !=
                 normalised(*member(served->get_array()[0], "message"))) {
        errs.push_back("the assistant message differs from the one served: " +
                       toJson(msgs[prev.size()]));
      }
    }
    // Stored even when the resend check has just failed, while the rejection below clears
    // prevReply_, so the next multi-turn request is judged not resent whole.
    prevMessages_ = msgs;
  }
  if (!errs.empty()) {
    prevReply_.reset();
    // The error body carries only the first rule; violations() gets all of them.
    return reject(errs, error(400, errs.front()).body);
  }

  const Reply reply = nextReply();
  // Only a 200 body that parses as JSON is kept; after any other reply, the next multi-turn
  // request fails the resend check.
  prevReply_.reset();
  if (reply.status == 200) {
    if (auto r = parseJson(reply.body)) prevReply_ = *r;
  }
  return respond(reply);
}

FakeOpenAI::Reply FakeOpenAI::message(const std::optional<std::string>& content,
                                      const std::vector<Call>& calls,
                                      const std::string& finishReason) {
  json::object msg;
  msg["role"] = "assistant";
  msg["content"] = content ? json::value(*content) : json::value(nullptr);
  if (!calls.empty()) {
    json::array list;
    for (const Call& c : calls) {
      auto args = parseJson(c.arguments);
      list.push_back(json::object{
          {"id", c.id},
          {"type", "function"},
          {"function",
           json::object{{"name", c.name}, {"arguments", args ? *args : json::value()}}}});
    }
    msg["tool_calls"] = std::move(list);
  }
  json::object o;
  o["id"] = "chatcmpl-fake";
  o["object"] = "chat.completion";
  o["model"] = "fake";
  o["choices"] = json::array{
      json::object{{"index", 0}, {"message", std::move(msg)}, {"finish_reason", finishReason}}};
  o["usage"] = json::object{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}};
  return Reply{200, toJson(o)};
}

FakeOpenAI::Reply FakeOpenAI::error(int status, const std::string& message) {
  json::object o{{"error", json::object{{"message", message}, {"type", "invalid_request_error"}}}};
  return Reply{status, toJson(o)};
}

}  // namespace quillor::testing
