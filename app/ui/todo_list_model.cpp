#include "app/ui/todo_list_model.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <QTimer>
#include <cmath>

#include "app/ui/palette.h"

namespace quillor::app {
namespace {

// A tag ICU cannot parse falls back to the root locale, so formatting still yields text.
icu::Locale icuLocale(const QLocale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale out = icu::Locale::forLanguageTag(locale.bcp47Name().toStdString(), status);
  return U_FAILURE(status) ? icu::Locale::getRoot() : out;
}

// Builds the QString from the UnicodeString's UTF-16 buffer and its length.
QString fromIcu(const icu::UnicodeString& s) {
  return QString(reinterpret_cast<const QChar*>(s.getBuffer()), s.length());
}

}  // namespace

// Names match case-insensitively, and "grey" and "teal" are aliases. A hex value needs exactly
// seven characters: "#FF8000" gives red 255, green 128, blue 0. Anything else, including an empty
// string, gets the secondary colour.
QColor colorFromString(const QString& s) {
  static const std::pair<const char*, UiColor> kNames[] = {
      {"red", UiColor::red},       {"orange", UiColor::orange}, {"yellow", UiColor::yellow},
      {"green", UiColor::green},   {"blue", UiColor::blue},     {"purple", UiColor::purple},
      {"pink", UiColor::pink},     {"brown", UiColor::brown},   {"gray", UiColor::gray},
      {"grey", UiColor::gray},     {"cyan", UiColor::cyan},     {"teal", UiColor::cyan},
      {"indigo", UiColor::indigo}, {"mint", UiColor::mint},
  };
  const QString lower = s.toLower();
  for (const auto& [name, color] : kNames) {
    if (lower == QLatin1String(name)) return uiColor(color);
  }
  if (s.startsWith(QLatin1Char('#')) && s.size() == 7) {
    bool ok = false;
    const uint rgb = s.mid(1).toUInt(&ok, 16);
    if (ok) return QColor::fromRgb((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  }
  return uiColor(UiColor::secondary);
}

// The comparison is strict, so a task due exactly at `now` is not yet overdue.
bool isOverdue(const TodoItem& item, const QDateTime& now) {
  return item.dueDate.isValid() && !item.done && item.dueDate < now;
}

// Both dates are compared as calendar days in `zone`, so 23:30 UTC can be "Tomorrow" in a zone
// ahead of UTC. The quoted words stay English in every locale; only the month name and the digits
// follow the locale.
QString dueDateString(const QDateTime& due, const QDateTime& now, const QTimeZone& zone,
                      const QLocale& locale) {
  if (!due.isValid()) return {};
  const QDate day = due.toTimeZone(zone).date();
  const QDate today = now.toTimeZone(zone).date();
  const char* pattern = day == today              ? "'Today' h:mm a"
                        : day == today.addDays(1) ? "'Tomorrow' h:mm a"
                                                  : "MMM d, h:mm a";
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(icu::UnicodeString(pattern, -1, US_INV), icuLocale(locale), status);
  if (U_FAILURE(status)) return {};
  // The ICU formatter gets the zone by its IANA id, so the printed hour matches the day chosen
  // above.
  const QByteArray zoneId = zone.id();
  format.adoptTimeZone(icu::TimeZone::createTimeZone(
      icu::UnicodeString(zoneId.constData(), int32_t(zoneId.size()), US_INV)));
  icu::UnicodeString out;
  format.format(UDate(due.toMSecsSinceEpoch()), out);
  return fromIcu(out);
}

// A negative difference means the past. Example: 7500 s ago gives -7500, and 7500 ≥ 3600, so
// trunc(-2.08) = -2 hours, printed as "2 hr. ago". Under a minute, the raw seconds are printed. A
// month counts as 30 days and a year as 365.
QString relativeTimeString(const QDateTime& date, const QDateTime& now, const QLocale& locale) {
  if (!date.isValid()) return {};
  // The largest unit that fits, as a whole number of it.
  const double seconds = double(now.secsTo(date));
  const double magnitude = std::fabs(seconds);
  struct Step {
    double size;
    URelativeDateTimeUnit unit;
  };
  static const Step kSteps[] = {
      {365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
      {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
      {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE},
  };
  double amount = seconds;
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  for (const Step& step : kSteps) {
    if (magnitude >= step.size) {
      amount = std::trunc(seconds / step.size);
      unit = step.unit;
      break;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  icu::RelativeDateTimeFormatter format(icuLocale(locale), nullptr, UDAT_STYLE_SHORT,
                                        UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  format.formatNumeric(amount, unit, out, status);
  return U_FAILURE(status) ? QString() : fromIcu(out);
}

// Example: "Shop\nmilk\neggs" gives "Shop" and "milk eggs". Later lines are joined with spaces and
// only the preview is trimmed. Text without a newline is all first line.
NoteLines noteLines(const QString& text) {
  const qsizetype feed = text.indexOf(QLatin1Char('\n'));
  if (feed < 0) return {text, {}};
  QStringList rest = text.mid(feed + 1).split(QLatin1Char('\n'));
  return {text.left(feed), rest.join(QLatin1Char(' ')).trimmed()};
}

// The timer is parented to the model, so it stops with it. Its timeout only emits changed, which
// makes QML recompute overdue marks and relative times.
TodoListModel::TodoListModel(QObject* parent)
    : CheckerViewModel({&HealthChecker::stateChanged, &HealthChecker::todosChanged}, parent) {
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &TodoListModel::changed);
  timer->start(30000);
}

void TodoListModel::setSearchText(const QString& text) {
  if (text == searchText_) return;
  searchText_ = text;
  emit changed();
}

bool TodoListModel::hasTodos() const { return checker_ != nullptr && !checker_->todos().isEmpty(); }

QString TodoListModel::countText() const {
  return QStringLiteral("%1 items").arg(checker_ != nullptr ? checker_->todos().size() : 0);
}

// Matching is a locale-aware lowercase substring test, and the checker's order is kept. An empty
// search keeps everything.
QList<TodoItem> TodoListModel::filteredTodos() const {
  QList<TodoItem> out;
  if (checker_ == nullptr) return out;
  const QString needle = locale_.toLower(searchText_);
  for (const TodoItem& t : checker_->todos()) {
    if (searchText_.isEmpty() || locale_.toLower(t.text).contains(needle)) out << t;
  }
  return out;
}

QList<TodoItem> TodoListModel::ofType(const QString& type) const {
  QList<TodoItem> out;
  for (const TodoItem& t : filteredTodos()) {
    if (t.type == type) out << t;
  }
  return out;
}

QList<TodoItem> TodoListModel::taskItems() const { return ofType(QStringLiteral("task")); }
QList<TodoItem> TodoListModel::noteItems() const { return ofType(QStringLiteral("note")); }

// The injected clock wins; without one, the current UTC time is used.
QDateTime TodoListModel::now() const { return now_ ? now_() : QDateTime::currentDateTimeUtc(); }

QVariantList TodoListModel::taskRows() const {
  // One instant for the whole pass, so every row's overdue state and due text agree.
  const QDateTime at = now();
  QVariantList rows;
  for (const TodoItem& t : taskItems()) {
    const bool overdue = isOverdue(t, at);
    // Any other repeat mode leaves an empty label and an invalid colour.
    QString repeatLabel;
    QColor repeatColor;
    if (t.repeatMode == u"daily") {
      repeatLabel = QStringLiteral("Daily");
      repeatColor = uiColor(UiColor::blue);
    } else if (t.repeatMode == u"weekly") {
      repeatLabel = QStringLiteral("Weekly");
      repeatColor = uiColor(UiColor::purple);
    }
    rows << QVariantMap{
        {QStringLiteral("id"), t.id},
        {QStringLiteral("text"), t.text},
        {QStringLiteral("done"), t.done},
        {QStringLiteral("hasColor"), !t.color.isEmpty()},
        {QStringLiteral("tagColor"), colorFromString(t.color)},
        {QStringLiteral("dueText"), dueDateString(t.dueDate, at, zone_, locale_)},
        {QStringLiteral("overdue"), overdue},
        {QStringLiteral("dueColor"), uiColor(overdue ? UiColor::red : UiColor::secondary)},
        {QStringLiteral("repeatLabel"), repeatLabel},
        {QStringLiteral("repeatColor"), repeatColor},
    };
  }
  return rows;
}

QVariantList TodoListModel::noteRows() const {
  const QDateTime at = now();
  QVariantList rows;
  for (const TodoItem& t : noteItems()) {
    const NoteLines lines = noteLines(t.text);
    // A note never updated shows its creation time instead.
    const QDateTime changed = t.updatedAt.isValid() ? t.updatedAt : t.createdAt;
    rows << QVariantMap{
        {QStringLiteral("id"), t.id},
        {QStringLiteral("firstLine"), lines.firstLine},
        {QStringLiteral("preview"), lines.preview},
        {QStringLiteral("hasColor"), !t.color.isEmpty()},
        {QStringLiteral("tagColor"), colorFromString(t.color)},
        {QStringLiteral("updatedText"), relativeTimeString(changed, at, locale_)},
    };
  }
  return rows;
}

// Only asks the checker to fetch; does nothing without one.
void TodoListModel::refresh() {
  if (checker_ != nullptr) checker_->fetchTodos();
}

}  // namespace quillor::app
