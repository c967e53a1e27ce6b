/*
 * Tests the task-list parser. One test covers both reply shapes and malformed bodies, another the
 * key fallbacks and skipped objects of parseTasks. Others cover the status normalisation table
 * with the terminal set, and how elapsedString cuts and formats time. The table-driven checks
 * stream their input into the failure message, so a failing row can be found.
 */
#include "app/core/task_list.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include "tests/support/app/app_test_support.h"

namespace quillor::app {
namespace {

// Invalid JSON or a non-array document yields an empty array.
QJsonArray array(const char* json) { return QJsonDocument::fromJson(json).array(); }

TEST(TaskList, ParsesTheTaskListInBothShapes) {
  const QByteArray task = R"({"task_id":"t1","name":"Weather","status":"RUNNING"})";
  // The same task, wrapped in an object with "tasks" and given bare, must parse alike; the extra
  // "count" key is ignored.
  for (const QByteArray& body : {"{\"tasks\":[" + task + "],\"count\":1}", "[" + task + "]"}) {
    const QList<TaskInfo> tasks = parseTaskListResult(body);
    ASSERT_EQ(tasks.size(), 1) << body.toStdString();
    EXPECT_EQ(tasks[0].id, "t1");
    EXPECT_EQ(tasks[0].summary, "Weather");
    EXPECT_EQ(tasks[0].status, "in_progress");
    EXPECT_EQ(tasks[0].stage, "");
    EXPECT_FALSE(tasks[0].createdAt.isValid());
    EXPECT_FALSE(tasks[0].isTerminal());
  }
  // "[1]" and {"tasks":[1]} fail the all-objects check, {"tasks":{}} holds no array, and "x" and
  // "not json" are neither an array nor an object.
  for (const char* bad : {"{}", "[1]", "{\"tasks\":[1]}", "{\"tasks\":{}}", "not json", "\"x\""}) {
    EXPECT_TRUE(parseTaskListResult(bad).isEmpty()) << bad;
  }
}

TEST(TaskList, KeysAndFallbacks) {
  // Of five objects three survive: the numeric id 7 is not text, and {"id":"x"} has no summary.
  const QList<TaskInfo> tasks = parseTasks(array(R"([
    {"id": 7, "summary": "number id"},
    {"id": "x"},
    {"id": "a", "task_id": "b", "summary": "s", "name": "n", "progress_step": "",
     "progress_message": "Searching", "stage": "search", "result_text": "r",
     "error_message": "e", "created_at": "2025-01-02T03:04:05.678Z"},
    {"id": "c", "name": "n", "status": "Done", "created_at": "2025-01-02 03:04:05",
     "updated_at": "2025-01-02T03:04:05+02:00"},
    {"id": "d", "summary": "s", "status": 3, "created_at": 1735787045000}
  ])"));
  ASSERT_EQ(tasks.size(), 3);
  EXPECT_EQ(tasks[0].id, "a");
  EXPECT_EQ(tasks[0].summary, "s");
  // progress_step is empty, so progress_message is taken instead.
  EXPECT_EQ(tasks[0].progressStep, "Searching");
  EXPECT_EQ(tasks[0].stage, "search");
  EXPECT_EQ(tasks[0].resultText, "r");
  EXPECT_EQ(tasks[0].errorMessage, "e");
  // The ".678" fraction is kept: 1735787045 s plus 678 ms.
  EXPECT_EQ(tasks[0].createdAt.toMSecsSinceEpoch(), 1735787045678);
  EXPECT_EQ(tasks[1].status, "done");  // unknown names stay, lower-cased, and count as active
  EXPECT_FALSE(tasks[1].isTerminal());
  // created_at has no zone and a space separator, so it fails and updated_at is used:
  // 03:04:05+02:00 is 01:04:05 UTC, 7200 s before 1735787045 s, giving 1735779845000.
  EXPECT_EQ(tasks[1].createdAt.toMSecsSinceEpoch(), 1735779845000);  // updated_at, +02:00
  EXPECT_EQ(tasks[2].status, "unknown");
  // created_at is a number and there is no updated_at, so no date is found.
  EXPECT_FALSE(tasks[2].createdAt.isValid());  // numbers are no dates here
}

TEST(TaskList, StatusNamesAndTerminalStates) {
  const std::pair<const char*, const char*> table[] = {
      {"in_progress", "in_progress"}, {"InProgress", "in_progress"}, {"running", "in_progress"},
      {"ACTIVE", "in_progress"},      {"queued", "pending"},         {"Pending", "pending"},
      {"Canceled", "cancelled"},      {"cancelled", "cancelled"},    {"TIMEOUT", "timeout"},
      {"Failed", "failed"},           {"completed", "completed"},    {"deleted", "deleted"},
      {"Waiting", "waiting"}};
  // Mixed-case input checks that the comparison happens after lower-casing.
  for (const auto& [in, want] : table) EXPECT_EQ(normalizeStatus(in), want) << in;
  auto terminal = [](const char* status) {
    TaskInfo t;
    t.status = status;
    return t.isTerminal();
  };
  for (const char* s : {"completed", "failed", "timeout", "cancelled", "deleted"}) {
    EXPECT_TRUE(terminal(s)) << s;
  }
  // "Completed" is false because isTerminal expects names already normalised.
  for (const char* s : {"pending", "in_progress", "unknown", "done", "Completed"}) {
    EXPECT_FALSE(terminal(s)) << s;
  }
}

TEST(TaskList, ElapsedString) {
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);
  EXPECT_EQ(TaskInfo{}.elapsedString(now), "");
  const std::pair<int, const char*> table[] = {
      {0, "0s"}, {59, "59s"}, {60, "1m 0s"}, {125, "2m 5s"}, {3725, "62m 5s"}};
  for (const auto& [ago, want] : table) {
    TaskInfo t;
    // The extra 400 ms makes, e.g., 59.4 s, which must cut to "59s" rather than round up.
    t.createdAt = now.addSecs(-ago).addMSecs(-400);  // fractions are cut
    EXPECT_EQ(t.elapsedString(now), want) << ago;
  }
}

}  // namespace
}  // namespace quillor::app
