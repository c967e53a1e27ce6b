// The "web/fetch" route: the text of a web page, or of the top pages for a
// search query.
//
// For a local caller a page is loaded in the Playwright browser when the
// researcher's "playwright" server is ready, otherwise by one plain GET
// whose HTML is reduced to text here. A search always needs the browser for
// its results page. Only http and https URLs are fetched, on every redirect
// too, in both paths; the plain GET reads at most kWebFetchMaxBody bytes of
// the body.
//
// A caller that is not on this Mac (a paired phone, a micro-app in its web
// view) must not reach services that listen only on the Mac's loopback and
// trust their local callers: its pages, search results included, are always
// loaded by the plain GET, which refuses to connect to a loopback,
// link-local or unspecified address, whatever the URL's spelling, the name
// lookup or a redirect leads to. (The browser resolves and connects on its
// own, so it cannot be held to that.)
//
// Thread-safe: requests share nothing but the server's researcher, which
// runs one browser step at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "bridge/api/api_server.h"
#include "bridge/api/api_types.h"

namespace quillor {

class WebResearcher;

inline constexpr std::chrono::seconds kWebFetchTimeout{15};
inline constexpr size_t kWebFetchMaxBody = 524'288;
inline constexpr size_t kWebFetchMaxContent = 30'000;
inline constexpr std::string_view kWebFetchUserAgent = "Mozilla/5.0 (compatible; QUILLOR/1.0)";
inline constexpr std::string_view kWebFetchAccept =
    "text/html,application/xhtml+xml,text/plain,*/*";
/// Result pages loaded per search query.
inline constexpr size_t kWebSearchMaxPages = 3;

Result<APIResponse> handleWebFetch(APIServer& s, const Context::Ptr& ctx, std::string_view params);

/// What the plain GET found.
struct fetchedPage {
  std::string title;
  std::string content;
};

/// One GET of `url` (http or https only) within kWebFetchTimeout: the page's
/// title and its text, cut at kWebFetchMaxContent bytes. Without
/// `localTargets` no connection goes to a loopback or link-local address
/// (isLoopbackOrLinkLocal). Failures: "invalid URL: ...", "fetch failed:
/// ...", "HTTP <status>", "read body: ...".
Result<fetchedPage> simpleHTTPFetch(const Context::Ptr& ctx, const std::string& url,
                                    bool localTargets = true);

/// The text between the first "<title>" and the "</title>" after it (any
/// case), trimmed; "" when either is missing.
std::string htmlTitle(std::string_view html);

/// `html` without its script, style and noscript elements: each is removed
/// from "<name" (any case) through the next "</name>", else through the next
/// "/>" (an opening with neither is kept). Removals go name by name, in that
/// order, and are repeated until a round removes nothing, so an element that
/// a removal joins together (as in "<scr<style/>ipt>") goes too. A text that
/// has not settled after a fixed number of rounds (only a page built for it)
/// is cut where its first element still to be removed begins, so that none
/// is ever left. Runs in time linear in the input.
std::string removeHiddenElements(std::string_view html);

/// The text of `html`: removeHiddenElements, then every tag replaced by one
/// blank. Runs in time linear in the input.
std::string stripHTMLTags(std::string_view html);

/// Runs of white space become one blank, ends trimmed, and a text longer than
/// kWebFetchMaxContent is cut there with the truncation marker.
std::string pageContent(std::string_view text);

/// The result links of a search for `query` in the browser; empty when the
/// results page cannot be loaded.
std::vector<std::string> searchURLs(const Context::Ptr& ctx, WebResearcher& researcher,
                                    const std::string& query);

}  // namespace quillor
