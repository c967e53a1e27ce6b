/*
 * Builds the Tasks tab's rows from the health checker's active and history task lists. Free
 * functions map a status to a colour, a badge text and a filter verdict, match the search text,
 * and read a saved reply file; the model combines them. Each row list is rebuilt on every read by
 * filtering the checker's lists and turning each task into a QVariantMap through row(), whose
 * result falls back to the saved reply when the task has none. Actions forward to the checker and
 * do nothing while it is null, and a one-second timer bumps tick so elapsed times redraw.
 */
#include "app/ui/task_list_model.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QStringConverter>
#include <QTimer>

#include "base/file_util.h"
#include "common/paths.h"

namespace quillor::app {
namespace {

// Replies are chat answers; anything larger is not one.
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

}  // namespace

// Matches are exact and case-sensitive; any status not listed, an empty one included, gets the
// secondary colour.
UiColor taskStatusColor(const QString& status) {
  if (status == u"running" || status == u"active" || status == u"in_progress") {
    return UiColor::green;
  }
  if (status == u"pending" || status == u"queued") return UiColor::orange;
  if (status == u"completed") return UiColor::blue;
  if (status == u"failed" || status == u"timeout") return UiColor::red;
  if (status == u"cancelled") return UiColor::gray;
  return UiColor::secondary;
}

QString taskBadgeText(const QString& status) {
  QString text = status;
  text.replace(QLatin1Char('_'), QLatin1Char(' '));
  bool wordStart = true;
  // A letter is upper-cased only right after whitespace or at the start, so "in_progress" becomes
  // "in progress" and then "In Progress".
  for (QChar& c : text) {
    if (c.isSpace()) {
      wordStart = true;
      continue;
    }
    c = wordStart ? c.toUpper() : c.toLower();
    wordStart = false;
  }
  return text;
}

// The "failed" filter also admits timed-out tasks, while "timeout" admits only those.
bool passesStatusFilter(const QString& filter, const QString& status) {
  if (filter == u"completed") return status == u"completed";
  if (filter == u"failed") return status == u"failed" || status == u"timeout";
  if (filter == u"timeout") return status == u"timeout";
  if (filter == u"cancelled") return status == u"cancelled";
  return true;
}

bool taskMatchesSearch(const TaskInfo& task, const QString& search, const QLocale& locale) {
  if (search.isEmpty()) return true;
  // Both sides are lowered under the same locale, so this is a case-insensitive substring test on
  // summary and stage only; id and status are never searched.
  const QString needle = locale.toLower(search);
  return locale.toLower(task.summary).contains(needle) ||
         locale.toLower(task.stage).contains(needle);
}

std::optional<QString> loadLocalReply(const QString& taskID, const QString& supportDir) {
  // An empty folder would turn the path into "/replies/<id>.md" at the root, and an id with "/"
  // would name a file in another folder; both give none.
  if (supportDir.isEmpty() || taskID.contains(QLatin1Char('/'))) return std::nullopt;
  const QString path = supportDir + QStringLiteral("/replies/") + taskID + QStringLiteral(".md");
  // The read is bounded by kMaxReplyBytes, 16 MiB.
  const auto bytes = readFile(path.toStdString(), kMaxReplyBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  // A decoder object is kept so that hasError() can report invalid UTF-8 after decoding.
  auto decoder = QStringDecoder(QStringDecoder::Utf8);
  const QString text = decoder.decode(QByteArrayView(bytes->data(), qsizetype(bytes->size())));
  if (decoder.hasError() || text.isEmpty()) return std::nullopt;
  // The first line is the title and is dropped: "# Title\nBody\n" gives "Body", while "# Title"
  // alone leaves an empty body, so the whole text is returned.
  QStringList lines = text.split(QLatin1Char('\n'));
  lines.removeFirst();
  const QString body = lines.join(QLatin1Char('\n')).trimmed();
  return body.isEmpty() ? text : body;
}

std::optional<QString> loadLocalReply(const QString& taskID) {
  const auto home = homeDir();
  if (!home) return std::nullopt;
  return loadLocalReply(taskID, QString::fromStdString(supportDir(*home)));
}

TaskListModel::TaskListModel(QObject* parent)
    : CheckerViewModel({&HealthChecker::stateChanged, &HealthChecker::activeTasksChanged,
                        &HealthChecker::historyTasksChanged},
                       parent) {
  // Parented to the model, so the timer is deleted with it; tick_ counts up for the model's whole
  // lifetime.
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    ++tick_;
    emit tickChanged();
  });
  timer->start(1000);
}

// An equal value returns early, so QML does not re-read every row for nothing.
void TaskListModel::setStatusFilter(const QString& filter) {
  if (filter == statusFilter_) return;
  statusFilter_ = filter;
  emit changed();
}

void TaskListModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit changed();
}

// False without a checker; true as soon as either list holds a task.
bool TaskListModel::hasTasks() const {
  return checker_ != nullptr &&
         !(checker_->activeTasks().isEmpty() && checker_->historyTasks().isEmpty());
}

bool TaskListModel::hasHistory() const {
  return checker_ != nullptr && !checker_->historyTasks().isEmpty();
}

// Active tasks are only searched, never status-filtered; history tasks must pass both tests.
QList<TaskInfo> TaskListModel::filteredActiveTasks() const {
  QList<TaskInfo> out;
  if (checker_ == nullptr) return out;
  for (const TaskInfo& t : checker_->activeTasks()) {
    if (taskMatchesSearch(t, searchText_, locale_)) out << t;
  }
  return out;
}

QList<TaskInfo> TaskListModel::filteredHistoryTasks() const {
  QList<TaskInfo> out;
  if (checker_ == nullptr) return out;
  for (const TaskInfo& t : checker_->historyTasks()) {
    if (passesStatusFilter(statusFilter_, t.status) && taskMatchesSearch(t, searchText_, locale_)) {
      out << t;
    }
  }
  return out;
}

QVariantList TaskListModel::activeRows() const {
  QVariantList rows;
  for (const TaskInfo& t : filteredActiveTasks()) rows << row(t, false);
  return rows;
}

QVariantList TaskListModel::historyRows() const {
  QVariantList rows;
  for (const TaskInfo& t : filteredHistoryTasks()) rows << row(t, true);
  return rows;
}

QStringList TaskListModel::filterLabels() {
  return {QStringLiteral("All"), QStringLiteral("Completed"), QStringLiteral("Failed"),
          QStringLiteral("Timed Out"), QStringLiteral("Cancelled")};
}

QStringList TaskListModel::filterValues() {
  return {QStringLiteral("all"), QStringLiteral("completed"), QStringLiteral("failed"),
          QStringLiteral("timeout"), QStringLiteral("cancelled")};
}

QString TaskListModel::effectiveResult(const TaskInfo& task) const {
  if (!task.resultText.isEmpty()) return task.resultText;
  // The reply file is read from disk on every call, under the folder given to setSupportDir when
  // one was set, else under the user's support folder.
  const auto reply = supportDir_ ? loadLocalReply(task.id, *supportDir_) : loadLocalReply(task.id);
  return reply.value_or(QString());
}

bool TaskListModel::hasDetail(const TaskInfo& task) const {
  return !effectiveResult(task).isEmpty() || !task.errorMessage.isEmpty() ||
         !task.progressStep.isEmpty();
}

QVariantMap TaskListModel::row(const TaskInfo& task, bool history) const {
  // The result is loaded once and reused for "hasDetail", which repeats hasDetail()'s test without
  // reading the reply file a second time.
  const QString result = effectiveResult(task);
  // "timeout" counts as failed, as in the "failed" filter; only failed history rows can be retried
  // and only non-terminal active rows cancelled.
  const bool failed = task.status == u"failed" || task.status == u"timeout";
  return {
      {QStringLiteral("id"), task.id},
      {QStringLiteral("summary"), task.summary},
      {QStringLiteral("status"), task.status},
      {QStringLiteral("stage"), task.stage},
      {QStringLiteral("progressStep"), task.progressStep},
      {QStringLiteral("subtitle"), task.progressStep.isEmpty() ? task.stage : task.progressStep},
      {QStringLiteral("errorMessage"), task.errorMessage},
      {QStringLiteral("result"), result},
      {QStringLiteral("hasDetail"),
       !result.isEmpty() || !task.errorMessage.isEmpty() || !task.progressStep.isEmpty()},
      {QStringLiteral("expanded"), !expandedTaskId_.isEmpty() && expandedTaskId_ == task.id},
      {QStringLiteral("badgeText"), taskBadgeText(task.status)},
      {QStringLiteral("color"), uiColor(taskStatusColor(task.status))},
      {QStringLiteral("canRetry"), history && failed},
      {QStringLiteral("canCancel"), !history && !task.isTerminal()},
  };
}

std::optional<TaskInfo> TaskListModel::findTask(const QString& taskId) const {
  if (checker_ == nullptr) return std::nullopt;
  // Active tasks are searched before history, so an id present in both yields the active copy.
  for (const auto* list : {&checker_->activeTasks(), &checker_->historyTasks()}) {
    for (const TaskInfo& t : *list) {
      if (t.id == taskId) return t;
    }
  }
  return std::nullopt;
}

QString TaskListModel::elapsedFor(const QString& taskId) const {
  const auto task = findTask(taskId);
  // Uses the clock set by setClock when there is one, else the current UTC time; an unknown id
  // gives "".
  return task ? task->elapsedString(now_ ? now_() : QDateTime::currentDateTimeUtc()) : QString();
}

void TaskListModel::toggleExpand(const QString& taskId) {
  // Toggling the expanded id collapses it and another id replaces it, so at most one row is
  // expanded; changed() is emitted either way.
  expandedTaskId_ = expandedTaskId_ == taskId ? QString() : taskId;
  emit changed();
}

void TaskListModel::refresh() {
  if (checker_ != nullptr) checker_->fetchTasks();
}

void TaskListModel::cancelTask(const QString& taskId) {
  if (checker_ != nullptr) checker_->cancelTask(taskId);
}

void TaskListModel::retryTask(const QString& taskId) {
  if (checker_ != nullptr) checker_->retryTask(taskId);
}

void TaskListModel::clearHistory() {
  if (checker_ != nullptr) checker_->clearHistory();
}

void TaskListModel::copyResult(const QString& taskId) {
  const auto task = findTask(taskId);
  if (!task) return;
  const QString result = effectiveResult(*task);
  // An unknown task or an empty result leaves the clipboard untouched; otherwise it is cleared
  // before the text is set.
  if (result.isEmpty()) return;
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(result);
}

}  // namespace quillor::app
