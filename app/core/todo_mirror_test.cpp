#include "app/core/todo_mirror.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "tests/support/app/app_test_support.h"

namespace quillor::app {
namespace {

using testing::AppLogCapture;

const QTimeZone kBerlin("Europe/Berlin");

QDateTime berlin(const char* text) {
  QDateTime t = QDateTime::fromString(QString::fromLatin1(text), Qt::ISODate);
  t.setTimeZone(kBerlin);
  return t;
}

QJsonArray array(const char* json) { return QJsonDocument::fromJson(json).array(); }

TEST(TodoMirror, ReplyShapesAndTheirLogLines) {
  AppLogCapture log;
  const QByteArray body =
      R"({"ok":true,"result":{"todos":[{"id":"a1","title":"Buy","body":"milk","dueDate":1735689600000}],"count":1}})";
  const QList<TodoItem> todos = parseTodosReply(body, kBerlin);
  ASSERT_EQ(todos.size(), 1);
  EXPECT_EQ(todos[0].id, "a1");
  EXPECT_EQ(todos[0].text, "Buy\nmilk");
  EXPECT_EQ(todos[0].dueDate.toMSecsSinceEpoch(), 1735689600000);
  EXPECT_EQ(todos[0].type, "task");
  EXPECT_EQ(todos[0].repeatMode, "none");
  EXPECT_FALSE(todos[0].done);
  EXPECT_TRUE(log.contains("[link] fetchTodos: parsed 1 items (result.todos)"));

  const std::pair<const char*, const char*> shapes[] = {
      {R"([{"id":"x"},{"nope":1}])", "parsed 2 items (direct array)"},
      {R"({"todos":[{"id":"x"}]})", "parsed 1 items (todos key)"},
      {R"({"result":[{"id":"x"}]})", "parsed 1 items (result key)"},
      {R"({"result":{"result":[]}})", "parsed 0 items (result.result)"},
  };
  for (const auto& [json, line] : shapes) {
    EXPECT_EQ(parseTodosReply(json, kBerlin).size(), 1 - QByteArray(line).contains("0 items"));
    EXPECT_TRUE(log.contains(QStringLiteral("[link] fetchTodos: ") + line)) << json;
  }
  EXPECT_TRUE(parseTodosReply(R"({"ok": true})", kBerlin).isEmpty());
  EXPECT_TRUE(
      log.contains(R"([link] fetchTodos: could not extract array from response: {"ok": true})"));
  const int lines = log.all().size();
  for (const char* quiet : {"[1, {}]", "not json", "", "[{}, 2]", "{\"ok\":\"\xff\"}"}) {
    EXPECT_TRUE(parseTodosReply(quiet, kBerlin).isEmpty()) << quiet;
  }
  EXPECT_EQ(log.all().size(), lines);
}

TEST(TodoMirror, ItemKeys) {
  const QList<TodoItem> todos = parseTodos(array(R"([
    {"id": "c", "text": "Call", "completed": true, "color": "red", "type": "note", "repeat": "daily"},
    {"id": 42, "title": "T", "done": false, "completed": true},
    {"id": 12.9, "body": "only body", "title": ""},
    {"text": "no id"},
    {"id": 1e30, "text": "too large"},
    {"id": "n", "dueDate": null, "due_date": "2025-06-01T08:30:00Z",
     "created_at": "2025-06-01T08:30:00", "updatedAt": "2025-06-01T08:30:00.250+02:00"},
    {"id": "t", "text": 5, "title": "fallback title", "dueDate": true}
  ])"),
                                           kBerlin);
  ASSERT_EQ(todos.size(), 5);
  EXPECT_EQ(todos[0].text, "Call");
  EXPECT_TRUE(todos[0].done);
  EXPECT_EQ(todos[0].color, "red");
  EXPECT_EQ(todos[0].type, "note");
  EXPECT_EQ(todos[0].repeatMode, "daily");
  EXPECT_EQ(todos[1].id, "42");
  EXPECT_EQ(todos[1].text, "T");
  EXPECT_FALSE(todos[1].done);
  EXPECT_EQ(todos[2].id, "12");
  EXPECT_EQ(todos[2].text, "only body");
  EXPECT_EQ(todos[3].id, "n");
  EXPECT_FALSE(todos[3].dueDate.isValid());  // the present key wins, even when null
  // No zone in the text: read in the given zone (CEST, +02:00).
  EXPECT_EQ(todos[3].createdAt, QDateTime::fromString("2025-06-01T06:30:00Z", Qt::ISODate));
  EXPECT_EQ(todos[3].updatedAt.toMSecsSinceEpoch(),
            QDateTime::fromString("2025-06-01T06:30:00Z", Qt::ISODate).toMSecsSinceEpoch() + 250);
  EXPECT_EQ(todos[4].text, "fallback title");
  EXPECT_FALSE(todos[4].dueDate.isValid());
}

TEST(TodoMirror, WallTimesInSkippedAndRepeatedHours) {
  // Berlin: 2025-03-30 02:00 -> 03:00 (skipped); 2025-10-26 03:00 -> 02:00 (repeated).
  EXPECT_EQ(resolveLocalTime(QDate(2025, 3, 30), QTime(2, 30), kBerlin).toUTC(),
            QDateTime::fromString("2025-03-30T01:00:00Z", Qt::ISODate));
  EXPECT_EQ(resolveLocalTime(QDate(2025, 10, 26), QTime(2, 30), kBerlin).toUTC(),
            QDateTime::fromString("2025-10-26T00:30:00Z", Qt::ISODate));
  EXPECT_EQ(resolveLocalTime(QDate(2025, 7, 1), QTime(9, 0), kBerlin).toUTC(),
            QDateTime::fromString("2025-07-01T07:00:00Z", Qt::ISODate));
  EXPECT_EQ(parseTodoDate(QJsonValue("2025-03-30T02:30:00"), kBerlin).toUTC(),
            QDateTime::fromString("2025-03-30T01:00:00Z", Qt::ISODate));
}

// The due-date rule as a sequence of checks: each gets the keys earlier
// checks added.
struct DueChecks {
  QList<TodoItem> todos;
  QSet<QString> notified;

  QStringList at(const QDateTime& now) {
    QStringList titles;
    for (const TodoNotice& n : dueTodoNotices(todos, now, kBerlin, notified)) {
      titles << n.id + ": " + n.title;
      EXPECT_EQ(n.key, n.id + "-" +
                           QString::number(resolveLocalTime(now.toTimeZone(kBerlin).date(),
                                                            QTime(0, 0), kBerlin)
                                               .toSecsSinceEpoch()));
      notified.insert(n.key);
    }
    return titles;
  }
};

TodoItem todo(const char* id, const QDateTime& due, const char* repeat = "none") {
  TodoItem t;
  t.id = id;
  t.text = QStringLiteral("text of ") + id;
  t.type = "task";
  t.repeatMode = repeat;
  t.dueDate = due;
  return t;
}

TEST(TodoMirror, OncePerItemAndLocalDayAcrossMidnight) {
  const QDateTime now = berlin("2025-06-10T23:40:00");
  TodoItem done = todo("done", now.addSecs(-60));
  done.done = true;
  TodoItem note = todo("note", now.addSecs(-60));
  note.type = "note";
  DueChecks c{{todo("over", now.addSecs(-600)), todo("soon", now.addSecs(1200)),
               todo("later", now.addSecs(2400)), done, note, todo("nodate", QDateTime())},
              {}};
  EXPECT_EQ(c.at(now), (QStringList{"over: Overdue Task", "soon: Task Due Soon"}));
  // Same day: nothing again, also for "soon" once it is overdue; "later" is now due soon.
  EXPECT_EQ(c.at(berlin("2025-06-10T23:55:00")), QStringList{"later: Task Due Soon"});
  // After midnight (local) a new day begins: each comes again, as it stands now.
  EXPECT_EQ(c.at(berlin("2025-06-11T00:05:00")),
            (QStringList{"over: Overdue Task", "soon: Overdue Task", "later: Task Due Soon"}));
  EXPECT_TRUE(c.at(berlin("2025-06-11T09:00:00")).isEmpty());
}

TEST(TodoMirror, DailyAndWeeklyRepeats) {
  {
    DueChecks c{{todo("d", berlin("2025-06-03T09:00:00"), "daily")}, {}};
    EXPECT_EQ(c.at(berlin("2025-06-10T09:10:00")), QStringList{"d: Overdue Task"});
    EXPECT_TRUE(c.at(berlin("2025-06-10T12:00:00")).isEmpty());
  }
  {
    DueChecks c{{todo("d", berlin("2025-06-03T09:00:00"), "daily")}, {}};
    EXPECT_EQ(c.at(berlin("2025-06-10T08:45:00")), QStringList{"d: Task Due Soon"});
    EXPECT_TRUE(c.at(berlin("2025-06-10T09:10:00")).isEmpty());
  }
  {
    // Monday 18:00; the check on the next Tuesday at 10:00 finds Monday's
    // occurrence within the last day.
    DueChecks c{{todo("w", berlin("2025-06-02T18:00:00"), "weekly")}, {}};
    EXPECT_EQ(c.at(berlin("2025-06-10T10:00:00")), QStringList{"w: Overdue Task"});
    // On Sunday 17:45 the next Monday is far; the one before lies beyond a day.
    DueChecks d{{todo("w", berlin("2025-06-02T18:00:00"), "weekly")}, {}};
    EXPECT_TRUE(d.at(berlin("2025-06-15T17:45:00")).isEmpty());
    EXPECT_EQ(d.at(berlin("2025-06-16T17:45:00")), QStringList{"w: Task Due Soon"});
  }
}

TEST(TodoMirror, DailyRepeatAcrossDaylightSavingChanges) {
  // Due daily at 02:30. On 30 March 02:30 does not exist in Berlin, so that
  // day's occurrence is 03:00 CEST (01:00Z); on 26 October 02:30 happens
  // twice and the first one counts.
  const QDateTime first = berlin("2025-01-06T02:30:00");
  {
    DueChecks c{{todo("d", first, "daily")}, {}};
    const QDateTime before = QDateTime::fromString("2025-03-30T00:45:00Z", Qt::ISODate);
    EXPECT_EQ(c.at(before), QStringList{"d: Task Due Soon"});  // due 01:00Z, in 15 min
    DueChecks late{{todo("d", first, "daily")}, {}};
    EXPECT_EQ(late.at(QDateTime::fromString("2025-03-30T01:05:00Z", Qt::ISODate)),
              QStringList{"d: Overdue Task"});
  }
  {
    // 26 October: the first 02:30 is 00:30Z; at 00:40Z it is overdue.
    DueChecks c{{todo("d", first, "daily")}, {}};
    EXPECT_EQ(c.at(QDateTime::fromString("2025-10-26T00:40:00Z", Qt::ISODate)),
              QStringList{"d: Overdue Task"});
    // The local day began at 22:00Z the evening before (CEST midnight): the
    // second 02:30 (01:30Z) brings nothing new.
    EXPECT_TRUE(c.at(QDateTime::fromString("2025-10-26T01:40:00Z", Qt::ISODate)).isEmpty());
  }
  {
    // A plain todo due at 00:30 local on the day after the change: the
    // notification day follows local midnight, not UTC's.
    DueChecks c{{todo("p", berlin("2025-10-27T00:30:00"))}, {}};
    EXPECT_EQ(c.at(berlin("2025-10-27T00:10:00")), QStringList{"p: Task Due Soon"});
    EXPECT_TRUE(c.at(berlin("2025-10-27T00:40:00")).isEmpty());
    EXPECT_EQ(c.at(berlin("2025-10-28T00:01:00")), QStringList{"p: Overdue Task"});
  }
}

}  // namespace
}  // namespace quillor::app
