/*
 * Fakes the messages endpoint and checks every request: method and path, headers, required fields,
 * tools, alternating roles, block types per role, image sources, and the pairing of tool_use and
 * tool_result ids. handle() also requires the client to resend the whole conversation. A new
 * request must be the previous messages, then the assistant turn rebuilt from the last reply
 * served, then one user message. A retry after a failed request must repeat the messages exactly.
 * Replies come from nextReply(), and the static builders below produce their bodies.
 */
#include "tests/support/fake_anthropic.h"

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

bool isNonEmptyString(const json::value* v) { return isString(v) && !v->get_string().empty(); }

bool validToolName(std::string_view n) {
  // Accepts 1 to 64 ASCII letters, digits, underscores or hyphens. Each char is passed to isalnum
  // as unsigned char, as that function requires.
  if (n.empty() || n.size() > 64) return false;
  return std::all_of(n.begin(), n.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

bool validImage(const json::value& block, std::string& why) {
  const json::value* src = member(block, "source");
  // The comma operator stores the reason in why and then yields false.
  if (!src || !src->is_object()) return why = "image block without source", false;
  if (!isString(member(*src, "type")) || member(*src, "type")->get_string() != "base64") {
    return why = "image source type is not base64", false;
  }
  const json::value* mt = member(*src, "media_type");
  // std::less<> lets contains() take a string_view without building a string.
  static const std::set<std::string, std::less<>> kTypes = {"image/png", "image/jpeg", "image/gif",
                                                            "image/webp"};
  if (!isString(mt) || !kTypes.contains(std::string_view(mt->get_string()))) {
    return why = "image media_type not supported", false;
  }
  if (!isNonEmptyString(member(*src, "data"))) return why = "image data empty", false;
  return true;
}

// Checks one content block of a message with `role`; collects tool ids.
void checkBlock(const json::value& block, std::string_view role, std::vector<std::string>& uses,
                std::vector<std::string>& results, std::vector<std::string>& errs,
                const std::string& where) {
  const json::value* type = member(block, "type");
  if (!isString(type)) {
    errs.push_back(where + ": block without type");
    return;
  }
  const std::string_view t = type->get_string();
  std::string why;
  // text is allowed for both roles. image and tool_result are allowed only for user, and tool_use
  // only for assistant. Any other pairing falls to the last branch.
  if (t == "text") {
    if (!isNonEmptyString(member(block, "text"))) {
      errs.push_back(where + ": text content blocks must be non-empty");
    }
  } else if (t == "image" && role == "user") {
    if (!validImage(block, why)) errs.push_back(where + ": " + why);
  } else if (t == "tool_use" && role == "assistant") {
    if (!isNonEmptyString(member(block, "id"))) errs.push_back(where + ": tool_use without id");
    if (!isString(member(block, "name"))) errs.push_back(where + ": tool_use without name");
    const json::value* input = member(block, "input");
    if (!input || !input->is_object()) errs.push_back(where + ": tool_use input is not an object");
    // The id is collected even when it is empty, so an empty id still counts in the pairing check.
    if (isString(member(block, "id"))) uses.emplace_back(member(block, "id")->get_string());
  } else if (t == "tool_result" && role == "user") {
    const json::value* id = member(block, "tool_use_id");
    if (!isNonEmptyString(id)) {
      errs.push_back(where + ": tool_result without tool_use_id");
    } else {
      results.emplace_back(id->get_string());
    }
    const json::value* content = member(block, "content");
    if (!content) {
      errs.push_back(where + ": tool_result without content");
    } else if (content->is_string()) {
      if (content->get_string().empty()) errs.push_back(where + ": tool_result content is empty");
    } else if (content->is_array()) {
      if (content->get_array().empty()) errs.push_back(where + ": tool_result content is empty");
      // Every inner block must be text or image. Anything else, including a block without a type,
      // is reported once per block.
      for (const json::value& inner : content->get_array()) {
        const json::value* it = member(inner, "type");
        if (isString(it) && it->get_string() == "text") {
          if (!isNonEmptyString(member(inner, "text"))) {
            errs.push_back(where + ": text content blocks must be non-empty");
          }
        } else if (isString(it) && it->get_string() == "image") {
          if (!validImage(inner, why)) errs.push_back(where + ": " + why);
        } else {
          errs.push_back(where + ": tool_result holds an unsupported block");
        }
      }
    } else {
      errs.push_back(where + ": tool_result content must be a string or an array");
    }
    // is_error may be absent; when present, only its type is checked.
    if (const json::value* e = member(block, "is_error"); e && !e->is_bool()) {
      errs.push_back(where + ": is_error is not a boolean");
    }
  } else {
    errs.push_back(fmt::format("{}: block type {} not allowed for role {}", where, t, role));
  }
}

void checkRequest(const json::value& body, std::vector<std::string>& errs) {
  // Collects every problem rather than stopping at the first. It returns early only when there is
  // no object or messages array left to check.
  if (!body.is_object()) {
    errs.push_back("body is not an object");
    return;
  }
  if (!isNonEmptyString(member(body, "model"))) errs.push_back("model: field required");
  const json::value* maxTokens = member(body, "max_tokens");
  // max_tokens must be a positive value stored as int64, so a double such as 100.0 fails.
  if (!maxTokens || !maxTokens->is_int64() || maxTokens->get_int64() <= 0) {
    errs.push_back("max_tokens: field required");
  }
  // system may be a string or an array; its contents are not checked.
  if (const json::value* s = member(body, "system"); s && !s->is_string() && !s->is_array()) {
    errs.push_back("system: must be a string");
  }
  if (const json::value* tools = member(body, "tools")) {
    if (!tools->is_array()) {
      errs.push_back("tools: must be an array");
    } else {
      std::set<std::string> names;
      for (const json::value& t : tools->get_array()) {
        const json::value* n = member(t, "name");
        // A bad name is reported and is not added to the set, so it cannot also count as a
        // duplicate.
        if (!isString(n) || !validToolName(n->get_string())) {
          errs.push_back("tools: name must match ^[a-zA-Z0-9_-]{1,64}$");
        } else if (!names.insert(std::string(n->get_string())).second) {
          errs.push_back("tools: tool names must be unique");
        }
        const json::value* schema = member(t, "input_schema");
        if (!schema || !schema->is_object() || !isString(member(*schema, "type")) ||
            member(*schema, "type")->get_string() != "object") {
          errs.push_back("tools: input_schema must be an object schema");
        }
      }
    }
  }
  const json::value* messages = member(body, "messages");
  if (!messages || !messages->is_array() || messages->get_array().empty()) {
    errs.push_back("messages: field required");
    return;
  }
  const json::array& msgs = messages->get_array();
  std::vector<std::string> pendingUses;
  for (size_t i = 0; i < msgs.size(); ++i) {
    const std::string where = fmt::format("messages.{}", i);
    const json::value* role = member(msgs[i], "role");
    // Even indexes must be user and odd ones assistant. A wrong role skips that message's content
    // and pairing checks.
    const std::string_view want = i % 2 == 0 ? "user" : "assistant";
    if (!isString(role) || role->get_string() != want) {
      errs.push_back(where + ": roles must alternate, starting with user");
      continue;
    }
    std::vector<std::string> uses, results;
    const json::value* content = member(msgs[i], "content");
    if (isString(content)) {
      if (content->get_string().empty()) errs.push_back(where + ": content must be non-empty");
    } else if (content && content->is_array() && !content->get_array().empty()) {
      for (const json::value& block : content->get_array()) {
        checkBlock(block, want, uses, results, errs, where);
      }
    } else {
      errs.push_back(where + ": content must be a non-empty string or array");
    }
    // The previous assistant's tool_use ids and this message's tool_result ids must match as
    // sorted lists. Example: uses [a, b] with results [b, a] pass, but results [a] or [a, a, b]
    // fail. The first user message is compared with an empty list, so it may not hold any
    // tool_result.
    if (want == "user") {
      std::vector<std::string> a = pendingUses, b = results;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      if (a != b) {
        errs.push_back(where +
                       ": each tool_use must have exactly one tool_result with its id in the "
                       "next message");
      }
      pendingUses.clear();
    } else {
      // An assistant's uses replace the pending list, and the next user message must answer all of
      // them.
      pendingUses = uses;
    }
  }
  // An even count means the last message sits at an odd index, which is the assistant's.
  if (msgs.size() % 2 == 0) errs.push_back("messages: the last message must be from the user");
}

// The assistant message that the conversation must hold for `reply`.
json::value assistantTurn(const json::value& reply) {
  // Rebuilds the turn the client should have appended. Empty text blocks and blocks of other types
  // are dropped, and each tool_use keeps its id, name and input. Precondition: each content block
  // has a string type and the members read for that type, as the builders below supply.
  json::array blocks;
  if (const json::value* c = member(reply, "content"); c && c->is_array()) {
    for (const json::value& b : c->get_array()) {
      const std::string_view t = member(b, "type")->get_string();
      if (t == "text") {
        if (member(b, "text")->get_string().empty()) continue;
        blocks.push_back(json::object{{"type", "text"}, {"text", *member(b, "text")}});
      } else if (t == "tool_use") {
        blocks.push_back(json::object{{"type", "tool_use"},
                                      {"id", *member(b, "id")},
                                      {"name", *member(b, "name")},
                                      {"input", *member(b, "input")}});
      }
    }
  }
  return json::object{{"role", "assistant"}, {"content", std::move(blocks)}};
}

}  // namespace

FakeAnthropic::FakeAnthropic(std::string apiKey) : apiKey_(std::move(apiKey)) {}

// stopServing() runs while apiKey_ and the previous-turn state still exist.
FakeAnthropic::~FakeAnthropic() { stopServing(); }

TestResponse FakeAnthropic::handle(const TestRequest& req) {
  std::vector<std::string> errs;
  if (req.method != "POST" || req.target != "/v1/messages") {
    errs.push_back("unexpected " + req.method + " " + req.target);
  }
  if (req.header("x-api-key") != apiKey_) errs.push_back("x-api-key missing or wrong");
  if (req.header("anthropic-version") != "2023-06-01") {
    errs.push_back("anthropic-version missing or wrong");
  }
  if (req.header("content-type") != "application/json") errs.push_back("content-type wrong");

  // recordBody may add errors of its own. checkRequest runs only on a body that parsed.
  const std::optional<json::value> body = recordBody(req.body, errs);
  if (body) checkRequest(*body, errs);

  // The whole conversation is resent each time.
  if (errs.empty()) {
    // With no errors so far, messages is known to be a non-empty array.
    const json::array& msgs = member(*body, "messages")->get_array();
    // A request of a single user message has nothing to compare against and only starts the
    // record.
    if (msgs.size() > 1) {
      const json::array& prev = prevMessages_;
      if (prevFailed_) {
        if (msgs != prev) errs.push_back("a retried request differs from the failed one");
      } else if (!prevReply_ || msgs.size() != prev.size() + 2 ||
                 !std::equal(prev.begin(), prev.end(), msgs.begin())) {
        errs.push_back("the conversation was not resent whole");
      } else if (msgs[prev.size()] != assistantTurn(*prevReply_)) {
        errs.push_back("the assistant turn differs from the reply served: " +
                       toJson(msgs[prev.size()]));
      }
    }
    // Only a valid request is recorded. After a rejected request, the next one is treated as a
    // retry and must equal the messages recorded before the rejected one.
    prevMessages_ = msgs;
  }

  if (!errs.empty()) {
    prevFailed_ = true;
    return reject(errs, error(400, "invalid_request_error", errs.front()).body);
  }

  const Reply reply = nextReply();
  // A non-200 reply also makes the next request a retry, which must resend the same messages.
  prevFailed_ = reply.status != 200;
  if (reply.status == 200) {
    auto r = parseJson(reply.body);
    // A 200 body that does not parse is stored as a null value, not as no reply.
    prevReply_ = r ? *r : json::value();
  }
  return respond(reply);
}

namespace {
// Wraps content in the message envelope with a fixed id and model. stop_sequence is always null.
std::string messageBody(const json::array& content, const std::string& stopReason, int64_t in,
                        int64_t out) {
  json::object o;
  o["id"] = "msg_fake";
  o["type"] = "message";
  o["role"] = "assistant";
  o["model"] = "fake-model";
  o["content"] = content;
  o["stop_reason"] = stopReason;
  o["stop_sequence"] = nullptr;
  o["usage"] = json::object{{"input_tokens", in}, {"output_tokens", out}};
  return toJson(o);
}
}  // namespace

FakeAnthropic::Reply FakeAnthropic::endTurn(const std::vector<std::string>& texts, int64_t in,
                                            int64_t out) {
  json::array content;
  for (const std::string& t : texts) content.push_back(json::object{{"type", "text"}, {"text", t}});
  // Empty strings in texts are kept here, while assistantTurn drops them from the turn it expects.
  return Reply{200, messageBody(content, "end_turn", in, out)};
}

FakeAnthropic::Reply FakeAnthropic::toolUse(const std::vector<ToolUse>& uses,
                                            const std::string& text) {
  json::array content;
  if (!text.empty()) content.push_back(json::object{{"type", "text"}, {"text", text}});
  for (const ToolUse& u : uses) {
    // An input that is not valid JSON becomes a null input.
    auto input = parseJson(u.input);
    content.push_back(json::object{{"type", "tool_use"},
                                   {"id", u.id},
                                   {"name", u.name},
                                   {"input", input ? *input : json::value()}});
  }
  // The token counts are fixed at 100 in and 20 out.
  return Reply{200, messageBody(content, "tool_use", 100, 20)};
}

FakeAnthropic::Reply FakeAnthropic::stop(const std::string& reason, const std::string& text) {
  json::array content;
  if (!text.empty()) content.push_back(json::object{{"type", "text"}, {"text", text}});
  // stop accepts any reason string and reports 1 and 1 tokens. An empty text gives empty content.
  return Reply{200, messageBody(content, reason, 1, 1)};
}

FakeAnthropic::Reply FakeAnthropic::error(int status, const std::string& type,
                                          const std::string& message) {
  // Error bodies carry no id or usage. The status travels in Reply, separate from the body.
  json::object o{{"type", "error"}, {"error", json::object{{"type", type}, {"message", message}}}};
  return Reply{status, toJson(o)};
}

}  // namespace quillor::testing
