/*
 * Tests for the web/fetch route and the HTML-to-text helpers behind it. The stripping tests
 * compare stripHTMLTags with a reference that removes elements one at a time, on fixed cases and
 * on random texts. Hostile pages check that stripping stays fast, and deeply joined elements check
 * that removal leaves no element behind. A local HTTP test server drives the plain GET through the
 * real HttpClient. A fake Playwright client, registered in a proxy router, drives the browser path
 * for both pages and search.
 */
#include "bridge/api/api_web_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text_format.h"
#include "bridge/agents/agent_config.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/proxy_router.h"
#include "bridge/research/web_researcher.h"
#include "tests/support/html_strip_reference.h"
#include "tests/support/http_test_server.h"

namespace quillor {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using testing::HttpTestServer;
using ::testing::StartsWith;
using testing::TestRequest;
using testing::TestResponse;

// The element removal as the rule reads, in rounds until a round removes
// nothing.
std::string referenceRemove(std::string text) {
  // The loop body is empty: each call does one round of removal on `text`, and the loop stops once
  // a call returns false.
  while (testing::referenceRemovalRound(text)) {
  }
  return text;
}

// Uses the same tag pass as stripHTMLTags, but over the reference removal, so any mismatch in the
// random test comes from element removal alone.
std::string referenceStrip(const std::string& html) {
  std::string out;
  bool inTag = false;
  for (char c : referenceRemove(html)) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
      // A '>' turns into a blank even when no '<' opened a tag, which is why "x > y" becomes "x
      // y".
      out += ' ';
    } else if (!inTag) {
      out += c;
    }
  }
  return out;
}

TEST(StripHTMLTags, RemovesElementsAndTags) {
  struct Case {
    std::string html, text;
  };
  // In the noscript case there is no "</noscript>" and no "/>" ("</b>" holds neither), so the
  // element is kept and only its tags turn into blanks.
  const std::vector<Case> cases = {
      {"<p>Hi</p>", " Hi "},
      {"a<script>var x = 1;</script>b", "ab"},
      {"a<STYLE type=x>p{}</Style>b", "ab"},
      {"a<script src=x/>b", "ab"},
      {"a<noscript>keep<b>this</b>", "a keep this "},
      {"x > y", "x   y"},
      // A removal that joins an opening together removes that one too.
      {"<scr<script></script>ipt>alert</script>after", "after"},
      {"1<script>a</script><style>b</style><noscript>c</noscript>2", "12"},
      // An element that the removal of another kind joins together goes too.
      {"<scr<style/>ipt>stolen()</script>after", "after"},
      {"a<sty<noscript></noscript>le>p{}</style>b", "ab"},
      {"<nos<script>x</script>cript>hidden</noscript>!", "!"},
  };
  for (const Case& c : cases) EXPECT_EQ(stripHTMLTags(c.html), c.text) << c.html;
}

TEST(StripHTMLTags, MatchesTheElementByElementRemovalOnRandomTexts) {
  // The pieces are fragments that can join into openings and closings across removals. The fixed
  // seed makes every run use the same 20000 texts, each built from 0 to 13 pieces.
  const std::string pieces[] = {"<",         ">",      "/",        "/>",        "<script",
                                "</script>", "<style", "</STYLE>", "<noscript", "</noscript>",
                                "scr",       "ipt",    "<scr",     "x",         " ",
                                "</",        "sty",    "le>"};
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string html;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) html += pieces[rng() % std::size(pieces)];
    // ASSERT stops at the first mismatch and prints the text that caused it.
    ASSERT_EQ(stripHTMLTags(html), referenceStrip(html)) << html;
  }
}

TEST(StripHTMLTags, HandlesLargeHostilePages) {
  // repeat appends whole units until the string reaches at least kSize, so the last unit may go
  // past kSize.
  constexpr size_t kSize = 512 * 1024;
  auto repeat = [](std::string_view unit) {
    std::string s;
    while (s.size() < kSize) s += unit;
    return s;
  };
  // Each would take minutes if every removal searched the text again.
  EXPECT_EQ(stripHTMLTags(repeat("<script/>")), "");
  // "<script a/>x" is 12 chars. 524288/12 is 43690.67, so 43691 units are built; each loses
  // "<script a/>" and keeps one 'x'.
  EXPECT_EQ(stripHTMLTags(repeat("<script a/>x")), std::string(kSize / 12 + 1, 'x'));
  // "<style>" has neither "</style>" nor "/>" after it, so nothing is removed. Each of the 74899
  // units (524288/7 rounded up) leaves one blank for its '>'.
  EXPECT_EQ(stripHTMLTags(repeat("<style>")).size(), kSize / 7 + 1);
  EXPECT_EQ(stripHTMLTags(repeat("<div><span>")).find_first_not_of(' '), std::string::npos);
  // The first opening's only "/>" is the one at the very end, so one removal takes the whole text.
  std::string unclosed = repeat("<noscript x") + "/>";
  EXPECT_EQ(stripHTMLTags(unclosed), "");
  // No name matches here, and without any '>' the text stays inside a tag to the end, so nothing
  // is output.
  std::string nested = repeat("<<<<");
  EXPECT_EQ(stripHTMLTags(nested), "");
}

// Elements nested so that each removal joins the next one together, one
// round after the other: "<scr" "<sty" ... "<style/>" ... "le/>" "ipt/>".
std::string joinedChain(int depth) {
  // For depth 1 this gives "<scr<style/>ipt/>". Removing "<style/>" joins "<script/>", which only
  // a later round can remove, since the style pass runs after the script pass.
  std::string inner = "<style/>";
  for (int i = 1; i <= depth; ++i) {
    inner = (i % 2 == 1) ? "<scr" + inner + "ipt/>" : "<sty" + inner + "le/>";
  }
  return inner;
}

TEST(StripHTMLTags, NoElementSurvivesHoweverDeeplyItIsJoined) {
  for (int depth : {1, 2, 5, 20, 40, 200}) {
    // The outer "<scr"…"ipt>" only forms a script element holding "stolen()" after the whole chain
    // between them is gone.
    const std::string html = "before<p>" + joinedChain(depth) + "<scr" + joinedChain(depth) +
                             "ipt>stolen()</script>after";
    const std::string removed = removeHiddenElements(html);
    // Nothing is left for another round to remove.
    EXPECT_EQ(removeHiddenElements(removed), removed) << depth;
    const std::string text = stripHTMLTags(html);
    EXPECT_EQ(text.find("stolen"), std::string::npos) << depth << ": " << text;
    // "<p>" turns into one blank. Any cut happens after "before", so the prefix always survives.
    EXPECT_TRUE(text.starts_with("before ")) << depth << ": " << text;
    // Chains that settle within the rounds lose nothing else.
    if (depth <= 20) {
      EXPECT_EQ(text, referenceStrip(html)) << depth;
    }
  }
  // A page of such chains stays linear: 512 KiB in one go.
  std::string big;
  while (big.size() < 512 * 1024) big += "<scr" + joinedChain(60) + "ipt>stolen()</script>x";
  const std::string text = stripHTMLTags(big);
  EXPECT_EQ(text.find("stolen"), std::string::npos);
}

TEST(PageText, TitleAndContent) {
  // The title is found in any case and trimmed, including the newline before "</TITLE>".
  EXPECT_EQ(htmlTitle("<HTML><TITLE>  Caps Page \n</TITLE>"), "Caps Page");
  // Entities are left as they are.
  EXPECT_EQ(htmlTitle("<title>a &amp; b</title>"), "a &amp; b");
  EXPECT_EQ(htmlTitle("<h1>no title</h1>"), "");
  EXPECT_EQ(htmlTitle("<title>never closed"), "");
  // The leading blanks are dropped because nothing has been output yet. The trailing blanks are
  // dropped because a pending blank is written only before the next visible char.
  EXPECT_EQ(pageContent("  a \t\n b  "), "a b");
  const std::string big(40000, 'x');
  const std::string cut = pageContent(big);
  // The cut keeps exactly 30000 chars, and the marker comes after them, so the result is longer
  // than 30000.
  EXPECT_EQ(cut, std::string(30000, 'x') + "\n[Truncated at 30000 chars]");
}

// A web server for the plain GET.
class PlainFetchTest : public ::testing::Test {
 protected:
  PlainFetchTest() {
    // One handler answers every target. Any target not listed gets 404 with a title, which
    // htmlTitle would otherwise pick up.
    web_.setHandler([this](const TestRequest& r) {
      TestResponse resp;
      resp.headers = {{"Content-Type", "text/html"}};
      if (r.target == "/page") {
        resp.body =
            "<html><head><TITLE>Caps</TITLE><script>x()</script></head>"
            "<body><p>Hello   world</p></body></html>";
      } else if (r.target == "/big") {
        resp.body = "<p>" + std::string(40000, 'v') + "</p>";
      } else if (r.target == "/huge") {
        // 2 << 20 is 2 MiB, well above kWebFetchMaxBody, so the client stops reading partway
        // through.
        resp.body = std::string(2 << 20, 'h');
      } else if (r.target == "/to-file") {
        resp.status = 302;
        // Sends a redirect to a non-web scheme, to check that the client's check on each redirect
        // rejects it.
        resp.headers.emplace_back("Location", "file:///etc/passwd");
      } else if (r.target == "/to-page") {
        resp.status = 301;
        resp.headers.emplace_back("Location", web_.url() + "/page");
      } else {
        resp.status = 404;
        resp.body = "<title>Not here</title>";
      }
      return resp;
    });
    // Built without subsystems, so the route sees no browser. Pages go by the plain GET, and a
    // query gets not_supported, as FailuresAndOtherSchemes expects.
    b_ = newBridge("http://127.0.0.1:9", "");
    server_ = std::make_unique<APIServer>(b_, 8436);
    server_->registerBuiltinRoutes({});
  }

  APIResponse route(std::string_view params) {
    // Dereferences the Result, relying on the handler to report every expected problem inside the
    // APIResponse.
    return *server_->findRoute("web/fetch")->Handler(Context::background(), params);
  }

  HttpTestServer web_;
  std::shared_ptr<bridge> b_;
  std::unique_ptr<APIServer> server_;
};

TEST_F(PlainFetchTest, PagesTitlesAndLimits) {
  auto page = simpleHTTPFetch(Context::background(), web_.url() + "/page");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->title, "Caps");
  // The title text stays in the content because only tags are stripped. The script body is
  // removed, and the run of blanks in "Hello   world" collapses to one.
  EXPECT_EQ(page->content, "Caps Hello world");
  // back() is the latest request the test server received, here the one for /page.
  TestRequest sent = web_.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("User-Agent"), "Mozilla/5.0 (compatible; QUILLOR/1.0)");
  EXPECT_EQ(sent.header("Accept"), "text/html,application/xhtml+xml,text/plain,*/*");

  page = simpleHTTPFetch(Context::background(), web_.url() + "/big");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "");
  EXPECT_EQ(page->content, std::string(30000, 'v') + "\n[Truncated at 30000 chars]");

  // Only the first 512 KiB of a body are read.
  page = simpleHTTPFetch(Context::background(), web_.url() + "/huge");
  ASSERT_TRUE(page);
  // Only the prefix is checked, since the body is read only in part and then cut at 30000 chars.
  EXPECT_THAT(page->content, StartsWith(std::string(30000, 'h')));

  page = simpleHTTPFetch(Context::background(), web_.url() + "/to-page");
  ASSERT_TRUE(page);
  // The 301 is followed, so the title comes from /page.
  EXPECT_EQ(page->title, "Caps");
}

TEST_F(PlainFetchTest, FailuresAndOtherSchemes) {
  struct Case {
    std::string params, code, message;
  };
  // Empty params count as an empty object, which leaves both url and query empty. "[]" is not an
  // object, and 5 has the wrong type. A failed page load maps to code internal. The scheme errors
  // keep their "invalid URL: " message without a second prefix.
  const std::vector<Case> cases = {
      {"", "invalid_args", "url or query is required"},
      {R"({"url":"","query":""})", "invalid_args", "url or query is required"},
      {R"({"url":5})", "invalid_args", "invalid params"},
      {"[]", "invalid_args", "invalid params"},
      {R"({"url":")" + web_.url() + R"(/missing"})", "internal", "HTTP 404"},
      {R"({"url":"file:///etc/passwd"})", "internal",
       R"(invalid URL: unsupported protocol scheme "file")"},
      {R"({"url":"data:text/html,hi"})", "internal",
       R"(invalid URL: unsupported protocol scheme "data")"},
      {R"({"url":"ftp://127.0.0.1/x"})", "internal",
       R"(invalid URL: unsupported protocol scheme "ftp")"},
      {R"({"query":"weather"})", "not_supported",
       "Search requires Playwright — use a direct URL instead"},
  };
  for (const Case& c : cases) {
    APIResponse r = route(c.params);
    ASSERT_TRUE(r.error) << c.params;
    EXPECT_EQ(r.error->code, c.code) << c.params;
    EXPECT_EQ(r.error->message, c.message) << c.params;
  }
  // A redirect may not leave http and https either.
  APIResponse r = route(R"({"url":")" + web_.url() + R"(/to-file"})");
  ASSERT_TRUE(r.error);
  EXPECT_THAT(r.error->message, StartsWith("fetch failed: "));
  EXPECT_THAT(r.error->message, HasSubstr("unsupported protocol scheme"));
  // Nothing listens: a transport failure.
  r = route(R"({"url":"http://127.0.0.1:9/"})");
  EXPECT_THAT(r.error->message, StartsWith("fetch failed: "));
}

TEST_F(PlainFetchTest, UrlWinsOverQuery) {
  APIResponse r = route(R"({"url":")" + web_.url() + R"(/page","query":"ignored"})");
  ASSERT_TRUE(r.ok);
  // The member order url, title, content follows pageObject, and the query is ignored.
  EXPECT_EQ(r.result.text(),
            R"({"url":")" + web_.url() + R"(/page","title":"Caps","content":"Caps Hello world"})");
}

// A Playwright server that shows a results page for /search and an article
// for any other address.
class FakeBrowser : public ExternalClient {
 public:
  // The researcher finds its browser under this ID.
  std::string ID() const override { return "playwright"; }
  Status Start(const Context::Ptr&) override { return {}; }
  void Stop() override {}
  bool IsReady() const override { return true; }
  std::vector<mcpToolDef> Tools() const override { return {}; }
  void setOnToolsChanged(std::function<void()>) override {}

  Result<RawJson> CallTool(const Context::Ptr&, std::string_view name,
                           std::string_view args) override {
    // The lock guards current, calls and navigated, since the researcher may call from other
    // threads.
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(std::string(name));
    if (name == "browser_navigate") {
      // Records the address, so the next snapshot depends on it.
      current = std::string(parseJson(args)->at("url").as_string());
      navigated.push_back(current);
      return RawJson(R"({"content":[{"type":"text","text":"ok"}]})");
    }
    if (name != "browser_snapshot") return RawJson(R"({"content":[]})");
    std::string text;
    // The results page lists four links. bad.example gets an empty snapshot text, and the search
    // test expects that page's load to fail.
    if (current.find("/search?q=") != std::string::npos) {
      text =
          "- link \"One\":\n  - /url: https://one.example/a\n"
          "- link \"Two\":\n  - /url: https://two.example/b\n"
          "- link \"Bad\":\n  - /url: https://bad.example/c\n"
          "- link \"Four\":\n  - /url: https://four.example/d\n";
    } else if (current.find("bad.example") == std::string::npos) {
      text = "- heading \"Article about " + current + "\"\n- paragraph: " + std::string(200, 'w') +
             "\n";
    }
    std::string out = R"({"content":[{"type":"text","text":)";
    // appendJsonString writes `text` as a JSON string, escaped, inside the MCP-style content
    // array.
    appendJsonString(out, text);
    out += "}]}";
    return RawJson(out);
  }

  std::mutex mu;
  std::string current;
  std::vector<std::string> calls, navigated;
};

TEST(WebFetchBrowser, PagesAndSearchGoThroughTheBrowser) {
  auto b = newBridge("http://127.0.0.1:9", "");
  auto router = NewProxyRouter();
  auto browser = std::make_shared<FakeBrowser>();
  ASSERT_TRUE(router->AddClient("playwright", std::static_pointer_cast<ExternalClient>(browser)));
  ResearchSettings settings;
  // A wait of zero keeps each page load from pausing.
  settings.pageWaitSeconds = 0;
  APISubsystems subs;
  subs.router = router;
  subs.researcher = std::make_shared<WebResearcher>(*b, router, AgentConfig{}, settings);
  APIServer server(b, 8436, std::move(subs));
  server.registerBuiltinRoutes({});
  auto call = [&](std::string_view params) {
    return *server.findRoute("web/fetch")->Handler(Context::background(), params);
  };

  // With a url given, the query is ignored and the page goes through the browser, as navigated
  // shows.
  APIResponse page = call(R"({"url":"https://one.example/a","query":"x"})");
  ASSERT_TRUE(page.ok) << page.error->message;
  json::value p = *parseJson(page.result.text());
  EXPECT_EQ(p.at("url").as_string(), "https://one.example/a");
  EXPECT_THAT(std::string(p.at("content").as_string()), HasSubstr("wwww"));
  EXPECT_EQ(browser->navigated, std::vector<std::string>{"https://one.example/a"});

  // Other schemes never reach the browser.
  APIResponse file = call(R"({"url":"file:///etc/passwd"})");
  ASSERT_FALSE(file.ok);
  EXPECT_EQ(file.error->code, "internal");
  // The scheme check rejects the file URL before any navigation, so navigated still holds only the
  // first page.
  EXPECT_EQ(browser->navigated.size(), 1u);

  // A search loads the first three results; the one that fails is left out.
  browser->navigated.clear();
  APIResponse search = call(R"({"query":"solar power"})");
  ASSERT_TRUE(search.ok);
  json::value s = *parseJson(search.result.text());
  EXPECT_EQ(s.at("query").as_string(), "solar power");
  ASSERT_EQ(s.at("results").as_array().size(), 2u) << search.result.text();
  EXPECT_EQ(s.at("results").at(0).at("url").as_string(), "https://one.example/a");
  EXPECT_EQ(s.at("results").at(1).at("url").as_string(), "https://two.example/b");
  // One navigation for the results page and three for result links. kWebSearchMaxPages is 3, so
  // the fourth link is never opened.
  ASSERT_EQ(browser->navigated.size(), 4u);
  // The space in the query is encoded as '+' in the search address.
  EXPECT_THAT(browser->navigated[0], HasSubstr("/search?q=solar+power"));
  EXPECT_EQ(browser->navigated[3], "https://bad.example/c");
}

}  // namespace
}  // namespace quillor
