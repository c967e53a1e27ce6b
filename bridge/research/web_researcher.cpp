/*
 * Answers a research query by trying up to three methods in turn and keeping the first answer
 * longer than kMinAnswerBytes: deep research over the configured agent backends, one run of the
 * command-line tool with web tools allowed, then playwrightResearch when isPlaywrightAvailable.
 * Deep research splits the query into two or three sub-queries, through the command-line tool or
 * the lead backend. It runs them all at once on threads dealt round-robin across the backends,
 * saves each answer, and has the lead backend consolidate them, stitching them together when that
 * fails. Accepted answers are written as Markdown under the support directory's research folder,
 * with sub-results under its sessions folder. Settings come from the environment, and construction
 * collects the configured search engines' hosts.
 */
#include "bridge/research/web_researcher.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <thread>
#include <utility>

#include "base/env.h"
#include "base/file_util.h"
#include "base/http_url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text_format.h"
#include "bridge/agents/backend_factory.h"
#include "bridge/agents/cli_agents.h"
#include "bridge/agents/tool_loop.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/proxy_router.h"
#include "common/paths.h"

namespace quillor {

namespace json = boost::json;

namespace {

constexpr std::string_view kDecomposeSystem =
    "You are a query decomposition assistant. Return only valid JSON.";

constexpr std::string_view kResearchSystem =
    "You are a research assistant. Give a thorough, factual answer to the question below. "
    "Include specific facts, names, numbers and dates. If you are unsure about something, say "
    "so instead of fabricating it. Structure your answer with clear headings.";

// A report shorter than kMinConsolidationBytes is rejected, and stitchResults is used instead.
constexpr std::string_view kConsolidateSystem =
    "You are a senior research analyst. Consolidate the research reports below into one "
    "comprehensive, well-structured final report.\n"
    "- Merge overlapping information and remove duplicates\n"
    "- Organize the report under clear ## headings\n"
    "- Keep every specific fact, name, number and date\n"
    "- Use inline citations\n"
    "- End with one unified Sources section\n"
    "- Never add information that is not in the sub-reports\n"
    "- Note discrepancies between sources\n"
    "- Be thorough but readable on a mobile screen";

// Shortest consolidated report that is accepted.
constexpr size_t kMinConsolidationBytes = 100;
// Cuts of texts shown in log lines and failures.
constexpr size_t kLogQueryBytes = 60;
// Used only when the command-line tool's decomposition reply holds no JSON array, to quote the
// start of that reply.
constexpr size_t kReplyExcerptBytes = 200;
// Cuts of the query in file names.
constexpr size_t kReportNameBytes = 60;
// Shorter than the report cut because the session folder name also carries the time stamp.
constexpr size_t kSessionNameBytes = 40;

// A child context with deadline `d` that is released when the guard goes.
class Deadline {
 public:
  // The child context is made from parent with timeout d. Every use in this file keeps the guard
  // local to one backend call.
  Deadline(const Context::Ptr& parent, Context::Duration d)
      : ctx_(Context::withTimeout(parent, d)) {}
  // The cancel runs on every exit from the owning scope, including early returns and exceptions.
  ~Deadline() { ctx_->cancel(); }
  // Copying is deleted so that exactly one guard cancels the context.
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  const Context::Ptr& get() const { return ctx_; }

 private:
  Context::Ptr ctx_;
};

std::string elapsedText(Clock::Duration d) {
  // Rounds to the nearest whole second before formatting, so 12.6 seconds shows as 13.
  return formatDuration(std::chrono::round<std::chrono::seconds>(d));
}

// The prompt both decomposition routes send.
std::string decompositionPrompt(const std::string& query, const std::string& researchContext) {
  // Asks for exactly three sub-queries, but readSubQueryList accepts two and keeps at most three.
  std::string prompt = fmt::format(
      "Break the following research query into exactly 3 focused sub-queries that together give "
      "a comprehensive answer. Each sub-query must be a specific, searchable question.\n\n"
      "Reply with ONLY a JSON array of 3 strings, no explanation:\n"
      "[\"sub-query 1\", \"sub-query 2\", \"sub-query 3\"]\n\n"
      "Query: {}",
      query);
  // The context line is added only when a context is given.
  if (!researchContext.empty()) prompt += "\nContext: " + researchContext;
  return prompt;
}

// These kinds let both decomposition routes tell these failures apart from a JSON decoding error
// and word their own messages.
inline constexpr ErrorKind kNoJsonArray{"no JSON array"};
inline constexpr ErrorKind kTooFewSubQueries{"too few sub-queries"};

// The sub-queries in a model's reply: code fences removed, the text from
// the first "[" to the last "]" decoded as strings, at most three kept.
// Failures: kNoJsonArray, the decoding failure, or "too few sub-queries: %d".
Result<std::vector<std::string>> readSubQueryList(std::string_view reply) {
  std::string_view text = trimSpace(reply);
  // A "```json" fence is removed first, then any remaining "```", so a plain fence also goes. For
  // example, "```json\n[\"a\",\"b\"]\n```" leaves only the array.
  if (text.size() >= 7 && text.starts_with("```json")) text.remove_prefix(7);
  if (text.starts_with("```")) text.remove_prefix(3);
  if (text.ends_with("```")) text.remove_suffix(3);
  text = trimSpace(text);
  // Taking the first "[" and the last "]" tolerates prose around the array. first >= last rules
  // out text such as "]x[".
  const size_t first = text.find('[');
  const size_t last = text.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || first >= last) {
    return fail(Error::of(kNoJsonArray));
  }
  auto parsed = parseJson(text.substr(first, last - first + 1));
  if (!parsed) return fail(parsed.error());
  std::vector<std::string> list;
  // An element that does not decode as a string fails here, and that error is returned unchanged.
  if (auto st = decodeJson(*parsed, list, ""); !st) return fail(st.error());
  // For example, ["a"] fails with the message "too few sub-queries: 1".
  if (list.size() < 2) {
    return fail(Error(fmt::format("too few sub-queries: {}", list.size()), &kTooFewSubQueries));
  }
  // Extra entries are dropped and the first three are kept.
  if (list.size() > 3) list.resize(3);
  return list;
}

// "<time>" of research file names.
std::string fileTime(std::chrono::system_clock::time_point t) {
  // Uses only digits, hyphens and one underscore, so the stamp fits in a file name and sorts in
  // time order.
  return formatLocal(t, "%Y-%m-%d_%H-%M-%S");
}

// "<long date>" of research files: "March 7, 2025 2:05 PM".
std::string longDate(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%B %-d, %Y %-I:%M %p");
}

// `dir` + "/" + `name`, for a name that stays inside `dir`.
Result<std::string> fileIn(const std::string& dir, const std::string& name) {
  // Rejecting these names keeps the joined path a direct child of dir and free of NUL bytes.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return failf("unsafe file name {}", quote(name));
  }
  return dir + "/" + name;
}

}  // namespace

// ---- Settings and construction ------------------------------------------------------

ResearchSettings researchSettingsFromEnv() {
  ResearchSettings s;
  auto take = [](const char* env, std::string& target) {
    std::string value = envOrEmpty(env);
    if (value.empty()) return;
    if (!parseHttpUrl(value)) {
      QLOG("[research] Ignoring {}={}: not an http or https address", env, quote(value));
      return;
    }
    target = trimTrailingSlashes(std::move(value));
  };
  take(kBingBaseURLEnv, s.bingBaseURL);
  take(kGoogleBaseURLEnv, s.googleBaseURL);
  take(kAnthropicBaseURLEnv, s.anthropicBaseURL);
  return s;
}

// In the list below, http_ reads this->settings and not the moved-from parameter. That only works
// while settings is declared before http_, so it is initialised first.
WebResearcher::WebResearcher(bridge& b, std::shared_ptr<ProxyRouter> router, AgentConfig cfg,
                             ResearchSettings settings)
    : b(b),
      router(std::move(router)),
      agentCfg(std::move(cfg)),
      settings(std::move(settings)),
      http_(this->settings.timeouts.completion) {
  // The configured engines' own pages are never results.
  for (const std::string& base : {this->settings.bingBaseURL, this->settings.googleBaseURL}) {
    // A base URL that parseHttpUrl refuses, such as an unset one, adds no host.
    if (auto u = parseHttpUrl(base)) engineHosts_.insert(u->host);
  }
}

bool WebResearcher::claudeCLIUsable() const {
  // This needs both a configured path and an executable there, and it checks on every call.
  return !agentCfg.ClaudeCLIPath.empty() && isExecutableAvailable(agentCfg.ClaudeCLIPath);
}

// ---- Cascade --------------------------------------------------------------------------

Result<std::string> WebResearcher::Research(const Context::Ptr& ctx, const std::string& query,
                                            const std::string& researchContext,
                                            const std::string& taskID) {
  // Each stage's answer must exceed kMinAnswerBytes. A shorter success falls through like a
  // failure, and only the accepted answer is saved, tagged with its method.
  QLOG("[research] Starting research for {} (task={})", quote(query), taskID);

  std::vector<std::shared_ptr<AgentBackend>> backends = getAvailableBackends();
  if (!backends.empty()) {
    QLOG("[research] Using deep research with {} backends", backends.size());
    Result<std::string> r = deepResearch(ctx, query, researchContext, backends);
    if (r && r->size() > kMinAnswerBytes) {
      saveResearchResult(query, *r, "deep-research");
      return r;
    }
    // When r succeeded but was too short there is no error, so errText receives nullptr.
    QLOG("[research] Deep research failed: {} — trying fallbacks",
         errText(r ? nullptr : &r.error()));
  }

  if (claudeCLIUsable()) {
    QLOG("[research] Trying single-shot CLI research");
    Result<std::string> r = singleShotResearch(ctx, agentCfg.ClaudeCLIPath, query, researchContext);
    if (r && r->size() > kMinAnswerBytes) {
      saveResearchResult(query, *r, "single-shot-cli");
      return r;
    }
    QLOG("[research] Single-shot CLI failed: {}", errText(r ? nullptr : &r.error()));
  }

  if (isPlaywrightAvailable()) {
    QLOG("[research] Trying Playwright-based research");
    Result<std::string> r = playwrightResearch(ctx, query, researchContext);
    if (r && r->size() > kMinAnswerBytes) {
      saveResearchResult(query, *r, "playwright");
      return r;
    }
    QLOG("[research] Playwright research failed: {}", errText(r ? nullptr : &r.error()));
  }

  // Only the query goes into the error; each stage's own failure appears only in the log.
  return failf("all research methods failed for query: {}", query);
}

std::vector<std::shared_ptr<AgentBackend>> WebResearcher::getAvailableBackends() {
  std::vector<std::shared_ptr<AgentBackend>> backends;
  // Entries are built in priority order, so the first built backend becomes the lead. A build that
  // yields a null backend, or fails with an empty message, is skipped without logging.
  for (const std::string& entry : agentCfg.BackendPriority) {
    if (normalizeBackendName(entry) == "applescript") continue;
    Result<std::shared_ptr<AgentBackend>> backend = buildAgentBackend(entry, b, agentCfg);
    if (backend && *backend) {
      backends.push_back(std::move(*backend));
    } else if (!backend && !backend.error().message().empty()) {
      QLOG("[research] Backend {} unavailable: {}", quote(entry), backend.error());
    }
  }
  QLOG("[research] Available backends: {}", backends.size());
  for (size_t i = 0; i < backends.size(); ++i) {
    QLOG("[research]   {}. {}", i + 1, backends[i]->Name());
  }
  return backends;
}

// ---- Deep research -----------------------------------------------------------------

Result<std::string> WebResearcher::deepResearch(
    const Context::Ptr& ctx, const std::string& query, const std::string& researchContext,
    const std::vector<std::shared_ptr<AgentBackend>>& backends) {
  if (backends.empty()) return fail("no backends for deep research");
  // The highest-priority backend decomposes when the command-line tool cannot, answers alone when
  // decomposition fails, and consolidates the answers.
  AgentBackend& lead = *backends.front();

  // Split the question into sub-queries: with the command-line tool, else
  // the lead backend; when neither gives any, one plain answer instead.
  std::vector<std::string> subQueries;
  // cliErr stays empty when the tool is unusable, so the log line then shows no error.
  std::optional<Error> cliErr;
  if (claudeCLIUsable()) {
    auto r = decomposeQuery(ctx, agentCfg.ClaudeCLIPath, query, researchContext);
    if (r) {
      subQueries = std::move(*r);
    } else {
      cliErr = r.error();
    }
  }
  // Any successful decomposition holds at least two entries, so an empty list means the tool was
  // unusable or failed.
  if (subQueries.empty()) {
    QLOG("[research] CLI decomposition failed ({}), using backend decomposition",
         errText(cliErr ? &*cliErr : nullptr));
    auto r = decomposeWithBackend(ctx, lead, query, researchContext);
    if (r) subQueries = std::move(*r);
    if (subQueries.empty()) {
      QLOG("[research] All decomposition failed ({}), using single-shot",
           errText(r ? nullptr : &r.error()));
      auto single = researchWithBackend(ctx, lead, query, researchContext);
      if (!single) return failWrap(single.error(), "single-shot research failed");
      return single;
    }
  }

  // Deal the sub-queries round-robin over the backends, so that each
  // backend carries a share and a slow one delays only its own.
  const size_t n = subQueries.size();
  const size_t nb = backends.size();
  QLOG("[research] Decomposed into {} sub-queries, distributing across {} backends", n, nb);
  // The backend is chosen by i % nb. With 3 sub-queries and 2 backends, backends 0, 1 and 0 take
  // sub-queries 1, 2 and 3.
  for (size_t i = 0; i < n; ++i) {
    QLOG("[research]   Sub-query {} → {}: {}", i + 1, backends[i % nb]->Name(),
         excerpt(subQueries[i], kLogQueryBytes));
  }

  // Run every sub-query at once, one task each; each task fills only its
  // own outcome, so they share nothing while they run.
  std::vector<indexedResult> outcomes(n);
  {
    // The jthreads join when tasks leaves this block. outcomes is therefore complete afterwards,
    // and everything the tasks capture by reference outlives them.
    std::vector<std::jthread> tasks;
    tasks.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // i is captured by value because the loop variable changes; everything else is captured by
      // reference.
      tasks.emplace_back([&, i] {
        AgentBackend& backend = *backends[i % nb];
        const std::string name = backend.Name();
        const std::string& sub = subQueries[i];
        const std::string shown = excerpt(sub, kLogQueryBytes);
        const auto started = b.clock.now();
        QLOG("[research] Sub-query {}/{} started via {}: {}", i + 1, n, name, shown);
        Result<std::string> answer;
        // An exception becomes a failed outcome, because one escaping a thread function would call
        // std::terminate.
        try {
          // A backend named claude-cli, with a tool path set, runs the sub-query through the
          // command-line tool with web tools. Any other backend gets the plain research prompt.
          answer = (name == "claude-cli" && !agentCfg.ClaudeCLIPath.empty())
                       ? researchSubQuery(ctx, agentCfg.ClaudeCLIPath, sub, researchContext)
                       : researchWithBackend(ctx, backend, sub, researchContext);
        } catch (const std::exception& e) {
          answer = failf("sub-query task failed: {}", e.what());
        }
        const std::string elapsed = elapsedText(b.clock.now() - started);
        // Each task writes only slot i, so no lock is needed.
        indexedResult& out = outcomes[i];
        out.Index = i;
        out.BackendName = name;
        if (!answer) {
          QLOG("[research] Sub-query {}/{} via {} FAILED after {}: {}", i + 1, n, name, elapsed,
               answer.error());
          out.Err = answer.error();
          return;
        }
        // A failed save gives an empty file path but keeps the answer.
        std::string file = saveSubResult(query, sub, *answer, i + 1, n);
        QLOG("[research] Sub-query {}/{} via {} complete in {} ({} chars)", i + 1, n, name, elapsed,
             answer->size());
        out.Result = subResult{sub, std::move(*answer), std::move(file), name};
      });
    }
  }  // joins every task

  // Keep the answered sub-queries, in sub-query order whatever order they
  // finished in; a failed one is only left out.
  std::vector<subResult> answered;
  for (indexedResult& r : outcomes) {
    // A failed outcome is one with Err set, and its Result is left default.
    if (!r.Err) answered.push_back(std::move(r.Result));
  }
  if (answered.empty()) return failf("all {} sub-queries failed", n);

  // One report from the answers, written by the lead backend; when that
  // fails the answers are stitched together as they are.
  auto report = consolidateWithBackend(ctx, lead, query, researchContext, answered);
  // The consolidated report is returned without saving here; Research saves it.
  if (report) return report;
  QLOG("[research] Consolidation failed: {} — stitching sub-results", report.error());
  return stitchResults(query, answered);
}

Result<std::string> WebResearcher::researchWithBackend(const Context::Ptr& ctx,
                                                       AgentBackend& backend,
                                                       const std::string& question,
                                                       const std::string& researchContext) {
  std::string prompt = fmt::format("## Question\n{}\n", question);
  if (!researchContext.empty()) prompt += fmt::format("\n## Context\n{}\n", researchContext);
  Deadline d(ctx, settings.timeouts.backendResearch);
  auto answer = backend.HandleSync(d.get(), prompt, std::string(kResearchSystem));
  if (!answer) return failWrap(answer.error(), fmt::format("backend {} failed", backend.Name()));
  if (answer->size() < kMinAnswerBytes) {
    // The whole short answer is quoted in the error.
    return failf("backend {} returned too-short result: {}", backend.Name(), quote(*answer));
  }
  return answer;
}

Result<std::vector<std::string>> WebResearcher::decomposeWithBackend(
    const Context::Ptr& ctx, AgentBackend& backend, const std::string& query,
    const std::string& researchContext) {
  // The deadline covers only this backend call.
  Deadline d(ctx, settings.timeouts.decompose);
  auto reply = backend.HandleSync(d.get(), decompositionPrompt(query, researchContext),
                                  std::string(kDecomposeSystem));
  if (!reply)
    return failWrap(reply.error(), fmt::format("decompose via {} failed", backend.Name()));
  // The two known kinds are reworded. "too few sub-queries" keeps its own message with the count,
  // and other decoding errors are wrapped.
  auto list = readSubQueryList(*reply);
  if (!list) {
    if (list.error().is(kNoJsonArray)) {
      return failf("no JSON array in response from {}", backend.Name());
    }
    if (list.error().is(kTooFewSubQueries)) return fail(list.error());
    return failWrap(list.error(), fmt::format("parse sub-queries from {}", backend.Name()));
  }
  return list;
}

Result<std::vector<std::string>> WebResearcher::decomposeQuery(const Context::Ptr& ctx,
                                                               const std::string& toolPath,
                                                               const std::string& query,
                                                               const std::string& researchContext) {
  // The prompt goes to the tool on stdin. extractCLIResult takes the answer text, or the trimmed
  // raw output when it cannot be decoded.
  auto out = runClaudeCLI(ctx, toolPath, {"-p", "--output-format", "json"},
                          decompositionPrompt(query, researchContext), settings.timeouts.decompose);
  if (!out) return failWrap(out.error(), "decompose failed");
  const std::string reply = extractCLIResult(*out);
  auto list = readSubQueryList(reply);
  if (!list) {
    // Unlike decomposeWithBackend, this error quotes up to kReplyExcerptBytes of the reply.
    if (list.error().is(kNoJsonArray)) {
      return failf("no JSON array in response: {}", quote(excerpt(reply, kReplyExcerptBytes)));
    }
    if (list.error().is(kTooFewSubQueries)) return fail(list.error());
    return failWrap(list.error(), "parse sub-queries");
  }
  return list;
}

Result<std::string> WebResearcher::researchSubQuery(const Context::Ptr& ctx,
                                                    const std::string& toolPath,
                                                    const std::string& subQuery,
                                                    const std::string& researchContext) {
  std::string prompt = fmt::format(
      "You are a research assistant. Search the web and give a thorough, factual answer to this "
      "specific question.\n\n"
      "## Instructions\n"
      "- Search for up-to-date information\n"
      "- Include specific facts, names, numbers and dates from the sources\n"
      "- Cite the sources with their URLs\n"
      "- Never fabricate information; if it is not available, say so\n\n"
      "## Question\n{}\n",
      subQuery);
  if (!researchContext.empty()) prompt += fmt::format("\n## Context\n{}\n", researchContext);
  // Only the web search and fetch tools are allowed, under the sub-query timeout.
  auto out = runClaudeCLI(ctx, toolPath,
                          {"-p", "--output-format", "json", "--allowedTools", "WebSearch,WebFetch"},
                          prompt, settings.timeouts.subQueryCLI);
  // The run's error is returned unchanged, without a wrapping message.
  if (!out) return fail(out.error());
  std::string text = extractCLIResult(*out);
  if (text.size() < kMinAnswerBytes) return failf("too-short result: {}", quote(text));
  return text;
}

Result<std::string> WebResearcher::consolidateWithBackend(const Context::Ptr& ctx,
                                                          AgentBackend& backend,
                                                          const std::string& query,
                                                          const std::string& researchContext,
                                                          const std::vector<subResult>& results) {
  // Sub-reports are numbered by their place in results, not by their sub-query index, so a failed
  // sub-query leaves no gap in the numbering.
  std::string prompt = fmt::format("## Original Query\n{}\n\n", query);
  if (!researchContext.empty()) prompt += fmt::format("## Context\n{}\n\n", researchContext);
  for (size_t i = 0; i < results.size(); ++i) {
    const subResult& r = results[i];
    prompt += fmt::format("---\n\n## Sub-Report {} (via {}): {}\n\n{}\n\n", i + 1,
                          r.Backend.empty() ? "unknown" : r.Backend, r.Query, r.Answer);
  }
  QLOG("[research] Consolidating {} sub-results via {} ({} chars prompt)", results.size(),
       backend.Name(), prompt.size());
  Deadline d(ctx, settings.timeouts.consolidate);
  auto report = backend.HandleSync(d.get(), prompt, std::string(kConsolidateSystem));
  if (!report) {
    return failWrap(report.error(), fmt::format("consolidation via {} failed", backend.Name()));
  }
  // A success shorter than kMinConsolidationBytes counts as a failure, and the caller then
  // stitches the answers.
  if (report->size() < kMinConsolidationBytes) {
    return failf("consolidation too short: {}", quote(*report));
  }
  QLOG("[research] Consolidation complete via {} ({} chars)", backend.Name(), report->size());
  return report;
}

std::string WebResearcher::stitchResults(const std::string& query,
                                         const std::vector<subResult>& results) {
  // Each answer goes under a "Part" heading followed by a rule, so the text ends with a separator.
  std::string out = fmt::format("# Research: {}\n\n", query);
  for (size_t i = 0; i < results.size(); ++i) {
    out +=
        fmt::format("## Part {}: {}\n\n{}\n\n---\n\n", i + 1, results[i].Query, results[i].Answer);
  }
  return out;
}

// ---- Single-shot research ----------------------------------------------------------------

Result<std::string> WebResearcher::singleShotResearch(const Context::Ptr& ctx,
                                                      const std::string& toolPath,
                                                      const std::string& query,
                                                      const std::string& researchContext) {
  std::string prompt = fmt::format(
      "You are a deep research assistant. Perform thorough web research on the following "
      "query.\n\n"
      "## Instructions\n"
      "1. Search the web for relevant, up-to-date information on the topic\n"
      "2. Read several source pages to gather comprehensive data\n"
      "3. Cross-reference facts across sources for accuracy\n"
      "4. Write a detailed, well-structured answer with:\n"
      "   - Clear ## headings\n"
      "   - Inline citations written [1][2][3] that link claims to their sources\n"
      "   - A numbered **Sources:** section at the end with URLs\n"
      "5. Never fabricate names, dates or data; if information is not available, say so\n"
      "6. Be thorough: depth must come from actual sources, not from assumptions\n\n"
      "## Query\n{}\n",
      query);
  if (!researchContext.empty()) {
    prompt += fmt::format("\n## Additional Context\n{}\n", researchContext);
  }
  QLOG("[research] Spawning Claude CLI for single-shot research ({} chars prompt)", prompt.size());
  // The tool gets no timeout of its own here, unlike the decomposition and sub-query runs.
  auto out = runClaudeCLI(ctx, toolPath,
                          {"-p", "--output-format", "json", "--allowedTools", "WebSearch,WebFetch"},
                          prompt, std::nullopt);
  if (!out) return fail(out.error());
  std::string text = extractCLIResult(*out);
  if (text.size() < kMinAnswerBytes) return failf("CLI returned too-short result: {}", quote(text));
  QLOG("[research] Claude CLI single-shot research completed ({} chars result)", text.size());
  return text;
}

Result<std::string> WebResearcher::runClaudeCLI(const Context::Ptr& ctx,
                                                const std::string& toolPath,
                                                std::vector<std::string> args,
                                                const std::string& input,
                                                std::optional<Context::Duration> timeout) {
  // The child gets safeEnv() plus the API key variable when it is set, and receives input on
  // stdin; args is taken by value and moved in.
  ProcessSpec spec;
  spec.program = toolPath;
  spec.args = std::move(args);
  spec.env = safeEnv();
  if (std::string key = envOrEmpty("ANTHROPIC_API_KEY"); !key.empty()) {
    spec.env.push_back("ANTHROPIC_API_KEY=" + key);
  }
  spec.stdinText = input;
  return runSyncChild(ctx, "CLI", spec, timeout);
}

// ---- Saved files -------------------------------------------------------------------------

Result<std::string> WebResearcher::researchDir() {
  std::optional<std::string> home = homeDir();
  // An unset or empty home gives an error rather than a relative path.
  if (!home || home->empty()) return fail("$HOME is not defined");
  return supportDir(*home) + "/research";
}

void WebResearcher::saveResearchResult(const std::string& query, const std::string& answer,
                                       const std::string& method) {
  Result<std::string> dir = researchDir();
  if (!dir) {
    QLOG("[research] Failed to get home dir for saving: {}", dir.error());
    return;
  }
  if (auto st = ensureDir(*dir, 0755); !st) {
    QLOG("[research] Failed to create research dir: {}", st.error());
    return;
  }
  // Files are stamped with wall time, while durations use the clock's now().
  const auto now = b.clock.wallNow();
  // sanitizeFilename keeps only ASCII bytes, so this cut cannot split a character.
  const std::string name = sanitizeFilename(query).substr(0, kReportNameBytes);
  Result<std::string> path = fileIn(*dir, fmt::format("{}_{}.md", fileTime(now), name));
  std::string content = fmt::format("# Research: {}\n\n**Date:** {}  \n**Method:** {}  \n\n---\n\n",
                                    query, longDate(now), method);
  content += answer;
  content += '\n';
  // A refused path is turned into a failed status, so both failures share one log line.
  Status st = path ? writeFileAtomic(*path, content, 0644) : Status(fail(path.error()));
  if (!st) {
    QLOG("[research] Failed to save research result: {}", st.error());
    return;
  }
  QLOG("[research] Saved research result to {}", *path);
}

std::string WebResearcher::saveSubResult(const std::string& mainQuery, const std::string& subQuery,
                                         const std::string& answer, size_t i, size_t n) {
  Result<std::string> dir = researchDir();
  if (!dir) return {};
  const auto now = b.clock.wallNow();
  // The same ASCII-only cut as in saveResearchResult, at kSessionNameBytes.
  const std::string shortName = sanitizeFilename(mainQuery).substr(0, kSessionNameBytes);
  Result<std::string> session =
      fileIn(*dir + "/sessions", fmt::format("{}_{}", fileTime(now), shortName));
  // path starts as a failure so that every branch leaves it set.
  Result<std::string> path = fail("no session folder");
  if (session) {
    (void)ensureDir(*session, 0755);  // a failure shows in the write
    // i is 1-based, giving names such as step_2_of_3.md.
    path = fileIn(*session, fmt::format("step_{}_of_{}.md", i, n));
  } else {
    path = fail(session.error());
  }
  std::string content = fmt::format(
      "# Sub-Research {}/{}\n\n**Main Query:** {}  \n**Sub-Query:** {}  \n**Date:** {}  \n\n"
      "---\n\n",
      i, n, mainQuery, subQuery, longDate(now));
  content += answer;
  content += '\n';
  Status st = path ? writeFileAtomic(*path, content, 0644) : Status(fail(path.error()));
  if (!st) {
    QLOG("[research] Failed to save sub-result: {}", st.error());
    // An empty return leaves the sub-result's file field empty.
    return {};
  }
  QLOG("[research] Saved sub-result to {}", *path);
  return *path;
}

// ---- Free functions -------------------------------------------------------------------------

std::string sanitizeFilename(std::string_view query) {
  // The prefixes are tried in order, and removing one can expose the next: "Research research x"
  // loses both and leaves "x".
  for (std::string_view prefix : {"Research: ", "research: ", "Research ", "research "}) {
    if (query.starts_with(prefix)) query.remove_prefix(prefix.size());
  }
  std::string out;
  // Decoding by rune drops a multi-byte character as a whole. Only ASCII letters, digits, "-" and
  // "_" are kept and blanks become "_", so "Solar power & wind" gives "Solar_power__wind".
  for (size_t pos = 0; pos < query.size();) {
    DecodedRune r = decodeRune(query, pos);
    pos += r.width;
    const char32_t c = r.rune;
    if (c == U' ') {
      out += '_';
    } else if ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
               c == U'-' || c == U'_') {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string extractCLIResult(std::string_view output) {
  CLIAnswer answer = parseClaudeOutput(output);
  // Undecodable output, or decoded output with empty text, falls back to the trimmed raw output,
  // so such a reply still reaches the callers' length checks.
  if (answer.decoded && !answer.text.empty()) return answer.text;
  return std::string(trimSpace(output));
}

}  // namespace quillor
