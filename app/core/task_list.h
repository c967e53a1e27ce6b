// The phone's agent tasks as the desktop app mirrors them: the record, the
// parser of the phone's task list and the status names.
//
// Pure functions over values; thread-safe.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QMetaType>
#include <QString>

namespace quillor::app {

/// One phone task (an element of "control.task_list").
struct TaskInfo {
  Q_GADGET
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString summary MEMBER summary)
  Q_PROPERTY(QString status MEMBER status)
  Q_PROPERTY(QString stage MEMBER stage)
  Q_PROPERTY(QDateTime createdAt MEMBER createdAt)
  Q_PROPERTY(QString progressStep MEMBER progressStep)
  Q_PROPERTY(QString resultText MEMBER resultText)
  Q_PROPERTY(QString errorMessage MEMBER errorMessage)
  Q_PROPERTY(bool isTerminal READ isTerminal)

 public:
  QString id;
  QString summary;
  QString status;  // normalised (normalizeStatus)
  QString stage;
  QDateTime createdAt;  // invalid when the phone gave none
  QString progressStep;
  QString resultText;
  QString errorMessage;

  bool operator==(const TaskInfo&) const = default;

  /// Completed, failed, timed out, cancelled or deleted.
  bool isTerminal() const;
  /// Time since createdAt at `now`: "42s", "2m 5s"; "" without createdAt.
  Q_INVOKABLE QString elapsedString(const QDateTime& now) const;
};

/// Lower-cases `status` and maps the phone's synonyms onto one name each
/// ("running" -> "in_progress", "canceled" -> "cancelled", ...).
QString normalizeStatus(const QString& status);

/// One TaskInfo per object of `list`, in order; objects without a text id
/// or summary are skipped.
QList<TaskInfo> parseTasks(const QJsonArray& list);

/// The task list out of a "control.task_list" result: a list of objects, or
/// an object whose "tasks" is one. Anything else gives an empty list.
QList<TaskInfo> parseTaskListResult(const QByteArray& json);

/// An ISO 8601 internet date-time ("2025-01-02T03:04:05.678Z", with or
/// without fraction, "Z" or a numeric offset); invalid when `text` is not one.
QDateTime parseInternetDateTime(const QString& text);

}  // namespace quillor::app

Q_DECLARE_METATYPE(quillor::app::TaskInfo)
