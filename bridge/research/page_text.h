// Page text: what browser research reads out of the Playwright MCP server's
// replies. The accessibility snapshot of a page becomes readable lines
// (cleanAccessibilityTree); the snapshot of a search engine's results page
// gives the result addresses (extractURLs), with the engines' click-redirect
// links decoded and the engines' own, advertising and social hosts dropped
// (shouldSkipURL); an MCP tool result gives its text (extractTextContent).
//
// Only http and https addresses ever come out of extractURLs: anything the
// http URL parser refuses is dropped, so a result page cannot make the
// browser open a file:, data:, javascript: or chrome: page.
//
// The patterns and the host set are built once, on first use, and only read
// afterwards. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillor {

/// A set of host names, compared exactly.
using HostSet = std::set<std::string, std::less<>>;

/// The result-page hosts of the two search engines.
inline constexpr std::string_view kBingHost = "www.bing.com";
inline constexpr std::string_view kGoogleHost = "www.google.com";

/// The 30 hosts whose addresses are never results: the search engines' own,
/// advertising networks, social networks and a link shortener.
const HostSet& skipHosts();

/// The page part of a snapshot reply: the fenced YAML block after the
/// "### Snapshot" heading when the server wraps the page in its own report
/// (page address, title, console summary); otherwise `reply` itself.
std::string_view snapshotPageText(std::string_view reply);

/// The readable lines of an accessibility snapshot: structure, reference and
/// state markers ("[ref=e5]", "[active]", "[cursor=pointer]"), link targets,
/// role words and consent or sign-in noise removed,
/// repeated neighbours dropped, joined with "\n".
std::string cleanAccessibilityTree(std::string_view snapshot);

/// The result addresses of a results page's snapshot, in the order the three
/// passes find them ("/url:" lines, Markdown links, bare addresses), without
/// repeats and without the addresses that shouldSkipURL drops. `moreSkip`
/// names further hosts to drop (the configured search engines' own).
std::vector<std::string> extractURLs(std::string_view snapshot, const HostSet* moreSkip = nullptr);

/// True when `url` is no result: not an absolute http or https address, on
/// a host of skipHosts() or `moreSkip` (also with "www." removed), or with an
/// advertising or tracking path.
bool shouldSkipURL(std::string_view url, const HostSet* moreSkip = nullptr);

/// The target of a search engine's click-redirect address (base64 of the
/// target after "&u=a1"); empty when `url` is none or its target is not an
/// http or https address that the HTTP client accepts.
std::string decodeBingRedirect(std::string_view url);

/// The text of an MCP tool result: its non-empty text items joined with
/// "\n"; else the result itself when it is a JSON string; else the raw text.
std::string extractTextContent(std::string_view toolResult);

/// `s` encoded as a URL query component: blanks as "+", everything but
/// letters, digits and "-_.~" percent-encoded.
std::string queryEscape(std::string_view s);
/// The reverse of queryEscape ("+" is a blank); none for a malformed escape.
std::optional<std::string> queryUnescape(std::string_view s);

}  // namespace quillor
