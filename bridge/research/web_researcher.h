// WebResearcher: turns a research question into a written Markdown report.
//
// Research tries three methods in a fixed order and keeps the first answer
// longer than 50 bytes:
//   1. deep research: the question is split into two or three sub-queries
//      (by the Claude command-line tool, else by the first agent backend),
//      the sub-queries run at the same time, dealt round-robin over every
//      agent backend that can be built, and the first backend merges the
//      partial answers (or they are stitched together when it cannot);
//   2. single-shot research: one run of the Claude command-line tool with
//      its web-search and web-fetch tools;
//   3. browser research: the Playwright MCP server ("playwright") loads a
//      search engine's results page and up to seven result pages, and the
//      start-up backend writes the answer from them (completeLLM).
// Each accepted answer is saved as a report under
// ~/Library/Application Support/QUILLOR/research, and each answered
// sub-query as a step file under research/sessions/. File names are built
// from the query but only of ASCII letters, digits, "-" and "_", so they
// never leave that folder.
//
// Page reads (navigate, wait, snapshot) on the one shared browser run one
// at a time, as a unit, so concurrent callers never read each other's page;
// only http and https pages are ever opened.
//
// Callers: the outbox dispatch (Research, through WebResearchEngine), the
// job executor (research jobs, and knowledge jobs that fall back to the
// web), the local API (readPage, scrapePage, extractResultURLs). Start-up
// builds one researcher after the start-up backend has been chosen and
// keeps it in the bridge.
//
// Thread-safety: every member is set by the constructor and only read
// afterwards, except the browser slot, which has its own lock; any number
// of calls may run at once. The bridge and the router must outlive the
// researcher.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json_line_writer.h"
#include "bridge/agents/agent_backend.h"
#include "bridge/agents/agent_config.h"
#include "bridge/agents/engines.h"
#include "bridge/research/page_text.h"

namespace quillor {

class bridge;
class ProxyRouter;

/// Answers shorter than this (or of exactly this length, for the cascade)
/// do not count.
inline constexpr size_t kMinAnswerBytes = 50;
/// Result pages read by one browser research.
inline constexpr size_t kMaxScrapedPages = 7;
/// Page content kept per page, before the truncation mark.
inline constexpr size_t kMaxPageContentBytes = 5000;

/// Base addresses of the two search engines' results pages.
inline constexpr std::string_view kDefaultBingBaseURL = "https://www.bing.com";
inline constexpr std::string_view kDefaultGoogleBaseURL = "https://www.google.com";
/// Environment variables that replace them (tests point them at loopback).
inline constexpr const char* kBingBaseURLEnv = "QUILLOR_BING_BASE_URL";
inline constexpr const char* kGoogleBaseURLEnv = "QUILLOR_GOOGLE_BASE_URL";

/// The deadlines of the steps; tests shorten them.
struct ResearchTimeouts {
  Context::Duration decompose = std::chrono::seconds(30);
  Context::Duration backendResearch = std::chrono::seconds(90);
  Context::Duration subQueryCLI = std::chrono::seconds(180);
  Context::Duration consolidate = std::chrono::seconds(120);
  Context::Duration completion = std::chrono::seconds(120);
  Context::Duration navigate = std::chrono::seconds(30);
  Context::Duration snapshot = std::chrono::seconds(30);
  /// Added to a wait's own seconds.
  Context::Duration waitSlack = std::chrono::seconds(5);
};

/// What the researcher takes from the environment at start.
struct ResearchSettings {
  std::string bingBaseURL = std::string(kDefaultBingBaseURL);
  std::string googleBaseURL = std::string(kDefaultGoogleBaseURL);
  /// Base URL of the Anthropic Messages service ("/v1/messages" follows).
  std::string anthropicBaseURL = "https://api.anthropic.com";
  /// Seconds the browser waits after each navigation.
  int pageWaitSeconds = 2;
  ResearchTimeouts timeouts;
};

/// The defaults with the search engines' and the Anthropic service's base
/// addresses from the environment; an address that is not an absolute http
/// or https URL is logged and the default kept.
ResearchSettings researchSettingsFromEnv();

/// One answered sub-query.
struct subResult {
  std::string Query;
  std::string Answer;
  /// The step file; empty when saving failed.
  std::string File;
  /// Name() of the backend that answered.
  std::string Backend;
};

/// One outcome of a sub-query task.
struct indexedResult {
  size_t Index = 0;
  subResult Result;
  std::string BackendName;
  std::optional<Error> Err;
};

/// One page that was read.
struct scrapedPage {
  std::string URL;
  std::string Title;
  std::string Content;
};

/// Receives a progress report of a job step: stage and detail.
using ResearchProgress = std::function<void(const std::string& stage, const std::string& detail)>;

class WebResearcher final : public WebResearchEngine {
 public:
  /// `cfg.Backend` holds the id of the start-up backend.
  WebResearcher(bridge& b, std::shared_ptr<ProxyRouter> router, AgentConfig cfg,
                ResearchSettings settings = {});

  // ---- Research cascade --------------------------------------------------------

  /// The report for `query`; `researchContext` is optional extra text,
  /// `taskID` only named in the log. Fails with "all research methods
  /// failed for query: <query>".
  Result<std::string> Research(const Context::Ptr& ctx, const std::string& query,
                               const std::string& researchContext,
                               const std::string& taskID) override;

  /// New instances of every backend of the priority list that can be built
  /// (AppleScript excepted), in priority order.
  std::vector<std::shared_ptr<AgentBackend>> getAvailableBackends();

  Result<std::string> deepResearch(const Context::Ptr& ctx, const std::string& query,
                                   const std::string& researchContext,
                                   const std::vector<std::shared_ptr<AgentBackend>>& backends);
  Result<std::string> researchWithBackend(const Context::Ptr& ctx, AgentBackend& backend,
                                          const std::string& question,
                                          const std::string& researchContext);
  Result<std::vector<std::string>> decomposeWithBackend(const Context::Ptr& ctx,
                                                        AgentBackend& backend,
                                                        const std::string& query,
                                                        const std::string& researchContext);
  Result<std::vector<std::string>> decomposeQuery(const Context::Ptr& ctx,
                                                  const std::string& toolPath,
                                                  const std::string& query,
                                                  const std::string& researchContext);
  Result<std::string> researchSubQuery(const Context::Ptr& ctx, const std::string& toolPath,
                                       const std::string& subQuery,
                                       const std::string& researchContext);
  Result<std::string> consolidateWithBackend(const Context::Ptr& ctx, AgentBackend& backend,
                                             const std::string& query,
                                             const std::string& researchContext,
                                             const std::vector<subResult>& results);
  static std::string stitchResults(const std::string& query, const std::vector<subResult>& results);
  Result<std::string> singleShotResearch(const Context::Ptr& ctx, const std::string& toolPath,
                                         const std::string& query,
                                         const std::string& researchContext);

  /// Writes the report file; failures are only logged.
  void saveResearchResult(const std::string& query, const std::string& answer,
                          const std::string& method);
  /// Writes the step file of sub-query `i` of `n`; its path, or "" when it
  /// could not be written.
  std::string saveSubResult(const std::string& mainQuery, const std::string& subQuery,
                            const std::string& answer, size_t i, size_t n);

  // ---- Browser research ----------------------------------------------------------

  /// Whether the router has a ready client named "playwright".
  bool isPlaywrightAvailable() const;

  Result<std::string> playwrightResearch(const Context::Ptr& ctx, const std::string& query,
                                         const std::string& researchContext);

  /// The address of an engine's results page for `query`.
  enum class SearchEngine { kBing, kGoogle };
  std::string searchPageURL(SearchEngine engine, std::string_view query) const;

  /// Loads `url` in the shared browser, waits, and returns the page's
  /// snapshot text; the three steps hold the browser as one unit. Only
  /// http and https addresses are opened. A navigation failure is wrapped
  /// as "<navigateContext>: ..." and a snapshot failure as
  /// "<snapshotContext>: ..." when the context is not empty.
  Result<std::string> readPage(const Context::Ptr& ctx, const std::string& url,
                               std::string_view navigateContext = {},
                               std::string_view snapshotContext = {});

  /// extractURLs of a results page's snapshot, also dropping the configured
  /// search engines' own hosts.
  std::vector<std::string> extractResultURLs(std::string_view snapshot) const;

  /// Reads `url` and returns its cleaned text, title and address.
  Result<scrapedPage> scrapePage(const Context::Ptr& ctx, const std::string& url);

  Result<std::string> synthesize(const Context::Ptr& ctx, const std::string& query,
                                 const std::string& researchContext,
                                 const std::vector<scrapedPage>& pages);

  /// Calls tool `tool` of the "playwright" server with raw JSON `args`.
  Result<RawJson> callPlaywright(const Context::Ptr& ctx, std::string_view tool,
                                 std::string_view args);

  // ---- Completion -----------------------------------------------------------------

  /// One completion through the start-up backend (its id in
  /// agentCfg.Backend), within the completion deadline.
  Result<std::string> completeLLM(const Context::Ptr& ctx, const std::string& system,
                                  const std::string& prompt);
  Result<std::string> completeLLMOpenAICompat(const Context::Ptr& ctx, const std::string& endpoint,
                                              const std::string& key, const std::string& model,
                                              const std::string& system, const std::string& prompt);
  Result<std::string> completeLLMAnthropic(const Context::Ptr& ctx, const std::string& key,
                                           const std::string& model, const std::string& system,
                                           const std::string& prompt);
  Result<std::string> completeLLMClaudeCLI(const Context::Ptr& ctx, const std::string& toolPath,
                                           const std::string& system, const std::string& prompt);

  // ---- Members ---------------------------------------------------------------------

  bridge& b;
  const std::shared_ptr<ProxyRouter> router;
  const AgentConfig agentCfg;
  const ResearchSettings settings;

 private:
  /// The one browser, held for one page read at a time.
  class BrowserSlot {
   public:
    /// Waits for the slot; false when `ctx` ended first.
    bool acquire(const Context::Ptr& ctx);
    void release();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool busy_ = false;  // guarded by mu_
  };

  bool claudeCLIUsable() const;
  Result<std::string> runClaudeCLI(const Context::Ptr& ctx, const std::string& toolPath,
                                   std::vector<std::string> args, const std::string& input,
                                   std::optional<Context::Duration> timeout);
  Status playwrightNavigate(const Context::Ptr& ctx, const std::string& url);
  void playwrightWait(const Context::Ptr& ctx, int seconds);
  Result<std::string> playwrightSnapshot(const Context::Ptr& ctx);
  /// The research folder, or the failure to find the home folder.
  static Result<std::string> researchDir();

  HostSet engineHosts_;
  HttpClient http_;
  BrowserSlot browser_;
};

/// The file-name part of a query: a leading "Research: ", "research: ",
/// "Research " or "research " removed, blanks as "_", and only ASCII
/// letters, digits, "-" and "_" kept.
std::string sanitizeFilename(std::string_view query);

/// The answer in an output of the Claude command-line tool: "result" of a
/// {"type","result"} object when not empty, else the trimmed output.
std::string extractCLIResult(std::string_view output);

}  // namespace quillor
