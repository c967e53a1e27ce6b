// The phone's todos and notes as the desktop app mirrors them: the record,
// the parsers of the "todos" route's reply, and the due-date rule that picks
// the todos to notify about.
//
// Pure functions over values; the clock and the time zone are arguments, so
// that tests move through midnight and daylight-saving changes at will.
// Thread-safe.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QList>
#include <QMetaType>
#include <QSet>
#include <QString>
#include <QTimeZone>
#include <functional>

namespace quillor::app {

/// One phone todo or note.
struct TodoItem {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString text MEMBER text)
  Q_PROPERTY(bool done MEMBER done)
  Q_PROPERTY(QString color MEMBER color)
  Q_PROPERTY(QDateTime dueDate MEMBER dueDate)
  Q_PROPERTY(QString type MEMBER type)
  Q_PROPERTY(QString repeatMode MEMBER repeatMode)
  Q_PROPERTY(QDateTime createdAt MEMBER createdAt)
  Q_PROPERTY(QDateTime updatedAt MEMBER updatedAt)

 public:
  QString id;
  QString text;
  bool done = false;
  QString color;
  QDateTime dueDate;   // invalid: none
  QString type;        // "task" or "note"
  QString repeatMode;  // "none", "daily", "weekly", ...
  QDateTime createdAt;
  QDateTime updatedAt;

  bool operator==(const TodoItem&) const = default;
};

/// A date of the phone: an internet date-time (with or without fraction),
/// else "yyyy-MM-ddTHH:mm:ss" in `zone`; a number is milliseconds since
/// 1970 UTC. Anything else: invalid.
QDateTime parseTodoDate(const QJsonValue& v, const QTimeZone& zone);

/// One TodoItem per object of `list`, in order; objects without a usable
/// id are skipped.
QList<TodoItem> parseTodos(const QJsonArray& list, const QTimeZone& zone);

/// The todo list out of a reply body of the "todos" route (the list itself,
/// or under "todos", "result", "result.todos" or "result.result"). Logs which
/// shape it found, or why it found none; empty when none fits.
QList<TodoItem> parseTodosReply(const QByteArray& body, const QTimeZone& zone);

/// The instant at which the wall time `date` `time` occurs in `zone`: of a
/// repeated wall time the first, of a skipped one the first existing instant
/// after the gap.
QDateTime resolveLocalTime(QDate date, QTime time, const QTimeZone& zone);

/// One due-date notification to show.
struct TodoNotice {
  QString title;  // "Overdue Task" or "Task Due Soon"
  QString body;   // the todo's text
  QString id;     // the todo's id
  QString key;    // "<id>-<start of the local day in seconds>"

  bool operator==(const TodoNotice&) const = default;
};

/// The notifications that a due-date check at `now` sends for `todos`:
/// open todos of type "task" that are overdue or due within 30 minutes
/// (daily and weekly repeats moved to their current occurrence), at most one
/// per todo and local day, skipping the keys in `notified`.
QList<TodoNotice> dueTodoNotices(const QList<TodoItem>& todos, const QDateTime& now,
                                 const QTimeZone& zone, const QSet<QString>& notified);

}  // namespace quillor::app

Q_DECLARE_METATYPE(quillor::app::TodoItem)
