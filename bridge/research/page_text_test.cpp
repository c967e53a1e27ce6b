/*
 * Checks the page-text functions against replies captured from the browser server in testdata and
 * against hand-built inputs. It covers snapshot cleaning line by line, URL extraction across its
 * three passes with redirect decoding and host skipping, the skip rules on their own, redirect
 * decoding with and without base64 padding, tool-result text extraction and query escaping in both
 * directions. Fixtures are read from the source tree, so these tests need the testdata files.
 * clickRedirect builds a click-redirect address around any target, so decoding can be tested
 * without a captured page.
 */
#include "bridge/research/page_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.h"
#include "tests/support/source_tree.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

// A fixture captured from the Playwright MCP server (testdata/).
std::string fixture(const std::string& name) {
  std::string text = testing::readFile(testing::repoFile("bridge/research/testdata/" + name));
  // An empty read means the fixture is missing or unreadable; EXPECT rather than ASSERT lets the
  // calling test carry on, and its own checks then fail with this name recorded.
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// The target goes in as raw URL-safe base64, with no padding, after "&u=a1", with parameters both
// before and after it. The exact-match checks therefore also prove that decoding stops at the
// following "&".
std::string clickRedirect(const std::string& target) {
  return "https://www.bing.com/ck/a?!&&p=4f1c&ptn=3&ver=2&u=a1" +
         base64Encode(target, Base64::RawUrl) + "&ntb=1";
}

TEST(CleanAccessibilityTree, ArticleSnapshotFromTheBrowser) {
  // The server's report around the page (address, title, console) is not
  // page text; state markers go like reference markers.
  const std::string reply = fixture("article_snapshot.txt");
  // The returned view points into reply, so reply must outlive page. The first and last lines
  // checked below show that the server's header and the closing fence are both cut away.
  const std::string_view page = snapshotPageText(reply);
  EXPECT_TRUE(page.starts_with("- generic [active] [ref=f1e1]:\n")) << page;
  EXPECT_TRUE(page.ends_with("    - button \"Accept all\" [ref=f1e14]\n")) << page;
  // The structure lines and the consent button vanish entirely, while paragraph lines keep their
  // role word in front of their text.
  EXPECT_EQ(cleanAccessibilityTree(page),
            "Home\n"
            "About\n"
            "Solar power explained\n"
            "paragraph Photovoltaic cells convert sunlight directly into electricity using "
            "semiconductor junctions.\n"
            "paragraph Typical panel efficiency in 2024 was around 22 percent for monocrystalline "
            "silicon.\n"
            "Monocrystalline\n"
            "Polycrystalline\n"
            "A solar panel on a roof");
  // A bare snapshot is taken as it is.
  EXPECT_EQ(snapshotPageText("- heading \"x\" [ref=e1]"), "- heading \"x\" [ref=e1]");
}

// Each case is one snapshot line, and an empty want means the whole line is dropped. This covers
// pure structure, sign-in and cookie noise, /url lines and text that cleans down to a single byte.
TEST(CleanAccessibilityTree, LineForms) {
  struct Case {
    std::string line;
    std::string want;  // "" = dropped
  } cases[] = {
      {R"(- link "Solar power explained" [ref=e10]:)", "Solar power explained"},
      {R"(- link "Home" [ref=e3] [cursor=pointer]:)", "Home"},
      {"- generic [active] [ref=e1]:", ""},
      {R"(- heading "Results" [level=2] [ref=e6])", "Results"},
      {"- listitem [ref=f1e10]: Monocrystalline", "Monocrystalline"},
      {R"(- img "A solar panel on a roof" [ref=f1e12])", "A solar panel on a roof"},
      {"- text: plain words here", "plain words here"},
      {"- generic [ref=e1]", ""},
      {"- navigation [ref=f1e2]:", ""},
      {R"(- button "Sign in" [ref=e4])", ""},
      {"- paragraph [ref=e11]: How cells work.", "paragraph How cells work."},
      {"- /url: https://example.org/", ""},
      {"- text: We use cookies.", ""},
      {"- listitem [ref=e1]: x", ""},  // one byte left
      // A later role strips what an earlier one uncovered, never the reverse.
      {"- region article words", "words"},
      {"- article region words", "region words"},
      {R"(- heading [level=2] [ref=e9]:)", "heading"},
  };
  // The input line is streamed into the failure message, so a failing case names itself.
  for (const Case& c : cases) EXPECT_EQ(cleanAccessibilityTree(c.line), c.want) << c.line;
}

TEST(CleanAccessibilityTree, DropsOnlyRepeatedNeighbours) {
  // Only consecutive duplicates collapse: the last alpha survives because beta separates it from
  // the earlier pair.
  EXPECT_EQ(cleanAccessibilityTree("- text: alpha\n- text: alpha\n- text: beta\n- text: alpha"),
            "alpha\nbeta\nalpha");
}

TEST(ExtractURLs, ResultsPageFromTheBrowser) {
  const std::string snapshot = fixture("search_snapshot.txt");
  // The click-redirect link comes out as its target, the direct link as it
  // is; the social host and the relative links are dropped.
  const HostSet engine = {"127.0.0.2"};
  EXPECT_EQ(extractURLs(snapshot, &engine),
            (std::vector<std::string>{"http://127.0.0.1:18555/articles/solar.html",
                                      "http://127.0.0.1:18555/articles/wind.html"}));
  // Without the engine's host its own page (named in the page header) counts,
  // up to the "+" that ends a bare address.
  std::vector<std::string> all = extractURLs(snapshot);
  // Without the extra host, the engine's own search address is found last, by the bare-address
  // pass, as the third result.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back(), "http://127.0.0.2:18555/search?q=solar");
}

// The /url pass yields the decoded click-redirect target and the unescaped uddg parameter; the
// //cdn lines fail as not absolute. The Markdown pass adds the docs guide. The bare pass sees
// example.org/a again as a repeat and drops it, and cuts ")." off the parenthesised address. The
// social hosts, with or without www, the Pixel and /ads/ paths and the redirect to a javascript:
// target are all dropped.
TEST(ExtractURLs, PassesOrderAndRedirects) {
  const std::string target = "https://example.org/a";
  const std::string snapshot =
      "- /url: " + clickRedirect(target) +
      "\n"
      "- /url: //cdn.example.net/x\n"
      "- /url: https://duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fddg&rut=1\n"
      "see [Docs](https://docs.example.com/guide) and https://example.org/a again, "
      "also (https://example.net/paren).\n"
      "bare //cdn.example.net/y and https://www.facebook.com/p and https://facebook.com/q\n"
      "tracker https://example.com/Pixel/1 and https://ads.example.com/ads/banner\n"
      "[bad](https://www.bing.com/ck/a?!&u=a1" +
      base64Encode("javascript:alert(1)", Base64::RawUrl) + ")\n";
  EXPECT_EQ(
      extractURLs(snapshot),
      (std::vector<std::string>{"https://example.org/a", "https://example.com/ddg",
                                "https://docs.example.com/guide", "https://example.net/paren"}));
}

TEST(ExtractURLs, NeverYieldsOtherSchemes) {
  // Every redirect here carries a file:, javascript:, chrome: or data: target, so nothing may
  // survive decoding.
  const std::string snapshot =
      "- /url: https://duckduckgo.com/l/?uddg=file%3A%2F%2F%2Fetc%2Fpasswd\n"
      "- /url: https://duckduckgo.com/l/?uddg=javascript%3Aalert(1)\n"
      "- /url: https://duckduckgo.com/l/?uddg=chrome%3A%2F%2Fsettings\n"
      "[x](https://www.bing.com/ck/a?!&u=a1" +
      base64Encode("data:text/html,hi", Base64::RawUrl) + ")\n";
  EXPECT_TRUE(extractURLs(snapshot).empty());
}

TEST(ShouldSkipURL, Table) {
  struct Case {
    std::string url;
    bool skip;
  } cases[] = {
      {"https://www.facebook.com/page", true},
      {"https://facebook.com/page", true},
      {"https://www.bing.com/search?q=x", true},
      {"https://example.com/PIXEL/x", true},
      {"https://example.com/path?q=/ads/", false},  // the query is no path
      {"https://example.com/article", false},
      {"file:///etc/passwd", true},
      {"javascript:alert(1)", true},
      {"not a url", true},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldSkipURL(c.url), c.skip) << c.url;
  // Pins the size of the host set, so any change to the set shows up here.
  EXPECT_EQ(skipHosts().size(), 30u);
}

TEST(DecodeBingRedirect, PaddedAndUnpaddedTargets) {
  // 22 is not a multiple of 3, so standard base64 of the target ends in two "=". The raw form
  // omits them and the padded Url form keeps them, and both must decode to the target.
  const std::string target = "https://example.org/ab";  // 22 bytes: padding needed
  EXPECT_EQ(decodeBingRedirect(clickRedirect(target)), target);
  EXPECT_EQ(
      decodeBingRedirect("https://www.bing.com/ck/a?!&u=a1" + base64Encode(target, Base64::Url)),
      target);
  // A click address without the "&u=a1" marker is no redirect.
  EXPECT_EQ(decodeBingRedirect("https://www.bing.com/search?q=x"), "");
  // "%%%" is not base64, so decoding fails and yields an empty string.
  EXPECT_EQ(decodeBingRedirect("https://www.bing.com/ck/a?!&u=a1%%%"), "");
  // A target that only begins like an address is none.
  EXPECT_EQ(decodeBingRedirect(clickRedirect(std::string("http://127.0.0.1:1") + '\xfc' + "5/a")),
            "");
  // A blank inside the host is likewise refused.
  EXPECT_EQ(decodeBingRedirect(clickRedirect("https://exa mple.org/")), "");
}

TEST(ExtractTextContent, ResultForms) {
  // Joining the captured tool reply's text items must reproduce the snapshot fixture byte for
  // byte.
  EXPECT_EQ(extractTextContent(fixture("search_result.json")), fixture("search_snapshot.txt"));
  // The image item and the empty text item are skipped, so only "one" and "two" are joined.
  EXPECT_EQ(extractTextContent(
                R"({"content":[{"type":"image","data":"AA=="},{"type":"text","text":"one"},)"
                R"({"type":"text","text":""},{"type":"text","text":"two"}]})"),
            "one\ntwo");
  EXPECT_EQ(extractTextContent(R"("just a string")"), "just a string");
  // An empty content list has no text items and is not a JSON string, so the raw text comes back.
  EXPECT_EQ(extractTextContent(R"({"content":[]})"), R"({"content":[]})");
  EXPECT_EQ(extractTextContent("not json"), "not json");
}

TEST(QueryEscape, RoundTrip) {
  // "/", "&" and each UTF-8 byte of the euro sign are percent-encoded, while blanks become "+".
  EXPECT_EQ(queryEscape("solar power & wind/€"), "solar+power+%26+wind%2F%E2%82%AC");
  EXPECT_EQ(queryUnescape("solar+power+%26+wind%2F%E2%82%AC"), "solar power & wind/€");
  // A truncated escape and an escape with non-hex digits both give no value, rather than passing
  // the text through.
  EXPECT_FALSE(queryUnescape("bad%2").has_value());
  EXPECT_FALSE(queryUnescape("bad%zz").has_value());
}

}  // namespace
}  // namespace quillor
