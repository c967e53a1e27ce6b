#include "app/core/todo_mirror.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVariant>
#include <cmath>
#include <limits>
#include <set>

#include "app/core/app_log.h"
#include "app/core/task_list.h"
#include "base/text_format.h"

namespace quillor::app {

QDateTime resolveLocalTime(QDate date, QTime time, const QTimeZone& zone) {
  // The wall time read as if it were UTC; each offset the zone has around it
  // gives one candidate instant, which is real when the zone has that offset
  // at that instant.
  const qint64 naive = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
  auto offsetAt = [&](qint64 secs) {
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(secs, Qt::UTC));
  };
  // Offsets a day either side catch both sides of any change near the wall time; on a day without
  // a change all three are equal and the set keeps one candidate.
  std::set<int> offsets{offsetAt(naive - 86400), offsetAt(naive), offsetAt(naive + 86400)};
  std::optional<qint64> best;
  for (int o : offsets) {
    const qint64 t = naive - o;
    // When a change repeats the wall time, two candidates are real and the earlier wins. Example:
    // the zone moves from +2 h to +1 h, so 02:30 is both 00:30 UTC (+2) and 01:30 UTC (+1), and
    // 00:30 UTC is returned.
    if (offsetAt(t) == o && (!best || t < *best)) best = t;
  }
  if (best) return QDateTime::fromSecsSinceEpoch(*best, zone);
  // Skipped by a change of offset: the first instant after the gap, which is
  // the change itself (it lies between the candidates).
  const qint64 earliest = naive - *offsets.rbegin();
  const QTimeZone::OffsetData next =
      zone.nextTransition(QDateTime::fromSecsSinceEpoch(earliest, Qt::UTC));
  if (next.atUtc.isValid()) return next.atUtc.toTimeZone(zone);
  // Used only when the zone reports no next transition: the candidate from the smallest offset.
  return QDateTime::fromSecsSinceEpoch(naive - *offsets.begin(), zone);
}

QDateTime parseTodoDate(const QJsonValue& v, const QTimeZone& zone) {
  if (v.isDouble()) {
    const double ms = v.toDouble();
    // 8.64e15 ms (100,000,000 days) is the ECMAScript date range. NaN, infinities or values beyond
    // it give an invalid time, and the cast drops any fraction of a millisecond.
    if (!std::isfinite(ms) || std::fabs(ms) > 8.64e15) return {};
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), Qt::UTC);
  }
  if (!v.isString()) return {};
  const QString text = v.toString();
  if (QDateTime t = parseInternetDateTime(text); t.isValid()) return t;
  // A wall time without zone, read in `zone` (not in the process's own zone).
  if (text.size() != 19 || text[10] != u'T') return {};
  const QDate date = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
  const QTime time = QTime::fromString(text.mid(11), QStringLiteral("HH:mm:ss"));
  if (!date.isValid() || !time.isValid()) return {};
  return resolveLocalTime(date, time, zone);
}

namespace {

// "id" as text, else as a whole number, else as a number cut to one.
std::optional<QString> todoId(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (!v.isDouble()) return std::nullopt;
  const QVariant n = v.toVariant();
  // Numbers kept as integers come back exactly; others, such as 7.9, are cut toward zero, giving
  // "7".
  if (n.typeId() == QMetaType::LongLong) return QString::number(n.toLongLong());
  const double d = std::trunc(v.toDouble());
  // Beyond 64 bits there is no decimal id to give.
  if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18) {
    return std::nullopt;
  }
  return QString::number(static_cast<qint64>(d));
}

// The value of the first key that is present, whatever it holds.
QJsonValue firstPresent(const QJsonObject& o, const char* a, const char* b) {
  const auto it = o.constFind(QLatin1String(a));
  // A key holding null still counts as present, so "dueDate": null hides "due_date".
  return it != o.constEnd() ? *it : o.value(QLatin1String(b));
}

bool listOfObjects(const QJsonValue& v) {
  if (!v.isArray()) return false;
  for (const QJsonValue& e : v.toArray()) {
    if (!e.isObject()) return false;
  }
  return true;
}

}  // namespace

QList<TodoItem> parseTodos(const QJsonArray& list, const QTimeZone& zone) {
  QList<TodoItem> todos;
  for (const QJsonValue& v : list) {
    const QJsonObject o = v.toObject();
    const auto id = todoId(o.value(QLatin1String("id")));
    if (!id) continue;
    TodoItem t;
    t.id = *id;
    const QJsonValue body = o.value(QLatin1String("body"));
    const QJsonValue title = o.value(QLatin1String("title"));
    // A non-empty body wins, with a non-empty title on its own line before it. Otherwise "text" is
    // used when it is a string, even an empty one. Otherwise the title, or "" when it is not text.
    if (body.isString() && !body.toString().isEmpty()) {
      t.text = title.isString() && !title.toString().isEmpty()
                   ? title.toString() + QLatin1Char('\n') + body.toString()
                   : body.toString();
    } else if (const QJsonValue text = o.value(QLatin1String("text")); text.isString()) {
      t.text = text.toString();
    } else {
      t.text = title.toString();
    }
    const QJsonValue done = o.value(QLatin1String("done"));
    const QJsonValue completed = o.value(QLatin1String("completed"));
    // "done" decides only when it is a boolean; otherwise "completed" does, and false when that is
    // missing or not boolean.
    t.done = done.isBool() ? done.toBool() : completed.toBool(false);
    t.color = o.value(QLatin1String("color")).toString();
    const QJsonValue type = o.value(QLatin1String("type"));
    // A missing or non-string type becomes "task", the only type dueTodoNotices notifies about.
    t.type = type.isString() ? type.toString() : QStringLiteral("task");
    t.dueDate = parseTodoDate(firstPresent(o, "dueDate", "due_date"), zone);
    t.createdAt = parseTodoDate(firstPresent(o, "createdAt", "created_at"), zone);
    t.updatedAt = parseTodoDate(firstPresent(o, "updatedAt", "updated_at"), zone);
    const QJsonValue repeat = o.value(QLatin1String("repeat"));
    t.repeatMode = repeat.isString() ? repeat.toString() : QStringLiteral("none");
    todos.append(std::move(t));
  }
  return todos;
}

QList<TodoItem> parseTodosReply(const QByteArray& body, const QTimeZone& zone) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  auto take = [&](const QJsonValue& list, const char* where) {
    const QJsonArray a = list.toArray();
    appLog(QStringLiteral("[link] fetchTodos: parsed %1 items (%2)")
               .arg(a.size())
               .arg(QLatin1String(where)));
    return parseTodos(a, zone);
  };
  if (doc.isArray()) {
    // A bare array with any non-object element rejects the reply; no other shape is tried.
    if (!listOfObjects(doc.array())) return {};
    return take(doc.array(), "direct array");
  }
  if (!doc.isObject()) return {};
  const QJsonObject root = doc.object();
  const QJsonValue result = root.value(QLatin1String("result"));
  const QJsonObject inner = result.toObject();
  const std::pair<QJsonValue, const char*> places[] = {
      {root.value(QLatin1String("todos")), "todos key"},
      {result, "result key"},
      {inner.value(QLatin1String("todos")), "result.todos"},
      {inner.value(QLatin1String("result")), "result.result"},
  };
  for (const auto& [list, where] : places) {
    if (listOfObjects(list)) return take(list, where);
  }
  const std::string bytes = body.toStdString();
  // Logs up to 500 characters of the body when it is valid UTF-8, otherwise only a marker.
  const QString shown =
      isValidUtf8(bytes) ? QString::fromUtf8(body).left(500) : QStringLiteral("<binary>");
  appLog(QStringLiteral("[link] fetchTodos: could not extract array from response: %1").arg(shown));
  return {};
}

QList<TodoNotice> dueTodoNotices(const QList<TodoItem>& todos, const QDateTime& now,
                                 const QTimeZone& zone, const QSet<QString>& notified) {
  QList<TodoNotice> notices;
  if (todos.isEmpty()) return notices;
  // "Soon" means due within the next 30 minutes.
  const QDateTime soon = now.addSecs(1800);
  const QDate today = now.toTimeZone(zone).date();
  // The start of today in `zone`, in epoch seconds, goes into each key, so the same task can be
  // notified again the next day.
  const qint64 day = resolveLocalTime(today, QTime(0, 0), zone).toSecsSinceEpoch();
  // The copy grows as notices are made, so an id listed twice gives one notice.
  QSet<QString> seen = notified;
  for (const TodoItem& todo : todos) {
    if (todo.done || todo.type != u"task" || !todo.dueDate.isValid()) continue;
    QDateTime due = todo.dueDate;
    const QDateTime local = todo.dueDate.toTimeZone(zone);
    // A past daily due moves to today at the same local wall time, seconds kept; the result can
    // still be before now and so be overdue.
    if (todo.repeatMode == u"daily" && todo.dueDate < now) {
      const QTime t = local.time();
      due = resolveLocalTime(today, QTime(t.hour(), t.minute(), t.second()), zone);
    } else if (todo.repeatMode == u"weekly" && todo.dueDate < now) {
      // The first matching weekday, hour and minute after a day ago.
      const QDateTime from = now.addSecs(-86400);
      const QDate first = from.toTimeZone(zone).date();
      // Nine dates, from a day ago onward, cover every weekday. The first one with the due's
      // weekday whose hour and minute (seconds dropped) fall after `from` wins. Example: due
      // Mondays 09:00, now Tuesday 08:00: `from` is Monday 08:00, and Monday 09:00 is later, so
      // the task is overdue.
      for (int d = 0; d <= 8; ++d) {
        const QDate date = first.addDays(d);
        if (date.dayOfWeek() != local.date().dayOfWeek()) continue;
        const QDateTime t =
            resolveLocalTime(date, QTime(local.time().hour(), local.time().minute()), zone);
        if (t > from) {
          due = t;
          break;
        }
      }
    }
    // The key depends on the id and the local day, not on the due time.
    const QString key = todo.id + QLatin1Char('-') + QString::number(day);
    if (seen.contains(key)) continue;
    QString title;
    if (due < now) {
      title = QStringLiteral("Overdue Task");
    } else if (due < soon) {
      title = QStringLiteral("Task Due Soon");
    } else {
      // Tasks due later are not added to `seen`, so they can be notified once they come due.
      continue;
    }
    notices.append({title, todo.text, todo.id, key});
    seen.insert(key);
  }
  return notices;
}

}  // namespace quillor::app
