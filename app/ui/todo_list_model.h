// The Todos tab's view-model: the phone's todos and notes as the health
// checker mirrors them, searched and split into tasks and notes, with the
// texts of their rows (due dates, relative times) in the user's calendar,
// time zone and locale. TodoListView.qml only draws the rows it gives.
//
// Main thread only; nothing is cached. The rows are made afresh every 30 s
// too, so that overdue marks and relative times follow the clock.
#pragma once

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QString>
#include <QTimeZone>
#include <QVariantList>
#include <functional>

#include "app/core/health_checker.h"
#include "app/core/todo_mirror.h"
#include "app/ui/checker_view_model.h"

namespace quillor::app {

/// A todo's colour tag: a standard colour by name (either case), "#rrggbb",
/// else the secondary colour.
QColor colorFromString(const QString& s);
/// Set, not done and earlier than `now`.
bool isOverdue(const TodoItem& item, const QDateTime& now);
/// "Today 3:05 PM", "Tomorrow 9:00 AM" or "Jan 5, 3:05 PM" in `zone` and
/// `locale`; "" for an invalid date.
QString dueDateString(const QDateTime& due, const QDateTime& now, const QTimeZone& zone,
                      const QLocale& locale);
/// How long before or after `now` `date` is, in abbreviated units in
/// `locale` ("2 hr. ago"); "" for an invalid date.
QString relativeTimeString(const QDateTime& date, const QDateTime& now, const QLocale& locale);
/// A note's first line and the preview of the rest ("" when none).
struct NoteLines {
  QString firstLine;
  QString preview;
};
NoteLines noteLines(const QString& text);

// The base named in full: QML's type tools match it by that name.
class TodoListModel : public quillor::app::CheckerViewModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the main window")
  Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
  Q_PROPERTY(bool hasTodos READ hasTodos NOTIFY changed)
  Q_PROPERTY(QString countText READ countText NOTIFY changed)
  Q_PROPERTY(QVariantList taskRows READ taskRows NOTIFY changed)
  Q_PROPERTY(QVariantList noteRows READ noteRows NOTIFY changed)

 public:
  explicit TodoListModel(QObject* parent = nullptr);

  /// Seams for tests: clock, time zone and locale of the texts.
  void setClock(std::function<QDateTime()> now) { now_ = std::move(now); }
  void setTimeZone(const QTimeZone& zone) { zone_ = zone; }
  void setLocale(const QLocale& locale) { locale_ = locale; }

  const QString& searchText() const { return searchText_; }
  void setSearchText(const QString& text);

  bool hasTodos() const;
  QString countText() const;
  QList<TodoItem> filteredTodos() const;
  QList<TodoItem> taskItems() const;
  QList<TodoItem> noteItems() const;
  QVariantList taskRows() const;
  QVariantList noteRows() const;

  Q_INVOKABLE void refresh();

 private:
  QList<TodoItem> ofType(const QString& type) const;
  QDateTime now() const;

  QString searchText_;
  std::function<QDateTime()> now_;
  QTimeZone zone_ = QTimeZone::systemTimeZone();
  QLocale locale_;
};

}  // namespace quillor::app
