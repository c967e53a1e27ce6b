#include "bridge/api/api_web_fetch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "base/http_client.h"
#include "base/http_url.h"
#include "base/json.h"
#include "base/net_address.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"
#include "bridge/research/web_researcher.h"

namespace quillor {

namespace json = boost::json;

namespace {

constexpr std::string_view kTruncationMarker = "\n[Truncated at 30000 chars]";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether `s` at `pos` starts with `word`, ignoring ASCII case.
bool matchesAt(std::string_view s, size_t pos, std::string_view word) {
  if (pos > s.size() || s.size() - pos < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (asciiLower(s[pos + i]) != asciiLower(word[i])) return false;
  }
  return true;
}

// The first `word` (any case) in `s` from `from`; npos when none.
size_t findIgnoreCase(std::string_view s, std::string_view word, size_t from) {
  if (word.empty() || s.size() < word.size()) return std::string_view::npos;
  for (size_t p = from; p + word.size() <= s.size(); ++p) {
    if (asciiLower(s[p]) == asciiLower(word[0]) && matchesAt(s, p, word)) return p;
  }
  return std::string_view::npos;
}

// Removes every element `name` from `buf`: from "<name" (any case) through
// the next "</name>", else through the next "/>"; an opening with neither
// ends the work on this name and keeps the rest.
//
// The text is compacted in place: buf[0, w) is the text kept so far and
// buf[r, n) the text still to look at. After a removal the last few kept
// characters are moved back in front of r, so an opening that the removal
// joins together is found as well. Searches for the closing markers use a
// cached next occurrence in the part of the buffer no write has reached
// (from maxR on), so each part of the text is scanned a bounded number of
// times.
void removeElements(std::string& buf, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  constexpr std::string_view kSelfClose = "/>";
  const size_t n = buf.size();
  size_t w = 0, r = 0, maxR = 0;

  struct Cache {
    size_t from = 0;
    size_t pos = std::string_view::npos;
    bool valid = false;
  };
  Cache closeCache, selfCache;
  // The first `marker` at or after `from` in the text buf[r, n).
  auto findMarker = [&](std::string_view marker, size_t from, Cache& cache) -> size_t {
    const std::string_view text(buf);
    // Positions before maxR may have been rewritten: look at them directly
    // (there are fewer than open.size() of them past the opening).
    for (size_t p = from; p < maxR && p < n; ++p) {
      if (matchesAt(text, p, marker)) return p;
    }
    const size_t start = std::max(from, maxR);
    if (!cache.valid || cache.from > start ||
        (cache.pos != std::string_view::npos && cache.pos < start)) {
      cache.from = start;
      cache.pos = findIgnoreCase(text, marker, start);
      cache.valid = true;
    }
    return cache.pos;
  };
  auto keep = [&](size_t from, size_t to) {
    if (to > from && w != from) std::memmove(buf.data() + w, buf.data() + from, to - from);
    w += to - from;
  };

  while (true) {
    const size_t at = findIgnoreCase(std::string_view(buf).substr(0, n), open, r);
    if (at == std::string_view::npos) break;
    size_t end = std::string_view::npos;
    if (size_t c = findMarker(close, at, closeCache); c != std::string_view::npos) {
      end = c + close.size();
    } else if (size_t s = findMarker(kSelfClose, at, selfCache); s != std::string_view::npos) {
      end = s + kSelfClose.size();
    }
    if (end == std::string_view::npos) break;
    keep(r, at);
    r = end;
    maxR = std::max(maxR, r);
    // Let an opening that spans the cut be found.
    const size_t back = std::min(open.size() - 1, w);
    std::memmove(buf.data() + r - back, buf.data() + w - back, back);
    w -= back;
    r -= back;
  }
  keep(r, n);
  buf.resize(w);
}

constexpr std::string_view kHiddenElements[] = {"script", "style", "noscript"};

// Rounds of removal (each over all three names) a page may take; a real
// page settles in one. Each round costs a pass over the text, so a page
// built to need more rounds is cut where its first element still to be
// removed begins.
constexpr int kMaxStripRounds = 16;

// Where the first element `name` that a removal would take begins: its
// first opening, when a closing tag or "/>" follows it; else npos.
size_t firstRemovable(std::string_view text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const size_t at = findIgnoreCase(text, open, 0);
  if (at == std::string_view::npos) return at;
  const std::string close = "</" + std::string(name) + ">";
  if (findIgnoreCase(text, close, at) != std::string_view::npos) return at;
  if (text.find("/>", at) != std::string_view::npos) return at;
  return std::string_view::npos;
}

}  // namespace

std::string removeHiddenElements(std::string_view html) {
  std::string buf(html);
  for (int round = 0; round < kMaxStripRounds; ++round) {
    const size_t before = buf.size();
    for (std::string_view name : kHiddenElements) removeElements(buf, name);
    // Every removal takes at least an opening and "/>".
    if (buf.size() == before) return buf;
  }
  // A removal in the last round may have joined a new element together.
  size_t cut = buf.size();
  for (std::string_view name : kHiddenElements) cut = std::min(cut, firstRemovable(buf, name));
  buf.resize(cut);
  return buf;
}

std::string stripHTMLTags(std::string_view html) {
  const std::string buf = removeHiddenElements(html);
  std::string out;
  out.reserve(buf.size());
  bool inTag = false;
  for (char c : buf) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
      out += ' ';
    } else if (!inTag) {
      out += c;
    }
  }
  return out;
}

std::string htmlTitle(std::string_view html) {
  constexpr std::string_view kOpen = "<title>", kClose = "</title>";
  const size_t open = findIgnoreCase(html, kOpen, 0);
  if (open == std::string_view::npos) return {};
  const size_t start = open + kOpen.size();
  const size_t close = findIgnoreCase(html, kClose, start);
  if (close == std::string_view::npos) return {};
  return std::string(trimSpace(html.substr(start, close - start)));
}

std::string pageContent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (char c : text) {
    if (isBlank(c)) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  if (out.size() > kWebFetchMaxContent) {
    out.resize(kWebFetchMaxContent);
    out += kTruncationMarker;
  }
  return out;
}

Result<fetchedPage> simpleHTTPFetch(const Context::Ptr& ctx, const std::string& url,
                                    bool localTargets) {
  // Only web pages: http and https, checked here and on every redirect by
  // the client.
  if (auto parsed = parseHttpUrl(url); !parsed) {
    const std::string& msg = parsed.error().message();
    if (msg.starts_with("invalid URL: ")) return fail(parsed.error());
    return fail(parsed.error().wrap("invalid URL"));
  }
  static HttpClient client(kWebFetchTimeout);
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"User-Agent", std::string(kWebFetchUserAgent)},
                 {"Accept", std::string(kWebFetchAccept)}};
  req.maxBodyBytes = kWebFetchMaxBody;
  if (!localTargets) {
    req.allowAddress = [](const sockaddr& a) { return !isLoopbackOrLinkLocal(a); };
  }
  auto resp = client.send(ctx, req);
  if (!resp) return fail(resp.error().wrap("fetch failed"));
  if (resp->status >= 400) return failf("HTTP {}", resp->status);
  if (resp->bodyError) return fail(resp->bodyError->wrap("read body"));
  fetchedPage page;
  page.title = htmlTitle(resp->body);
  page.content = pageContent(stripHTMLTags(resp->body));
  return page;
}

std::vector<std::string> searchURLs(const Context::Ptr& ctx, WebResearcher& researcher,
                                    const std::string& query) {
  auto snapshot =
      researcher.readPage(ctx, researcher.searchPageURL(WebResearcher::SearchEngine::kBing, query));
  if (!snapshot) return {};
  return researcher.extractResultURLs(*snapshot);
}

namespace {

json::object pageObject(std::string url, std::string title, std::string content) {
  return json::object{
      {"url", std::move(url)}, {"title", std::move(title)}, {"content", std::move(content)}};
}

}  // namespace

Result<APIResponse> handleWebFetch(APIServer& s, const Context::Ptr& ctx, std::string_view params) {
  std::string url, query;
  if (!decodeParams(params, [&](JsonDecoder& d) { d.field("url", url).field("query", query); })) {
    return APIResponse::failure("invalid_args", "invalid params");
  }
  if (url.empty() && query.empty()) {
    return APIResponse::failure("invalid_args", "url or query is required");
  }

  std::shared_ptr<WebResearcher> researcher = s.subsystems.researcher;
  const bool browser = researcher && researcher->isPlaywrightAvailable();
  const bool local = currentAPICaller() == APICaller::kLocal;
  // One page: in the browser for a local caller when it is there, else by
  // the plain GET, which keeps other callers off this Mac's own addresses.
  auto loadPage = [&](const std::string& pageURL) -> Result<json::object> {
    if (browser && local) {
      auto page = researcher->scrapePage(ctx, pageURL);
      if (!page) return std::unexpected(page.error());
      return pageObject(std::move(page->URL), std::move(page->Title), std::move(page->Content));
    }
    auto page = simpleHTTPFetch(ctx, pageURL, local);
    if (!page) return std::unexpected(page.error());
    return pageObject(pageURL, std::move(page->title), std::move(page->content));
  };

  if (!url.empty()) {
    auto page = loadPage(url);
    if (!page) return APIResponse::failure("internal", page.error().message());
    return APIResponse::success(RawJson::of(std::move(*page)));
  }

  if (!browser) {
    return APIResponse::failure("not_supported",
                                "Search requires Playwright — use a direct URL instead");
  }
  json::array results;
  std::vector<std::string> urls = searchURLs(ctx, *researcher, query);
  for (size_t i = 0; i < urls.size() && i < kWebSearchMaxPages; ++i) {
    if (auto page = loadPage(urls[i])) results.push_back(std::move(*page));
  }
  return APIResponse::success(
      RawJson::of(json::object{{"query", query}, {"results", std::move(results)}}));
}

}  // namespace quillor
