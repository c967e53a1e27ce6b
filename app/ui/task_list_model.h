// The Tasks tab's view-model: the phone's agent tasks as the health checker
// publishes them, searched and filtered, with the tab's state (filter,
// search text, expanded row) and its actions. TaskListView.qml only draws
// the rows this object gives.
//
// Main thread only. Nothing is cached: the row lists are rebuilt whenever
// the health checker publishes or the tab's state changes, and a row whose
// task has no result text reads the saved reply file each time.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <optional>

#include "app/core/health_checker.h"
#include "app/core/task_list.h"
#include "app/ui/checker_view_model.h"
#include "app/ui/palette.h"

namespace quillor::app {

/// The colour of a task's status dot and badge.
UiColor taskStatusColor(const QString& status);
/// The badge text: "_" as blanks, each word capitalised ("in_progress" ->
/// "In Progress", "TIMEOUT" -> "Timeout").
QString taskBadgeText(const QString& status);
/// Whether a history task of `status` passes the filter ("all", "completed",
/// "failed", "timeout", "cancelled"; anything else passes everything).
bool passesStatusFilter(const QString& filter, const QString& status);
/// Whether `task`'s summary or stage contains `search`, ignoring case under
/// `locale`; an empty search matches every task.
bool taskMatchesSearch(const TaskInfo& task, const QString& search, const QLocale& locale);
/// The reply the bridge saved for `taskID` under `supportDir`
/// ("<supportDir>/replies/<id>.md") without its title line; the whole file
/// when nothing follows the title; none for a missing, unreadable, empty or
/// non-UTF-8 file or an id holding "/".
std::optional<QString> loadLocalReply(const QString& taskID, const QString& supportDir);
/// The same under the user's support folder; none without a home folder.
std::optional<QString> loadLocalReply(const QString& taskID);

// The base named in full: QML's type tools match it by that name.
class TaskListModel : public quillor::app::CheckerViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the main window")
  Q_PROPERTY(QString statusFilter READ statusFilter WRITE setStatusFilter NOTIFY changed)
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(QString expandedTaskId READ expandedTaskId NOTIFY changed)
  Q_PROPERTY(bool hasTasks READ hasTasks NOTIFY changed)
  Q_PROPERTY(bool hasHistory READ hasHistory NOTIFY changed)
  Q_PROPERTY(QVariantList activeRows READ activeRows NOTIFY changed)
  Q_PROPERTY(QVariantList historyRows READ historyRows NOTIFY changed)
  Q_PROPERTY(QStringList filterLabels READ filterLabels CONSTANT)
  Q_PROPERTY(QStringList filterValues READ filterValues CONSTANT)
  /// Counts seconds, so that the elapsed times (elapsedFor) redraw.
  Q_PROPERTY(int tick READ tick NOTIFY tickChanged)

 public:
  explicit TaskListModel(QObject* parent = nullptr);

  /// Seams for tests: the clock of the elapsed times, the locale of the
  /// search and the support folder of the saved replies.
  void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
  void setLocale(const QLocale& locale) { locale_ = locale; }
  void setSupportDir(const QString& dir) { supportDir_ = dir; }

  const QString& statusFilter() const { return statusFilter_; }
  void setStatusFilter(const QString& filter);
  const QString& searchText() const { return searchText_; }
  void setSearchText(const QString& text);
  const QString& expandedTaskId() const { return expandedTaskId_; }

  bool hasTasks() const;
  bool hasHistory() const;
  QList<TaskInfo> filteredActiveTasks() const;
  QList<TaskInfo> filteredHistoryTasks() const;
  QVariantList activeRows() const;
  QVariantList historyRows() const;
  static QStringList filterLabels();
  static QStringList filterValues();

  /// The task's result text, else its saved reply, else "".
  QString effectiveResult(const TaskInfo& task) const;
  bool hasDetail(const TaskInfo& task) const;

  int tick() const { return tick_; }
  /// The task's time since it was created, at the clock's now ("" when
  /// unknown).
  Q_INVOKABLE QString elapsedFor(const QString& taskId) const;

  Q_INVOKABLE void toggleExpand(const QString& taskId);
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void cancelTask(const QString& taskId);
  Q_INVOKABLE void retryTask(const QString& taskId);
  Q_INVOKABLE void clearHistory();
  /// Puts the shown result of the task on the clipboard, replacing it.
  Q_INVOKABLE void copyResult(const QString& taskId);

 signals:
  void tickChanged();

 private:
  QVariantMap row(const TaskInfo& task, bool history) const;
  std::optional<TaskInfo> findTask(const QString& taskId) const;

  QString statusFilter_ = QStringLiteral("all");
  QString searchText_;
  QString expandedTaskId_;
  std::function<QDateTime()> now_;
  QLocale locale_;
  std::optional<QString> supportDir_;
  int tick_ = 0;
};

}  // namespace quillor::app
