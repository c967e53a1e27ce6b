/*
 * Turns the phone's task-list JSON into TaskInfo values. parseTaskListResult accepts a bare array
 * or an object with "tasks", and requires every element to be an object. parseTasks then reads
 * each element with key fallbacks. Statuses pass through normalizeStatus, so isTerminal can
 * compare them with fixed lower-case names.
 */
#include "app/core/task_list.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <chrono>

#include "base/text_format.h"

namespace quillor::app {

bool TaskInfo::isTerminal() const {
  // Exact comparisons: only normalised names match, so "Completed" is not terminal.
  return status == u"completed" || status == u"failed" || status == u"timeout" ||
         status == u"cancelled" || status == u"deleted";
}

QString TaskInfo::elapsedString(const QDateTime& now) const {
  if (!createdAt.isValid()) return {};
  // Example: 125.4 s is cut to 125, giving "2m 5s". Minutes never roll over into hours, so 3725 s
  // gives "62m 5s".
  const qint64 s = createdAt.msecsTo(now) / 1000;  // cut toward zero
  if (s < 60) return QStringLiteral("%1s").arg(s);
  return QStringLiteral("%1m %2s").arg(s / 60).arg(s % 60);
}

QString normalizeStatus(const QString& status) {
  const QString s = status.toLower();
  if (s == u"in_progress" || s == u"inprogress" || s == u"running" || s == u"active") {
    return QStringLiteral("in_progress");
  }
  if (s == u"pending" || s == u"queued") return QStringLiteral("pending");
  // Names not listed pass through lower-cased, e.g. "Done" becomes "done", which isTerminal treats
  // as not terminal.
  if (s == u"canceled") return QStringLiteral("cancelled");
  return s;
}

QDateTime parseInternetDateTime(const QString& text) {
  const auto t = parseRFC3339(text.toStdString());
  if (!t) return {};
  // Any fraction below a millisecond is dropped, and the result is kept in UTC whatever offset the
  // text carried.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch());
  return QDateTime::fromMSecsSinceEpoch(ms.count(), Qt::UTC);
}

namespace {

// The first of `keys` whose value is text (empty text included).
std::optional<QString> firstText(const QJsonObject& o, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const QJsonValue v = o.value(QLatin1String(k));
    // A value that is not a string, such as a numeric id 7, is passed over; when no key holds
    // text, parseTasks skips the task.
    if (v.isString()) return v.toString();
  }
  return std::nullopt;
}

QString textOr(const QJsonObject& o, const char* key) {
  return o.value(QLatin1String(key)).toString();
}

}  // namespace

QList<TaskInfo> parseTasks(const QJsonArray& list) {
  QList<TaskInfo> tasks;
  for (const QJsonValue& v : list) {
    const QJsonObject o = v.toObject();
    const auto id = firstText(o, {"id", "task_id"});
    const auto summary = firstText(o, {"summary", "name"});
    if (!id || !summary) continue;
    TaskInfo t;
    t.id = *id;
    t.summary = *summary;
    for (const char* k : {"created_at", "updated_at"}) {
      const QJsonValue d = o.value(QLatin1String(k));
      // created_at is tried first; updated_at is used only when created_at is missing, not text or
      // unparsable.
      if (d.isString()) t.createdAt = parseInternetDateTime(d.toString());
      if (t.createdAt.isValid()) break;
    }
    t.progressStep = textOr(o, "progress_step");
    // An empty progress_step also falls back to progress_message.
    if (t.progressStep.isEmpty()) t.progressStep = textOr(o, "progress_message");
    const QJsonValue status = o.value(QLatin1String("status"));
    // A missing or non-string status becomes "unknown".
    t.status = status.isString() ? normalizeStatus(status.toString()) : QStringLiteral("unknown");
    t.stage = textOr(o, "stage");
    t.resultText = textOr(o, "result_text");
    t.errorMessage = textOr(o, "error_message");
    tasks.append(std::move(t));
  }
  return tasks;
}

namespace {

bool allObjects(const QJsonArray& a) {
  for (const QJsonValue& v : a) {
    if (!v.isObject()) return false;
  }
  return true;
}

}  // namespace

QList<TaskInfo> parseTaskListResult(const QByteArray& json) {
  const QJsonDocument doc = QJsonDocument::fromJson(json);
  // One element that is not an object rejects the whole list rather than being skipped, so "[1]"
  // gives an empty result.
  if (doc.isArray() && allObjects(doc.array())) return parseTasks(doc.array());
  if (doc.isObject()) {
    const QJsonValue tasks = doc.object().value(QLatin1String("tasks"));
    if (tasks.isArray() && allObjects(tasks.toArray())) return parseTasks(tasks.toArray());
  }
  return {};
}

}  // namespace quillor::app
