// Browser research against the real Playwright MCP server driving Chromium,
// with the search engines, the articles and the model served on loopback.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text_format.h"
#include "bridge/link/bridge.h"
#include "bridge/mcp/proxy_router.h"
#include "bridge/mcp/stdio_client.h"
#include "bridge/research/web_researcher.h"
#include "common/crypto.h"
#include "tests/support/http_test_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/playwright_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace quillor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::HttpTestServer;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestRequest;
using testing::TestResponse;

// Callers pass their own head and body elements; only the doctype, the html element and a UTF-8
// Content-Type header are added here.
TestResponse html(const std::string& body) {
  TestResponse r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.body = "<!doctype html><html>" + body + "</html>";
  return r;
}

// One page of a results list: a heading with the result link and a snippet.
std::string result(const std::string& href, const std::string& title) {
  // The href goes into the attribute as given, so callers must pass it already HTML-escaped, as
  // clickRedirect does with its &amp; separators.
  return "<li><h2><a href=\"" + href + "\">" + title + "</a></h2><p>About " + title + ".</p></li>";
}

// The browser server as the researcher sees it, with one change: a
// navigation to `hangingURL` (a page whose server never answers) runs out of
// time as soon as that server has the browser's request, rather than when
// the whole navigate deadline has passed. What a run-out navigation does is
// the rule under test; how soon Chromium gets to the page is not. Each such
// navigation's deadline, as it was given, is recorded.
class HangingPageRunsOut : public ExternalClient {
 public:
  /// `waitAsked(ctx, n)` waits until the page has been asked for more than
  /// `n` times, or `ctx` ends; `asked()` is that count.
  HangingPageRunsOut(std::shared_ptr<ExternalClient> inner, std::string hangingURL,
                     std::function<bool(const Context::Ptr&, int)> waitAsked,
                     std::function<int()> asked)
      : inner_(std::move(inner)),
        hangingURL_(std::move(hangingURL)),
        waitAsked_(std::move(waitAsked)),
        asked_(std::move(asked)) {}

  // Every member except CallTool forwards unchanged, so the router sees the real server's ID,
  // readiness and tool list.
  std::string ID() const override { return inner_->ID(); }
  Status Start(const Context::Ptr& ctx) override { return inner_->Start(ctx); }
  void Stop() override { inner_->Stop(); }
  bool IsReady() const override { return inner_->IsReady(); }
  std::vector<mcpToolDef> Tools() const override { return inner_->Tools(); }
  void setOnToolsChanged(std::function<void()> fn) override {
    inner_->setOnToolsChanged(std::move(fn));
  }

  Result<RawJson> CallTool(const Context::Ptr& ctx, std::string_view name,
                           std::string_view args) override {
    // The match is a substring test on the raw JSON arguments, so only navigations to the hanging
    // page are touched; snapshots and every other tool pass straight through.
    if (name != "browser_navigate" || args.find(hangingURL_) == std::string_view::npos) {
      return inner_->CallTool(ctx, name, args);
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // The recorded value is the time left when the call began. A context without a deadline
      // records nothing, so the second test's count of one also proves a deadline was set.
      if (auto d = ctx->deadline()) deadlines_.push_back(*d - Context::SteadyClock::now());
    }
    // The watcher is a child of ctx, so it ends either when this call cancels it below or when the
    // caller's context ends; in both cases waitAsked_ returns false and nothing is finished.
    Context::Ptr watch = Context::withCancel(ctx);
    // The count is read before the navigation starts, so only a request made by this navigation
    // counts; an earlier ask of the page would otherwise end the call at once.
    const int before = asked_();
    std::jthread runOut([this, watch, ctx, before] {
      // Finishing the caller's own context with kDeadlineExceeded makes the inner call fail as a
      // real navigate timeout would, which is why the log shows "context deadline exceeded".
      if (waitAsked_(watch, before)) ctx->finish(kDeadlineExceeded);
    });
    Result<RawJson> r = inner_->CallTool(ctx, name, args);
    // The watcher is cancelled before the jthread is joined at the end of the scope; without this
    // the join would wait in waitAsked_ until ctx itself ended.
    watch->cancel();
    return r;
  }

  /// Time left until each recorded navigation's deadline when it began.
  std::vector<Context::Duration> deadlines() const {
    // Returns a copy taken under the lock, since navigations may still be recording from other
    // threads.
    std::lock_guard<std::mutex> g(mu_);
    return deadlines_;
  }

 private:
  std::shared_ptr<ExternalClient> inner_;
  std::string hangingURL_;
  std::function<bool(const Context::Ptr&, int)> waitAsked_;
  std::function<int()> asked_;
  mutable std::mutex mu_;
  std::vector<Context::Duration> deadlines_;  // guarded by mu_
};

// Builds a search-engine click-tracking link whose u parameter is the fixed prefix followed by the
// target in unpadded URL-safe base64. The first test expects the researcher to recover solarURL()
// from it.
std::string clickRedirect(const std::string& target) {
  return "https://www.bing.com/ck/a?!&amp;&amp;p=4f1c&amp;ptn=3&amp;ver=2&amp;u=a1" +
         base64Encode(target, Base64::RawUrl) + "&amp;ntb=1";
}

// The deadline of a navigation and of a snapshot: long, as Chromium is slow
// on a busy machine; the page that never answers runs out of it at once.
constexpr auto kNavigate = std::chrono::seconds(180);

// The pages, the two engines and the model, once for all tests, with one
// browser server.
class BrowserWorld {
 public:
  // Each server calls back into this object. mu_, cv_ and hangingAsked_ are declared before the
  // servers, so they exist before any handler can run and outlive the servers on destruction. The
  // engines get their own loopback addresses, while the articles and the model share 127.0.0.1.
  BrowserWorld()
      : articles_([this](const TestRequest& req) { return article(req); }, "127.0.0.1"),
        bing_([this](const TestRequest& req) { return bingPage(req); }, "127.0.0.2"),
        google_([this](const TestRequest& req) { return googlePage(req); }, "127.0.0.3"),
        model_([this](const TestRequest& req) { return modelReply(req); }, "127.0.0.1") {}

  // The steps run in a fixed order: the router is created, the wrapped client is added, then
  // everything is started. Readiness is checked only after StartAll.
  Status start() {
    ExternalServerConfig cfg = testing::playwrightServerConfig(cli(), tmp_.path());
    router = NewProxyRouter();
    browser = std::make_shared<HangingPageRunsOut>(
        adaptStdioClient(std::make_shared<StdioMCPClient>(cfg)), hangingURL(),
        [this](const Context::Ptr& c, int n) {
          // The wait ends once the count passes the value read in CallTool, or when the watcher
          // context ends.
          return waitCondition(c, mu_, cv_, [&] { return hangingAsked_ > n; });
        },
        [this] {
          std::lock_guard<std::mutex> g(mu_);
          return hangingAsked_;
        });
    // The client must be registered under "playwright" before StartAll, or it would never be
    // started.
    if (auto st = router->AddClient("playwright", browser); !st) return st;
    router->StartAll(ctx);
    if (!browser->IsReady()) return fail("playwright did not start");
    // The server starts Chromium on its first call; that start, slow on a
    // busy machine, belongs to the set-up and not to any deadline under test.
    auto blank = browser->CallTool(ctx, "browser_navigate", R"({"url":"about:blank"})");
    // The warm-up navigation goes through the wrapper but not to hangingURL, so it is forwarded
    // untouched and records no deadline.
    if (!blank) return failWrap(blank.error(), "start the browser");
    return {};
  }

  // The browser server is stopped first. The shared context is cancelled last, so that anything
  // still waiting on it ends.
  ~BrowserWorld() {
    if (router) router->StopAll();
    ctx->cancel();
  }

  static std::string cli() { return testing::playwrightCli(); }

  std::string solarURL() const { return articles_.url() + "/articles/solar.html"; }
  std::string windURL() const { return articles_.url() + "/articles/wind.html"; }
  // Every request for this page bumps hangingAsked_ and is never answered.
  std::string hangingURL() const { return articles_.url() + "/articles/hanging.html"; }
  // Nothing serves this path, so it gets the 404 page whose text is "gone".
  std::string missingURL() const { return articles_.url() + "/articles/missing.html"; }

  // Both navigate and snapshot get the long kNavigate deadline, and the page wait is zero. The
  // model settings point at the loopback model server, which answers every request the same way
  // whatever key is sent.
  WebResearcher researcher(bridge& b) {
    AgentConfig cfg;
    cfg.Backend = "openai";
    cfg.BackendPriority = {"applescript"};  // no deep research
    cfg.OpenAIBaseURL = model_.url() + "/v1";
    cfg.OpenAIModel = "synth";
    cfg.OpenAIKey = "sk-test";
    ResearchSettings s;
    s.bingBaseURL = bing_.url();
    s.googleBaseURL = google_.url();
    s.pageWaitSeconds = 0;
    s.timeouts.navigate = kNavigate;
    s.timeouts.snapshot = kNavigate;
    return WebResearcher(b, router, cfg, s);
  }

  // Each request body is parsed and the second message's content is taken. Bodies that are not
  // JSON are skipped, while a JSON body without that message makes .at() throw.
  std::vector<std::string> prompts() {
    std::vector<std::string> out;
    for (const TestRequest& r : model_.requests()) {
      auto v = parseJson(r.body);
      if (v) out.emplace_back(v->at("messages").at(1).at("content").as_string());
    }
    return out;
  }
  /// The search pages each engine served (favicons left out).
  std::vector<std::string> bingSearches() const { return searches(bing_); }
  std::vector<std::string> googleSearches() const { return searches(google_); }

  std::shared_ptr<ProxyRouter> router;
  std::shared_ptr<HangingPageRunsOut> browser;
  // One context is shared by every test and cancelled in the destructor.
  Context::Ptr ctx = Context::withCancel(Context::background());

 private:
  TestResponse article(const TestRequest& req) {
    if (req.target == "/articles/solar.html") {
      return html(
          "<head><title>Solar power explained</title></head><body>"
          "<nav><a href=\"/\">Home</a></nav><article><h1>Solar power explained</h1>"
          "<p>Photovoltaic cells convert sunlight directly into electricity using "
          "semiconductor junctions. Marker SOLAR-7731.</p>"
          "<p>Typical panel efficiency in 2024 was around 22 percent.</p></article>"
          "<div>We use cookies. <button>Accept all</button></div></body>");
    }
    if (req.target == "/articles/wind.html") {
      TestResponse r = html(
          "<head><title>Wind and solar compared</title></head><body>"
          "<h1>Wind and solar compared</h1><p>Wind turbines produce more energy at night, "
          "when solar panels are idle. Marker WIND-4410.</p>"
          "<p>Grid operators combine both sources with storage to smooth supply.</p></body>");
      r.delay = std::chrono::milliseconds(150);  // a slower page
      return r;
    }
    if (req.target == "/articles/hanging.html") {
      {
        std::lock_guard<std::mutex> g(mu_);
        // The count is raised under the lock, and waiters are notified only after the lock is
        // released.
        ++hangingAsked_;
      }
      cv_.notify_all();
      TestResponse r;
      r.action = TestResponse::Action::kHang;
      return r;
    }
    // The body text "gone" is 4 characters, the length the second test expects in its "page too
    // short" log line.
    TestResponse r = html("<body>gone</body>");
    r.status = 404;
    return r;
  }

  TestResponse bingPage(const TestRequest& req) {
    // A query containing "nolinks" gets a page with no result links, which drives the researcher
    // to Google.
    if (req.target.find("nolinks") != std::string::npos) {
      return html("<body><main><p>There are no results for this query.</p></main></body>");
    }
    // The three results are a click-redirect to the solar page, a direct link to the wind page and
    // a social-site link; the first test expects the social link dropped and the redirect decoded.
    return html("<head><title>Search</title></head><body><button>Sign in</button><main><ol>" +
                result(clickRedirect(solarURL()), "Solar power explained") +
                result(windURL(), "Wind and solar compared") +
                result("https://www.facebook.com/solar", "Solar on Facebook") +
                "</ol></main></body>");
  }

  TestResponse googlePage(const TestRequest&) {
    // Only the third result is readable: the first hangs and the second is a 404, so the wind page
    // becomes source [1].
    return html("<body><div id=\"search\">" + result(hangingURL(), "A page that never loads") +
                result(missingURL(), "A page that is gone") +
                result(windURL(), "Wind and solar compared") + "</div></body>");
  }

  TestResponse modelReply(const TestRequest&) {
    // Every call gets the same chat-completion reply, with citations [1] and [2] but no source
    // list of its own.
    TestResponse r;
    r.body = R"({"choices":[{"message":{"role":"assistant","content":"## Solar and wind\nPanels )"
             R"(convert light [1]; turbines run at night [2]."}}]})";
    return r;
  }

  static std::vector<std::string> searches(const HttpTestServer& server) {
    std::vector<std::string> out;
    for (const TestRequest& r : server.requests()) {
      // Only targets under /search count, which leaves favicon and other requests out.
      if (r.target.starts_with("/search")) out.push_back(r.target);
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int hangingAsked_ = 0;  // guarded by mu_
  TempDir tmp_;
  HttpTestServer articles_;
  HttpTestServer bing_;
  HttpTestServer google_;
  HttpTestServer model_;
};

class BrowserResearchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A non-empty reason from playwrightTestBlocker skips every test in SetUp instead of failing
    // the suite.
    if (std::string why = testing::playwrightTestBlocker(BrowserWorld::cli()); !why.empty()) {
      skip_ = why;
      return;
    }
    world_ = new BrowserWorld();
    // A start failure is only stored here; each test then fails on it in SetUp with the message.
    if (Status st = world_->start(); !st) startError_ = st.error().message();
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_NE(world_, nullptr);
    ASSERT_EQ(startError_, "");
    ASSERT_TRUE(world_->browser->IsReady());
    // HOME points at a fresh directory for each test, so saved reports land there and the first
    // test can count exactly one.
    env_.set("HOME", home_.path());
  }

  static inline BrowserWorld* world_ = nullptr;
  static inline std::string skip_;
  static inline std::string startError_;
  TempDir home_;
  ScopedEnv env_;
  // A bridge aimed at port 1 on loopback; the researcher is given it by reference.
  std::shared_ptr<bridge> b_ = newBridge("http://127.0.0.1:1", "");
};

TEST_F(BrowserResearchTest, ResearchReadsTheResultPagesAndCitesThem) {
  WebResearcher r = world_->researcher(*b_);
  LogCapture log;
  auto answer = r.Research(world_->ctx, "solar power", "", "task-b1");
  ASSERT_TRUE(answer.has_value()) << answer.error().message() << "\n" << log.text();

  // The click-redirect result was decoded, the social result dropped, and
  // the answer without its own sources got the numbered list.
  EXPECT_EQ(*answer,
            "## Solar and wind\nPanels convert light [1]; turbines run at night [2].\n\n"
            "**Sources:**\n1. " +
                world_->solarURL() + "\n2. " + world_->windURL() + "\n");
  // Each log line is expected once: zero other research backends, one Playwright attempt and one
  // search snapshot.
  EXPECT_EQ(log.count("[research] Available backends: 0"), 1);
  EXPECT_EQ(log.count("[research] Trying Playwright-based research"), 1);
  EXPECT_EQ(log.count("[research] Search snapshot length: "), 1);
  // The space in the question reaches the engine encoded as "+".
  EXPECT_EQ(world_->bingSearches().back(), "/search?q=solar+power");

  const std::string prompt = world_->prompts().back();
  // Sources are numbered in the order they were read. Each lists its URL, the page title, a blank
  // line and then the cleaned text, which for the solar page begins with the nav link "Home".
  EXPECT_TRUE(prompt.starts_with("Question: solar power\n\n--- Web Sources ---\n\n[1] " +
                                 world_->solarURL() + "\nSolar power explained\n\nHome\n"))
      << prompt;
  EXPECT_NE(prompt.find("Marker SOLAR-7731"), std::string::npos);
  EXPECT_NE(prompt.find("[2] " + world_->windURL() + "\nWind and solar compared\n\n"),
            std::string::npos);
  EXPECT_NE(prompt.find("Marker WIND-4410"), std::string::npos);
  EXPECT_EQ(prompt.find("Accept all"), std::string::npos);  // consent noise is cleaned away

  // The report was saved.
  const std::string dir = home_.path() + "/Library/Application Support/QUILLOR/research";
  int reports = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    ++reports;
    EXPECT_NE(testing::readFile(e.path()).find("**Method:** playwright  \n"), std::string::npos);
  }
  // Since HOME is fresh for this test, exactly one file in the folder means exactly one report was
  // saved.
  EXPECT_EQ(reports, 1);
}

TEST_F(BrowserResearchTest, GoogleServesWhenBingHasNoResultsAndFailedPagesAreSkipped) {
  WebResearcher r = world_->researcher(*b_);
  LogCapture log;
  // The research is called directly with a context string, which appears as the "Context:" line of
  // the prompt.
  auto answer = r.playwrightResearch(world_->ctx, "nolinks wind", "evening demand");
  ASSERT_TRUE(answer.has_value()) << answer.error().message() << "\n" << log.text();
  // The page that never answered was navigated to once, under the navigate
  // deadline.
  const std::vector<Context::Duration> deadlines = world_->browser->deadlines();
  // The hanging page is opened only once, since the Google fallback lists it only once.
  ASSERT_EQ(deadlines.size(), 1u);
  // Time left when that navigation began was more than 170 s and at most 180 s, so the full
  // navigate deadline was applied to it.
  EXPECT_GT(deadlines[0], kNavigate - std::chrono::seconds(10));
  EXPECT_LE(deadlines[0], kNavigate);
  EXPECT_EQ(log.count("[research] No URLs from Bing, trying Google"), 1);
  EXPECT_EQ(world_->googleSearches().back(), "/search?q=nolinks+wind");
  EXPECT_EQ(log.count("[research] Failed to scrape " + world_->hangingURL() +
                      ": context deadline exceeded"),
            1)
      << log.text();
  EXPECT_EQ(log.count("[research] Failed to scrape " + world_->missingURL() +
                      ": page too short after cleaning: 4 chars"),
            1)
      << log.text();
  const std::string prompt = world_->prompts().back();
  EXPECT_TRUE(
      prompt.starts_with("Question: nolinks wind\nContext: evening demand\n\n--- Web "
                         "Sources ---\n\n[1] " +
                         world_->windURL() + "\n"))
      << prompt;
}

// Two threads each read their own page three times. A read counts as mixed when its own marker is
// missing or the other page's marker is present.
TEST_F(BrowserResearchTest, ConcurrentPageReadsNeverMixPages) {
  WebResearcher r = world_->researcher(*b_);
  struct Read {
    std::string url;
    std::string mine;
    std::string other;
  };
  const Read reads[] = {{world_->solarURL(), "SOLAR-7731", "WIND-4410"},
                        {world_->windURL(), "WIND-4410", "SOLAR-7731"}};
  std::mutex mu;
  std::vector<std::string> problems;
  std::vector<std::thread> threads;
  for (const Read& read : reads) {
    // The read is captured by value so each thread keeps its own URL and markers; everything else
    // is shared by reference.
    threads.emplace_back([&, read] {
      for (int i = 0; i < 3; ++i) {
        auto page = r.scrapePage(world_->ctx, read.url);
        // The lock covers only the recording of problems, so the two scrapePage calls overlap.
        std::lock_guard<std::mutex> g(mu);
        if (!page) {
          problems.push_back(read.url + ": " + page.error().message());
        } else if (page->Content.find(read.mine) == std::string::npos ||
                   page->Content.find(read.other) != std::string::npos) {
          problems.push_back(read.url + " got another page: " + page->Content);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The text after << is evaluated only when the expectation fails, so front() is never called on
  // an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(BrowserResearchTest, OnlyHttpAndHttpsPagesAreOpened) {
  WebResearcher r = world_->researcher(*b_);
  // about:blank is refused here even though start() navigates to it, because start() calls the
  // browser client directly rather than going through the researcher.
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings",
                                "data:text/html,<p>hi</p>", "about:blank"}) {
    auto page = r.scrapePage(world_->ctx, url);
    ASSERT_FALSE(page.has_value()) << url;
    EXPECT_EQ(page.error().message(),
              "refusing to open " + quote(url) + ": only http and https pages are opened");
  }
  // The browser still works.
  auto page = r.scrapePage(world_->ctx, world_->windURL());
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->URL, world_->windURL());
  EXPECT_NE(page->Content.find("Marker WIND-4410"), std::string::npos);
  EXPECT_EQ(page->Title, "Wind and solar compared");
}

}  // namespace
}  // namespace quillor
