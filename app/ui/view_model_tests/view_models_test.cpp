// The view-models' rules as tables: status colours and badges, history
// filters, search, saved replies, platform names, colour tags, due-date and
// relative texts with a fixed clock, time zone and locale; the symbols'
// drawing and the even wrapping of the alert's text; texts from outside
// laid out beside others.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetricsF>
#include <QTemporaryDir>
#include <boost/json.hpp>
#include <mutex>
#include <string>

#include "app/core/display_text.h"
#include "app/ui/dashboard_model.h"
#include "app/ui/icons.h"
#include "app/ui/palette.h"
#include "app/ui/task_list_model.h"
#include "app/ui/text_fit.h"
#include "app/ui/todo_list_model.h"
#include "base/json.h"
#include "tests/support/app/bidi_test_support.h"
#include "tests/support/http_test_server.h"

namespace quillor::app {
namespace {

// Every name from knownSymbols must render as a non-null image holding at least one fully opaque
// pixel of exactly the requested red. One such pixel is enough, so softened edges do not matter.
// An unknown name yields a null image rather than a blank one, and an empty resource path.
TEST(Symbols, EveryNameDrawsInItsColour) {
  QStringList names = knownSymbols();
  EXPECT_TRUE(names.contains("checkmark.circle.fill"));
  // removeDuplicates returns how many entries it dropped, so zero means no name is listed twice.
  EXPECT_EQ(names.removeDuplicates(), 0);
  for (const QString& name : names) {
    const QImage image = renderSymbol(name, QSize(32, 32), QColor(255, 0, 0));
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    bool drawn = false;
    // Both loop conditions test !drawn, so the scan stops at the first matching pixel.
    for (int y = 0; y < image.height() && !drawn; ++y) {
      for (int x = 0; x < image.width() && !drawn; ++x) {
        const QColor c = image.pixelColor(x, y);
        drawn = c.alpha() == 255 && c.red() == 255 && c.green() == 0 && c.blue() == 0;
      }
    }
    EXPECT_TRUE(drawn) << name.toStdString();
  }
  EXPECT_TRUE(renderSymbol("no.such.symbol", QSize(16, 16), Qt::black).isNull());
  EXPECT_EQ(symbolResource("no.such.symbol"), "");
}

// balancedTextWidth must return a width no wider than the room. At that width the text must wrap
// to the same line count as at the full room, and it should be as narrow as that count allows, so
// the lines come out even.
TEST(TextFit, BalancedWidthKeepsTheLinesAndEvensThemOut) {
  QFont font;
  font.setPixelSize(12);
  const struct {
    const char* text;
    qreal room;
  } cases[] = {
      {"Config updated with auto-approve. Restart Claude Desktop to apply.", 360},
      {"Config copied. In ChatGPT Desktop → Settings → Connectors, paste the MCP JSON.", 360},
      {"QUILLOR MCP server configured in ~/.gemini/settings.json. Gemini CLI will use it "
       "automatically.",
       300},
      {"codex mcp add returned exit code 1", 360},
      {"A-very-long-word-that-cannot-wrap-anywhere-but-inside-itself-at-all", 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    // The balanced width is computed first, and then the line count at the full room, which is the
    // count the balanced width has to keep.
    const qreal width = balancedTextWidth(text, font, c.room);
    const int lines = wrappedLineCount(text, font, c.room);
    EXPECT_LE(width, c.room);
    // As many lines as at the widest, and one pixel less would need more
    // (unless it fits on one line at its own width).
    EXPECT_EQ(wrappedLineCount(text, font, width), lines);
    if (lines > 1) {
      // The check is made two pixels below the returned width. Passing it means the narrowest
      // width that keeps the count lies within about two pixels under the returned one.
      EXPECT_GT(wrappedLineCount(text, font, width - 2), lines);
    } else {
      // A text that fits on one line gets its own advance, within a pixel, and not the whole room.
      EXPECT_NEAR(width, QFontMetricsF(font).horizontalAdvance(text), 1);
    }
  }
  // The alert's message: two lines instead of one and a lone word.
  const QString message = "Config updated with auto-approve. Restart Claude Desktop to apply.";
  const qreal width = balancedTextWidth(message, font, 360);
  EXPECT_EQ(wrappedLineCount(message, font, width), 2);
  // For two even lines the width is near half the single-line advance. Under 0.6 of it means the
  // second line holds more than a lone word.
  EXPECT_LT(width, QFontMetricsF(font).horizontalAdvance(message) * 0.6);
  // An empty text gets a width of zero.
  EXPECT_EQ(balancedTextWidth("", font, 360), 0);
}

// Colour lookup is case-sensitive: "TIMEOUT" falls to secondary while its badge is still
// "Timeout". An unknown status like "deleted" gets secondary and a capitalised badge, and an empty
// status gets an empty badge.
TEST(TaskRules, StatusColoursAndBadges) {
  const struct {
    const char* status;
    UiColor color;
    const char* badge;
  } cases[] = {
      {"in_progress", UiColor::green, "In Progress"},
      {"running", UiColor::green, "Running"},
      {"queued", UiColor::orange, "Queued"},
      {"pending", UiColor::orange, "Pending"},
      {"completed", UiColor::blue, "Completed"},
      {"failed", UiColor::red, "Failed"},
      {"timeout", UiColor::red, "Timeout"},
      {"TIMEOUT", UiColor::secondary, "Timeout"},
      {"cancelled", UiColor::gray, "Cancelled"},
      {"deleted", UiColor::secondary, "Deleted"},
      {"", UiColor::secondary, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(taskStatusColor(c.status), c.color) << c.status;
    EXPECT_EQ(taskBadgeText(c.status), c.badge) << c.status;
  }
}

// The "failed" filter also lets "timeout" through. An unknown filter acts like "all", so "deleted"
// and "odd" pass only there.
TEST(TaskRules, HistoryFilter) {
  const QStringList statuses{"completed", "failed", "timeout", "cancelled", "deleted", "odd"};
  const struct {
    const char* filter;
    QStringList passing;
  } cases[] = {
      {"all", statuses},        {"completed", {"completed"}}, {"failed", {"failed", "timeout"}},
      {"timeout", {"timeout"}}, {"cancelled", {"cancelled"}}, {"nonsense", statuses},
  };
  for (const auto& c : cases) {
    QStringList passed;
    for (const QString& s : statuses) {
      // Passing statuses are collected in the order of `statuses`, so the list comparison checks
      // order as well as membership.
      if (passesStatusFilter(c.filter, s)) passed << s;
    }
    EXPECT_EQ(passed, c.passing) << c.filter;
  }
}

// The search is case-insensitive over the summary and the stage only; the id and the result text
// never match. An empty query matches any task.
TEST(TaskRules, SearchCoversSummaryAndStageOnly) {
  TaskInfo t;
  t.id = "abc-123";
  t.summary = "check the weather";
  t.stage = "Fetching";
  t.resultText = "sunny";
  const QLocale en(QLocale::English);
  EXPECT_TRUE(taskMatchesSearch(t, "", en));
  EXPECT_TRUE(taskMatchesSearch(t, "WEATHER", en));
  EXPECT_TRUE(taskMatchesSearch(t, "fetch", en));
  // The query is not trimmed: a lone blank matches because the summary holds one. After the
  // summary becomes "weather" and with the stage "Fetching", no field has a blank, so it fails.
  EXPECT_TRUE(taskMatchesSearch(t, " ", en));  // the summary has blanks
  EXPECT_FALSE(taskMatchesSearch(t, "abc", en));
  EXPECT_FALSE(taskMatchesSearch(t, "sunny", en));
  t.summary = "weather";
  EXPECT_FALSE(taskMatchesSearch(t, " ", en));
  // Under a Turkish locale the dotted capital I lower-cases to i.
  t.summary = "\u0130stanbul trip";
  EXPECT_TRUE(taskMatchesSearch(t, "istanbul", QLocale(QLocale::Turkish)));
}

// Replies are read from <support>/replies/<id>.md. A leading "# " title and the blank lines around
// the body are dropped. A title-only file comes back whole, newline included. An empty file,
// invalid UTF-8, a missing file, an id with path segments or an empty support path all give
// nullopt.
TEST(TaskRules, SavedReplies) {
  QTemporaryDir support;
  ASSERT_TRUE(QDir(support.path()).mkpath("replies"));
  // An ASSERT inside the lambda only returns from the lambda, so a failed open skips that write
  // and the test goes on.
  const auto write = [&](const QString& id, const QByteArray& bytes) {
    QFile f(support.path() + "/replies/" + id + ".md");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  write("hello", "# Title\n\nHello\n");
  write("title-only", "# Title only\n");
  write("empty", "");
  write("bad-utf8", "# T\n\n\xff\xfe\n");
  write("multi", "# T\n\n  line one\n\nline two  \n\n");
  EXPECT_EQ(loadLocalReply("hello", support.path()), "Hello");
  EXPECT_EQ(loadLocalReply("title-only", support.path()), "# Title only\n");
  // Blanks and newlines around the body are trimmed, but the blank line between "line one" and
  // "line two" stays.
  EXPECT_EQ(loadLocalReply("multi", support.path()), "line one\n\nline two");
  EXPECT_EQ(loadLocalReply("empty", support.path()), std::nullopt);
  EXPECT_EQ(loadLocalReply("bad-utf8", support.path()), std::nullopt);
  EXPECT_EQ(loadLocalReply("missing", support.path()), std::nullopt);
  // The id is refused even though it would resolve to the existing "hello" file.
  EXPECT_EQ(loadLocalReply("../replies/hello", support.path()), std::nullopt);
  EXPECT_EQ(loadLocalReply("hello", QString()), std::nullopt);
}

// "Android" is recognised from the OS text or a SAMSUNG model. "iPhone" is recognised from an iOS
// OS or the model. Any other non-empty OS text is passed through as the label, and an unknown
// model with no OS gives an empty label. The icon is "candybarphone" only for an active Android;
// every other case, and every inactive one, gets "iphone".
TEST(DashboardRules, PlatformLabelAndIcon) {
  const struct {
    const char* os;
    const char* model;
    const char* label;
    const char* activeIcon;
  } cases[] = {
      {"Android 14", "Pixel 8", "Android", "candybarphone"},
      {"", "SAMSUNG Galaxy", "Android", "candybarphone"},
      {"iOS 17.2", "iPhone15,2", "iPhone", "iphone"},
      {"", "iPhone", "iPhone", "iphone"},
      {"", "Nokia 3310", "", "iphone"},
      {"HarmonyOS 4", "Mate", "HarmonyOS 4", "iphone"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platformLabel(c.os, c.model), c.label) << c.os << c.model;
    EXPECT_EQ(platformIcon(true, c.os, c.model), c.activeIcon) << c.os << c.model;
    EXPECT_EQ(platformIcon(false, c.os, c.model), "iphone");
  }
}

// As Qt lays them out: a hostile text as it comes turns the app's words and
// numbers after it around (those whose controls hold only left-to-right
// letters turn only right-to-left texts after them, as in the line of
// addresses below); shown as the app shows a name, none does, nor one of
// them beside another in a line of addresses, whose order stays.
TEST(DisplayTextLayout, HostileTextsChangeNothingAroundThemOnceShown) {
  // These hostile texts, shown raw, turn the Latin words and numbers after them around.
  const QStringList turnsLatinNeighbours{"rlo-open", "pdi-stray-then-rlo", "rlm-alm", "hebrew",
                                         "arabic-digits"};
  // Both lists start with a plain address. `addresses` gets each hostile text as an entry, while
  // `raw` joins them with " · " and no wrapping.
  QStringList addresses{"192.168.1.23"};
  QStringList raw{"192.168.1.23"};
  for (const testing::HostileText& h : testing::hostileTexts()) {
    SCOPED_TRACE(h.name);
    if (turnsLatinNeighbours.contains(h.name)) {
      EXPECT_FALSE(testing::keepsItsNeighbours(h.text));
    }
    // Each of the three readable* wrappers must contain the text's direction for every hostile
    // text, including those that keep their neighbours raw.
    EXPECT_TRUE(testing::keepsItsNeighbours(readableName(h.text)));
    EXPECT_TRUE(testing::keepsItsNeighbours(readableExcerpt(h.text)));
    EXPECT_TRUE(testing::keepsItsNeighbours(readableAddress(h.text)));
    addresses << h.text;
    raw << " · " << h.text;
  }
  EXPECT_FALSE(testing::readsAsWritten(raw));
  // An embedding left open turns a right-to-left text after it.
  EXPECT_FALSE(testing::readsAsWritten(
      {testing::hostileText("rle-open"), " · ", testing::hostileText("hebrew")}));
  const QString line = readableAddresses(addresses);
  // piecesAround splits the line at n−1 separators into 2n−1 pieces, alternating address and
  // separator. With one plain address and k hostile ones that makes 2k+1 pieces, and index 2 is
  // the second address as shown.
  const QStringList pieces =
      testing::piecesAround(line, QStringList(addresses.size() - 1, QStringLiteral(" · ")));
  ASSERT_EQ(pieces.size(), 2 * addresses.size() - 1);
  EXPECT_TRUE(testing::readsAsWritten(pieces));
  EXPECT_EQ(pieces[2], "1.2.3.4");
}

// A path whose folder names hold hostile texts (a home named by its user)
// shows its names in order, each one's direction kept to itself.
TEST(DisplayTextLayout, APathShowsItsNamesInOrder) {
  // The path "tmp/" + text + "/Library/redo.log" has three slashes, giving seven pieces: tmp, /,
  // text, /, Library, /, redo.log.
  for (const testing::HostileText& h : testing::hostileTexts()) {
    SCOPED_TRACE(h.name);
    const QString path = "tmp/" + h.text + "/Library/redo.log";
    const QStringList pieces =
        testing::piecesAround(readablePath(path), QStringList(3, QStringLiteral("/")));
    ASSERT_EQ(pieces.size(), 7);
    EXPECT_TRUE(testing::readsAsWritten(pieces));
    EXPECT_EQ(pieces[0], "tmp");
    EXPECT_EQ(pieces[6], "redo.log");
  }
  // A path of plain names comes back unchanged, so nothing is added where no direction needs
  // containing.
  EXPECT_EQ(readablePath("/home/anna/Library/Logs/redo.log"), "/home/anna/Library/Logs/redo.log");
}

// A folder's name that holds direction controls (a run home named "Zoë run"
// with an override before "xyz") turns none of its own letters around: the
// path is drawn in the order its characters are stored.
TEST(DisplayTextLayout, APathIsDrawnInItsStoredOrder) {
  // U+202E is the right-to-left override, placed before "xyz".
  QStringList names = {QString::fromUtf8("Zoë run \u202Exyz")};
  for (const testing::HostileText& h : testing::hostileTexts()) {
    bool rightToLeftLetters = false;
    // Only characters of direction R, AL or AN that are not format characters count as
    // right-to-left letters. Controls such as marks are format characters, so texts made of
    // controls and Latin letters still join the list.
    for (const QChar c : h.text) {
      const bool rightToLeft = c.direction() == QChar::DirR || c.direction() == QChar::DirAL ||
                               c.direction() == QChar::DirAN;
      rightToLeftLetters =
          rightToLeftLetters || (rightToLeft && c.category() != QChar::Other_Format);
    }
    if (!rightToLeftLetters) names << h.text;
  }
  // The list holds the first name plus every hostile text without right-to-left letters, and there
  // must be at least six in all.
  ASSERT_GE(names.size(), 6);
  for (const QString& name : names) {
    const QString path = "/tmp/" + name + "/Library/Logs/QUILLOR/redo.log";
    SCOPED_TRACE(path.toStdString());
    EXPECT_TRUE(testing::drawnInStoredOrder(readablePath(path)));
  }
}

// The auth-failed state is coloured yellow, not red as for disconnected.
TEST(DashboardRules, StatesAndPaths) {
  using S = HealthChecker::ConnectionState;
  using P = HealthChecker::ConnectionPath;
  EXPECT_EQ(stateHeadline(S::connecting), "Connecting...");
  EXPECT_EQ(stateHeadline(S::notPaired), "Not Paired");
  EXPECT_EQ(stateHeadline(S::authFailed), "Auth Failed");
  EXPECT_EQ(stateColor(S::connected), uiColor(UiColor::green));
  EXPECT_EQ(stateColor(S::disconnected), uiColor(UiColor::red));
  EXPECT_EQ(stateColor(S::authFailed), uiColor(UiColor::yellow));
  EXPECT_EQ(pathLabel(P::wifi), "WiFi");
  EXPECT_EQ(pathLabel(P::websocket), "WebSocket");
  EXPECT_EQ(pathLabel(P::unknown), "Unknown");
}

// Under the WebSocket row, why the daemon's job channel is down, on one line
// of a bounded length, as the daemon's status says; nothing when it is up.
TEST(DashboardRules, TheJobChannelNoteSaysWhyItIsDown) {
  // The server's handler reads `why` under `mu`, while the test body changes it between checks.
  std::mutex mu;
  std::string why = "job messages cannot be numbered: reserve event numbers: rename seq.mark";
  testing::HttpTestServer daemon([&](const testing::TestRequest&) {
    std::lock_guard<std::mutex> g(mu);
    // With an empty reason the daemon reports its WebSocket up on the websocket path. Otherwise it
    // reports the WebSocket down, the path disconnected and the reason as job_channel_error.
    boost::json::object result{{"connected", false},
                               {"ws_connected", why.empty()},
                               {"connection_path", why.empty() ? "websocket" : "disconnected"},
                               {"job_channel_error", why}};
    return testing::TestResponse{.body =
                                     toJson(boost::json::object{{"ok", true}, {"result", result}})};
  });
  Config config = Config::defaults();
  config.bridgeAPIPort = daemon.port();
  HealthCheckerOptions options;
  // The lookup returns an empty string.
  options.tailscaleLookup = [](const Context::Ptr&) { return QString(); };
  HealthChecker checker(config, options);
  DashboardModel dash;
  dash.setHealthChecker(&checker);
  // The checker's results reach it and the model only while events run. So check() is followed by
  // pumping events every 5 ms until isChecking() turns false or 60 s pass.
  auto check = [&] {
    checker.check();
    QElapsedTimer t;
    t.start();
    while (checker.isChecking() && t.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  };
  check();
  EXPECT_EQ(dash.jobChannelNote(), QString::fromStdString("Job channel down: " + why));
  EXPECT_FALSE(dash.wsConnected());

  {
    std::lock_guard<std::mutex> g(mu);
    // This reason has a line break and 400 x's. The note must keep the first line, become a single
    // line and stop at 330 characters, and the text is far longer than that.
    why = "first line\nsecond line " + std::string(400, 'x');
  }
  check();
  const QString note = dash.jobChannelNote();
  EXPECT_TRUE(note.startsWith("Job channel down: first line")) << note.toStdString();
  EXPECT_FALSE(note.contains('\n'));
  EXPECT_LE(note.size(), 330);

  {
    std::lock_guard<std::mutex> g(mu);
    // An empty reason clears the note and turns wsConnected back on.
    why.clear();
  }
  check();
  EXPECT_EQ(dash.jobChannelNote(), "");
  EXPECT_TRUE(dash.wsConnected());
}

// The WebSocket row says Running only beside a state in which the phone
// takes the Mac's requests: the daemon's link may outlive the phone's
// consent (a pairing it now refuses) or its answers for a moment.
TEST(DashboardRules, TheJobChannelRunsOnlyBesideAPhoneThatIsThere) {
  // The daemon reports ws_connected true in every case. The dashboard calls the row running only
  // when connected, or when connecting while the phone link starts. In the refused and gone cases
  // it is false although checker.wsConnected() is true.
  const struct {
    const char* name;
    boost::json::object status;
    HealthChecker::ConnectionState state;
    bool running;
  } cases[] = {
      {"connected", {{"connected", true}}, HealthChecker::ConnectionState::connected, true},
      {"link-starting",
       {{"connected", false}, {"phone_link_starting", true}},
       HealthChecker::ConnectionState::connecting,
       true},
      {"refused",
       {{"connected", true}, {"phone_auth_failed", true}},
       HealthChecker::ConnectionState::authFailed,
       false},
      {"gone", {{"connected", false}}, HealthChecker::ConnectionState::disconnected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object result = c.status;
    result["ws_connected"] = true;
    result["connection_path"] = "websocket";
    // A fresh server, checker and model are made for each case, so no state from an earlier case
    // carries over.
    testing::HttpTestServer daemon([&](const testing::TestRequest&) {
      return testing::TestResponse{
          .body = toJson(boost::json::object{{"ok", true}, {"result", result}})};
    });
    Config config = Config::defaults();
    config.bridgeAPIPort = daemon.port();
    HealthCheckerOptions options;
    options.tailscaleLookup = [](const Context::Ptr&) { return QString(); };
    // The checker is told a phone is paired, so the state comes from the status fields the server
    // returns.
    options.hasPairedPhone = [] { return true; };
    HealthChecker checker(config, options);
    DashboardModel dash;
    dash.setHealthChecker(&checker);
    checker.check();
    QElapsedTimer t;
    t.start();
    while (checker.isChecking() && t.elapsed() < 60000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_EQ(checker.state(), c.state);
    EXPECT_TRUE(checker.wsConnected());
    EXPECT_EQ(dash.wsConnected(), c.running);
  }
}

// Colour names match regardless of case, with Teal mapped to cyan and GREY to gray. "#RRGGBB" hex
// is read in either case. A short or long hex, a bad digit, a missing '#', an unknown name or an
// empty string all fall back to secondary.
TEST(TodoRules, ColourTags) {
  EXPECT_EQ(colorFromString("Teal"), uiColor(UiColor::cyan));
  EXPECT_EQ(colorFromString("GREY"), uiColor(UiColor::gray));
  EXPECT_EQ(colorFromString("mint"), uiColor(UiColor::mint));
  EXPECT_EQ(colorFromString("#FF8000"), QColor(255, 128, 0));
  EXPECT_EQ(colorFromString("#ff8000"), QColor(255, 128, 0));
  for (const char* bad : {"#FF80", "#GG0000", "FF8000", "#FF80001", "chartreuse", ""}) {
    EXPECT_EQ(colorFromString(bad), uiColor(UiColor::secondary)) << bad;
  }
}

// "Now" is 10:00 in Berlin. Due times on that day or the next read Today or Tomorrow with a
// 12-hour time. Other days, past ones included, show the month and day in the locale's words.
TEST(TodoRules, DueDatesInZoneAndLocale) {
  const QTimeZone berlin("Europe/Berlin");
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QDateTime now(QDate(2026, 1, 5), QTime(10, 0), berlin);
  const auto at = [&](int dayOffset, int h, int m) {
    return QDateTime(QDate(2026, 1, 5).addDays(dayOffset), QTime(h, m), berlin);
  };
  EXPECT_EQ(dueDateString(at(0, 15, 5), now, berlin, en), "Today 3:05 PM");
  EXPECT_EQ(dueDateString(at(1, 9, 0), now, berlin, en), "Tomorrow 9:00 AM");
  EXPECT_EQ(dueDateString(at(3, 9, 0), now, berlin, en), "Jan 8, 9:00 AM");
  EXPECT_EQ(dueDateString(at(-1, 9, 0), now, berlin, en), "Jan 4, 9:00 AM");
  // An invalid due date gives an empty text.
  EXPECT_EQ(dueDateString(QDateTime(), now, berlin, en), "");
  // 23:30 UTC is already tomorrow in Berlin.
  const QDateTime lateUtc(QDate(2026, 1, 5), QTime(23, 30), QTimeZone::utc());
  // Berlin is UTC+1 in January, so 23:30 UTC is 00:30 on the next day.
  EXPECT_EQ(dueDateString(lateUtc, now, berlin, en), "Tomorrow 12:30 AM");
  // Month names follow the locale.
  EXPECT_EQ(dueDateString(at(3, 9, 0), now, berlin, QLocale(QLocale::German)), "Jan. 8, 9:00 AM");

  TodoItem t;
  t.dueDate = now.addSecs(-60);
  EXPECT_TRUE(isOverdue(t, now));
  t.done = true;
  EXPECT_FALSE(isOverdue(t, now));
  t.done = false;
  t.dueDate = now.addSecs(60);
  EXPECT_FALSE(isOverdue(t, now));
}

// Hours and minutes are abbreviated, days are written out, and future times read "in …". Ninety
// minutes ahead shows "in 1 hr.", so the hours are not rounded up. An invalid time gives an empty
// text.
TEST(TodoRules, RelativeTimes) {
  const QLocale en(QLocale::English, QLocale::UnitedStates);
  const QDateTime now(QDate(2026, 1, 5), QTime(10, 0), QTimeZone::utc());
  EXPECT_EQ(relativeTimeString(now.addSecs(-2 * 3600), now, en), "2 hr. ago");
  EXPECT_EQ(relativeTimeString(now.addSecs(-5 * 60), now, en), "5 min. ago");
  EXPECT_EQ(relativeTimeString(now.addDays(-3), now, en), "3 days ago");
  EXPECT_EQ(relativeTimeString(now.addSecs(90 * 60), now, en), "in 1 hr.");
  EXPECT_EQ(relativeTimeString(QDateTime(), now, en), "");
  EXPECT_EQ(relativeTimeString(now.addSecs(-2 * 3600), now, QLocale(QLocale::German)),
            "vor 2 Std.");
}

// The first line becomes firstLine. In the rest, each newline becomes a space and the result is
// trimmed, so inner runs are kept: "\n\n  a\n\nb\n" gives "    a  b ", which trims to "a  b".
TEST(TodoRules, NoteLines) {
  EXPECT_EQ(noteLines("Title\nline two\nline three").firstLine, "Title");
  EXPECT_EQ(noteLines("Title\nline two\nline three").preview, "line two line three");
  EXPECT_EQ(noteLines("Title\n\nline two\n").preview, "line two");
  EXPECT_EQ(noteLines("Title\n\n  a\n\nb\n").preview, "a  b");
  EXPECT_EQ(noteLines("Single").preview, "");
  EXPECT_EQ(noteLines("Single").firstLine, "Single");
}

}  // namespace
}  // namespace quillor::app
