/*
 * Decides what kind of task a user request is and which agent backend should run it. Classify
 * first asks the phone's small model through the tool caller and normalizes its one-word answer
 * with normalizeTaskType. It falls back to ordered keyword rules when the call, the parse or the
 * word fails. Both paths end in buildClassification, which attaches tool names and capabilities
 * found through the optional capability lookup. SelectBackend then walks the configured backend
 * priority, and NewTaskRouter supplies a default tool caller bound to the bridge.
 */
#include "bridge/agents/task_router.h"

#include <re2/re2.h>

#include <array>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/phone_calls.h"

namespace quillor {

namespace {

// One keyword rule: a label for logs, the task type it yields and its compiled pattern.
struct RouterRule {
  std::string_view name;
  std::string_view type;
  std::unique_ptr<RE2> pattern;
};

RouterRule makeRule(std::string_view name, std::string_view type, std::string_view pattern) {
  RE2::Options opts;
  // A pattern that fails to compile is not logged, and RE2 then reports no matches for it, so that
  // rule never fires.
  opts.set_log_errors(false);
  return {name, type, std::make_unique<RE2>(pattern, opts)};
}

/// The keyword rules, in the order they are tried; compiled once.
const std::array<RouterRule, 6>& taskRouterRules() {
  // The first match wins, so knowledge is tried before research: "summarize my notes on the latest
  // news" becomes knowledge, not research.
  static const std::array<RouterRule, 6> rules = {
      makeRule(
          "knowledge keywords", kTaskKnowledge,
          R"re((?i)\b(notebook|notebooklm|my notes|my documents|knowledge base|from my|in my docs|summarize my)\b)re"),
      makeRule(
          "research keywords", kTaskResearch,
          R"re((?i)\b(search|research|find out|look up|what is|who is|latest|news|weather|stock|price)\b)re"),
      makeRule(
          "code keywords", kTaskCode,
          R"re((?i)\b(code|function|bug|debug|implement|refactor|test|compile|program|script|deploy)\b)re"),
      makeRule(
          "image keywords", kTaskImage,
          R"re((?i)\b(photo|image|picture|camera|analyze this|describe this|what do you see)\b)re"),
      makeRule(
          "build keywords", kTaskBuild,
          R"re((?i)\b(build|create\s+(an?\s+)?app|make\s+(an?\s+)?app|design|calculator|game)\b)re"),
      makeRule(
          "system keywords", kTaskSystem,
          R"re((?i)\b(files?|folders?|terminal|shell|run command|disk|process|kill|mkdir)\b)re"),
  };
  return rules;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<TaskType> normalizeTaskType(std::string_view answer) {
  while (!answer.empty() && isSpace(answer.front())) answer.remove_prefix(1);
  while (!answer.empty() && isSpace(answer.back())) answer.remove_suffix(1);
  // Lower-casing is ASCII only, and the answer is compared with the lower-case type names.
  std::string word = asciiLower(answer);
  constexpr std::string_view kStrip = ".\",;:!?";
  const size_t first = word.find_first_not_of(kStrip);
  if (first == std::string::npos) return std::nullopt;
  // Punctuation is cut only at the ends: "\"Code.\"" becomes "code", while "co.de" stays as it is
  // and is rejected; an answer made only of punctuation, or an empty one, already returned none
  // above.
  word = word.substr(first, word.find_last_not_of(kStrip) - first + 1);

  for (std::string_view t :
       {kTaskChat, kTaskCode, kTaskBuild, kTaskImage, kTaskSystem, kTaskResearch}) {
    if (word == t) return TaskType(t);
  }
  // The knowledge type is reached only through these aliases, since it is not in the list above.
  if (word == "notes" || word == "notebook" || word == "knowledge") {
    return TaskType(kTaskKnowledge);
  }
  return std::nullopt;
}

TaskRouter::TaskRouter(bridge& b, AgentConfig cfg, PhoneToolCaller callTool,
                       CapabilityLookup capabilities)
    : b_(b),
      cfg_(std::move(cfg)),
      callTool_(std::move(callTool)),
      capabilities_(std::move(capabilities)) {}

std::vector<CapabilityEntry> TaskRouter::toolsFor(std::string_view category) const {
  // Without a lookup every category has no tools, so the prompt never offers knowledge and image
  // tasks get only Read.
  if (!capabilities_) return {};
  return capabilities_(CapabilityCategory(category));
}

bool TaskRouter::hasCapability(std::string_view category) const {
  return !toolsFor(category).empty();
}

TaskClassification TaskRouter::Classify(const Context::Ptr& ctx, const std::string& text) const {
  if (auto c = classifyViaPhone(ctx, text)) return std::move(*c);
  return classifyRuleBased(text);
}

std::string TaskRouter::classificationPrompt(const std::string& text) const {
  // The knowledge category and its hint are offered to the model only when knowledge tools exist.
  const bool knowledge = hasCapability(kCapabilityKnowledge);
  std::string prompt = "Classify this user request into exactly one category.\nCategories: ";
  prompt += knowledge ? "research, knowledge, code, chat, image, build, system"
                      : "research, code, chat, image, build, system";
  prompt += "\nReply with ONLY the category name, nothing else.";
  if (knowledge) {
    prompt += "\n- knowledge: user wants to query documents, notes, notebooks, or stored knowledge";
  }
  prompt += "\n\nRequest: \"";
  // A byte cut that never splits a character, so the prompt stays UTF-8.
  prompt += truncateUtf8(text, kClassifyPromptTextBytes);
  prompt += "\"";
  return prompt;
}

std::optional<TaskClassification> TaskRouter::classifyViaPhone(const Context::Ptr& ctx,
                                                               const std::string& text) const {
  boost::json::object args;
  args["prompt"] = classificationPrompt(text);
  args["max_tokens"] = 20;

  // Starts as a failure, so a router without a caller takes the same logged fallback to the rules
  // as a failed call.
  Result<RawJson> result = fail("no phone tool caller");
  if (callTool_) {
    auto callCtx = Context::withTimeout(ctx, kPhoneClassifyTimeout);
    result = callTool_(callCtx, "model.small.generate", args);
    // Ends the per-call timeout context as soon as the answer is in.
    callCtx->cancel();
  }
  if (!result) {
    QLOG("[router] Phone model classification failed: {} — using rules", result.error());
    return std::nullopt;
  }

  std::string answer;
  auto parsed = result->parse();
  if (!parsed) {
    QLOG("[router] Failed to parse model response: {}", parsed.error());
    return std::nullopt;
  }
  JsonDecoder d(*parsed);
  // An error decoding "text" also sends the request to the rules.
  d.field("text", answer);
  if (!d.ok()) {
    QLOG("[router] Failed to parse model response: {}", d.error());
    return std::nullopt;
  }

  std::string_view trimmed = answer;
  while (!trimmed.empty() && isSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && isSpace(trimmed.back())) trimmed.remove_suffix(1);
  std::optional<TaskType> type = normalizeTaskType(trimmed);
  if (!type) {
    QLOG("[router] Model returned unrecognized type: {} — using rules", quote(answer));
    return std::nullopt;
  }
  TaskClassification c = buildClassification(*type, "on-device model");
  QLOG("[router] Phone model classified as {}: {}", quote(c.Type), c.Reason);
  return c;
}

TaskClassification TaskRouter::classifyRuleBased(const std::string& text) const {
  const std::string lower = asciiLower(text);
  for (const RouterRule& rule : taskRouterRules()) {
    // The word boundaries keep "test" from matching inside "latest", so that word reaches research
    // rather than code.
    if (RE2::PartialMatch(lower, *rule.pattern)) {
      QLOG("[router] Rule-based classification: {} ({})", rule.type, rule.name);
      return buildClassification(TaskType(rule.type), fmt::format("rule: {}", rule.name));
    }
  }
  QLOG("[router] Defaulting to chat classification");
  // Text that matches no rule is chat, which gets no tools.
  return buildClassification(TaskType(kTaskChat), "default (no rule matched)");
}

TaskClassification TaskRouter::buildClassification(const TaskType& type, std::string reason) const {
  TaskClassification c;
  c.Type = type;
  c.Reason = std::move(reason);
  // Code and system tasks share the shell tool; chat and build match none of these branches and
  // get no tools.
  if (type == kTaskCode || type == kTaskSystem) {
    c.Tools = {"mac-shell"};
  } else if (type == kTaskImage) {
    c.Tools = {"Read"};
    for (const CapabilityEntry& e : toolsFor(kCapabilityImage)) c.Tools.push_back(e.ToolName);
  } else if (type == kTaskResearch) {
    c.Tools = {"WebSearch", "WebFetch"};
    if (hasCapability(kCapabilityKnowledge)) {
      c.Capabilities = {CapabilityCategory(kCapabilityKnowledge)};
    }
  } else if (type == kTaskKnowledge) {
    for (const CapabilityEntry& e : toolsFor(kCapabilityKnowledge)) c.Tools.push_back(e.ToolName);
    if (c.Tools.empty()) {
      c.Type = TaskType(kTaskResearch);
      c.Tools = {"WebSearch", "WebFetch"};
      c.Reason += " (no knowledge tools, falling back to research)";
    }
  }
  return c;
}

std::shared_ptr<AgentBackend> TaskRouter::SelectBackend(
    const TaskClassification& classification) const {
  // The classification is used only in the log line: the first name in the priority list that
  // builds wins for every task type, and an empty list or all builds failing give nullptr.
  for (const std::string& name : cfg_.BackendPriority) {
    auto built = buildAgentBackend(name, b_, cfg_);
    if (!built) {
      QLOG("[router] Skipping {}: {}", quote(name), built.error());
      continue;
    }
    QLOG("[router] Selected backend {} for {} task (user priority)", quote(name),
         classification.Type);
    return std::move(*built);
  }
  return nullptr;
}

std::shared_ptr<TaskRouter> NewTaskRouter(bridge& b, AgentConfig cfg, CapabilityLookup capabilities,
                                          PhoneToolCaller callTool) {
  if (!callTool) {
    // The default caller holds a raw pointer to the bridge, so the bridge must outlive the router
    // and every copy of this caller.
    bridge* bp = &b;
    callTool = [bp](const Context::Ptr& ctx, const std::string& name,
                    const boost::json::object& args) {
      return callPhoneTool(ctx, *bp, name, args);
    };
  }
  return std::make_shared<TaskRouter>(b, std::move(cfg), std::move(callTool),
                                      std::move(capabilities));
}

}  // namespace quillor
