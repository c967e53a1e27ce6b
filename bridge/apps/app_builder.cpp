/*
 * Turns a user's app request into a micro-app in two agent-backend stages and deploys it to the
 * phone. `Build` first asks for a QUILLOR specification, pulls its JSON out of the reply with
 * `extractJSON` and checks it with `validateQuillorSpec`. It then asks up to `kAppBuildAttempts`
 * times for the deployable document, feeding each failure into the next prompt through
 * `buildStage2Prompt` and checking each reply with `validateDeploySpec`. The accepted document
 * goes to the phone through the `ui.set_active_spec` tool, and progress reports mark each stage.
 */
#include "bridge/apps/app_builder.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/agents/phone_calls.h"

namespace quillor {

namespace json = boost::json;

namespace {

// Prepended by `validateQuillorSpec` to any spec ID lacking it, so accepted spec IDs always start
// with it.
constexpr std::string_view kSpecIDPrefix = "custom.";

// At most the first `n` characters (code points) of `s`.
std::string firstChars(std::string_view s, size_t n) {
  size_t pos = 0;
  // `pos` advances by each code point's byte width, so the cut never splits a character: with n=2
  // and "héllo", pos ends at 3 bytes, giving "hé".
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += decodeRune(s, pos).width;
  return std::string(s.substr(0, pos));
}

void decodePhase(JsonDecoder& d, specPhase& p) {
  d.field("id", p.ID)
      .field("name", p.Name)
      .field("deliverables", p.Deliverables)
      .field("contracts", p.Contracts);
}

void decodeScreen(JsonDecoder& d, specScreen& s) {
  d.field("id", s.ID).field("purpose", s.Purpose);
}

Status decodeQuillorSpec(const json::value& v, quillorSpec& s) {
  JsonDecoder d(v);
  d.object("manifest",
           [&](JsonDecoder& m) {
             specManifest& x = s.Manifest;
             m.field("specId", x.SpecID)
                 .field("title", x.Title)
                 .field("version", x.Version)
                 .field("artifactType", x.ArtifactTy)
                 .field("description", x.Desc)
                 .field("author", x.Author)
                 .field("tags", x.Tags)
                 .field("requiredCapabilities", x.ReqCaps)
                 .field("optionalCapabilities", x.OptCaps)
                 .field("compatibilityProfile", x.Compat)
                 .field("estimatedComplexity", x.Complexity);
           })
      .object(
          "agent",
          [&](JsonDecoder& a) {
            a.field("objective", s.Agent.Objective).records("phases", s.Agent.Phases, decodePhase);
          })
      .object("qa",
              [&](JsonDecoder& q) {
                q.field("stack", s.QA.Stack)
                    .field("algorithms", s.QA.Algorithms)
                    .field("successCriteria", s.QA.SuccessCriteria);
              })
      .field("checks", s.Checks)
      .object("security",
              [&](JsonDecoder& x) {
                x.field("sandbox", s.Security.Sandbox)
                    .field("dataPolicy", s.Security.DataPolicy)
                    .field("networkAccess", s.Security.NetworkAccess)
                    .field("toolAllowlist", s.Security.ToolAllowlist);
              })
      .object("backend",
              [&](JsonDecoder& x) {
                x.field("nativeBridges", s.Backend.NativeBridges)
                    .field("externalApis", s.Backend.ExternalAPIs)
                    .field("gatewayRoutes", s.Backend.GatewayRoutes);
              })
      .records("screens", s.Screens, decodeScreen)
      .object("dataModel", [&](JsonDecoder& x) { x.field("stateKeys", s.Data.StateKeys); });
  // The outcome of every field and nested object is read only here, after the whole chain has run.
  return d.status();
}

// A member as text: empty when absent or not a JSON string.
std::string_view textOf(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_string();
}

// One progress report, when the caller wants them.
void report(const BuildProgressFunc& progress, const std::string& stage, const std::string& step,
            const std::string& detail) {
  if (progress) progress(stage, step, detail);
}

// One backend call with the stage deadline derived from `ctx`.
Result<std::string> askBackend(const Context::Ptr& ctx, AgentBackend* agent,
                               Context::Duration timeout, const std::string& prompt,
                               std::string_view system) {
  if (agent == nullptr) return fail("no agent backend");
  // Each call gets its own child context bounded by `timeout`; cancelling it once the answer is in
  // ends it instead of leaving it until its deadline.
  const Context::Ptr call = Context::withTimeout(ctx, timeout);
  auto answer = agent->HandleSync(call, prompt, std::string(system));
  call->cancel();
  return answer;
}

}  // namespace

// ---- Checks and prompts ----------------------------------------------------------

Result<quillorSpec> validateQuillorSpec(std::string_view jsonText) {
  auto v = parseJson(jsonText);
  if (!v) return failWrap(v.error(), "invalid JSON");
  quillorSpec spec;
  // Parse and decode failures are both wrapped as "invalid JSON".
  if (Status st = decodeQuillorSpec(*v, spec); !st) return failWrap(st.error(), "invalid JSON");

  if (spec.Manifest.Title.empty()) return fail("missing manifest.title");
  if (spec.Manifest.SpecID.empty()) return fail("missing manifest.specId");
  // For example, "notes" becomes "custom.notes", while "custom.notes" stays as it is.
  if (!spec.Manifest.SpecID.starts_with(kSpecIDPrefix)) {
    spec.Manifest.SpecID = std::string(kSpecIDPrefix) + spec.Manifest.SpecID;
  }
  // These checks run in order, so only the first missing part is reported.
  if (spec.Agent.Objective.empty()) return fail("missing agent.objective");
  if (spec.Agent.Phases.empty()) return fail("missing agent.phases");
  if (spec.Screens.empty()) return fail("missing screens");
  return spec;
}

std::string compactSpecJSON(const json::object& doc) { return toJson(json::value(doc)); }

Result<json::object> validateDeploySpec(std::string_view jsonText, const std::string& specID) {
  auto v = parseJson(jsonText);
  if (!v) return failWrap(v.error(), "invalid JSON");
  // null reads as a document without members, which the checks below refuse.
  if (!v->is_object() && !v->is_null()) {
    return fail(Error(fmt::format("cannot decode {} as a JSON object", jsonKindName(*v)))
                    .wrap("invalid JSON"));
  }
  // A null document becomes an empty object and fails at "specVersion", the first required key.
  json::object doc = v->is_object() ? std::move(v->get_object()) : json::object();

  for (std::string_view key : {"specVersion", "appId", "initialScreen", "meta", "screens"}) {
    if (!doc.contains(key)) return failf("missing required field: {}", key);
  }
  const json::value& appID = doc.at("appId");
  // The document's `appId` is always forced to the stage-1 spec ID, whatever the backend wrote
  // there.
  if (!appID.is_string() || appID.get_string() != specID) doc["appId"] = specID;

  const json::value& meta = doc.at("meta");
  if (!meta.is_object()) return fail("meta must be an object");
  for (std::string_view key : {"name", "description", "version"}) {
    const json::value* m = meta.get_object().if_contains(key);
    // Only an absent member or an empty string fails here; a present member of another JSON kind
    // passes.
    if (m == nullptr || (m->is_string() && m->get_string().empty())) {
      return failf("missing meta.{}", key);
    }
  }

  const json::value& screens = doc.at("screens");
  if (!screens.is_array() || screens.get_array().empty()) {
    return fail("screens must be a non-empty array");
  }
  // When `initialScreen` is absent or not a string, `initial` is empty and matches a screen object
  // whose id is absent, not a string or empty.
  const std::string_view initial = textOf(doc, "initialScreen");
  bool found = false;
  for (const json::value& screen : screens.get_array()) {
    if (screen.is_object() && textOf(screen.get_object(), "id") == initial) {
      found = true;
      break;
    }
  }
  if (!found) return failf("initialScreen {} not found in screens array", quote(initial));

  // A decoded document is a map: its members go out in key order.
  json::value sorted(std::move(doc));
  sortKeysDeep(sorted);
  doc = std::move(sorted.get_object());
  const size_t size = compactSpecJSON(doc).size();
  // The limit applies to the compact, key-sorted text; a size equal to `kMaxDeploySpecBytes`
  // passes.
  if (size > kMaxDeploySpecBytes) {
    return failf("spec size {} bytes exceeds limit of {} bytes — simplify the implementation", size,
                 kMaxDeploySpecBytes);
  }
  return doc;
}

std::string extractJSON(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  // Text that already starts with a brace is returned whole, including anything after the closing
  // brace.
  if (trimmed.starts_with('{')) return std::string(trimmed);

  // Built once and kept for the process's life; `(?s)` lets `.` cross newlines, and the greedy
  // `\{.*\}` runs to the last closing brace in the fenced block.
  static const RE2* const fenced = new RE2(R"((?s)```(?:json)?\s*\n?(\{.*\})\s*```)");
  std::string braced;
  if (RE2::PartialMatch(trimmed, *fenced, &braced)) return std::string(trimSpace(braced));

  // Last resort: first '{' to last '}', e.g. "Here: {"a":1} done" gives {"a":1}.
  const size_t first = trimmed.find('{');
  const size_t last = trimmed.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && first < last) {
    return std::string(trimmed.substr(first, last - first + 1));
  }
  // With no brace pair the trimmed text goes on as is, and parsing it fails later.
  return std::string(trimmed);
}

std::string buildStage2Prompt(const std::string& stage1JSON, const Error* previous) {
  std::string prompt =
      "Implement this QUILLOR specification. Generate a complete, deployable spec.json:\n\n" +
      stage1JSON;
  // Appending the previous error lets a retry see exactly why its predecessor was refused.
  if (previous != nullptr) {
    prompt += "\n\nIMPORTANT: The previous attempt failed with this error:\n";
    prompt += previous->message();
    prompt +=
        "\n\nFix this issue in your output. Make sure the JSON is valid and all required fields "
        "are present.";
  }
  return prompt;
}

// ---- The builder -------------------------------------------------------------------

AppBuilder::AppBuilder(bridge& b, std::shared_ptr<AgentBackend> agent)
    : b(b), agent(std::move(agent)) {}

Result<std::string> AppBuilder::Build(const Context::Ptr& ctx, const std::string& name,
                                      const std::string& request,
                                      const BuildProgressFunc& progress) {
  const auto started = b.clock.now();

  // Stage 1: the specification.
  report(progress, "planning", "Writing specification",
         "Creating QUILLOR specification for your app...");
  auto answer = askBackend(
      ctx, agent.get(), stageTimeout,
      fmt::format("Write a QUILLOR specification for this app:\n\nApp name: {}\nUser request: {}",
                  name, request),
      specArchitectSystemPrompt());
  // Stage 1 is tried once; any backend failure ends the build.
  if (!answer) return failWrap(answer.error(), "specification stage failed");

  // Stage 2 is prompted with this extracted text, not the normalized spec, so an added "custom."
  // prefix reaches the document only through `validateDeploySpec`'s `appId` rewrite.
  const std::string specJSON = extractJSON(*answer);
  auto spec = validateQuillorSpec(specJSON);
  if (!spec) {
    // The raw reply is logged, cut to its first 500 characters.
    QLOG_LINES("[app-builder] Stage 1 produced invalid spec: {}\nRaw output: {}",
               logSafe(spec.error().message()), logSafe(firstChars(*answer, 500)));
    return failWrap(spec.error(), "specification stage produced invalid output");
  }
  // References into `spec`, which lives until `Build` returns.
  const std::string& specID = spec->Manifest.SpecID;
  const std::string& title = spec->Manifest.Title;
  const size_t phases = spec->Agent.Phases.size();
  const size_t screens = spec->Screens.size();
  QLOG("[app-builder] Stage 1 complete: specId={} phases={} complexity={}", specID, phases,
       spec->Manifest.Complexity);
  report(progress, "planning", "Spec complete",
         fmt::format("QUILLOR spec for \"{}\" ready ({} phase(s), {} screen(s)). Now building...",
                     title, phases, screens));

  // Stage 2: the micro-app document, each retry told what went wrong.
  std::optional<json::object> doc;
  std::optional<Error> previous;
  // The loop also stops once `doc` is set, so the `break` below and this condition end it the same
  // way.
  for (int attempt = 1; attempt <= kAppBuildAttempts && !doc; ++attempt) {
    if (attempt == 1) {
      report(progress, "building", "Generating code",
             "Implementing specification — writing HTML, CSS, and JavaScript...");
    } else {
      report(progress, "building", "Retrying",
             fmt::format("Fixing issues from attempt {} and retrying...", attempt - 1));
    }
    auto code = askBackend(ctx, agent.get(), stageTimeout,
                           buildStage2Prompt(specJSON, previous ? &*previous : nullptr),
                           codeGeneratorSystemPrompt());
    // A backend failure on the final attempt returns at once; earlier ones become the error text
    // for the next prompt.
    if (!code) {
      QLOG("[app-builder] Stage 2 attempt {} LLM error: {}", attempt, code.error());
      previous = code.error().wrap("LLM call failed");
      if (attempt == kAppBuildAttempts) {
        return failWrap(*previous,
                        fmt::format("code generation failed after {} attempts", attempt));
      }
      continue;
    }
    auto checked = validateDeploySpec(extractJSON(*code), specID);
    if (checked) {
      doc = std::move(*checked);
      break;
    }
    QLOG("[app-builder] Stage 2 attempt {} validation failed: {}", attempt, checked.error());
    // After a validation failure on the final attempt the loop ends with `doc` still empty, and
    // this error is reported below.
    previous = checked.error();
  }
  if (!doc) return failWrap(*previous, "code generation failed validation");
  QLOG("[app-builder] Stage 2 complete, spec size: {} bytes", compactSpecJSON(*doc).size());

  // Deployment.
  report(progress, "deploying", "Deploying", "Sending app to your phone...");
  json::object args;
  // This matches the `appId` already forced into the document by `validateDeploySpec`.
  args["app_id"] = specID;
  args["spec"] = std::move(*doc);
  if (auto deployed = callPhoneToolWithRetry(ctx, b, "ui.set_active_spec", args); !deployed) {
    return failWrap(deployed.error(), "deployment failed");
  }

  const std::string elapsed =
      formatDuration(std::chrono::round<std::chrono::seconds>(b.clock.now() - started));
  report(progress, "complete", "Done",
         fmt::format("{} deployed successfully in {}!", title, elapsed));
  return fmt::format("Built and deployed \"{}\" ({}) in {}. {} phase(s), {} screen(s).", title,
                     specID, elapsed, phases, screens);
}

}  // namespace quillor
