// Browser research: the methods of WebResearcher that drive the Playwright
// MCP server's browser.

#include <fmt/format.h>

#include <boost/json.hpp>
#include <utility>

#include "base/http_url.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text_format.h"
#include "bridge/mcp/proxy_router.h"
#include "bridge/research/web_researcher.h"

namespace quillor {

namespace json = boost::json;

namespace {

// The name under which the router holds the Playwright client; both the availability check and
// each tool call look it up by it.
constexpr std::string_view kPlaywrightServer = "playwright";
// Appended after content cut to kMaxPageContentBytes, so a page's content can exceed that limit by
// this mark's length.
constexpr std::string_view kTruncationMark = "\n[...truncated]";
// A title line is this long after trimming.
constexpr size_t kMinTitleBytes = 6;
constexpr size_t kMaxTitleBytes = 199;
// Lines of a page looked at for its title (the last holds the rest).
constexpr size_t kTitlePieces = 10;
// Shortest page content that is kept.
constexpr size_t kMinPageBytes = 100;

// System prompt for the final LLM call. synthesize still appends a numbered source list when the
// answer contains no "source:" text.
constexpr std::string_view kSynthesisSystem =
    "You are a deep research assistant. Answer like a citation-backed answer engine.\n\n"
    "Rules:\n"
    "1. Use ONLY facts stated explicitly in the provided web sources. Never invent names, dates "
    "or data.\n"
    "2. If the sources do not contain enough information, say that your answer is based on the "
    "available sources and note what is missing.\n"
    "3. Link every claim to its source with inline citations written [1][2][3].\n"
    "4. Structure the answer with clear ## headings.\n"
    "5. End with a \"Sources:\" section listing the numbered URLs.\n"
    "6. Be thorough but accurate: depth must come from the sources, not from fabrication.\n"
    "7. Note any conflicts between sources.";

// The first `maxPieces` pieces of `text` split at "\n"; the last holds the
// rest of the text.
std::vector<std::string_view> splitLines(std::string_view text, size_t maxPieces) {
  std::vector<std::string_view> pieces;
  // Stops one piece short so that the final push takes the remainder. With maxPieces 3 and
  // "a\nb\nc\nd" the pieces are "a", "b" and "c\nd"; text with no newline is one piece.
  while (pieces.size() + 1 < maxPieces) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    pieces.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  pieces.push_back(text);
  return pieces;
}

}  // namespace

// Claims the one browser for a page read. The predicate sets busy_ itself, so only one waiter can
// win, and claimed keeps a repeated evaluation from claiming twice. readPage treats false as the
// context having ended.
bool WebResearcher::BrowserSlot::acquire(const Context::Ptr& ctx) {
  bool claimed = false;
  waitCondition(ctx, mu_, cv_, [&] {
    if (!claimed && !busy_) {
      busy_ = true;
      claimed = true;
    }
    return claimed;
  });
  return claimed;
}

// Clears busy_ under the lock and notifies after unlocking. Waking one waiter is enough, since
// only one can claim.
void WebResearcher::BrowserSlot::release() {
  {
    std::lock_guard<std::mutex> g(mu_);
    busy_ = false;
  }
  cv_.notify_one();
}

bool WebResearcher::isPlaywrightAvailable() const {
  if (!router) return false;
  // The router may hold no client under this name, or one that is not ready; both count as
  // unavailable.
  std::shared_ptr<ExternalClient> client = router->Client(kPlaywrightServer);
  return client && client->IsReady();
}

Result<RawJson> WebResearcher::callPlaywright(const Context::Ptr& ctx, std::string_view tool,
                                              std::string_view args) {
  // Readiness is checked again for every call, not taken from an earlier isPlaywrightAvailable.
  std::shared_ptr<ExternalClient> client = router ? router->Client(kPlaywrightServer) : nullptr;
  if (!client || !client->IsReady()) return fail("playwright not available");
  return client->CallTool(ctx, tool, args);
}

Status WebResearcher::playwrightNavigate(const Context::Ptr& ctx, const std::string& url) {
  json::object args;
  args["url"] = url;
  // Each step gets its own deadline, derived from the caller's context. cancel ends that child
  // context as soon as the call returns, whatever its outcome.
  auto d = Context::withTimeout(ctx, settings.timeouts.navigate);
  auto r = callPlaywright(d, "browser_navigate", toJson(args));
  d->cancel();
  if (!r) return fail(r.error());
  return {};
}

void WebResearcher::playwrightWait(const Context::Ptr& ctx, int seconds) {
  auto d = Context::withTimeout(ctx, std::chrono::seconds(seconds) + settings.timeouts.waitSlack);
  (void)callPlaywright(d, "browser_wait_for", fmt::format(R"({{"time":{}}})", seconds));
  d->cancel();
}

Result<std::string> WebResearcher::playwrightSnapshot(const Context::Ptr& ctx) {
  auto d = Context::withTimeout(ctx, settings.timeouts.snapshot);
  auto r = callPlaywright(d, "browser_snapshot", "{}");
  d->cancel();
  if (!r) return fail(r.error());
  // Only the text content of the tool's result is kept, narrowed by snapshotPageText.
  return std::string(snapshotPageText(extractTextContent(r->text())));
}

Result<std::string> WebResearcher::readPage(const Context::Ptr& ctx, const std::string& url,
                                            std::string_view navigateContext,
                                            std::string_view snapshotContext) {
  // An empty context returns the error as it is; otherwise the error is wrapped with that step's
  // name, such as "navigate to search".
  auto wrap = [](const Error& e, std::string_view context) {
    return context.empty() ? fail(e) : failWrap(e, context);
  };
  // Checked before the browser is claimed, so a rejected URL never waits for the slot.
  if (!parseHttpUrl(url)) {
    return wrap(
        Error(fmt::format("refusing to open {}: only http and https pages are opened", quote(url))),
        navigateContext);
  }
  if (!browser_.acquire(ctx)) return wrap(ctx->err().value_or(Error("canceled")), navigateContext);
  // Scope guard: every return below, failures included, frees the slot.
  struct Release {
    BrowserSlot& slot;
    ~Release() { slot.release(); }
  } release{browser_};

  if (Status st = playwrightNavigate(ctx, url); !st) return wrap(st.error(), navigateContext);
  // The wait's outcome is not checked; the snapshot is taken in every case.
  playwrightWait(ctx, settings.pageWaitSeconds);
  Result<std::string> text = playwrightSnapshot(ctx);
  if (!text) return wrap(text.error(), snapshotContext);
  return text;
}

std::string WebResearcher::searchPageURL(SearchEngine engine, std::string_view query) const {
  const std::string& base =
      engine == SearchEngine::kBing ? settings.bingBaseURL : settings.googleBaseURL;
  // Only the query is escaped; the base URL from settings is used as given.
  return base + "/search?q=" + queryEscape(query);
}

std::vector<std::string> WebResearcher::extractResultURLs(std::string_view snapshot) const {
  return extractURLs(snapshot, &engineHosts_);
}

Result<std::string> WebResearcher::playwrightResearch(const Context::Ptr& ctx,
                                                      const std::string& query,
                                                      const std::string& researchContext) {
  // Bing comes first, and Google is tried only when Bing's page yields no URLs. A failed page read
  // at either step ends the whole research.
  auto snapshot = readPage(ctx, searchPageURL(SearchEngine::kBing, query), "navigate to search",
                           "snapshot search results");
  if (!snapshot) return fail(snapshot.error());
  QLOG("[research] Search snapshot length: {} chars", snapshot->size());
  std::vector<std::string> urls = extractResultURLs(*snapshot);

  if (urls.empty()) {
    QLOG("[research] No URLs from Bing, trying Google");
    snapshot = readPage(ctx, searchPageURL(SearchEngine::kGoogle, query), "navigate to Google",
                        "snapshot Google results");
    if (!snapshot) return fail(snapshot.error());
    urls = extractResultURLs(*snapshot);
  }
  if (urls.empty()) return fail("no URLs extracted from search results");

  // Pages are scraped one after another through readPage, so they queue on the same browser slot.
  // A page that fails is logged and skipped.
  if (urls.size() > kMaxScrapedPages) urls.resize(kMaxScrapedPages);
  std::vector<scrapedPage> pages;
  for (const std::string& url : urls) {
    Result<scrapedPage> page = scrapePage(ctx, url);
    if (!page) {
      QLOG("[research] Failed to scrape {}: {}", url, page.error());
      continue;
    }
    pages.push_back(std::move(*page));
  }
  // The count is of URLs tried after the cut to kMaxScrapedPages.
  if (pages.empty()) return failf("failed to scrape any pages from {} URLs", urls.size());
  return synthesize(ctx, query, researchContext, pages);
}

Result<scrapedPage> WebResearcher::scrapePage(const Context::Ptr& ctx, const std::string& url) {
  auto snapshot = readPage(ctx, url);
  if (!snapshot) return fail(snapshot.error());
  const std::string cleaned = cleanAccessibilityTree(*snapshot);

  scrapedPage page;
  page.URL = url;
  // The URL stays as the title when no piece fits the length range.
  page.Title = url;
  // Looks at the first nine lines and then the remainder as one piece. The first piece that is 6
  // to 199 bytes long after trimming becomes the title.
  for (std::string_view piece : splitLines(cleaned, kTitlePieces)) {
    std::string_view t = trimSpace(piece);
    if (t.size() >= kMinTitleBytes && t.size() <= kMaxTitleBytes) {
      page.Title = std::string(t);
      break;
    }
  }
  if (cleaned.size() > kMaxPageContentBytes) {
    page.Content = truncateUtf8(cleaned, kMaxPageContentBytes);
    page.Content += kTruncationMark;
  } else {
    page.Content = cleaned;
  }
  // The length check uses the trimmed content, but the error reports the untrimmed size.
  if (trimSpace(page.Content).size() < kMinPageBytes) {
    return failf("page too short after cleaning: {} chars", page.Content.size());
  }
  return page;
}

Result<std::string> WebResearcher::synthesize(const Context::Ptr& ctx, const std::string& query,
                                              const std::string& researchContext,
                                              const std::vector<scrapedPage>& pages) {
  std::string prompt = fmt::format("Question: {}\n", query);
  if (!researchContext.empty()) prompt += fmt::format("Context: {}\n", researchContext);
  prompt += "\n--- Web Sources ---\n\n";
  for (size_t i = 0; i < pages.size(); ++i) {
    // Sources are numbered from 1 to match the [n] citations the system prompt asks for.
    prompt += fmt::format("[{}] {}\n{}\n\n{}\n\n---\n\n", i + 1, pages[i].URL, pages[i].Title,
                          pages[i].Content);
  }
  Result<std::string> answer = completeLLM(ctx, std::string(kSynthesisSystem), prompt);
  // An LLM failure is passed on unchanged.
  if (!answer) return answer;
  // Lower-casing lets "Sources:" or "SOURCE:" count too. One occurrence anywhere in the answer is
  // enough to skip the appended list.
  const std::string lower = asciiLower(*answer);
  if (lower.find("sources:") == std::string::npos && lower.find("source:") == std::string::npos) {
    *answer += "\n\n**Sources:**\n";
    for (size_t i = 0; i < pages.size(); ++i)
      *answer += fmt::format("{}. {}\n", i + 1, pages[i].URL);
  }
  return answer;
}

}  // namespace quillor
